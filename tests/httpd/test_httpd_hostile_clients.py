#!/usr/bin/python3
"""zorvik-httpd against a client that tries to shut the classroom out: one PC
holding as many trickling and idle connections as it can must not keep the
other PCs from their page; and the rules that make it so, one by one: the
deadline of a request head, the idle timeout, the cap per client address and
the room a full table makes for an address that holds fewer.

Clients come from addresses of 127.0.0.0/8, as PCs of a classroom would.
Runs only inside tests/sandbox/zorvik-sandbox (private network, /tmp and PIDs).
"""

import collections
import errno
import multiprocessing
import os
import resource
import select
import socket
import sys
import threading
import time
import unittest

from zorvik_testkit import PATIENCE, wait_until
from httpdkit import (PAGE, PORT, DocumentRootTree, ServedTreeTest, Server, main,
                      open_connections, parse_head)

# The server closes a connection this long after it opened or was last
# answered unless a request has begun, and a begun request head this long
# after its first byte, whatever trickles in.
IDLE_TIMEOUT = 5.0
HEAD_TIMEOUT = 5.0
# Its sweep runs four times a second; a loaded machine adds to that.
EARLIEST_CLOSE = 4.0
LATEST_CLOSE = 8.0

IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)

ATTACKER = "127.0.0.2"
CLASSMATES = [f"127.0.0.{n}" for n in range(10, 40)]
# What the attacking PC holds at most, when the descriptor limit allows.
MAX_ATTACK_CONNECTIONS = 18000
# Descriptors each process of the test keeps for itself.
SPARE_DESCRIPTORS = 200
# The attacker sends its head one byte this often ...
TRICKLE_INTERVAL = 2.0
# ... and reopens at most this many connections a second that the server closed.
REOPENS_PER_SECOND = 1000
# How long the classmates fetch under attack, once a second each.
FETCH_SECONDS = 15
FETCH_TIMEOUT = 5.0
# A head that never ends within any deadline.
ENDLESS_HEAD = b"GET / HTTP/1.1\r\nHost: teacher\r\nX-Slow: " + b"a" * 100000


def connect_from(address, timeout=PATIENCE):
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.settimeout(timeout)
    s.bind((address, 0))
    s.connect(("127.0.0.1", PORT))
    return s


def fetch_from(address, timeout=FETCH_TIMEOUT):
    """None when the page came whole, else what went wrong."""
    try:
        with connect_from(address, timeout) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: teacher\r\nConnection: close\r\n\r\n")
            raw = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                raw += chunk
    except OSError as e:
        return f"{type(e).__name__}: {e}"
    if not raw:
        return "closed without an answer"
    try:
        status, _, body = parse_head(raw)
    except AssertionError as e:
        return str(e)
    return None if (status, body) == (200, PAGE) else f"answered {status} {body[:60]!r}"


def closed_by_peer(s):
    """Whether the server has ended the connection (FIN or RST seen)."""
    if not select.select([s], [], [], 0)[0]:
        return False
    try:
        return s.recv(65536, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


# ---------------------------------------------------------------- the attacking PC


def attack(address, trickling, idle, ready, stop, report):
    """Holds TRICKLING connections that send ENDLESS_HEAD a byte every
    TRICKLE_INTERVAL and IDLE ones that send nothing, reopening each one the
    server closes, until STOP is set; READY is set once all were opened.
    Runs in a process of its own, so that its loop does not slow the
    classmates' fetches down."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    poller = select.epoll()
    held = {}  # fd -> [socket, kind, bytes of the head sent]
    trickle_due = collections.deque()  # (when, fd, socket)
    to_reopen = collections.deque()
    counts = collections.Counter()

    def open_one(kind):
        s = socket.socket()
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((address, 0))
        result = s.connect_ex(("127.0.0.1", PORT))
        if result not in (0, errno.EINPROGRESS):
            s.close()
            to_reopen.append(kind)
            counts["connect failed"] += 1
            return
        held[s.fileno()] = [s, kind, 0]
        poller.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
        counts["opened"] += 1
        if kind == "trickling":
            trickle_due.append((time.monotonic() + TRICKLE_INTERVAL, s.fileno(), s))

    def drop(fd):
        entry = held.pop(fd, None)
        if entry is None:
            return
        poller.unregister(fd)
        entry[0].close()
        to_reopen.append(entry[1])
        counts[f"{entry[1]} closed by the server"] += 1

    def handle_events(timeout):
        for fd, _ in poller.poll(timeout):
            entry = held.get(fd)
            if entry is None:
                continue
            try:
                if entry[0].recv(65536) == b"":
                    drop(fd)
            except BlockingIOError:
                pass
            except OSError:
                drop(fd)

    for i in range(trickling + idle):
        open_one("trickling" if i % 2 == 0 and i // 2 < trickling else
                 "idle" if i // 2 < idle else "trickling")
        if i % 256 == 0:
            handle_events(0)
    ready.set()
    allowance, last = 0.0, time.monotonic()
    while not stop.is_set():
        handle_events(0.05)
        now = time.monotonic()
        allowance = min(allowance + (now - last) * REOPENS_PER_SECOND, REOPENS_PER_SECOND)
        last = now
        while to_reopen and allowance >= 1:
            allowance -= 1
            counts["reopened"] += 1
            open_one(to_reopen.popleft())
        while trickle_due and trickle_due[0][0] <= now:
            _, fd, s = trickle_due.popleft()
            entry = held.get(fd)
            if entry is None or entry[0] is not s:
                continue  # closed meanwhile
            try:
                s.send(ENDLESS_HEAD[entry[2]:entry[2] + 1])
                entry[2] += 1
                counts["bytes trickled"] += 1
            except BlockingIOError:
                pass
            except OSError:
                drop(fd)
                continue
            trickle_due.append((now + TRICKLE_INTERVAL, fd, s))
    counts["held at the end"] = len(held)
    for entry in held.values():
        entry[0].close()
    report.send(dict(counts))


class OnePcAgainstTheClassTest(ServedTreeTest):
    """The server as the console starts it; one PC attacks, thirty others
    fetch the page once a second."""

    def test_the_class_gets_its_page_while_one_pc_holds_all_it_can(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        usable = MAX_ATTACK_CONNECTIONS if hard == resource.RLIM_INFINITY else \
            min(MAX_ATTACK_CONNECTIONS, hard - SPARE_DESCRIPTORS)
        trickling, idle = usable // 2, usable - usable // 2
        print(f"\nthe attacking PC holds up to {trickling} trickling and {idle} idle connections "
              f"(RLIMIT_NOFILE hard limit {hard})", file=sys.stderr)
        context = multiprocessing.get_context("fork")
        ready, stop = context.Event(), context.Event()
        receiving, sending = context.Pipe(duplex=False)
        attacker = context.Process(target=attack,
                                   args=(ATTACKER, trickling, idle, ready, stop, sending))
        attacker.start()
        try:
            self.assertTrue(ready.wait(4 * PATIENCE), "the attacker did not open its connections")
            failures = collections.Counter()
            fetches = collections.Counter()
            lock = threading.Lock()
            started = time.monotonic()

            def fetch_every_second(address):
                for n in range(FETCH_SECONDS):
                    delay = started + n - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    problem = fetch_from(address)
                    with lock:
                        fetches[address] += 1
                        if problem is not None:
                            failures[problem] += 1

            classmates = [threading.Thread(target=fetch_every_second, args=(a,))
                          for a in CLASSMATES]
            for thread in classmates:
                thread.start()
            for thread in classmates:
                thread.join(FETCH_SECONDS + 2 * FETCH_TIMEOUT + PATIENCE)
        finally:
            stop.set()
            attacker.join(PATIENCE)
            if attacker.is_alive():
                attacker.kill()
        counts = receiving.recv() if receiving.poll(PATIENCE) else {}
        print(f"attacker: {counts}", file=sys.stderr)
        total = sum(fetches.values())
        print(f"classmates: {total} fetches, {sum(failures.values())} failed", file=sys.stderr)
        self.assertEqual(total, FETCH_SECONDS * len(CLASSMATES))
        self.assertEqual(dict(failures), {}, f"of {total} fetches")
        # The attack really was one: the server kept closing its connections.
        self.assertGreater(counts.get("trickling closed by the server", 0), 0, counts)
        self.assertGreater(counts.get("idle closed by the server", 0), 0, counts)
        self.assertServerAnswers()


# ---------------------------------------------------------------- the rules one by one

# A server of one event loop whose descriptor limit leaves a table of
# TABLE connections: besides the 4 it holds at start (standard streams, the
# root), the server keeps one spare, 8 for each loop and 2 per connection.
# One address may hold a quarter of the table.
TABLE = 64
CAP = TABLE // 4
HARD_NOFILE = 4 + 1 + 8 + 2 * TABLE


# A client's behaviour is a generator given the socket: it yields the pause
# before its next step, or RESTART once an answer has come, from which the
# server's deadline counts again.
RESTART = "restart"


def silent(s):
    while True:
        yield 0.1


def trickling(data, interval=0.5):
    """Sends DATA a byte at a time."""
    def behaviour(s):
        for i in range(len(data)):
            s.sendall(data[i:i + 1])
            yield interval
    return behaviour


def answered_then(then):
    def behaviour(s):
        s.sendall(b"GET / HTTP/1.1\r\nHost: teacher\r\n\r\n")
        raw = b""
        while b"</html>\n" not in raw:
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError("closed before the first answer")
            raw += chunk
        yield RESTART
        yield from then(s)
    return behaviour


def asking_every_second(s):
    while True:
        s.sendall(b"HEAD / HTTP/1.1\r\nHost: teacher\r\n\r\n")
        yield 1.0  # the answers are read (and dropped) while watching


# (name, what the client does, seconds after which the server closes, or
# None for a connection that must stay open while the row is watched)
DEADLINE_ROWS = [
    ("silent from the start", silent, IDLE_TIMEOUT),
    ("a head trickling in a byte every 0.5 s", trickling(ENDLESS_HEAD), HEAD_TIMEOUT),
    ("empty lines every 0.5 s", trickling(b"\r\n" * 1000), HEAD_TIMEOUT),
    ("a TLS hello, then nothing", trickling(b"\x16\x03\x01\x00\xa5\x01", 0), HEAD_TIMEOUT),
    ("answered, then silent", answered_then(silent), IDLE_TIMEOUT),
    ("answered, then a head trickling in", answered_then(trickling(ENDLESS_HEAD)),
     HEAD_TIMEOUT),
    ("a whole request every second", asking_every_second, None),
]
WATCHED = LATEST_CLOSE + 1


def watch(address, behaviour):
    """Seconds from the connection's start (or its answer) until the server
    closed it, or None when it stayed open for WATCHED seconds."""
    with connect_from(address) as s:
        started = time.monotonic()
        steps = behaviour(s)
        try:
            while time.monotonic() - started < WATCHED:
                pause = next(steps, 0.1)
                if pause == RESTART:
                    started = time.monotonic()
                    continue
                until = time.monotonic() + pause
                while True:
                    if closed_by_peer(s):
                        return time.monotonic() - started
                    left = until - time.monotonic()
                    if left <= 0:
                        break
                    select.select([s], [], [], min(left, 0.05))
        except (BrokenPipeError, ConnectionResetError):
            return time.monotonic() - started
    return None


class ConnectionLimitsTest(unittest.TestCase):
    """A server of one loop with a table of TABLE connections."""

    @classmethod
    def setUpClass(cls):
        cls.tree = DocumentRootTree()
        cpu = min(os.sched_getaffinity(0))
        cls.server = Server(cls.tree.root, cpus={cpu}, hard_nofile=HARD_NOFILE)
        cls.server.wait_listening()
        # Counted once the connection that saw it answer has gone.
        wait_until(lambda: not open_connections(), what="the server to close the first connection")
        cls.own_descriptors = cls.descriptors()

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        err = cls.server.error_output()
        cls.server.kill()
        cls.tree.remove()
        assert (status, err) == (0, b""), (status, err)

    @classmethod
    def descriptors(cls):
        return len(os.listdir(f"/proc/{cls.server.pid}/fd"))

    def setUp(self):
        self.sockets = []
        # What an earlier test left has gone from the table.
        wait_until(lambda: self.descriptors() <= self.own_descriptors,
                   what="the server to let go of earlier connections")

    def tearDown(self):
        for s in self.sockets:
            s.close()

    def hold(self, address, count):
        opened = [connect_from(address) for _ in range(count)]
        self.sockets += opened
        return opened

    def wait_held(self, count):
        wait_until(lambda: self.descriptors() >= self.own_descriptors + count, timeout=3,
                   what=f"the server to hold {count} connections")

    def test_deadlines(self):
        results = {}

        def run(index, name, behaviour):
            try:
                results[name] = ("closed after", watch(f"127.0.1.{index + 1}", behaviour))
            except Exception as e:  # reported below, in the row's own words
                results[name] = ("failed", repr(e))

        threads = [threading.Thread(target=run, args=(i, name, behaviour))
                   for i, (name, behaviour, _) in enumerate(DEADLINE_ROWS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WATCHED + PATIENCE)
        for name, _, expected in DEADLINE_ROWS:
            with self.subTest(name):
                outcome, seconds = results[name]
                self.assertEqual(outcome, "closed after", seconds)
                if expected is None:
                    self.assertIsNone(seconds, "closed though it kept asking")
                else:
                    self.assertIsNotNone(seconds, f"still open after {WATCHED} s")
                    self.assertGreaterEqual(seconds, EARLIEST_CLOSE)
                    self.assertLessEqual(seconds, LATEST_CLOSE)

    def test_one_address_holds_at_most_a_quarter_of_the_table(self):
        extra = 4
        opened = self.hold("127.0.2.1", CAP + extra)
        time.sleep(0.5)
        closed = [i for i, s in enumerate(opened) if closed_by_peer(s)]
        self.assertEqual(closed, list(range(CAP, CAP + extra)))
        # Another address is served meanwhile; a slot given back is taken again.
        self.assertIsNone(fetch_from("127.0.2.2"))
        opened[0].close()
        wait_until(lambda: self.descriptors() < self.own_descriptors + CAP,
                   what="the server to let go of the closed connection")
        again = self.hold("127.0.2.1", 1)[0]
        time.sleep(0.5)
        self.assertFalse(closed_by_peer(again), "a slot given back was not taken again")

    def test_a_full_table_makes_room_for_an_address_holding_fewer(self):
        # Three addresses at their cap, one just below it, one with a single
        # connection: the table is full.
        holders = {f"127.0.3.{n}": self.hold(f"127.0.3.{n}", CAP) for n in (1, 2, 3)}
        holders["127.0.3.4"] = self.hold("127.0.3.4", CAP - 1)
        holders["127.0.3.5"] = self.hold("127.0.3.5", 1)
        self.wait_held(TABLE)

        def closed():
            return {(address, i) for address, opened in holders.items()
                    for i, s in enumerate(opened) if closed_by_peer(s)}

        self.assertEqual(closed(), set())
        # Holding one fewer than the most is no reason to take a slot: refused.
        self.assertIsNotNone(fetch_from("127.0.3.4"))
        self.assertEqual(closed(), set())
        # An address holding none gets its page; the oldest connection of an
        # address holding the most made room for it.
        self.assertIsNone(fetch_from("127.0.3.9"))
        time.sleep(0.3)
        gone = closed()
        self.assertEqual(len(gone), 1, gone)
        address, index = gone.pop()
        self.assertIn(address, ("127.0.3.1", "127.0.3.2", "127.0.3.3"))
        self.assertEqual(index, 0, "not the oldest connection of the address")


if __name__ == "__main__":
    main()
