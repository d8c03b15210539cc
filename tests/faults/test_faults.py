#!/usr/bin/python3
"""Faults and bad input on one PC, with nothing lost.

The real programs inside the sandbox: data files with bad contents, the
server killed from outside and two consoles at once. Writes that fail and a
port taken at Start are the in-process tests' matter (test_teacher_window,
test_student_actions); a competing writer and a failing system call are
test_console_write_faults.py's.
"""

import os
import subprocess

import zorvik_testkit as kit
from faultcase import PAGE, SETTING, STATUS, FaultCase

# Far more than a data file ever holds; read in chunks, never all at once.
HUGE_FILE_SIZE = 64 * 1024 * 1024


class BadDataFileContents(FaultCase):
    """What the launcher makes of a stored setting, by its contents; the
    teacher's files go through the same one-line reader."""

    # (name, content, outcome): outcome is the curl target's address,
    # "window" (nothing stored), or "start-up failure".
    CASES = [
        # Blanks, a tab and a no-break space (UTF-8 C2 A0) before the line end.
        ("only white space", b" \t \xc2\xa0\r\n\n", "window"),
        ("CR line end", b"127.0.0.1\rsecond line", "127.0.0.1"),
        ("CRLF line end", b"127.0.0.1\r\n", "127.0.0.1"),
        ("no line end", b"127.0.0.1", "127.0.0.1"),
        ("huge, address first", b"127.0.0.1\n" + b"x" * HUGE_FILE_SIZE, "127.0.0.1"),
        ("invalid UTF-8", b"127.0.0.1\xff\n", "start-up failure"),
        ("invalid UTF-8 after the first line", b"127.0.0.1\n\xc3\x28\n", "start-up failure"),
        ("NUL byte", b"127.0.0.1\x00\n", "start-up failure"),
        # Lines after the first are no part of the value.
        ("NUL byte after the first line", b"127.0.0.1\n\x00\n", "127.0.0.1"),
        ("binary", bytes(range(256)) * 64, "start-up failure"),
        # A byte-order mark belongs to the encoding, not to the value.
        ("BOM", b"\xef\xbb\xbf127.0.0.1\n", "127.0.0.1"),
    ]

    def test_stored_setting_contents(self):
        kit.write_bytes(PAGE, b"<p>page</p>\n")
        server = subprocess.Popen(["zorvik-httpd", kit.TEACHER_DIR + "/", "8000"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        kit.wait_until(kit.port_open, what="port 8000")
        for name, content, outcome in self.CASES:
            with self.subTest(name):
                kit.write_bytes(SETTING, content)
                self.stand_ins = kit.Recorder(linger=False)
                launcher = self.program("zorvik-student", env=self.stand_ins.env())
                if outcome == "window":
                    kit.LauncherWindow.wait(self.xserver).close()
                    self.assertEqual(launcher.wait(), 0)
                elif outcome == "start-up failure":
                    kit.answer_box(self.xserver, "ok")  # what failed, shown
                    self.assertEqual(launcher.wait(), 1)
                    self.assert_one_line_naming(launcher.stderr, SETTING)
                    self.assertEqual(self.stand_ins.calls("mupdf"), [])
                    self.assertEqual(self.stand_ins.calls("chromium"), [])
                else:
                    self.assertEqual(launcher.wait(kit.PATIENCE * 2), 0)
                    self.assertEqual(launcher.stderr, "")
                    calls = kit.wait_until(lambda: self.stand_ins.calls("chromium"),
                                           what="the browser")
                    self.assertEqual([c["argv"] for c in calls], [kit.chromium_args(outcome)])
                    self.assertEqual(self.stand_ins.calls("mupdf"), [])
                self.assertEqual(kit.read_bytes(SETTING), content)

    def test_huge_first_line_is_no_crash(self):
        # One line longer than any single argument may be (128 KiB): curl
        # cannot be started with it, a start-up failure of one line.
        kit.write_bytes(SETTING, b"1" * (1024 * 1024))
        launcher = self.program("zorvik-student", env=self.stand_ins.env())
        kit.answer_box(self.xserver, "ok")  # what failed, shown
        status = launcher.wait(kit.PATIENCE * 2)
        self.assertNotEqual(status, 0)
        self.assertGreater(status, 0, "ended by a signal")
        self.assertEqual(len(launcher.stderr.splitlines()), 1, launcher.stderr[:500])
        self.assertEqual(self.stand_ins.calls("chromium"), [])

    def test_a_data_file_that_is_a_fifo_ends_the_start_with_one_line(self):
        # Nobody writes the FIFO: a program that opened it as a file would
        # wait for ever with no window and no word.
        cases = {"student setting": ("zorvik-student", SETTING)}
        for name, (program, path) in cases.items():
            with self.subTest(name):
                content = kit.read_bytes(path)
                os.remove(path)
                os.mkfifo(path, 0o666)
                try:
                    started = self.program(program, env=self.stand_ins.env())
                    kit.answer_box(self.xserver, "ok")  # what failed, shown
                    self.assertEqual(started.wait(), 1)
                    self.assert_one_line_naming(started.stderr, path)
                    self.assertIn("not a regular file", started.stderr)
                finally:
                    os.remove(path)
                    kit.write_bytes(path, content)
        self.assertEqual(self.stand_ins.calls("chromium") + self.stand_ins.calls("mupdf"), [])

class ServiceFaults(FaultCase):

    def test_server_killed_from_outside_while_the_console_runs(self):
        console, window = self.open_console()
        window.start_service()
        kit.wait_until(kit.port_open, what="port 8000")
        for pid in kit.pids_named("zorvik-httpd"):
            os.kill(pid, 9)
        kit.wait_until(lambda: not kit.port_open(), what="port 8000 to close")
        window.stop_service()
        self.assertEqual(console.wait(), 0)
        self.assertEqual(console.stderr, "")
        self.assertEqual(kit.read_bytes(STATUS), b"0\n")
        self.assertEqual(kit.read_bytes(PAGE), b"\n")

    def test_two_consoles_at_once(self):
        first, first_window = self.open_console()
        second = self.program("zorvik-teacher")
        second_window = kit.ConsoleWindow(self.xserver, kit.wait_until(
            lambda: next((w for w in self.xserver.mapped_windows(kit.ConsoleWindow.TITLE)
                          if w.id != first_window.window.id), None), what="the second console"))
        kit.wait_handled(second_window.window)
        first_window.start_service()
        kit.wait_until(kit.port_open, what="port 8000")
        # The second still shows the stopped state and may start again: its
        # server finds the port taken, the first one serves on.
        second_window.start_service()
        kit.wait_until(lambda: len(kit.pids_named("zorvik-httpd")) == 1,
                       what="the second server to give up")
        status, _, body = kit.http_get("/")
        self.assertEqual(status, 200)
        self.assertIn(b"https://old.example/test", body)
        self.assertEqual(len(second.stderr.splitlines()), 1, second.stderr)
        # Either Stop ends every server; the other console then closes quietly.
        second_window.stop_service()
        self.assertEqual(second.wait(), 0)
        kit.wait_until(lambda: not kit.pids_named("zorvik-httpd"), what="the server to end")
        first_window.close()
        self.assertEqual(first.wait(), 0)
        self.assertEqual(first.stderr, "")
        self.assertEqual(kit.read_bytes(STATUS), b"0\n")


if __name__ == "__main__":
    kit.main()
