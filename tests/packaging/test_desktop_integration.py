#!/usr/bin/python3
"""The menu entries and the manual pages, as desktop-file-validate, man and
groff read them. Works on the source files only; runs no program of the kit."""

import configparser
import os
import subprocess
import unittest

SOURCE_DIR = os.environ["ZORVIK_SOURCE_DIR"]
DESKTOP_DIR = os.path.join(SOURCE_DIR, "data", "desktop")
AUTOSTART = os.path.join(SOURCE_DIR, "data", "autostart", "zorvik-restore.desktop")
MAN_DIR = os.path.join(SOURCE_DIR, "data", "man")

# How long one validator or renderer may take; they take milliseconds.
TOOL_PATIENCE = 60
# The width man renders for when there is no terminal, fixed for the test.
MAN_WIDTH = "80"

# program: (Name, Name[ru], the program's data directory)
PROGRAMS = {
    "zorvik-teacher": ("Zorvik Teacher", "Zorvik Учитель", "/opt/zorvik-teacher/"),
    "zorvik-student": ("Zorvik Student", "Zorvik Ученик", "/opt/zorvik-student/"),
    "zorvik-httpd": (None, None, "/opt/zorvik-teacher/"),
    "zorvik-restore": (None, None, "/opt/zorvik-teacher/"),
}
# The options of the programs that have any; the others' pages say they have none.
OPTIONS = {
    "zorvik-httpd": ("--help", "--version"),
}
# language: (manual directory, section headings every page has, what the
# options section says when there are none)
LANGUAGES = {
    "en": (MAN_DIR, ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS"),
           r"takes\s+no\s+options"),
    "ru": (os.path.join(MAN_DIR, "ru"),
           ("ИМЯ", "ОБЗОР", "ОПИСАНИЕ", "ПАРАМЕТРЫ", "ФАЙЛЫ", "КОД ЗАВЕРШЕНИЯ"),
           r"нет\s+(собственных\s+)?параметров"),
}


def diagnostics(argv, env=None):
    """(exit status, standard output, what the tool said on standard error)."""
    full_env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH=MAN_WIDTH)
    full_env.update(env or {})
    result = subprocess.run(argv, env=full_env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=TOOL_PATIENCE)
    return (result.returncode, result.stdout.decode("utf-8", "replace"),
            result.stderr.decode("utf-8", "replace"))


class DesktopEntryTest(unittest.TestCase):
    def test_desktop_file_validate_accepts_the_entries_without_a_remark(self):
        for program in ("zorvik-teacher", "zorvik-student"):
            with self.subTest(program=program):
                path = os.path.join(DESKTOP_DIR, f"{program}.desktop")
                status, out, err = diagnostics(["desktop-file-validate", path])
                self.assertEqual((status, out + err), (0, ""))

    def test_entries_start_the_program_from_the_education_menu(self):
        for program in ("zorvik-teacher", "zorvik-student"):
            with self.subTest(program=program):
                name, russian_name, _ = PROGRAMS[program]
                entry = configparser.ConfigParser(interpolation=None)
                entry.optionxform = str
                entry.read(os.path.join(DESKTOP_DIR, f"{program}.desktop"), encoding="utf-8")
                fields = entry["Desktop Entry"]
                expected = {"Type": "Application", "Name": name, "Name[ru]": russian_name,
                            "Exec": program, "Icon": program, "Terminal": "false",
                            "Categories": "Education;"}
                self.assertEqual({key: fields.get(key) for key in expected}, expected)
                for key in ("Comment", "Comment[ru]"):
                    self.assertTrue(fields.get(key), key)
                self.assertNotEqual(fields["Comment"], fields["Comment[ru]"])


class AutostartEntryTest(unittest.TestCase):
    def read(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(AUTOSTART, encoding="utf-8")
        return entry["Desktop Entry"]

    def test_desktop_file_validate_accepts_it_without_a_remark(self):
        status, out, err = diagnostics(["desktop-file-validate", AUTOSTART])
        self.assertEqual((status, out + err), (0, ""))

    def test_every_session_runs_the_restore_without_showing_it_in_a_menu(self):
        fields = self.read()
        # TryExec: a package removed but not purged leaves the entry (a
        # configuration file) without its program; then nothing runs.
        expected = {"Type": "Application", "TryExec": "zorvik-restore", "Exec": "zorvik-restore",
                    "Terminal": "false", "NoDisplay": "true"}
        self.assertEqual({key: fields.get(key) for key in expected}, expected)
        # Nothing else that would keep a desktop from running it.
        for key in ("Hidden", "OnlyShowIn", "NotShowIn"):
            self.assertNotIn(key, fields)
        for key in ("Name", "Name[ru]", "Comment", "Comment[ru]"):
            self.assertTrue(fields.get(key), key)


class ManualPageTest(unittest.TestCase):
    def pages(self):
        for language, (directory, headings, no_options) in LANGUAGES.items():
            for program in PROGRAMS:
                yield (language, os.path.join(directory, f"{program}.1"), program, headings,
                       no_options)

    def test_man_renders_every_page_without_a_warning(self):
        for language, path, program, *_ in self.pages():
            with self.subTest(page=f"{language}/{program}"):
                status, out, err = diagnostics(["man", "--warnings", "-l", path])
                self.assertEqual((status, err), (0, ""))
                self.assertIn(program, out)

    def test_groff_finds_nothing_to_warn_about_at_its_strictest(self):
        for language, path, program, *_ in self.pages():
            with self.subTest(page=f"{language}/{program}"):
                status, out, err = diagnostics(
                    ["groff", "-ww", "-z", "-k", "-man", "-Tutf8", path])
                self.assertEqual((status, out + err), (0, ""))

    def test_every_page_tells_what_files_exit_status_and_options_there_are(self):
        for language, path, program, headings, no_options in self.pages():
            with self.subTest(page=f"{language}/{program}"):
                _, out, _ = diagnostics(["man", "-l", path])
                lines = out.splitlines()
                self.assertEqual([h for h in headings if h in lines], list(headings))
                self.assertIn(PROGRAMS[program][2], out)
                options_section = out[out.index(headings[3]):out.index(headings[4])]
                if program in OPTIONS:
                    for option in OPTIONS[program]:
                        self.assertRegex(options_section, rf"(?m)^\s+{option}\b")
                else:
                    self.assertRegex(options_section, no_options)
                exit_section = out[out.index(headings[-1]):]
                self.assertRegex(exit_section, r"(?m)^\s+0\s")
                self.assertRegex(exit_section, r"(?m)^\s+1\s")


if __name__ == "__main__":
    unittest.main(verbosity=2)
