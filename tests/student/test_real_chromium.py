#!/usr/bin/python3
"""One whole classroom run with the real programs: the real zorvik-teacher
starts the redirect service (the real zorvik-httpd on port 8000), the real
zorvik-student probes it with the real curl and opens the page in the real
Chromium, headless, and the browser is forwarded to a stand-in test site on
127.0.0.1:9000.

Chromium runs behind a wrapper named chromium that records the launcher's
arguments and adds only what a closed sandbox without a window manager
needs (zorvik_testkit.chromium_flags); --app works in headless mode, so the
launcher's own arguments go to Chromium unchanged.
"""

import json
import os
import unittest

import studentkit as sk
import zorvik_testkit as kit

SITE_PORT = 9000
TEST_PATH = "/zorvik-test"
TEST_ADDRESS = f"http://127.0.0.1:{SITE_PORT}{TEST_PATH}"
# The page forwards after 2 s; Chromium needs well under a second to start
# here, a loaded machine several.
FORWARD_TIMEOUT = 20.0


def install_chromium_wrapper(stand_ins):
    log = os.path.join(stand_ins.dir, "chromium.log")
    errors = os.path.join(stand_ins.dir, "chromium.stderr")
    profile = os.path.join(stand_ins.dir, "profile")
    flags = kit.chromium_flags(profile)
    script = ("#!/usr/bin/python3\n"
              "import json, os, sys\n"
              f"with open({log!r}, 'a') as f:\n"
              "    f.write(json.dumps({'argv': sys.argv[1:],"
              " 'stdin': os.path.realpath('/proc/self/fd/0')}) + '\\n')\n"
              f"fd = os.open({errors!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)\n"
              "os.dup2(fd, 1)\n"
              "os.dup2(fd, 2)\n"
              f"os.execv('/usr/bin/chromium', ['chromium'] + {json.dumps(flags)} + sys.argv[1:])\n")
    kit.write_bytes(os.path.join(stand_ins.bin, "chromium"), script.encode(), 0o755)
    return errors


class ClassroomRun(unittest.TestCase):

    def test_student_browser_reaches_the_test_through_the_teachers_page(self):
        xserver = kit.XServer(1920, 1080).start()
        self.addCleanup(xserver.stop)
        site = sk.SiteServer(SITE_PORT, body=b"<html><body>the test</body></html>")
        self.addCleanup(site.stop)

        # The teacher saves the test address and starts the service.
        kit.write_bytes(os.path.join(kit.TEACHER_DIR, "address"), TEST_ADDRESS.encode() + b"\n")
        kit.write_bytes(os.path.join(kit.TEACHER_DIR, "status"), b"0\n")
        teacher = kit.Program("zorvik-teacher")
        self.addCleanup(teacher.stderr_file.close)
        self.addCleanup(teacher.kill)
        self.addCleanup(kit.stop_processes_named, "zorvik-httpd")
        console = kit.ConsoleWindow.wait(xserver)
        console.start_service()
        kit.wait_until(lambda: kit.port_open(sk.PORT), what="the redirect service on port 8000")
        self.assertIn(TEST_ADDRESS.encode(), kit.read_bytes(os.path.join(kit.TEACHER_DIR,
                                                                         "index.html")))
        if kit.artifact_path("teacher.png"):
            xserver.screenshot(kit.artifact_path("teacher.png"), console.window)

        # The student PC knows the teacher's address.
        sk.write_setting(b"127.0.0.1\n")
        stand_ins = sk.LauncherStandIns()
        self.addCleanup(stand_ins.stop_lingering)
        chromium_errors = install_chromium_wrapper(stand_ins)
        self.addCleanup(lambda: kit.stop_processes_named("chromium"))
        launcher = sk.start_launcher(stand_ins)
        self.addCleanup(launcher.stderr_file.close)
        self.assertEqual(launcher.wait(), 0, launcher.stderr)
        self.assertEqual(kit.pids_named("zorvik-student"), [])
        self.assertEqual(stand_ins.argv("curl"), [sk.curl_args("127.0.0.1")])
        kit.wait_until(lambda: stand_ins.calls("chromium"), what="chromium to be started")
        self.assertEqual(stand_ins.argv("chromium"), [sk.chromium_args("127.0.0.1")])

        def forwarded():
            return TEST_PATH in site.requests

        try:
            kit.wait_until(forwarded, timeout=FORWARD_TIMEOUT, interval=0.1,
                           what="the browser to reach the test site")
        except AssertionError:
            with open(chromium_errors, errors="replace") as f:
                tail = f.read()[-3000:]
            raise AssertionError(f"the test site saw {site.requests}; Chromium said:\n{tail}")
        self.assertEqual(stand_ins.calls("mupdf"), [])
        # Chromium keeps running after the launcher has gone.
        self.assertTrue(kit.pids_named("chromium"))


if __name__ == "__main__":
    kit.main()
