#!/usr/bin/python3
"""Every write of the kit killed at each of its steps, on the real programs:
the console's Save (address), Start (index.html) and Stop (status and
index.html), and the launcher's save of setting. strace kills the program at
the Nth call of one kind made on the file (open, read, write, flush, cut)
after its start-up, for every N the action makes; the file is then the old
content or the new one followed by white space only, and the next program
opens and reads it."""

import os
import re
import shutil
import signal
import tempfile

import redirectpage
import zorvik_testkit as kit
from faultcase import ADDRESS, PAGE, SETTING, STATUS, FaultCase

# The calls of a write in place, as strace names them.
STEPS = ("openat", "read", "pread64", "pwrite64", "write", "fdatasync", "ftruncate")
# A call on the traced file, as `strace -f -o` logs it: "PID NAME(...".
LOGGED_CALL = re.compile(r"^\d+\s+(\w+)\(")

# The old address ends inside a Cyrillic letter at the new one's length.
LONG_ADDRESS = "http://тест.школа.рф/очень-длинный-адрес/теста"
SHORT_ADDRESS = "http://abcd.ru/t"
# A setting the launcher takes as no address (its first line is empty), with
# a note on the second line whose bytes the new address cuts in a letter.
NOTE_SETTING = "\nНа первой строке — адрес компьютера учителя\n".encode()
TYPED_SETTING = "127.0.0.1"
# Killed by strace's SIGKILL: strace ends as its tracee did.
KILLED = (-signal.SIGKILL, 128 + signal.SIGKILL)


def whole(content, old, new):
    """The old content, or the new one followed by white space only."""
    return content == old or (content.startswith(new) and not content[len(new):].strip())


class KilledWrites(FaultCase):

    def setUp(self):
        super().setUp()
        self.logs = tempfile.mkdtemp(prefix="zorvik-killed-")
        self.addCleanup(shutil.rmtree, self.logs, ignore_errors=True)

    # -- the programs under strace

    def traced(self, name, path, log, inject=None):
        """The program started under strace, which logs the calls made on
        path (and kills it at one, with inject). Children are followed until
        they run another program: the server, curl and mupdf go untraced."""
        argv = ["-f", "-b", "execve", "-qq", "-o", log, "-P", path,
                "-e", "trace=" + ",".join(STEPS)]
        if inject is not None:
            argv += ["-e", f"inject={inject[0]}:signal=KILL:when={inject[1]}"]
        env = self.stand_ins.env() if name == "zorvik-student" else None
        return self.program("strace", env=env, args=[*argv, name])

    @staticmethod
    def logged_calls(log):
        with open(log) as f:
            return [m.group(1) for m in map(LOGGED_CALL.match, f) if m]

    def count(self, calls):
        return {step: calls.count(step) for step in STEPS}

    # -- what a person does

    def open_window(self, name):
        window_class = kit.LauncherWindow if name == "zorvik-student" else kit.ConsoleWindow
        return window_class.wait(self.xserver)

    def until_yes(self, action, window):
        """The action's keys up to Yes to its question."""
        if action == "save":
            window.type_address(SHORT_ADDRESS)
            window.press_save()
        elif action == "start":
            window.press_start()
        elif action == "stop":
            window.press_stop()
        elif action == "student save":
            window.type_address(TYPED_SETTING)
            window.press_save()
        kit.answer_box(self.xserver, "yes")

    def finish(self, action, program, window):
        """The action's end, untraced by a kill: its boxes answered, and the
        program closed where it does not end by itself."""
        if action in ("start", "stop"):
            # The box that says how it went.
            kit.answer_box(self.xserver, "ok")
        if action in ("save", "start"):
            window.close()
        self.assertEqual(program.wait(), 0, program.stderr)

    # -- the cases

    def lay_out(self, action):
        """Writes the files as before the action; (file, old, new) for each
        file the action writes."""
        old_page = redirectpage.page(LONG_ADDRESS.encode())
        new_page = redirectpage.page(SHORT_ADDRESS.encode())
        kit.write_bytes(ADDRESS, LONG_ADDRESS.encode() + b"\n")
        if action == "save":
            return [(ADDRESS, LONG_ADDRESS.encode() + b"\n", SHORT_ADDRESS.encode() + b"\n")]
        if action == "start":
            # A page left from an earlier lesson, with the service stopped.
            kit.write_bytes(ADDRESS, SHORT_ADDRESS.encode() + b"\n")
            kit.write_bytes(PAGE, old_page)
            return [(PAGE, old_page, new_page)]
        if action == "stop":
            kit.write_bytes(STATUS, b"1\n")
            kit.write_bytes(PAGE, old_page)
            return [(STATUS, b"1\n", b"0\n"), (PAGE, old_page, b"\n")]
        kit.write_bytes(SETTING, NOTE_SETTING)
        return [(SETTING, NOTE_SETTING, TYPED_SETTING.encode() + b"\n")]

    def calls_of(self, action, name, path, run_action):
        """The calls on path, by kind, that the program makes at start-up and
        in all (start-up and the action), each from a run under strace."""
        counted = []
        for with_action in (False, True):
            self.lay_out(action)
            log = os.path.join(self.logs, f"dry-{with_action}.log")
            program = self.traced(name, path, log)
            window = self.open_window(name)
            if with_action:
                run_action(program, window)
            else:
                window.close()
                self.assertEqual(program.wait(), 0, program.stderr)
            counted.append(self.count(self.logged_calls(log)))
            kit.stop_processes_named("zorvik-httpd")
        return counted

    def assert_next_program_reads(self, name, path, old, new):
        """The next run of the program opens on what the kill left."""
        if name == "zorvik-student":
            earlier = len(self.stand_ins.calls("mupdf"))
            launcher = self.program(name, env=self.stand_ins.env())
            if kit.read_bytes(path) == old:
                # Still no address: the window to type it in.
                kit.LauncherWindow.wait(self.xserver).close()
                self.assertEqual(launcher.wait(), 0, launcher.stderr)
            else:
                # The new address, probed (nothing answers) and the error shown.
                self.assertEqual(launcher.wait(), 0, launcher.stderr)
                kit.wait_until(lambda: self.stand_ins.calls("mupdf")[earlier:],
                               what="the error picture")
            self.assertEqual(launcher.stderr, "")
            return
        console = self.program(name)
        window = kit.ConsoleWindow.wait(self.xserver)
        self.assertTrue(console.running())
        window.close()
        self.assertEqual(console.wait(), 0, console.stderr)
        self.assertEqual(console.stderr, "")

    def kill_at_each_step(self, action, name="zorvik-teacher"):
        files = self.lay_out(action)

        def run_action(program, window):
            self.until_yes(action, window)
            self.finish(action, program, window)

        for path, old, new in files:
            at_start, in_all = self.calls_of(action, name, path, run_action)
            steps = [(step, n) for step in STEPS
                     for n in range(at_start[step] + 1, in_all[step] + 1)]
            # Open, read, write, cut and flush at the least.
            self.assertGreaterEqual(len(steps), 5, (path, in_all))
            for step, n in steps:
                with self.subTest(file=os.path.basename(path), step=step, n=n):
                    self.lay_out(action)
                    log = os.path.join(self.logs, f"{step}-{n}.log")
                    program = self.traced(name, path, log, inject=(step, n))
                    window = self.open_window(name)
                    self.until_yes(action, window)
                    self.assertIn(program.wait(), KILLED, program.stderr)
                    # Killed at that very call, the last one it logged.
                    calls = self.logged_calls(log)
                    self.assertEqual((calls[-1], calls.count(step)), (step, n))
                    kit.stop_processes_named("zorvik-httpd")
                    content = kit.read_bytes(path)
                    self.assertTrue(whole(content, old, new), content)
                    self.assert_next_program_reads(name, path, old, new)

    def test_save_of_the_address(self):
        self.kill_at_each_step("save")

    def test_start_writing_the_page(self):
        self.kill_at_each_step("start")

    def test_stop_storing_the_stopped_state_and_blanking_the_page(self):
        self.kill_at_each_step("stop")

    def test_the_launchers_save_of_its_setting(self):
        self.kill_at_each_step("student save", name="zorvik-student")


if __name__ == "__main__":
    kit.main()
