#!/usr/bin/python3
"""zorvik-httpd streaming a large file to clients that read slowly: what it
holds for each is small, once they have gone its resident memory comes back
close to where it started, and a file cut meanwhile ends the answer short.

Runs only inside tests/sandbox/zorvik-sandbox.
"""

import contextlib
import itertools
import os
import time

from zorvik_testkit import wait_until
from httpdkit import (BIG_FILE_SIZE, CLASSROOM, ServedTreeTest, connect_from, main, parse_head,
                      read_to_the_end)

# Clients that ask for the big file and then read nothing more: enough that
# a buffer of tens of KiB each shows as tens of MiB.
SLOW_READERS = 1000
# A receive buffer this small keeps the server's send buffer full at once.
READER_BUFFER = 4096
# Resident memory the server may gain for each client it streams to (its
# connection, its request buffer; the file's bytes go from the page cache).
MAX_GROWTH_PER_READER = 16 * 1024
# Once they have gone, the server is back within this of its start (the
# connection table's touched pages, allocator slack).
MAX_LEFT_AFTER = 8 * 1024 * 1024
# A file cut to a small part of itself while a slow reader has read only
# the head: the server's socket holds less than what is cut away.
CUT_FILE_SIZE = 8 * 1024 * 1024
CUT_TO = 1024 * 1024
# The answer ends as soon as the file does, well before the idle timeout
# (5 s) would end a connection that makes no progress.
MAX_END_AFTER_CUT = 2.5
# Memory freed as a connection ends may show a moment after its descriptor.
MEMORY_SETTLES = 2.0


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for process {pid}")


# The readers are the class's PCs in turn.
PCS = itertools.cycle(CLASSROOM)


def slow_reader(target=b"/big.bin"):
    """A connection that has asked for TARGET and read the head of its
    answer only; (socket, Content-Length)."""
    s = connect_from(next(PCS), receive_buffer=READER_BUFFER)
    s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: teacher\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise AssertionError(f"closed before the head: {head!r}")
        head += chunk
    status, headers, _ = parse_head(head)
    if status != 200:
        raise AssertionError(f"answered {status} {headers}")
    return s, int(headers["content-length"])


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class SlowReadersTest(ServedTreeTest):

    def test_memory_is_bounded_while_they_wait_and_comes_back(self):
        pid = self.server.pid
        self.assertServerAnswers()
        start, descriptors = resident_bytes(pid), open_descriptors(pid)
        readers = []
        try:
            # Well within the idle timeout (5 s): the server holds them all.
            for _ in range(SLOW_READERS):
                s, length = slow_reader()
                readers.append(s)
                self.assertEqual(length, BIG_FILE_SIZE)
            held = resident_bytes(pid)
        finally:
            for s in readers:
                with contextlib.suppress(OSError):
                    s.close()
        wait_until(lambda: open_descriptors(pid) <= descriptors,
                   what="the server to close the readers' connections")
        with contextlib.suppress(AssertionError):
            wait_until(lambda: resident_bytes(pid) - start < MAX_LEFT_AFTER, timeout=MEMORY_SETTLES)
        left = resident_bytes(pid)
        figures = (f"{start} bytes resident before {SLOW_READERS} slow readers, "
                   f"{held} with them, {left} after they left")
        self.assertLess(left - start, MAX_LEFT_AFTER, figures)
        self.assertLess(held - start, SLOW_READERS * MAX_GROWTH_PER_READER, figures)
        self.assertServerAnswers()

    def test_a_file_cut_while_it_is_streamed_ends_the_answer_short(self):
        self.tree.write("cut.bin", os.urandom(CUT_FILE_SIZE))
        s, length = slow_reader(b"/cut.bin")
        with s:
            self.assertEqual(length, CUT_FILE_SIZE)
            os.truncate(self.tree.path("cut.bin"), CUT_TO)
            cut = time.monotonic()
            body, end = read_to_the_end(s)
            took = time.monotonic() - cut
        # What the socket held already, then the end: never padding to the
        # promised length, never waiting for bytes that will not come.
        self.assertLess(len(body), length)
        self.assertIn(end, ("FIN", "RST"))
        self.assertLess(took, MAX_END_AFTER_CUT)
        self.assertServerAnswers()


if __name__ == "__main__":
    main(descriptors=SLOW_READERS + 256)
