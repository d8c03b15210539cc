#!/usr/bin/python3
"""What scripts/install-deps tells an ordinary account that the real sudo
refuses, and that it installs through sudo once sudo lets the account: real
accounts of the sandbox (without rights, with a password, without one), the
real sudo under a sudoers file of the sandbox's own, and the account on a
terminal it controls, under `su -c` (a terminal on standard input that it
does not control) or without any. Stand-ins only for dpkg-query (nothing
installed) and for apt-get (which records how it ran). Needs the host's root:
only it makes accounts and runs the set-uid sudo."""

import fcntl
import os
import pwd
import re
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

import zorvik_testkit as kit

PASSWORD = "pupil-password"
# account: its line in sudoers (None: no rights).
ACCOUNTS = {
    "zorvik-norights": None,
    "zorvik-password": "ALL=(ALL:ALL) ALL",
    "zorvik-nopasswd": "ALL=(ALL:ALL) NOPASSWD: ALL",
}
NOTHING_INSTALLED = "#!/bin/sh\nexit 1\n"
APT_GET = '#!/bin/sh\necho "$(id -u) $*" >>"$(dirname "$0")/apt-get.log"\n'
# What the account's terminal gets: a line of ours asking for the password.
PROMPT = re.compile(r"needs root: sudo asks for the password of (\S+): ")


def make_accounts(bin_dir):
    for name, rule in ACCOUNTS.items():
        subprocess.run(["useradd", "--create-home", name], check=True, stdin=subprocess.DEVNULL)
        subprocess.run(["chpasswd"], input=f"{name}:{PASSWORD}\n", text=True, check=True)
    rules = "".join(f"{name} {rule}\n" for name, rule in ACCOUNTS.items() if rule)
    # apt-get is found on sudo's own PATH; the timestamps stay in the sandbox.
    kit.write_bytes("/etc/sudoers", (
        f'Defaults env_reset, secure_path="{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin"\n'
        "Defaults timestampdir=/tmp/zorvik-sudo-ts, lecture=never, !mail_badpass\n"
        f"root ALL=(ALL:ALL) ALL\n{rules}").encode(), 0o440)


class InstallDepsThroughSudo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A copy every account can read: the checkout may lie in /root.
        cls.tree = tempfile.mkdtemp(prefix="zorvik-install-deps-")
        os.chmod(cls.tree, 0o755)
        os.makedirs(os.path.join(cls.tree, "scripts"))
        os.makedirs(os.path.join(cls.tree, "debian"))
        cls.install_deps = os.path.join(cls.tree, "scripts", "install-deps")
        shutil.copy(os.path.join(kit.SOURCE_DIR, "scripts", "install-deps"), cls.install_deps)
        shutil.copy(os.path.join(kit.SOURCE_DIR, "debian", "control"),
                    os.path.join(cls.tree, "debian", "control"))
        cls.bin = os.path.join(cls.tree, "bin")
        os.makedirs(cls.bin)
        kit.write_bytes(os.path.join(cls.bin, "dpkg-query"), NOTHING_INSTALLED.encode(), 0o755)
        kit.write_bytes(os.path.join(cls.bin, "apt-get"), APT_GET.encode(), 0o755)
        os.chmod(cls.bin, 0o777)
        make_accounts(cls.bin)

    def setUp(self):
        self.apt_log = os.path.join(self.bin, "apt-get.log")
        if os.path.exists(self.apt_log):
            os.remove(self.apt_log)
        shutil.rmtree("/tmp/zorvik-sudo-ts", ignore_errors=True)

    def run_as(self, account, terminal, answers=(), *options, stand_ins=True):
        """(exit status, standard error, what the terminal showed, apt-get's
        runs as [uid, argument...]). terminal: "controlled", "su -c" (standard
        input a terminal, no controlling one) or None; answers: the lines
        typed at each of our password prompts, in turn."""
        user = pwd.getpwnam(account)
        path = (self.bin + os.pathsep if stand_ins else "") + "/usr/bin:/bin"
        env = {"PATH": path, "HOME": user.pw_dir, "USER": account, "LOGNAME": account}
        controller = None
        stdin = subprocess.DEVNULL
        if terminal:
            controller, stdin = os.openpty()

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        process = subprocess.Popen(
            [self.install_deps, *options], stdin=stdin, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, env=env, user=user.pw_uid, group=user.pw_gid,
            extra_groups=[], start_new_session=True, cwd="/",
            preexec_fn=take_terminal if terminal == "controlled" else None)
        shown = ""
        if terminal:
            os.close(stdin)
            shown = self.converse(controller, process, list(answers))
        stderr = process.stderr.read().decode()
        process.stderr.close()
        status = process.wait(kit.PATIENCE)
        runs = []
        if os.path.exists(self.apt_log):
            with open(self.apt_log) as f:
                runs = [line.split() for line in f]
        return status, stderr.splitlines(), shown, runs

    def converse(self, controller, process, answers):
        """Everything written to the terminal until the account's side closes,
        an answer typed at each prompt of ours."""
        shown = ""
        answered = 0
        deadline = time.monotonic() + kit.PATIENCE
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([controller], [], [], deadline - time.monotonic())
                if not ready:
                    break
                try:
                    data = os.read(controller, 4096)
                except OSError:  # EIO: no process holds the terminal any more
                    break
                if not data:
                    break
                shown += data.decode(errors="replace")
                prompts = len(PROMPT.findall(shown))
                while answered < prompts:
                    self.assertLess(answered, len(answers), f"an unexpected prompt: {shown!r}")
                    os.write(controller, answers[answered].encode() + b"\n")
                    answered += 1
        finally:
            os.close(controller)
        return shown.replace("\r\n", "\n")

    def test_each_refusal_says_what_to_do_about_it(self):
        install = self.install_deps
        no_rights = (f"ask an administrator to run '{install}' as root (or run it as root "
                     "yourself), then this command again")
        needs_root = "install-deps: installing the missing packages (MISSING) needs root"
        no_terminal = (f"{needs_root}, and sudo wants this account's password, with no terminal "
                       f"to ask for it on: run '{install}' on a terminal (not under su -c), then "
                       "this command again")
        prompt = f"{needs_root}: sudo asks for the password of zorvik-password: "
        # name: (account, terminal, answers, the lines on standard error, what
        # the terminal shows)
        cases = {
            "no rights, without a terminal": (
                "zorvik-norights", None, (),
                [f"{needs_root}, and sudo gives this account no rights: {no_rights}"], ""),
            "no rights, on a terminal: no password asked": (
                "zorvik-norights", "controlled", (),
                [f"{needs_root}, and sudo gives this account no rights: {no_rights}"], ""),
            "no rights, under su -c": (
                "zorvik-norights", "su -c", (),
                [f"{needs_root}, and sudo gives this account no rights: {no_rights}"], ""),
            "a password, without a terminal": ("zorvik-password", None, (), [no_terminal], ""),
            "a password, under su -c": ("zorvik-password", "su -c", (), [no_terminal], ""),
            "a wrong password, three times": (
                "zorvik-password", "controlled", ("wrong",) * 3,
                [f"install-deps: sudo did not take the password: run '{install}' again"],
                "\nSorry, try again.\n".join([prompt] * 3) + "\n"),
        }
        for name, (account, terminal, answers, lines, shown) in cases.items():
            with self.subTest(name):
                self.setUp()
                status, stderr, terminal_shows, runs = self.run_as(account, terminal, answers)
                missing = re.search(r"missing packages \(([^)]*)\)",
                                    "\n".join(stderr) + terminal_shows)
                self.assertIsNotNone(missing, stderr)
                self.assertIn("xvfb", missing.group(1).split())
                self.assertEqual(stderr, [line.replace("MISSING", missing.group(1))
                                          for line in lines])
                self.assertEqual(terminal_shows, shown.replace("MISSING", missing.group(1)))
                self.assertEqual((status, runs), (1, []))

    def test_apt_get_runs_as_root_once_sudo_lets_the_account(self):
        # name: (account, terminal, answers, the lines on standard error)
        cases = {
            "rights without a password": (
                "zorvik-nopasswd", None, (), ["install-deps: installing the missing packages "
                                              "(MISSING) needs root: running apt-get through sudo"]),
            "rights, the password given": ("zorvik-password", "controlled", (PASSWORD,), []),
        }
        for name, (account, terminal, answers, lines) in cases.items():
            with self.subTest(name):
                self.setUp()
                status, stderr, _, runs = self.run_as(account, terminal, answers)
                self.assertEqual(status, 0, stderr)
                self.assertEqual([run[:2] for run in runs], [["0", "update"], ["0", "install"]])
                self.assertIn("xvfb", runs[1])
                missing = " ".join(runs[1][5:])
                self.assertEqual(stderr, [line.replace("MISSING", missing) for line in lines])

    def installed(self, *options):
        self.setUp()
        status, stderr, _, runs = self.run_as("zorvik-nopasswd", None, (), *options)
        self.assertEqual(status, 0, stderr)
        return {package for run in runs if run[1] == "install" for package in run[2:]}

    def test_the_lesson_installs_what_builds_and_plays_it_and_no_test_tools(self):
        lesson, tests = self.installed("--lesson"), self.installed()
        # Build-Depends and build-essential build the kit; debhelper only the
        # Debian packages.
        for package in ("build-essential", "cmake", "qtbase5-dev", "libboost-dev", "pkg-config",
                        "xvfb", "chromium", "mupdf", "curl"):
            self.assertIn(package, lesson)
        for package in ("clang-tidy", "cppcheck", "lintian", "debhelper", "clang", "sudo"):
            self.assertNotIn(package, lesson)
            self.assertIn(package, tests)
        self.assertNotIn("debhelper-compat", tests)
        self.assertLess(lesson, tests)

    def test_the_build_dependencies_are_those_debian_control_names(self):
        control = os.path.join(self.tree, "debian", "control")
        with open(control) as f:
            original = f.read()
        self.addCleanup(kit.write_bytes, control, original.encode())
        kit.write_bytes(control, original.replace(
            "Build-Depends: ",
            "Build-Depends: zorvik-build-tool (>= 1.2) [amd64] <!nocheck> | other-tool,\n"
            "# a comment inside the field\n ", 1).encode())
        for options in ((), ("--lesson",)):
            with self.subTest(options=options):
                packages = self.installed(*options)
                self.assertIn("zorvik-build-tool", packages)
                self.assertIn("qtbase5-dev", packages)
                self.assertNotIn("other-tool", packages)

    def test_nothing_asked_of_sudo_once_everything_is_installed(self):
        # The real dpkg-query: the suite runs where its packages are installed.
        for options in ((), ("--lesson",)):
            with self.subTest(options=options):
                self.setUp()
                self.assertEqual(self.run_as("zorvik-norights", None, (), *options,
                                             stand_ins=False), (0, [], "", []))


if __name__ == "__main__":
    kit.main_as_host_root("it makes accounts and runs the set-uid sudo as them")
