#!/usr/bin/python3
"""The measurements themselves; bench/run starts this inside the test sandbox.

Usage: inside.py TOOLS_DIR RESULTS_JSON
TOOLS_DIR holds the compiled `burst` client and `bareqt` window. Everything
here runs on the sandbox's own loopback, its own Xvfb and its own /opt.
"""

import contextlib
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
import zorvik_testkit as kit  # noqa: E402
from Xlib import X, XK  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

PORT = 8000
URL = f"http://127.0.0.1:{PORT}/"
TEACHER_DIR = kit.TEACHER_DIR
STUDENT_SETTING = os.path.join(kit.STUDENT_DIR, "setting")
TEACHER_TITLE = "Zorvik Учитель"
BOX_TITLE = "Внимание!"
# The test address the console puts into the page: a realistic length.
PAGE_ADDRESS = "https://test.school.example/online/lesson-7"
# The directory every server of the comparison serves the same page from.
DOC_ROOT = "/tmp/bench-root"

# Load bounds: every wrk run lasts this long and gives up on a reply after the
# timeout; the whole table then fits the ten minutes the command may take.
WRK_SECONDS = 4
WRK_TIMEOUT = "2s"
CONNECTIONS = (40, 400, 1000)
BURST_CLIENTS = (40, 200, 1000)
# Bursts are short: several rounds give a median and a worst case.
BURST_ROUNDS = 5
# python3 -m http.server needs seconds per burst (listen backlog 5): fewer rounds.
SLOW_BURST_ROUNDS = 2
# A burst that has not finished by then counts its stragglers as failures.
BURST_TIMEOUT_MS = 10000
# Start-up runs per program; one more, with cold caches, goes first uncounted.
STARTUP_ROUNDS = 15
# How long a mapped window is left to paint before it is ended.
SETTLE_SECONDS = 0.3
# Rounds of the service start from the teacher's Yes.
SERVICE_ROUNDS = 7
# How often port 8000 is tried while the service starts.
POLL_INTERVAL = 0.0002
# How long any one program may take to get where it is measured.
PATIENCE = 15.0


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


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


def wait_port(timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if kit.port_open(PORT):
            return True
        time.sleep(0.01)
    raise RuntimeError(f"nothing answers on port {PORT}")


def wait_port_closed(timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while kit.port_open(PORT):
        if time.monotonic() > deadline:
            raise RuntimeError(f"port {PORT} still answers")
        time.sleep(0.01)


# ---------------------------------------------------------------- servers


class Server:
    """One server of the comparison, started on port 8000 with DOC_ROOT."""

    def __init__(self, name, cpus):
        self.name = name
        self.cpus = cpus
        self.dir = tempfile.mkdtemp(prefix=f"bench-{name}-")
        self.process = None

    def argv(self):
        cores = len(self.cpus)
        if self.name == "zorvik-httpd":
            return ["zorvik-httpd", DOC_ROOT + "/", str(PORT)]
        if self.name == "nginx":
            conf = os.path.join(self.dir, "nginx.conf")
            kit.write_bytes(conf, f"""daemon off;
master_process on;
worker_processes {cores};
worker_rlimit_nofile 16384;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 8192; }}
http {{
    include /etc/nginx/mime.types;
    access_log off;
    client_body_temp_path {self.dir}/body;
    proxy_temp_path {self.dir}/proxy;
    fastcgi_temp_path {self.dir}/fastcgi;
    uwsgi_temp_path {self.dir}/uwsgi;
    scgi_temp_path {self.dir}/scgi;
    server {{
        listen 127.0.0.1:{PORT};
        root {DOC_ROOT};
    }}
}}
""".encode())
            return ["nginx", "-c", conf, "-e", os.path.join(self.dir, "error.log")]
        if self.name == "lighttpd":
            conf = os.path.join(self.dir, "lighttpd.conf")
            kit.write_bytes(conf, f"""server.document-root = "{DOC_ROOT}"
server.bind = "127.0.0.1"
server.port = {PORT}
server.max-fds = 16384
server.max-connections = 8192
server.errorlog = "{self.dir}/error.log"
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html; charset=utf-8")
""".encode())
            return ["lighttpd", "-D", "-f", conf]
        if self.name == "python3 http.server":
            return ["/usr/bin/python3", "-m", "http.server", str(PORT), "--bind", "127.0.0.1",
                    "--directory", DOC_ROOT]
        raise ValueError(self.name)

    def start(self):
        argv = ["taskset", "-c", cpu_list(self.cpus), *argv_for_path(self.argv())]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(self.dir, "stderr"), "wb"))
        wait_port()
        return self

    def peak_rss_kib(self):
        pids = [self.process.pid, *children_of(self.process.pid)]
        return sum(vm_hwm_kib(pid) for pid in pids)

    def version(self):
        return server_version(self.name)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        wait_port_closed()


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
        return "libmicrohttpd " + out(["pkg-config", "--modversion", "libmicrohttpd"])
    if name == "nginx":
        return out(["nginx", "-v"]).split("/", 1)[1]
    if name == "lighttpd":
        return out(["lighttpd", "-v"]).split()[0].split("/", 1)[1]
    return out(["/usr/bin/python3", "--version"]).split()[1]


def wrk(connections, close, threads, cpus):
    argv = ["taskset", "-c", cpu_list(cpus), "wrk", "-t", str(min(threads, connections)),
            "-c", str(connections), "-d", f"{WRK_SECONDS}s", "--timeout", WRK_TIMEOUT, "--latency"]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append(URL)
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=WRK_SECONDS * 4 + 30)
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


def burst(tools, clients, body_bytes, rounds, cpus):
    results = []
    for _ in range(rounds):
        argv = ["taskset", "-c", cpu_list(cpus), os.path.join(tools, "burst"), "127.0.0.1",
                str(PORT), str(clients), str(body_bytes), str(BURST_TIMEOUT_MS)]
        out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             check=True, timeout=BURST_TIMEOUT_MS / 1000 + 30).stdout
        results.append(json.loads(out))
        time.sleep(0.2)
    lasts = [r["last_ms"] for r in results]
    return {"median_last_ms": statistics.median(lasts), "worst_last_ms": max(lasts),
            "failed": sum(r["failed"] for r in results), "rounds": rounds}


def compare_servers(tools, body_bytes, server_cpus, client_cpus):
    figures = {}
    for name in ("zorvik-httpd", "nginx", "lighttpd", "python3 http.server"):
        server = Server(name, server_cpus).start()
        log(f"{name}: load runs")
        try:
            status, _, body = kit.http_get("/")
            if status != 200 or len(body) != body_bytes:
                raise RuntimeError(f"{name} does not serve the page ({status}, {len(body)} bytes)")
            entry = {"version": server.version(), "wrk": {}, "burst": {}}
            for close in (False, True):
                for c in CONNECTIONS:
                    key = f"{'close' if close else 'keep-alive'} c={c}"
                    entry["wrk"][key] = wrk(c, close, len(client_cpus), client_cpus)
                    log(f"{name} {key}: {entry['wrk'][key]}")
            rounds = SLOW_BURST_ROUNDS if name.startswith("python3") else BURST_ROUNDS
            for n in BURST_CLIENTS:
                entry["burst"][str(n)] = burst(tools, n, body_bytes, rounds, client_cpus)
                log(f"{name} burst {n}: {entry['burst'][str(n)]}")
            entry["peak_rss_kib"] = server.peak_rss_kib()
            entry["processes"] = 1 + len(children_of(server.process.pid))
        finally:
            server.stop()
        figures[name] = entry
    return figures


# ---------------------------------------------------------------- X side


def start_timed(argv, env):
    """Starts a program; returns (Popen, the monotonic time just before exec)."""
    t0 = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    return process, t0


def reap(process):
    """Waits for the program's end; returns its peak RSS in KiB."""
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return usage.ru_maxrss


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


def time_to_map(watch, argv, env):
    """(ms from exec to the first window mapped, peak RSS in KiB)."""
    watch.drain()
    process, t0 = start_timed(argv, env)
    try:
        mapped, _ = watch.wait_map()
        time.sleep(SETTLE_SECONDS)
    finally:
        process.send_signal(signal.SIGKILL)
    return (mapped - t0) * 1000, reap(process)


def summary(samples_ms, rss_kib):
    return {"median_ms": statistics.median(samples_ms), "min_ms": min(samples_ms),
            "max_ms": max(samples_ms), "peak_rss_kib": max(rss_kib), "runs": len(samples_ms)}


def measure_startups(tools):
    bare = os.path.join(tools, "bareqt")
    cases = {
        "bare Qt, Qt's defaults": ([bare], True),
        "bare Qt, QT_XCB_GL_INTEGRATION=none": ([bare], False),
        "zorvik-teacher": (["zorvik-teacher"], True),
        "zorvik-student, no address stored": (["zorvik-student"], True),
        # For reference: the kit's programs when the GLX integration is kept
        # out from outside, which is what their own set-up means to do.
        "zorvik-teacher, QT_XCB_GL_INTEGRATION=none": (["zorvik-teacher"], False),
        "zorvik-student, no address, QT_XCB_GL_INTEGRATION=none": (["zorvik-student"], False),
    }
    kit.write_bytes(STUDENT_SETTING, b"")
    kit.write_bytes(os.path.join(TEACHER_DIR, "address"), PAGE_ADDRESS.encode() + b"\n")
    kit.write_bytes(os.path.join(TEACHER_DIR, "status"), b"0\n")
    samples = {name: ([], []) for name in cases}
    with kit.XServer(1280, 1024) as xs:
        watch = MapWatch(xs)
        for name, (argv, gl_default) in cases.items():
            time_to_map(watch, argv, environment(gl_default))  # fills the caches
        # Interleaved rounds: a drift of the machine touches every program alike.
        for _ in range(STARTUP_ROUNDS):
            for name, (argv, gl_default) in cases.items():
                ms, rss = time_to_map(watch, argv, environment(gl_default))
                samples[name][0].append(ms)
                samples[name][1].append(rss)
    return {name: summary(*samples[name]) for name in cases}


def timed_run(argv, env):
    """(ms from exec to exit, peak RSS in KiB, exit status)."""
    t0 = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = (time.monotonic() - t0) * 1000
    process.returncode = os.waitstatus_to_exitcode(status)
    return elapsed, usage.ru_maxrss, process.returncode


def measure_student_run(server_cpus):
    """The launcher with a stored address against the service, to its exit."""
    standins = tempfile.mkdtemp(prefix="bench-standins-")
    calls = os.path.join(standins, "chromium.log")
    # A shell stand-in: it records its arguments and ends at once.
    kit.write_bytes(os.path.join(standins, "chromium"),
                    f'#!/bin/sh\nprintf "%s\\n" "$*" >> {calls}\n'.encode(), 0o755)
    kit.write_bytes(STUDENT_SETTING, b"127.0.0.1\n")
    server = Server("zorvik-httpd", server_cpus).start()
    launcher, curl = [], []
    try:
        with kit.XServer(1280, 1024):
            env = environment(True, standins)
            # Warm-up runs, checked like the others.
            for argv in (["zorvik-student"], ["curl", "--", f"127.0.0.1:{PORT}"]):
                if timed_run(argv, env)[2] != 0:
                    raise RuntimeError(f"{argv[0]} failed in its warm-up run")
            for _ in range(STARTUP_ROUNDS):
                ms, rss, status = timed_run(["zorvik-student"], env)
                if status != 0:
                    raise RuntimeError(f"zorvik-student ended with status {status}")
                launcher.append((ms, rss))
                ms, rss, status = timed_run(["curl", "--", f"127.0.0.1:{PORT}"], env)
                if status != 0:
                    with open(os.path.join(server.dir, "stderr")) as f:
                        said = f.read()
                    raise RuntimeError(f"curl ended with status {status}; server status "
                                       f"{server.process.poll()}, said: {said!r}")
                curl.append((ms, rss))
    finally:
        server.stop()
    time.sleep(0.3)
    with open(calls) as f:
        launched = [line.strip() for line in f if line.strip()]
    expected = f"--app=http://127.0.0.1:{PORT}/ --window-size=1280,800"
    if len(launched) != STARTUP_ROUNDS + 1 or any(line != expected for line in launched):
        raise RuntimeError(f"the chromium stand-in was started otherwise: {launched[:3]}")
    return {"zorvik-student, address stored": summary([m for m, _ in launcher],
                                                      [r for _, r in launcher]),
            "curl -- 127.0.0.1:8000": summary([m for m, _ in curl], [r for _, r in curl])}


def press_alt_y(display):
    alt = display.keysym_to_keycode(XK.string_to_keysym("Alt_L"))
    y = display.keysym_to_keycode(XK.string_to_keysym("y"))
    for kind, code in ((X.KeyPress, alt), (X.KeyPress, y), (X.KeyRelease, y),
                       (X.KeyRelease, alt)):
        xtest.fake_input(display, kind, code)
    display.sync()


def port_answers():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", PORT)) == 0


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
                window = xs.wait_for_window(TEACHER_TITLE)
                time.sleep(0.1)
                kit.key(window, "Tab", "space")  # the address field, then Start
                box = xs.wait_for_window(BOX_TITLE)
                time.sleep(0.05)
                kit.focus(box)
                watch.drain()
                press_alt_y(xs.display)
                t0 = time.monotonic()
                deadline = t0 + PATIENCE
                unmapped = None
                while not port_answers():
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
                wait_port_closed()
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
    cores = sorted(os.sched_getaffinity(0))
    # The servers get half the cores, the load generators the other half, so
    # that neither steals the other's time; one core alone is shared.
    half = max(1, len(cores) // 2)
    server_cpus = cores[:half]
    client_cpus = cores[half:] or cores
    with contextlib.suppress(OSError):
        kit.write_bytes("/proc/sys/net/ipv4/ip_local_port_range", b"1024 65535\n")
    # With that range a client may be given 8000 as its own port and, polling
    # a port where nothing listens yet, connect to itself: the poll then
    # "answers", and the socket's TIME_WAIT keeps the next server from binding.
    kit.write_bytes("/proc/sys/net/ipv4/ip_local_reserved_ports", f"{PORT}\n".encode())

    results = {"cores": len(cores), "server_cores": len(server_cpus),
               "client_cores": len(client_cpus), "load_before": os.getloadavg()[0]}
    log("service start through the console")
    results["service_start"], page = measure_service_start()
    if not page or PAGE_ADDRESS.encode() not in page:
        raise RuntimeError("the console did not write the redirect page")
    os.makedirs(DOC_ROOT, exist_ok=True)
    kit.write_bytes(os.path.join(DOC_ROOT, "index.html"), page)
    results["page_bytes"] = len(page)

    log("start-up against bare Qt")
    results["startup"] = measure_startups(tools)
    log("the student launcher's whole run")
    results["student_run"] = measure_student_run(server_cpus)
    log("servers under load")
    results["servers"] = compare_servers(tools, len(page), server_cpus, client_cpus)
    results["load_after"] = os.getloadavg()[0]
    with open(results_path, "w") as f:
        json.dump(results, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
