#!/usr/bin/python3
"""What zorvik-httpd tells the system log, read from a socket standing in for
/dev/log: its start and its end, the first fetch of the page from each client
address, the limits that turned away or ended connections (one line per
limit and address a minute), a fault; and that a log socket nobody reads, or
none at all, neither slows nor stops the serving.

Clients come from addresses of 127.0.0.0/8, as PCs of a classroom would.
Runs only inside tests/sandbox/zorvik-sandbox (private network, /dev, /tmp, PIDs).
"""

import collections
import os
import re
import resource
import signal
import socket
import subprocess
import time
import unittest

from consolewrite import write_in_place
from zorvik_testkit import PATIENCE, SOURCE_DIR, wait_until
from httpdkit import (ADDRESS_IN_USE, PAGE, PORT, DocumentRootTree, Server, connect_from, main,
                      open_connections, parse_head, read_until_closed)
from syslogkit import LOG_PATH, LogSocket

# syslog(3) priorities: the daemon facility with info, notice and err.
INFO, NOTICE, ERR = 3 * 8 + 6, 3 * 8 + 5, 3 * 8 + 3
STARTED = (r"started: port 8000, document root (.*), (\d+) event loops?, "
           r"up to (\d+) connections, descriptor limit (\d+)")
FETCHED = "fetched the page"

# A table this small: one loop, and as few descriptors as leave room for
# TABLE connections, the fewest the server runs with (besides the 4 it holds
# at start, it keeps one spare, 7 for its loop and 2 per connection).
TABLE = 64
# One address may hold an eighth of them, once a quarter is taken.
CAP = TABLE // 8
SMALL_NOFILE = 4 + 1 + 7 + 2 * TABLE
CAP_LINE = ("connection told to come back: the address holds as many connections as one "
            "address may")
FULL_LINE = "connection told to come back: the connection table is full"
HEAD_REQUEST = b"HEAD / HTTP/1.1\r\nHost: teacher\r\n\r\n"
# The server ends a begun head, and an answer left unread, 5 s on: by then.
LATEST_CLOSE = 8.0
# Fetches from as many new addresses, each making a line, while nobody reads.
NEW_ADDRESSES = 300
# What they take at most: normally a tenth of it; a blocked log socket, for ever.
NEW_ADDRESSES_TIME = 5.0


def ask_from(address, request):
    """(status, body) of one request on a connection of its own."""
    with connect_from(address) as s:
        s.sendall(request)
        raw = read_until_closed(s)
    if not raw:
        return None, b""
    status, _, body = parse_head(raw)
    return status, body


def request(method="GET", path="/", extra=b""):
    return (method.encode() + b" " + path.encode() + b" HTTP/1.1\r\nHost: teacher\r\n" + extra +
            b"Connection: close\r\n\r\n")


def fetch_page_from(address):
    status, body = ask_from(address, request())
    assert (status, body) == (200, PAGE), (address, status, body[:80])


def closed_within(s, timeout):
    """Whether the server ends the connection within TIMEOUT, whatever it
    sends before: its answer read and dropped."""
    s.settimeout(timeout)
    try:
        while s.recv(65536):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        return int(re.search(r"^Max open files +(\d+)", f.read(), re.MULTILINE).group(1))


class LogTest(unittest.TestCase):
    def setUp(self):
        self.tree = DocumentRootTree()
        self.log = LogSocket()
        self.server = None

    def tearDown(self):
        if self.server is not None:
            self.server.kill()
        if os.path.exists(LOG_PATH):
            self.log.close()
        self.tree.remove()

    def start(self, args=None, **options):
        self.server = Server(self.tree.root, args=args, **options)
        self.server.wait_listening()
        return self.log.wait_for(STARTED)

    def stop_and_read(self):
        """Every line the server sent, up to the one saying it stopped."""
        self.assertEqual(self.server.stop(), 0)
        self.log.wait_for("stopped by SIGTERM")
        self.assertEqual(self.server.error_output(), b"")
        return self.log.texts()


class StartAndEndTest(LogTest):
    def test_start_names_port_root_loops_and_limits_and_the_signal_ends_it(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(name):
                self.log.lines = []
                line = self.start()
                self.assertEqual((line.tag, line.pid, line.priority),
                                 ("zorvik-httpd", self.server.pid, INFO))
                root, loops, connections, descriptors = re.fullmatch(STARTED, line.text).groups()
                self.assertEqual(root, self.tree.root)
                self.assertEqual(int(loops), len(os.sched_getaffinity(0)))
                # The table is what the descriptors allow, two for each
                # connection once the loops and what the server holds at its
                # start (a few) have theirs, up to 32768.
                room = int(descriptors) - 7 * int(loops) - 2 * int(connections)
                self.assertTrue(int(connections) == 32768 or 0 <= room <= 32,
                                (connections, descriptors, loops))
                self.assertEqual(int(descriptors), open_files_limit(self.server.pid))
                self.assertEqual(self.server.stop(sig), 0)
                stop = self.log.wait_for("stopped by .*")
                self.assertEqual((stop.text, stop.priority), (f"stopped by {name}", INFO))
                self.assertEqual(self.log.texts(), [line.text, stop.text])
                self.server.kill()

    def test_the_status_file_saying_stopped_ends_it(self):
        status = os.path.join(self.tree.base, "status")
        write_in_place(status, b"1\n")
        self.start(args=["--status-file", status, self.tree.root, str(PORT)])
        write_in_place(status, b"0\n")
        self.assertEqual(self.server.process.wait(PATIENCE), 0)
        line = self.log.wait_for("stopped: .*")
        self.assertEqual(line.text, f'stopped: {status} says "0"')

    def test_a_server_that_cannot_start_says_why(self):
        self.start()
        second = Server(self.tree.root)
        try:
            self.assertEqual(second.process.wait(PATIENCE), 1)
            self.assertEqual(second.error_output(), ADDRESS_IN_USE)
        finally:
            second.kill()
        line = self.log.wait_for("cannot listen .*")
        self.assertEqual((line.text, line.pid, line.priority),
                         ("cannot listen on port 8000: Address already in use", second.pid, ERR))


class WhoHasThePageTest(LogTest):
    def test_each_address_is_listed_once_at_its_first_fetch_of_the_page(self):
        self.start()
        # Many connections each: whichever loop takes one, the list is the server's.
        for address in ("127.0.0.2", "127.0.0.3"):
            for _ in range(3 * len(os.sched_getaffinity(0))):
                fetch_page_from(address)
        # Several requests on one kept-alive connection.
        with connect_from("127.0.0.4") as s:
            ask = b"GET / HTTP/1.1\r\nHost: teacher\r\n\r\n"
            s.sendall(ask * 5 + request())
            self.assertEqual(read_until_closed(s).count(PAGE), 6)
        # Not the page: a HEAD, another file, a missing one.
        for address, ask in (("127.0.0.5", request("HEAD")),
                             ("127.0.0.6", request(path="/notes.txt")),
                             ("127.0.0.7", request(path="/missing.html"))):
            ask_from(address, ask)
        texts = self.stop_and_read()
        listed = [t for t in texts if FETCHED in t]
        self.assertEqual(listed, [f"127.0.0.{n} fetched the page" for n in (2, 3, 4)])
        self.assertEqual(self.log.wait_for(f".*{FETCHED}").priority, INFO)

    def test_an_address_that_found_no_page_is_listed_when_it_gets_one(self):
        self.start()
        os.unlink(self.tree.path("index.html"))
        self.assertEqual(ask_from("127.0.0.8", request())[0], 404)
        self.tree.write("index.html", PAGE)
        fetch_page_from("127.0.0.8")
        texts = self.stop_and_read()
        self.assertEqual([t for t in texts if FETCHED in t], ["127.0.0.8 fetched the page"])


class LimitsTest(LogTest):
    """A server of one loop with a table of TABLE connections."""

    def start_small(self):
        line = self.start(cpus={min(os.sched_getaffinity(0))}, hard_nofile=SMALL_NOFILE)
        self.assertIn(f"up to {TABLE} connections", line.text)

    def open_from(self, address, count):
        opened = [connect_from(address) for _ in range(count)]
        self.sockets += opened
        return opened

    def in_table(self, address, count):
        """COUNT connections from ADDRESS, each answered once: in the table."""
        opened = self.open_from(address, count)
        for s in opened:
            self.ask_again(s)
        return opened

    def ask_again(self, s):
        """One more answer on S; asking keeps it from its idle deadline."""
        s.sendall(HEAD_REQUEST)
        answer = b""
        while not answer.endswith(b"\r\n\r\n"):
            more = s.recv(4096)
            self.assertTrue(more, "a connection of the table was closed")
            answer += more

    def assertToldToComeBack(self, address):
        status, body = ask_from(address, request())
        self.assertEqual(status, 503)
        self.assertIn(b'<meta http-equiv="refresh"', body)

    def setUp(self):
        super().setUp()
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        super().tearDown()

    def limit_lines(self, texts):
        return collections.Counter(t for t in texts if ": " in t and FETCHED not in t
                                   and not t.startswith(("started", "stopped")))

    def test_clients_without_room_are_told_to_come_back_one_line_per_address_and_limit(self):
        self.start_small()
        # With a quarter of the table taken, an address at its cap is told
        # to come back, again and again; one line.
        others = [s for n in (2, 3) for s in self.in_table(f"127.0.1.{n}", CAP)]
        first = self.in_table("127.0.1.1", CAP)
        for _ in range(2):
            self.assertToldToComeBack("127.0.1.1")
        # The table full: any newcomer is told so, and nobody makes room.
        others += [s for n in range(4, TABLE // CAP + 1) for s in self.in_table(f"127.0.1.{n}", CAP)]
        for _ in range(2):
            self.assertToldToComeBack("127.0.1.9")
        for s in first + others:
            self.ask_again(s)
        # A slot given back is the newcomer's.
        others.pop().close()
        wait_until(lambda: ask_from("127.0.1.9", request()) == (200, PAGE),
                   what="the newcomer to be served in the slot given back")
        counts = self.limit_lines(self.stop_and_read())
        self.assertEqual(counts, {f"127.0.1.1: {CAP_LINE}": 1, f"127.0.1.9: {FULL_LINE}": 1})

    def test_running_out_of_descriptors_is_told_once(self):
        self.start_small()

        def open_descriptors():
            return sorted(int(fd) for fd in os.listdir(f"/proc/{self.server.pid}/fd"))

        # No connection left to close, which would free a descriptor, and no
        # gap below the limit that a new socket could take.
        wait_until(lambda: not open_connections() and
                   open_descriptors() == list(range(len(open_descriptors()))),
                   what="the server to hold only its own descriptors")
        soft, hard = resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE, (len(open_descriptors()), hard))
        try:
            answers = [ask_from("127.0.4.1", request())[0] for _ in range(2)]
        finally:
            resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(answers, [503, 503])
        fetch_page_from("127.0.4.99")
        counts = self.limit_lines(self.stop_and_read())
        # Each said once: the client turned away (twice, one line), and the
        # accepts paused while the spare could not be had again.
        self.assertEqual(counts["127.0.4.1: connection told to come back: the server is out "
                                "of file descriptors"], 1, counts)
        self.assertLessEqual(set(counts), {
            "127.0.4.1: connection told to come back: the server is out of file descriptors",
            "connections not accepted for a moment: Too many open files"}, counts)
        self.assertEqual(set(counts.values()), {1}, counts)

    def test_deadlines_and_size_limits_one_line_per_address_and_limit(self):
        self.start_small()
        head = self.open_from("127.0.2.1", 2)
        for s in head:
            s.sendall(b"GET / HTTP/1.1\r\nHost: tea")
        unread = self.open_from("127.0.2.2", 1)[0]
        unread.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        unread.sendall(request(path="/big.bin"))
        idle = self.open_from("127.0.2.3", 1)[0]  # the idle timeout is no limit worth a line
        for _ in range(2):
            self.assertEqual(ask_from("127.0.2.4", request(extra=b"X-Big: " + b"a" * 20000 +
                                                           b"\r\n"))[0], 431)
            self.assertEqual(ask_from("127.0.2.5", request(path="/" + "a" * 9000))[0], 414)
        # Read, the big answer would be read: the line is what tells it ended.
        late_head = "127.0.2.1: connection closed: its request head did not come whole in time"
        unread_answer = "127.0.2.2: connection closed: its answer was not read in time"
        for text in (late_head, unread_answer):
            self.log.wait_for(text, timeout=LATEST_CLOSE)
        for s in head + [idle]:
            self.assertTrue(closed_within(s, LATEST_CLOSE))
        counts = self.limit_lines(self.stop_and_read())
        self.assertEqual(counts, {
            late_head: 1,
            unread_answer: 1,
            "127.0.2.4: request refused with 431: its header fields are over the size limit": 1,
            "127.0.2.5: request refused with 414: its target is over the length limit": 1,
        })
        self.assertEqual(self.log.wait_for("127.0.2.1: .*").priority, NOTICE)


class LogSocketTroubleTest(LogTest):
    def fetch_from_new_addresses(self, first):
        """The page from NEW_ADDRESSES addresses, one after another; seconds taken."""
        began = time.monotonic()
        for n in range(first, first + NEW_ADDRESSES):
            fetch_page_from(f"127.1.{n // 250}.{n % 250 + 1}")
        return time.monotonic() - began

    def test_nobody_reading_the_log_neither_slows_nor_stops_the_server(self):
        self.server = Server(self.tree.root)
        self.server.wait_listening()
        self.assertLess(self.fetch_from_new_addresses(0), NEW_ADDRESSES_TIME)
        # The lines that fit are there, in order; the rest were dropped.
        came = self.log.read()
        self.assertRegex(came[0].text, STARTED)
        self.assertEqual(came[1].text, "127.1.0.1 fetched the page")
        self.assertLess(len(came), NEW_ADDRESSES)
        # Read again, the log gets new lines.
        fetch_page_from("127.0.3.1")
        self.log.wait_for("127.0.3.1 fetched the page")
        # Full again, it does not hold up the end either.
        self.assertLess(self.fetch_from_new_addresses(NEW_ADDRESSES), NEW_ADDRESSES_TIME)
        self.assertEqual(self.server.stop(), 0)

    def test_no_log_socket_neither_slows_nor_stops_the_server_and_one_made_later_is_used(self):
        self.log.close()
        self.server = Server(self.tree.root)
        self.server.wait_listening()
        self.assertLess(self.fetch_from_new_addresses(0), NEW_ADDRESSES_TIME)
        self.log = LogSocket()
        fetch_page_from("127.0.3.2")
        self.log.wait_for("127.0.3.2 fetched the page")
        self.assertEqual(self.server.stop(), 0)
        self.log.wait_for("stopped by SIGTERM")


class SandboxTest(LogTest):
    def test_programs_in_a_sandbox_do_not_reach_the_machines_log(self):
        # This sandbox's stand-in plays the machine's log for one inside it.
        sandbox = os.path.join(SOURCE_DIR, "tests", "sandbox", "zorvik-sandbox")
        inner = subprocess.run([sandbox, "--", "logger", "-t", "inner", "from the inner sandbox"],
                               capture_output=True, timeout=PATIENCE)
        self.assertEqual(inner.returncode, 0, inner.stderr)
        subprocess.run(["logger", "-t", "outer", "from here"], check=True, timeout=PATIENCE)
        self.log.wait_for("from here")
        self.assertEqual(self.log.texts(), ["from here"])


if __name__ == "__main__":
    main()
