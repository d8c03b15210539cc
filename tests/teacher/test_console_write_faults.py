#!/usr/bin/python3
"""The real zorvik-teacher where its writes fail as on an unlucky school PC
and the in-process seam cannot show it: a full disk with another program
writing to it, a write that fails in the system call, and a server killed
right after Yes. Nothing typed
or stored is lost, and no failure is told as a success."""

import os
import signal
import subprocess
import time

import zorvik_testkit as kit
from faultcase import ADDRESS, OLD_ADDRESS, PAGE, STATUS, FaultCase
from fulldisk import FullDisk

NEW_ADDRESS = "https://new.example/other-test"
# A box that follows a failed write comes within milliseconds; this long
# without one, none comes.
NO_BOX_WAIT = 1.5


def strace_failing_first_write(path):
    """The argument vector that runs the console with the first write to
    `path` failing with ENOSPC, as a full disk fails it."""
    return ["-qq", "-o", "/dev/null", "-P", path,
            "-e", "trace=write,pwrite64,writev",
            "-e", "inject=write,pwrite64,writev:error=ENOSPC:when=1", "zorvik-teacher"]


class ConsoleWriteFaults(FaultCase):

    def box_comes(self):
        try:
            kit.wait_until(lambda: self.xserver.mapped_windows("Внимание!"), timeout=NO_BOX_WAIT,
                           what="a box")
            return True
        except AssertionError:
            return False

    def test_save_on_a_full_disk_with_a_competing_writer_loses_nothing(self):
        # Each round either saves the new address whole and says nothing, or
        # keeps the old one whole and says so.
        outcomes = []
        for round_ in range(4):
            with self.subTest(round=round_):
                kit.write_bytes(ADDRESS, OLD_ADDRESS)
                with FullDisk(ADDRESS):
                    console, window = self.open_console()
                    window.save_address(NEW_ADDRESS)
                    warned = self.box_comes()
                    if warned:
                        kit.answer_box(self.xserver, "ok")
                    stored = kit.read_bytes(ADDRESS)
                    window.close()
                    self.assertEqual(console.wait(), 0)
                outcomes.append(warned)
                if warned:
                    self.assertEqual(stored, OLD_ADDRESS)
                    self.assert_one_line_naming(console.stderr, ADDRESS)
                else:
                    self.assertEqual(stored, NEW_ADDRESS.encode() + b"\n")
                    self.assertEqual(console.stderr, "")

    def test_start_whose_running_state_cannot_be_stored_starts_nothing(self):
        console, window = self.open_console("strace", strace_failing_first_write(STATUS))
        window.press_start()
        kit.answer_box(self.xserver, "yes")
        kit.answer_box(self.xserver, "ok")  # the warning, not "Сервис запущен!"
        self.assertEqual(kit.read_bytes(STATUS), b"0\n")
        self.assertEqual(kit.read_bytes(PAGE), b"\n")
        kit.wait_until(lambda: not kit.pids_named("zorvik-httpd"), what="the server to end")
        self.assertFalse(kit.port_open())
        self.assert_one_line_naming(console.stderr, STATUS)
        self.assertIn("No space left on device", console.stderr)
        self.assertTrue(console.running())
        window.close()
        self.assertEqual(console.wait(), 0)

    def test_stop_whose_stopped_state_cannot_be_stored_still_ends_the_server(self):
        kit.write_bytes(STATUS, b"1\n")
        kit.write_bytes(PAGE, b"<p>page</p>\n")
        server = subprocess.Popen(["zorvik-httpd", kit.TEACHER_DIR + "/", "8000"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        kit.wait_until(kit.port_open, what="port 8000")
        console, window = self.open_console("strace", strace_failing_first_write(STATUS))
        window.stop_service()
        self.assertEqual(console.wait(), 0)
        server.wait(kit.PATIENCE)
        self.assertFalse(kit.port_open())
        # The old state whole: the next console opens as running, as the
        # warning said, and its Stop tries again.
        self.assertEqual(kit.read_bytes(STATUS), b"1\n")
        self.assertEqual(kit.read_bytes(PAGE), b"\n")
        self.assert_one_line_naming(console.stderr, STATUS)

    def test_server_killed_right_after_yes_is_never_told_as_started(self):
        for delay in (0.0, 0.01, 0.05, 0.1, 0.2):
            with self.subTest(delay=delay):
                self.setUp()
                console, window = self.open_console()
                try:
                    window.press_start()
                    kit.answer_box(self.xserver, "yes")
                    pids = kit.wait_until(lambda: kit.pids_named("zorvik-httpd"),
                                          what="the server")
                    kit.wait_until(lambda: kit.read_bytes(STATUS) == b"1\n",
                                   what="running stored")
                    time.sleep(delay)
                    for pid in pids:
                        os.kill(pid, signal.SIGKILL)
                    # Whatever the console had seen by then, it ends as stopped.
                    # The stopped state first, then the blank page.
                    kit.wait_until(lambda: kit.read_bytes(STATUS) == b"0\n" and
                                   kit.read_bytes(PAGE) == b"\n",
                                   what="the stopped state stored and the page blanked")
                    kit.answer_box(self.xserver, "ok")
                    self.assertFalse(self.box_comes(), "a second box")
                    self.assertFalse(kit.port_open())
                    self.assertIn("the service did not start", console.stderr)
                    window.close()
                    self.assertEqual(console.wait(), 0)
                finally:
                    console.kill()
                    kit.stop_processes_named("zorvik-httpd")

if __name__ == "__main__":
    kit.main()
