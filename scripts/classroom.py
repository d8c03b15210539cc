#!/usr/bin/python3
"""One lesson, in the sandbox: run by scripts/run-classroom.

The teacher saves the test address and starts the service in the real
zorvik-teacher; a student PC with the teacher's address stored runs the real
zorvik-student, which opens the page in Chromium; the page forwards to the
stand-in test site. Screenshots go to $ZORVIK_ARTIFACTS: the console with
the saved address, the console with the box that the service started, and
the student's screen with the test. They are taken into a directory of their
own there and replace those of the last lesson only once all are taken: a
lesson that fails leaves the last good one's, and one ended by a signal
leaves nothing behind.
"""

import os
import shutil
import signal
import sys
import tempfile
import time

from zorvik_testkit import (ARTIFACTS, STUDENT_DIR, ConsoleWindow, Program, SiteServer, XServer,
                            answer_box, chromium_flags, port_open, require_sandbox, wait_until,
                            write_bytes)

SITE = "http://127.0.0.1:9000/online-test"
SCREENSHOTS = ("teacher-saved.png", "teacher-started.png", "student.png")
TEST_PAGE = ("<!DOCTYPE html><html lang='ru'><head><meta charset='UTF-8'><title>Онлайн-тест</title>"
             "</head><body style='font-family: sans-serif; margin: 3em'><h1>Онлайн-тест</h1>"
             "<p>Вопрос 1. Сколько будет 2 + 2?</p><p><input> <button>Ответить</button></p>"
             "</body></html>").encode()


def install_browser_wrapper():
    """`chromium` on PATH: the real one, with what a closed sandbox needs."""
    directory = tempfile.mkdtemp(prefix="classroom-bin-")
    profile = tempfile.mkdtemp(prefix="classroom-profile-")
    flags = [f for f in chromium_flags(profile) if not f.startswith("--headless")]
    flags.append("--test-type")  # no warning bar about the sandbox flags over the page
    script = ("#!/bin/sh\nexec /usr/bin/chromium " + " ".join(f"'{f}'" for f in flags)
              + ' "$@" >/dev/null 2>&1\n')
    write_bytes(os.path.join(directory, "chromium"), script.encode(), 0o755)
    os.environ["PATH"] = directory + os.pathsep + os.environ["PATH"]


def teacher_starts_the_service(shots):
    with XServer(1366, 768) as screen:
        console = Program("zorvik-teacher")
        window = ConsoleWindow.wait(screen)
        window.save_address(SITE)
        time.sleep(0.3)
        # The saved address, before the box of the start covers it.
        screen.screenshot(os.path.join(shots, "teacher-saved.png"))
        window.press_start()
        answer_box(screen, "yes")
        screen.wait_for_window("Внимание!")
        time.sleep(0.3)
        screen.screenshot(os.path.join(shots, "teacher-started.png"))
        answer_box(screen, "ok")
        window.close()
        console.wait()
    wait_until(lambda: port_open(8000), what="the redirect service on port 8000")
    print("teacher: service started for", SITE)


def student_lands_on_the_test(site, shots):
    write_bytes(f"{STUDENT_DIR}/setting", b"127.0.0.1\n")
    # A screen that holds the browser's whole 1280 x 800 window.
    with XServer(1920, 1080) as screen:
        launcher = Program("zorvik-student")
        status = launcher.wait(60)
        print("student: launcher ended with status", status)
        if status != 0:
            raise SystemExit(f"classroom: zorvik-student ended with status {status}: "
                             + launcher.stderr.strip())
        wait_until(lambda: "/online-test" in site.requests, timeout=60, what="the browser at the test")
        time.sleep(2)
        screen.screenshot(os.path.join(shots, "student.png"))
    print("student: browser forwarded to", SITE)


def end_on_signal(signum, _frame):
    """SIGTERM and SIGHUP end the lesson as a failure does: its clean-up runs."""
    raise SystemExit(128 + signum)


def main():
    require_sandbox()
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, end_on_signal)
    if not ARTIFACTS:
        raise SystemExit("classroom: ZORVIK_ARTIFACTS names no directory for the screenshots")
    os.makedirs(ARTIFACTS, exist_ok=True)
    shots = tempfile.mkdtemp(prefix=".lesson-", dir=ARTIFACTS)
    try:
        site = SiteServer(9000, body=TEST_PAGE)
        install_browser_wrapper()
        teacher_starts_the_service(shots)
        student_lands_on_the_test(site, shots)
        for name in SCREENSHOTS:
            os.replace(os.path.join(shots, name), os.path.join(ARTIFACTS, name))
    finally:
        shutil.rmtree(shots, ignore_errors=True)
    print("screenshots:", *(os.path.join(ARTIFACTS, name) for name in SCREENSHOTS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
