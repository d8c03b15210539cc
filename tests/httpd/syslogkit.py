"""A stand-in for the system log inside tests/sandbox/zorvik-sandbox: a
datagram socket bound at /dev/log, as journald and rsyslog bind theirs, from
which a test reads the lines that programs send with syslog(3).

The sandbox's /dev is the host's: its /dev/log (where there is one) leads to
the host's journal, and nothing may be made there. So /dev first becomes a
tmpfs of the sandbox's own mount namespace with the devices the tests use
bound back.
"""

import os
import re
import socket
import subprocess
import time

from zorvik_testkit import PATIENCE

LOG_PATH = "/dev/log"
# Bound back from the host's /dev into the private one.
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
TREES = ("pts", "shm")
LINKS = {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
         "stderr": "/proc/self/fd/2", "ptmx": "pts/ptmx"}

# "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT", as syslog(3) sends a line ([PID]
# with LOG_PID only).
LINE = re.compile(rb"<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) "
                  rb"([^\[:]+)(?:\[(\d+)\])?: (.*)", re.DOTALL)


def private_dev():
    """Gives this sandbox a /dev of its own, once per process."""
    if os.path.ismount("/dev") and os.path.exists("/dev/.zorvik-private"):
        return
    host = os.open("/dev", os.O_PATH | os.O_DIRECTORY)
    try:
        old = f"/proc/{os.getpid()}/fd/{host}"

        def mount(*args):
            subprocess.run(["mount", "--no-canonicalize", *args], check=True, timeout=PATIENCE)

        mount("-t", "tmpfs", "-o", "mode=0755", "zorvik-dev", "/dev")
        for name in DEVICES:
            open(f"/dev/{name}", "w").close()
            mount("--bind", f"{old}/{name}", f"/dev/{name}")
        for name in TREES:
            os.mkdir(f"/dev/{name}")
            mount("--rbind", f"{old}/{name}", f"/dev/{name}")
        for name, target in LINKS.items():
            os.symlink(target, f"/dev/{name}")
        open("/dev/.zorvik-private", "w").close()
    finally:
        os.close(host)


class LogLine:
    def __init__(self, raw):
        found = LINE.fullmatch(raw)
        if found is None:
            raise AssertionError(f"not a syslog line: {raw!r}")
        self.raw = raw
        self.priority = int(found.group(1))
        self.stamp = found.group(2).decode()
        self.tag = found.group(3).decode()
        self.pid = None if found.group(4) is None else int(found.group(4))
        self.text = found.group(5).decode("utf-8")

    def __repr__(self):
        return f"LogLine({self.raw!r})"


class LogSocket:
    """The socket at /dev/log while it is open; read() takes what came."""

    def __init__(self):
        private_dev()
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(LOG_PATH)
        # Programs run as other accounts log too.
        os.chmod(LOG_PATH, 0o666)
        self.lines = []

    def close(self):
        self.socket.close()
        os.unlink(LOG_PATH)

    def read(self, timeout=0.0):
        """The lines that came, waiting up to `timeout` for the first."""
        self.socket.settimeout(timeout)
        came = []
        try:
            while True:
                came.append(LogLine(self.socket.recv(65536)))
                self.socket.settimeout(0)
        except (BlockingIOError, socket.timeout):
            pass
        self.lines += came
        return came

    def wait_for(self, text, timeout=PATIENCE):
        """The first line (since the socket opened) whose text matches `text`."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines:
                if re.fullmatch(text, line.text):
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no log line {text!r} in {[l.text for l in self.lines]}")
            self.read(min(left, 0.2))

    def texts(self):
        return [line.text for line in self.lines]
