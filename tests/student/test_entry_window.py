#!/usr/bin/python3
"""The launcher's entry window, end to end: the real zorvik-student on Xvfb
with nothing stored, driven by the keyboard as a student would, the real
curl behind a recording wrapper, stand-ins for chromium and mupdf.

The save button has no mnemonic and the tests know no pixel positions, so
it is reached by the keyboard: Tab from the field (the button is the only
other control that takes the focus; while it is disabled the focus stays in
the field), then Space.
"""

import os

import fulldisk
import studentkit as sk
import zorvik_testkit as kit

QUESTION_TITLE = "Внимание!"


class EntryCase(kit.XServerCase):

    def setUp(self):
        sk.write_setting(b"")

    def open_window(self, xserver=None, curl=True, strace=None):
        """Starts the launcher and waits for its window; (program, stand-ins,
        window, map watch). strace: arguments of an strace to run it under
        (whose stand-ins then do not linger: strace waits for them)."""
        xserver = xserver or self.xserver
        stand_ins = sk.LauncherStandIns(curl=curl, linger=strace is None)
        self.addCleanup(stand_ins.stop_lingering)
        watcher = sk.MapWatcher(xserver)
        self.addCleanup(watcher.stop)
        if strace is None:
            program = sk.start_launcher(stand_ins)
        else:
            program = kit.Program("/usr/bin/strace", env=stand_ins.env(),
                                  args=[*strace, sk.launcher_path()])
        self.addCleanup(program.stderr_file.close)
        self.addCleanup(program.kill)
        return program, stand_ins, kit.LauncherWindow.wait(xserver), watcher

    def close_and_see_no_box(self, program, window, watcher):
        """Closes the window: the launcher ends at once, since no box holds
        it (a window under a modal box refuses to close) and none was mapped."""
        window.close()
        self.assertEqual(program.wait(), 0)
        self.assertEqual(watcher.stop(), [sk.TITLE])

    def assert_ended_with(self, program, stand_ins, name, argv, traced=False):
        """traced: run under strace, which ends only after every program
        the launcher started, so that all their calls are recorded."""
        self.assertEqual(program.wait(), 0, program.stderr)
        self.assertEqual(kit.pids_named("zorvik-student"), [])
        if traced:
            other = "mupdf" if name == "chromium" else "chromium"
            self.assertEqual(stand_ins.argv(other), [])
        else:
            # Whatever it launched was started before it ended, and lingers.
            self.assertEqual(stand_ins.running(), [name])
            kit.wait_until(lambda: stand_ins.calls(name), what=f"{name} to record its call")
        self.assertEqual(stand_ins.argv(name), [argv])


class Placement(EntryCase):

    SCREENS = [
        ((1920, 1080), (810, 347)),
        ((1366, 768), (533, 191)),
        ((1365, 767), (532, 190)),
        ((1024, 768), (362, 191)),
        ((480, 400), (90, 7)),
    ]

    def test_window_is_centred_raised_and_of_fixed_size_on_every_screen(self):
        for (width, height), (x, y) in self.SCREENS:
            with self.subTest(screen=f"{width}x{height}"):
                with kit.XServer(width, height) as xserver:
                    program, stand_ins, window, watcher = self.open_window(xserver)
                    self.assertEqual(xserver.geometry(window.window), (x, y, 300, 290))
                    hints = xserver.size_hints(window.window)
                    self.assertEqual((hints.min_width, hints.min_height), (300, 290))
                    self.assertEqual((hints.max_width, hints.max_height), (300, 290))
                    # Let the watch name the window before it goes away.
                    kit.wait_until(watcher.titles, what="the watch to see the window")
                    window.close()
                    self.assertEqual(program.wait(), 0)
                    self.assertEqual(watcher.stop(), [sk.TITLE])
                    self.assertEqual(stand_ins.calls("curl"), [])
                    self.assertEqual(sk.read_setting(), b"")


class Saving(EntryCase):

    def test_typed_address_is_saved_probed_and_launched_on_yes(self):
        cases = [
            # (name, what is typed, service on port 8000, program launched)
            ("service up", "127.0.0.1", "kit", "chromium"),
            ("service down", "127.0.0.1", None, "mupdf"),
            ("service answers 500", "127.0.0.1", 500, "chromium"),
            ("blanks around: saved and probed untrimmed", " 127.0.0.1 ", "kit", "mupdf"),
            ("six blanks", "      ", None, "mupdf"),
            ("shell-special characters", "127.0.0.1:8000/;$(touch${IFS}x)&`id`>y|'\"<",
             "kit", "chromium"),
            ("leading hyphen", "--version", "kit", "mupdf"),
        ]
        for name, typed, service, launched in cases:
            with self.subTest(name):
                sk.write_setting(b"")
                if service == "kit":
                    sk.write_redirect_page("http://127.0.0.1:9000/")
                    server = sk.KitServer()
                elif service is not None:
                    server = sk.SiteServer(sk.PORT, status=service)
                else:
                    server = None
                if server is not None:
                    self.addCleanup(server.stop)
                program, stand_ins, window, watcher = self.open_window()
                window.type_address(typed)
                window.press_save()
                kit.answer_box(self.xserver, "yes")
                expected = sk.chromium_args(typed) if launched == "chromium" else sk.MUPDF_ARGS
                self.assert_ended_with(program, stand_ins, launched, expected)
                self.assertEqual(sk.read_setting(), typed.encode() + b"\n")
                self.assertEqual(stand_ins.argv("curl"), [sk.curl_args(typed)])
                self.assertEqual(watcher.stop(), [sk.TITLE, QUESTION_TITLE])
                self.assertFalse(os.path.lexists("x") or os.path.lexists("y"))
                self.xserver.wait_window_gone(window.window)
                if server is not None:
                    server.stop()

    def test_button_is_usable_from_the_sixth_character(self):
        program, stand_ins, window, watcher = self.open_window()
        window.type_address("12345")
        # Five characters: the button is disabled, Tab finds nothing else to
        # focus and the Space lands in the field as the sixth character.
        window.press_save()
        # Six characters now: Tab reaches the button.
        window.press_save()
        kit.answer_box(self.xserver, "yes")
        self.assert_ended_with(program, stand_ins, "mupdf", sk.MUPDF_ARGS)
        self.assertEqual(sk.read_setting(), b"12345 \n")
        # One question: the first press asked nothing.
        self.assertEqual(watcher.stop(), [sk.TITLE, QUESTION_TITLE])

    def test_deleting_back_to_five_characters_disables_the_button_again(self):
        program, stand_ins, window, watcher = self.open_window()
        window.type_address("123456")
        window.erase_last()
        window.press_save()
        self.close_and_see_no_box(program, window, watcher)
        self.assertEqual(sk.read_setting(), b"")
        self.assertEqual(stand_ins.calls("curl"), [])

    def test_no_escape_or_closing_the_real_question_box_changes_nothing(self):
        # What the handler does with any answer but Yes is tested in
        # process; here, that the real box gives such an answer.
        for answer in ("no", "escape", "close"):
            with self.subTest(answer=answer):
                sk.write_setting(b"abc\n")
                program, stand_ins, window, watcher = self.open_window()
                window.type_address("192.168.0.19")
                window.press_save()
                kit.answer_box(self.xserver, answer)
                window.close()
                self.assertEqual(program.wait(), 0)
                self.assertEqual(watcher.stop(), [sk.TITLE, QUESTION_TITLE])
                self.assertEqual(sk.read_setting(), b"abc\n")
                self.assertEqual(stand_ins.calls("curl"), [])
                self.assertEqual(stand_ins.running(), [])

    def test_closing_the_window_ends_with_status_0_and_writes_nothing(self):
        program, stand_ins, window, _ = self.open_window()
        window.type_address("192.168.0.19")
        window.close()
        self.assertEqual(program.wait(), 0)
        self.assertEqual(program.stderr, "")
        self.assertEqual(sk.read_setting(), b"")
        self.assertEqual(stand_ins.calls("curl"), [])
        self.assertEqual(stand_ins.running(), [])

    def test_six_blanks_saved_read_back_empty_and_the_window_shows_again(self):
        program, stand_ins, window, _ = self.open_window()
        window.type_address("      ")
        window.press_save()
        kit.answer_box(self.xserver, "yes")
        self.assert_ended_with(program, stand_ins, "mupdf", sk.MUPDF_ARGS)
        self.assertEqual(sk.read_setting(), b"      \n")
        program, stand_ins, window, _ = self.open_window()
        window.close()
        self.assertEqual(program.wait(), 0)
        self.assertEqual(stand_ins.calls("curl"), [])



class SavingOnAFailingDisk(EntryCase):
    """A write of setting that fails never loses what it held, and the
    student is told before the probe and launch go on."""

    TYPED = "192.168.0.19"

    def save_typed(self, strace=None):
        """Types and saves TYPED; returns (program, whether a warning box was
        shown after the question). The launcher ends with the error
        picture either way: nothing answers on port 8000."""
        program, stand_ins, window, _ = self.open_window(strace=strace)
        window.type_address(self.TYPED)
        window.press_save()
        kit.answer_box(self.xserver, "yes")
        kit.wait_until(lambda: self.xserver.mapped_windows(QUESTION_TITLE) or not program.running(),
                       what="a warning box or the launcher's end")
        warned = bool(self.xserver.mapped_windows(QUESTION_TITLE))
        if warned:
            self.assertTrue(program.running(), "went on before the box was closed")
            self.assertEqual(stand_ins.calls("curl"), [])
            kit.answer_box(self.xserver, "ok")
        self.assert_ended_with(program, stand_ins, "mupdf", sk.MUPDF_ARGS,
                               traced=strace is not None)
        return program, warned

    def assert_told(self, program, warned, cause):
        lines = program.stderr.splitlines()
        if warned:
            self.assertEqual(len(lines), 1, program.stderr)
            self.assertIn(sk.SETTING, lines[0])
            self.assertIn(cause, lines[0])
        else:
            self.assertEqual(lines, [])

    def test_a_disk_that_another_program_keeps_full(self):
        # A stored value of a page's worth or less: the new one is written
        # over it in the blocks it has, padded to the old length where it is
        # shorter, then cut. An empty file has none, and no block is to be
        # had.
        longer = "\nНа первой строке — адрес компьютера учителя\n".encode()
        for round_number, before in enumerate([b"abc\n", b"", longer, b"", b"abc\n", longer]):
            with self.subTest(round=round_number, before=before):
                sk.write_setting(before)
                with fulldisk.FullDisk(sk.SETTING) as disk:
                    program, warned = self.save_typed()
                    after = disk.content()
                self.assertIn(after, (before, self.TYPED.encode() + b"\n"))
                self.assertEqual(warned, after == before)
                self.assertEqual(warned, before == b"")
                self.assert_told(program, warned, "No space left on device")

    def test_a_write_refused_for_want_of_space(self):
        before = b"abc\n"
        sk.write_setting(before)
        inject = "inject=write,pwrite64,writev:error=ENOSPC:when=1"
        program, warned = self.save_typed(
            strace=["-f", "-qq", "-o", "/dev/null", "-P", sk.SETTING, "-e", inject])
        self.assertTrue(warned)
        self.assertEqual(sk.read_setting(), before)
        self.assert_told(program, warned, "No space left on device")


if __name__ == "__main__":
    kit.main()
