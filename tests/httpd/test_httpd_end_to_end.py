#!/usr/bin/python3
"""zorvik-httpd end to end: the staged binary serving a document root of its
own on port 8000, driven over raw sockets and http.client.

Runs only inside tests/sandbox/zorvik-sandbox (private network, /tmp and PIDs).
"""

import contextlib
import hashlib
import http.client
import os
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from zorvik_testkit import pids_named

PORT = 8000
PROGRAM = "zorvik-httpd"
USAGE = b"usage: zorvik-httpd DOCUMENT_ROOT PORT\n"

# The server drops a connection after this long without traffic.
IDLE_TIMEOUT = 5.0
# How long a test waits for something that normally takes milliseconds.
PATIENCE = 10.0
# More idle sockets than select() can watch (FD_SETSIZE is 1024).
IDLE_CONNECTIONS = 1100
# A classroom switching on at the same moment, several sockets per PC.
BURST_CLIENTS = 300
BURST_DEADLINE = 2.0
# A listen queue that holds such a burst without SYN retransmits.
MIN_BACKLOG = 1024
# A typical desktop soft limit on open files; the server must raise its own.
LOW_SOFT_NOFILE = 1024

PAGE = ("<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"UTF-8\">\n"
        "<title>Zorvik</title>\n<meta http-equiv=\"refresh\" "
        "content=\"2; url=https://example.org/test?a=1&b=%20\">\n</head>\n"
        "<body>\n<h3>Загрузка. Ожидайте...</h3>\n</body>\n</html>\n").encode("utf-8")
OUTSIDE_MARKER = b"OUTSIDE-THE-DOCUMENT-ROOT"
BIG_FILE_SIZE = 16 * 1024 * 1024  # well past what is served from memory


def require_sandbox():
    if os.environ.get("ZORVIK_SANDBOX") != "1":
        raise SystemExit("this test must run inside tests/sandbox/zorvik-sandbox")


def program_path():
    path = shutil.which(PROGRAM)
    if path is None:
        raise SystemExit(f"{PROGRAM} is not on PATH (is the stage installed?)")
    stage = os.environ.get("ZORVIK_STAGE")
    if stage and not os.path.realpath(path).startswith(os.path.realpath(stage) + os.sep):
        raise SystemExit(f"{path} is not the staged {PROGRAM}")
    return path


def raise_own_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = IDLE_CONNECTIONS + BURST_CLIENTS + 200
    if hard != resource.RLIM_INFINITY and hard < wanted:
        raise SystemExit(f"hard RLIMIT_NOFILE {hard} is below the {wanted} this test needs")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))


def wait_until(predicate, timeout=PATIENCE, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def port_answers():
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def http_answers():
    try:
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=1)
        conn.request("HEAD", "/")
        conn.getresponse().read()
        conn.close()
        return True
    except (OSError, http.client.HTTPException):
        return False


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def assert_thread_count(pid, expected):
    """The count is reached once libmicrohttpd has started every worker, and stays."""
    wait_until(lambda: thread_count(pid) >= expected, what=f"{expected} threads")
    time.sleep(0.2)
    if thread_count(pid) != expected:
        raise AssertionError(f"{thread_count(pid)} threads, expected {expected}")


class Server:
    """A zorvik-httpd child with its output kept in files."""

    def __init__(self, root, args=None, soft_nofile=None, cpus=None):
        self.stdout = tempfile.TemporaryFile()
        self.stderr = tempfile.TemporaryFile()

        def before_exec():
            if soft_nofile is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft_nofile, hard))
            if cpus is not None:
                os.sched_setaffinity(0, cpus)

        argv = [program_path()] + (args if args is not None else [root, str(PORT)])
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.stdout,
                                        stderr=self.stderr, preexec_fn=before_exec)

    @property
    def pid(self):
        return self.process.pid

    def wait_listening(self):
        # The socket accepts as soon as it listens, before libmicrohttpd runs:
        # wait for a real HTTP answer.
        wait_until(lambda: http_answers() or self.process.poll() is not None,
                   what="the server to answer")
        if self.process.poll() is not None:
            raise AssertionError(f"server ended with {self.process.returncode}: "
                                 f"{self.error_output()!r}")

    def output(self):
        self.stdout.seek(0)
        return self.stdout.read()

    def error_output(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.process.wait(PATIENCE)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stdout.close()
        self.stderr.close()


def run_to_end(args):
    """(status, stdout, stderr) of a zorvik-httpd run that should end by itself."""
    done = subprocess.run([program_path()] + args, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=PATIENCE)
    return done.returncode, done.stdout, done.stderr


# ---------------------------------------------------------------- raw HTTP


def read_until_closed(sock, timeout=PATIENCE):
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def parse_head(raw):
    """(status, headers with lower-case names, rest) of a raw response."""
    head, sep, rest = raw.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError(f"no complete response head in {raw[:200]!r}")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode("latin-1")
    return int(parts[1]), headers, rest


def raw_exchange(request, timeout=PATIENCE):
    """Sends raw bytes on a new connection; (status, headers, body) of the reply,
    or None when the server closed without one."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(request)
        raw = read_until_closed(s, timeout)
    if not raw:
        return None
    return parse_head(raw)


class ResponseReader:
    """Reads responses with a Content-Length one by one from a kept-alive
    socket; bytes beyond one response stay buffered for the next."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _fill(self, what):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed inside {what}: {self.buffer[:200]!r}")
        self.buffer += chunk

    def read(self, head_only=False):
        """(status, headers, body) of the next response."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill("a response head")
        status, headers, rest = parse_head(self.buffer)
        length = 0 if head_only else int(headers["content-length"])
        self.buffer = rest
        while len(self.buffer) < length:
            self._fill("a response body")
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, headers, body


def get(path="/", method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=PATIENCE)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data
    finally:
        conn.close()


def request_line(target, method=b"GET"):
    return method + b" " + target + b" HTTP/1.1\r\nHost: teacher\r\nConnection: close\r\n\r\n"


def set_abortive_close(sock):
    """close() then sends RST instead of FIN, as a crashed or killed client does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


# ---------------------------------------------------------------- document root


class DocumentRootTree:
    """/tmp/httpd-e2e/www with pages, pictures, a big file, symlinks out, a FIFO;
    /tmp/httpd-e2e/secret.txt and /tmp/httpd-e2e/outside/ lie outside it."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="httpd-e2e-", dir="/tmp")
        self.root = os.path.join(self.base, "www")
        outside = os.path.join(self.base, "outside")
        for d in (self.root, outside, self.path("img"), self.path("sub"), self.path("empty")):
            os.makedirs(d, exist_ok=True)
        self.write("index.html", PAGE)
        self.write("img/logo.png", b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4)
        self.write("sub/index.html", b"<p>sub</p>\n")
        self.write("notes.txt", "заметки\n".encode())
        self.write("style.css", b"body { color: #fff; }\n")
        self.write("address", b"https://example.org/test\n")
        self.big = os.urandom(1024 * 1024) * (BIG_FILE_SIZE // (1024 * 1024))
        self.write("big.bin", self.big)
        with open(os.path.join(self.base, "secret.txt"), "wb") as f:
            f.write(OUTSIDE_MARKER + b" file\n")
        with open(os.path.join(outside, "index.html"), "wb") as f:
            f.write(OUTSIDE_MARKER + b" index\n")
        with open(os.path.join(outside, "secret.txt"), "wb") as f:
            f.write(OUTSIDE_MARKER + b" in a directory\n")
        os.symlink("/etc/passwd", self.path("passwd"))
        os.symlink("../secret.txt", self.path("out-file"))
        os.symlink(outside, self.path("out-dir"))
        os.symlink("..", self.path("up"))
        os.mkfifo(self.path("fifo"))

    def path(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, data):
        # In place, as the console writes it: opened, cut to zero, written.
        with open(self.path(relative), "wb") as f:
            f.write(data)

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


# ---------------------------------------------------------------- tests


class ServingTest(unittest.TestCase):
    """One server for the whole class, started as a desktop starts it: with
    a soft limit of 1024 open files."""

    @classmethod
    def setUpClass(cls):
        cls.tree = DocumentRootTree()
        cls.server = Server(cls.tree.root, soft_nofile=LOW_SOFT_NOFILE)
        cls.server.wait_listening()

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        out, err = cls.server.output(), cls.server.error_output()
        cls.server.kill()
        cls.tree.remove()
        # No request log and nothing on stdout, whatever the clients did.
        assert status == 0, f"server ended with {status}"
        assert out == b"", f"server wrote to stdout: {out[:200]!r}"
        assert err == b"", f"server wrote to stderr: {err[:200]!r}"

    def setUp(self):
        self.tree.write("index.html", PAGE)

    def assertServerAnswers(self):
        self.assertIsNone(self.server.process.poll(), "the server has ended")
        status, _, body = get("/")
        self.assertEqual(status, 200)
        self.assertEqual(body, PAGE)

    def assertCommonHeaders(self, headers):
        self.assertEqual(headers.get("cache-control"), "no-store")
        self.assertEqual(headers.get("x-content-type-options"), "nosniff")

    # -- the page

    def test_get_root_gives_the_page(self):
        status, headers, body = get("/")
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
        self.assertEqual(get("/")[2], PAGE)
        self.tree.write("index.html", b"<p>second version</p>\n")
        self.assertEqual(get("/")[2], b"<p>second version</p>\n")
        self.tree.write("index.html", b"\n")  # what Stop leaves
        status, headers, body = get("/")
        self.assertEqual((status, body), (200, b"\n"))
        self.assertEqual(headers["content-length"], "1")

    def test_page_rewritten_during_requests_never_gives_a_torn_reply(self):
        # The console rewrites the page in place (cut, then write) while the
        # server may be replying. Each reply must still be whole: exactly as
        # long as its Content-Length. What the file held at that moment is the
        # writer's business: a reader may find it empty or half written.
        big_page = PAGE + b"<!-- " + b"x" * 100_000 + b" -->\n"
        stop = threading.Event()

        def rewrite():
            while not stop.is_set():
                self.tree.write("index.html", big_page)
                self.tree.write("index.html", b"\n")

        writer = threading.Thread(target=rewrite)
        writer.start()
        seen = set()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=PATIENCE)
            for _ in range(300):
                conn.request("GET", "/")
                response = conn.getresponse()
                body = response.read()  # raises IncompleteRead on a short body
                self.assertEqual(response.status, 200)
                self.assertEqual(len(body), int(response.getheader("Content-Length")))
                seen.add("blank" if body == b"\n" else "page" if body == big_page else "other")
            conn.close()
        finally:
            stop.set()
            writer.join()
        # The page really changed under the requests.
        self.assertLessEqual({"blank", "page"}, seen)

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

    def test_pipelined_requests_on_one_raw_connection(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n" * 3)
            reader = ResponseReader(s)
            for _ in range(3):
                status, headers, body = reader.read()
                self.assertEqual((status, body), (200, PAGE))
                self.assertNotEqual(headers.get("connection", "").lower(), "close")

    # -- other files

    def test_other_files_with_their_types(self):
        cases = [
            ("/img/logo.png", "image/png", "img/logo.png"),
            ("/notes.txt", "text/plain; charset=utf-8", "notes.txt"),
            ("/style.css", "text/css; charset=utf-8", "style.css"),
            ("/address", "application/octet-stream", "address"),
            ("/sub/", "text/html; charset=utf-8", "sub/index.html"),
            ("/sub", "text/html; charset=utf-8", "sub/index.html"),
            ("/index.html?version=2", "text/html; charset=utf-8", "index.html"),
        ]
        for path, content_type, relative in cases:
            with self.subTest(path=path):
                status, headers, body = get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], content_type)
                self.assertCommonHeaders(headers)
                with open(self.tree.path(relative), "rb") as f:
                    self.assertEqual(body, f.read())

    def test_big_file_is_streamed_whole(self):
        status, headers, body = get("/big.bin")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(int(headers["content-length"]), BIG_FILE_SIZE)
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.tree.big).digest())

    def test_no_listing_and_no_special_files(self):
        for path in ["/empty/", "/empty", "/missing.html", "/index.html/", "/fifo",
                     "/img/nothing.png"]:
            with self.subTest(path=path):
                started = time.monotonic()
                status, headers, body = get(path)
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
        # libmicrohttpd ends the target at a raw NUL byte before anything sees
        # it; what is answered must be the part before it, with its own type.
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

    def test_other_methods_are_refused_with_allow(self):
        for method, body in [("POST", b"address=x"), ("PUT", b"<p>new page</p>"),
                             ("DELETE", None), ("OPTIONS", None), ("PATCH", b"x"),
                             ("TRACE", None), ("BREW", None)]:
            with self.subTest(method=method):
                status, headers, data = get("/", method=method, body=body)
                self.assertEqual(status, 405)
                self.assertEqual(headers["allow"], "GET, HEAD")
                self.assertCommonHeaders(headers)
                self.assertEqual(data, b"Method Not Allowed\n")
        # Nothing was written through them.
        with open(self.tree.path("index.html"), "rb") as f:
            self.assertEqual(f.read(), PAGE)
        self.assertServerAnswers()

    def test_post_with_a_large_body_is_refused_without_reading_it(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n" +
                      b"x" * 4096)
            status, headers, rest = parse_head(read_until_closed(s))
            self.assertEqual(status, 405)
            self.assertEqual(headers["allow"], "GET, HEAD")
        self.assertServerAnswers()

    # -- malformed and hostile clients

    def test_malformed_requests_get_client_errors(self):
        cases = [
            ("HTTP/0.9 style line", b"GET /\r\n\r\n", 400),
            ("unknown protocol", b"GET / FOO/1.1\r\n\r\n", 400),
            ("header without colon", b"GET / HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n", 400),
            ("header of 40 KiB",
             b"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * 40_000 + b"\r\n\r\n", 431),
            ("target of 100 KiB", b"GET /" + b"a" * 100_000 + b" HTTP/1.1\r\nHost: t\r\n\r\n",
             414),
            ("path of 10 KiB", request_line(b"/" + b"a" * 10_000), 400),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                reply = raw_exchange(request)
                self.assertIsNotNone(reply, "closed without an answer")
                self.assertEqual(reply[0], expected)
        self.assertServerAnswers()

    def test_unparsable_lines_are_dropped_and_the_server_goes_on(self):
        # A line with no target at all is closed by libmicrohttpd without a reply.
        for request in [b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"\r\n\r\n\r\nGARBAGE\r\n\r\n"]:
            with self.subTest(request=request):
                reply = raw_exchange(request, timeout=3)
                if reply is not None:
                    self.assertGreaterEqual(reply[0], 400)
                    self.assertLess(reply[0], 500)
        self.assertServerAnswers()

    def test_get_with_a_body_is_answered_and_kept_alive(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
            reader = ResponseReader(s)
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello")
            status, _, body = reader.read()
            self.assertEqual((status, body), (200, PAGE))
            s.sendall(b"GET /sub/ HTTP/1.1\r\nHost: t\r\n\r\n")
            status, _, body = reader.read()
            self.assertEqual((status, body), (200, b"<p>sub</p>\n"))

    def test_many_idle_connections_do_not_block_a_new_client(self):
        idle = []
        try:
            for _ in range(IDLE_CONNECTIONS):
                idle.append(socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE))
            # They are accepted and held by the server, not left in the backlog.
            wait_until(lambda: len(os.listdir(f"/proc/{self.server.pid}/fd")) > IDLE_CONNECTIONS,
                       timeout=3, what="the server to accept all idle connections")
            started = time.monotonic()
            status, _, body = get("/")
            self.assertEqual((status, body), (200, PAGE))
            self.assertLess(time.monotonic() - started, 1.0)
        finally:
            for s in idle:
                s.close()
        self.assertServerAnswers()

    def test_listens_on_all_interfaces_with_a_classroom_backlog(self):
        # For a listening socket, ss shows the backlog in the Send-Q column.
        listing = subprocess.run(["ss", "-ltnH", "sport = :8000"], capture_output=True,
                                 check=True, timeout=PATIENCE).stdout.decode().split("\n")
        sockets = [line.split() for line in listing if line.strip()]
        self.assertEqual(len(sockets), 1, listing)
        state, _, backlog, local = sockets[0][:4]
        self.assertEqual((state, local), ("LISTEN", "0.0.0.0:8000"))
        with open("/proc/sys/net/core/somaxconn") as f:
            somaxconn = int(f.read())
        self.assertGreaterEqual(int(backlog), min(MIN_BACKLOG, somaxconn))

    def test_server_raised_its_descriptor_limit(self):
        with open(f"/proc/{self.server.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        soft, hard = line.split()[3:5]
        self.assertGreater(int(soft), LOW_SOFT_NOFILE)
        self.assertTrue(hard == "unlimited" or int(soft) == int(hard) or int(soft) >= 8192,
                        line)

    def test_idle_connections_are_dropped_after_the_timeout(self):
        silent = socket.create_connection(("127.0.0.1", PORT))
        kept = socket.create_connection(("127.0.0.1", PORT))
        partial = socket.create_connection(("127.0.0.1", PORT))
        tls = socket.create_connection(("127.0.0.1", PORT))
        nul_line = socket.create_connection(("127.0.0.1", PORT))
        waiting = [("silent", silent), ("kept alive", kept), ("partial", partial),
                   ("tls hello", tls), ("nul bytes", nul_line)]
        try:
            # A TLS client hello: no line end ever comes.
            tls.sendall(b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(32))
            # libmicrohttpd reads a line of NUL bytes as an empty line and waits on.
            nul_line.sendall(b"\x00\x00\x00\r\n\r\n")
            kept.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
            kept.settimeout(PATIENCE)
            self.assertEqual(ResponseReader(kept).read()[0], 200)
            partial.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n")  # never finished
            started = time.monotonic()
            self.assertServerAnswers()  # while they all hang on
            for name, s in waiting:
                with self.subTest(name):
                    s.settimeout(IDLE_TIMEOUT + 5)
                    try:
                        self.assertEqual(s.recv(1024), b"")
                    except ConnectionResetError:
                        pass
                    elapsed = time.monotonic() - started
                    self.assertGreater(elapsed, IDLE_TIMEOUT - 1.5)
                    self.assertLess(elapsed, IDLE_TIMEOUT + 3)
        finally:
            for _, s in waiting:
                s.close()
        self.assertServerAnswers()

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
        self.assertEqual(hashlib.sha256(get("/big.bin")[2]).digest(),
                         hashlib.sha256(self.tree.big).digest())

    def test_a_classroom_connecting_at_once_is_answered_quickly(self):
        selector = selectors.DefaultSelector()
        request = b"GET / HTTP/1.1\r\nHost: teacher\r\nConnection: close\r\n\r\n"
        replies = {}
        started = time.monotonic()
        sockets = []
        for i in range(BURST_CLIENTS):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", PORT))
            sockets.append(s)
            replies[i] = b""
            selector.register(s, selectors.EVENT_WRITE, i)
        open_count = BURST_CLIENTS
        deadline = started + BURST_DEADLINE + 3
        try:
            while open_count and time.monotonic() < deadline:
                for key, events in selector.select(timeout=0.5):
                    s, i = key.fileobj, key.data
                    if events & selectors.EVENT_WRITE:
                        s.send(request)
                        selector.modify(s, selectors.EVENT_READ, i)
                        continue
                    chunk = s.recv(65536)
                    if chunk:
                        replies[i] += chunk
                    else:
                        selector.unregister(s)
                        open_count -= 1
            elapsed = time.monotonic() - started
        finally:
            selector.close()
            for s in sockets:
                s.close()
        self.assertEqual(open_count, 0, "not every client got its whole reply")
        self.assertLess(elapsed, BURST_DEADLINE)
        for i, raw in replies.items():
            status, _, body = parse_head(raw)
            self.assertEqual((status, body), (200, PAGE), f"client {i}")

    # -- the process

    def test_second_instance_on_the_same_port_fails_clearly(self):
        status, out, err = run_to_end([self.tree.root, str(PORT)])
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"zorvik-httpd: cannot listen on port 8000: Address already in use\n")
        self.assertServerAnswers()

    def test_found_by_its_process_name(self):
        # As pkill -x zorvik-httpd finds it: by the kernel's process name.
        self.assertEqual(sorted(pids_named(PROGRAM)), [self.server.pid])
        with open(f"/proc/{self.server.pid}/comm", "rb") as f:
            self.assertEqual(f.read(), b"zorvik-httpd\n")

    def test_one_worker_per_available_core(self):
        cores = len(os.sched_getaffinity(0))
        # The main thread waits for signals; each worker serves connections.
        assert_thread_count(self.server.pid, 1 + min(cores, 64))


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

    def test_wrong_arguments_give_usage_and_status_2(self):
        for args in [[], [self.tree.root], [self.tree.root, "8000", "extra"],
                     [self.tree.root, "0"], [self.tree.root, "65536"], [self.tree.root, "http"],
                     ["", "8000"], ["--help"]]:
            with self.subTest(args=args):
                self.assertEqual(run_to_end(args), (2, b"", USAGE))
        self.assertFalse(port_answers())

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
        self.assertFalse(port_answers())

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
        status, _, body = get("/")
        self.assertEqual((status, body), (200, PAGE))
        self.assertEqual(again.stop(signal.SIGINT), 0)
        self.assertEqual((again.output(), again.error_output()), (b"", b""))

    def test_requests_ready_together_are_all_answered(self):
        # A worker that wakes to many ready requests at once (the PC was busy
        # while a classroom asked) must answer every one of them. One worker
        # and a paused server make the batch exact; the sizes straddle the
        # 128-event batches in which libmicrohttpd's epoll loop lost them.
        server = self.start(cpus={sorted(os.sched_getaffinity(0))[0]})
        for count in (127, 129, 257, 300):
            with self.subTest(count=count):
                clients = [socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE)
                           for _ in range(count)]
                try:
                    wait_until(lambda: len(os.listdir(f"/proc/{server.pid}/fd")) > count,
                               what="the server to accept every client")
                    os.kill(server.pid, signal.SIGSTOP)
                    try:
                        for s in clients:
                            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
                        time.sleep(0.05)
                    finally:
                        os.kill(server.pid, signal.SIGCONT)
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
        cores = sorted(os.sched_getaffinity(0))
        if len(cores) < 2:
            self.skipTest("needs two CPUs")
        server = self.start(cpus=set(cores[:2]))
        assert_thread_count(server.pid, 3)
        self.assertEqual(get("/")[0], 200)
        self.assertEqual(server.stop(), 0)
        single = self.start(cpus={cores[0]})
        assert_thread_count(single.pid, 2)
        self.assertEqual(get("/")[0], 200)
        self.assertEqual(single.stop(), 0)


if __name__ == "__main__":
    require_sandbox()
    raise_own_descriptor_limit()
    unittest.main(verbosity=2)
