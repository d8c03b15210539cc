#!/usr/bin/python3
"""zorvik-httpd end to end while the files it serves change under it: the
replies it keeps of small files follow every change, byte for byte; a page
read empty is answered with a page that comes back; a page that a writer
rewrites as the console does is never answered torn; and a page that another
account holds locked or open for writing is served all the same.

Runs only inside tests/sandbox/zorvik-sandbox.
"""

import collections
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import redirectpage
from zorvik_testkit import PATIENCE, wait_until
from httpdkit import (PAGE, PORT, DocumentRootTree, KeptConnections, ResponseReader,
                      ServedTreeTest, Server, can_become, main, parse_head, raw_exchange,
                      read_until_closed, request_line)

# Files up to this size are answered from a reply kept in memory.
CACHE_LIMIT = 256 * 1024
# Kept connections spread over the server's event loops, each loop keeping
# replies of its own: with this many on four loops, every loop holds some.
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
# A writer without pause moves the page under most reads, and a read moved
# under it as often as the server tries is answered with the page that comes
# back; the page itself is answered at least this often all the same.
MIN_PAGES_SERVED = 300
# The teacher's account in a classroom: anyone but the page's owner, root.
OTHER_USER = 65534

# Rewrites the page as the console does, over and over, with the contents of
# the files named, in a process of its own; prints how many times.
REWRITER = """
import sys, time
from consolewrite import write_in_place
path, seconds = sys.argv[1], float(sys.argv[2])
pages = [open(name, "rb").read() for name in sys.argv[3:]]
count, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    for page in pages:
        write_in_place(path, page)
        count += 1
print(count)
"""


def wait_for_a_new_timestamp(path):
    """Until the clock the kernel stamps files with (it ticks every 1-10 ms)
    has moved past the file's ctime, so that the next change gives a new one."""
    ctime = os.stat(path).st_ctime_ns
    wait_until(lambda: time.time_ns() > ctime + FILE_CLOCK_TICK_NS, what="the clock to move on")


class KeptRepliesTest(ServedTreeTest):
    """A server on four cores (four event loops), each keeping replies of
    its own."""

    SERVER_OPTIONS = {"cpus": set(sorted(os.sched_getaffinity(0))[:SERVER_CORES])}

    def setUp(self):
        self.page = self.tree.path("index.html")
        self.tree.write("index.html", PAGE_ONE)

    def fetch_spread(self, target):
        """[(GET's status, headers, body), (HEAD's status, headers)] on each of
        SPREAD_CONNECTIONS connections, opened one after the other and asked
        both at once: every loop answers some, and none of them waits idle
        while the others are read (a loaded machine may read slowly)."""
        ask = b"".join(method + b" " + target + b" HTTP/1.1\r\nHost: teacher\r\n\r\n"
                       for method in (b"GET", b"HEAD"))
        answers = []
        for _ in range(SPREAD_CONNECTIONS):
            with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
                s.sendall(ask)
                reader = ResponseReader(s)
                answers.append((reader.read(), reader.read(head_only=True)[:2]))
        return answers

    def assertServedEverywhere(self, content):
        """On connections on every loop, GET and HEAD, and on closing ones."""
        digest = hashlib.sha256(content).hexdigest()
        for (status, headers, body), (head_status, head_headers) in self.fetch_spread(b"/"):
            self.assertEqual(status, 200)
            self.assertEqual(int(headers["content-length"]), len(content))
            self.assertEqual(hashlib.sha256(body).hexdigest(), digest)
            self.assertEqual((head_status, int(head_headers["content-length"])),
                             (200, len(content)))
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
        for (status, _, body), (head_status, _) in self.fetch_spread(b"/index.html"):
            self.assertEqual((status, body, head_status), (404, b"Not Found\n", 404))
        self.tree.write("index.html", PAGE_TWO)
        self.assertServedEverywhere(PAGE_TWO)


def assertComesBack(test, answer):
    """The answer to a page read empty: a small page that a browser asks for
    again by itself."""
    status, headers, body = answer
    test.assertEqual((status, headers.get("retry-after"), headers.get("connection")),
                     (503, "1", "close"))
    test.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
    test.assertEqual(headers.get("cache-control"), "no-store")
    test.assertEqual(len(body), int(headers["content-length"]))
    test.assertIn(b'<meta http-equiv="refresh" content="1">', body)
    test.assertIn("Ожидайте".encode(), body)


class EmptyPageTest(ServedTreeTest):
    """A page that is empty, as if its writer had died after cutting it, on a
    server of one event loop."""

    SERVER_OPTIONS = {"cpus": {sorted(os.sched_getaffinity(0))[0]}}

    def setUp(self):
        self.tree.write("blank.html", b"")
        self.addCleanup(self.tree.write, "index.html", PAGE)

    def fetch_closed(self, target):
        """(status, headers, body) of TARGET asked on a new connection."""
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
            s.sendall(request_line(target))
            return parse_head(read_until_closed(s))

    def test_never_read_whole_is_answered_with_a_page_that_comes_back(self):
        assertComesBack(self, self.fetch_closed(b"/blank.html"))

    def test_read_whole_before_is_answered_with_a_page_that_comes_back(self):
        self.assertEqual(self.fetch_closed(b"/")[::2], (200, PAGE))
        with open(self.tree.path("index.html"), "r+b") as page:
            page.truncate(0)
        assertComesBack(self, self.fetch_closed(b"/"))
        # Written again: the new version, at once.
        self.tree.write("index.html", PAGE_TWO)
        self.assertEqual(self.fetch_closed(b"/")[::2], (200, PAGE_TWO))


# Holds the page as the first argument says, in a process of its own: locked
# for writing (an OFD lock or a classic fcntl one) or only open for writing;
# prints "holding", and lets go on a line from its stdin (or after a while).
HOLDER = """
import fcntl, os, select, struct, sys
path, how, patience = sys.argv[1], sys.argv[2], float(sys.argv[3])
fd = os.open(path, os.O_RDWR)
if how == "ofd":
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
elif how == "classic":
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("holding", flush=True)
select.select([sys.stdin], [], [], patience)
os.close(fd)
"""
HOLDS = {"ofd": "an OFD write lock", "classic": "a classic fcntl write lock",
         "open": "open for writing, no lock"}


class PageHeld:
    """Another account (root: OTHER_USER; an ordinary user's sandbox has no
    other, so the same) holds the page locked or open for writing."""

    def __init__(self, path, how):
        as_user = ({"user": OTHER_USER, "group": OTHER_USER, "extra_groups": []}
                   if can_become(OTHER_USER) else {})
        self.process = subprocess.Popen(
            [sys.executable, "-c", HOLDER, path, how, str(2 * PATIENCE)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, **as_user)
        if self.process.stdout.readline() != b"holding\n":
            raise AssertionError(f"the holder ended with {self.process.wait(PATIENCE)}")

    def close(self):
        if self.process.poll() is None:
            self.process.communicate(b"done\n", timeout=PATIENCE)
        if self.process.returncode != 0:
            raise AssertionError(f"the holder ended with {self.process.returncode}")


class PageHeldTest(unittest.TestCase):
    """Any local account may lock the page or open it for writing (it is
    world-writable as installed) and keep it so: the server on four event
    loops serves the page all the same, from its first fetch on."""

    def setUp(self):
        self.tree = DocumentRootTree(page=PAGE_ONE)
        self.addCleanup(self.tree.remove)
        for directory in (self.tree.base, self.tree.root):
            os.chmod(directory, 0o755)
        self.page = self.tree.path("index.html")
        os.chmod(self.page, 0o666)

    def start_server(self):
        cpus = set(sorted(os.sched_getaffinity(0))[:SERVER_CORES])
        server = Server(self.tree.root, cpus=cpus)
        server.wait_listening()
        return server

    def stop_server(self, server):
        status = server.stop()
        err = server.error_output()
        server.kill()
        self.assertEqual((status, err), (0, b""))

    def assertServed(self, content):
        """On new connections, spread over the loops, and on kept ones."""
        for _ in range(SERVER_CORES * 2):
            self.assertEqual(raw_exchange(request_line(b"/"))[::2], (200, content))
        connections = KeptConnections(SPREAD_CONNECTIONS)
        try:
            self.assertEqual({(status, body) for status, _, body in connections.fetch("/")},
                             {(200, content)})
        finally:
            connections.close()

    def test_held_from_before_the_start(self):
        for how, name in HOLDS.items():
            with self.subTest(name):
                self.tree.write("index.html", PAGE_ONE)
                holder = PageHeld(self.page, how)
                try:
                    server = self.start_server()
                    try:
                        self.assertServed(PAGE_ONE)
                    finally:
                        self.stop_server(server)
                finally:
                    holder.close()

    def test_held_while_it_serves_and_rewritten_meanwhile(self):
        for how, name in HOLDS.items():
            with self.subTest(name):
                self.tree.write("index.html", PAGE_ONE)
                server = self.start_server()
                try:
                    self.assertServed(PAGE_ONE)
                    holder = PageHeld(self.page, how)
                    try:
                        self.assertServed(PAGE_ONE)
                        wait_for_a_new_timestamp(self.page)
                        self.tree.write("index.html", PAGE_TWO)
                        self.assertServed(PAGE_TWO)
                    finally:
                        holder.close()
                finally:
                    self.stop_server(server)


def page_of(body, pages):
    """The page BODY is, as a writer that pads with white space leaves it:
    one of PAGES followed by nothing but white space."""
    for page, name in pages.items():
        if body.startswith(page.rstrip()) and not body[len(page.rstrip()):].strip():
            return name
    return "empty" if not body else "torn"


class PageRewriteTest(unittest.TestCase):
    """The console's way of rewriting a file in place (written over from the
    start, padded, then cut to its length) in a tight loop while clients
    fetch the page."""

    # A page of more than one memory page too, which one write fills a page
    # at a time, and the blank page, all white space.
    PAGES = {PAGE_ONE: "page one", PAGE_LONG: "long page", PAGE_LARGE: "large page",
             BLANK: "blank page"}

    def setUp(self):
        self.tree = DocumentRootTree(page=PAGE_ONE)
        self.server = Server(self.tree.root)
        self.server.wait_listening()

    def tearDown(self):
        status = self.server.stop()
        err = self.server.error_output()
        self.server.kill()
        self.tree.remove()
        self.assertEqual((status, err), (0, b""))

    def test_page_is_never_answered_empty_or_torn(self):
        pages = self.PAGES
        self.assertEqual(len({page.rstrip() for page in pages}), len(pages))
        seen = collections.Counter()
        odd = []
        lock = threading.Lock()

        def note(answer):
            status, headers, body = answer
            if status == 200:
                kind = page_of(body, pages)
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
        self.assertGreater(total - seen["503"], MIN_PAGES_SERVED, seen)


if __name__ == "__main__":
    main()
