#!/usr/bin/python3
"""The one-line files as the maintainer scripts read and write them
(debian/address-rule.sh, which the student's config script and postinst and
the teacher's prerm carry), run as dpkg runs maintainer scripts: the shared
table of one-line reads; the rule for what the launcher takes as no teacher
address, compared value by value with the launcher's own read of the same
file; the write in place, killed at each of its steps; and the prerm, which
ends the servers by the kit's rule for processes by name."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import zorvik_testkit as kit

RULE = os.path.join(kit.SOURCE_DIR, "debian", "address-rule.sh")
PRERM = os.path.join(kit.SOURCE_DIR, "debian", "zorvik-teacher.prerm")
ONE_LINE_READS = os.path.join(kit.SOURCE_DIR, "tests", "data", "one-line-reads.tsv")
LAUNCHER_VALUE = os.environ.get("ZORVIK_LAUNCHER_VALUE", "")
# dpkg's environment for a maintainer script: no UTF-8 locale.
SCRIPT_ENV = {"PATH": "/usr/bin:/bin"}

ADDRESS, NO_ADDRESS, UNREADABLE = 0, 1, 2

# The shared table's escapes; any other backslash is a fault of the table.
TABLE_ESCAPE = re.compile(rb"\\(?:x([0-9a-fA-F]{2})|([nrt\\])|)")
TABLE_ESCAPES = {b"n": b"\n", b"r": b"\r", b"t": b"\t", b"\\": b"\\"}


def unescaped(field):
    """The bytes of a field of the shared table."""
    def byte(match):
        hex_digits, letter = match.groups()
        if hex_digits is not None:
            return bytes([int(hex_digits, 16)])
        if letter is None:
            raise AssertionError(f"a bad escape in {field!r} of {ONE_LINE_READS}")
        return TABLE_ESCAPES[letter]
    return TABLE_ESCAPE.sub(byte, field)


def one_line_reads():
    """(name, the file's bytes or None when missing, the value or None when
    the read fails), one per row of the shared table."""
    rows = []
    with open(ONE_LINE_READS, "rb") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip(b"\n")
            if line.startswith(b"#"):
                continue
            fields = line.split(b"\t")
            if len(fields) != 3 or not fields[0]:
                raise AssertionError(f"{ONE_LINE_READS}:{number}: not three fields")
            name, content, value = fields
            rows.append((name.decode(), None if content == b"<missing>" else unescaped(content),
                         None if value == b"<fails>" else unescaped(value).decode()))
    return rows


# What the rule adds to the read: the count of code points that tells an
# address (more than 5) from none, after the white space is gone.
# name: (the file's bytes, the rule's exit status, the value it gives)
TABLE = {
    "IP address": (b"192.168.0.19\n", ADDRESS, "192.168.0.19"),
    "host name of 6 characters": (b"pc-101\n", ADDRESS, "pc-101"),
    "5 characters": (b"pc-12\n", NO_ADDRESS, "pc-12"),
    "3 letters": (b"abc\n", NO_ADDRESS, "abc"),
    "3 Cyrillic letters, 6 bytes": ("учи\n".encode(), NO_ADDRESS, "учи"),
    "Cyrillic host name": ("учитель\n".encode(), ADDRESS, "учитель"),
    "3 astral code points, 12 bytes, 6 UTF-16 units": ("😀😀😀\n".encode(), NO_ADDRESS,
                                                        "😀😀😀"),
    "6 astral code points": ("😀😀😀😀😀😀".encode(), ADDRESS, "😀😀😀😀😀😀"),
    "no-break spaces around 3 letters": ("\u00a0abc\u00a0\n".encode(), NO_ADDRESS, "abc"),
    "no-break spaces around an address": ("\u00a0 10.0.0.7\u00a0\n".encode(), ADDRESS,
                                          "10.0.0.7"),
    "tabs around 5 characters": (b"\tpc-12\t\n", NO_ADDRESS, "pc-12"),
    "ideographic space and line separator around": ("\u3000abcd\u2028\n".encode(), NO_ADDRESS,
                                                   "abcd"),
    "zero-width space is no white space": ("\u200babcde\n".encode(), ADDRESS, "\u200babcde"),
    "byte-order mark before 3 letters": (b"\xef\xbb\xbfabc\n", NO_ADDRESS, "abc"),
    "byte-order mark before an address": (b"\xef\xbb\xbf10.0.0.7\n", ADDRESS, "10.0.0.7"),
    "short first line, address on the second": (b"abc\n192.168.0.19\n", NO_ADDRESS, "abc"),
    # Unreadable: no address, whatever the bytes hold (the rest is the
    # shared table's).
    "not UTF-8": (b"\xff10.0.0.7\n", UNREADABLE, ""),
}


def rule(function, path):
    """Runs a function of the rule as a maintainer script does: dash, and
    dpkg's minimal environment without a UTF-8 locale."""
    script = f'. "{RULE}"\n{function} "$1"\n'
    result = subprocess.run(["/bin/sh", "-c", script, "sh", path], env=SCRIPT_ENV,
                            capture_output=True, timeout=kit.PATIENCE)
    return result.returncode, result.stdout, result.stderr


def launcher(path):
    """(exit status the rule must give, value) as the launcher reads path."""
    out = subprocess.run([LAUNCHER_VALUE, path], check=True, capture_output=True,
                         timeout=kit.PATIENCE).stdout.decode("utf-8")
    if out == "unreadable\n":
        return UNREADABLE, ""
    count, _, value = out.partition("\n")
    return (ADDRESS if int(count) > 5 else NO_ADDRESS), value


def address_value(path):
    """(exit status, output, standard error) of the rule's read of the file,
    given on standard input as the scripts pass a debconf answer."""
    with open(path, "rb") as f:
        result = subprocess.run(["/bin/sh", "-c", f'. "{RULE}"; address_value'], stdin=f,
                                env=SCRIPT_ENV, capture_output=True, timeout=kit.PATIENCE)
    return result.returncode, result.stdout, result.stderr


class Scratch(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="zorvik-rule-")
        self.addCleanup(shutil.rmtree, self.directory)
        self.path = os.path.join(self.directory, "setting")


class AddressRuleTest(Scratch):

    def test_reads_as_the_shared_table_says(self):
        for name, content, value in one_line_reads():
            with self.subTest(case=name):
                if content is None:
                    # Nothing to give on standard input: the scripts ask
                    # stored_address, which takes a missing file as none.
                    self.assertEqual(rule("stored_address", self.path + ".missing"),
                                     (1, b"", b""))
                    continue
                kit.write_bytes(self.path, content)
                status, out, err = address_value(self.path)
                self.assertEqual(err, b"")
                if value is None:
                    self.assertEqual(status, UNREADABLE)
                    self.assertEqual(rule("stored_address", self.path), (1, b"", b""))
                else:
                    self.assertEqual(out.decode("utf-8"), value)
                    self.assertEqual(status, ADDRESS if len(value) > 5 else NO_ADDRESS)

    def test_rule_counts_as_the_launcher_reads(self):
        for name, (content, status, value) in TABLE.items():
            with self.subTest(case=name):
                kit.write_bytes(self.path, content)
                code, out, err = address_value(self.path)
                self.assertEqual(err, b"")
                self.assertEqual(code, status)
                if status != UNREADABLE:
                    self.assertEqual(out, value.encode())
                self.assertEqual(launcher(self.path), (status, value))

    def test_stored_address_gives_only_an_address(self):
        for name, (content, status, value) in TABLE.items():
            with self.subTest(case=name):
                kit.write_bytes(self.path, content)
                code, out, err = rule("stored_address", self.path)
                self.assertEqual(err, b"")
                self.assertEqual((code, out), (0, value.encode()) if status == ADDRESS else (1, b""))
        with self.subTest(case="no such file"):
            self.assertEqual(rule("stored_address", self.path + ".missing")[:2], (1, b""))
        with self.subTest(case="a directory"):
            self.assertEqual(rule("stored_address", self.directory)[:2], (1, b""))


# The calls of the write in place, as strace names them.
WRITE_STEPS = ("openat", "read", "write", "fsync", "ftruncate")
LOGGED_CALL = re.compile(r"^\d+\s+(\w+)\(")
LONG_ADDRESS = "http://тест.школа.рф/очень-длинный-адрес/теста\n".encode()


def write_in_place(path, text, strace=()):
    """(exit status, standard error) of the rule's write in place, run as a
    maintainer script runs it, under strace when given its options."""
    script = f'. "{RULE}"\nwrite_in_place "$1" "$2"\n'
    argv = ["/bin/sh", "-c", script, "sh", path, text]
    if strace:
        argv = ["strace", "-f", "-qq", *strace, *argv]
    result = subprocess.run(argv, env=SCRIPT_ENV, capture_output=True, timeout=kit.PATIENCE)
    return result.returncode, result.stderr.decode()


class WriteInPlaceTest(Scratch):

    def test_leaves_the_text_and_a_line_feed_in_the_same_file(self):
        cases = [
            # (name, the old content, the text)
            ("shorter, over a longer Cyrillic address", LONG_ADDRESS, "http://abcd.ru/t"),
            ("longer", b"0\n", "https://example.org/a/much/longer/test"),
            ("the same length", b"1\n", "0"),
            ("the empty text over a page", b"<html>\n" * 20, ""),
            ("an empty file", b"", "0"),
        ]
        for name, old, text in cases:
            with self.subTest(case=name):
                kit.write_bytes(self.path, old, mode=0o604)
                before = os.stat(self.path)
                for time in ("first", "again"):
                    self.assertEqual(write_in_place(self.path, text), (0, ""), time)
                    self.assertEqual(kit.read_bytes(self.path), text.encode() + b"\n", time)
                after = os.stat(self.path)
                self.assertEqual((after.st_ino, after.st_mode, after.st_uid),
                                 (before.st_ino, before.st_mode, before.st_uid))

    def test_leaves_alone_what_is_no_regular_file(self):
        target = os.path.join(self.directory, "target")
        kit.write_bytes(target, b"kept\n")
        link = os.path.join(self.directory, "link")
        os.symlink(target, link)
        fifo = os.path.join(self.directory, "fifo")
        os.mkfifo(fifo)
        missing = os.path.join(self.directory, "missing")
        for path in (link, fifo, missing):
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(write_in_place(path, "0"), (0, ""))
        self.assertEqual(kit.read_bytes(target), b"kept\n")
        self.assertFalse(os.path.lexists(missing))

    def test_a_failed_write_keeps_the_old_content_and_says_so(self):
        kit.write_bytes(self.path, LONG_ADDRESS)
        status, err = write_in_place(self.path, "http://abcd.ru/t", strace=[
            "-o", "/dev/null", "-P", self.path, "-e", "trace=write",
            "-e", "inject=write:error=ENOSPC:when=1"])
        self.assertEqual(status, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn(self.path, err)
        self.assertIn("No space left on device", err)
        self.assertEqual(kit.read_bytes(self.path), LONG_ADDRESS)

    def test_killed_at_each_step_leaves_the_old_or_the_new_content(self):
        new = b"http://abcd.ru/t\n"
        log = os.path.join(self.directory, "calls.log")
        kit.write_bytes(self.path, LONG_ADDRESS)
        trace = ["-o", log, "-P", self.path, "-e", "trace=" + ",".join(WRITE_STEPS)]
        self.assertEqual(write_in_place(self.path, new[:-1].decode(), strace=trace)[0], 0)
        with open(log) as f:
            calls = [m.group(1) for m in map(LOGGED_CALL.match, f) if m]
        steps = [(step, n) for step in WRITE_STEPS for n in range(1, calls.count(step) + 1)]
        self.assertGreaterEqual(len(steps), 6, calls)
        for step, n in steps:
            with self.subTest(step=step, n=n):
                kit.write_bytes(self.path, LONG_ADDRESS)
                status, _ = write_in_place(self.path, new[:-1].decode(), strace=[
                    *trace, "-e", f"inject={step}:signal=KILL:when={n}"])
                self.assertIn(status, (-signal.SIGKILL, 128 + signal.SIGKILL))
                content = kit.read_bytes(self.path)
                self.assertTrue(content == LONG_ADDRESS or (
                    content.startswith(new) and not content[len(new):].strip()), content)
                self.assertEqual(rule("stored_address", self.path)[:2],
                                 (0, new[:-1]) if content.startswith(new) else (0, LONG_ADDRESS[:-1]))


# A process that bears the server's name and ends on SIGTERM: its first
# thread ends while another one runs on, as a server's may.
LEADER_GONE = r"""
import ctypes, sys, threading, time
libc = ctypes.CDLL(None)
libc.prctl(15, b"zorvik-httpd", 0, 0, 0)  # PR_SET_NAME
threading.Thread(target=time.sleep, args=(600,)).start()
print("ready", flush=True)
libc.pthread_exit(None)
"""


class PrermTest(Scratch):
    """The teacher's prerm on removal, with the rule put in as the package
    build puts it, and a sleep on its PATH that records each wait and waits:
    a server that SIGTERM ends takes a moment to go."""

    def setUp(self):
        super().setUp()
        with open(PRERM) as f, open(RULE) as rule_file:
            script = f.read().replace("#ADDRESS_RULE#\n", rule_file.read())
        self.prerm = os.path.join(self.directory, "prerm")
        kit.write_bytes(self.prerm, script.encode(), mode=0o755)
        self.bin = os.path.join(self.directory, "bin")
        os.mkdir(self.bin)
        self.sleeps = os.path.join(self.directory, "sleeps")
        kit.write_bytes(os.path.join(self.bin, "sleep"),
                        f'#!/bin/sh\necho "$@" >>"{self.sleeps}"\nexec /bin/sleep "$@"\n'.encode(), mode=0o755)
        self.status = os.path.join(kit.TEACHER_DIR, "status")
        self.page = os.path.join(kit.TEACHER_DIR, "index.html")
        kit.write_bytes(self.status, b"1\n")
        kit.write_bytes(self.page, b"<html>\n" * 20)

    def remove(self):
        result = subprocess.run([self.prerm, "remove"], capture_output=True,
                                env={"PATH": self.bin + ":/usr/bin:/bin"}, timeout=kit.PATIENCE)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(kit.read_bytes(self.status), b"0\n")
        self.assertEqual(kit.read_bytes(self.page), b"\n")

    def state(self, pid):
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        return stat[stat.rindex(b")") + 2:][:1]

    def test_a_plain_zombie_of_the_servers_name_is_no_server(self):
        program = os.path.join(self.directory, "zorvik-httpd")
        shutil.copy("/bin/true", program)
        # Never waited for until the end: a zombie meanwhile.
        zombie = subprocess.Popen([program])
        self.addCleanup(zombie.wait)
        kit.wait_until(lambda: self.state(zombie.pid) == b"Z", what="the zombie")
        self.remove()
        self.assertFalse(os.path.exists(self.sleeps), "waited for a zombie to end")

    def test_a_server_whose_first_thread_ended_is_ended(self):
        server = subprocess.Popen([sys.executable, "-c", LEADER_GONE], stdout=subprocess.PIPE)
        self.addCleanup(server.kill)
        self.assertEqual(server.stdout.readline(), b"ready\n")
        server.stdout.close()
        kit.wait_until(lambda: self.state(server.pid) == b"Z", what="the first thread to end")
        self.assertEqual(kit.pids_named("zorvik-httpd"), [server.pid])
        self.remove()
        self.assertEqual(server.wait(kit.PATIENCE), -signal.SIGTERM)


if __name__ == "__main__":
    kit.main()
