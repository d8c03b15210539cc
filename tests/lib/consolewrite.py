"""One writer for the tests, writing a file as the console does: the new
bytes over the old from offset 0, padded with white space up to the old
length, then cut to the new length, then flushed. A reader that comes in
between finds the old bytes, the new ones followed by white space, or the new
ones alone, and never a file cut to nothing.
"""

import os

PADDING = b" "


def write_in_place(path, data):
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        old_size = os.fstat(fd).st_size
        view = memoryview(bytes(data) + PADDING * max(0, old_size - len(data)))
        offset = 0
        while offset < len(view):
            offset += os.pwrite(fd, view[offset:], offset)
        os.ftruncate(fd, len(data))
        os.fdatasync(fd)
    finally:
        os.close(fd)
