#!/usr/bin/python3
"""Faults and bad input on one PC, with nothing lost.

The real programs inside the sandbox: data files that cannot be written
(a full file system, read-only, replaced by a directory), data files with bad
contents, the port taken, the server killed from outside and two consoles
at once.
"""

import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import time

import zorvik_testkit as kit
from faultcase import OLD_ADDRESS, PAGE, SETTING, STATUS, FaultCase, run

ERROR_PICTURE = os.path.join(kit.STUDENT_DIR, "img", "error.png")
# A tmpfs of one page: filled by a filler file, it has no room left at all.
TINY_FS_SIZE = 4096
# Far more than a data file ever holds; read in chunks, never all at once.
HUGE_FILE_SIZE = 64 * 1024 * 1024


class Fault:
    """Makes one data file unwritable in one way; undone by `undo`."""

    def __init__(self, kind, path, content):
        self.kind, self.path = kind, path
        self.mounts = []
        self.scratch = tempfile.mkdtemp(prefix="zorvik-fault-")
        kit.write_bytes(path, content)
        if kind == "read-only":
            # A read-only bind of the file itself: open for writing fails.
            self.mount("--bind", path, path)
            run("mount", "-o", "remount,ro,bind", path)  # the same mount, made read-only
        elif kind == "directory":
            os.remove(path)
            os.mkdir(path)
        elif kind == "full file system":
            # An empty file on a full tmpfs: the open succeeds, the write fails.
            self.mount("-t", "tmpfs", "-o", f"size={TINY_FS_SIZE}", "zorvik-full", self.scratch)
            kit.write_bytes(os.path.join(self.scratch, "file"), b"")
            with contextlib.suppress(OSError):
                kit.write_bytes(os.path.join(self.scratch, "filler"), b"x" * TINY_FS_SIZE * 2)
            self.mount("--bind", os.path.join(self.scratch, "file"), path)
        else:
            raise ValueError(kind)

    def mount(self, *args):
        run("mount", *args)
        self.mounts.append(args[-1])

    def undo(self):
        for target in reversed(self.mounts):
            run("umount", target)
        self.mounts = []
        if os.path.isdir(self.path):
            os.rmdir(self.path)
        shutil.rmtree(self.scratch, ignore_errors=True)


# (fault, what the file held before, whether that must survive the failed write)
WRITE_FAULTS = [
    ("read-only", OLD_ADDRESS, True),
    ("directory", None, False),
    ("full file system", b"", True),
]


class UnwritableDataFiles(FaultCase):

    def test_saving_the_teacher_address_on_a_student_pc(self):
        for kind, before, kept in WRITE_FAULTS:
            with self.subTest(kind):
                fault = Fault(kind, SETTING, b"")
                try:
                    if kind == "directory":
                        # An unreadable setting ends the start: nothing to type into.
                        launcher = self.program("zorvik-student", env=self.stand_ins.env())
                        kit.answer_box(self.xserver, "ok")  # what failed, shown
                        self.assertEqual(launcher.wait(), 1)
                        self.assert_one_line_naming(launcher.stderr, SETTING)
                        continue
                    earlier = len(self.stand_ins.calls("mupdf"))  # from the cases before
                    launcher = self.program("zorvik-student", env=self.stand_ins.env())
                    kit.LauncherWindow.wait(self.xserver).save_address("127.0.0.1")
                    # Told that the address is not kept, then the probe and
                    # launch go on with the typed address.
                    kit.answer_box(self.xserver, "ok")
                    self.assertEqual(launcher.wait(), 0)
                    self.assert_one_line_naming(launcher.stderr, SETTING)
                    calls = kit.wait_until(lambda: self.stand_ins.calls("mupdf")[earlier:],
                                           what="the error picture")
                    time.sleep(0.2)  # a second launch, if there were one, would show by now
                    calls = self.stand_ins.calls("mupdf")[earlier:]
                    self.assertEqual([c["argv"] for c in calls], [["-r", "128", ERROR_PICTURE]])
                    if kept:
                        self.assertEqual(kit.read_bytes(SETTING), b"")
                finally:
                    fault.undo()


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
                    self.assertEqual([c["argv"] for c in calls],
                                     [[f"--app=http://{outcome}:8000/", "--window-size=1280,800"]])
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

    def test_status_with_a_bom_reads_as_stopped(self):
        # The mark belongs to the encoding: "0" is read, so Start is usable.
        kit.write_bytes(STATUS, b"\xef\xbb\xbf0\n")
        console, window = self.open_console()
        window.start_service()
        self.assertEqual(kit.read_bytes(STATUS), b"1\n")
        kit.wait_until(kit.port_open, what="port 8000")
        window.close()
        self.assertEqual(console.wait(), 0)


class ServiceFaults(FaultCase):

    def test_port_already_taken_when_the_service_starts(self):
        with socket.socket() as squatter:
            squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            squatter.bind(("0.0.0.0", 8000))
            squatter.listen(5)
            console, window = self.open_console()
            window.press_start()
            kit.answer_box(self.xserver, "yes")
            # No success box: the warning, with the service left stopped and
            # nothing of ours running.
            warning = self.xserver.wait_for_window("Внимание!")
            self.assertEqual(kit.read_bytes(STATUS), b"0\n")
            self.assertEqual(kit.read_bytes(PAGE), b"\n")
            self.assertEqual(kit.pids_named("zorvik-httpd"), [])
            shot = kit.artifact_path("teacher-start-port-taken.png")
            if shot:
                self.xserver.screenshot(shot)
            kit.answer_box(self.xserver, "ok")
            self.xserver.wait_window_gone(warning)
            # Stopped: Start asks again.
            window.press_start()
            kit.answer_box(self.xserver, "no")
            self.assertTrue(console.running())
            window.close()
            self.assertEqual(console.wait(), 0)
        # One line naming who holds the port and the server's own words.
        lines = console.stderr.splitlines()
        self.assertEqual(len(lines), 1, console.stderr)
        self.assertIn("port 8000 is held by python3", lines[0])
        self.assertIn("Address already in use", lines[0])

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
        time.sleep(kit.MAP_SETTLE)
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
