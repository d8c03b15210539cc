#!/usr/bin/python3
"""The measurements themselves; bench/run starts this inside the test sandbox.

Usage: inside.py TOOLS_DIR RESULTS_JSON SERVER_CPUS CLIENT_CPUS PLAIN_DIR [PART...]
TOOLS_DIR holds the compiled `burst` and `hostile` clients, the `bareqt`
yardstick and the `spawn` launcher; the CPU lists are comma-separated, the
servers' and the load generators', apart. PLAIN_DIR is a scratch directory on
the machine's own file system, outside the sandbox's overlays: the servers
serve a copy of the console's directory from there as well. PARTS: "programs",
"servers", "hostile" (all by default) and "quick" (few short rounds, to try
the harness). Everything here runs on the sandbox's own loopback, its own Xvfb
and its own /opt.
"""

import contextlib
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "httpd"))
import zorvik_testkit as kit  # noqa: E402
import httpdkit  # noqa: E402
from Xlib import X, XK  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

PORT = 8000
TEACHER_DIR = kit.TEACHER_DIR
STUDENT_SETTING = os.path.join(kit.STUDENT_DIR, "setting")
BOX_TITLE = "Внимание!"
# The test address the console puts into the page: a realistic length.
PAGE_ADDRESS = "https://test.school.example/online/lesson-7"
# Every server of the comparison serves this very directory, the one the
# console writes its page into and starts zorvik-httpd on: the same files.
# In the sandbox it is an overlay (its upper layer a tmpfs), where opening a
# file costs more than on a plain file system.
SERVED_DIR = TEACHER_DIR
# A file besides the page that every server must give out byte for byte.
SECOND_FILE = "/img/logo.png"
# Where the served files lie: the overlay above, and a byte-for-byte copy of
# it in a plain directory of the machine's own file system.
OVERLAY = "overlay"
PLAIN = "plain"
PLACES = (OVERLAY, PLAIN)
# File systems a plain directory must not be on.
NOT_PLAIN = ("overlay", "tmpfs", "fuse.fuse-overlayfs")

# The servers compared. nginx runs three ways: with its default shared
# listening socket, with `reuseport` on its listen line (a socket per
# worker), and with `reuseport deferred` (TCP_DEFER_ACCEPT as well: a
# connection is handed out once its request has come): the goals are held
# against the best of the three at each point.
ZORVIK = "zorvik-httpd"
NGINX = "nginx"
NGINX_REUSEPORT = "nginx reuseport"
NGINX_DEFERRED = "nginx reuseport deferred"
NGINXES = (NGINX, NGINX_REUSEPORT, NGINX_DEFERRED)
# What each way adds to nginx's listen line.
NGINX_LISTEN_OPTIONS = {NGINX: "", NGINX_REUSEPORT: " reuseport",
                        NGINX_DEFERRED: " reuseport deferred"}
# The comparison the goals are about, measured on both places in full rounds;
# the others are single processes shown for scale, on the overlay only, in
# fewer rounds.
MAIN_KINDS = (ZORVIK, *NGINXES)
# Every instance has a port of its own, so that all run side by side and every
# load point is measured on each in turn; zorvik-httpd on the overlay keeps
# the service's own port.
INSTANCES = [*((kind, OVERLAY) for kind in MAIN_KINDS), ("lighttpd", OVERLAY),
             ("python3 http.server", OVERLAY), *((kind, PLAIN) for kind in MAIN_KINDS)]
PORTS = {instance: PORT + i for i, instance in enumerate(INSTANCES)}

# Load bounds: every wrk run lasts this long and gives up on a reply after the
# timeout; with the rounds below the whole run stays under twenty minutes.
WRK_SECONDS = 4
WRK_TIMEOUT = "2s"
CONNECTIONS = (40, 400, 1000)
# Rounds per wrk point: the figure is the median round.
WRK_ROUNDS = 3
OTHER_WRK_ROUNDS = 1
BURST_CLIENTS = (40, 200, 1000)
# Bursts are short and noisy: several rounds give a median and a worst case.
BURST_ROUNDS = 9
OTHER_BURST_ROUNDS = 3
# python3 -m http.server needs seconds per burst (listen backlog 5): fewer rounds.
SLOW_BURST_ROUNDS = 1
# A burst that has not finished by then counts its stragglers as failures.
BURST_TIMEOUT_MS = 10000
# System calls per close-mode request: each main server alone under strace
# (`strace -f -C`: the counts and errors per call, and each call in order),
# after the timed rounds and apart from them, under a short wrk run of its
# own with as many connections as the measurement this is compared with.
STRACE_SECONDS = 2
STRACE_CONNECTIONS = 20
# Start-up runs per program; one more, with cold caches, goes first uncounted.
STARTUP_ROUNDS = 15
# The student launcher's whole run is shorter and noisier: more rounds.
STUDENT_ROUNDS = 25
# Rounds of the service start from the teacher's Yes.
SERVICE_ROUNDS = 7

# The hostile PC: one address holding as many connections as the descriptor
# limit allows (at most this many), trickling or idle, while the classmates,
# each from an address of its own, fetch the page once a second.
HOSTILE_ADDRESS = "127.0.0.2"
HOSTILE_CONNECTIONS = 18000
HOSTILE_MODES = ("trickle", "idle")
# Five hostile PCs at once, each with a mix of idle, trickling and unread
# connections (unread: a 4 KiB receive window, 100 pipelined requests for a
# picture, nothing read, reopened every 4.5 s), each holding up to this
# many: as many as each of the four addresses that shut part of a class out
# held (8,200 between them). The unread ones' unsent answers take the
# kernel's TCP memory, which the whole machine shares: bounded.
FIVE_PC_ADDRESSES = ("127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7")
FIVE_PC_CONNECTIONS = 2050
# Each case's mixes, one per PC, in the order of the addresses.
FIVE_PC_CASES = {
    "five PCs, unread": ("unread",) * 5,
    "five PCs, mixed": ("idle+trickle+unread", "unread+idle", "unread+trickle", "idle+trickle",
                        "unread"),
}
FIRST_CLASSMATE = "127.0.0.10"
CLASSMATES = 30
HOSTILE_SECONDS = 20

# How often port 8000 is tried while the service starts.
POLL_INTERVAL = 0.0002
# How long any one program may take to get where it is measured.
PATIENCE = 15.0


def make_quick():
    """Few short rounds: a trial of the harness, not figures to report."""
    global WRK_SECONDS, WRK_ROUNDS, BURST_ROUNDS, OTHER_BURST_ROUNDS, STARTUP_ROUNDS
    global STUDENT_ROUNDS, SERVICE_ROUNDS, HOSTILE_SECONDS, CONNECTIONS, BURST_CLIENTS
    global STRACE_SECONDS
    WRK_SECONDS, WRK_ROUNDS, BURST_ROUNDS, OTHER_BURST_ROUNDS = 1, 1, 2, 1
    STARTUP_ROUNDS, STUDENT_ROUNDS, SERVICE_ROUNDS, HOSTILE_SECONDS = 2, 3, 1, 5
    CONNECTIONS, BURST_CLIENTS = (40, 1000), (40, 1000)
    STRACE_SECONDS = 1


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split(":", 1)[1].strip()
    return ""


def vm_hwm_kib(pid):
    """The process's own peak resident size, as the kernel keeps it."""
    value = proc_status(pid, "VmHWM")
    return int(value.split()[0]) if value else 0


def parse_cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    found.append(int(entry))
    return found


# ---------------------------------------------------------------- servers


class Server:
    """One server of the comparison, serving `root` on its port, started on
    its cores: taskset sets the affinity and then execs the server, so it
    sizes itself by those cores and is never moved."""

    def __init__(self, kind, cpus, place=OVERLAY, root=SERVED_DIR, port=None):
        self.kind = kind
        self.place = place
        self.root = root
        self.name = f"{kind} ({place})"
        self.port = PORTS[(kind, place)] if port is None else port
        self.cpus = cpus
        self.dir = tempfile.mkdtemp(prefix=f"bench-{kind.replace(' ', '-')}-")
        self.child = None

    def argv(self):
        cores = len(self.cpus)
        if self.kind == ZORVIK:
            return ["zorvik-httpd", self.root + "/", str(self.port)]
        if self.kind in NGINXES:
            conf = os.path.join(self.dir, "nginx.conf")
            listen_options = NGINX_LISTEN_OPTIONS[self.kind]
            # Debian's stock nginx.conf as far as it applies to static files
            # (sendfile, tcp_nopush, its MIME types), with as many workers as
            # cores and room for the hostile PCs' connections.
            kit.write_bytes(conf, f"""daemon off;
master_process on;
worker_processes {cores};
worker_rlimit_nofile 16384;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 8192; }}
http {{
    sendfile on;
    tcp_nopush on;
    types_hash_max_size 2048;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path {self.dir}/body;
    proxy_temp_path {self.dir}/proxy;
    fastcgi_temp_path {self.dir}/fastcgi;
    uwsgi_temp_path {self.dir}/uwsgi;
    scgi_temp_path {self.dir}/scgi;
    server {{
        listen 127.0.0.1:{self.port}{listen_options};
        root {self.root};
    }}
}}
""".encode())
            return ["nginx", "-c", conf, "-e", os.path.join(self.dir, "error.log")]
        if self.kind == "lighttpd":
            conf = os.path.join(self.dir, "lighttpd.conf")
            kit.write_bytes(conf, f"""server.document-root = "{self.root}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.max-fds = 16384
server.max-connections = 8192
server.errorlog = "{self.dir}/error.log"
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html; charset=utf-8", ".png" => "image/png")
""".encode())
            return ["lighttpd", "-D", "-f", conf]
        if self.kind == "python3 http.server":
            return ["/usr/bin/python3", "-m", "http.server", str(self.port), "--bind", "127.0.0.1",
                    "--directory", self.root]
        raise ValueError(self.kind)

    def start(self):
        argv = ["taskset", "-c", cpu_list(self.cpus), *argv_for_path(self.argv())]
        self.child = httpdkit.Server(self.root, argv=argv, port=self.port)
        self.child.wait_listening()
        return self

    def alive(self):
        return self.child is not None and self.child.running()

    def pids(self):
        return [self.child.pid, *children_of(self.child.pid)]

    def check_placement(self):
        """Every thread of every process of the server on exactly its cores;
        returns (processes, threads)."""
        threads = 0
        for pid in self.pids():
            for tid in os.listdir(f"/proc/{pid}/task"):
                allowed = parse_cpu_list(proc_status(f"{pid}/task/{tid}", "Cpus_allowed_list"))
                if allowed != set(self.cpus):
                    raise RuntimeError(f"{self.name} thread {tid} may run on {sorted(allowed)}, "
                                       f"not on {self.cpus}")
                threads += 1
        return len(self.pids()), threads

    def cpu_ticks(self):
        """{thread id: user + system clock ticks so far} over the server's
        processes: how the load spread over its loops or workers."""
        ticks = {}
        for pid in self.pids():
            for tid in os.listdir(f"/proc/{pid}/task"):
                with contextlib.suppress(OSError):
                    with open(f"/proc/{pid}/task/{tid}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    ticks[int(tid)] = int(fields[11]) + int(fields[12])
        return ticks

    def connections(self):
        """How many TCP connections the server's processes hold: their
        sockets that are neither listening nor of another kind, those ended
        by a reset (in no table any more) counted."""
        others = socket_inodes()
        held = 0
        for pid in self.pids():
            with contextlib.suppress(FileNotFoundError):
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    with contextlib.suppress(FileNotFoundError):
                        target = os.readlink(f"/proc/{pid}/fd/{fd}")
                        if target.startswith("socket:[") and target[8:-1] not in others:
                            held += 1
        return held

    def wait_connections_gone(self):
        kit.wait_until(lambda: self.connections() == 0, PATIENCE, 0.01,
                       what=f"{self.name} to let go of its connections")

    def peak_rss_kib(self):
        """The sum over the server's processes (nginx: master and workers)."""
        return sum(vm_hwm_kib(pid) for pid in self.pids())

    def version(self):
        return server_version(self.kind)

    def stop(self):
        if self.child is None:
            return
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.child.stop()
        self.child.kill()
        kit.wait_until(lambda: not kit.port_open(self.port), PATIENCE, 0.01,
                       what=f"port {self.port} to close")


# The socket tables of /proc/net: the column of each one's inode and, for
# TCP, of the state, whose 0A is LISTEN.
SOCKET_TABLES = {"tcp": (9, 3), "tcp6": (9, 3), "udp": (9, None), "udp6": (9, None),
                 "raw": (9, None), "raw6": (9, None), "unix": (6, None), "netlink": (9, None),
                 "packet": (8, None)}


def socket_inodes():
    """The inodes of this network namespace's listening TCP sockets and of
    every socket that is not TCP."""
    inodes = set()
    for table, (inode, state) in SOCKET_TABLES.items():
        with contextlib.suppress(FileNotFoundError):
            with open(f"/proc/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if len(fields) > inode and (state is None or fields[state] == "0A"):
                        inodes.add(fields[inode])
    return inodes


def argv_for_path(argv):
    path = shutil.which(argv[0])
    if path is None:
        raise RuntimeError(f"{argv[0]} is not installed")
    return [path, *argv[1:]]


def server_version(name):
    def out(argv):
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        return (r.stdout + r.stderr).strip().splitlines()[0]

    if name == "zorvik-httpd":
        return "zorvik-httpd"
    if name in NGINXES:
        return out(["nginx", "-v"]).split("/", 1)[1]
    if name == "lighttpd":
        return out(["lighttpd", "-v"]).split()[0].split("/", 1)[1]
    return out(["/usr/bin/python3", "--version"]).split()[1]


def wrk(port, connections, close, threads, cpus, seconds=None):
    seconds = WRK_SECONDS if seconds is None else seconds
    argv = ["taskset", "-c", cpu_list(cpus), "wrk", "-t", str(min(threads, connections)),
            "-c", str(connections), "-d", f"{seconds}s", "--timeout", WRK_TIMEOUT, "--latency"]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append(f"http://127.0.0.1:{port}/")
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=seconds * 4 + 30)
    text = result.stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    errors = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                              text)
    if socket_errors:
        errors += sum(int(g) for g in socket_errors.groups())
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if non2xx:
        errors += int(non2xx.group(1))
    requests = re.search(r"(\d+) requests in", text)
    if not rps or not p99:
        raise RuntimeError(f"wrk gave no figures: {text} {result.stderr}")
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    return {"rps": float(rps.group(1)), "p99_ms": float(p99.group(1)) * scale, "errors": errors,
            "requests": int(requests.group(1)) if requests else 0}


def wrk_summary(rounds):
    """The median round's figures, the errors and requests of all rounds."""
    return {"rps": statistics.median(r["rps"] for r in rounds),
            "p99_ms": statistics.median(r["p99_ms"] for r in rounds),
            "errors": sum(r["errors"] for r in rounds),
            "requests": sum(r["requests"] for r in rounds), "rounds": len(rounds),
            "rps_each": [r["rps"] for r in rounds], "p99_each": [r["p99_ms"] for r in rounds],
            "thread_ticks_each": [r["thread_ticks"] for r in rounds]}


def burst_once(tools, port, clients, page_file, cpus):
    argv = ["taskset", "-c", cpu_list(cpus), os.path.join(tools, "burst"), "127.0.0.1",
            str(port), str(clients), page_file, str(BURST_TIMEOUT_MS)]
    out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         check=True, timeout=BURST_TIMEOUT_MS / 1000 + 30).stdout
    return json.loads(out)


def burst_summary(results):
    lasts = [r["last_ms"] for r in results]
    return {"median_last_ms": statistics.median(lasts), "worst_last_ms": max(lasts),
            "failed": sum(r["failed"] for r in results), "rounds": len(results),
            "last_each": lasts}


# A line of strace's summary table: % time, seconds, usecs/call, calls,
# errors (blank when none), the call.
SUMMARY_ROW = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(\d*)\s*(\w+)$")
# A traced call as it starts ("PID name(arguments" to the end of the line),
# whether finished on that line or "<unfinished ...>".
TRACED_CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)$")
ACCEPTS = ("accept", "accept4")


def traced(server, tracer_pid):
    """Whether every thread of every process of the server is traced by it."""
    for pid in server.pids():
        for tid in os.listdir(f"/proc/{pid}/task"):
            if proc_status(f"{pid}/task/{tid}", "TracerPid") != str(tracer_pid):
                return False
    return True


def calls_from_trace(path):
    """({call: (calls, errors)} from the summary, the number of closes whose
    thread's call just before was the EPOLL_CTL_DEL of that very
    descriptor)."""
    summary, removals_before_close, previous = {}, 0, {}
    in_summary = False
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("% time"):
                in_summary = True
                continue
            if in_summary:
                row = SUMMARY_ROW.match(line)
                if row and row.group(3) != "total":
                    summary[row.group(3)] = (int(row.group(1)), int(row.group(2) or 0))
                continue
            call = TRACED_CALL.match(line)
            if not call:
                continue  # a resumed call, a signal, an exit
            tid, name, args = call.groups()
            fields = [a.strip() for a in args.split(",")]
            if name == "close":
                fd = args.split(")", 1)[0].split(" ", 1)[0]
                if previous.get(tid) == ("epoll_ctl", "EPOLL_CTL_DEL", fd):
                    removals_before_close += 1
            if name == "epoll_ctl" and len(fields) >= 3:
                previous[tid] = (name, fields[1], fields[2])
            else:
                previous[tid] = (name,)
    return summary, removals_before_close


def count_calls(server, client_cpus):
    """The server's system calls per close-mode request, by call, from
    `strace -f -C` attached to all its threads for a short wrk run: also the
    accepts that ended in an error (EAGAIN) and the closes just after an
    EPOLL_CTL_DEL of the same descriptor."""
    out = os.path.join(server.dir, "strace.txt")
    argv = ["strace", "-f", "-C", "-qq", "-o", out]
    for pid in server.pids():
        argv += ["-p", str(pid)]
    tracer = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    try:
        kit.wait_until(lambda: traced(server, tracer.pid) or tracer.poll() is not None,
                       PATIENCE, 0.01, what=f"strace to attach to {server.name}")
        if tracer.poll() is not None:
            raise RuntimeError(f"strace could not trace {server.name}: {tracer.stderr.read()}")
        result = wrk(server.port, STRACE_CONNECTIONS, True, len(client_cpus), client_cpus,
                     STRACE_SECONDS)
    finally:
        tracer.send_signal(signal.SIGINT)
        _, errors = tracer.communicate(timeout=PATIENCE)
    # strace ends by the signal it was told to end by, once it has detached
    # and written its summary.
    if tracer.returncode not in (0, -signal.SIGINT):
        raise RuntimeError(f"strace ended with status {tracer.returncode}: {errors.strip()}")
    summary, removals = calls_from_trace(out)
    os.unlink(out)
    requests = result["requests"]
    if not requests or not summary:
        raise RuntimeError(f"no requests or no calls counted on {server.name} under strace")
    by_call = {name: calls / requests for name, (calls, _) in
               sorted(summary.items(), key=lambda item: -item[1][0])}
    accepts = sum(summary.get(name, (0, 0))[0] for name in ACCEPTS)
    failed_accepts = sum(summary.get(name, (0, 0))[1] for name in ACCEPTS)
    return {"requests": requests, "errors": result["errors"], "per_request": sum(by_call.values()),
            "by_call": by_call, "accepts": accepts, "failed_accepts": failed_accepts,
            "ioctl_per_request": by_call.get("ioctl", 0),
            "removals_before_close": removals,
            "removals_before_close_per_request": removals / requests}


def check_same_files(server, page):
    """The server gives out the page and a picture of its root unchanged."""
    for path, expected in (("/", page),
                           (SECOND_FILE, kit.read_bytes(server.root + SECOND_FILE))):
        status, _, body = kit.http_get(path, port=server.port)
        if status != 200 or body != expected:
            raise RuntimeError(f"{server.name} does not serve {server.root}{path} as it is "
                               f"({status}, {len(body)} bytes)")


def file_system_of(path):
    """The type of the file system `path` lies on, from the longest mount
    point above it in this mount namespace."""
    path = os.path.realpath(path)
    best, kind = "", "?"
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            mount_point = fields[4]
            fs_type = fields[fields.index("-") + 1]
            inside = path == mount_point or path.startswith(mount_point.rstrip("/") + "/")
            if inside and len(mount_point) >= len(best):
                best, kind = mount_point, fs_type
    return kind


def files_under(root):
    found = {}
    for top, _, names in os.walk(root):
        for name in names:
            full = os.path.join(top, name)
            found[os.path.relpath(full, root)] = kit.read_bytes(full)
    return found


def prepare_plain_copy(plain_dir):
    """A byte-for-byte copy of the served directory, outside the overlay, on
    the machine's own file system; returns that file system's type."""
    kind = file_system_of(os.path.dirname(plain_dir))
    if kind in NOT_PLAIN:
        raise RuntimeError(f"{plain_dir} is on {kind}, not on a plain file system")
    shutil.rmtree(plain_dir, ignore_errors=True)
    shutil.copytree(SERVED_DIR, plain_dir)
    # The servers' unprivileged workers (nginx's) must be able to read it.
    for top, dirs, names in os.walk(plain_dir):
        os.chmod(top, 0o755)
        for name in names:
            os.chmod(os.path.join(top, name), 0o644)
    if files_under(plain_dir) != files_under(SERVED_DIR):
        raise RuntimeError(f"{plain_dir} is not a byte-for-byte copy of {SERVED_DIR}")
    return kind


def compare_servers(tools, page, server_cpus, client_cpus, roots, servers):
    """All servers run at once on the same cores, each idle while another is
    measured; every load point is taken on each server in turn, round after
    round, so that a drift of the machine's load touches all alike. Returns
    {place: {kind: figures}}; the servers started are added to `servers`, and
    the caller ends them."""
    for kind, place in INSTANCES:
        servers.append(Server(kind, server_cpus, place, roots[place]).start())
    for server in servers:
        check_same_files(server, page)
        server.check_placement()
    figures = {place: {} for place in PLACES}
    for s in servers:
        figures[s.place][s.kind] = {"version": s.version(), "wrk": {}, "burst": {}}
    for close in (False, True):
        for c in CONNECTIONS:
            key = f"{'close' if close else 'keep-alive'} c={c}"
            rounds = {s.name: [] for s in servers}
            for r in range(WRK_ROUNDS):
                for s in servers:
                    if s.kind in MAIN_KINDS or r < OTHER_WRK_ROUNDS:
                        before = s.cpu_ticks()
                        result = wrk(s.port, c, close, len(client_cpus), client_cpus)
                        after = s.cpu_ticks()
                        # Busiest first: an even spread is the loops' balance.
                        result["thread_ticks"] = sorted(
                            (after[t] - before.get(t, 0) for t in after), reverse=True)
                        rounds[s.name].append(result)
            for s in servers:
                figures[s.place][s.kind]["wrk"][key] = wrk_summary(rounds[s.name])
                brief = {k: v for k, v in figures[s.place][s.kind]["wrk"][key].items()
                         if k in ("rps", "p99_ms", "errors")}
                log(f"{s.name} {key}: {brief}")
    # What each client of a burst must get, byte for byte.
    page_file = os.path.join(tempfile.mkdtemp(prefix="bench-page-"), "index.html")
    kit.write_bytes(page_file, page)
    for n in BURST_CLIENTS:
        results = {s.name: [] for s in servers}
        for r in range(BURST_ROUNDS):
            for s in servers:
                if s.kind.startswith("python3"):
                    wanted = SLOW_BURST_ROUNDS
                elif s.kind in MAIN_KINDS:
                    wanted = BURST_ROUNDS
                else:
                    wanted = OTHER_BURST_ROUNDS
                if r < wanted:
                    results[s.name].append(burst_once(tools, s.port, n, page_file, client_cpus))
                    s.wait_connections_gone()
        for s in servers:
            figures[s.place][s.kind]["burst"][str(n)] = burst_summary(results[s.name])
            log(f"{s.name} burst {n}: {figures[s.place][s.kind]['burst'][str(n)]['median_last_ms']}"
                f" ms")
    # The system calls, apart from the timed rounds: strace slows what it
    # traces.
    for s in servers:
        if s.kind in MAIN_KINDS:
            calls = count_calls(s, client_cpus)
            figures[s.place][s.kind]["calls"] = calls
            log(f"{s.name}: {calls['per_request']:.2f} calls per close-mode request, "
                f"{calls['failed_accepts']} of {calls['accepts']} accepts failed")
    for s in servers:
        # Still on their cores after the load.
        processes, threads = s.check_placement()
        figures[s.place][s.kind].update(peak_rss_kib=s.peak_rss_kib(), processes=processes,
                                        threads=threads)
    return figures


def hostile_once(tools, server, pcs, mode, connections, body_bytes, client_cpus):
    """One run of the hostile client: PCS its "ADDRESS[=MODES],..." list,
    MODE the modes of an address without its own."""
    argv = ["taskset", "-c", cpu_list(client_cpus), os.path.join(tools, "hostile"), "127.0.0.1",
            str(server.port), pcs, mode, str(connections), FIRST_CLASSMATE, str(CLASSMATES),
            str(HOSTILE_SECONDS), str(body_bytes)]
    out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         check=True, timeout=HOSTILE_SECONDS + 60).stdout
    return json.loads(out)


def hostile_cases():
    """{case: (the PCs' list, the mode of the list's plain addresses, the
    connections each holds at most)}: one PC in each mode, then the cases
    of five PCs."""
    cases = {mode: (HOSTILE_ADDRESS, mode, HOSTILE_CONNECTIONS) for mode in HOSTILE_MODES}
    for case, mixes in FIVE_PC_CASES.items():
        pcs = ",".join(f"{address}={mix}" for address, mix in zip(FIVE_PC_ADDRESSES, mixes))
        cases[case] = (pcs, mixes[0], FIVE_PC_CONNECTIONS)
    return cases


def measure_hostile(tools, servers, page, client_cpus):
    """The hostile PCs against each main server on the overlay, one at a
    time, the cases in turn; each server must still serve its files unchanged
    afterwards. Returns the setting and {"servers": {kind: {case: figures,
    "peak_rss_kib": ...}}}."""
    figures = {}
    chosen = [s for s in servers if s.kind in MAIN_KINDS and s.place == OVERLAY]
    for case, (pcs, mode, connections) in hostile_cases().items():
        for s in chosen:
            result = hostile_once(tools, s, pcs, mode, connections, len(page), client_cpus)
            if not s.alive():
                raise RuntimeError(f"{s.name} ended under the hostile PCs ({case})")
            # The attacker's connections end with a reset: the next round
            # starts once the server has let go of them.
            s.wait_connections_gone()
            check_same_files(s, page)
            figures.setdefault(s.kind, {})[case] = result
            log(f"{s.name} hostile {case}: {result['failed']} of {result['attempts']} failed, "
                f"held {result['held_at_class_start']} ({result['causes']})")
    for s in chosen:
        figures[s.kind]["peak_rss_kib"] = s.peak_rss_kib()
    return {"address": HOSTILE_ADDRESS, "first_classmate": FIRST_CLASSMATE,
            "classmates": CLASSMATES, "seconds": HOSTILE_SECONDS, "one_pc_modes": HOSTILE_MODES,
            "five_pc_cases": {case: dict(zip(FIVE_PC_ADDRESSES, mixes))
                              for case, mixes in FIVE_PC_CASES.items()},
            "five_pc_connections": FIVE_PC_CONNECTIONS, "servers": figures}


# ---------------------------------------------------------------- X side


def spawned(tools, argv, env, announce=False):
    """Starts a program through the small `spawn` launcher (see spawn.cpp)."""
    return subprocess.Popen([os.path.join(tools, "spawn"), *(["--started"] if announce else []),
                             *argv], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            text=True)


def run_to_exit(tools, argv, env):
    """{ms: start to exit, status, peak_rss_kib}, from the spawn launcher."""
    launcher = spawned(tools, argv, env)
    out, _ = launcher.communicate(timeout=PATIENCE)
    if launcher.returncode != 0:
        raise RuntimeError(f"{argv[0]} could not be started")
    return json.loads(out)


class MapWatch:
    """Sees top-level windows being mapped, as the X server reports them."""

    def __init__(self, xs):
        self.display = xs.display
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.display.sync()
        self.drain()

    def drain(self):
        while self.display.pending_events():
            self.display.next_event()

    def wait_map(self, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while True:
            while self.display.pending_events():
                event = self.display.next_event()
                if event.type == X.MapNotify:
                    return time.monotonic(), event.window
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("no window was mapped")
            select.select([self.display], [], [], left)

    def unmapped(self, window, wait=False):
        """When the window's UnmapNotify arrived (now, as it is read), or None."""
        deadline = time.monotonic() + PATIENCE
        while True:
            while self.display.pending_events():
                event = self.display.next_event()
                if event.type == X.UnmapNotify and event.window.id == window.id:
                    return time.monotonic()
            if not wait or time.monotonic() > deadline:
                return None
            select.select([self.display], [], [], 0.01)


def environment(gl_default, extra_path=None):
    env = dict(os.environ)
    env.pop("QT_XCB_GL_INTEGRATION", None)
    if not gl_default:
        env["QT_XCB_GL_INTEGRATION"] = "none"
    if extra_path:
        env["PATH"] = extra_path + os.pathsep + env["PATH"]
    return env


def time_to_map(watch, tools, argv, env):
    """(ms from just before the spawn to the first window mapped, the
    program's own peak resident size in KiB once it has painted)."""
    watch.drain()
    launcher = spawned(tools, argv, env, announce=True)
    started = json.loads(launcher.stdout.readline())
    try:
        mapped, window = watch.wait_map()
        # Its first expose handled, so painted.
        kit.wait_handled(window)
        rss = vm_hwm_kib(started["pid"])
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(started["pid"], signal.SIGKILL)
        launcher.communicate(timeout=PATIENCE)
    return mapped * 1000 - started["start_ms"], rss


def summary(samples_ms, rss_kib):
    return {"median_ms": statistics.median(samples_ms), "min_ms": min(samples_ms),
            "max_ms": max(samples_ms), "peak_rss_kib": max(rss_kib), "runs": len(samples_ms)}


# Names of the start-up cases, also read by bench/run.
BARE_DEFAULTS = "bare Qt window, Qt's defaults"
BARE_NO_GL = "bare Qt window, GL integration off"


def measure_startups(tools):
    bare = os.path.join(tools, "bareqt")
    # The kit's programs run with the environment a desktop gives them: they
    # turn Qt's GL integration off themselves.
    cases = {
        BARE_DEFAULTS: ([bare], True),
        BARE_NO_GL: ([bare], False),
        "zorvik-teacher": (["zorvik-teacher"], True),
        "zorvik-student, no address stored": (["zorvik-student"], True),
    }
    kit.write_bytes(STUDENT_SETTING, b"")
    kit.write_bytes(os.path.join(TEACHER_DIR, "address"), PAGE_ADDRESS.encode() + b"\n")
    kit.write_bytes(os.path.join(TEACHER_DIR, "status"), b"0\n")
    samples = {name: ([], []) for name in cases}
    with kit.XServer(1280, 1024) as xs:
        watch = MapWatch(xs)
        for name, (argv, gl_default) in cases.items():
            time_to_map(watch, tools, argv, environment(gl_default))  # fills the caches
        # Interleaved rounds: a drift of the machine touches every program alike.
        for _ in range(STARTUP_ROUNDS):
            for name, (argv, gl_default) in cases.items():
                ms, rss = time_to_map(watch, tools, argv, environment(gl_default))
                samples[name][0].append(ms)
                samples[name][1].append(rss)
    return {name: summary(*samples[name]) for name in cases}


# Names of the whole-run cases, also read by bench/run.
STUDENT_STORED = "zorvik-student, address stored"
PROBE_NO_GL = "yardstick: QApplication, the launcher's form unshown, one curl, GL off"
PROBE_DEFAULTS = "yardstick as above, Qt's defaults"
CURL_ALONE = "curl -- 127.0.0.1:8000"


def measure_student_run(tools, server_cpus):
    """The launcher with a stored address against the service, to its exit,
    and the least a Qt program doing the same probe does: interleaved."""
    standins = tempfile.mkdtemp(prefix="bench-standins-")
    calls = os.path.join(standins, "chromium.log")
    # A shell stand-in: it records its arguments and ends at once.
    kit.write_bytes(os.path.join(standins, "chromium"),
                    f'#!/bin/sh\nprintf "%s\\n" "$*" >> {calls}\n'.encode(), 0o755)
    kit.write_bytes(STUDENT_SETTING, b"127.0.0.1\n")
    target = f"127.0.0.1:{PORT}"
    bare = os.path.join(tools, "bareqt")
    server = Server(ZORVIK, server_cpus).start()
    samples = {}
    try:
        with kit.XServer(1280, 1024):
            cases = {
                STUDENT_STORED: (["zorvik-student"], environment(True, standins)),
                PROBE_NO_GL: ([bare, "--probe", target], environment(False)),
                PROBE_DEFAULTS: ([bare, "--probe", target], environment(True)),
                CURL_ALONE: (["curl", "--", target], environment(True)),
            }
            samples = {name: ([], []) for name in cases}
            for counted in [False] + [True] * STUDENT_ROUNDS:
                for name, (argv, env) in cases.items():
                    result = run_to_exit(tools, argv, env)
                    if result["status"] != 0:
                        raise RuntimeError(f"{name} ended with status {result['status']}; "
                                           f"server status {server.child.process.poll()}")
                    if counted:
                        samples[name][0].append(result["ms"])
                        samples[name][1].append(result["peak_rss_kib"])
    finally:
        server.stop()
    # The last launcher may have ended before the browser it started wrote
    # its line.
    launched = kit.wait_until(lambda: recorded_calls(calls, STUDENT_ROUNDS + 1),
                              what="every chromium stand-in's line")
    expected = f"--app=http://127.0.0.1:{PORT}/ --window-size=1280,800"
    if len(launched) != STUDENT_ROUNDS + 1 or any(line != expected for line in launched):
        raise RuntimeError(f"the chromium stand-in was started otherwise: {launched[:3]}")
    return {name: summary(*values) for name, values in samples.items()}


def recorded_calls(path, count):
    """The chromium stand-in's lines once there are COUNT of them, or None."""
    with contextlib.suppress(FileNotFoundError):
        with open(path) as f:
            lines = [line.strip() for line in f if line.strip()]
        if len(lines) >= count:
            return lines
    return None


def press_alt_y(display):
    alt = display.keysym_to_keycode(XK.string_to_keysym("Alt_L"))
    y = display.keysym_to_keycode(XK.string_to_keysym("y"))
    for kind, code in ((X.KeyPress, alt), (X.KeyPress, y), (X.KeyRelease, y),
                       (X.KeyRelease, alt)):
        xtest.fake_input(display, kind, code)
    display.sync()


def measure_service_start():
    """From the teacher's Yes to Start to port 8000 answering, with the real
    console; also when the question box went away, to split the time."""
    samples, box_gone, from_yes = [], [], []
    page = None
    with kit.XServer(1280, 1024) as xs:
        watch = MapWatch(xs)
        for _ in range(SERVICE_ROUNDS + 1):
            kit.write_bytes(os.path.join(TEACHER_DIR, "address"), PAGE_ADDRESS.encode() + b"\n")
            kit.write_bytes(os.path.join(TEACHER_DIR, "status"), b"0\n")
            console = kit.Program("zorvik-teacher", env=environment(True))
            try:
                kit.ConsoleWindow.wait(xs).press_start()
                box = xs.wait_for_window(BOX_TITLE)
                kit.focus_handled(box)
                watch.drain()
                press_alt_y(xs.display)
                t0 = time.monotonic()
                deadline = t0 + PATIENCE
                unmapped = None
                while not kit.port_open(PORT):
                    if time.monotonic() > deadline:
                        raise RuntimeError("the service did not start: " + console.stderr)
                    if unmapped is None:
                        unmapped = watch.unmapped(box)
                    time.sleep(POLL_INTERVAL)
                answered = time.monotonic()
                if unmapped is None:
                    unmapped = watch.unmapped(box, wait=True)
                samples.append((answered - t0) * 1000)
                box_gone.append((unmapped - t0) * 1000)
                from_yes.append((answered - unmapped) * 1000)
                page = kit.read_bytes(os.path.join(TEACHER_DIR, "index.html"))
            finally:
                console.kill()
                kit.stop_processes_named("zorvik-httpd")
                kit.wait_until(lambda: not kit.port_open(PORT), PATIENCE, 0.01,
                               what=f"port {PORT} to close")
    # The first start fills the caches.
    samples, box_gone, from_yes = samples[1:], box_gone[1:], from_yes[1:]
    return {"median_ms": statistics.median(samples), "min_ms": min(samples),
            "max_ms": max(samples), "runs": len(samples),
            "box_gone_median_ms": statistics.median(box_gone),
            # The Yes is taken when the question box closes: a mouse click
            # closes it at once, the Alt+Y sent here only after Qt's 100 ms
            # animated click.
            "yes_median_ms": statistics.median(from_yes), "yes_max_ms": max(from_yes)}, page


# ---------------------------------------------------------------- all


def main():
    kit.require_sandbox()
    tools, results_path = sys.argv[1], sys.argv[2]
    server_cpus = [int(c) for c in sys.argv[3].split(",")]
    client_cpus = [int(c) for c in sys.argv[4].split(",")]
    plain_dir = sys.argv[5]
    # Parts to measure: all by default; "servers" alone for a quick look.
    parts = set(sys.argv[6:])
    quick = "quick" in parts
    parts.discard("quick")
    parts = parts or {"programs", "servers", "hostile"}
    if quick:
        make_quick()
    with contextlib.suppress(OSError):
        kit.write_bytes("/proc/sys/net/ipv4/ip_local_port_range", b"1024 65535\n")
    # With that range a client may be given a server's port as its own and,
    # polling a port where nothing listens yet, connect to itself: the poll
    # then "answers", and the socket's TIME_WAIT keeps the next server from
    # binding.
    ports = sorted(PORTS.values())
    kit.write_bytes("/proc/sys/net/ipv4/ip_local_reserved_ports",
                    f"{ports[0]}-{ports[-1]}\n".encode())

    results = {"cores": len(os.sched_getaffinity(0)), "server_cpus": server_cpus,
               "client_cpus": client_cpus, "load": {"before": os.getloadavg()[0]},
               "quick": quick, "overlay_dir": SERVED_DIR, "parts": sorted(parts),
               "wrk_seconds": WRK_SECONDS, "strace_seconds": STRACE_SECONDS,
               "strace_connections": STRACE_CONNECTIONS}
    load, started = results["load"], time.monotonic()
    results["seconds_at"] = {}

    def mark(when):
        """The machine's load average (1 min), and the seconds since the
        start, at one mark between the parts."""
        load[when] = os.getloadavg()[0]
        results["seconds_at"][when] = time.monotonic() - started

    mark("before start-up")
    log("service start through the console")
    results["service_start"], page = measure_service_start()
    if not page or PAGE_ADDRESS.encode() not in page:
        raise RuntimeError("the console did not write the redirect page")
    results["page_bytes"] = len(page)
    # The start-ups below run the console again: the servers get the page of
    # the service start back, as it was written.
    page_path = os.path.join(SERVED_DIR, "index.html")

    if "programs" in parts:
        log("start-up against bare Qt")
        results["startup"] = measure_startups(tools)
        log("the student launcher's whole run")
        kit.write_bytes(page_path, page)
        results["student_run"] = measure_student_run(tools, server_cpus)
    mark("after start-up")
    if parts & {"servers", "hostile"}:
        kit.write_bytes(page_path, page)
        results["file_systems"] = {OVERLAY: file_system_of(SERVED_DIR),
                                   PLAIN: prepare_plain_copy(plain_dir)}
        log(f"served from {SERVED_DIR} ({results['file_systems'][OVERLAY]}) and {plain_dir} "
            f"({results['file_systems'][PLAIN]})")
        servers = []
        try:
            if "servers" in parts:
                log("servers under load")
                mark("before servers")
                results["servers"] = compare_servers(
                    tools, page, server_cpus, client_cpus, {OVERLAY: SERVED_DIR, PLAIN: plain_dir},
                    servers)
                mark("after servers")
            else:
                for kind in MAIN_KINDS:
                    servers.append(Server(kind, server_cpus).start())
            if "hostile" in parts:
                log("hostile PCs against the class")
                mark("before hostile")
                results["hostile"] = measure_hostile(tools, servers, page, client_cpus)
                mark("after hostile")
        finally:
            for s in servers:
                s.stop()
            shutil.rmtree(plain_dir, ignore_errors=True)
    mark("after")
    with open(results_path, "w") as f:
        json.dump(results, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
