"""A data file on a disk that another program keeps full, for the tests of
what a program's write in place does when every block it frees is taken at
once (the way a school PC's disk fills up while a program writes).

    with FullDisk("/opt/zorvik-student/setting") as disk:
        ... run the program, which writes the file ...
        content = disk.content()

Inside the `with`, the path is the same file (content, mode and owner) on a
small tmpfs of its own, bound over the original, where competing writers
append to files of their own and retry at once whenever the disk is full.
The original file is left as it was. Needs the sandbox's root (mounts).
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

import zorvik_testkit as kit

# A few pages: the data file and the writers' first blocks fit, then the
# disk is full at once.
DISK_SIZE = 16 * 1024
# More than one, so that a freed block is taken within microseconds.
WRITERS = 2

# Appends pages for ever; says "full" once the disk first refuses one. It
# spins on a full disk on purpose: any block freed is taken at once.
WRITER = r"""
import errno, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
block = b"x" * 4096
said = False
while True:
    try:
        os.write(fd, block)
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
        if not said:
            os.write(1, b"full\n")
            said = True
"""


def _run(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


class FullDisk:

    def __init__(self, path, size=DISK_SIZE, writers=WRITERS):
        self.path = path
        self.size = size
        self.writer_count = writers
        self.dir = None
        self.writers = []
        self.mounts = []

    def __enter__(self):
        try:
            self._set_up()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _set_up(self):
        self.dir = tempfile.mkdtemp(prefix="zorvik-full-disk-")
        _run("mount", "-t", "tmpfs", "-o", f"size={self.size}", "zorvik-full-disk", self.dir)
        self.mounts.append(self.dir)
        copy = os.path.join(self.dir, os.path.basename(self.path))
        info = os.stat(self.path)
        shutil.copyfile(self.path, copy)
        os.chmod(copy, info.st_mode & 0o7777)
        os.chown(copy, info.st_uid, info.st_gid)
        _run("mount", "--bind", copy, self.path)
        self.mounts.append(self.path)
        for n in range(self.writer_count):
            self.writers.append(subprocess.Popen(
                [sys.executable, "-c", WRITER, os.path.join(self.dir, f"filler-{n}")],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE))
        deadline = time.monotonic() + kit.PATIENCE
        for writer in self.writers:
            ready, _, _ = select.select([writer.stdout], [], [],
                                        max(0.0, deadline - time.monotonic()))
            if not ready or writer.stdout.readline() != b"full\n":
                raise AssertionError("the competing writers did not fill the disk")

    def content(self):
        """What the file on the full disk holds now."""
        return kit.read_bytes(self.path)

    def __exit__(self, *exc):
        for writer in self.writers:
            writer.kill()
            writer.wait()
            writer.stdout.close()
        self.writers = []
        for target in reversed(self.mounts):
            _run("umount", target)
        self.mounts = []
        if self.dir is not None:
            os.rmdir(self.dir)
            self.dir = None
