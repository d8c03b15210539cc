#!/usr/bin/python3
"""The real zorvik-teacher, driven on its own X display as a teacher uses it."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import redirectpage

from zorvik_testkit import (MARKER, PATIENCE, TEACHER_DIR, ConsoleWindow, Program, SiteServer,
                            XServer, answer_box, artifact_path, chromium_flags, http_get, main,
                            pids_named, port_open, read_bytes, stop_processes_named, wait_until,
                            write_bytes)

TITLE = ConsoleWindow.TITLE
ADDRESS = f"{TEACHER_DIR}/address"
STATUS = f"{TEACHER_DIR}/status"
PAGE = f"{TEACHER_DIR}/index.html"


class WindowWatch:
    """Records whether a window of the title was ever mapped while it runs."""

    def __init__(self, xserver, title):
        self.seen = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(xserver.name, title), daemon=True)

    def _run(self, name, title):
        xs = XServer.__new__(XServer)
        from Xlib import display as xdisplay
        xs.display = xdisplay.Display(name)
        while not self._stop.is_set():
            if xs.mapped_windows(title):
                self.seen = True
            time.sleep(0.005)
        xs.display.close()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class TeacherConsoleTest(unittest.TestCase):
    def setUp(self):
        write_bytes(ADDRESS, b"https://example.org/test\n")
        write_bytes(STATUS, b"0\n")
        if os.path.exists(PAGE):
            write_bytes(PAGE, b"")
        if not os.path.exists(MARKER):
            write_bytes(MARKER, b"")

    def tearDown(self):
        stop_processes_named("zorvik-httpd")

    def start_console(self, xs):
        console = Program("zorvik-teacher")
        return console, ConsoleWindow.wait(xs)

    def test_gate_without_the_marker_warns_and_ends_with_status_0(self):
        for answer in ("ok", "close"):
            with self.subTest(answer=answer), XServer(1024, 768) as xs:
                away = TEACHER_DIR + ".away"
                try:
                    os.remove(MARKER)
                    # No data file may be opened: their absence must go
                    # unnoticed. Moved by copying: in a user namespace the
                    # overlay cannot rename a directory (EXDEV).
                    shutil.move(TEACHER_DIR, away)
                    with WindowWatch(xs, TITLE) as watch:
                        console = Program("zorvik-teacher")
                        answer_box(xs, answer)
                        self.assertEqual(console.wait(), 0)
                    self.assertFalse(watch.seen, "the main window was mapped")
                    self.assertEqual(console.stderr, "")
                finally:
                    # Whatever failed above, the next case starts from the
                    # data directory and the marker in place.
                    if os.path.exists(away):
                        shutil.rmtree(TEACHER_DIR, ignore_errors=True)
                        shutil.move(away, TEACHER_DIR)
                    if not os.path.exists(MARKER):
                        write_bytes(MARKER, b"")

    def test_gate_passes_for_any_kind_of_marker(self):
        kinds = {
            "empty file": lambda: write_bytes(MARKER, b""),
            "directory": lambda: os.mkdir(MARKER),
            "link to a directory": lambda: os.symlink("/opt", MARKER),
        }
        for kind, make in kinds.items():
            with self.subTest(kind=kind), XServer(1024, 768) as xs:
                if os.path.isdir(MARKER) and not os.path.islink(MARKER):
                    os.rmdir(MARKER)
                else:
                    os.remove(MARKER)
                make()
                console, window = self.start_console(xs)
                self.assertEqual(xs.mapped_windows("Внимание!"), [])
                window.close()
                self.assertEqual(console.wait(), 0)
        if os.path.isdir(MARKER) and not os.path.islink(MARKER):
            os.rmdir(MARKER)
        else:
            os.remove(MARKER)

    def test_window_is_centred_raised_and_fixed_on_every_screen(self):
        table = [((1920, 1080), (710, 287)), ((1366, 768), (433, 131)), ((1365, 767), (432, 130)),
                 ((1280, 1024), (390, 259)), ((1024, 768), (262, 131)), ((480, 400), (-10, -53))]
        for (w, h), (x, y) in table:
            with self.subTest(screen=f"{w}x{h}"), XServer(w, h) as xs:
                console, window = self.start_console(xs)
                self.assertEqual(xs.geometry(window.window), (x, y, 500, 410))
                hints = xs.size_hints(window.window)
                self.assertEqual((hints.min_width, hints.min_height), (500, 410))
                self.assertEqual((hints.max_width, hints.max_height), (500, 410))
                window.close()
                self.assertEqual(console.wait(), 0)

    def test_unreadable_data_files_end_the_start_with_one_line_and_status_1(self):
        def replace(path, make):
            os.remove(path)
            make(path)

        # (file, damage, the cause as the line on standard error names it)
        cases = {
            "address missing": (ADDRESS, os.remove, "No such file"),
            "status missing": (STATUS, os.remove, "No such file"),
            "address not UTF-8": (ADDRESS, lambda p: write_bytes(p, b"http://\xff\xfe/\n"),
                                  "UTF-8"),
            "address a directory": (ADDRESS, lambda p: replace(p, os.mkdir), "Is a directory"),
            "status a directory": (STATUS, lambda p: replace(p, os.mkdir), "Is a directory"),
            # Nobody writes the FIFO: a console that opened it as a file
            # would wait for ever with no window and no word.
            "address a FIFO": (ADDRESS, lambda p: replace(p, os.mkfifo), "not a regular file"),
            "status a FIFO": (STATUS, lambda p: replace(p, os.mkfifo), "not a regular file"),
        }
        for name, (path, damage, cause) in cases.items():
            with self.subTest(case=name), XServer(1024, 768) as xs:
                self.setUp()
                damage(path)
                try:
                    with WindowWatch(xs, TITLE) as watch:
                        console = Program("zorvik-teacher")
                        answer_box(xs, "ok")  # what failed, shown
                        self.assertEqual(console.wait(), 1)
                    self.assertFalse(watch.seen)
                    lines = console.stderr.splitlines()
                    self.assertEqual(len(lines), 1, console.stderr)
                    self.assertIn(path, lines[0])
                    self.assertIn(cause, lines[0])
                finally:
                    if os.path.isdir(path):
                        os.rmdir(path)
                    elif os.path.exists(path) and not os.path.isfile(path):
                        os.remove(path)

    def test_no_display_gives_one_line_and_status_1_not_a_core_dump(self):
        for display in (":77", None):
            with self.subTest(display=display):
                env = dict(os.environ)
                env.pop("DISPLAY", None)
                if display:
                    env["DISPLAY"] = display
                result = subprocess.run(["zorvik-teacher"], env=env, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=PATIENCE)
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn("display", lines[0])

    def test_questions_answered_otherwise_than_yes_change_nothing(self):
        # What each action does on No is the in-process tests' matter
        # (test_teacher_window.cpp); here the real box's other ways of not
        # saying Yes.
        for answer in ("escape", "close"):
            with self.subTest(answer=answer), XServer(1280, 1024) as xs:
                console, window = self.start_console(xs)
                before = {p: (read_bytes(p), os.stat(p).st_mtime_ns) for p in (ADDRESS, STATUS)}
                window.type_address("https://other.example/")
                window.press_save()
                answer_box(xs, answer)
                window.press_start_from_save()
                answer_box(xs, answer)
                # The window takes input again: the next press asks again,
                # and so the answers before it have been acted on.
                window.press_save_from_start()
                answer_box(xs, "no")
                after = {p: (read_bytes(p), os.stat(p).st_mtime_ns) for p in (ADDRESS, STATUS)}
                self.assertEqual(after, before)
                self.assertFalse(os.path.exists(PAGE) and read_bytes(PAGE))
                self.assertEqual(pids_named("zorvik-httpd"), [])
                self.assertTrue(console.running())
                window.close()
                self.assertEqual(console.wait(), 0)

    def test_save_start_close_reopen_stop(self):
        # Saving with Yes is the in-process tests' matter (and the classroom
        # run's); typed keys followed at once by Tab were dropped now and then
        # on a loaded machine, so the address is stored as a save leaves it.
        typed = "http://127.0.0.1:9000/test?a=1&b=$x;'q'"
        write_bytes(ADDRESS, typed.encode() + b"\n")
        with XServer(1280, 1024) as xs:
            console, window = self.start_console(xs)
            window.press_start()
            answer_box(xs, "yes")
            info = xs.wait_for_window("Внимание!")
            self.assertTrue(wait_until(lambda: port_open(8000), what="port 8000"))
            status, headers, body = http_get("/")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"].lower().replace(" ", ""), "text/html;charset=utf-8")
            self.assertEqual(body, redirectpage.page(typed.encode()))
            self.assertEqual(read_bytes(PAGE), redirectpage.page(typed.encode()))
            self.assertEqual(read_bytes(STATUS), b"1\n")
            shot = artifact_path("teacher-started.png")
            if shot:
                xs.screenshot(shot)
            answer_box(xs, "ok")
            xs.wait_window_gone(info)

            window.close()
            self.assertEqual(console.wait(), 0)
            self.assertEqual(len(pids_named("zorvik-httpd")), 1)
            self.assertEqual(http_get("/")[2], redirectpage.page(typed.encode()))

            console, window = self.start_console(xs)
            window.press_stop()
            answer_box(xs, "yes")
            warning = xs.wait_for_window("Внимание!")
            # Told once it is true: the server has ended, the port is closed.
            self.assertEqual(pids_named("zorvik-httpd"), [])
            self.assertFalse(port_open(8000))
            self.assertEqual(read_bytes(STATUS), b"0\n")
            self.assertEqual(read_bytes(PAGE), b"\n")
            answer_box(xs, "ok")
            xs.wait_window_gone(warning)
            self.assertEqual(console.wait(), 0)
            self.assertEqual(console.stderr, "")

    def test_browser_is_forwarded_to_the_test_site(self):
        site = SiteServer(9000, body=b"<html><body>the test</body></html>")
        self.addCleanup(site.stop)
        # Typed without a scheme, as most people type addresses.
        write_bytes(ADDRESS, b"127.0.0.1:9000/online-test\n")
        profile = tempfile.mkdtemp(prefix="chromium-")
        browser = None
        try:
            with XServer(1024, 768) as xs:
                console, window = self.start_console(xs)
                window.start_service()
                window.close()
                self.assertEqual(console.wait(), 0)
            wait_until(lambda: port_open(8000), what="port 8000")
            browser = subprocess.Popen(["chromium", *chromium_flags(profile), "http://127.0.0.1:8000/"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            wait_until(lambda: "/online-test" in site.requests, timeout=60, what="the forwarded request")
        finally:
            if browser:
                browser.kill()
                browser.wait()
            shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
