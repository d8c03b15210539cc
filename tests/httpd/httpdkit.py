"""Helpers for the end-to-end tests of zorvik-httpd: the staged binary on
port 8000 inside tests/sandbox/zorvik-sandbox, a document root of its own,
raw sockets to talk to it.
"""

import contextlib
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import warnings

import redirectpage
from consolewrite import write_in_place
from zorvik_testkit import PATIENCE, SOURCE_DIR, http_get, require_sandbox, wait_until

PORT = 8000
PROGRAM = "zorvik-httpd"
USAGE = b"usage: zorvik-httpd [--status-file FILE] DOCUMENT_ROOT PORT\n"
ADDRESS_IN_USE = b"zorvik-httpd: cannot listen on port 8000: Address already in use\n"

PAGE = redirectpage.page(b"https://example.org/test?a=1&b=%20")
SUB_PAGE = b"<p>sub</p>\n"
OUTSIDE_MARKER = b"OUTSIDE-THE-DOCUMENT-ROOT"
BIG_FILE_SIZE = 16 * 1024 * 1024  # well past what is served from memory


def program_path():
    path = shutil.which(PROGRAM)
    if path is None:
        raise SystemExit(f"{PROGRAM} is not on PATH (is the stage installed?)")
    stage = os.environ.get("ZORVIK_STAGE")
    if stage and not os.path.realpath(path).startswith(os.path.realpath(stage) + os.sep):
        raise SystemExit(f"{path} is not the staged {PROGRAM}")
    return path


def project_version():
    """The version in the top-level CMakeLists.txt, which --version prints."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        found = re.search(r"^project\(\s*\w+\s+VERSION\s+([0-9.]+)", f.read(), re.MULTILINE)
    if found is None:
        raise AssertionError("no project(... VERSION ...) line in CMakeLists.txt")
    return found.group(1)


def raise_own_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        raise SystemExit(f"hard RLIMIT_NOFILE {hard} is below the {wanted} this test needs")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))


def main(descriptors=None):
    require_sandbox()
    if descriptors is not None:
        raise_own_descriptor_limit(descriptors)
    # Sockets a failing row leaves behind are closed by the interpreter; the
    # warnings would only bury the failure.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)


def http_answers(port=PORT):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        conn.request("HEAD", "/")
        conn.getresponse().read()
        conn.close()
        return True
    except (OSError, http.client.HTTPException):
        return False


def burst(clients, page, timeout_ms):
    """A classroom switching on, by the benchmarks' own client (bench/burst.cpp,
    built beside the tests): CLIENTS connects started at once, each fetching
    "/" once; {"ok", "failed", "last_ms", ...}, ok counting the clients that
    got a 200 with PAGE byte for byte."""
    with tempfile.NamedTemporaryFile(prefix="httpd-page-", dir="/tmp") as page_file:
        page_file.write(page)
        page_file.flush()
        done = subprocess.run([os.environ["ZORVIK_BURST"], "127.0.0.1", str(PORT), str(clients),
                               page_file.name, str(timeout_ms)], stdin=subprocess.DEVNULL,
                              capture_output=True, check=True, timeout=timeout_ms / 1000 + PATIENCE)
    return json.loads(done.stdout)


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def listeners():
    """[(local address, backlog, {pids})] of the sockets listening on the port."""
    listing = subprocess.run(["ss", "-ltnpH", f"sport = :{PORT}"], capture_output=True,
                             check=True, timeout=PATIENCE).stdout.decode()
    found = []
    for line in listing.splitlines():
        fields = line.split()
        if fields:
            pids = {int(p) for p in re.findall(r"pid=(\d+)", line)}
            found.append((fields[3], int(fields[2]), pids))
    return found


def open_connections():
    """The lines of `ss` for the connections on the port that still hold a
    socket at the server's end (all but listening sockets and TIME_WAITs)."""
    return subprocess.run(["ss", "-tnH", "exclude", "listening", "exclude", "time-wait",
                           f"sport = :{PORT}"], capture_output=True, check=True,
                          timeout=PATIENCE).stdout.decode().splitlines()


# Started through this, a server waits in front of exec until the test closes
# the gate (the other end of its stdin): servers started together really are.
GATED_START = ("import os, sys\n"
               "os.read(0, 1)\n"
               "os.dup2(os.open(os.devnull, os.O_RDONLY), 0)\n"
               "os.execv(sys.argv[1], sys.argv[1:])\n")


class Server:
    """A zorvik-httpd child with its output kept in files; with ARGV, another
    server (the benchmarks' nginx, lighttpd, ...) listening on PORT."""

    def __init__(self, root, args=None, soft_nofile=None, cpus=None, gate=None, user=None,
                 hard_nofile=None, argv=None, port=PORT):
        self.port = port
        self.stdout = tempfile.TemporaryFile()
        self.stderr = tempfile.TemporaryFile()

        def prepare_child():
            if soft_nofile is not None or hard_nofile is not None:
                soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                hard = hard if hard_nofile is None else hard_nofile
                soft = soft if soft_nofile is None else soft_nofile
                resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, hard), hard))
            if cpus is not None:
                os.sched_setaffinity(0, cpus)

        if argv is None:
            argv = [program_path()] + (args if args is not None else [root, str(port)])
        if gate is not None:
            argv = ["/usr/bin/python3", "-c", GATED_START] + argv
        as_user = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL if gate is None else gate,
                                        stdout=self.stdout, stderr=self.stderr,
                                        preexec_fn=prepare_child, **as_user)

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def wait_listening(self):
        # The socket may accept before the server reads from it: wait for a
        # real HTTP answer.
        wait_until(lambda: http_answers(self.port) or not self.running(),
                   what=f"the server to answer on port {self.port}")
        if not self.running():
            raise AssertionError(f"server ended with {self.process.returncode}: "
                                 f"{self.error_output()!r}")

    def output(self):
        self.stdout.seek(0)
        return self.stdout.read()

    def error_output(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def stop(self, sig=signal.SIGTERM):
        if self.running():
            self.process.send_signal(sig)
        return self.process.wait(PATIENCE)

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()
        self.stdout.close()
        self.stderr.close()


def can_become(uid):
    """Whether this process may run a child as UID: root outside a user
    namespace, or one that maps UID too."""
    if os.geteuid() != 0:
        return False
    with open("/proc/self/uid_map") as f:
        for line in f:
            inside, _, count = (int(n) for n in line.split())
            if inside <= uid < inside + count:
                return True
    return False


def run_to_end(args):
    """(status, stdout, stderr) of a zorvik-httpd run that should end by itself."""
    done = subprocess.run([program_path()] + args, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=PATIENCE)
    return done.returncode, done.stdout, done.stderr


class ServedTreeTest(unittest.TestCase):
    """One server on a DocumentRootTree for the whole class, started with
    SERVER_OPTIONS; at the end it stops with status 0 having written nothing:
    no request log and no complaint, whatever the clients did."""

    SERVER_OPTIONS = {}

    @classmethod
    def setUpClass(cls):
        cls.tree = DocumentRootTree()
        cls.server = Server(cls.tree.root, **cls.SERVER_OPTIONS)
        cls.server.wait_listening()

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        out, err = cls.server.output(), cls.server.error_output()
        cls.server.kill()
        cls.tree.remove()
        assert status == 0, f"server ended with {status}"
        assert out == b"", f"server wrote to stdout: {out[:200]!r}"
        assert err == b"", f"server wrote to stderr: {err[:200]!r}"

    def assertServerAnswers(self):
        self.assertTrue(self.server.running(), "the server has ended")
        status, _, body = http_get("/")
        self.assertEqual(status, 200)
        self.assertEqual(body, PAGE)


class PortTest(unittest.TestCase):
    """Servers started and ended by the test itself, each on a document root
    of its own under a directory every account may read."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="httpd-port-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        os.chmod(self.base, 0o755)

    def page_root(self, name):
        """A document root whose page names it; (root, page)."""
        root = os.path.join(self.base, name)
        os.mkdir(root)
        os.chmod(root, 0o755)
        page = f"<p>{name}</p>\n".encode()
        with open(os.path.join(root, "index.html"), "wb") as f:
            f.write(page)
        return root, page

    def assertFailedToListen(self, server):
        self.assertEqual(server.process.wait(PATIENCE), 1)
        self.assertEqual((server.output(), server.error_output()), (b"", ADDRESS_IN_USE))


# ---------------------------------------------------------------- raw HTTP


def read_to_the_end(sock, timeout=PATIENCE):
    """(bytes, how the connection ended: "FIN" or "RST")."""
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data, "RST"
        if not chunk:
            return data, "FIN"
        data += chunk


def read_until_closed(sock, timeout=PATIENCE):
    return read_to_the_end(sock, timeout)[0]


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


IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


# Addresses of the PCs of a classroom, for a load that is the class's and
# not one PC's: one address may hold only a share of the server's table.
CLASSROOM = [f"127.0.3.{n}" for n in range(1, 31)]


def connect_from(address, timeout=PATIENCE, receive_buffer=None):
    """A connection to the server from `address` of 127.0.0.0/8, as from a PC
    of the classroom; with its receive buffer set before it connects."""
    s = socket.socket()
    if receive_buffer is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.settimeout(timeout)
    s.bind((address, 0))
    s.connect(("127.0.0.1", PORT))
    return s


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


def request_line(target, method=b"GET"):
    return method + b" " + target + b" HTTP/1.1\r\nHost: teacher\r\nConnection: close\r\n\r\n"


class KeptConnections:
    """Kept-alive connections opened at once, so that every event loop of the
    server holds some of them; each fetch asks once on every connection."""

    def __init__(self, count):
        self.sockets = [socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE)
                        for _ in range(count)]
        self.readers = [ResponseReader(s) for s in self.sockets]

    def fetch(self, path="/", method="GET"):
        """[(status, headers, body)], one per connection."""
        ask = method.encode() + b" " + path.encode() + b" HTTP/1.1\r\nHost: teacher\r\n\r\n"
        for s in self.sockets:
            s.sendall(ask)
        return [reader.read(head_only=method == "HEAD") for reader in self.readers]

    def close(self):
        for s in self.sockets:
            with contextlib.suppress(OSError):
                s.close()


# ---------------------------------------------------------------- document root


class DocumentRootTree:
    """/tmp/httpd-e2e-*/www with pages, pictures, a big file, symlinks out, a FIFO;
    secret.txt and outside/ beside it lie outside the root."""

    def __init__(self, page=PAGE):
        self.base = tempfile.mkdtemp(prefix="httpd-e2e-", dir="/tmp")
        self.root = os.path.join(self.base, "www")
        outside = os.path.join(self.base, "outside")
        for d in (self.root, outside, self.path("img"), self.path("sub"), self.path("empty")):
            os.makedirs(d, exist_ok=True)
        self.write("index.html", page)
        self.write("img/logo.png", b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4)
        self.write("sub/index.html", SUB_PAGE)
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
        write_in_place(self.path(relative), data)

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)
