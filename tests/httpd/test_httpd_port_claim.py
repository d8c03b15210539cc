#!/usr/bin/python3
"""zorvik-httpd's claim on its port against another local account: only
holding the port itself keeps the server out, so "Address already in use"
always means that something listens there, and no socket of another account
ever joins the server's listening group.

Needs a second account: as root in the sandbox, uid OTHER_USER; in the
sandbox of an ordinary user there is no other account, and it is skipped.
Runs only inside tests/sandbox/zorvik-sandbox.
"""

import os
import subprocess
import sys

from zorvik_testkit import PATIENCE, SKIPPED, http_get, require_sandbox
from httpdkit import (PORT, PortTest, Server, can_become, listeners, main, raw_exchange,
                      request_line)

# The other account: anyone but root.
OTHER_USER = 65534
# Fetches that must all reach the one server that listens.
FETCHES = 20

# Holds a socket as another account until a line arrives on its stdin:
# "unix NAME" binds the abstract Unix socket NAME, "tcp" a TCP socket on
# 0.0.0.0:PORT with SO_REUSEADDR and SO_REUSEPORT that listens. Prints
# "held" or the error.
HOLDER = """
import socket, sys
kind, port = sys.argv[1], int(sys.argv[2])
try:
    if kind == "unix":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind("\\0" + sys.argv[3])
    else:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("0.0.0.0", port))
        s.listen(16)
except OSError as e:
    print(e.strerror, flush=True)
    sys.exit(1)
print("held", flush=True)
sys.stdin.readline()
"""

AS_OTHER = {"user": OTHER_USER, "group": OTHER_USER, "extra_groups": []}


class OtherAccountHolder:
    """A socket held by a process of the other account."""

    def __init__(self, *args):
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER] + list(args),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        **AS_OTHER)
        self.said = self.process.stdout.readline().decode().strip()

    def close(self):
        self.process.communicate(b"\n", timeout=PATIENCE)


class PortClaimTest(PortTest):

    def setUp(self):
        super().setUp()
        self.pages = {}

    def start(self, name, **kwargs):
        root, page = self.page_root(name)
        self.pages[page] = name
        server = Server(root, **kwargs)
        self.addCleanup(server.kill)
        return server

    def hold(self, *args):
        holder = OtherAccountHolder(*args)
        self.addCleanup(holder.close)
        return holder

    def assertAllReach(self, name):
        for _ in range(FETCHES):
            status, _, body = raw_exchange(request_line(b"/"))
            self.assertEqual((status, self.pages.get(body)), (200, name))

    def test_names_another_account_binds_keep_no_server_out(self):
        # Any local account may bind any free abstract Unix socket name.
        for name in ("zorvik-httpd/tcp-port/8000", "zorvik-httpd", "zorvik-httpd/8000"):
            self.assertEqual(self.hold("unix", str(PORT), name).said, "held", name)
        server = self.start("ours")
        server.wait_listening()
        self.assertAllReach("ours")
        self.assertEqual(server.stop(), 0)
        self.assertEqual(server.error_output(), b"")

    def test_another_account_cannot_join_the_servers_group(self):
        server = self.start("ours")
        server.wait_listening()
        # The kernel forms SO_REUSEPORT groups of one user's sockets only.
        self.assertEqual(self.hold("tcp", str(PORT)).said, "Address already in use")
        # A second server, of the other account, gives up with its one line.
        self.assertFailedToListen(self.start("theirs", user=OTHER_USER))
        self.assertAllReach("ours")
        self.assertEqual({pid for _, _, pids in listeners() for pid in pids}, {server.pid})
        self.assertEqual(server.stop(), 0)

    def test_a_port_another_account_listens_on_is_in_use(self):
        theirs = self.start("theirs", user=OTHER_USER)
        theirs.wait_listening()
        # "Address already in use" is the truth: the port answers, with theirs.
        self.assertFailedToListen(self.start("ours"))
        self.assertAllReach("theirs")
        self.assertEqual(http_get("/")[0], 200)
        self.assertEqual(theirs.stop(), 0)


if __name__ == "__main__":
    require_sandbox()
    if not can_become(OTHER_USER):
        print(f"{os.path.basename(sys.argv[0])}: skipped: needs a second account (uid "
              f"{OTHER_USER}), which only root's sandbox has; run it as root (CI does)",
              file=sys.stderr)
        sys.exit(SKIPPED)
    main()
