#!/usr/bin/python3
"""zorvik-httpd against clients that try to shut the classroom out: one PC
holding more connections than its address may have while the class fetches
its page, and the deadlines that end a silent or trickling connection. Who
is admitted and who is told to come back is the connection table's
(test_connection_registry.cpp).

Clients come from addresses of 127.0.0.0/8, as PCs of a classroom would.
Runs only inside tests/sandbox/zorvik-sandbox (private network, /tmp and PIDs).
"""

import contextlib
import json
import os
import select
import socket
import subprocess
import threading
import time

from zorvik_testkit import PATIENCE, stopped, wait_until
from httpdkit import (PAGE, PORT, ResponseReader, ServedTreeTest, connect_from, main,
                      open_connections, parse_head, read_until_closed, request_line)

# A server of one event loop whose descriptor limit leaves it TABLE
# connections in all: besides the 4 it holds at start (standard streams, the
# root), the server keeps one spare, 7 for each loop and 2 per connection.
# One address may hold an eighth of them once a quarter is taken.
TABLE = 256
CAP = TABLE // 8
FREE_FOR_ALL = TABLE // 4
HARD_NOFILE = 4 + 1 + 7 + 2 * TABLE

# The attacking PC: the benchmark's client (bench/hostile.cpp), holding more
# connections than its cap and fewer than the server can keep open, each
# trickling a head that never ends, while CLASSMATES other addresses fetch
# the page once a second for CLASS_SECONDS.
HOSTILE = os.environ.get("ZORVIK_HOSTILE", "")
ATTACKER = "127.0.0.2"
ATTACK_CONNECTIONS = 160
FIRST_CLASSMATE = "127.0.0.10"
CLASSMATES = 30
CLASS_SECONDS = 2

# The server closes a connection this long after it opened or was last
# answered unless a request has begun, and a begun request head this long
# after its first byte, whatever trickles in.
IDLE_TIMEOUT = 5.0
HEAD_TIMEOUT = 5.0
# Its sweep runs four times a second; a loaded machine adds to that.
EARLIEST_CLOSE = 4.0
LATEST_CLOSE = 8.0

# A head that never ends within any deadline.
ENDLESS_HEAD = b"GET / HTTP/1.1\r\nHost: teacher\r\nX-Slow: " + b"a" * 100000




def ended_by_server(s):
    """Whether the server has ended the connection (FIN or RST seen) by now."""
    if not select.select([s], [], [], 0)[0]:
        return False
    try:
        return s.recv(65536, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class HostileClientsTest(ServedTreeTest):
    """A server of one loop with room for TABLE connections."""

    SERVER_OPTIONS = {"cpus": {min(os.sched_getaffinity(0))}, "hard_nofile": HARD_NOFILE}

    def test_the_class_gets_its_page_while_one_pc_holds_more_than_its_share(self):
        argv = [HOSTILE, "127.0.0.1", str(PORT), ATTACKER, "trickle", str(ATTACK_CONNECTIONS),
                FIRST_CLASSMATE, str(CLASSMATES), str(CLASS_SECONDS), str(len(PAGE))]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=4 * PATIENCE)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        result = json.loads(done.stdout)
        self.assertEqual(result["wanted"], ATTACK_CONNECTIONS, "the attacker lacks descriptors")
        self.assertEqual((result["attempts"], result["failed"]),
                         (CLASSMATES * CLASS_SECONDS, 0), result["causes"])
        # Beyond its cap the attacker's connections are told to come back
        # and closed at once, and it opens them again: its first ones'
        # deadlines come later, so only that makes it open more.
        self.assertGreater(result["attacker_connects"], ATTACK_CONNECTIONS, result)
        self.assertServerAnswers()

    def test_sockets_a_pc_has_closed_no_longer_count_against_it(self):
        """A PC that fetched on many connections, closed them and comes back
        is admitted, though the server learns of those closes only as its
        loop turns: a turned-away client is one that still holds its share.
        The server is stopped while the scene is set, so that each close is
        in before it takes the connection that comes back."""
        # (kept-alive connections from each address, fetches before them,
        # connections that come back). The closes reach the server behind
        # the first connection queued; a quarter of its table is taken before
        # it wakes up in the first round, and by that connection in the
        # others. The listener takes two connections per wake-up only after a
        # run of nine: rounds of a prime number of connections, more rounds
        # than the run, meet that moment whatever the run stood at.
        rounds = [("a quarter taken before", [(HOLDER, CAP), (ATTACKER, CAP)], 0, 1)]
        rounds += [(f"a quarter taken by the first to come back, round {n}",
                    [(HOLDER, FREE_FOR_ALL - 1)],
                    ROUND_CONNECTIONS - (FREE_FOR_ALL - 1) - 2, 2) for n in range(12)]
        for name, kept, extra, comers in rounds:
            with self.subTest(name):
                for _ in range(extra):
                    self.assertEqual(fetch_once(HOLDER), 200)
                with contextlib.ExitStack() as stack:
                    holding = {address: [stack.enter_context(kept_alive(address))
                                         for _ in range(count)]
                               for address, count in kept}
                    with stopped(self.server.pid):
                        comer_sockets = [come_back(HOLDER, queued=1)]
                        for s in holding[HOLDER]:
                            s.close()
                        wait_until(lambda: closed_waiting() >= len(holding[HOLDER]),
                                   what="the server's end to see the closes")
                        comer_sockets += [come_back(HOLDER, queued=n)
                                          for n in range(2, comers + 1)]
                    statuses = [ResponseReader(s).read()[0] for s in comer_sockets]
                    for s in comer_sockets:
                        s.close()
                self.assertEqual(statuses, [200] * comers)
                wait_until(lambda: not closed_waiting(), what="the server to close its ends")
        self.assertServerAnswers()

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
        # Those that hung on kept nobody from the page.
        self.assertServerAnswers()


# ---------------------------------------------------------------- closed sockets

# A PC holding kept-alive connections beside the attacker's address.
HOLDER = "127.0.0.3"
# Connections a round of the closed sockets' test opens: a prime.
ROUND_CONNECTIONS = 67
KEEP_ALIVE_REQUEST = b"GET / HTTP/1.1\r\nHost: teacher\r\n\r\n"


@contextlib.contextmanager
def kept_alive(address):
    """A connection from ADDRESS answered once and kept open."""
    with connect_from(address) as s:
        s.sendall(KEEP_ALIVE_REQUEST)
        if ResponseReader(s).read()[0] != 200:
            raise AssertionError("a kept-alive fetch was not answered")
        yield s


def fetch_once(address):
    with connect_from(address) as s:
        s.sendall(request_line(b"/"))
        return parse_head(read_until_closed(s))[0]


def queue_length():
    """Connections waiting in the accept queue of the port."""
    listing = subprocess.run(["ss", "-ltnH", f"sport = :{PORT}"], capture_output=True,
                             check=True, timeout=PATIENCE).stdout.decode()
    return sum(int(line.split()[1]) for line in listing.splitlines())


def closed_waiting():
    """The server's ends of connections whose clients have closed them."""
    return sum(line.split()[0] == "CLOSE-WAIT" for line in open_connections())


def come_back(address, queued):
    """A connection from ADDRESS with a request sent that keeps it open, once
    the server's queue holds QUEUED connections with it."""
    s = connect_from(address)
    s.sendall(KEEP_ALIVE_REQUEST)
    wait_until(lambda: queue_length() >= queued, what="the connection to be queued")
    return s


# ---------------------------------------------------------------- the deadlines

# A client's behaviour is a generator given the socket: it yields the pause
# before its next step, or RESTART once an answer has come, from which the
# server's deadline counts again.
RESTART = "restart"


def silent(s):
    while True:
        yield 0.1


def trickling(data, interval=0.5):
    """Sends DATA a byte at a time (all at once for interval 0), then nothing."""
    def behaviour(s):
        if interval == 0:
            s.sendall(data)
        else:
            for i in range(len(data)):
                s.sendall(data[i:i + 1])
                yield interval
        yield from silent(s)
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
    ("a head begun, then nothing", trickling(b"GET / HTTP/1.1\r\nHost: teacher\r\n", 0),
     HEAD_TIMEOUT),
    ("a TLS hello, then nothing",
     trickling(b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(32), 0), HEAD_TIMEOUT),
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
                    if ended_by_server(s):
                        return time.monotonic() - started
                    left = until - time.monotonic()
                    if left <= 0:
                        break
                    select.select([s], [], [], min(left, 0.05))
        except (BrokenPipeError, ConnectionResetError):
            return time.monotonic() - started
    return None


if __name__ == "__main__":
    main()
