#!/usr/bin/python3
"""zorvik-httpd end to end while the files it serves change under it: the
replies it keeps of small files follow every change, the page the console
rewrites in place is never answered empty or torn, and a page left empty or
held open for writing, by any account and for however long, is answered with
its last whole version, or without one with a page that comes back.

Runs only inside tests/sandbox/zorvik-sandbox.
"""

import collections
import hashlib
import os
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

import redirectpage
from zorvik_testkit import PATIENCE, read_bytes, wait_until
from httpdkit import (PAGE, PORT, SUB_PAGE, DocumentRootTree, KeptConnections, ResponseReader,
                      ServedTreeTest, Server, can_become, main, parse_head, raw_exchange,
                      read_until_closed, request_line)

# Files up to this size are answered from a reply kept in memory.
CACHE_LIMIT = 256 * 1024
# Kept connections spread over the server's event loops, each loop looking
# at the versions kept through a view of its own: with this many on four
# loops, every loop holds some.
SPREAD_CONNECTIONS = 32
SERVER_CORES = 4
FILE_CLOCK_TICK_NS = 10_000_000


def console_page(address):
    return redirectpage.page(address.encode())


PAGE_ONE = console_page("https://example.org/test-one")
PAGE_TWO = console_page("https://example.org/test-two")  # the same size, other bytes
PAGE_LONG = console_page("https://tests.example.org/classroom/7b/algebra?variant=2")
BLANK = b"\n"  # what Stop leaves
# A page that takes several reads and several socket writes.
PAGE_LARGE = PAGE_ONE + b"<!-- " + b"x" * 100_000 + b" -->\n"

# The writer rewrites the page this long while clients fetch it.
REWRITE_SECONDS = 3.0
KEEP_ALIVE_CLIENTS = 4
NEW_CONNECTION_CLIENTS = 4
# A 503 (come back) is allowed while the page is being rewritten, but rare.
MAX_UNAVAILABLE_SHARE = 0.03
# The teacher's account in a classroom: anyone but the page's owner, root.
OTHER_USER = 65534
# A page that stays empty is asked again for about 100 ms, then answered.
MAX_RETRY_SECONDS = 2.0

# Rewrites the page in place as the console does (locked for writing, written
# over from the start, cut to its length, flushed), over and over, with the
# contents of the files named, in a process of its own; prints how many times.
REWRITER = """
import fcntl, os, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
pages = [open(name, "rb").read() for name in sys.argv[3:]]
count, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    for page in pages:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        os.read(fd, 1 << 20)
        offset = 0
        while offset < len(page):
            offset += os.pwrite(fd, page[offset:], offset)
        os.ftruncate(fd, len(page))
        os.fdatasync(fd)
        os.close(fd)
        count += 1
print(count)
"""


def wait_for_a_new_timestamp(path):
    """Until the clock the kernel stamps files with (it ticks every 1-10 ms)
    has moved past the file's ctime, so that the next change gives a new one."""
    ctime = os.stat(path).st_ctime_ns
    wait_until(lambda: time.time_ns() > ctime + FILE_CLOCK_TICK_NS, what="the clock to move on")


class KeptVersionsTest(ServedTreeTest):
    """A server on four cores (four event loops), and connections kept open
    on all of them."""

    SERVER_OPTIONS = {"cpus": set(sorted(os.sched_getaffinity(0))[:SERVER_CORES])}

    def setUp(self):
        self.page = self.tree.path("index.html")
        self.tree.write("index.html", PAGE_ONE)
        self.connections = KeptConnections(SPREAD_CONNECTIONS)
        self.addCleanup(self.connections.close)

    def assertServedEverywhere(self, content):
        """On every kept connection and on new ones, GET and HEAD."""
        for status, headers, body in self.connections.fetch("/"):
            self.assertEqual(status, 200)
            self.assertEqual(int(headers["content-length"]), len(content))
            self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(content).hexdigest())
        for status, headers, _ in self.connections.fetch("/", method="HEAD"):
            self.assertEqual((status, int(headers["content-length"])), (200, len(content)))
        for _ in range(4):
            status, _, body = raw_exchange(request_line(b"/"))
            self.assertEqual((status, len(body)), (200, len(content)))
            self.assertEqual(body, content)

    def change_keeping_the_times(self, change):
        """Runs CHANGE on the page and puts its access and change times back."""
        before = os.stat(self.page)
        wait_for_a_new_timestamp(self.page)
        change()
        os.utime(self.page, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = os.stat(self.page)
        self.assertEqual(after.st_mtime_ns, before.st_mtime_ns)
        self.assertNotEqual(after.st_ctime_ns, before.st_ctime_ns)
        return before, after

    def test_rewritten_in_place_with_the_same_size_and_times(self):
        self.assertEqual(len(PAGE_ONE), len(PAGE_TWO))
        self.assertServedEverywhere(PAGE_ONE)
        before, after = self.change_keeping_the_times(
            lambda: self.tree.write("index.html", PAGE_TWO))
        self.assertEqual((after.st_ino, after.st_size), (before.st_ino, before.st_size))
        self.assertServedEverywhere(PAGE_TWO)

    def test_renamed_over_with_the_same_size_and_times(self):
        self.assertServedEverywhere(PAGE_ONE)
        new = self.tree.path(".index.html.new")

        def rename_over():
            self.tree.write(".index.html.new", PAGE_TWO)
            stat = os.stat(self.page)
            os.utime(new, ns=(stat.st_atime_ns, stat.st_mtime_ns))
            os.rename(new, self.page)

        before, after = self.change_keeping_the_times(rename_over)
        self.assertNotEqual(after.st_ino, before.st_ino)
        self.assertServedEverywhere(PAGE_TWO)

    def test_truncated_with_the_times_kept(self):
        self.assertServedEverywhere(PAGE_ONE)
        self.change_keeping_the_times(lambda: os.truncate(self.page, 100))
        self.assertServedEverywhere(PAGE_ONE[:100])

    def test_grown_past_the_cache_limit_and_back(self):
        self.assertServedEverywhere(PAGE_ONE)
        for size in (CACHE_LIMIT, CACHE_LIMIT + 1, 4 * CACHE_LIMIT, CACHE_LIMIT - 1):
            with self.subTest(size=size):
                content = os.urandom(size)
                self.tree.write("index.html", content)
                self.assertServedEverywhere(content)
        self.tree.write("index.html", PAGE_LONG)
        self.assertServedEverywhere(PAGE_LONG)

    def test_removed_and_written_again(self):
        self.assertServedEverywhere(PAGE_ONE)
        os.unlink(self.page)
        for status, _, body in self.connections.fetch("/index.html"):
            self.assertEqual((status, body), (404, b"Not Found\n"))
        self.tree.write("index.html", PAGE_TWO)
        self.assertServedEverywhere(PAGE_TWO)


def assertComesBack(test, answer):
    """The answer to a page that could not be read whole, where no whole
    version stands in: a small page that a browser asks for again by itself."""
    status, headers, body = answer
    test.assertEqual((status, headers.get("retry-after"), headers.get("connection")),
                     (503, "1", "close"))
    test.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
    test.assertEqual(headers.get("cache-control"), "no-store")
    test.assertEqual(len(body), int(headers["content-length"]))
    test.assertIn(b'<meta http-equiv="refresh" content="1">', body)
    test.assertIn("Ожидайте".encode(), body)


class EmptyPageTest(ServedTreeTest):
    """A page that stays empty, as if its writer had died after cutting it,
    on a server of one event loop."""

    SERVER_OPTIONS = {"cpus": {sorted(os.sched_getaffinity(0))[0]}}

    def setUp(self):
        self.tree.write("blank.html", b"")
        self.addCleanup(self.tree.write, "index.html", PAGE)

    def fetch_closed(self, target):
        """(status, headers, body) of TARGET asked on a new connection, and
        how long the answer took."""
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
            s.sendall(request_line(target))
            answer = parse_head(read_until_closed(s))
        return answer, time.monotonic() - started

    def test_never_read_whole_is_answered_with_a_page_that_comes_back(self):
        answer, took = self.fetch_closed(b"/blank.html")
        self.assertLess(took, MAX_RETRY_SECONDS)
        assertComesBack(self, answer)

    def test_read_whole_before_is_answered_with_that_version(self):
        self.assertEqual(self.fetch_closed(b"/")[0][::2], (200, PAGE))
        self.tree.write("index.html", b"")
        answer, took = self.fetch_closed(b"/")
        self.assertLess(took, MAX_RETRY_SECONDS)
        self.assertEqual(answer[::2], (200, PAGE))
        # Written again: the new version, at once.
        self.tree.write("index.html", PAGE_TWO)
        self.assertEqual(self.fetch_closed(b"/")[0][::2], (200, PAGE_TWO))

    def test_waiting_for_it_holds_up_no_other_connection(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as waiting, \
                socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as other:
            waiting.sendall(b"GET /blank.html HTTP/1.1\r\nHost: teacher\r\n\r\n")
            time.sleep(0.02)  # so that the loop has the waiting request first
            other.sendall(b"GET /sub/ HTTP/1.1\r\nHost: teacher\r\n\r\n")
            # The one loop answers the other connection while the page is
            # asked again on a timer, not after the wait.
            first, _, _ = select.select([waiting, other], [], [], PATIENCE)
            self.assertEqual(first, [other])
            self.assertEqual(ResponseReader(other).read()[::2], (200, SUB_PAGE))
            assertComesBack(self, ResponseReader(waiting).read())


# Holds a file open for writing, in a process of its own: cuts it and writes
# the first argument's bytes, prints "holding", and on a line from its stdin
# (or after a while) writes the second's, closes the file and prints "closed".
HOLDER = """
import os, select, sys
path, first, rest, patience = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
os.write(fd, first.encode())
print("holding", flush=True)
select.select([sys.stdin], [], [], patience)
os.write(fd, rest.encode())
os.close(fd)
print("closed", flush=True)
"""
# The page is held open this long, and asked for over and over meanwhile.
HOLD_SECONDS = 3.0
# However long a writer holds the page, an answer takes at most about the
# retry time (a tenth of a second) and never this long.
MAX_HELD_ANSWER_SECONDS = 1.0
# Connections opened while the page is held: each lands on one of the four
# loops (a socket by the kernel's hash of the client's port, then either
# loop watching it), so with this many the loops that never read the page
# answer too, and (1/4)**32 is the chance that they do not.
HELD_CONNECTIONS = 32


class PageHeldOpen:
    """Another account (root: OTHER_USER; an ordinary user's sandbox has no
    other, so the same) holds the page open for writing, half rewritten."""

    def __init__(self, path, new_page):
        half = len(new_page) // 2
        as_user = ({"user": OTHER_USER, "group": OTHER_USER, "extra_groups": []}
                   if can_become(OTHER_USER) else {})
        self.process = subprocess.Popen(
            [sys.executable, "-c", HOLDER, path, new_page[:half].decode(),
             new_page[half:].decode(), str(2 * PATIENCE)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, **as_user)
        if self.process.stdout.readline() != b"holding\n":
            raise AssertionError(f"the holder ended with {self.process.wait(PATIENCE)}")

    def close(self):
        """Lets the holder finish its write and close the page."""
        if self.process.poll() is None:
            out, _ = self.process.communicate(b"done\n", timeout=PATIENCE)
            if out != b"closed\n" or self.process.returncode != 0:
                raise AssertionError(f"the holder said {out!r}, {self.process.returncode}")


class PageHeldOpenTest(unittest.TestCase):
    """Any local account may open the page for writing (it is world-writable
    as installed) and keep it open: the server on four event loops goes on
    serving, each loop with the last whole version any of them read."""

    def setUp(self):
        self.tree = DocumentRootTree(page=PAGE_ONE)
        for directory in (self.tree.base, self.tree.root):
            os.chmod(directory, 0o755)
        self.page = self.tree.path("index.html")
        os.chmod(self.page, 0o666)
        self.server = None

    def start_server(self, cores):
        cpus = set(sorted(os.sched_getaffinity(0))[:cores])
        self.server = Server(self.tree.root, cpus=cpus)
        self.server.wait_listening()

    def tearDown(self):
        if self.server is not None:
            status = self.server.stop()
            err = self.server.error_output()
            self.server.kill()
            self.assertEqual((status, err), (0, b""))
        self.tree.remove()

    def hold(self):
        holder = PageHeldOpen(self.page, PAGE_TWO)
        self.addCleanup(holder.close)
        return holder

    def timed(self, fetch):
        started = time.monotonic()
        answers = fetch()
        self.assertLess(time.monotonic() - started, MAX_HELD_ANSWER_SECONDS)
        return answers

    def test_while_held_the_last_whole_version_is_served(self):
        self.start_server(SERVER_CORES)
        # Read whole once, by one loop.
        self.assertEqual(raw_exchange(request_line(b"/"))[::2], (200, PAGE_ONE))
        holder = self.hold()
        self.assertEqual(read_bytes(self.page), PAGE_TWO[:len(PAGE_TWO) // 2])
        connections = KeptConnections(HELD_CONNECTIONS)
        self.addCleanup(connections.close)
        end = time.monotonic() + HOLD_SECONDS
        rounds = 0
        while time.monotonic() < end:
            kept = self.timed(lambda: connections.fetch("/"))
            self.assertEqual({(status, body) for status, _, body in kept}, {(200, PAGE_ONE)})
            status, _, body = self.timed(lambda: raw_exchange(request_line(b"/")))
            self.assertEqual((status, body), (200, PAGE_ONE))
            rounds += 1
        self.assertGreater(rounds, 1)
        holder.close()
        self.assertEqual(read_bytes(self.page), PAGE_TWO)
        self.assertEqual({(status, body) for status, _, body in connections.fetch("/")},
                         {(200, PAGE_TWO)})

    def test_while_held_from_before_the_start_the_page_comes_back(self):
        holder = self.hold()
        self.start_server(SERVER_CORES)
        end = time.monotonic() + HOLD_SECONDS
        while time.monotonic() < end:
            assertComesBack(self, self.timed(lambda: raw_exchange(request_line(b"/"))))
        holder.close()
        status, _, body = raw_exchange(request_line(b"/"))
        self.assertEqual((status, body), (200, PAGE_TWO))


class PageRewriteTest(unittest.TestCase):
    """The console's rewrite in place (locked, written over, then cut to its
    length) in a tight loop while clients fetch the page."""

    SERVER_USER = None
    # A page of more than one memory page too, which one write fills a page
    # at a time.
    PAGES = {PAGE_ONE: "page one", PAGE_LONG: "long page", PAGE_LARGE: "large page",
             BLANK: "blank page"}

    def setUp(self):
        self.tree = DocumentRootTree(page=PAGE_ONE)
        if self.SERVER_USER is not None:
            for directory in (self.tree.base, self.tree.root):
                os.chmod(directory, 0o755)
            os.chmod(self.tree.path("index.html"), 0o666)
        self.server = Server(self.tree.root, user=self.SERVER_USER)
        self.server.wait_listening()

    def tearDown(self):
        status = self.server.stop()
        err = self.server.error_output()
        self.server.kill()
        self.tree.remove()
        self.assertEqual((status, err), (0, b""))

    def test_page_is_never_answered_empty_or_torn(self):
        pages = self.PAGES
        self.assertEqual(len(set(map(len, pages))), len(pages))
        seen = collections.Counter()
        odd = []
        lock = threading.Lock()

        def note(answer):
            status, headers, body = answer
            if status == 200:
                kind = pages.get(body, "empty" if not body else "torn")
            elif status == 503 and headers.get("retry-after") == "1" and \
                    headers.get("connection", "").lower() == "close":
                kind = "503"
            else:
                kind = f"{status} {headers}"
            with lock:
                seen[kind] += 1
                if kind not in pages.values() and kind != "503" and len(odd) < 5:
                    odd.append((status, body[:100]))
            return status

        sources = []
        for i, page in enumerate(pages):
            sources.append(os.path.join(self.tree.base, f"page-{i}"))
            with open(sources[-1], "wb") as f:
                f.write(page)
        writer = subprocess.Popen([sys.executable, "-c", REWRITER, self.tree.path("index.html"),
                                   str(REWRITE_SECONDS)] + sources, stdout=subprocess.PIPE)

        def keep_alive_client():
            while writer.poll() is None:
                with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
                    reader = ResponseReader(s)
                    while writer.poll() is None:
                        s.sendall(b"GET / HTTP/1.1\r\nHost: teacher\r\n\r\n")
                        try:
                            answer = reader.read()
                        except (AssertionError, OSError) as e:
                            answer = (f"connection lost: {e}", {}, b"")
                        if note(answer) != 200:
                            break  # closed after a refusal

        def new_connection_client():
            while writer.poll() is None:
                try:
                    raw = raw_exchange(request_line(b"/"))
                except OSError as e:
                    raw = (f"connection lost: {e}", {}, b"")
                note(raw if raw is not None else ("closed without an answer", {}, b""))

        clients = [threading.Thread(target=keep_alive_client)
                   for _ in range(KEEP_ALIVE_CLIENTS)]
        clients += [threading.Thread(target=new_connection_client)
                    for _ in range(NEW_CONNECTION_CLIENTS)]
        for client in clients:
            client.start()
        rewrites = int(writer.communicate(timeout=REWRITE_SECONDS + PATIENCE)[0])
        for client in clients:
            client.join(PATIENCE)
        total = sum(seen.values())
        print(f"\n{total} answers while the page was rewritten {rewrites} times: {dict(seen)}",
              file=sys.stderr)

        self.assertEqual(writer.returncode, 0)
        self.assertLessEqual(set(seen), set(pages.values()) | {"503"}, (seen, odd))
        self.assertEqual(set(pages.values()) - set(seen), set(), "the page did not change")
        self.assertLessEqual(seen["503"], MAX_UNAVAILABLE_SHARE * total, seen)
        self.assertGreater(total, 300)


class PageRewriteByAnotherUserTest(PageRewriteTest):
    """The same as a classroom has it: the page belongs to root (mode 0666),
    the console and the server run as the teacher. The server is not the
    page's owner, so the kernel grants it no read lease on it."""

    SERVER_USER = OTHER_USER

    def setUp(self):
        if not can_become(OTHER_USER):
            self.skipTest(f"needs root, to run the server as user {OTHER_USER}")
        super().setUp()


if __name__ == "__main__":
    main()
