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

from zorvik_testkit import (ARTIFACTS, STUDENT_DIR, ConsoleWindow, Program, SiteServer, XServer,
                            answer_box, chromium_flags, port_open, require_sandbox, wait_handled,
                            wait_until, write_bytes, write_png)

SITE = "http://127.0.0.1:9000/online-test"
SCREENSHOTS = ("teacher-saved.png", "teacher-started.png", "student.png")
# What the test page asks of the site once the browser has drawn it: a frame
# is asked for only after the one before has been drawn.
PAINTED = "/painted"
TEST_PAGE = ("<!DOCTYPE html><html lang='ru'><head><meta charset='UTF-8'><title>Онлайн-тест</title>"
             "</head><body style='font-family: sans-serif; margin: 3em'><h1>Онлайн-тест</h1>"
             "<p>Вопрос 1. Сколько будет 2 + 2?</p><p><input> <button>Ответить</button></p>"
             "<script>requestAnimationFrame(() => requestAnimationFrame(() =>"
             f" fetch('{PAINTED}')))</script></body></html>").encode()
# How often the student's screen is captured until two captures are the same.
CAPTURE_INTERVAL = 0.1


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


def settled_screenshot(screen, path, between=lambda: None, interval=0.0):
    """A PNG of the screen once two captures with `between` run between
    them are the same: what is shown has stopped changing."""
    shown = [screen.capture()]

    def unchanged():
        between()
        shown.append(screen.capture())
        return shown.pop(0) == shown[0]

    wait_until(unchanged, interval=interval, what=f"the screen to stop changing for {path}")
    write_png(path, *shown[0])


def console_screenshot(screen, path, window):
    """Once the window's program has handled every event around two
    captures (a box gone, a repaint)."""
    wait_handled(window)
    settled_screenshot(screen, path, between=lambda: wait_handled(window))


def teacher_starts_the_service(shots):
    with XServer(1366, 768) as screen:
        console = Program("zorvik-teacher")
        window = ConsoleWindow.wait(screen)
        window.save_address(SITE)
        # The saved address, before the box of the start covers it.
        console_screenshot(screen, os.path.join(shots, "teacher-saved.png"), window.window)
        window.press_start()
        answer_box(screen, "yes")
        box = screen.wait_for_window("Внимание!")
        console_screenshot(screen, os.path.join(shots, "teacher-started.png"), box)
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
        wait_until(lambda: PAINTED in site.requests, timeout=60, what="the test drawn")
        settled_screenshot(screen, os.path.join(shots, "student.png"), interval=CAPTURE_INTERVAL)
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
