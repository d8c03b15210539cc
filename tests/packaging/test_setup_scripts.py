#!/usr/bin/python3
"""What the setup scripts decide before they change anything: which Debian
archive scripts/ci-older-release takes a release's root from, read from apt's
own sources (sample ones here, through APT_CONFIG), and archives on file://
URIs that curl reads like any mirror; and what scripts/install-deps tells an
ordinary account that sudo refuses, with stand-ins for sudo (which answers as
sudo does for each kind of account) and for dpkg-query (nothing installed)."""

import ctypes
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import zorvik_testkit as kit

CI_OLDER_RELEASE = os.path.join(kit.SOURCE_DIR, "scripts", "ci-older-release")
INSTALL_DEPS = os.path.join(kit.SOURCE_DIR, "scripts", "install-deps")


def host_codename():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields["VERSION_CODENAME"].strip('"')


CODENAME = host_codename()
OLDER = "oldrelease"
NO_ARCHIVE = (
    f"ci-older-release: apt's sources (/etc/apt/sources.list, /etc/apt/sources.list.d/) have "
    f"no archive of {CODENAME} with main: name a Debian archive with --mirror URI or "
    f"ZORVIK_DEBIAN_MIRROR\n")

# name: ({file under etc/apt: its text}, the archive chosen, by its name
# under the scratch directory's archives, or None for the refusal)
SOURCES = {
    "deb822 with disabled, source, other, security and updates entries": ({
        "sources.list.d/debian.sources": f"""\
Types: deb
URIs: file://@/archives/disabled
Suites: {CODENAME}
Components: main
Enabled: no

Types: deb-src
URIs: file://@/archives/sources-only
Suites: {CODENAME}
Components: main

Types: deb
URIs: file://@/archives/other
Suites: nodistro
Components: main

Types: deb
URIs: file://@/archives/security
Suites: {CODENAME}-security
Components: main

Types: deb
URIs: file://@/archives/debian/
Suites: {CODENAME}-updates {CODENAME}
Components: contrib main
"""}, "debian"),
    "one-line entries, a commented one and options": ({
        "sources.list": f"""\
# deb file://@/archives/commented {CODENAME} main
deb file://@/archives/security {CODENAME}-security main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file://@/archives/debian \
{CODENAME} main contrib
"""}, "debian"),
    "the main component only counts": ({
        "sources.list": f"deb file://@/archives/contrib-only {CODENAME} contrib\n"
                        f"deb file://@/archives/debian {CODENAME} main\n"}, "debian"),
    "a file apt does not read, and a disabled entry": ({
        "sources.list.d/debian.list.disabled": f"deb file://@/archives/debian {CODENAME} main\n",
        "sources.list.d/debian.sources": f"""\
Types: deb
URIs: file://@/archives/debian
Suites: {CODENAME}
Components: main
Enabled: no
"""}, None),
    "security and updates only": ({
        "sources.list": f"deb file://@/archives/security {CODENAME}-security main\n"
                        f"deb file://@/archives/debian {CODENAME}-updates main\n"}, None),
}


class DebianArchive(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="zorvik-apt-")
        self.addCleanup(shutil.rmtree, self.scratch)
        for directory in ("etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
                          "lists/partial"):
            os.makedirs(os.path.join(self.scratch, directory))
        self.config = os.path.join(self.scratch, "apt.conf")
        kit.write_bytes(self.config, (f'Dir::Etc "{self.scratch}/etc/apt";\n'
                                      f'Dir::State::lists "{self.scratch}/lists";\n').encode())

    def sources(self, files):
        for name, text in files.items():
            kit.write_bytes(os.path.join(self.scratch, "etc/apt", name),
                            text.replace("@", self.scratch).encode())

    def archive(self, name, *releases):
        """An archive on a file:// URI with a Release file for each release."""
        for release in releases:
            os.makedirs(os.path.join(self.scratch, "archives", name, "dists", release))
            kit.write_bytes(os.path.join(self.scratch, "archives", name, "dists", release,
                                         "Release"), f"Codename: {release}\n".encode())
        return f"file://{self.scratch}/archives/{name}"

    def archive_of(self, release, *options, env=None):
        """(exit status, standard output, standard error), a local archive's
        URI spelled one way: Debian 12's apt writes file:///x back as file:/x."""
        result = subprocess.run([CI_OLDER_RELEASE, *options, "--archive-of", release],
                                env={**os.environ, "APT_CONFIG": self.config, **(env or {})},
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=kit.PATIENCE)
        return (result.returncode, re.sub("file:/+", "file:///", result.stdout),
                re.sub("file:/+", "file:///", result.stderr))

    def test_the_entry_of_debian_s_main_archive_for_this_release(self):
        for name, (files, chosen) in SOURCES.items():
            with self.subTest(name):
                self.setUp()
                self.sources(files)
                expected = (1, "", NO_ARCHIVE)
                if chosen is not None:
                    expected = (0, self.archive(chosen, CODENAME) + "\n", "")
                self.assertEqual(self.archive_of(CODENAME), expected)

    def test_a_release_the_archive_no_longer_has(self):
        host = self.archive("debian", CODENAME)
        old = self.archive("old-releases", OLDER)
        empty = self.archive("empty", "other")
        self.sources({"sources.list": f"deb file://@/archives/debian {CODENAME} main\n"})
        missing = (f"ci-older-release: Debian {OLDER} is not in {{}}{host}, the archive this "
                   "machine's apt uses (an old release moves to Debian's archive of old "
                   "releases): name an archive that has it with --mirror URI or "
                   "ZORVIK_DEBIAN_MIRROR=URI\n")
        # name: (options, environment, release, standard output, standard error)
        cases = {
            "the machine's archive has it": ((), {}, CODENAME, host + "\n", ""),
            "nothing named": ((), {}, OLDER, "", missing.format("")),
            "named with --mirror": (("--mirror", old), {}, OLDER, old + "\n", ""),
            "named with --mirror=": ((f"--mirror={old}/",), {}, OLDER, old + "\n", ""),
            "named in the environment": ((), {"ZORVIK_DEBIAN_MIRROR": old}, OLDER, old + "\n",
                                         ""),
            "--mirror over the environment": (("--mirror", old),
                                              {"ZORVIK_DEBIAN_MIRROR": empty}, OLDER,
                                              old + "\n", ""),
            "named, without it": (("--mirror", empty), {}, OLDER, "",
                                  missing.format(f"{empty} nor in ")),
            "named, without this release": (("--mirror", old), {}, CODENAME, host + "\n", ""),
        }
        for name, (options, env, release, stdout, stderr) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.archive_of(release, *options, env=env),
                                 (0 if stdout else 1, stdout, stderr))



# sudo's own answers, as it gives them in the C locale.
PASSWORD_REQUIRED = "sudo: a password is required"
NO_RIGHTS = "Sorry, user pupil may not run sudo on classroom."
WRONG_PASSWORD = "Sorry, try again.\nsudo: 3 incorrect password attempts"
# account: {sudo's first arguments: (exit status, standard error)}; any other
# call is a command run through sudo, recorded and taken as done.
ACCOUNTS = {
    "no rights, sudo says so": {"-n true": (1, PASSWORD_REQUIRED), "-n -l": (1, NO_RIGHTS)},
    "no rights, sudo asks for the password first": {
        "-n true": (1, PASSWORD_REQUIRED), "-n -l": (1, PASSWORD_REQUIRED), "-v": (1, NO_RIGHTS)},
    "rights, the password given wrong": {
        "-n true": (1, PASSWORD_REQUIRED), "-n -l": (1, PASSWORD_REQUIRED),
        "-v": (1, WRONG_PASSWORD)},
    "rights, the password given": {
        "-n true": (1, PASSWORD_REQUIRED), "-n -l": (1, PASSWORD_REQUIRED), "-v": (0, "")},
    "rights without a password": {"-n true": (0, "")},
}

SUDO_STAND_IN = """#!/usr/bin/python3
import json, os, sys
answers = json.loads(os.environ["ZORVIK_SUDO_ANSWERS"])
with open(os.environ["ZORVIK_SUDO_LOG"], "a") as log:
    log.write(json.dumps({"argv": sys.argv[1:], "lc_all": os.environ.get("LC_ALL")}) + "\\n")
for first, (status, words) in answers.items():
    if sys.argv[1:len(first.split()) + 1] == first.split():
        if words:
            print(words, file=sys.stderr)
        sys.exit(status)
"""
NOTHING_INSTALLED = "#!/bin/sh\nexit 1\n"
ORDINARY_UID = 1000
CLONE_NEWUSER = 0x10000000


def as_ordinary_account():
    """In the child: a user namespace of its own, where this process is uid
    1000 and no longer root (the files of the sandbox stay readable)."""
    uid, gid = os.getuid(), os.getgid()
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWUSER) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWUSER)")
    for name, text in (("setgroups", "deny"), ("uid_map", f"{ORDINARY_UID} {uid} 1"),
                       ("gid_map", f"{ORDINARY_UID} {gid} 1")):
        with open(f"/proc/self/{name}", "w") as f:
            f.write(text)


class InstallDepsThroughSudo(unittest.TestCase):
    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="zorvik-sudo-")
        self.addCleanup(shutil.rmtree, self.bin)
        self.log = os.path.join(self.bin, "sudo.log")
        kit.write_bytes(os.path.join(self.bin, "sudo"), SUDO_STAND_IN.encode(), 0o755)
        kit.write_bytes(os.path.join(self.bin, "dpkg-query"), NOTHING_INSTALLED.encode(), 0o755)

    def install_deps(self, account, terminal, *options):
        env = {**os.environ, "PATH": self.bin + os.pathsep + os.environ["PATH"],
               "ZORVIK_SUDO_ANSWERS": json.dumps(ACCOUNTS[account]), "ZORVIK_SUDO_LOG": self.log}
        controller, stdin = os.openpty() if terminal else (None, subprocess.DEVNULL)
        try:
            result = subprocess.run([INSTALL_DEPS, *options], stdin=stdin, capture_output=True, text=True,
                                    env=env, preexec_fn=as_ordinary_account, timeout=kit.PATIENCE)
        finally:
            if terminal:
                os.close(controller)
                os.close(stdin)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [json.loads(line) for line in f]
        return result, calls

    def test_each_refusal_says_what_to_do_about_it(self):
        no_rights = ("ask an administrator to run 'INSTALL' as root, or run it as root yourself, "
                     "then this command again").replace("INSTALL", INSTALL_DEPS)
        needs_root = "install-deps: installing the missing packages (MISSING) needs root"
        asks = f"{needs_root}: running apt-get through sudo, which asks for this account's password"
        # name: (account, on a terminal, the lines on standard error)
        cases = {
            "no rights, without a terminal": (
                "no rights, sudo says so", False,
                [f"{needs_root}, and sudo gives this account no rights: {no_rights}"]),
            "no rights, on a terminal": (
                "no rights, sudo says so", True,
                [f"{needs_root}, and sudo gives this account no rights: {no_rights}"]),
            "no rights found once the password is given": (
                "no rights, sudo asks for the password first", True,
                [asks, NO_RIGHTS, f"install-deps: sudo gives this account no rights: {no_rights}"]),
            "a wrong password": (
                "rights, the password given wrong", True,
                [asks, *WRONG_PASSWORD.split("\n"),
                 f"install-deps: sudo did not take the password: run '{INSTALL_DEPS}' again"]),
            "a password, without a terminal": (
                "rights, the password given", False,
                [f"{needs_root}, and sudo wants this account's password, with no terminal to ask "
                 f"for it: run '{INSTALL_DEPS}' on a terminal, then this command again (an "
                 f"account without sudo rights: {no_rights})"]),
        }
        for name, (account, terminal, lines) in cases.items():
            with self.subTest(name):
                self.setUp()
                result, calls = self.install_deps(account, terminal)
                missing = re.search(r"missing packages \(([^)]*)\)", result.stderr)
                self.assertIsNotNone(missing, result.stderr)
                self.assertIn("xvfb", missing.group(1).split())
                self.assertEqual(result.stderr.splitlines(),
                                 [line.replace("MISSING", missing.group(1)) for line in lines])
                self.assertEqual(result.returncode, 1)
                # Nothing ran as root; sudo was read in the C locale.
                self.assertFalse([c for c in calls if "apt-get" in c["argv"]], calls)
                read = [c for c in calls if c["argv"][:2] != ["-n", "true"]]
                self.assertTrue(all(c["lc_all"] == "C" for c in read), calls)

    def test_apt_get_runs_through_sudo_once_it_lets_the_account(self):
        for account, terminal, sudo in (("rights without a password", False, ["-n"]),
                                        ("rights, the password given", True, [])):
            with self.subTest(account):
                self.setUp()
                result, calls = self.install_deps(account, terminal)
                self.assertEqual(result.returncode, 0, result.stderr)
                runs = [c["argv"] for c in calls if "apt-get" in c["argv"]]
                self.assertEqual([argv[:len(sudo) + 4] for argv in runs],
                                 [[*sudo, "env", "DEBIAN_FRONTEND=noninteractive", "apt-get",
                                   verb] for verb in ("update", "install")])
                self.assertIn("xvfb", runs[1])

    def test_the_lesson_installs_what_plays_it_and_no_test_tools(self):
        installed = {}
        for name, options in (("lesson", ["--lesson"]), ("tests", [])):
            self.setUp()
            result, calls = self.install_deps("rights without a password", False, *options)
            self.assertEqual(result.returncode, 0, result.stderr)
            installed[name] = {p for c in calls if "install" in c["argv"] for p in c["argv"]}
        for package in ("build-essential", "qtbase5-dev", "libboost-dev", "xvfb", "chromium",
                        "mupdf", "curl"):
            self.assertIn(package, installed["lesson"])
        for package in ("clang-tidy", "cppcheck", "lintian", "debhelper", "clang"):
            self.assertNotIn(package, installed["lesson"])
            self.assertIn(package, installed["tests"])
        self.assertLess(installed["lesson"], installed["tests"])

    def test_nothing_asked_of_sudo_once_everything_is_installed(self):
        # The real dpkg-query: the suite runs where its packages are installed.
        os.remove(os.path.join(self.bin, "dpkg-query"))
        for options in ([], ["--lesson"]):
            with self.subTest(options=options):
                result, calls = self.install_deps("no rights, sudo says so", False, *options)
                self.assertEqual((result.returncode, result.stderr, calls), (0, "", []))


if __name__ == "__main__":
    kit.main()
