#!/usr/bin/python3
"""The lesson scripts/run-classroom plays, in a sandbox as it starts it: its
three screenshots, and those of the last good lesson kept when one fails.

Runs outside the sandbox: it starts a sandbox for each lesson, since a lesson
leaves the service running.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("ZORVIK_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..")
STAGE = os.environ.get("ZORVIK_STAGE", "")
SANDBOX = os.path.join(SOURCE_DIR, "tests", "sandbox", "zorvik-sandbox")
LESSON = os.path.join(SOURCE_DIR, "scripts", "classroom.py")
LIB = os.path.join(SOURCE_DIR, "tests", "lib")
SCREENSHOTS = ("teacher-saved.png", "teacher-started.png", "student.png")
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

    def play(self, path_first=None):
        env = dict(os.environ, ZORVIK_ARTIFACTS=self.out, PYTHONPATH=LIB,
                   PYTHONDONTWRITEBYTECODE="1")
        inner = ["/usr/bin/python3", LESSON]
        if path_first:
            inner = ["/bin/sh", "-c", 'PATH="$0:$PATH" exec "$@"', path_first, *inner]
        return subprocess.run([SANDBOX, "--stage", STAGE, "--keep", self.out, "--", *inner],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=PATIENCE)

    def contents(self):
        found = {}
        for name in os.listdir(self.out):
            with open(os.path.join(self.out, name), "rb") as f:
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


if __name__ == "__main__":
    if not STAGE:
        sys.exit("test_lesson.py: ZORVIK_STAGE names no staged install")
    unittest.main(verbosity=2, argv=sys.argv[:1])
