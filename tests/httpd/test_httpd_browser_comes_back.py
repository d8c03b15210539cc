#!/usr/bin/python3
"""A student's browser that asks for the teacher's page while it is empty
(nothing written in it yet, or cut by a writer that died) comes back for it
by itself and lands on the test once the page is written: the real
zorvik-httpd and the real Chromium, headless.

Headless Chromium prints nothing when it follows a page, so a relay in front
of the server notes what the browser asks and what it is answered, and a
stand-in test site notes the browser's arrival. Runs only inside
tests/sandbox/zorvik-sandbox.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest

import redirectpage
from zorvik_testkit import PATIENCE, SiteServer, chromium_flags, wait_until
from consolewrite import write_in_place
from httpdkit import PORT, DocumentRootTree, Server, main

RELAY_PORT = 8001
SITE_PORT = 9000
TEST_PATH = "/zorvik-test"
# The page as the console writes it, forwarding to the stand-in test site.
TEACHER_PAGE = redirectpage.page(f"http://127.0.0.1:{SITE_PORT}{TEST_PATH}".encode())
# The page forwards after 2 s; Chromium needs well under a second to start
# here, a loaded machine several.
FORWARD_TIMEOUT = 20.0

REQUEST_LINE = re.compile(rb"(?:^|\r\n\r\n)(?:GET|HEAD) (\S+) HTTP/1\.[01]\r\n")
STATUS_LINE = re.compile(rb"HTTP/1\.1 (\d{3}) ")


class LoggingRelay:
    """Listens on RELAY_PORT and passes each connection on to the server,
    noting the paths asked and the statuses answered, in order."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", RELAY_PORT))
        self.lock = threading.Lock()
        self.exchanges = []  # per connection: [paths asked, statuses answered]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # closed
            server = socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE)
            exchange = [[], []]
            with self.lock:
                self.exchanges.append(exchange)
            for source, sink, pattern, log in ((client, server, REQUEST_LINE, exchange[0]),
                                               (server, client, STATUS_LINE, exchange[1])):
                threading.Thread(target=self.pump, args=(source, sink, pattern, log),
                                 daemon=True).start()

    def pump(self, source, sink, pattern, log):
        seen = b""
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                seen += chunk
                found = [m.group(1).decode() for m in pattern.finditer(seen)]
                with self.lock:
                    log[len(log):] = found[len(log):]
                sink.sendall(chunk)
        except OSError:
            pass
        # The other direction ends too; each pump closes the socket it read.
        try:
            sink.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        source.close()

    def answers(self, path):
        """The statuses the server answered PATH with, connection by connection."""
        with self.lock:
            return [int(status) for asked, answered in self.exchanges
                    for got, status in zip(asked, answered) if got == path]

    def close(self):
        self.listener.close()


class BrowserComesBackTest(unittest.TestCase):

    def setUp(self):
        self.tree = DocumentRootTree(page=b"")
        self.addCleanup(self.tree.remove)
        self.server = Server(self.tree.root)
        self.addCleanup(self.server.kill)
        self.server.wait_listening()
        self.site = SiteServer(SITE_PORT, body=b"<html><body>the test</body></html>")
        self.addCleanup(self.site.stop)
        self.relay = LoggingRelay()
        self.addCleanup(self.relay.close)

    def start_chromium(self, url):
        profile = tempfile.mkdtemp(prefix="chromium-profile-", dir="/tmp")
        self.addCleanup(shutil.rmtree, profile, ignore_errors=True)
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)
        chromium = subprocess.Popen([shutil.which("chromium")] + chromium_flags(profile) + [url],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True)

        def stop():
            # The browser and the helpers it started, all in its own session.
            os.killpg(chromium.pid, signal.SIGKILL)
            chromium.wait(PATIENCE)

        self.addCleanup(stop)
        return log

    def test_a_browser_that_finds_the_page_empty_comes_back_for_it(self):
        chromium_log = self.start_chromium(f"http://127.0.0.1:{RELAY_PORT}/")

        def what_happened():
            chromium_log.seek(0)
            return (f"the page was answered {self.relay.answers('/')}, the site saw "
                    f"{self.site.requests}; Chromium said:\n"
                    f"{chromium_log.read()[-3000:].decode(errors='replace')}")

        # Answered while the page is empty, the browser asks again by itself.
        try:
            wait_until(lambda: self.relay.answers("/")[:2] == [503, 503], timeout=FORWARD_TIMEOUT,
                       interval=0.05, what="the browser to ask for the page again")
        except AssertionError:
            raise AssertionError(
                f"the browser did not come back: {what_happened()}") from None
        write_in_place(self.tree.path("index.html"), TEACHER_PAGE)
        try:
            wait_until(lambda: TEST_PATH in self.site.requests, timeout=FORWARD_TIMEOUT,
                       interval=0.1, what="the browser to reach the test site")
        except AssertionError:
            raise AssertionError(
                f"the browser never reached the test: {what_happened()}") from None
        answers = self.relay.answers("/")
        self.assertEqual(answers[-1], 200, what_happened())
        self.assertEqual(set(answers), {503, 200}, what_happened())
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(self.server.error_output(), b"")


if __name__ == "__main__":
    main()
