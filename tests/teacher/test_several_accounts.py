#!/usr/bin/python3
"""A teacher PC with several accounts: the server that one account's login
or console started, and another account's console that stops it. The real
programs, the other account being uid 65534 (run with setpriv); only where
the sandbox maps the host's root, since an ordinary user's has no other
account to run anything under."""

import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from test_service_restore import ADDRESS, PAGE, SERVER, STATUS, TEST_ADDRESS, server_uid
from redirectpage import page as expected_page
from zorvik_testkit import (PATIENCE, TEACHER_DIR, ConsoleWindow, Program, XServer, answer_box,
                            artifact_path, autostart_command, http_get, main_as_host_root,
                            pids_named, port_open, read_bytes, stop_processes_named, wait_until,
                            write_bytes)

OTHER_UID = 65534


class SeveralAccountsTest(unittest.TestCase):
    def setUp(self):
        # As installed: the data files every local account may write.
        self.lay_out_files()
        self.home = tempfile.mkdtemp(prefix="zorvik-other-")
        os.makedirs(f"{self.home}/run", mode=0o700)
        for path in (self.home, f"{self.home}/run"):
            os.chown(path, OTHER_UID, OTHER_UID)
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        probe = subprocess.run(self.as_other([SERVER, "--version"]), capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=PATIENCE)
        if probe.returncode != 0:
            self.skipTest(f"user {OTHER_UID} cannot run the staged programs: {probe.stderr!r}")
        self.xs = XServer(1024, 768).start()
        self.addCleanup(self.xs.stop)

    def lay_out_files(self):
        """As installed, writable by every account, and as a running service
        leaves them."""
        for path, content in ((ADDRESS, TEST_ADDRESS + b"\n"), (STATUS, b"1\n"),
                              (PAGE, expected_page(TEST_ADDRESS))):
            write_bytes(path, content, 0o666)

    def tearDown(self):
        stop_processes_named(SERVER)

    def as_other(self, argv):
        return ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups",
                "--", *argv]

    def other_env(self):
        return {"HOME": self.home, "XDG_RUNTIME_DIR": f"{self.home}/run"}

    def start_console(self, other):
        argv = self.as_other(["zorvik-teacher"]) if other else ["zorvik-teacher"]
        console = Program(argv[0], args=argv[1:], env=self.other_env() if other else None)
        return console, ConsoleWindow.wait(self.xs)

    def log_in(self, other):
        argv = autostart_command()
        if other:
            argv = self.as_other(argv)
        # Its standard error a file: the server it starts holds it on.
        login = Program(argv[0], args=argv[1:], env=self.other_env() if other else None)
        self.assertEqual((login.wait(), login.stderr), (0, ""))
        login.stderr_file.close()
        wait_until(lambda: port_open(8000), what="the restored server")
        servers = pids_named(SERVER)
        self.assertEqual(len(servers), 1)
        self.assertEqual(server_uid(servers[0]), OTHER_UID if other else 0)

    def test_stop_ends_the_server_another_account_restored(self):
        for restored_by_other in (False, True):
            with self.subTest(restored_by="uid 65534" if restored_by_other else "root"):
                stop_processes_named(SERVER)
                self.lay_out_files()
                self.log_in(other=restored_by_other)
                console, window = self.start_console(other=not restored_by_other)
                window.press_stop()
                answer_box(self.xs, "yes")
                warning = self.xs.wait_for_window("Внимание!")
                # Said once it is true.
                self.assertFalse(port_open(8000))
                self.assertEqual(pids_named(SERVER), [])
                answer_box(self.xs, "ok")
                self.xs.wait_window_gone(warning)
                self.assertEqual(console.wait(), 0)
                self.assertEqual(console.stderr, "")
                self.assertEqual((read_bytes(STATUS), read_bytes(PAGE)), (b"0\n", b"\n"))

    def test_stop_that_cannot_end_the_server_says_why_and_keeps_it_running(self):
        # root's server that watches no state file, as a server of an older
        # kit would run: the other account's Stop can neither signal nor
        # stop it.
        server = Program(SERVER, args=[TEACHER_DIR + "/", "8000"])
        self.addCleanup(server.kill)
        wait_until(lambda: port_open(8000), what="root's server")
        console, window = self.start_console(other=True)
        window.press_stop()
        answer_box(self.xs, "yes")
        warning = self.xs.wait_for_window("Внимание!", timeout=PATIENCE)
        shot = artifact_path("teacher-stop-refused.png")
        if shot:
            self.xs.screenshot(shot)
        answer_box(self.xs, "ok")
        self.xs.wait_window_gone(warning)
        self.assertTrue(console.running())
        self.assertTrue(server.running())
        # What the students get stays what the console shows: running, the page.
        self.assertEqual((read_bytes(STATUS), read_bytes(PAGE)),
                         (b"1\n", expected_page(TEST_ADDRESS)))
        lines = console.stderr.splitlines()
        self.assertEqual(len(lines), 1, console.stderr)
        self.assertIn("did not stop", lines[0])
        self.assertIn("user root, who runs zorvik-httpd", lines[0])
        # Once it has gone, the same console's Stop stops.
        server.kill()
        wait_until(lambda: not port_open(8000), what="root's server to end")
        window.press_stop()
        answer_box(self.xs, "yes")
        answer_box(self.xs, "ok")
        self.assertEqual(console.wait(), 0)
        self.assertEqual((read_bytes(STATUS), read_bytes(PAGE)), (b"0\n", b"\n"))

    def test_start_next_to_a_program_of_another_account_names_its_account(self):
        # root's program on port 8000, which the other account's console
        # cannot look into: silent, or serving a copy of the page from the
        # data directory, which is not our service all the same.
        copy = ["python3", "-m", "http.server", "8000", "-d", TEACHER_DIR]
        for holder in ("a silent socket", "a copy of the page"):
            with self.subTest(holder=holder), contextlib.ExitStack() as held:
                write_bytes(STATUS, b"0\n")
                if holder == "a silent socket":
                    squatter = held.enter_context(socket.socket())
                    squatter.bind(("0.0.0.0", 8000))
                    squatter.listen(5)
                else:
                    other = Program(copy[0], args=copy[1:])
                    held.callback(other.kill)
                    wait_until(lambda: port_open(8000), what="the copy's server")
                console, window = self.start_console(other=True)
                window.start_service()
                self.assertTrue(console.running())
                self.assertEqual((read_bytes(STATUS), read_bytes(PAGE)), (b"0\n", b"\n"))
                self.assertEqual(pids_named(SERVER), [])
                window.close()
                self.assertEqual(console.wait(), 0)
                lines = console.stderr.splitlines()
                self.assertEqual(len(lines), 1, console.stderr)
                # Its descriptors are root's to read: the account, not the program.
                self.assertIn("port 8000 is held by a program of user root", lines[0])

    def test_start_while_another_account_holds_a_write_lock_on_the_page(self):
        # The data files are open to every account; a lock one of them holds
        # for good must not stop the lesson.
        write_bytes(STATUS, b"0\n")
        locks = {"classic": "fcntl.lockf(f, fcntl.LOCK_EX)",
                 "open file description": "fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack("
                                          "'hhqqi', fcntl.F_WRLCK, 0, 0, 0, 0))"}
        for kind, take in locks.items():
            with self.subTest(lock=kind), contextlib.ExitStack() as held:
                stop_processes_named(SERVER)
                self.lay_out_files()
                write_bytes(STATUS, b"0\n")
                holder = held.enter_context(subprocess.Popen(
                    self.as_other(["/usr/bin/python3", "-c",
                                   "import fcntl, struct, sys\n"
                                   f"f = open({PAGE!r}, 'r+b')\n"
                                   f"{take}\n"
                                   "print('locked', flush=True)\n"
                                   "sys.stdin.read()\n"]),
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE))
                held.callback(holder.kill)
                self.assertEqual(holder.stdout.readline(), b"locked\n")
                console, window = self.start_console(other=False)
                held.callback(console.kill)
                window.press_start()
                answer_box(self.xs, "yes")
                answer_box(self.xs, "ok")
                wait_until(lambda: read_bytes(STATUS) == b"1\n" and port_open(8000),
                           what="the service to run")
                self.assertEqual(http_get("/")[::2], (200, expected_page(TEST_ADDRESS)))
                self.assertTrue(console.running())
                self.assertEqual(holder.poll(), None)  # the lock held all along
                window.press_stop()
                answer_box(self.xs, "yes")
                answer_box(self.xs, "ok")
                self.assertEqual(console.wait(), 0)
                self.assertEqual(console.stderr, "")


if __name__ == "__main__":
    main_as_host_root("and no other account can run a program there")
