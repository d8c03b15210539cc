#!/usr/bin/python3
"""How zorvik-httpd ends a connection it closes: the answer arrives whole,
the server's FIN right behind it, and the TIME_WAIT that a closed TCP
connection leaves is the server's, not the client's (a classroom of clients,
or a load generator, would otherwise pay for every one).

Runs only inside tests/sandbox/zorvik-sandbox (private network, /tmp and PIDs).
"""

import socket
import subprocess
import time

from zorvik_testkit import PATIENCE, wait_until
from httpdkit import PAGE, PORT, ServedTreeTest, main, parse_head

IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)

# Connections per row, each from the row's own client address.
CONNECTIONS = 20
# The server's FIN follows its answer at once, not after some timeout.
FIN_AFTER_ANSWER = 0.5
# Larger than what a loopback socket takes in one write, smaller than the
# largest reply the server keeps whole in memory.
LARGE_SIZE = 200 * 1024
LARGE = bytes(range(256)) * (LARGE_SIZE // 256)


# What the server reads at most at once: a request of exactly this size is
# taken whole by one read, and what follows it is still in the kernel.
READ_CHUNK = 2048
# Bytes sent after the request: unread, they would make the server's close a
# reset, which may destroy the answer in the client's buffer before it is read.
AFTER = b"X" * 100


def asking(target, *fields, version=b"HTTP/1.1"):
    return (b"GET " + target + b" " + version + b"\r\nHost: teacher\r\n" +
            b"".join(f + b"\r\n" for f in fields) + b"\r\n")


def padded_to(size, *fields):
    """A GET of "/" with FIELDS and a padding field, exactly SIZE bytes."""
    bare = asking(b"/", *fields, b"X-Pad: ")
    return asking(b"/", *fields, b"X-Pad: " + b"p" * (size - len(bare)))


ONE_READ = padded_to(READ_CHUNK, b"Connection: close")

# (name, request, expected status, expected body, bytes read at a time)
ROWS = [
    ("Connection: close", asking(b"/", b"Connection: close"), 200, PAGE, 65536),
    ("HTTP/1.0", asking(b"/", version=b"HTTP/1.0"), 200, PAGE, 65536),
    ("a request of exactly one read", ONE_READ, 200, PAGE, 65536),
    ("bytes read together with the request", asking(b"/", b"Connection: close") + AFTER, 200,
     PAGE, 65536),
    ("HTTP/1.0, bytes read together with the request",
     asking(b"/", version=b"HTTP/1.0") + AFTER, 200, PAGE, 65536),
    ("bytes still in the kernel after a read that took the request whole", ONE_READ + AFTER,
     200, PAGE, 65536),
    ("a refusal", asking(b"/", b"Transfer-Encoding: chunked") + b"0\r\n\r\n", 400, None, 65536),
    ("a reply larger than the socket takes at once, read slowly",
     asking(b"/large.bin", b"Connection: close"), 200, LARGE, 4096),
]


def time_waits():
    """[(local, peer)] of the sockets in TIME_WAIT in this network namespace."""
    listing = subprocess.run(["ss", "-tanH", "state", "time-wait"], capture_output=True,
                             check=True, timeout=PATIENCE).stdout.decode()
    found = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            found.append((fields[-2], fields[-1]))
    return found


def exchange(address, request, chunk):
    """(answer bytes, seconds from the answer's last byte to the FIN, end)."""
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.settimeout(PATIENCE)
    s.bind((address, 0))
    s.connect(("127.0.0.1", PORT))
    with s:
        s.sendall(request)
        raw, last_data = b"", time.monotonic()
        while True:
            try:
                data = s.recv(chunk)
            except ConnectionResetError:
                return raw, None, "RST"
            if not data:
                return raw, time.monotonic() - last_data, "FIN"
            raw += data
            last_data = time.monotonic()
            if chunk < 65536:
                time.sleep(0.001)


class ConnectionEndTest(ServedTreeTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tree.write("large.bin", LARGE)
        # Unchanged long enough to be kept and sent whole from memory.
        time.sleep(2.1)

    def test_closing_answers_end_in_the_servers_fin_and_time_wait(self):
        for row, (name, request, status, body, chunk) in enumerate(ROWS):
            address = f"127.0.5.{row + 1}"
            with self.subTest(name):
                for _ in range(CONNECTIONS):
                    raw, fin_after, end = exchange(address, request, chunk)
                    got_status, headers, got_body = parse_head(raw)
                    self.assertEqual((got_status, end), (status, "FIN"))
                    self.assertEqual(headers.get("connection"), "close")
                    self.assertEqual(len(got_body), int(headers["content-length"]))
                    if body is not None:
                        self.assertEqual(got_body, body)
                    self.assertLess(fin_after, FIN_AFTER_ANSWER)
                # The server closed first: the TIME_WAITs are on its side.
                wait_until(lambda: sum(peer.startswith(address + ":")
                                       for _, peer in time_waits()) >= CONNECTIONS,
                           what="the server's side of each connection in TIME_WAIT")
                waits = time_waits()
                self.assertEqual(sum(local == f"127.0.0.1:{PORT}" and peer.startswith(address + ":")
                                     for local, peer in waits), CONNECTIONS)
                self.assertEqual([w for w in waits if w[0].startswith(address + ":")], [])
        self.assertServerAnswers()


if __name__ == "__main__":
    main()
