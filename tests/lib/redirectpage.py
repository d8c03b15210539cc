"""The redirect page as the teacher console writes it, written out here on
purpose rather than taken from the code under test: the one copy that the
tests compare with or serve.

    page(b"https://example.org/test")  -> the 13 lines, as bytes

Run as `redirectpage.py --c-header FILE`, it writes the same page as a C++
header (the text before and after the address) for the in-process tests.
"""

import sys

BEFORE_ADDRESS = ('<!DOCTYPE html>\n'
                  '<html lang="ru">\n'
                  '<head>\n'
                  '<meta charset="UTF-8">\n'
                  '<title>Zorvik</title>\n'
                  '<meta http-equiv="refresh" content="2; url=').encode()
AFTER_ADDRESS = ('">\n'
                 '</head>\n'
                 '<body style="background: #6699cc; color: #fff;">\n'
                 '<h1 style="text-align: center; margin-top: 15%;">Zorvik</h1>\n'
                 '<h3 style="text-align: center;">Загрузка. Ожидайте...</h3>\n'
                 '<p style="text-align: center;"><small>'
                 'Zorvik — онлайн-тестирование в компьютерном классе'
                 '</small></p>\n'
                 '</body>\n'
                 '</html>\n').encode()


def page(address: bytes) -> bytes:
    """The page with `address` in its refresh line, byte for byte."""
    return BEFORE_ADDRESS + address + AFTER_ADDRESS


def _c_literal(data: bytes) -> str:
    # Octal escapes end after three digits, so that no letter after one
    # is taken into it.
    out = []
    for byte in data:
        if byte == 0x0A:
            out.append("\\n")
        elif 0x20 <= byte < 0x7F and chr(byte) not in '"\\?':
            out.append(chr(byte))
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def c_header() -> str:
    return ("// Written by tests/lib/redirectpage.py: the redirect page before and after\n"
            "// the address of its refresh line.\n"
            "#pragma once\n\n"
            f"constexpr char RedirectPageBeforeAddress[] = {_c_literal(BEFORE_ADDRESS)};\n"
            f"constexpr char RedirectPageAfterAddress[] = {_c_literal(AFTER_ADDRESS)};\n")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--c-header":
        sys.exit("usage: redirectpage.py --c-header FILE")
    with open(sys.argv[2], "w", encoding="ascii") as header:
        header.write(c_header())
