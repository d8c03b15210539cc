#!/usr/bin/python3
"""The lesson scripts/run-classroom plays, in a sandbox as it starts it: its
three screenshots, those of the last good lesson kept when one fails, and a
lesson that a signal ends ending with the command and leaving nothing behind.

Runs outside the sandbox: it starts a sandbox for each lesson, since a lesson
leaves the service running.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("ZORVIK_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..")
STAGE = os.environ.get("ZORVIK_STAGE", "")
SANDBOX = os.path.join(SOURCE_DIR, "tests", "sandbox", "zorvik-sandbox")
LESSON = os.path.join(SOURCE_DIR, "scripts", "classroom.py")
LIB = os.path.join(SOURCE_DIR, "tests", "lib")
sys.path[:0] = [LIB, os.path.dirname(LESSON)]
from classroom import SCREENSHOTS  # noqa: E402 (found on the path set just above)

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# A lesson takes some 10 s: two X servers, the console, the launcher, Chromium.
PATIENCE = 180
# A launcher that cannot start, first on PATH inside the sandbox.
FAILING_LAUNCHER = "#!/bin/sh\necho 'zorvik-student: cannot start' >&2\nexit 1\n"


class Lesson(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="zorvik-lesson-out-")
        self.addCleanup(shutil.rmtree, self.out)
        # The screenshots of an earlier good lesson.
        self.earlier = {name: PNG_SIGNATURE + f"earlier {name}".encode() for name in SCREENSHOTS}
        for name, data in self.earlier.items():
            with open(os.path.join(self.out, name), "wb") as f:
                f.write(data)

    def command(self, path_first=None):
        inner = ["/usr/bin/python3", LESSON]
        if path_first:
            inner = ["/bin/sh", "-c", 'PATH="$0:$PATH" exec "$@"', path_first, *inner]
        return [SANDBOX, "--stage", STAGE, "--keep", self.out, "--", *inner]

    def environment(self):
        return dict(os.environ, ZORVIK_ARTIFACTS=self.out, PYTHONPATH=LIB,
                    PYTHONDONTWRITEBYTECODE="1", PYTHONUNBUFFERED="1")

    def play(self, path_first=None):
        return subprocess.run(self.command(path_first), env=self.environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=PATIENCE)

    def contents(self):
        found = {}
        for name in os.listdir(self.out):
            path = os.path.join(self.out, name)
            if os.path.isdir(path):  # a lesson's own, left behind
                found[name] = "a directory"
                continue
            with open(path, "rb") as f:
                found[name] = f.read()
        return found

    def test_a_lesson_replaces_the_screenshots_once_it_has_all(self):
        result = self.play()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        found = self.contents()
        self.assertEqual(sorted(found), sorted(SCREENSHOTS))
        for name, data in found.items():
            self.assertTrue(data.startswith(PNG_SIGNATURE), name)
            self.assertGreater(len(data), 1000, name)
            self.assertNotEqual(data, self.earlier[name], name)

    def test_a_failed_lesson_keeps_the_last_good_screenshots(self):
        # The console's screenshots are taken by then; the student's never is.
        stand_ins = tempfile.mkdtemp(prefix="zorvik-lesson-bin-")
        self.addCleanup(shutil.rmtree, stand_ins)
        launcher = os.path.join(stand_ins, "zorvik-student")
        with open(launcher, "w") as f:
            f.write(FAILING_LAUNCHER)
        os.chmod(launcher, 0o755)
        result = self.play(path_first=stand_ins)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("teacher: service started", result.stdout)
        self.assertIn("classroom: zorvik-student ended with status 1: zorvik-student: cannot start",
                      result.stderr)
        self.assertEqual(self.contents(), self.earlier)

    def test_a_signal_ends_the_lesson_with_its_command_and_leaves_nothing_behind(self):
        # name: which process gets SIGTERM once the console's screenshots are
        # taken, the student's still to come
        for name, is_target in (
                ("the command that runs the lesson", lambda pid, argv: pid == self.command_pid),
                ("the lesson itself", lambda pid, argv: argv[:2] == ["/usr/bin/python3", LESSON])):
            with self.subTest(name):
                self.setUp()
                process = subprocess.Popen(self.command(), env=self.environment(),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
                self.command_pid = process.pid
                try:
                    self.wait_for_line(process.stdout, b"teacher: service started")
                    running = processes_below(process.pid)
                    targets = [pid for pid, (argv, _) in running.items() if is_target(pid, argv)]
                    self.assertEqual(len(targets), 1, running)
                    os.kill(targets[0], signal.SIGTERM)
                    self.assertEqual(process.wait(PATIENCE), 128 + signal.SIGTERM)
                finally:
                    process.kill()
                    process.wait()
                    process.stdout.close()
                still = {pid: argv for pid, (argv, started) in running.items()
                         if process_started(pid) == started}
                self.assertEqual(still, {})
                self.assertEqual(self.contents(), self.earlier)

    def wait_for_line(self, stream, words):
        seen = b""
        deadline = time.monotonic() + PATIENCE
        while words not in seen:
            ready, _, _ = select.select([stream], [], [], max(0, deadline - time.monotonic()))
            data = os.read(stream.fileno(), 4096) if ready else b""
            self.assertTrue(data, f"no {words!r} in the lesson's output: {seen!r}")
            seen += data


def process_started(pid):
    """When process pid started (clock ticks since boot), None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (FileNotFoundError, ProcessLookupError):
        return None


def processes_below(top):
    """{pid: (argument vector, start)} of top and every process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
    below = {top}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in below and pid not in below:
                below.add(pid)
                grew = True
    found = {}
    for pid in below:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
        except (FileNotFoundError, ProcessLookupError):
            continue
        started = process_started(pid)
        if started is not None:
            found[pid] = (argv, started)
    return found


if __name__ == "__main__":
    if not STAGE:
        sys.exit("test_lesson.py: ZORVIK_STAGE names no staged install")
    unittest.main(verbosity=2, argv=sys.argv[:1])
