#!/usr/bin/python3
"""zorvik-httpd's request rules where a socket shows them: per row the raw
request bytes, the answer expected and whether the connection stays open
after it; what the rules make of the bytes is the unit table's.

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

from consolewrite import write_in_place
from zorvik_testkit import PATIENCE
from httpdkit import (PAGE, PORT, SUB_PAGE, ResponseReader, ServedTreeTest, main, parse_head,
                      read_to_the_end)

# Asked on the same connection after the row's request: answered when the
# connection stayed open, never when it was closed.
FOLLOW_UP = b"GET /sub/ HTTP/1.1\r\nHost: teacher\r\n\r\n"
# Hidden in the body of a refused request; it must never be answered.
SMUGGLED = b"GET /notes.txt HTTP/1.1\r\nHost: teacher\r\n\r\n"
LAST_CHUNK = b"0\r\n\r\n"

# The most a connection buffers for one request head, the empty lines before
# its request line included.
HEAD_LIMIT = 8 * 1024 + 64 + 2 + 16 * 1024 + 2

# A directory whose name a Location must percent-encode, with a page of its own.
ENCODED_DIRECTORY = "~test ä_"
ENCODED_DIRECTORY_PAGE = b"<p>encoded</p>\n"
ENCODED_LOCATION = "/~test%20%C3%A4_/"

KEPT, CLOSED = "kept open", "closed"
# A refused connection is closed with its answer; a server that holds it until
# the idle timeout (5 s) does not close it.
PROMPT_CLOSE = 3.0


def request(*fields, line=b"GET / HTTP/1.1", body=b""):
    return b"\r\n".join((line,) + fields) + b"\r\n\r\n" + body


def host(*fields, line=b"GET / HTTP/1.1", body=b""):
    return request(b"Host: teacher", *fields, line=line, body=body)


def length(data):
    return b"Content-Length: %d" % len(data)


@dataclass
class Rule:
    name: str
    request: bytes
    status: int
    after: str
    headers: dict = field(default_factory=dict)
    body: bytes = None


# What the rules make of the bytes is the unit table's (test_request_screen);
# here stands what only a socket shows: a refusal closes the connection and
# no byte hidden in its body is ever answered, the answers that keep it do,
# and the document root is served through the encodings a target may take.
RULES = [
    # -- no request body, ever: the refusal closes, and what the body hides is
    # never answered, whichever field framed it (each field's rules are the
    # unit table's)
    Rule("Transfer-Encoding chunked carrying a request",
         host(b"Transfer-Encoding: chunked", body=LAST_CHUNK + SMUGGLED), 400, CLOSED),
    Rule("GET with a body that is a request", host(length(SMUGGLED), body=SMUGGLED),
         400, CLOSED),
    Rule("POST whose body is a request", host(length(SMUGGLED), line=b"POST / HTTP/1.1",
                                              body=SMUGGLED),
         405, CLOSED, headers={"allow": "GET, HEAD"}),

    # -- what keeps the connection and what ends it
    Rule("GET", host(), 200, KEPT, body=PAGE),
    Rule("HEAD", host(line=b"HEAD / HTTP/1.1"), 200, KEPT, body=b""),
    Rule("missing file", host(line=b"GET /missing.html HTTP/1.1"), 404, KEPT),
    Rule("HEAD of a missing file", host(line=b"HEAD /missing.html HTTP/1.1"), 404, KEPT,
         body=b""),
    Rule("a refused HEAD", host(line="HEAD /заметки.txt HTTP/1.1".encode()), 400, CLOSED,
         body=b""),
    Rule("client asks to close", host(b"Connection: close"), 200, CLOSED, body=PAGE),
    Rule("HTTP/1.0 without Host", request(line=b"GET / HTTP/1.0"), 200, CLOSED, body=PAGE),
    Rule("HTTP/1.0 kept alive without Host",
         request(b"Connection: keep-alive", line=b"GET / HTTP/1.0"), 200, KEPT,
         headers={"connection": "keep-alive"}, body=PAGE),

    # -- the document root through the forms a target may take
    Rule("escapes of either case", host(line=b"GET /%6E%6ft%65s.txt HTTP/1.1"), 200, KEPT,
         body="заметки\n".encode()),
    Rule("absolute-form, scheme and host in capitals",
         host(line=b"GET HTTP://TEACHER/sub/ HTTP/1.1"), 200, KEPT, body=SUB_PAGE),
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
    Rule("HEAD of a directory without its slash", host(line=b"HEAD /img HTTP/1.1"), 301, KEPT,
         headers={"location": "/img/"}, body=b""),
    Rule("the encoded Location itself",
         host(line=b"GET " + ENCODED_LOCATION.encode() + b" HTTP/1.1"), 200, KEPT,
         body=ENCODED_DIRECTORY_PAGE),
    Rule("an index that is a directory, its slash encoded", host(line=b"GET /odd%2F HTTP/1.1"),
         404, KEPT),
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
            answers = [reader.read(), reader.read(head_only=True), reader.read(), reader.read(),
                       reader.read()]
            self.assertEqual([a[0] for a in answers], [200, 200, 404, 301, 200])
            self.assertEqual((answers[0][2], answers[4][2]), (PAGE, SUB_PAGE))
            self.assertEqual(int(answers[1][1]["content-length"]), len(SUB_PAGE))
            for _, headers, _ in answers:
                self.assertNotEqual(headers.get("connection", "").lower(), "close")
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

    def test_a_client_sending_only_empty_lines_is_refused_past_the_heads_limit(self):
        # The empty lines a client may send before its request line count
        # toward the head: the connection is answered and closed once past
        # the limit, not buffered until the head's deadline.
        with socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE) as s:
            started = time.monotonic()
            s.sendall(b"\r\n" * (HEAD_LIMIT // 2 + 1) + b"\r\n" * 16 * 1024)
            raw, end = read_to_the_end(s)
            elapsed = time.monotonic() - started
        status, headers, _ = parse_head(raw)
        self.assertEqual((status, headers.get("connection"), end), (400, "close", "FIN"))
        self.assertLess(elapsed, PROMPT_CLOSE)
        self.assertServerAnswers()

if __name__ == "__main__":
    main()
