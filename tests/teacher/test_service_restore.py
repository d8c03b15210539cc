#!/usr/bin/python3
"""The service restored at a desktop login on the teacher PC: the installed
autostart entry's command, run as a session runs it (the argument vector of
its Exec= line, no shell, the session's display), against the real server,
and the real console's Stop ending what it started."""

import os
import shutil
import subprocess
import tempfile
import unittest

from redirectpage import page as expected_page
from test_teacher_console import WindowWatch
from zorvik_testkit import (AUTOSTART_ENTRY, MARKER, PATIENCE, STAGE, TEACHER_DIR, ConsoleWindow,
                            Program, XServer, autostart_command, http_get, main, pids_named,
                            port_open, read_bytes, stop_processes_named, wait_until, write_bytes)

ADDRESS = f"{TEACHER_DIR}/address"
STATUS = f"{TEACHER_DIR}/status"
PAGE = f"{TEACHER_DIR}/index.html"
TEST_ADDRESS = b"https://example.org/test"
SERVER = "zorvik-httpd"
# A user for whom the data directory is unreadable: root without the
# capabilities that let it read any file.
WITHOUT_READ_OVERRIDE = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]


def server_uid(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Uid:"))


class ServiceRestoreTest(unittest.TestCase):
    def setUp(self):
        self.lay_out_files()
        if not os.path.exists(MARKER):
            write_bytes(MARKER, b"")
        self.xs = XServer(1024, 768).start()
        self.addCleanup(self.xs.stop)

    def lay_out_files(self):
        """As a restart mid-lesson leaves them: running, the page of a Start."""
        write_bytes(ADDRESS, TEST_ADDRESS + b"\n")
        write_bytes(STATUS, b"1\n")
        write_bytes(PAGE, expected_page(TEST_ADDRESS))

    def tearDown(self):
        os.chmod(TEACHER_DIR, 0o755)
        stop_processes_named(SERVER)

    def log_in(self, prefix=()):
        """Runs the autostart entry's command as a login on the display does;
        returns its exit status and standard error once it has ended."""
        argv = [*prefix, *autostart_command()]
        with WindowWatch(self.xs, None) as watch:
            login = Program(argv[0], args=argv[1:])
            status = login.wait(PATIENCE)
        self.assertFalse(watch.seen, "a window was shown at login")
        err = login.stderr
        login.stderr_file.close()
        return status, err

    def start_console(self):
        console = Program("zorvik-teacher")
        return console, ConsoleWindow.wait(self.xs)

    def files(self):
        return {p: (read_bytes(p), os.stat(p).st_mtime_ns) for p in (STATUS, PAGE)}

    def test_after_a_restart_the_login_serves_the_page_and_stop_ends_it(self):
        # A Start, then the PC goes down: the server dies with it, and
        # "1" and the page stay behind.
        write_bytes(STATUS, b"0\n")
        console, window = self.start_console()
        window.start_service()
        window.close()
        self.assertEqual(console.wait(), 0)
        stop_processes_named(SERVER)
        wait_until(lambda: not port_open(8000), what="the port to close")
        before = self.files()
        self.assertEqual(before[STATUS][0], b"1\n")
        self.assertEqual(before[PAGE][0], expected_page(TEST_ADDRESS))

        self.assertEqual(self.log_in(), (0, ""))
        wait_until(lambda: port_open(8000), what="port 8000")
        status, _, body = http_get("/")
        self.assertEqual((status, body), (200, expected_page(TEST_ADDRESS)))
        # Detached: the login's command has ended, the server runs on, as
        # the user who logged in.
        servers = pids_named(SERVER)
        self.assertEqual(len(servers), 1)
        self.assertEqual(server_uid(servers[0]), os.getuid())
        self.assertEqual(self.files(), before)

        console, window = self.start_console()
        window.stop_service()
        self.assertEqual(console.wait(), 0)
        self.assertEqual(console.stderr, "")
        wait_until(lambda: not pids_named(SERVER), what="the server to end")
        self.assertFalse(port_open(8000))
        self.assertEqual((read_bytes(STATUS), read_bytes(PAGE)), (b"0\n", b"\n"))

    def test_a_login_while_a_server_serves_leaves_it_and_the_files_alone(self):
        # Which states the restore leaves alone is its table in process
        # (test_service_restore.cpp); here the real command next to the
        # first user's real server.
        first = Program(SERVER, args=[TEACHER_DIR + "/", "8000"])
        self.addCleanup(first.stderr_file.close)
        wait_until(lambda: port_open(8000), what="the first user's server")
        servers = pids_named(SERVER)
        before = self.files()
        self.assertEqual(self.log_in(), (0, ""))
        # A server the login started would run under its name by now: the
        # spawn returns only after the exec.
        self.assertEqual(pids_named(SERVER), servers)
        self.assertTrue(port_open(8000))
        self.assertEqual(self.files(), before)

    def test_a_desktop_autostart_runs_it_unless_turned_off_as_the_guide_says(self):
        """dex, which runs autostart entries by their rules for desktops that
        have no implementation of their own, logs in with a system and a user
        configuration directory of the test's own (the host's /etc/xdg holds
        other entries)."""
        name = os.path.basename(AUTOSTART_ENTRY)

        def hide_for_the_user(system, user):
            shutil.copy(os.path.join(system, name), os.path.join(user, name))
            with open(os.path.join(user, name), "a") as f:
                f.write("Hidden=true\n")

        def divert_for_the_pc(system, user):
            os.rename(os.path.join(system, name), os.path.join(system, name + ".off"))

        cases = {"as installed": (None, True), "hidden for the user": (hide_for_the_user, False),
                 "diverted for the PC": (divert_for_the_pc, False)}
        for case, (turn_off, restored) in cases.items():
            with self.subTest(case=case):
                self.lay_out_files()
                config = tempfile.mkdtemp(prefix="zorvik-xdg-")
                self.addCleanup(shutil.rmtree, config)
                system, user = (os.path.join(config, d, "autostart") for d in ("system", "user"))
                os.makedirs(system)
                os.makedirs(user)
                shutil.copy(STAGE + AUTOSTART_ENTRY, system)
                if turn_off:
                    turn_off(system, user)
                env = dict(os.environ, XDG_CONFIG_DIRS=os.path.dirname(system),
                           XDG_CONFIG_HOME=os.path.dirname(user))
                with tempfile.TemporaryFile() as err:
                    session = subprocess.run(["dex", "--autostart"], env=env,
                                             stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                             timeout=PATIENCE)
                    wait_until(lambda: not pids_named("zorvik-restore"), what="the login's end")
                    # A server it started runs by then (the spawn returns
                    # after the exec).
                    if restored:
                        wait_until(lambda: port_open(8000), what="port 8000")
                    err.seek(0)
                    self.assertEqual((session.returncode, err.read()), (0, b""))
                self.assertEqual(len(pids_named(SERVER)), int(restored))
                stop_processes_named(SERVER)
                wait_until(lambda: not port_open(8000), what="the port to close")

    def test_an_unreadable_data_directory_is_one_line_and_nothing_else(self):
        before = self.files()
        os.chmod(TEACHER_DIR, 0)
        status, err = self.log_in(prefix=WITHOUT_READ_OVERRIDE)
        os.chmod(TEACHER_DIR, 0o755)
        self.assertEqual(status, 1)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertIn(STATUS, lines[0])
        self.assertIn("Permission denied", lines[0])
        self.assertEqual(pids_named(SERVER), [])
        self.assertFalse(port_open(8000))
        self.assertEqual(self.files(), before)


if __name__ == "__main__":
    main()
