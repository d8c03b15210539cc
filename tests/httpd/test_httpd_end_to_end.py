#!/usr/bin/python3
"""zorvik-httpd end to end: the staged binary serving a document root of its
own on port 8000, driven over raw sockets and http.client.

Runs only inside tests/sandbox/zorvik-sandbox (private network, /tmp and PIDs).
"""

import contextlib
import hashlib
import http.client
import os
import signal
import socket
import struct
import time
import unittest

from zorvik_testkit import PATIENCE, http_get, pids_named, port_open, stopped, wait_until
from httpdkit import (BIG_FILE_SIZE, CLASSROOM, OUTSIDE_MARKER, PAGE, PORT, PROGRAM,
                      USAGE, DocumentRootTree, burst, connect_from, ResponseReader,
                      ServedTreeTest, Server, listeners, main, parse_head, project_version,
                      raw_exchange, read_to_the_end, read_until_closed, request_line,
                      run_to_end, thread_count)

# More idle sockets than select() can watch (FD_SETSIZE is 1024).
IDLE_CONNECTIONS = 1100
# A classroom switching on at the same moment, several sockets per PC.
BURST_CLIENTS = 300
BURST_DEADLINE = 2.0
# A listen queue that holds such a burst without SYN retransmits.
MIN_BACKLOG = 1024
# A typical desktop soft limit on open files; the server must raise its own.
LOW_SOFT_NOFILE = 1024


def assert_thread_count(pid, expected):
    """The count is reached once the server has started every worker, and stays."""
    wait_until(lambda: thread_count(pid) >= expected, what=f"{expected} threads")
    time.sleep(0.2)
    if thread_count(pid) != expected:
        raise AssertionError(f"{thread_count(pid)} threads, expected {expected}")


def set_abortive_close(sock):
    """close() then sends RST instead of FIN, as a crashed or killed client does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


# ---------------------------------------------------------------- tests


class ServingTest(ServedTreeTest):
    """One server for the whole class, started as a desktop starts it: with
    a soft limit of 1024 open files."""

    SERVER_OPTIONS = {"soft_nofile": LOW_SOFT_NOFILE}

    def setUp(self):
        self.tree.write("index.html", PAGE)

    def assertCommonHeaders(self, headers):
        self.assertEqual(headers.get("cache-control"), "no-store")
        self.assertEqual(headers.get("x-content-type-options"), "nosniff")

    # -- the page

    def test_get_root_gives_the_page(self):
        status, headers, body = http_get("/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(int(headers["content-length"]), len(PAGE))
        self.assertCommonHeaders(headers)
        self.assertEqual(body, PAGE)

    def test_head_root_gives_headers_only(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
            reader = ResponseReader(s)
            s.sendall(b"HEAD / HTTP/1.1\r\nHost: teacher\r\n\r\n")
            status, headers, _ = reader.read(head_only=True)
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
            self.assertEqual(int(headers["content-length"]), len(PAGE))
            self.assertCommonHeaders(headers)
            # No body may follow: the next bytes on the connection must be
            # the head of the reply to the next request.
            time.sleep(0.2)
            s.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                reader.buffer += s.recv(65536)
            s.setblocking(True)
            s.settimeout(PATIENCE)
            self.assertEqual(reader.buffer, b"")
            s.sendall(b"GET / HTTP/1.1\r\nHost: teacher\r\n\r\n")
            status, _, body = reader.read()
            self.assertEqual((status, body, reader.buffer), (200, PAGE, b""))

    def test_page_is_read_at_each_request(self):
        self.assertEqual(http_get("/")[2], PAGE)
        self.tree.write("index.html", b"<p>second version</p>\n")
        self.assertEqual(http_get("/")[2], b"<p>second version</p>\n")
        self.tree.write("index.html", b"\n")  # what Stop leaves
        status, headers, body = http_get("/")
        self.assertEqual((status, body), (200, b"\n"))
        self.assertEqual(headers["content-length"], "1")

    def test_keep_alive_holds_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=PATIENCE)
        try:
            conn.connect()
            first = conn.sock
            local = first.getsockname()
            for path in ["/", "/img/logo.png", "/missing", "/", "/sub/"]:
                conn.request("GET", path)
                response = conn.getresponse()
                response.read()
                self.assertNotEqual((response.getheader("Connection") or "").lower(), "close",
                                    path)
                self.assertIs(conn.sock, first, f"reconnected after {path}")
            self.assertEqual(conn.sock.getsockname(), local)
        finally:
            conn.close()

    # -- other files

    def test_other_files_with_their_types(self):
        cases = [
            ("/img/logo.png", "image/png", "img/logo.png"),
            ("/notes.txt", "text/plain; charset=utf-8", "notes.txt"),
            ("/style.css", "text/css; charset=utf-8", "style.css"),
            ("/address", "application/octet-stream", "address"),
            ("/sub/", "text/html; charset=utf-8", "sub/index.html"),
            ("/index.html?version=2", "text/html; charset=utf-8", "index.html"),
        ]
        for path, content_type, relative in cases:
            with self.subTest(path=path):
                status, headers, body = http_get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], content_type)
                self.assertCommonHeaders(headers)
                with open(self.tree.path(relative), "rb") as f:
                    self.assertEqual(body, f.read())

    def test_big_file_is_streamed_whole(self):
        status, headers, body = http_get("/big.bin")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(int(headers["content-length"]), BIG_FILE_SIZE)
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.tree.big).digest())

    def test_no_listing_and_no_special_files(self):
        for path in ["/empty/", "/missing.html", "/index.html/", "/fifo",
                     "/img/nothing.png"]:
            with self.subTest(path=path):
                started = time.monotonic()
                status, headers, body = http_get(path)
                self.assertEqual(status, 404)
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertCommonHeaders(headers)
                self.assertEqual(body, b"Not Found\n")
                self.assertLess(time.monotonic() - started, 2.0)
        self.assertServerAnswers()

    # -- nothing outside the root

    def test_nothing_outside_the_root_is_ever_served(self):
        targets = [
            b"/../secret.txt", b"/../../../../etc/passwd", b"/%2e%2e/secret.txt",
            b"/%2E%2E%2Fsecret.txt", b"/%2e%2e%2f%2e%2e%2fetc%2fpasswd", b"/.%2e/secret.txt",
            b"/%2f", b"/%2fetc/passwd", b"//etc/passwd", b"/..%5csecret.txt",
            b"/..\\secret.txt", b"/sub\\..\\..\\secret.txt", b"/sub/../../secret.txt",
            b"/./../secret.txt", b"/index.html%00.png", b"/%00", b"/%00/../secret.txt",
            b"/passwd", b"/out-file", b"/out-dir/", b"/out-dir/secret.txt", b"/up/secret.txt",
            b"/up/outside/secret.txt", b"/%c0%ae%c0%ae/secret.txt",
            b"/sub/%2e%2e/%2e%2e/secret.txt",
            b"/img/..%2f..%2fsecret.txt", b"http://teacher/../secret.txt", b"/.hidden",
            b"/a%0ab", b"/a%09b", b"/a\x01b", b"/a\tb",
        ]
        for target in targets:
            with self.subTest(target=target):
                reply = raw_exchange(request_line(target))
                self.assertIsNotNone(reply, "closed without an answer")
                status, headers, body = reply
                self.assertIn(status, (400, 404))
                self.assertNotIn(OUTSIDE_MARKER, body)
                self.assertNotIn(b"root:x:0:0", body)
                self.assertIn(body, (b"Bad Request\n", b"Not Found\n"))
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertServerAnswers()

    def test_raw_nul_in_the_request_line_serves_nothing_else(self):
        # A raw NUL byte in the target is refused; a parser that ended the
        # target there must answer the part before it, with its own type.
        for target, allowed in [(b"/index.html\x00.png", PAGE),
                                (b"/\x00../../secret.txt", PAGE),
                                (b"/passwd\x00.html", b"Not Found\n")]:
            with self.subTest(target=target):
                reply = raw_exchange(request_line(target))
                self.assertIsNotNone(reply)
                status, headers, body = reply
                self.assertNotIn(OUTSIDE_MARKER, body)
                self.assertNotIn(b"root:x:0:0", body)
                if status == 200:
                    self.assertEqual(body, allowed)
                    self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                else:
                    self.assertIn(status, (400, 404))

    # -- methods

    def test_post_with_a_large_body_is_refused_without_reading_it(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n" +
                      b"x" * 4096)
            status, headers, rest = parse_head(read_until_closed(s))
            self.assertEqual(status, 405)
            self.assertEqual(headers["allow"], "GET, HEAD")
        self.assertServerAnswers()

    # -- malformed and hostile clients

    def test_unparsable_lines_are_refused_and_the_server_goes_on(self):
        # A line with no target at all is answered 400 and closed at once.
        for request in [b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"\r\n\r\n\r\nGARBAGE\r\n\r\n"]:
            with self.subTest(request=request):
                with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
                    s.sendall(request)
                    raw, end = read_to_the_end(s, timeout=3)
                self.assertNotEqual(raw, b"", f"closed without an answer ({end})")
                status, headers, body = parse_head(raw)
                self.assertEqual((status, headers.get("connection"), body, end),
                                 (400, "close", b"Bad Request\n", "FIN"))
        self.assertServerAnswers()

    def test_many_idle_connections_do_not_block_a_new_client(self):
        idle = []
        try:
            # The class's, from its PCs' addresses.
            for i in range(IDLE_CONNECTIONS):
                idle.append(connect_from(CLASSROOM[i % len(CLASSROOM)]))
            # They are accepted and kept by the server, not left in its
            # queues: once the listening sockets' wait for a request
            # (one second) has passed, as soon as the server is free.
            wait_until(lambda: len(os.listdir(f"/proc/{self.server.pid}/fd")) > IDLE_CONNECTIONS,
                       what="the server to accept all idle connections")
            started = time.monotonic()
            status, _, body = http_get("/")
            self.assertEqual((status, body), (200, PAGE))
            self.assertLess(time.monotonic() - started, 1.0)
        finally:
            for s in idle:
                s.close()
        self.assertServerAnswers()

    def test_listens_on_all_interfaces_with_a_classroom_backlog(self):
        # One listening socket, or one per event loop, all of this server.
        sockets = listeners()
        self.assertIn(len(sockets), (1, len(os.sched_getaffinity(self.server.pid))), sockets)
        with open("/proc/sys/net/core/somaxconn") as f:
            somaxconn = int(f.read())
        for local, backlog, pids in sockets:
            self.assertEqual((local, pids), ("0.0.0.0:8000", {self.server.pid}))
            self.assertGreaterEqual(backlog, min(MIN_BACKLOG, somaxconn))

    def test_server_raised_its_descriptor_limit(self):
        with open(f"/proc/{self.server.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        soft, hard = line.split()[3:5]
        self.assertGreater(int(soft), LOW_SOFT_NOFILE)
        self.assertTrue(hard == "unlimited" or int(soft) == int(hard) or int(soft) >= 8192,
                        line)

    def test_clients_vanishing_mid_response(self):
        for round_ in range(10):
            # Reads a little of the big file and resets the connection.
            s = socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n")
            s.recv(65536)
            set_abortive_close(s)
            s.close()
            # Asks and goes away without reading anything.
            s = socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE)
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n" * 20)
            set_abortive_close(s)
            s.close()
            # Closes politely halfway through the big file.
            s = socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n")
            s.recv(1)
            s.close()
        self.assertServerAnswers()
        self.assertEqual(hashlib.sha256(http_get("/big.bin")[2]).digest(),
                         hashlib.sha256(self.tree.big).digest())

    def test_a_classroom_connecting_at_once_is_answered_quickly(self):
        result = burst(BURST_CLIENTS, PAGE, int(BURST_DEADLINE * 1000) + 3000)
        self.assertEqual((result["ok"], result["failed"]), (BURST_CLIENTS, 0), result)
        self.assertLess(result["last_ms"], BURST_DEADLINE * 1000)

    # -- the process

    def test_found_by_its_process_name(self):
        # As pkill -x zorvik-httpd finds it: by the kernel's process name.
        self.assertEqual(sorted(pids_named(PROGRAM)), [self.server.pid])
        with open(f"/proc/{self.server.pid}/comm", "rb") as f:
            self.assertEqual(f.read(), b"zorvik-httpd\n")



class LifecycleTest(unittest.TestCase):
    """Starting, failing to start, stopping and restarting."""

    def setUp(self):
        self.tree = DocumentRootTree()
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.kill()
        self.tree.remove()

    def start(self, **kwargs):
        server = Server(self.tree.root, **kwargs)
        self.servers.append(server)
        server.wait_listening()
        return server

    def test_help_and_version_go_to_stdout_with_status_0(self):
        status, out, err = run_to_end(["--help"])
        self.assertEqual((status, err), (0, b""))
        lines = out.decode().splitlines()
        self.assertEqual(lines[0] + "\n", USAGE.decode())
        self.assertGreater(len(lines), 1, "no explanation after the usage line")
        self.assertEqual(out[-1:], b"\n")
        self.assertEqual(run_to_end(["--version"]),
                         (0, f"zorvik-httpd {project_version()}\n".encode(), b""))

    def test_wrong_arguments_are_named_with_status_2(self):
        root = self.tree.root
        bad_port = 'zorvik-httpd: "{}": port must be a number from 1 to 65535\n'
        cases = [
            ("no arguments", [], USAGE),
            ("root only", [root], USAGE),
            ("one too many", [root, "8000", "extra"], USAGE),
            ("unknown long option", ["--foo"], b'zorvik-httpd: unknown option "--foo"\n'),
            ("unknown short option", ["-h"], b'zorvik-httpd: unknown option "-h"\n'),
            ("empty document root", ["", "8000"],
             b"zorvik-httpd: the document root must not be empty\n"),
        ] + [(f"port {port!r}", [root, port], bad_port.format(port).encode())
             for port in ["abc", "0", "65536", "+80", " 80", "80 ", "", "0x50", "8000x",
                          "99999999999999999999", "http"]]
        for name, args, message in cases:
            with self.subTest(name):
                self.assertEqual(run_to_end(args), (2, b"", message))
        self.assertFalse(port_open())

    def test_bad_document_root_gives_one_line_and_status_1(self):
        missing = os.path.join(self.tree.base, "no-such-dir")
        a_file = self.tree.path("index.html")
        for root, cause in [(missing, b"No such file or directory"), (a_file, b"Not a directory")]:
            with self.subTest(root=root):
                status, out, err = run_to_end([root, str(PORT)])
                self.assertEqual(status, 1)
                self.assertEqual(out, b"")
                self.assertEqual(err, b"zorvik-httpd: document root " + root.encode() +
                                 b": " + cause + b"\n")
        self.assertFalse(port_open())

    def test_sigterm_ends_cleanly_and_a_restart_binds_at_once(self):
        server = self.start()
        # Connections the server closed itself leave TIME_WAIT on port 8000.
        for _ in range(20):
            self.assertEqual(raw_exchange(request_line(b"/"))[0], 200)
        idle = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(50)]
        try:
            started = time.monotonic()
            self.assertEqual(server.stop(signal.SIGTERM), 0)
            self.assertLess(time.monotonic() - started, 3.0)
        finally:
            for s in idle:
                s.close()
        self.assertEqual((server.output(), server.error_output()), (b"", b""))
        self.assertEqual(sorted(pids_named(PROGRAM)), [])

        again = self.start()
        status, _, body = http_get("/")
        self.assertEqual((status, body), (200, PAGE))
        self.assertEqual(again.stop(signal.SIGINT), 0)
        self.assertEqual((again.output(), again.error_output()), (b"", b""))

    def test_requests_ready_together_are_all_answered(self):
        # A worker that wakes to many ready requests at once (the PC was busy
        # while a classroom asked) must answer every one of them. One worker
        # and a paused server make the batch exact; the sizes straddle the
        # 128-event batches in which an epoll loop that waits again after a
        # full batch loses them.
        server = self.start(cpus={sorted(os.sched_getaffinity(0))[0]})
        for count in (127, 129, 257, 300):
            with self.subTest(count=count):
                clients = [socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE)
                           for _ in range(count)]
                try:
                    wait_until(lambda: len(os.listdir(f"/proc/{server.pid}/fd")) > count,
                               what="the server to accept every client")
                    with stopped(server.pid):
                        for s in clients:
                            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
                        time.sleep(0.05)
                    started = time.monotonic()
                    for s in clients:
                        s.settimeout(max(0.1, 2.0 - (time.monotonic() - started)))
                        status, _, body = ResponseReader(s).read()
                        self.assertEqual((status, body), (200, PAGE))
                finally:
                    for s in clients:
                        s.close()
        self.assertEqual(server.stop(), 0)

    def test_workers_follow_the_cpu_affinity(self):
        # The main thread waits for signals; one worker per CPU it may use.
        cores = sorted(os.sched_getaffinity(0))
        for count in sorted({1, min(len(cores), 2), min(len(cores), 4)}):
            with self.subTest(cpus=count):
                server = self.start(cpus=set(cores[:count]))
                assert_thread_count(server.pid, 1 + count)
                self.assertEqual(http_get("/")[0], 200)
                self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    main(descriptors=IDLE_CONNECTIONS + BURST_CLIENTS + 200)
