#!/usr/bin/python3
"""The test kit's own parts that the other tests lean on without seeing."""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

from Xlib import X

import consolewrite
import zorvik_testkit as kit

NAME = "zorvik-threads"  # within the kernel's 15 characters
PORT = 8001

# A program whose main thread ends while another thread keeps its listening
# socket, as a server's thread pool does for a moment after SIGKILL.
THREADS_OUTLIVE_MAIN = f"""
import ctypes, socket, threading, time
with open("/proc/self/comm", "w") as f:
    f.write({NAME!r})
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", {PORT}))
listener.listen()
threading.Thread(target=time.sleep, args=(600,)).start()
print("listening", flush=True)
ctypes.CDLL(None).pthread_exit(None)
"""


def state(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    return stat[stat.rindex(b")") + 2:stat.rindex(b")") + 3]


class ProcessesByName(unittest.TestCase):
    def test_a_process_lives_while_any_of_its_threads_does(self):
        program = subprocess.Popen([sys.executable, "-c", THREADS_OUTLIVE_MAIN],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(program.wait)
        self.addCleanup(program.kill)
        self.assertEqual(program.stdout.readline(), b"listening\n")
        kit.wait_until(lambda: state(program.pid) == b"Z", what="the main thread to end")
        self.assertEqual(kit.pids_named(NAME), [program.pid])

        kit.stop_processes_named(NAME)
        # Gone means its socket is closed: the port can be listened on again.
        with socket.socket() as again:
            again.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            again.bind(("127.0.0.1", PORT))
            again.listen()
        self.assertEqual(kit.pids_named(NAME), [])


class ConsoleWrite(unittest.TestCase):
    def test_writes_over_the_old_bytes_padded_then_cut(self):
        directory = tempfile.mkdtemp(prefix="zorvik-consolewrite-")
        path = os.path.join(directory, "index.html")
        old, new = "http://тест.школа.рф/очень-длинный-адрес\n".encode(), b"0\n"
        kit.write_bytes(path, old, mode=0o604)
        before = os.stat(path)
        seen = []
        real_ftruncate = os.ftruncate

        def ftruncate(fd, length):
            seen.append(os.pread(fd, 4096, 0))
            real_ftruncate(fd, length)

        with mock.patch.object(consolewrite.os, "ftruncate", ftruncate):
            consolewrite.write_in_place(path, new)
        self.assertEqual(seen, [new + b"\n" * (len(old) - len(new))])
        self.assertEqual(kit.read_bytes(path), new)
        after = os.stat(path)
        self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
        os.remove(path)
        consolewrite.write_in_place(path, new)
        self.assertEqual(kit.read_bytes(path), new)
        os.remove(path)
        os.rmdir(directory)


class Network(unittest.TestCase):
    def listener(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", PORT))
        listener.listen()
        return listener

    def test_a_port_is_open_exactly_while_something_listens_on_it(self):
        self.assertFalse(kit.port_open(PORT))
        with self.listener():
            self.assertTrue(kit.port_open(PORT))
            self.assertFalse(kit.port_open(PORT + 1))
        self.assertFalse(kit.port_open(PORT))

    def test_a_request_goes_out_as_given_and_its_answer_comes_back_whole(self):
        received = []
        answer = (b"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-Case: Mixed\r\n"
                  b"Connection: close\r\n\r\ngone.")
        with self.listener() as listener:
            listener.settimeout(kit.PATIENCE)

            def serve():
                connection, _ = listener.accept()
                with connection:
                    data = b""
                    while not data.endswith(b"body"):
                        chunk = connection.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    received.append(data)
                    connection.sendall(answer)
            server = threading.Thread(target=serve)
            server.start()
            result = kit.http_get("/a%20b?c", port=PORT, method="POST", body=b"body",
                                  headers={"X-Asked": "yes"})
            server.join()
        self.assertEqual(result, (404, {"content-length": "5", "x-case": "Mixed",
                                        "connection": "close"}, b"gone."))
        head = received[0].split(b"\r\n")
        self.assertEqual(head[0], b"POST /a%20b?c HTTP/1.1")
        self.assertIn(b"X-Asked: yes", head)
        self.assertIn(b"Content-Length: 4", head)


class WindowsHandled(kit.XServerCase):
    """The wait that the key functions make before they press anything."""

    def open_console(self):
        kit.write_bytes(os.path.join(kit.TEACHER_DIR, "address"), b"\n")
        kit.write_bytes(os.path.join(kit.TEACHER_DIR, "status"), b"0\n")
        console = kit.Program("zorvik-teacher")
        self.addCleanup(console.stderr_file.close)
        self.addCleanup(console.kill)
        return console, self.xserver.wait_for_window(kit.ConsoleWindow.TITLE)

    def test_a_window_is_handled_only_once_its_program_has_read_up_to_now(self):
        console, window = self.open_console()
        kit.wait_handled(window)
        # Stopped, it reads nothing: the X server alone cannot answer.
        with kit.stopped(console.process.pid):
            with self.assertRaisesRegex(AssertionError, "did not answer its ping"):
                kit.wait_handled(window, timeout=0.5)
        kit.wait_handled(window)
        # What it had handled, the keys sent after it take: the field's text,
        # saved once the question's box has gone.
        kit.ConsoleWindow(self.xserver, window).save_address("http://abcd.ru/t")
        address = os.path.join(kit.TEACHER_DIR, "address")
        saved = kit.wait_until(lambda: kit.read_bytes(address).strip() and kit.read_bytes(address),
                               what="the saved address")
        self.assertEqual(saved, b"http://abcd.ru/t\n")

    def test_a_window_that_takes_no_ping_is_refused_at_once(self):
        display = self.xserver.display
        window = display.screen().root.create_window(0, 0, 10, 10, 0, X.CopyFromParent)
        window.map()
        display.sync()
        with self.assertRaisesRegex(AssertionError, "does not answer _NET_WM_PING"):
            kit.wait_handled(window, timeout=kit.PATIENCE)


if __name__ == "__main__":
    kit.main()
