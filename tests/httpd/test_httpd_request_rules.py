#!/usr/bin/python3
"""zorvik-httpd's request rules end to end: one row per rule, the raw request
bytes, the answer expected and whether the connection stays open after it.

A school's filter or proxy may sit between the students and the server: a
request the server frames differently from such a box must be refused and the
connection closed, so that bytes hidden in its "body" never run as a request.
Runs only inside tests/sandbox/zorvik-sandbox.
"""

import concurrent.futures
import os
import socket
import time
from dataclasses import dataclass, field

from zorvik_testkit import PATIENCE
from httpdkit import (PAGE, PORT, SUB_PAGE, ResponseReader, ServedTreeTest, main, parse_head,
                      read_to_the_end, write_in_place)

# Asked on the same connection after the row's request: answered when the
# connection stayed open, never when it was closed.
FOLLOW_UP = b"GET /sub/ HTTP/1.1\r\nHost: teacher\r\n\r\n"
# Hidden in the body of a refused request; it must never be answered.
SMUGGLED = b"GET /notes.txt HTTP/1.1\r\nHost: teacher\r\n\r\n"
LAST_CHUNK = b"0\r\n\r\n"

# The limits the server keeps: the target and the header section.
TARGET_LIMIT = 8 * 1024
HEADER_LIMIT = 16 * 1024

# A directory whose name a Location must percent-encode, with a page of its own.
ENCODED_DIRECTORY = "~test ä_"
ENCODED_DIRECTORY_PAGE = b"<p>encoded</p>\n"
ENCODED_LOCATION = "/~test%20%C3%A4_/"

KEPT, CLOSED = "kept open", "closed"
# A refused connection is closed with its answer; a server that holds it until
# the idle timeout (5 s) does not close it.
PROMPT_CLOSE = 3.0
# What the server reads at most at once: a request of exactly this size is
# taken whole by one read, and what follows it is still in the kernel.
READ_CHUNK = 2048


def request(*fields, line=b"GET / HTTP/1.1", body=b""):
    return b"\r\n".join((line,) + fields) + b"\r\n\r\n" + body


def host(*fields, line=b"GET / HTTP/1.1", body=b""):
    return request(b"Host: teacher", *fields, line=line, body=body)


def length(data):
    return b"Content-Length: %d" % len(data)


def padded_to(size, *fields):
    """A GET of "/" with FIELDS and a padding field, exactly SIZE bytes."""
    bare = host(*fields, b"X-Pad: ")
    return host(*fields, b"X-Pad: " + b"p" * (size - len(bare)))


def target_of(size):
    """A target of exactly SIZE bytes: the page with a query string."""
    return b"/?" + b"q" * (size - 2)


def header_section_of(size):
    """Fields of 1 KiB or less summing to SIZE bytes with their line ends,
    the final empty line included."""
    fields, left = [b"Host: teacher"], size - len(b"Host: teacher\r\n") - 2
    while left > 0:
        value = min(left - len(b"X-Pad: \r\n"), 1000)
        fields.append(b"X-Pad: " + b"p" * value)
        left -= value + len(b"X-Pad: \r\n")
    return fields


@dataclass
class Rule:
    name: str
    request: bytes
    status: int
    after: str
    headers: dict = field(default_factory=dict)
    body: bytes = None


RULES = [
    # -- framing: no request body, ever
    Rule("Transfer-Encoding chunked", host(b"Transfer-Encoding: chunked", body=LAST_CHUNK),
         400, CLOSED),
    Rule("Transfer-Encoding chunked carrying a request",
         host(b"Transfer-Encoding: chunked", body=LAST_CHUNK + SMUGGLED), 400, CLOSED),
    Rule("Transfer-Encoding it cannot frame", host(b"Transfer-Encoding: gzip", body=SMUGGLED),
         400, CLOSED),
    Rule("Transfer-Encoding in lower case carrying a request",
         host(b"transfer-encoding: chunked", body=LAST_CHUNK + SMUGGLED), 400, CLOSED),
    Rule("Transfer-Encoding with an empty value", host(b"Transfer-Encoding: ", body=SMUGGLED),
         400, CLOSED),
    Rule("Transfer-Encoding on HEAD",
         host(b"Transfer-Encoding: chunked", line=b"HEAD / HTTP/1.1", body=LAST_CHUNK),
         400, CLOSED),
    Rule("Content-Length and Transfer-Encoding, the length short",
         host(length(LAST_CHUNK), b"Transfer-Encoding: chunked", body=LAST_CHUNK + SMUGGLED),
         400, CLOSED),
    Rule("Transfer-Encoding and Content-Length, the length whole",
         host(b"Transfer-Encoding: chunked", length(LAST_CHUNK + SMUGGLED),
              body=LAST_CHUNK + SMUGGLED), 400, CLOSED),
    Rule("two Content-Lengths, zero first",
         host(b"Content-Length: 0", length(SMUGGLED), body=SMUGGLED), 400, CLOSED),
    Rule("two Content-Lengths, zero last",
         host(length(SMUGGLED), b"Content-Length: 0", body=SMUGGLED), 400, CLOSED),
    Rule("two Content-Lengths in different case",
         host(b"content-length: 0", length(SMUGGLED), body=SMUGGLED), 400, CLOSED),
    Rule("two identical Content-Lengths",
         host(b"Content-Length: 5", b"Content-Length: 5", body=b"hello"), 400, CLOSED),
    Rule("two Content-Lengths of zero",
         host(b"Content-Length: 0", b"Content-Length: 0"), 400, CLOSED),
    Rule("Content-Length '5, 5' in one field", host(b"Content-Length: 5, 5", body=b"hello"),
         400, CLOSED),
    Rule("GET with a body", host(b"Content-Length: 5", body=b"hello"), 400, CLOSED),
    Rule("GET with a body that is a request", host(length(SMUGGLED), body=SMUGGLED),
         400, CLOSED),
    Rule("HEAD with a body", host(b"Content-Length: 5", line=b"HEAD / HTTP/1.1", body=b"hello"),
         400, CLOSED),
    Rule("Content-Length of 20 digits", host(b"Content-Length: " + b"9" * 20), 400, CLOSED),
    Rule("Content-Length not a number", host(b"Content-Length: five"), 400, CLOSED),
    Rule("negative Content-Length", host(b"Content-Length: -1"), 400, CLOSED),
    Rule("GET with Content-Length 0", host(b"Content-Length: 0"), 200, KEPT, body=PAGE),
    Rule("HEAD with Content-Length 0", host(b"Content-Length: 0", line=b"HEAD / HTTP/1.1"),
         200, KEPT, body=b""),

    # -- Host
    Rule("HTTP/1.1 without Host", request(), 400, CLOSED),
    Rule("two Host fields", host(b"Host: teacher"), 400, CLOSED),
    Rule("two different Host fields", host(b"Host: other"), 400, CLOSED),
    Rule("Host with a space", request(b"Host: teacher pc"), 400, CLOSED),
    Rule("Host with a path", request(b"Host: teacher/index.html"), 400, CLOSED),
    Rule("Host with user info", request(b"Host: user@teacher"), 400, CLOSED),
    Rule("Host with a port that is not a number", request(b"Host: teacher:80a"), 400, CLOSED),
    Rule("Host with a port", request(b"Host: teacher:8000"), 200, KEPT, body=PAGE),
    Rule("Host an IPv4 address with a port", request(b"Host: 192.168.1.10:8000"), 200, KEPT,
         body=PAGE),
    Rule("Host an IPv6 address with a port", request(b"Host: [::1]:8000"), 200, KEPT,
         body=PAGE),
    Rule("HTTP/1.0 without Host", request(line=b"GET / HTTP/1.0"), 200, CLOSED, body=PAGE),
    Rule("HTTP/1.0 kept alive without Host",
         request(b"Connection: keep-alive", line=b"GET / HTTP/1.0"), 200, KEPT,
         headers={"connection": "keep-alive"}, body=PAGE),

    # -- field lines
    Rule("obs-fold with a space", host(b"X-Note: one", b" two"), 400, CLOSED),
    Rule("obs-fold with a tab", host(b"X-Note: one", b"\ttwo"), 400, CLOSED),
    Rule("obs-fold continuing Host", request(b"Host: teacher", b" .example.org"), 400, CLOSED),
    Rule("space before the colon", host(b"X-Note : one"), 400, CLOSED),
    Rule("space before the colon of Host", request(b"Host : teacher"), 400, CLOSED),
    Rule("space in a field name", host(b"X Note: one"), 400, CLOSED),
    Rule("parenthesis in a field name", host(b"X(Note): one"), 400, CLOSED),
    Rule("non-ASCII field name", host("X-Заметка: one".encode()), 400, CLOSED),
    Rule("empty field name", host(b": one"), 400, CLOSED),
    Rule("field line without a colon", host(b"NoColon"), 400, CLOSED),

    # -- control characters
    Rule("NUL in the target", host(line=b"GET /index.html\x00.png HTTP/1.1"), 400, CLOSED),
    Rule("control character in the target", host(line=b"GET /a\x01b HTTP/1.1"), 400, CLOSED),
    Rule("tab in the target", host(line=b"GET /a\tb HTTP/1.1"), 400, CLOSED),
    Rule("DEL in the target", host(line=b"GET /a\x7fb HTTP/1.1"), 400, CLOSED),
    Rule("NUL in the method", host(line=b"G\x00ET / HTTP/1.1"), 400, CLOSED),
    Rule("a line of NUL bytes", b"\x00\x00\x00\r\n\r\n", 400, CLOSED),
    Rule("NUL in a field value", host(b"X-Note: one\x00two"), 400, CLOSED),
    Rule("control character in a field value", host(b"X-Note: one\x01two"), 400, CLOSED),
    Rule("DEL in a field value", host(b"X-Note: one\x7ftwo"), 400, CLOSED),
    Rule("bare CR in a field value", host(b"X-Note: one\rtwo"), 400, CLOSED),
    Rule("NUL in a field name", host(b"X-No\x00te: one"), 400, CLOSED),

    # -- a target is ASCII, its escapes whole
    Rule("raw UTF-8 in the target", host(line="GET /заметки.txt HTTP/1.1".encode()),
         400, CLOSED),
    Rule("raw UTF-8 of a directory in the target",
         host(line=b"GET /~test%20" + "ä".encode() + b"_ HTTP/1.1"), 400, CLOSED),
    Rule("overlong UTF-8 slash in the target", host(line=b"GET /\xc0\xaf HTTP/1.1"),
         400, CLOSED),
    Rule("overlong UTF-8 dots in the target",
         host(line=b"GET /\xc0\xae\xc0\xae/secret.txt HTTP/1.1"), 400, CLOSED),
    Rule("byte beyond ASCII in the query", host(line=b"GET /?q=\xff HTTP/1.1"), 400, CLOSED),
    Rule("raw UTF-8 in the target of a HEAD",
         host(line="HEAD /заметки.txt HTTP/1.1".encode()), 400, CLOSED, body=b""),
    Rule("percent alone", host(line=b"GET /% HTTP/1.1"), 400, CLOSED),
    Rule("percent and one digit", host(line=b"GET /%1 HTTP/1.1"), 400, CLOSED),
    Rule("percent and no hexadecimal", host(line=b"GET /%zz HTTP/1.1"), 400, CLOSED),
    Rule("broken escape in a query sent back", host(line=b"GET /img?a=%zz HTTP/1.1"),
         400, CLOSED),
    Rule("percent at the end of the query", host(line=b"GET /?a=100% HTTP/1.1"), 400, CLOSED),
    Rule("escapes of either case", host(line=b"GET /%6E%6ft%65s.txt HTTP/1.1"), 200, KEPT,
         body="заметки\n".encode()),
    Rule("tab in a field value", host(b"X-Note: one\ttwo"), 200, KEPT, body=PAGE),

    # -- targets
    Rule("absolute-form", host(line=b"GET http://teacher:8000/ HTTP/1.1"), 200, KEPT,
         body=PAGE),
    Rule("absolute-form, scheme and host in capitals",
         host(line=b"GET HTTP://TEACHER/sub/ HTTP/1.1"), 200, KEPT, body=SUB_PAGE),
    Rule("absolute-form with https", host(line=b"GET https://teacher/ HTTP/1.1"), 400, CLOSED),
    Rule("absolute-form with ftp", host(line=b"GET ftp://teacher/ HTTP/1.1"), 400, CLOSED),
    Rule("directory without its slash", host(line=b"GET /img HTTP/1.1"), 301, KEPT,
         headers={"location": "/img/"}),
    Rule("directory without its slash, with a query", host(line=b"GET /img?a=1&b=2 HTTP/1.1"),
         301, KEPT, headers={"location": "/img/?a=1&b=2"}),
    Rule("directory with a page, without its slash", host(line=b"GET /sub HTTP/1.1"), 301, KEPT,
         headers={"location": "/sub/"}),
    Rule("empty directory without its slash", host(line=b"GET /empty HTTP/1.1"), 301, KEPT,
         headers={"location": "/empty/"}),
    Rule("directory to encode, without its slash",
         host(line=b"GET /~test%20%C3%A4_ HTTP/1.1"), 301, KEPT,
         headers={"location": ENCODED_LOCATION}),
    Rule("directory to encode, with needless escapes and a query",
         host(line=b"GET /%7etest%20%c3%a4%5F?x=%41&y=~ HTTP/1.1"), 301, KEPT,
         headers={"location": ENCODED_LOCATION + "?x=%41&y=~"}),
    Rule("directory to encode, asked in absolute form",
         host(line=b"GET http://teacher:8000/~test%20%C3%A4_ HTTP/1.1"), 301, KEPT,
         headers={"location": ENCODED_LOCATION}),
    Rule("directory to encode, HEAD", host(line=b"HEAD /~test%20%C3%A4_ HTTP/1.1"), 301, KEPT,
         headers={"location": ENCODED_LOCATION}, body=b""),
    Rule("the encoded Location itself",
         host(line=b"GET " + ENCODED_LOCATION.encode() + b" HTTP/1.1"), 200, KEPT,
         body=ENCODED_DIRECTORY_PAGE),
    Rule("an index that is a directory, its slash encoded", host(line=b"GET /odd%2F HTTP/1.1"),
         404, KEPT),
    Rule("target of 8 KiB", host(line=b"GET " + target_of(TARGET_LIMIT) + b" HTTP/1.1"),
         200, KEPT, body=PAGE),
    Rule("target one byte over 8 KiB",
         host(line=b"GET " + target_of(TARGET_LIMIT + 1) + b" HTTP/1.1"), 414, CLOSED),
    Rule("target of 100 KiB", host(line=b"GET " + target_of(100 * 1024) + b" HTTP/1.1"),
         414, CLOSED),
    Rule("header section under 16 KiB", request(*header_section_of(HEADER_LIMIT - 256)),
         200, KEPT, body=PAGE),
    Rule("header section over 16 KiB", request(*header_section_of(HEADER_LIMIT + 256)),
         431, CLOSED),
    Rule("one field of 40 KiB", host(b"X-Big: " + b"b" * 40_000), 431, CLOSED),

    # -- methods and versions
    Rule("unknown method", host(line=b"BREW / HTTP/1.1"), 501, CLOSED),
    Rule("method in lower case", host(line=b"get / HTTP/1.1"), 501, CLOSED),
] + [
    Rule(f"{method.decode()} is not served", host(line=method + b" / HTTP/1.1"), 405, CLOSED,
         headers={"allow": "GET, HEAD"})
    for method in (b"PUT", b"DELETE", b"PATCH", b"OPTIONS", b"TRACE")
] + [
    Rule("POST whose body is a request", host(length(SMUGGLED), line=b"POST / HTTP/1.1",
                                              body=SMUGGLED),
         405, CLOSED, headers={"allow": "GET, HEAD"}),
    Rule("CONNECT is not served", host(line=b"CONNECT teacher:443 HTTP/1.1"), 405, CLOSED,
         headers={"allow": "GET, HEAD"}),
    Rule("OPTIONS *", host(line=b"OPTIONS * HTTP/1.1"), 405, CLOSED,
         headers={"allow": "GET, HEAD"}),
    Rule("HTTP/1.2", host(line=b"GET / HTTP/1.2"), 505, CLOSED),
    Rule("HTTP/2.0", host(line=b"GET / HTTP/2.0"), 505, CLOSED),
    Rule("HTTP/0.9 style line", b"GET /\r\n\r\n", 400, CLOSED),
    Rule("unknown protocol", host(line=b"GET / FOO/1.1"), 400, CLOSED),
    Rule("protocol name in lower case", host(line=b"GET / http/1.1"), 400, CLOSED),
    Rule("garbage line", b"GARBAGE\r\n\r\n", 400, CLOSED),
    Rule("method alone", b"GET\r\n\r\n", 400, CLOSED),
    Rule("a word after the version", host(line=b"GET / HTTP/1.1 extra"), 400, CLOSED),

    # -- good requests
    Rule("GET", host(), 200, KEPT, body=PAGE),
    Rule("HEAD", host(line=b"HEAD / HTTP/1.1"), 200, KEPT, body=b""),
    Rule("missing file", host(line=b"GET /missing.html HTTP/1.1"), 404, KEPT),
    Rule("HEAD of a missing file", host(line=b"HEAD /missing.html HTTP/1.1"), 404, KEPT,
         body=b""),
    Rule("HEAD of a directory without its slash", host(line=b"HEAD /img HTTP/1.1"), 301, KEPT,
         headers={"location": "/img/"}, body=b""),
    Rule("client asks to close", host(b"Connection: close"), 200, CLOSED, body=PAGE),
]


@dataclass
class Outcome:
    """What came back for one row: the first answer, then the answers that
    followed it on the same connection and how the connection ended."""
    answer: tuple = None
    later: list = field(default_factory=list)
    ended: str = ""
    seconds_to_end: float = 0.0

    def describe(self):
        if self.answer is None:
            return f"no answer, then {self.ended}"
        status, headers, body = self.answer
        return (f"answered {status} {headers} {body[:60]!r}, then {self.later[:3]}, "
                f"then {self.ended} after {self.seconds_to_end:.1f} s")


def exchange(rule):
    outcome = Outcome()
    head_only = rule.request.startswith(b"HEAD ")
    with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
        reader = ResponseReader(s)
        started = time.monotonic()
        try:
            s.sendall(rule.request)
            outcome.answer = reader.read(head_only=head_only)
            started = time.monotonic()
            s.sendall(FOLLOW_UP)
            # Every answer up to the follow-up's own, or the end.
            while True:
                later = reader.read()
                outcome.later.append(later[::2])
                if later[2] == SUB_PAGE:
                    outcome.ended = KEPT
                    return outcome
        except (AssertionError, ConnectionResetError, BrokenPipeError):
            outcome.ended = CLOSED
            outcome.seconds_to_end = time.monotonic() - started
            if reader.buffer:
                outcome.later.append(("unparsed", reader.buffer[:200]))
        except socket.timeout:
            outcome.ended = f"still open after {PATIENCE} s without an answer"
        except (KeyError, ValueError) as e:
            outcome.ended = f"answer without framing ({e!r}): {reader.buffer[:200]!r}"
    return outcome


class RequestRulesTest(ServedTreeTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Bytes, not str: the name is UTF-8 whatever the locale says.
        directory = os.path.join(os.fsencode(cls.tree.root), ENCODED_DIRECTORY.encode())
        os.makedirs(directory)
        write_in_place(os.path.join(directory, b"index.html"), ENCODED_DIRECTORY_PAGE)
        # An index file that is a directory: nothing to serve, nowhere to send.
        os.makedirs(cls.tree.path("odd/index.html"))

    def test_each_rule(self):
        # Each row on a connection of its own, all at once: a row that leaves
        # its connection hanging costs one idle timeout, not one per row.
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            outcomes = list(pool.map(exchange, RULES))
        for rule, outcome in zip(RULES, outcomes):
            with self.subTest(rule.name, request=rule.request[:120]):
                seen = outcome.describe()
                self.assertIsNotNone(outcome.answer, seen)
                status, headers, body = outcome.answer
                self.assertEqual(status, rule.status, seen)
                for name, value in rule.headers.items():
                    got = headers.get(name, "")
                    # Connection options are tokens: any case.
                    self.assertEqual(got.lower() if name == "connection" else got, value, seen)
                if rule.body is not None:
                    self.assertEqual(body, rule.body, seen)
                if status >= 400 and rule.after == CLOSED:
                    self.assertEqual(headers.get("connection", "").lower(), "close", seen)
                expected_later = [(200, SUB_PAGE)] if rule.after == KEPT else []
                self.assertEqual((outcome.ended, outcome.later), (rule.after, expected_later),
                                 seen)
                self.assertLess(outcome.seconds_to_end, PROMPT_CLOSE, seen)
        self.assertServerAnswers()

    def test_pipelined_requests_get_one_answer_each_in_order(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
            s.sendall(host() + host(line=b"HEAD /sub/ HTTP/1.1") +
                      host(line=b"GET /missing.html HTTP/1.1") + host(line=b"GET /img HTTP/1.1") +
                      FOLLOW_UP)
            reader = ResponseReader(s)
            self.assertEqual(reader.read()[::2], (200, PAGE))
            status, headers, _ = reader.read(head_only=True)
            self.assertEqual((status, int(headers["content-length"])), (200, len(SUB_PAGE)))
            self.assertEqual(reader.read()[0], 404)
            self.assertEqual(reader.read()[0], 301)
            self.assertEqual(reader.read()[::2], (200, SUB_PAGE))
            s.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                reader.read()  # nothing more: one answer per request

    def test_pipelined_requests_stop_at_a_refused_one(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
            s.sendall(host() + host(b"Transfer-Encoding: chunked", body=LAST_CHUNK) + SMUGGLED +
                      FOLLOW_UP)
            reader = ResponseReader(s)
            self.assertEqual(reader.read()[::2], (200, PAGE))
            status, headers, _ = reader.read()
            self.assertEqual((status, headers.get("connection")), (400, "close"))
            with self.assertRaises((AssertionError, ConnectionResetError)):
                reader.read()  # closed: neither the smuggled request nor the next answered
            self.assertEqual(reader.buffer, b"")
        self.assertServerAnswers()

    def test_a_closing_answer_arrives_whole_and_ends_in_a_fin(self):
        # Bytes the server leaves unread would make its close a reset, which
        # may destroy the answer in the client's buffer before it is read.
        after = b"X" * 100
        one_read = padded_to(READ_CHUNK, b"Connection: close")
        cases = {
            "Connection: close": host(b"Connection: close"),
            "HTTP/1.0": request(line=b"GET / HTTP/1.0"),
            "a request of exactly one read": one_read,
            "bytes read together with the request": host(b"Connection: close") + after,
            "HTTP/1.0, bytes read together with the request":
                request(line=b"GET / HTTP/1.0") + after,
            "bytes still in the kernel after a read that took the request whole":
                one_read + after,
        }
        for name, sent in cases.items():
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
                    s.sendall(sent)
                    raw, end = read_to_the_end(s)
                status, _, body = parse_head(raw)
                self.assertEqual((status, body, end), (200, PAGE, "FIN"))

if __name__ == "__main__":
    main()
