"""The fixture of the tests that break the kit's data files on one PC: the
files laid out as a stopped service with an old address, an X server for the
class, and the programs started so that a failed test leaves none behind."""

import os
import shutil
import subprocess

import zorvik_testkit as kit

ADDRESS = os.path.join(kit.TEACHER_DIR, "address")
STATUS = os.path.join(kit.TEACHER_DIR, "status")
PAGE = os.path.join(kit.TEACHER_DIR, "index.html")
SETTING = os.path.join(kit.STUDENT_DIR, "setting")
OLD_ADDRESS = b"https://old.example/test\n"


def run(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


class FaultCase(kit.XServerCase):
    SCREEN = (1280, 1024)

    def setUp(self):
        kit.write_bytes(ADDRESS, OLD_ADDRESS)
        kit.write_bytes(STATUS, b"0\n")
        kit.write_bytes(PAGE, b"\n")
        kit.write_bytes(SETTING, b"")
        self.stand_ins = kit.Recorder(linger=False)
        self.addCleanup(shutil.rmtree, self.stand_ins.dir, ignore_errors=True)

    def tearDown(self):
        kit.stop_processes_named("zorvik-httpd")

    def program(self, name, env=None, args=()):
        program = kit.Program(name, env=env, args=args)
        self.addCleanup(program.stderr_file.close)
        self.addCleanup(program.kill)
        return program

    def open_console(self, program="zorvik-teacher", args=()):
        console = self.program(program, args=args)
        return console, kit.ConsoleWindow.wait(self.xserver)

    def assert_one_line_naming(self, stderr, path):
        lines = stderr.splitlines()
        self.assertEqual(len(lines), 1, stderr)
        self.assertIn(path, lines[0])
