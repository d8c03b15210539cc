#!/usr/bin/python3
"""Starts one program as a student PC of the classroom starts it.

Runs inside the host's network namespace and a mount namespace of its own
(`ip netns exec HOST unshare --mount --propagation private -- host_entry.py`):
binds the host's private data directory over /opt/zorvik-student, tells the
test it is ready, waits at the barrier (end of file on an inherited pipe, so
that every host is released by one close) and then becomes the program.

Usage: host_entry.py DATA_DIR READY_FILE BARRIER_FD -- PROGRAM [ARG...]
"""

import os
import subprocess
import sys

STUDENT_DIR = "/opt/zorvik-student"


def main():
    data_dir, ready_file, barrier_fd = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if sys.argv[4] != "--":
        raise SystemExit("host_entry.py: expected -- before the program")
    command = sys.argv[5:]
    # The mount stays in this host's own mount namespace.
    subprocess.run(["mount", "--bind", data_dir, STUDENT_DIR], check=True,
                   stdin=subprocess.DEVNULL)
    with open(ready_file, "w"):
        pass
    while os.read(barrier_fd, 1):
        pass
    os.close(barrier_fd)
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
