#!/usr/bin/python3
"""The launcher's start-up, end to end: the real zorvik-student on Xvfb, the
real curl (behind a wrapper that records its arguments), stand-ins for
chromium and mupdf, and real servers on port 8000.

With an address stored, no window of the launcher may ever be mapped; a
watch on the display records every map during each run.
"""

import os
import tempfile

import studentkit as sk
import zorvik_testkit as kit


# run_launcher(UNCHANGED): the setting is left as the test has written it.
UNCHANGED = object()
BOX_TITLE = "Внимание!"


class StartupCase(kit.XServerCase):

    def setUp(self):
        # A redirect or file that a shell would create with a relative name
        # would land in the working directory: a fresh one, watched as well.
        self.workdir = tempfile.mkdtemp(prefix="zorvik-cwd-")
        os.chdir(self.workdir)

    def tearDown(self):
        os.chdir("/")

    def serve_kit(self):
        sk.write_redirect_page("http://127.0.0.1:9000/test")
        server = sk.KitServer()
        self.addCleanup(server.stop)
        return server

    def serve_status(self, status):
        server = sk.SiteServer(sk.PORT, status=status, body=b"error page")
        self.addCleanup(server.stop)
        return server

    def start(self, stand_ins, traced_to=None, calls="execve", env=None):
        program = sk.start_launcher(stand_ins, traced_to=traced_to, calls=calls, env=env)
        self.addCleanup(program.stderr_file.close)
        self.addCleanup(program.kill)
        return program

    def run_launcher(self, setting, curl=True, traced=False, failure_box=False):
        """Runs the launcher to its end; returns (program, stand-ins, titles of
        the windows mapped meanwhile, executed programs or None). With
        failure_box, the start-up failure's box is waited for, the launcher
        must still run while it is open, and it is closed with OK."""
        if setting is None:
            if os.path.exists(sk.SETTING):
                os.remove(sk.SETTING)
        elif setting is not UNCHANGED:
            sk.write_setting(setting)
        stand_ins = sk.LauncherStandIns(curl=curl, linger=not traced)
        self.addCleanup(stand_ins.stop_lingering)
        trace = os.path.join(stand_ins.dir, "exec.trace") if traced else None
        watcher = sk.MapWatcher(self.xserver)
        try:
            program = self.start(stand_ins, traced_to=trace)
            if failure_box:
                box = self.xserver.wait_for_window(BOX_TITLE)
                self.assertTrue(program.running(), "ended before its box was closed")
                self.xserver.close(box)
            program.wait()
        finally:
            mapped = watcher.stop()
        executed = sk.executed_programs(trace) if traced else None
        return program, stand_ins, mapped, executed

    def assert_launched(self, stand_ins, name, argv, settled=False):
        """Exactly one call of the expected program, none of the other.
        After a traced run every started program has ended: no waiting."""
        other = "mupdf" if name == "chromium" else "chromium"
        if not settled:
            # Started before the launcher ended, and lingering.
            self.assertEqual(stand_ins.running(), [name])
        kit.wait_until(lambda: stand_ins.calls(name), what=f"{name} to record its call")
        self.assertEqual(stand_ins.argv(name), [argv])
        self.assertEqual(stand_ins.calls(name)[0]["stdin"], "/dev/null")
        self.assertEqual(stand_ins.argv(other), [])

    def assert_launcher_gone(self, program):
        self.assertEqual(program.process.returncode, 0, program.stderr)
        self.assertEqual(kit.pids_named("zorvik-student"), [])


class StoredAddress(StartupCase):

    def test_service_up_opens_the_page_and_the_launcher_ends_unseen(self):
        self.serve_kit()
        program, stand_ins, mapped, executed = self.run_launcher(b"127.0.0.1\n", traced=True)
        self.assert_launcher_gone(program)
        self.assertEqual(program.stderr, "")
        self.assertEqual(mapped, [])
        self.assertEqual(stand_ins.argv("curl"), [sk.curl_args("127.0.0.1")])
        self.assertEqual(stand_ins.calls("curl")[0]["streams"], ["/dev/null"] * 3)
        self.assert_launched(stand_ins, "chromium", sk.chromium_args("127.0.0.1"), settled=True)
        self.assertEqual(executed, [sk.launcher_path(), os.path.join(stand_ins.bin, "curl"),
                                    sk.REAL_CURL, os.path.join(stand_ins.bin, "chromium")])

    def test_service_down_shows_the_error_picture(self):
        self.assertFalse(kit.port_open(sk.PORT))
        program, stand_ins, mapped, _ = self.run_launcher(b"127.0.0.1\n")
        self.assert_launcher_gone(program)
        self.assertEqual(mapped, [])
        self.assertEqual(stand_ins.argv("curl"), [sk.curl_args("127.0.0.1")])
        self.assert_launched(stand_ins, "mupdf", sk.MUPDF_ARGS)

    def test_an_http_error_status_still_counts_as_reachable(self):
        for status in (500, 404):
            with self.subTest(status=status):
                server = self.serve_status(status)
                try:
                    program, stand_ins, mapped, _ = self.run_launcher(b"127.0.0.1\n")
                finally:
                    server.stop()
                self.assert_launcher_gone(program)
                self.assertEqual(mapped, [])
                self.assert_launched(stand_ins, "chromium", sk.chromium_args("127.0.0.1"))

    def test_five_characters_show_the_window_six_are_probed(self):
        # Five characters: the entry window, with no probe at all.
        sk.write_setting(b"12345\n")
        stand_ins = sk.LauncherStandIns()
        self.addCleanup(stand_ins.stop_lingering)
        watcher = sk.MapWatcher(self.xserver)
        self.addCleanup(watcher.stop)
        program = self.start(stand_ins)
        window = self.xserver.wait_for_window(sk.TITLE)
        # A probe would have been waited for, and recorded, before the window.
        self.assertEqual(stand_ins.calls("curl"), [])
        kit.wait_until(watcher.titles, what="the watch to see the window")
        self.xserver.close(window)
        self.assertEqual(program.wait(), 0)
        self.assertEqual(watcher.stop(), [sk.TITLE])
        self.assertEqual(sk.read_setting(), b"12345\n")

        # Six: probed, and no window.
        program, stand_ins, mapped, _ = self.run_launcher(b"123456\n")
        self.assert_launcher_gone(program)
        self.assertEqual(mapped, [])
        self.assertEqual(stand_ins.argv("curl"), [sk.curl_args("123456")])
        self.assert_launched(stand_ins, "mupdf", sk.MUPDF_ARGS)


class ShellSpecialAddresses(StartupCase):
    """Every outside program gets the address verbatim inside one argument;
    nothing else is started and no file is created."""

    # (name, address, program launched, files that must not appear)
    CASES = [
        ("semicolon", "127.0.0.1; touch /tmp/zorvik-touched", "mupdf", ["/tmp/zorvik-touched"]),
        ("ampersands", "127.0.0.1 && touch zorvik-touched & touch /tmp/zorvik-touched",
         "mupdf", ["zorvik-touched", "/tmp/zorvik-touched"]),
        ("command substitution", "$(touch /tmp/zorvik-touched)", "mupdf",
         ["/tmp/zorvik-touched"]),
        ("backticks", "`touch /tmp/zorvik-touched`", "mupdf", ["/tmp/zorvik-touched"]),
        ("redirection", "127.0.0.1 > /tmp/zorvik-redirected", "mupdf",
         ["/tmp/zorvik-redirected"]),
        ("relative redirection", "127.0.0.1>zorvik-redirected", "mupdf",
         ["zorvik-redirected"]),
        ("pipe", "127.0.0.1 | tee /tmp/zorvik-piped", "mupdf", ["/tmp/zorvik-piped"]),
        ("quotes and blanks", "\"127.0.0.1\" 'and more'", "mupdf", []),
        ("dollar variable", "127.0.0.1$HOME", "mupdf", []),
        ("all of them in a reachable path", "127.0.0.1:8000/;&$'>|`\"<zorvik-touched",
         "chromium", ["zorvik-touched", "/tmp/zorvik-touched"]),
        ("a subshell in a reachable path", "127.0.0.1:8000/$(touch${IFS}zorvik-touched)",
         "chromium", ["zorvik-touched"]),
        ("leading hyphen: an output option of curl",
         "-o /tmp/zorvik-curl-output 127.0.0.1", "mupdf", ["/tmp/zorvik-curl-output"]),
        # Taken as an option, --version would end curl with 0: the browser.
        ("leading double hyphen", "--version", "mupdf", []),
        ("leading hyphen", "-127.0.0.1", "mupdf", []),
    ]

    def test_shell_special_characters_stay_inside_one_argument(self):
        self.serve_kit()
        for name, address, launched, must_not_exist in self.CASES:
            with self.subTest(name):
                sk.write_setting(address.encode() + b"\n")
                before = sk.file_snapshot("/opt", self.workdir)
                program, stand_ins, mapped, executed = self.run_launcher(UNCHANGED, traced=True)
                self.assert_launcher_gone(program)
                self.assertEqual(mapped, [])
                self.assertEqual(stand_ins.argv("curl"), [sk.curl_args(address)])
                expected = sk.chromium_args(address) if launched == "chromium" else sk.MUPDF_ARGS
                self.assert_launched(stand_ins, launched, expected, settled=True)
                self.assertEqual(executed, [sk.launcher_path(),
                                            os.path.join(stand_ins.bin, "curl"), sk.REAL_CURL,
                                            os.path.join(stand_ins.bin, launched)])
                for path in must_not_exist:
                    self.assertFalse(os.path.lexists(path), path)
                self.assertEqual(sk.file_snapshot("/opt", self.workdir), before)


class StartupFailures(StartupCase):

    def assert_nothing_started(self, stand_ins, mapped):
        self.assertEqual(mapped, [BOX_TITLE])
        self.assertEqual(stand_ins.running(), [])
        self.assertEqual(stand_ins.calls("curl"), [])

    def test_an_unreadable_setting_is_shown_and_the_launcher_ends_when_it_is_closed(self):
        # The causes and the box's words are tested in process; here, that
        # the real launcher shows it and waits for it.
        program, stand_ins, mapped, _ = self.run_launcher("адрес учителя\n".encode("cp1251"),
                                                          failure_box=True)
        self.assertEqual(program.process.returncode, 1)
        lines = program.stderr.splitlines()
        self.assertEqual(len(lines), 1, program.stderr)
        self.assertIn(sk.SETTING, lines[0])
        self.assertIn("UTF-8", lines[0])
        self.assert_nothing_started(stand_ins, mapped)


class PlatformGate(StartupCase):

    def setUp(self):
        super().setUp()
        os.remove(kit.MARKER)
        self.addCleanup(lambda: open(kit.MARKER, "w").close())

    def test_without_the_marker_only_the_warning_shows_and_the_setting_is_not_read(self):
        cases = [
            # A missing setting would be a start-up failure, were it read.
            ("answered with Return, setting missing", "ok", None),
            ("box closed, setting missing", "close", None),
            ("answered with Escape, an address stored", "escape", b"127.0.0.1\n"),
        ]
        for name, answer, setting in cases:
            with self.subTest(name):
                if setting is None:
                    if os.path.exists(sk.SETTING):
                        os.remove(sk.SETTING)
                else:
                    sk.write_setting(setting)
                stand_ins = sk.LauncherStandIns()
                self.addCleanup(stand_ins.stop_lingering)
                watcher = sk.MapWatcher(self.xserver)
                self.addCleanup(watcher.stop)
                program = self.start(stand_ins)
                kit.answer_box(self.xserver, answer)
                self.assertEqual(program.wait(), 0)
                self.assertEqual(watcher.stop(), ["Внимание!"])
                self.assertEqual(program.stderr, "")
                self.assertEqual(stand_ins.calls("curl"), [])
                self.assertEqual(stand_ins.running(), [])


class ChildEnvironment(StartupCase):
    """curl, chromium and mupdf get the environment the student started the
    launcher with: without the Qt setting the launcher makes for its own
    start-up, with one the student made."""

    # (case, QT_XCB_GL_INTEGRATION as the student starts the launcher)
    CASES = [
        ("the launcher's own GL setting stays its own", None),
        ("the student's own GL setting is passed on", "none"),
    ]

    def test_every_program_gets_the_environment_the_launcher_was_started_with(self):
        sk.write_setting(b"127.0.0.1\n")
        for launched in ("chromium", "mupdf"):
            server = self.serve_kit() if launched == "chromium" else None
            for name, setting in self.CASES:
                with self.subTest(name, launched=launched):
                    stand_ins = sk.LauncherStandIns()
                    self.addCleanup(stand_ins.stop_lingering)
                    program = self.start(stand_ins, env={"QT_XCB_GL_INTEGRATION": setting,
                                                         "ZORVIK_PASSED_ON": "yes"})
                    program.wait()
                    self.assert_launcher_gone(program)
                    kit.wait_until(lambda: stand_ins.calls(launched),
                                   what=f"{launched} to be started")
                    for child in ("curl", launched):
                        self.assertEqual(stand_ins.calls(child)[0]["env"], program.environment,
                                         child)
            if server is not None:
                server.stop()


class StartupWork(StartupCase):
    """Where the stored-address path spends its time: curl is started
    without a copy of the whole launcher."""

    CALLS = "execve,clone,clone3,fork,vfork"

    def traced_run(self):
        self.serve_kit()
        sk.write_setting(b"127.0.0.1\n")
        stand_ins = sk.LauncherStandIns(linger=False)
        trace = os.path.join(stand_ins.dir, "calls.trace")
        program = self.start(stand_ins, traced_to=trace, calls=self.CALLS)
        program.wait()
        self.assert_launcher_gone(program)
        return stand_ins, sk.traced_calls(trace)

    def test_curl_is_started_without_copying_the_launcher(self):
        stand_ins, calls = self.traced_run()
        curl = os.path.join(stand_ins.bin, "curl")
        started = [call.tid for call in calls if call.name == "execve" and call.result == 0
                   and sk.FIRST_STRING.match(call.text).group(1) == curl]
        self.assertEqual(len(started), 1)
        made = [call for call in calls if call.name in ("clone", "clone3", "fork", "vfork")
                and call.result == started[0]]
        self.assertEqual(len(made), 1)
        # posix_spawn's child shares the launcher's memory until it execs.
        self.assertIn("CLONE_VFORK", made[0].text)


if __name__ == "__main__":
    kit.main()
