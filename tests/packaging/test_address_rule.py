#!/usr/bin/python3
"""The student package's rule for what the launcher takes as no teacher
address (debian/address-rule.sh, which the config script and the postinst
carry), run as dpkg runs maintainer scripts and compared, value by value, with
the launcher's own one-line read of the same file."""

import os
import shutil
import subprocess
import tempfile
import unittest

import zorvik_testkit as kit

RULE = os.path.join(kit.SOURCE_DIR, "debian", "address-rule.sh")
LAUNCHER_VALUE = os.environ.get("ZORVIK_LAUNCHER_VALUE", "")

ADDRESS, NO_ADDRESS, UNREADABLE = 0, 1, 2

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
    "carriage return ends the line": (b"abc\r10.0.0.7\n", NO_ADDRESS, "abc"),
    "address ended by CR LF": (b"10.0.0.7\r\n", ADDRESS, "10.0.0.7"),
    "address without line end": (b"10.0.0.7", ADDRESS, "10.0.0.7"),
    "blank first line": (b" \t\n10.0.0.7\n", NO_ADDRESS, ""),
    "empty": (b"", NO_ADDRESS, ""),
    "not UTF-8": (b"\xff10.0.0.7\n", UNREADABLE, ""),
    "not UTF-8 on a later line": (b"10.0.0.7\n\xff\n", UNREADABLE, ""),
    "overlong encoding": (b"\xc0\xaf10.0.0.7\n", UNREADABLE, ""),
    "encoded surrogate": (b"\xed\xa0\x8010.0.0.7\n", UNREADABLE, ""),
    "beyond U+10FFFF": (b"\xf4\x90\x80\x8010.0.0.7\n", UNREADABLE, ""),
    "cut-off sequence at the end": (b"10.0.0.7\xd0", UNREADABLE, ""),
    "NUL in the value": (b"10.0\x00.0.7\n", UNREADABLE, ""),
}


def rule(function, path):
    """Runs a function of the rule as a maintainer script does: dash, and
    dpkg's minimal environment without a UTF-8 locale."""
    script = f'. "{RULE}"\n{function} "$1"\n'
    result = subprocess.run(["/bin/sh", "-c", script, "sh", path], env={"PATH": "/usr/bin:/bin"},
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


class AddressRuleTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="zorvik-rule-")
        self.addCleanup(shutil.rmtree, self.directory)
        self.path = os.path.join(self.directory, "setting")

    def test_rule_counts_as_the_launcher_reads(self):
        for name, (content, status, value) in TABLE.items():
            with self.subTest(case=name):
                kit.write_bytes(self.path, content)
                # The value goes in on standard input, as the scripts pass a
                # debconf answer.
                with open(self.path, "rb") as f:
                    result = subprocess.run(["/bin/sh", "-c", f'. "{RULE}"; address_value'],
                                            stdin=f, env={"PATH": "/usr/bin:/bin"},
                                            capture_output=True, timeout=kit.PATIENCE)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, status)
                if status != UNREADABLE:
                    self.assertEqual(result.stdout, value.encode())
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


if __name__ == "__main__":
    kit.main()
