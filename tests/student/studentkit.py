"""Helpers of the student launcher's end-to-end tests, beside zorvik_testkit.

What these tests need beyond the shared kit: a watch on every window that is
mapped during a run, a recording wrapper around the real curl, the servers
that stand on port 8000, the list of programs a run executed, and a snapshot
of the files a run must not touch.
"""

import collections
import contextlib
import os
import re
import select
import shutil
import struct
import subprocess
import threading

from Xlib import X, display as xdisplay, error as xerror
from Xlib.protocol import rq

import redirectpage
import zorvik_testkit as kit

SETTING = os.path.join(kit.STUDENT_DIR, "setting")
TITLE = kit.LauncherWindow.TITLE
MUPDF_ARGS = kit.MUPDF_ARGS
REAL_CURL = "/usr/bin/curl"
PORT = 8000
chromium_args = kit.chromium_args


def curl_args(address):
    return ["--", f"{address}:8000"]


def launcher_path():
    path = shutil.which("zorvik-student")
    if path is None:
        raise AssertionError("zorvik-student is not on PATH (the staged bin directory)")
    return path


def write_setting(data):
    kit.write_bytes(SETTING, data)


def read_setting():
    return kit.read_bytes(SETTING)


# ---------------------------------------------------------------- stand-ins


class LauncherStandIns(kit.Recorder):
    """Recorders for chromium and mupdf, and a recording wrapper that hands
    over to the real curl; the launcher's PATH holds nothing else but the
    directory of the launcher itself, so that a program left out is missing."""

    def __init__(self, curl=True, linger=True):
        super().__init__(names=("chromium", "mupdf"), linger=linger)
        if curl:
            self.add_curl_wrapper()

    def add_curl_wrapper(self):
        log = os.path.join(self.dir, "curl.log")
        script = ("#!/usr/bin/python3\n"
                  "import json, os, sys\n"
                  f"with open({log!r}, 'a') as f:\n"
                  "    f.write(json.dumps({'argv': sys.argv[1:], 'streams':"
                  " [os.path.realpath(f'/proc/self/fd/{n}') for n in range(3)],"
                  f" 'env': {kit.RECORDED_ENVIRONMENT}}}) + '\\n')\n"
                  f"os.execv({REAL_CURL!r}, ['curl'] + sys.argv[1:])\n")
        kit.write_bytes(os.path.join(self.bin, "curl"), script.encode(), 0o755)

    def env(self):
        return {"PATH": self.bin + os.pathsep + os.path.dirname(launcher_path())}

    def argv(self, name):
        return [call["argv"] for call in self.calls(name)]

    def running(self):
        """The names of the stand-ins of this set that run now, sorted. They
        linger, and the launcher starts them before it ends: once it has
        ended, these are all it started."""
        names = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue  # gone meanwhile
            script = argv[1].decode(errors="replace") if len(argv) > 1 else ""
            if os.path.dirname(script) == self.bin:
                names.append(os.path.basename(script))
        return sorted(names)

    def stop_lingering(self):
        """Ends the stand-ins that stay alive like the real programs."""
        for name in ("chromium", "mupdf"):
            # A Python script's process name is its file name.
            for pid in kit.pids_named(name):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, 9)


# ---------------------------------------------------------------- X windows


class MapWatcher:
    """Records every top-level window that gets mapped on the display, with
    its title, from the moment it is started: a window that is mapped only
    for an instant is seen as well, which polling the window tree could
    miss."""

    def __init__(self, xserver):
        self.display = xdisplay.Display(xserver.name)
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.display.sync()
        self.mapped = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _title(self, window):
        for atom_name in ("_NET_WM_NAME", "WM_NAME"):
            try:
                value = window.get_full_property(self.display.intern_atom(atom_name),
                                                 X.AnyPropertyType)
            except xerror.XError:
                return kit.TITLES_SEEN.get(window.id, "<gone>")
            if value is not None:
                data = value.value
                return data.decode("utf-8", "replace") if isinstance(data, bytes) else str(data)
        return ""

    def _run(self):
        try:
            self._watch()
        except (xerror.ConnectionClosedError, OSError):
            pass  # the X server has gone: nothing more can be mapped

    def _watch(self):
        while not self._stop.is_set():
            readable, _, _ = select.select([self.display.fileno()], [], [], 0.05)
            if readable or self.display.pending_events():
                self._read_events()

    def _read_events(self):
        while self.display.pending_events():
            event = self.display.next_event()
            if event.type == X.MapNotify and not event.override:
                with self._lock:
                    self.mapped.append(self._title(event.window))

    def _ended_clients(self):
        """The X server's clients whose processes have ended: connections
        whose requests the server may not all have read yet."""
        live = kit.process_names()
        return [pid for pid in client_pids(self.display) if pid not in live]

    def titles(self):
        with self._lock:
            return list(self.mapped)

    def stop(self):
        """Every title seen, once the X server has let go of each program
        that has ended: it has then made every map that they asked for, and
        its answer that says so comes after those maps' notices. Idempotent,
        so that a cleanup may call it again."""
        if self._thread.is_alive():
            self._stop.set()
            self._thread.join(5)
            try:
                kit.wait_until(lambda: not self._ended_clients(),
                               what="the X server to let go of the programs that ended")
                self._read_events()
            except (xerror.ConnectionClosedError, OSError):
                pass  # the X server has gone: nothing more can be mapped
            with contextlib.suppress(Exception):
                self.display.close()
        return self.titles()


class _ClientIdValue:
    """One client's answer to X-Resource's QueryClientIds: the client and
    the mask it answers for, then its values (the process id), counted in
    bytes on the wire."""
    structcode = None

    @staticmethod
    def parse_binary(data, display):
        client, mask, size = struct.unpack("=LLL", bytes(data[:12]))
        values = struct.unpack(f"={size // 4}L", bytes(data[12:12 + size]))
        return (client, mask, values), data[12 + size:]


class _QueryClientIds(rq.ReplyRequest):
    _request = rq.Struct(
        rq.Card8("opcode"),
        rq.Opcode(4),  # X-Resource 1.2's QueryClientIds
        rq.RequestLength(),
        rq.LengthOf("specs", 4),
        rq.List("specs", rq.Struct(rq.Card32("client"), rq.Card32("mask"))))
    _reply = rq.Struct(
        rq.ReplyCode(),
        rq.Pad(1),
        rq.Card16("sequence_number"),
        rq.ReplyLength(),
        rq.LengthOf("ids", 4),
        rq.Pad(20),
        rq.List("ids", _ClientIdValue))


def client_pids(display):
    """The process id of each local client of the X server, as X-Resource
    tells it (written here: Debian 11's python3-xlib has no X-Resource)."""
    local_client_pid = 1 << 1
    answer = _QueryClientIds(display=display.display,
                             opcode=display.query_extension("X-Resource").major_opcode,
                             specs=[{"client": 0, "mask": local_client_pid}])
    return [values[0] for _, _, values in answer.ids if values]


# ---------------------------------------------------------------- servers


def write_redirect_page(test_address):
    """The page as the teacher's service serves it, forwarding after 2 s."""
    kit.write_bytes(os.path.join(kit.TEACHER_DIR, "index.html"),
                    redirectpage.page(test_address.encode()))


class KitServer:
    """The kit's own HTTP server on port 8000, serving the teacher data
    directory as the teacher console starts it."""

    def __init__(self):
        program = shutil.which("zorvik-httpd")
        if program is None:
            raise AssertionError("zorvik-httpd is not on PATH (the staged bin directory)")
        self.process = subprocess.Popen([program, kit.TEACHER_DIR + "/", str(PORT)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        kit.wait_until(lambda: kit.port_open(PORT) or self.process.poll() is not None,
                       what="zorvik-httpd on port 8000")
        if self.process.poll() is not None:
            raise AssertionError(f"zorvik-httpd ended with status {self.process.returncode}")

    def stop(self):
        """Idempotent, so that a cleanup may call it again."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
            kit.wait_until(lambda: not kit.port_open(PORT), what="port 8000 to close")


SiteServer = kit.SiteServer


# ---------------------------------------------------------------- runs


def start_launcher(stand_ins, traced_to=None, calls="execve", env=None):
    """The launcher as a student starts it, optionally under strace, which
    records the given system calls of every process and thread of the run
    (by default every program that it executes). strace follows the detached
    programs too and ends only after them: traced runs need stand-ins that do
    not linger. env: as for kit.Program, on top of the stand-ins' PATH."""
    command = launcher_path()
    full_env = {**stand_ins.env(), **(env or {})}
    if traced_to is None:
        return kit.Program(command, env=full_env)
    return kit.Program("/usr/bin/strace", env=full_env,
                       args=["-f", "-qq", "-e", f"trace={calls}", "-o", traced_to, command])


CALL = re.compile(r'^(\d+)\s+(\w+)\((.*)$')
RESUMED = re.compile(r'^(\d+)\s+<\.\.\. (\w+) resumed>(.*)$')
UNFINISHED = " <unfinished ...>"
RESULT = re.compile(r'\)\s+= (-?\d+)')
FIRST_STRING = re.compile(r'^"((?:[^"\\]|\\.)*)"')
Call = collections.namedtuple("Call", "tid name text result")


def traced_calls(trace_path):
    """Every system call of a `strace -f` log as (thread id, name, arguments
    and result as strace wrote them, result as a number or None), in order;
    a call that another thread interrupted is joined with its resumption."""
    calls = []
    pending = {}
    with open(trace_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            call = CALL.match(line)
            resumed = RESUMED.match(line)
            if call:
                tid, name, text = call.groups()
                if text.endswith(UNFINISHED):
                    pending[tid] = (name, text[:-len(UNFINISHED)])
                    continue
            elif resumed and resumed.group(1) in pending:
                tid = resumed.group(1)
                name, start = pending.pop(tid)
                text = start + resumed.group(3)
            else:
                continue  # signals, exits, strace's own notes
            results = RESULT.findall(text)
            calls.append(Call(int(tid), name, text, int(results[-1]) if results else None))
    return calls


def executed_programs(trace_path):
    """The path of every program that a successful execve started, in order."""
    return [FIRST_STRING.match(call.text).group(1) for call in traced_calls(trace_path)
            if call.name == "execve" and call.result == 0]


def file_snapshot(*roots):
    """Every file and directory below the roots with its size, times and mode."""
    snapshot = {}
    for root in roots:
        for directory, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(directory, name)
                with contextlib.suppress(FileNotFoundError):
                    info = os.lstat(path)
                    snapshot[path] = (info.st_size, info.st_mtime_ns, info.st_mode)
    return snapshot
