"""Helpers for the end-to-end tests, which run inside tests/sandbox/zorvik-sandbox.

They drive the real programs as a user would: an X server of their own
(Xvfb), keys typed with xdotool, windows found and closed through python3-xlib,
and the files, processes and port 8000 the programs leave behind.
"""

import configparser
import contextlib
import http.client
import http.server
import select
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
import zlib

from Xlib import X, display as xdisplay, error as xerror
from Xlib.protocol import event as xevent

TEACHER_DIR = "/opt/zorvik-teacher"
STUDENT_DIR = "/opt/zorvik-student"
MARKER = "/etc/astra_version"
SOURCE_DIR = os.environ.get("ZORVIK_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("ZORVIK_BUILD_DIR", "")
ARTIFACTS = os.environ.get("ZORVIK_ARTIFACTS", "")

# How long a test waits for something that normally takes milliseconds;
# generous, because CI machines may be loaded.
PATIENCE = 15.0


def require_sandbox():
    if os.environ.get("ZORVIK_SANDBOX") != "1":
        raise SystemExit("this test must run inside tests/sandbox/zorvik-sandbox")


# The exit status that tells ctest a test was skipped (SKIP_RETURN_CODE).
SKIPPED = 77


def maps_host_root():
    """True when root here is the host's root, as when the sandbox was started
    by root; in the user namespace of an ordinary user, the system's files
    belong to no one that is mapped, and no other account can be made."""
    with open("/proc/self/uid_map") as f:
        return any(line.split()[:2] == ["0", "0"] for line in f)


def wait_until(predicate, timeout=PATIENCE, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


# ---------------------------------------------------------------- X server


# The title of each window this process has read one of, by window id: a
# window that a test finds and closes at once may be gone before another
# reader of its title (a watch of the windows mapped) comes to it.
TITLES_SEEN = {}


class XServer:
    """An Xvfb of its own with one screen of the given size."""

    def __init__(self, width=1920, height=1080):
        self.width, self.height = width, height
        self.number = None
        self.name = None
        self.process = None
        self.display = None

    def start(self):
        # Xvfb picks a free display itself and writes its number to the pipe
        # once it accepts clients: no guessing, no race with a server that is
        # still going away.
        ready, ready_w = os.pipe()
        log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(ready_w), "-screen", "0",
             f"{self.width}x{self.height}x24", "-nolisten", "tcp", "-noreset"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
            pass_fds=(ready_w,))
        os.close(ready_w)
        number = b""
        deadline = time.monotonic() + 4 * PATIENCE
        with os.fdopen(ready, "rb", buffering=0) as pipe:
            while not number.endswith(b"\n"):
                if not select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))[0]:
                    raise AssertionError("timed out waiting for Xvfb")
                chunk = pipe.read(16)
                if not chunk:
                    log.seek(0)
                    raise AssertionError("Xvfb did not start: " + log.read().decode(errors="replace"))
                number += chunk
        log.close()
        self.number = int(number)
        self.name = f":{self.number}"
        self.display = xdisplay.Display(self.name)
        # On a loaded machine a key's release may come later than the
        # autorepeat delay: one press typed twice would be another user.
        self.display.change_keyboard_control(auto_repeat_mode=X.AutoRepeatModeOff)
        self.display.sync()
        os.environ["DISPLAY"] = self.name
        return self

    def stop(self):
        for connection in (_ping_channels.pop(self.name, None), self.display):
            if connection is not None:
                with contextlib.suppress(Exception):
                    connection.close()
        if self.process is not None:
            self.process.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.process.wait(5)
        os.environ.pop("DISPLAY", None)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- windows

    def top_windows(self):
        root = self.display.screen().root
        return root.query_tree().children

    def window_title(self, window):
        try:
            value = window.get_full_property(self.display.intern_atom("_NET_WM_NAME"),
                                             self.display.intern_atom("UTF8_STRING"))
            if value is not None:
                data = value.value
                title = data.decode("utf-8") if isinstance(data, bytes) else str(data)
            else:
                name = window.get_wm_name()
                title = name if isinstance(name, str) else (name.decode("utf-8") if name else "")
        except xerror.XError:
            return ""
        TITLES_SEEN[window.id] = title
        return title

    def is_viewable(self, window):
        try:
            return window.get_attributes().map_state == X.IsViewable
        except xerror.XError:
            return False

    def mapped_windows(self, title=None):
        found = []
        for w in self.top_windows():
            if self.is_viewable(w) and (title is None or self.window_title(w) == title):
                found.append(w)
        return found

    def wait_for_window(self, title, timeout=PATIENCE):
        return wait_until(lambda: (self.mapped_windows(title) or [None])[0], timeout,
                          what=f"window {title!r}")

    def wait_window_gone(self, window, timeout=PATIENCE):
        wait_until(lambda: not self.is_viewable(window), timeout, what="window to disappear")

    def geometry(self, window):
        """(x, y, width, height) of the window on the screen."""
        g = window.get_geometry()
        pos = window.translate_coords(self.display.screen().root, 0, 0)
        return (-pos.x, -pos.y, g.width, g.height)

    def size_hints(self, window):
        return window.get_wm_normal_hints()

    def close(self, window):
        """What a window manager does when the user closes the window."""
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        ev = xevent.ClientMessage(window=window, client_type=protocols,
                                  data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(ev, event_mask=X.NoEventMask)
        self.display.flush()

    def capture(self, window=None):
        """(width, height, pixels) of the whole screen, or of one window."""
        target = window if window is not None else self.display.screen().root
        g = target.get_geometry()
        image = target.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF)
        return g.width, g.height, image.data

    def screenshot(self, path, window=None):
        """Writes a PNG of the whole screen, or of one window."""
        write_png(path, *self.capture(window))


class PingChannel:
    """A connection of its own that sends _NET_WM_PING to windows and reads
    the answers, which a program sends to the root window: apart from the
    test's main connection, so that none of its events are taken or its
    event mask on the root changed."""

    def __init__(self, name):
        self.display = xdisplay.Display(name)
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=X.StructureNotifyMask)
        self.protocols = self.display.intern_atom("WM_PROTOCOLS")
        self.ping = self.display.intern_atom("_NET_WM_PING")
        self.display.sync()
        self.token = 0

    def round_trip(self, window_id, timeout):
        window = self.display.create_resource_object("window", window_id)
        try:
            advertised = window.get_full_property(self.protocols, X.AnyPropertyType)
        except xerror.XError:
            advertised = None
        if advertised is None or self.ping not in advertised.value:
            raise AssertionError(f"window {window_id:#x} does not answer _NET_WM_PING")
        self.token += 1
        window.send_event(xevent.ClientMessage(window=window, client_type=self.protocols,
                                               data=(32, [self.ping, self.token, window_id, 0, 0])),
                          event_mask=X.NoEventMask)
        self.display.flush()
        deadline = time.monotonic() + timeout
        while True:
            while self.display.pending_events():
                event = self.display.next_event()
                if (event.type == X.ClientMessage and event.data[0] == 32
                        and list(event.data[1][:3]) == [self.ping, self.token, window_id]):
                    return
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"window {window_id:#x} did not answer its ping")
            select.select([self.display], [], [], left)

    def close(self):
        self.display.close()


# The ping channel of each running X server, by display name, opened at its
# first ping: the key functions below are given a window only.
_ping_channels = {}


class XServerCase(unittest.TestCase):
    """Tests that share one X server, started for each class of them before
    its first test and stopped after its last; SCREEN is its size."""

    SCREEN = (1920, 1080)
    xserver = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.xserver = XServer(*cls.SCREEN).start()
        cls.addClassCleanup(cls.xserver.stop)


def write_png(path, width, height, bgrx):
    """A 24-bit PNG from X's 32-bit BGRX pixels, with no imaging library."""
    rows = bytearray()
    stride = width * 4
    for y in range(height):
        rows.append(0)
        line = bgrx[y * stride:(y + 1) * stride]
        rgb = bytearray(width * 3)
        rgb[0::3] = line[2::4]
        rgb[1::3] = line[1::4]
        rgb[2::3] = line[0::4]
        rows += rgb

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 6)))
        f.write(chunk(b"IEND", b""))


# ---------------------------------------------------------------- keyboard


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, stdin=subprocess.DEVNULL)


def focus(window):
    xdotool("windowfocus", "--sync", str(window.id))


def focus_handled(window):
    """The input focus on the window, once the X server has put it there
    and the window's program has handled it."""
    focus(window)
    wait_handled(window)


def wait_handled(window, timeout=PATIENCE):
    """Returns once the window's program has handled every event that the
    X server sent it before this call (its map, its expose, its focus): a
    _NET_WM_PING round trip, which Qt answers from its GUI thread in the
    order of the events it reads, having queued what it makes of the
    earlier ones before whatever comes of the keys sent after."""
    name = window.display.get_display_name()
    channel = _ping_channels.get(name)
    if channel is None:
        channel = _ping_channels[name] = PingChannel(name)
    channel.round_trip(window.id, timeout)


def type_text(window, text):
    focus_handled(window)
    xdotool("type", "--delay", "5", "--", text)


def key(window, *keys):
    focus_handled(window)
    xdotool("key", "--delay", "20", *keys)


def answer_box(xserver, answer, title="Внимание!"):
    """Waits for a message box and answers it: 'yes', 'no', 'escape', 'ok' or 'close'."""
    box = xserver.wait_for_window(title)
    if answer == "yes":
        key(box, "alt+y")
    elif answer == "no":
        key(box, "alt+n")
    elif answer == "escape":
        key(box, "Escape")
    elif answer == "ok":
        key(box, "Return")
    elif answer == "close":
        xserver.close(box)
    else:
        raise ValueError(answer)
    xserver.wait_window_gone(box)
    return box


# ---------------------------------------------------------------- programs


class Program:
    """A real program of the kit, started as the user starts it."""

    def __init__(self, name, env=None, args=()):
        """env: variables to set on top of ours; a value of None unsets one."""
        self.name = name
        self.environment = dict(os.environ)
        for variable, value in (env or {}).items():
            if value is None:
                self.environment.pop(variable, None)
            else:
                self.environment[variable] = value
        self.stderr_file = tempfile.TemporaryFile()
        self.process = subprocess.Popen([name, *args], env=self.environment,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr_file)

    def wait(self, timeout=PATIENCE):
        return self.process.wait(timeout)

    def running(self):
        return self.process.poll() is None

    @property
    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()


def _stat(path):
    """(name, state) from a /proc stat file, or None once it is gone."""
    try:
        with open(path, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    end = stat.rindex(b")")
    return stat[stat.index(b"(") + 1:end].decode("utf-8", "replace"), stat[end + 2:end + 3]


def _any_thread_alive(pid):
    """A process whose main thread has ended shows as a zombie while its
    other threads still run and hold its files and sockets (a server killed
    with its thread pool still listens for a moment)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    return any((_stat(f"/proc/{pid}/task/{tid}/stat") or ("", b"Z"))[1] not in (b"Z", b"X")
               for tid in tasks)


@contextlib.contextmanager
def stopped(pid):
    """The process PID stopped (SIGSTOP) while the block runs: every thread
    of it, before the block starts."""
    def all_threads_stopped():
        tasks = os.listdir(f"/proc/{pid}/task")
        return all((_stat(f"/proc/{pid}/task/{tid}/stat") or ("", b""))[1] == b"T"
                   for tid in tasks)

    os.kill(pid, signal.SIGSTOP)
    try:
        wait_until(all_threads_stopped, what=f"process {pid} to stop")
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


def process_names():
    """{pid: name} of every live process of the sandbox: zombies left out,
    once all of their threads have ended."""
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        found = _stat(f"/proc/{entry}/stat")
        if found is None:
            continue
        name, state = found
        if state != b"Z" or _any_thread_alive(entry):
            names[int(entry)] = name
    return names


def pids_named(name):
    return [pid for pid, n in process_names().items() if n == name]


def stop_processes_named(name):
    for pid in pids_named(name):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not pids_named(name), what=f"{name} to end")


# ---------------------------------------------------------------- the kit's windows


class ProgramWindow:
    """A window of one of the kit's programs, driven from the keyboard."""

    TITLE = ""

    def __init__(self, xserver, window):
        self.xserver, self.window = xserver, window

    @classmethod
    def wait(cls, xserver, timeout=PATIENCE):
        """The program's window, once it is mapped."""
        window = xserver.wait_for_window(cls.TITLE, timeout)
        wait_handled(window, timeout)
        return cls(xserver, window)

    def type_address(self, text):
        """Into the address field, which has the focus when the window opens."""
        type_text(self.window, text)

    def erase_last(self):
        """Backspace in the address field."""
        key(self.window, "BackSpace")

    def close(self):
        self.xserver.close(self.window)

    def screenshot(self, path):
        self.xserver.screenshot(path)


class ConsoleWindow(ProgramWindow):
    """The teacher console as a teacher works it. The focus starts in the
    address field and comes back there after Save and after a Start that
    was refused; Tab goes from the field to Start, then to Save, passing over
    a disabled button; while the service runs, Stop alone takes the focus."""

    TITLE = "Zorvik Учитель"

    def press_save(self):
        """From the field, with an address of eight characters or more
        typed (Save is enabled from more than seven on)."""
        key(self.window, "Tab", "Tab", "space")

    def press_start(self):
        """From the field."""
        key(self.window, "Tab", "space")

    def press_stop(self):
        """While the service runs."""
        key(self.window, "space")

    def press_start_from_save(self):
        """With the focus left on Save by its question answered otherwise
        than Yes: Start is one back."""
        key(self.window, "shift+Tab", "space")

    def press_save_from_start(self):
        """With the focus left on Start by its question answered otherwise
        than Yes, and an address of eight characters or more typed."""
        key(self.window, "Tab", "space")

    def save_address(self, text):
        """The address typed and saved, its question answered Yes."""
        self.type_address(text)
        self.press_save()
        answer_box(self.xserver, "yes")

    def start_service(self):
        """Start, Yes to its question, OK to the box that says how it went."""
        self.press_start()
        answer_box(self.xserver, "yes")
        answer_box(self.xserver, "ok")

    def stop_service(self):
        """Stop, Yes to its question, OK to the box that says how it went."""
        self.press_stop()
        answer_box(self.xserver, "yes")
        answer_box(self.xserver, "ok")


# What the launcher starts once it has probed the teacher PC: the page in a
# browser's application window, or the error picture.
ERROR_PICTURE = os.path.join(STUDENT_DIR, "img", "error.png")
MUPDF_ARGS = ["-r", "128", ERROR_PICTURE]


def chromium_args(teacher_pc):
    """chromium's arguments for the teacher PC's stored address or name."""
    return [f"--app=http://{teacher_pc}:8000/", "--window-size=1280,800"]


class LauncherWindow(ProgramWindow):
    """The student launcher's window, shown while no teacher address is
    stored: the focus in the field, Tab from there to its one button, enabled
    from six characters on."""

    TITLE = "Zorvik Ученик"

    def press_save(self):
        """From the field, with an address of six characters or more typed."""
        key(self.window, "Tab", "space")

    def save_address(self, text):
        """The address typed and saved, its question answered Yes."""
        self.type_address(text)
        self.press_save()
        answer_box(self.xserver, "yes")


# ---------------------------------------------------------------- network


def port_open(port=8000, host="127.0.0.1"):
    """True when a TCP connection to the port is taken, that is when
    something listens on it; the connection is closed at once, unused."""
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex((host, port)) == 0


def http_get(path="/", port=8000, host="127.0.0.1", method="GET", body=None, headers=None,
             timeout=10):
    """(status, headers dict with lower-case names, body) of one request on
    a connection of its own."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data
    finally:
        conn.close()


# ---------------------------------------------------------------- stand-ins


class SiteServer:
    """A Python HTTP server in this process that records every request path
    and answers each with a fixed status and body. With a log file it also
    appends a line "CLIENT_ADDRESS PATH" per request, flushed at once, for a
    test that runs it in another process."""

    def __init__(self, port, status=200, body=b"<html><body>site</body></html>",
                 host="127.0.0.1", log_path=None):
        self.requests = []
        self._log = open(log_path, "a", buffering=1) if log_path else None
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server._record(self.client_address[0], self.path)
                self.send_response(status)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def _record(self, client, path):
        with self._lock:
            self.requests.append(path)
            if self._log is not None:
                self._log.write(f"{client} {path}\n")

    def stop(self):
        """Idempotent, so that a cleanup may call it again."""
        if self.thread.is_alive():
            self.httpd.shutdown()
            self.httpd.server_close()
            self.thread.join(5)
        if self._log is not None:
            self._log.close()
            self._log = None




# A stand-in's environment as it was given to the program (Python itself may
# change os.environ): a line of Python for the scripts below.
RECORDED_ENVIRONMENT = ("dict(v.split('=', 1) for v in open('/proc/self/environ', 'rb').read()"
                        ".decode('utf-8', 'replace').split('\\0') if '=' in v)")


class Recorder:
    """Stand-ins for outside programs that record the calls they get.

    Each stand-in appends one JSON line (its argv without the name, the time,
    its standard input and its environment) to DIR/NAME.log, runs the lines
    of Python it was given (where `record(extra)` appends another line and
    `argv` is its argument vector), then stays alive like the real program
    would, until killed, or ends.
    """

    def __init__(self, names=("chromium", "mupdf"), linger=True, directory=None):
        self.dir = directory or tempfile.mkdtemp(prefix="zorvik-standins-")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin, exist_ok=True)
        for name in names:
            self.add(name, linger)

    def log(self, name):
        return os.path.join(self.dir, name + ".log")

    def add(self, name, linger=True, then=""):
        script = ("#!/usr/bin/python3\n"
                  "import json, os, sys, time\n"
                  "argv = sys.argv[1:]\n"
                  "def record(extra):\n"
                  f"    with open({self.log(name)!r}, 'a') as f:\n"
                  "        f.write(json.dumps({'argv': argv, 'time': time.time(), **extra})"
                  " + '\\n')\n"
                  "record({'stdin_tty': os.isatty(0), 'stdin': os.path.realpath('/proc/self/fd/0'),"
                  f" 'env': {RECORDED_ENVIRONMENT}}})\n"
                  + then
                  + ("time.sleep(600)\n" if linger else ""))
        write_bytes(os.path.join(self.bin, name), script.encode(), 0o755)

    def add_fetching_browser(self, name="chromium"):
        """A browser that records its call, loads the page of its --app=
        argument as a browser would and records what it got: a line with
        "page", holding the status and the body, or the error."""
        self.add(name, linger=False, then=(
            "import urllib.request\n"
            "url = next((a[len('--app='):] for a in argv if a.startswith('--app=')), '')\n"
            "try:\n"
            f"    with urllib.request.urlopen(url, timeout={PAGE_FETCH_TIMEOUT}) as r:\n"
            "        page = {'status': r.status, 'body': r.read().decode('utf-8', 'replace')}\n"
            "except Exception as e:\n"
            "    page = {'error': str(e)}\n"
            "record({'page': page})\n"))

    def calls(self, name):
        """Every call NAME got, in order (a fetching browser's pages left out)."""
        return [line for line in self._lines(name) if "page" not in line]

    def pages(self, name="chromium"):
        """What a fetching browser got, a page or an error per call."""
        return [line["page"] for line in self._lines(name) if "page" in line]

    def _lines(self, name):
        path = self.log(name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def forget(self):
        """Clears what every stand-in recorded."""
        for entry in os.listdir(self.dir):
            if entry.endswith(".log"):
                os.remove(os.path.join(self.dir, entry))

    def env(self):
        return {"PATH": self.bin + os.pathsep + os.environ["PATH"]}


# How long a fetching browser waits for the page.
PAGE_FETCH_TIMEOUT = 10


# ---------------------------------------------------------------- desktop session

# The staged `cmake --install` the sandbox runs the programs from.
STAGE = os.environ.get("ZORVIK_STAGE", "")
# The entry that every desktop login on the teacher PC runs.
AUTOSTART_ENTRY = "/etc/xdg/autostart/zorvik-restore.desktop"
# The escapes of a desktop entry's string values, and the characters that a
# backslash escapes inside a quoted argument of Exec=.
ENTRY_STRING_ESCAPES = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
EXEC_QUOTED_ESCAPES = '"`$\\'


def desktop_entry(path):
    """The keys of a desktop entry file's [Desktop Entry] group."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return dict(parser["Desktop Entry"])


def exec_argv(value):
    """The argument vector a desktop session makes of an Exec= value, by the
    desktop entry rules and with no shell: the string escapes first, then
    arguments split at blanks, double-quoted ones taken whole with \\ before
    ", `, $ and \\ escaping them. An autostart entry is given no files or
    addresses, so a field code other than %% is refused."""
    text, i = "", 0
    while i < len(value):
        if value[i] == "\\" and value[i + 1:i + 2] in ENTRY_STRING_ESCAPES:
            text += ENTRY_STRING_ESCAPES[value[i + 1]]
            i += 2
        else:
            text += value[i]
            i += 1
    argv, argument, started, quoted, i = [], "", False, False, 0
    while i < len(text):
        c, following = text[i], text[i + 1:i + 2]
        if quoted and c == "\\" and following and following in EXEC_QUOTED_ESCAPES:
            argument += following
            i += 1
        elif c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started:
                argv.append(argument)
            argument, started = "", False
        elif c == "%" and not quoted:
            if following != "%":
                raise AssertionError(f"field code %{following} in Exec={value}")
            argument, started = argument + "%", True
            i += 1
        else:
            argument, started = argument + c, True
        i += 1
    if quoted:
        raise AssertionError(f"unterminated quote in Exec={value}")
    if started:
        argv.append(argument)
    return argv


def autostart_command(root=None):
    """The installed autostart entry's command as a login runs it: the
    argument vector of its Exec= line, the program found on PATH. The entry
    is the staged one unless another root is given ("/" once a package put
    it in place)."""
    entry = desktop_entry((STAGE if root is None else root.rstrip("/")) + AUTOSTART_ENTRY)
    if entry.get("Type") != "Application" or entry.get("Hidden") == "true":
        raise AssertionError(f"a session would not run {AUTOSTART_ENTRY}: {entry}")
    argv = exec_argv(entry["Exec"])
    if not argv or shutil.which(argv[0]) is None:
        raise AssertionError(f"no program for Exec={entry['Exec']} on PATH")
    return argv


def chromium_flags(user_data_dir):
    """Flags for the real Chromium in a closed sandbox, with no window manager."""
    flags = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", f"--user-data-dir={user_data_dir}"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to start as root without it
    return flags


def artifact_path(name):
    """Where a test leaves a file for people to look at, or None."""
    if not ARTIFACTS:
        return None
    os.makedirs(ARTIFACTS, exist_ok=True)
    return os.path.join(ARTIFACTS, name)


def main():
    require_sandbox()
    # Sockets and files of finished X connections and programs are closed by
    # the interpreter; their warnings would only bury real failures.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)


def main_as_host_root(why_root):
    """main() of a test that needs the host's root: in the sandbox of an
    ordinary user it is skipped (SKIPPED), saying why."""
    require_sandbox()
    if not maps_host_root():
        print(f"{os.path.basename(sys.argv[0])}: skipped: the sandbox was started by an "
              f"ordinary user, {why_root}; run it as root (CI does)", file=sys.stderr)
        sys.exit(SKIPPED)
    main()
