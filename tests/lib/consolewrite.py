"""The one writer of the tests that writes a file as the console and the
launcher do: in place, so that the file, its owner and its mode stay, and so
that a reader finds the old content or the new one followed by white space
at every step, never the new bytes over the old tail."""

import os

# What the new bytes are padded with up to the old length, as the programs pad.
PADDING = b"\n"


def write_in_place(path, data):
    """Writes `data` over the old bytes from offset 0, padded with line feeds
    up to the old length, flushes, cuts the file to the new length and
    flushes again; a missing file is created."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        old_length = os.fstat(fd).st_size
        padded = data + PADDING * max(0, old_length - len(data))
        written = 0
        while written < len(padded):
            written += os.pwrite(fd, padded[written:], written)
        os.fdatasync(fd)
        os.ftruncate(fd, len(data))
        os.fdatasync(fd)
    finally:
        os.close(fd)
