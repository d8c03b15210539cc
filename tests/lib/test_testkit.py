#!/usr/bin/python3
"""The test kit's own parts that the other tests lean on without seeing."""

import os
import socket
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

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


if __name__ == "__main__":
    kit.main()
