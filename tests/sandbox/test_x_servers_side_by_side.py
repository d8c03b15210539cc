#!/usr/bin/python3
"""Sandboxes started side by side each get their X server.

Every sandbox's Xvfb has display :0, and Xvfb started by root compiles its
keymap into /var/lib/xkb/server-0.xkm and deletes it once read: sandboxes that
shared that directory failed at random with "XKB: Failed to compile keymap".
Twelve sandboxes are set up, then all start their X server at the same moment;
three rounds.

Runs outside the sandbox: it starts the sandboxes itself.
"""

import os
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get("ZORVIK_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..")
SANDBOX = os.path.join(SOURCE_DIR, "tests", "sandbox", "zorvik-sandbox")
LIB = os.path.join(SOURCE_DIR, "tests", "lib")

SANDBOXES = 12
ROUNDS = 3
# Each sandbox waits until its standard input closes, so that the X servers
# start together, then starts one and draws on it.
INNER = """
import sys
from zorvik_testkit import XServer
sys.stdin.read()
with XServer(320, 240) as screen:
    screen.display.screen().root.get_geometry()
print("display", screen.number)
"""
# Setting up a sandbox and starting an X server take well under a second each.
PATIENCE = 120


class XServersSideBySide(unittest.TestCase):
    def test_every_sandbox_gets_its_x_server(self):
        env = dict(os.environ, PYTHONPATH=LIB, PYTHONDONTWRITEBYTECODE="1")
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                gate, opener = os.pipe()
                sandboxes = [subprocess.Popen([SANDBOX, "--", "/usr/bin/python3", "-c", INNER],
                                              stdin=gate, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, env=env)
                             for _ in range(SANDBOXES)]
                os.close(gate)
                os.close(opener)
                failures = []
                for number, sandbox in enumerate(sandboxes, 1):
                    out, err = sandbox.communicate(timeout=PATIENCE)
                    if sandbox.returncode != 0 or not out.startswith(b"display "):
                        failures.append(f"sandbox {number}: status {sandbox.returncode}: "
                                        + err.decode(errors="replace").strip())
                self.assertEqual(failures, [], "\n".join(failures))


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
