#!/usr/bin/python3
"""zorvik-httpd's listening sockets end to end: a server that cannot have the
port to itself, or has too few descriptors to serve, says so in one line and
exits 1 before it listens; it never shares the port with another server,
never listens for a moment and then is gone with the connections it took,
and never leaves a client waiting in its queue when its descriptors run out.

A prober connects over and over while a server starts and fails, and names
who answered each connection. Runs only inside tests/sandbox/zorvik-sandbox.
"""

import collections
import contextlib
import os
import re
import resource
import socket
import struct
import threading

from zorvik_testkit import PATIENCE, http_get, pids_named, wait_until
from httpdkit import (PORT, PROGRAM, PortTest, Server, http_answers, listeners, main,
                      open_connections, parse_head, read_until_closed, request_line)

# What a port holder of the test answers to every connection.
HOLDER_REPLY = b"HELD BY THE TEST\n"
# Servers started at the same moment in each round of the bind race.
RACERS = 3
RACE_ROUNDS = 5
# Fetches after a race that must all reach the one server left.
FETCHES_AFTER = 30
# Servers started one after the other against a port held: a server that
# listened for a moment would take some of the probes.
STARTS_AGAINST_A_HOLDER = 5
PROBE_THREADS = 4
# Descriptor limits (soft and hard alike) from far too few to plenty, among
# them those at which a server once listened and accepted nobody (20 to 24
# with 4 CPUs, 64 to 80 with 15) or aborted (44 to 60 with 15).
DESCRIPTOR_LIMITS = (8, 16, 20, 24, 30, 44, 52, 60, 64, 72, 80, 1024)
TOO_FEW_DESCRIPTORS = re.compile(rb"zorvik-httpd: a limit of (\d+) open files is too low to "
                                 rb"serve: at least (\d+) are needed\n")


def whole_answer(raw):
    """Whether RAW holds the holder's reply or one whole HTTP response."""
    if raw == HOLDER_REPLY or b"\r\n\r\n" not in raw:
        return raw == HOLDER_REPLY
    _, headers, body = parse_head(raw)
    return len(body) >= int(headers.get("content-length", "0"))


def probe(pages):
    """Fetches "/" on a new connection; who answered: "holder", the name of
    one of PAGES, "refused", or "lost" for a connection accepted and then
    closed or reset without an answer.

    It closes the connection itself once it has the answer: the TIME_WAIT
    stays on its side, and the port is free for a plain bind again."""
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE)
    except ConnectionRefusedError:
        return "refused"
    except ConnectionResetError:
        return "lost"  # taken into a queue that closed
    raw = b""
    with s:
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: teacher\r\n\r\n")
            while not whole_answer(raw):
                chunk = s.recv(65536)
                if not chunk:
                    break
                raw += chunk
        except OSError:
            pass
    if raw == HOLDER_REPLY:
        return "holder"
    body = raw.partition(b"\r\n\r\n")[2]
    if raw.startswith(b"HTTP/1.1 200 ") and body in pages:
        return pages[body]
    return "lost" if not raw else f"unexpected {raw[:80]!r}"


@contextlib.contextmanager
def probing(pages, threads=PROBE_THREADS):
    """Probes without pause from THREADS threads while the block runs, and
    once more after it; the counts of who answered are in the Counter given."""
    seen = collections.Counter()
    lock = threading.Lock()
    stopping = threading.Event()

    def keep_probing():
        while not stopping.is_set():
            answer = probe(pages)
            with lock:
                seen[answer] += 1

    probers = [threading.Thread(target=keep_probing) for _ in range(threads)]
    for thread in probers:
        thread.start()
    try:
        yield seen
    finally:
        stopping.set()
        for thread in probers:
            thread.join(2 * PATIENCE)
        seen[probe(pages)] += 1


class PortHolder:
    """A listening socket of this process that answers HOLDER_REPLY."""

    def __init__(self, address, options):
        self.socket = socket.socket()
        for option in options:
            self.socket.setsockopt(socket.SOL_SOCKET, option, 1)
        self.socket.bind((address, PORT))
        self.socket.listen(128)
        self.thread = threading.Thread(target=self.answer, daemon=True)
        self.thread.start()

    def answer(self):
        while True:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return  # closed
            with conn:
                conn.settimeout(PATIENCE)
                try:
                    conn.recv(4096)
                    conn.sendall(HOLDER_REPLY)
                    while conn.recv(4096):
                        pass  # until the prober has closed: its TIME_WAIT
                except OSError:
                    pass

    def close(self):
        self.socket.shutdown(socket.SHUT_RDWR)
        self.socket.close()
        self.thread.join(PATIENCE)


class ListeningTest(PortTest):

    def setUp(self):
        super().setUp()
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.kill()

    def start(self, root, **kwargs):
        server = Server(root, **kwargs)
        self.servers.append(server)
        return server

    def assertServesOrRefuses(self, root, page, limit):
        """Under LIMIT descriptors the server either serves every probe or
        ends with status 1 and its line before it listens; the least it
        asked for, when it refused."""
        # Two probers: a server holding the least it serves with has room
        # for one PC, and each prober's last connection may still be closing.
        with probing({page: "server"}, threads=2) as seen:
            server = self.start(root, soft_nofile=limit, hard_nofile=limit)
            wait_until(lambda: http_answers() or not server.running(),
                       what="the server to answer or end")
            if server.running():
                for _ in range(FETCHES_AFTER):
                    seen[probe({page: "server"})] += 1
        if server.running():
            status = server.stop()
            self.assertLessEqual(set(seen), {"server", "refused"}, seen)
            self.assertGreater(seen["server"], FETCHES_AFTER)
            self.assertEqual((status, server.error_output()), (0, b""))
            return None
        self.assertEqual(server.process.wait(PATIENCE), 1)
        refusal = TOO_FEW_DESCRIPTORS.fullmatch(server.error_output())
        self.assertIsNotNone(refusal, server.error_output())
        self.assertEqual(int(refusal.group(1)), limit)
        self.assertGreater(int(refusal.group(2)), limit)
        # Nothing ever listened: every probe was refused.
        self.assertEqual(set(seen), {"refused"}, seen)
        return int(refusal.group(2))

    def test_serves_or_refuses_under_any_descriptor_limit(self):
        root, page = self.page_root("limited")
        needed = set()
        for limit in DESCRIPTOR_LIMITS:
            with self.subTest(limit=limit):
                needed.add(self.assertServesOrRefuses(root, page, limit))
        needed.discard(None)
        # What each refusal asks for counts what the server held at its start,
        # which may differ by a descriptor from one start to the next: the
        # most any asked for must serve.
        self.assertTrue(needed, "no limit was refused")
        self.assertLess(max(needed), 1024)
        with self.subTest(limit=f"the {max(needed)} asked for"):
            self.assertIsNone(self.assertServesOrRefuses(root, page, max(needed)))

    def test_a_client_waiting_while_descriptors_run_out_is_told_to_come_back(self):
        root, page = self.page_root("exhausted")
        server = self.start(root)
        server.wait_listening()

        def open_descriptors():
            return sorted(int(fd) for fd in os.listdir(f"/proc/{server.pid}/fd"))

        def settled():
            # No connection left to close, which would free a descriptor, and
            # no gap below the limit that a new socket could take.
            return (not open_connections() and
                    open_descriptors() == list(range(len(open_descriptors()))))

        def fetch():
            with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
                s.sendall(request_line(b"/"))
                raw = read_until_closed(s)
                # A reset rather than a FIN: no TIME_WAIT left on the port.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return parse_head(raw)

        wait_until(settled, what="the server to hold only its own descriptors")
        soft, hard = resource.prlimit(server.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (len(open_descriptors()), hard))
        try:
            answers = [fetch() for _ in range(2)]
        finally:
            resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (soft, hard))
        for status, _, body in answers:
            self.assertEqual(status, 503)
            self.assertIn(b'<meta http-equiv="refresh"', body)
        self.assertEqual(http_get("/")[::2], (200, page))
        self.assertEqual(server.stop(), 0)
        # What the system log is told of it is the log's test; nothing here.
        self.assertEqual(server.error_output(), b"")

    def test_port_held_by_another_process(self):
        cases = [
            ("plain listening socket", "0.0.0.0", []),
            ("listening socket with SO_REUSEADDR", "0.0.0.0", [socket.SO_REUSEADDR]),
            ("listening on the loopback address only", "127.0.0.1", [socket.SO_REUSEADDR]),
            ("SO_REUSEPORT socket of the same user", "0.0.0.0", [socket.SO_REUSEPORT]),
            ("SO_REUSEPORT and SO_REUSEADDR socket of the same user", "0.0.0.0",
             [socket.SO_REUSEADDR, socket.SO_REUSEPORT]),
        ]
        root, page = self.page_root("late")
        for name, address, options in cases:
            with self.subTest(name):
                holder = PortHolder(address, options)
                try:
                    with probing({page: "the failed server"}) as seen:
                        for _ in range(STARTS_AGAINST_A_HOLDER):
                            self.assertFailedToListen(self.start(root))
                    # Every connection, during the starts and after, reached the holder.
                    self.assertEqual(set(seen), {"holder"}, seen)
                    self.assertEqual(pids_named(PROGRAM), [])
                    self.assertEqual([pids for _, _, pids in listeners()], [{os.getpid()}])
                finally:
                    holder.close()

    def test_port_held_by_another_instance(self):
        first_root, first_page = self.page_root("first")
        second_root, second_page = self.page_root("second")
        first = self.start(first_root)
        first.wait_listening()
        with probing({first_page: "first", second_page: "second"}) as seen:
            for _ in range(STARTS_AGAINST_A_HOLDER):
                self.assertFailedToListen(self.start(second_root))
        self.assertEqual(set(seen), {"first"}, seen)
        self.assertEqual(pids_named(PROGRAM), [first.pid])
        self.assertEqual({pid for _, _, pids in listeners() for pid in pids}, {first.pid})
        self.assertEqual(first.stop(), 0)

    def test_servers_started_together_leave_exactly_one(self):
        roots = [self.page_root(f"racer-{i}") for i in range(RACERS)]
        names = {page: f"racer-{i}" for i, (_, page) in enumerate(roots)}
        for round_ in range(RACE_ROUNDS):
            with self.subTest(round=round_):
                gate, opener = os.pipe()
                racers = [self.start(root, gate=gate) for root, _ in roots]
                os.close(gate)
                with probing(names) as seen:
                    os.close(opener)  # all of them exec now
                    wait_until(lambda: sum(r.running() for r in racers) <= 1,
                               what="all servers but one to give up")
                    running = [r for r in racers if r.running()]
                    self.assertEqual(len(running), 1, "no server is left")
                    survivor = running[0]
                    wait_until(lambda: http_answers() or not survivor.running(),
                               what="the server left to answer")
                    for _ in range(FETCHES_AFTER):
                        seen[probe(names)] += 1
                winner = names[roots[racers.index(survivor)][1]]
                # Connections before anyone listened were refused; every other
                # one, during the race and after, reached the server left.
                self.assertLessEqual(set(seen), {winner, "refused"}, seen)
                self.assertGreater(seen[winner], FETCHES_AFTER)
                for racer in racers:
                    if racer is not survivor:
                        self.assertFailedToListen(racer)
                self.assertEqual(pids_named(PROGRAM), [survivor.pid])
                self.assertEqual({pid for _, _, pids in listeners() for pid in pids},
                                 {survivor.pid})
                self.assertEqual(survivor.stop(), 0)
                wait_until(lambda: not listeners(), what="the port to be free")


if __name__ == "__main__":
    main()
