#!/usr/bin/python3
"""The built Debian packages, installed, upgraded and purged inside the sandbox.

The sandbox overlays /etc, /opt and /tmp; this test adds overlays over /usr
and /var as its first step, so that dpkg's database, the debconf answers and
every installed file stay inside the sandbox too. Nothing is downloaded: the
packages' dependencies are those already installed on the machine.
"""

import glob
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

import zorvik_testkit as kit

PACKAGES_DIR = os.environ.get("ZORVIK_PACKAGES_DIR", "")
HERE = os.path.dirname(os.path.abspath(__file__))

# Only the system's own programs: a kit installed by hand into /usr/local
# must not stand in for the packaged one.
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# How long one dpkg run may take; they take about a second.
DPKG_PATIENCE = 120

TEACHER_DIR = kit.TEACHER_DIR
STUDENT_DIR = kit.STUDENT_DIR
ADDRESS = f"{TEACHER_DIR}/address"
STATUS = f"{TEACHER_DIR}/status"
PAGE = f"{TEACHER_DIR}/index.html"
SETTING = f"{STUDENT_DIR}/setting"
QUESTION = "zorvik-student/teacher-address"
# In the warning about, and the refusal of, an answer the launcher takes as
# no address (the question itself says "is not stored.").
NOT_STORED = "not stored:"

# What the maintainer scripts create, and with which content.
INITIAL_STATE = {ADDRESS: b"", STATUS: b"0\n", PAGE: b"", SETTING: b""}
STATE_MODE = 0o666

TEACHER_PICTURES = ("logo.png", "icon.png", "start.png", "stop.png", "save.png")
STUDENT_PICTURES = ("logo.png", "icon.png", "save.png", "error.png")
MANUAL_PAGES = {"zorvik-teacher": ("zorvik-teacher", "zorvik-httpd", "zorvik-restore"),
                "zorvik-student": ("zorvik-student",)}


def package_files(package):
    """Every file (not directory) a package must install, with its mode."""
    if package == "zorvik-teacher":
        files = {"/usr/bin/zorvik-teacher": 0o755, "/usr/bin/zorvik-httpd": 0o755,
                 "/usr/bin/zorvik-restore": 0o755, kit.AUTOSTART_ENTRY: 0o644}
        files.update({f"{TEACHER_DIR}/img/{p}": 0o644 for p in TEACHER_PICTURES})
    else:
        files = {"/usr/bin/zorvik-student": 0o755}
        files.update({f"{STUDENT_DIR}/img/{p}": 0o644 for p in STUDENT_PICTURES})
    files[f"/usr/share/applications/{package}.desktop"] = 0o644
    files[f"/usr/share/icons/hicolor/64x64/apps/{package}.png"] = 0o644
    for page in MANUAL_PAGES[package]:
        files[f"/usr/share/man/man1/{page}.1.gz"] = 0o644
        files[f"/usr/share/man/ru/man1/{page}.1.gz"] = 0o644
    files[f"/usr/share/doc/{package}/copyright"] = 0o644
    files[f"/usr/share/doc/{package}/changelog.Debian.gz"] = 0o644
    files[f"/usr/share/lintian/overrides/{package}"] = 0o644
    return files


# ---------------------------------------------------------------- isolation


def mount_points():
    """{mount point: file system type} of this mount namespace."""
    points = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            separator = fields.index("-")
            points[fields[4]] = fields[separator + 1]
    return points


def isolate_package_database():
    """Overlays /usr and /var on a tmpfs of the sandbox's own, and refuses to
    go on unless every directory dpkg writes is an overlay."""
    kit.require_sandbox()
    layers = "/tmp/zorvik-package-layers"
    os.makedirs(layers, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "zorvik-layers", layers],
                   check=True)
    for directory in ("usr", "var"):
        upper, work = f"{layers}/{directory}/upper", f"{layers}/{directory}/work"
        os.makedirs(upper)
        os.makedirs(work)
        subprocess.run(["mount", "-t", "overlay", f"zorvik-{directory}", "-o",
                        f"lowerdir=/{directory},upperdir={upper},workdir={work}",
                        f"/{directory}"], check=True)
    points = mount_points()
    for directory in ("/etc", "/opt", "/tmp", "/usr", "/var"):
        if points.get(directory) != "overlay":
            raise SystemExit(f"test_package_install.py: {directory} is not an overlay; "
                             "refusing to install packages")
    # man-db rebuilds its index after every install; the index is not what is
    # tested here and the rebuilds would cost seconds each.
    with_index = "/var/lib/man-db/auto-update"
    if os.path.exists(with_index):
        os.remove(with_index)


# ---------------------------------------------------------------- dpkg


def run(argv, stdin_text=None, env=None, check=True):
    full_env = {"PATH": SYSTEM_PATH, "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive",
                "HOME": os.environ.get("HOME", "/tmp")}
    full_env.update(env or {})
    result = subprocess.run(argv, input=(stdin_text or "").encode(), env=full_env,
                            capture_output=True, timeout=DPKG_PATIENCE)
    output = (result.stdout + result.stderr).decode("utf-8", "replace")
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed with status {result.returncode}:\n{output}")
    return result.returncode, result.stdout.decode("utf-8", "replace"), output


def deb(package):
    found = glob.glob(os.path.join(PACKAGES_DIR, f"{package}_*.deb"))
    if len(found) != 1:
        raise SystemExit(f"test_package_install.py: {package}: expected one .deb in "
                         f"{PACKAGES_DIR}, found {found}; run the packages_build test")
    return found[0]


def make_upgrade(package, directory):
    """The package again with a higher Debian revision: an upgrade to it runs
    the maintainer scripts as a real upgrade does."""
    tree = os.path.join(directory, package)
    run(["dpkg-deb", "--raw-extract", deb(package), tree])
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        lines = f.read().splitlines(keepends=True)
    version = next(line.split(":", 1)[1].strip() for line in lines if line.startswith("Version:"))
    upstream, revision = version.rsplit("-", 1)
    newer = f"{upstream}-{int(revision) + 1}"
    with open(control, "w") as f:
        f.writelines(f"Version: {newer}\n" if line.startswith("Version:") else line
                     for line in lines)
    out = os.path.join(directory, f"{package}_{newer}.deb")
    run(["dpkg-deb", "--root-owner-group", "--build", tree, out])
    shutil.rmtree(tree)
    return out, newer


def installed_version(package):
    code, out, _ = run(["dpkg-query", "-W", "-f", "${Status} ${Version}", package], check=False)
    if code != 0 or not out.startswith("install ok installed"):
        return None
    return out.split()[-1]


def preseed(value):
    run(["debconf-set-selections"], stdin_text=f"zorvik-student {QUESTION} string {value}\n")


def debconf_answer():
    """The stored answer, or None when debconf knows no such question."""
    code, out, _ = run(["debconf-communicate", "zorvik-student"], stdin_text=f"GET {QUESTION}\n",
                       check=False)
    status, _, value = out.strip().partition(" ")
    return value if status == "0" else None


def state_of(path):
    """What an upgrade must keep of a file: content, mode, owner, inode."""
    st = os.lstat(path)
    return (kit.read_bytes(path), st.st_mode, st.st_uid, st.st_gid, st.st_ino)


def store(values):
    for path, content in values.items():
        kit.write_bytes(path, content)


# ---------------------------------------------------------------- tests


class PackageInstallTest(unittest.TestCase):
    teacher_deb = student_deb = None

    @classmethod
    def setUpClass(cls):
        isolate_package_database()
        cls.teacher_deb, cls.student_deb = deb("zorvik-teacher"), deb("zorvik-student")
        cls.scratch = tempfile.mkdtemp(prefix="zorvik-packages-")
        cls.teacher_upgrade, cls.upgraded_version = make_upgrade("zorvik-teacher", cls.scratch)
        cls.student_upgrade, _ = make_upgrade("zorvik-student", cls.scratch)

    def setUp(self):
        # Each test starts on a PC that never had the kit: no packages, no
        # data directories (a kit installed by hand on the host included), no
        # debconf answer.
        run(["dpkg", "--purge", "zorvik-teacher", "zorvik-student"])
        for directory in (TEACHER_DIR, STUDENT_DIR):
            shutil.rmtree(directory, ignore_errors=True)
        run(["debconf-communicate", "zorvik-student"], stdin_text="PURGE\n", check=False)

    def install(self, *debs, env=None, stdin_text=None):
        return run(["dpkg", "-i", *(debs or (self.teacher_deb, self.student_deb))],
                   env=env, stdin_text=stdin_text)

    def test_packages_install_their_files_with_owners_and_modes(self):
        self.install()
        for package in ("zorvik-teacher", "zorvik-student"):
            with self.subTest(package=package):
                self.assertEqual(installed_version(package), "1.2-1")
                expected = package_files(package)
                for path, mode in expected.items():
                    st = os.lstat(path)
                    self.assertEqual((oct(st.st_mode), st.st_uid, st.st_gid),
                                     (oct(0o100000 | mode), 0, 0), path)
                # Exactly these files: no state file among them, which an
                # upgrade would then overwrite.
                _, listing, _ = run(["dpkg-query", "-L", package])
                listed = {p for p in listing.splitlines() if p and not os.path.isdir(p)}
                self.assertEqual(listed, set(expected))
        for directory in (TEACHER_DIR, f"{TEACHER_DIR}/img", STUDENT_DIR, f"{STUDENT_DIR}/img"):
            st = os.lstat(directory)
            self.assertEqual((oct(st.st_mode), st.st_uid, st.st_gid), (oct(0o40755), 0, 0),
                             directory)

    def test_installed_pictures_are_the_kits_own(self):
        self.install()
        for directory, pictures, source in ((TEACHER_DIR, TEACHER_PICTURES, "teacher"),
                                            (STUDENT_DIR, STUDENT_PICTURES, "student")):
            for picture in pictures:
                with self.subTest(picture=f"{directory}/img/{picture}"):
                    self.assertEqual(
                        kit.read_bytes(f"{directory}/img/{picture}"),
                        kit.read_bytes(f"{kit.SOURCE_DIR}/data/{source}/img/{picture}"))
        for package in ("zorvik-teacher", "zorvik-student"):
            with self.subTest(icon=package):
                self.assertEqual(
                    kit.read_bytes(f"/usr/share/icons/hicolor/64x64/apps/{package}.png"),
                    kit.read_bytes(f"{kit.SOURCE_DIR}/data/{package[7:]}/img/logo.png"))

    def test_student_package_depends_on_what_the_launcher_starts(self):
        self.install()
        _, depends, _ = run(["dpkg-query", "-W", "-f", "${Depends}", "zorvik-student"])
        names = {alternative.split()[0] for part in depends.split(",")
                 for alternative in part.split("|")}
        self.assertLessEqual({"curl", "chromium", "mupdf"}, names)

    def test_state_files_are_created_for_every_user_to_write(self):
        self.install()
        for path, content in INITIAL_STATE.items():
            with self.subTest(path=path):
                st = os.lstat(path)
                self.assertEqual((oct(st.st_mode), st.st_uid, st.st_gid),
                                 (oct(0o100000 | STATE_MODE), 0, 0))
                self.assertEqual(kit.read_bytes(path), content)
                _, _, output = run(["dpkg-query", "-S", path], check=False)
                self.assertIn("no path found", output)

    def test_a_missing_state_file_is_created_again_and_the_others_kept(self):
        self.install()
        os.remove(ADDRESS)
        os.remove(SETTING)
        store({STATUS: b"1\n", PAGE: b"<html>the page</html>\n"})
        kept = {path: state_of(path) for path in (STATUS, PAGE)}
        self.install()
        self.assertEqual(state_of(ADDRESS)[:4], (b"", 0o100666, 0, 0))
        self.assertEqual(state_of(SETTING)[:4], (b"", 0o100666, 0, 0))
        self.assertEqual({path: state_of(path) for path in kept}, kept)

    def test_reinstall_and_upgrade_keep_the_stored_state(self):
        cases = {
            "reinstall": (lambda: (self.teacher_deb, self.student_deb), "1.2-1"),
            "upgrade": (lambda: (self.teacher_upgrade, self.student_upgrade),
                        self.upgraded_version),
        }
        for name, (debs, version) in cases.items():
            with self.subTest(case=name):
                self.setUp()
                self.install()
                store({ADDRESS: b"https://example.org/test?id=7\n", STATUS: b"1\n",
                       PAGE: b"<html>the page</html>\n", SETTING: b"10.0.0.7\n"})
                # A mode the administrator chose is the administrator's.
                os.chmod(ADDRESS, 0o664)
                before = {path: state_of(path) for path in INITIAL_STATE}
                # An answer given since must not replace the stored address.
                preseed("192.168.0.99")
                self.install(*debs())
                self.assertEqual(installed_version("zorvik-teacher"), version)
                self.assertEqual(installed_version("zorvik-student"), version)
                self.assertEqual({path: state_of(path) for path in INITIAL_STATE}, before)

    def test_removal_keeps_the_addresses_and_purge_removes_them(self):
        for steps in (("--remove", "--purge"), ("--purge",)):
            with self.subTest(steps=steps):
                self.setUp()
                preseed("10.0.0.7")
                self.install()
                self.assertEqual(kit.read_bytes(SETTING), b"10.0.0.7\n")
                store({ADDRESS: b"https://example.org/test\n", STATUS: b"1\n"})
                for step in steps:
                    stored = {path: kit.read_bytes(path) for path in INITIAL_STATE}
                    run(["dpkg", step, "zorvik-teacher", "zorvik-student"])
                    if step == "--remove":
                        self.assertFalse(os.path.exists("/usr/bin/zorvik-teacher"))
                        # The addresses kept; the service stopped, as a Stop leaves it.
                        stored.update({STATUS: b"0\n", PAGE: b"\n"})
                        self.assertEqual({path: kit.read_bytes(path) for path in INITIAL_STATE},
                                         stored)
                        self.assertEqual(debconf_answer(), "10.0.0.7")
                self.assertFalse(os.path.lexists(TEACHER_DIR))
                self.assertFalse(os.path.lexists(STUDENT_DIR))
                self.assertIsNone(debconf_answer())
                self.assertIsNone(installed_version("zorvik-student"))

    def test_a_diversion_turns_the_restore_off_for_the_pc_across_upgrades(self):
        entry, diverted = kit.AUTOSTART_ENTRY, kit.AUTOSTART_ENTRY + ".off"
        self.install(self.teacher_deb)
        self.assertEqual(kit.read_bytes(entry),
                         kit.read_bytes(f"{kit.SOURCE_DIR}/data/autostart/zorvik-restore.desktop"))
        # As the administrators' guide gives it.
        run(["dpkg-divert", "--local", "--rename", "--divert", diverted, "--add", entry])
        self.addCleanup(run, ["dpkg-divert", "--rename", "--remove", entry], check=False)
        self.install(self.teacher_upgrade)
        self.assertFalse(os.path.lexists(entry))
        self.assertTrue(os.path.exists(diverted))
        run(["dpkg-divert", "--rename", "--remove", entry])
        self.assertTrue(os.path.exists(entry))
        self.assertFalse(os.path.lexists(diverted))

    def test_preseeded_address_fills_only_a_setting_without_address(self):
        # name: (setting before the install or None, preseeded answer, setting after)
        table = {
            "no setting yet": (None, "192.168.0.19", b"192.168.0.19\n"),
            "empty setting left by a removal": (b"", "192.168.0.19", b"192.168.0.19\n"),
            "blank first line": (b" \t\r\n10.0.0.7\n", "192.168.0.19", b"192.168.0.19\n"),
            "host name": (None, "teacher-pc.school.local", b"teacher-pc.school.local\n"),
            "empty answer": (None, "", b""),
            "6-character host name": (None, "pc-101", b"pc-101\n"),
            "Cyrillic host name": (None, "учитель-пк", "учитель-пк\n".encode()),
            "answer between no-break spaces": (None, "\u00a0192.168.0.19\u00a0",
                                               b"192.168.0.19\n"),
            # What the launcher takes as no address counts as an empty setting.
            "3 letters stored": (b"abc\n", "192.168.0.19", b"192.168.0.19\n"),
            "5 characters stored": (b"pc-12\n", "192.168.0.19", b"192.168.0.19\n"),
            "3 Cyrillic letters stored, 6 bytes": ("учи\n".encode(), "192.168.0.19",
                                                   b"192.168.0.19\n"),
            "no-break spaces stored": ("\u00a0\u00a0\u00a0\n".encode(), "192.168.0.19",
                                       b"192.168.0.19\n"),
            "tabs around 2 letters stored": (b"\tab\t\n", "192.168.0.19", b"192.168.0.19\n"),
            "short first line, address on the second": (b"abc\n10.0.0.7\n", "192.168.0.19",
                                                        b"192.168.0.19\n"),
            "stored text not UTF-8": (b"\xff\xfe10.0.0.7\n", "192.168.0.19",
                                      b"192.168.0.19\n"),
            "address stored": (b"10.0.0.7\n", "192.168.0.19", b"10.0.0.7\n"),
            "address between no-break spaces stored": ("\u00a010.0.0.7\n".encode(),
                                                       "192.168.0.19",
                                                       "\u00a010.0.0.7\n".encode()),
            "address stored between blanks": (b"  10.0.0.7 \r\n", "192.168.0.19",
                                              b"  10.0.0.7 \r\n"),
            "address stored without line feed": (b"10.0.0.7", "192.168.0.19", b"10.0.0.7"),
            "same address stored": (b"192.168.0.19\n", "192.168.0.19", b"192.168.0.19\n"),
        }
        for name, (before, answer, after) in table.items():
            with self.subTest(case=name):
                self.setUp()
                if before is not None:
                    os.makedirs(STUDENT_DIR, mode=0o755)
                    kit.write_bytes(SETTING, before, STATE_MODE)
                preseed(answer)
                self.install(self.student_deb)
                self.assertEqual(kit.read_bytes(SETTING), after)
                self.assertEqual(state_of(SETTING)[1:4], (0o100666, 0, 0))

    def test_preseeded_answer_the_launcher_takes_as_no_address_is_not_stored(self):
        # name: (preseeded answer, the value the warning names)
        table = {
            "3 letters": ("abc", "abc"),
            "5 characters": ("pc-12", "pc-12"),
            "3 Cyrillic letters, 6 bytes": ("учи", "учи"),
            "3 letters between no-break spaces": ("\u00a0abc\u00a0", "abc"),
            "5 characters between tabs": ("\tpc-12\t", "pc-12"),
        }
        for name, (answer, named) in table.items():
            for setting in (b"", b"10.0.0.7\n"):
                with self.subTest(case=name, setting=setting):
                    self.setUp()
                    os.makedirs(STUDENT_DIR, mode=0o755)
                    kit.write_bytes(SETTING, setting, STATE_MODE)
                    preseed(answer)
                    _, _, output = self.install(self.student_deb)
                    self.assertEqual(kit.read_bytes(SETTING), setting)
                    warnings = [line for line in output.splitlines() if NOT_STORED in line]
                    self.assertEqual(len(warnings), 1, output)
                    self.assertIn(f'"{answer}"', warnings[0])
                    self.assertIn(named, warnings[0])
                    self.assertIn("5 characters or fewer", warnings[0])
                    # Told once: the next upgrade does not warn again.
                    _, _, output = self.install(self.student_upgrade)
                    self.assertNotIn(NOT_STORED, output)
                    self.assertEqual(kit.read_bytes(SETTING), setting)

    def test_upgrade_and_reinstall_fill_a_setting_the_launcher_takes_as_no_address(self):
        stored = {"3 letters": b"abc\n", "3 Cyrillic letters": "учи\n".encode(),
                  "no-break spaces": "\u00a0\u00a0\n".encode(), "blank": b" \t \n"}
        cases = {"reinstall": lambda: self.student_deb, "upgrade": lambda: self.student_upgrade}
        for how, debs in cases.items():
            for name, content in stored.items():
                with self.subTest(case=how, setting=name):
                    self.setUp()
                    self.install(self.student_deb)
                    kit.write_bytes(SETTING, content)
                    preseed("192.168.0.19")
                    self.install(debs())
                    self.assertEqual(kit.read_bytes(SETTING), b"192.168.0.19\n")
                    self.assertEqual(state_of(SETTING)[1:4], (0o100666, 0, 0))

    def test_interactive_answer_the_launcher_takes_as_no_address_is_asked_again(self):
        teletype = {"DEBIAN_FRONTEND": "teletype", "DEBIAN_PRIORITY": "high"}
        # name: (environment, typed lines, why it was refused as shown, setting after)
        table = {
            "English": (teletype, "abc\n10.1.2.3\n",
                        '"abc" is not stored: the launcher takes 5 characters or fewer',
                        b"10.1.2.3\n"),
            "Russian": ({**teletype, "LANGUAGE": "ru"}, "учи\n10.1.2.3\n",
                        "«учи» не сохранён: 5 символов и меньше", b"10.1.2.3\n"),
            "Cyrillic host name": (teletype, "учитель\n", None, "учитель\n".encode()),
            "empty answer": (teletype, "\n", None, b""),
            # Answers piped in by a script that run out: the install ends.
            "answers run out": (teletype, "abc\n", '"abc" is not stored', b""),
        }
        for name, (env, typed, refusal, after) in table.items():
            with self.subTest(case=name):
                self.setUp()
                _, shown, output = self.install(self.student_deb, stdin_text=typed, env=env)
                if refusal is None:
                    self.assertNotIn(NOT_STORED, output)
                else:
                    self.assertIn(refusal, " ".join(shown.split()), output)
                self.assertEqual(kit.read_bytes(SETTING), after)

    def test_interactive_install_asks_for_the_address_in_the_users_language(self):
        # name: (environment, prompt shown or None, setting after)
        table = {
            "English": ({"DEBIAN_PRIORITY": "high"}, "Address of the teacher PC:",
                        b"10.1.2.3\n"),
            "Russian": ({"DEBIAN_PRIORITY": "high", "LANGUAGE": "ru"}, "Адрес ПК учителя:",
                        b"10.1.2.3\n"),
            "only critical questions asked": ({"DEBIAN_PRIORITY": "critical"}, None, b""),
        }
        for name, (env, prompt, after) in table.items():
            with self.subTest(case=name):
                self.setUp()
                _, shown, output = self.install(self.student_deb, stdin_text="10.1.2.3\n",
                                                env={"DEBIAN_FRONTEND": "teletype", **env})
                if prompt is None:
                    self.assertNotIn("Address of the teacher PC", shown)
                else:
                    self.assertIn(prompt, shown, output)
                self.assertEqual(kit.read_bytes(SETTING), after)

    def test_reconfiguring_replaces_the_stored_address(self):
        teletype = {"DEBIAN_FRONTEND": "teletype", "DEBIAN_PRIORITY": "high"}
        # name: (preseeded answer or None, environment, typed input, setting
        # after[, setting before: 10.0.0.7 when not given])
        table = {
            "typed address": (None, teletype, "10.0.0.8\n", b"10.0.0.8\n"),
            "Enter on the address offered": (None, teletype, "\n", b"10.0.0.7\n"),
            "preseeded new teacher PC": ("10.0.0.8", {}, "", b"10.0.0.8\n"),
            "preseeded empty answer": ("", {}, "", b"10.0.0.7\n"),
            "preseeded answer of 3 letters": ("abc", {}, "", b"10.0.0.7\n"),
            "preseeded answer of 3 Cyrillic letters": ("учи", {}, "", b"10.0.0.7\n"),
            "typed answer of 5 characters, asked again": (None, teletype, "pc-12\n10.0.0.8\n",
                                                          b"10.0.0.8\n"),
            "typed host name": (None, teletype, "teacher-pc\n", b"teacher-pc\n"),
            "3 letters stored, preseeded address": ("10.0.0.8", {}, "", b"10.0.0.8\n",
                                                    b"abc\n"),
        }
        for name, (answer, env, typed, after, *before) in table.items():
            with self.subTest(case=name):
                self.setUp()
                self.install(self.student_deb)
                # Typed in the launcher's window, so debconf has no answer.
                kit.write_bytes(SETTING, before[0] if before else b"10.0.0.7\n")
                if answer is not None:
                    preseed(answer)
                run(["dpkg-reconfigure", "zorvik-student"], stdin_text=typed, env=env)
                self.assertEqual(kit.read_bytes(SETTING), after)
                self.assertEqual(state_of(SETTING)[1:4], (0o100666, 0, 0))

    def test_installed_programs_serve_a_classroom_as_ordinary_users(self):
        if not can_switch_users():
            self.skipTest("the sandbox maps only root (started by an unprivileged user): "
                          "the programs cannot run under other accounts here; CI runs as root")
        self.install()
        session = UserSessions(self.scratch)
        teacher = session.add_user("zorvik-uchitel")
        student = session.add_user("zorvik-uchenik")
        test_address = "http://127.0.0.1:9000/online-test"

        session.run(teacher, "teacher-start", test_address)
        servers = kit.pids_named("zorvik-httpd")
        self.assertEqual(len(servers), 1)
        self.assertEqual(process_uid(servers[0]), teacher.pw_uid)
        self.assertEqual(kit.read_bytes(STATUS), b"1\n")

        session.run(student, "student", "127.0.0.1", test_address)
        self.assertEqual(kit.read_bytes(SETTING), b"127.0.0.1\n")

        # The teacher PC restarts; the teacher's login brings the server back
        # under the teacher's account, which the teacher's Stop may end.
        kit.stop_processes_named("zorvik-httpd")
        kit.wait_until(lambda: not kit.port_open(8000), what="the server to end")
        session.run(teacher, "teacher-login")
        servers = kit.pids_named("zorvik-httpd")
        self.assertEqual(len(servers), 1)
        self.assertEqual(process_uid(servers[0]), teacher.pw_uid)

        session.run(teacher, "teacher-stop")
        kit.wait_until(lambda: not kit.pids_named("zorvik-httpd"), what="the server to end")
        after = {ADDRESS: test_address.encode() + b"\n", STATUS: b"0\n", PAGE: b"\n",
                 SETTING: b"127.0.0.1\n"}
        for path, content in after.items():
            with self.subTest(path=path):
                # Written in place by the users: still root's, still 0666.
                self.assertEqual(state_of(path)[:4], (content, 0o100666, 0, 0))


    def test_removal_ends_the_service_and_a_reinstall_serves_again(self):
        if not can_switch_users():
            self.skipTest("the sandbox maps only root (started by an unprivileged user): "
                          "the programs cannot run under other accounts here; CI runs as root")
        self.install(self.teacher_deb)
        session = UserSessions(self.scratch)
        teacher = session.add_user("zorvik-prepod")
        test_address = "http://127.0.0.1:9000/online-test"
        session.run(teacher, "teacher-start", test_address)
        self.assertEqual(len(kit.pids_named("zorvik-httpd")), 1)

        for step in ("--remove", "--purge"):
            with self.subTest(step=step):
                run(["dpkg", step, "zorvik-teacher"])
                # Ended by the removal itself, nothing left to wait for.
                self.assertEqual(kit.pids_named("zorvik-httpd"), [])
                self.assertFalse(kit.port_open(8000))
                if step == "--remove":
                    # Kept for a reinstall, saying what is true: stopped.
                    self.assertEqual((kit.read_bytes(STATUS), kit.read_bytes(PAGE)),
                                     (b"0\n", b"\n"))
                    self.assertEqual(state_of(STATUS)[1:4], (0o100666, 0, 0))
                    self.assert_login_runs_nothing()
                else:
                    self.assertFalse(os.path.lexists(TEACHER_DIR))
        # A second removal finds nothing to end and does not fail.
        run(["dpkg", "--purge", "zorvik-teacher"])

        self.install(self.teacher_deb)
        session.run(teacher, "teacher-start", test_address)
        session.run(teacher, "teacher-stop")
        self.assertEqual(kit.pids_named("zorvik-httpd"), [])

    def assert_login_runs_nothing(self):
        """A login on the PC with the package removed but not purged: its
        autostart entry, a configuration file, stays; a desktop that honours
        TryExec= (dex does, as every desktop must) runs nothing of it."""
        self.assertTrue(os.path.exists(kit.AUTOSTART_ENTRY))
        config = tempfile.mkdtemp(prefix="zorvik-xdg-")
        self.addCleanup(shutil.rmtree, config)
        system = os.path.join(config, "system", "autostart")
        os.makedirs(system)
        os.makedirs(os.path.join(config, "user"))
        shutil.copy(kit.AUTOSTART_ENTRY, system)
        env = {"XDG_CONFIG_DIRS": os.path.dirname(system),
               "XDG_CONFIG_HOME": os.path.join(config, "user")}
        _, out, _ = run(["dex", "--autostart", "--verbose"], env=env)
        self.assertFalse(kit.port_open(8000))
        self.assertEqual(kit.pids_named("zorvik-restore") + kit.pids_named("zorvik-httpd"), [])
        self.assertNotIn("Executing command", out)


# ---------------------------------------------------------------- users


def can_switch_users():
    """True when this namespace maps ordinary user IDs, as it does for root."""
    with open("/proc/self/uid_map") as f:
        for line in f:
            inside, _, count = (int(n) for n in line.split())
            if inside <= 1000 < inside + count:
                return True
    return False


def process_uid(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    raise AssertionError(f"/proc/{pid}/status: no Uid line")


class UserSessions:
    """Ordinary local accounts, and the user-side script run under them."""

    def __init__(self, scratch):
        # The script and the test kit are copied where every user can read
        # them: the source tree may lie in a directory only root can enter.
        self.lib = os.path.join(scratch, "user-lib")
        os.makedirs(self.lib, exist_ok=True)
        for source in (os.path.join(HERE, "user_session.py"),
                       os.path.join(os.path.dirname(kit.__file__), "zorvik_testkit.py")):
            shutil.copy(source, self.lib)
        os.chmod(scratch, 0o755)
        os.chmod(self.lib, 0o755)
        # Xvfb makes its socket directory only when it may; root's is shared.
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        os.chmod("/tmp/.X11-unix", 0o1777)

    def add_user(self, name):
        # A user of the host's must not be taken over: /home is the host's.
        try:
            pwd.getpwnam(name)
            raise AssertionError(f"a user {name} exists already; the test makes its own")
        except KeyError:
            pass
        home = f"/tmp/zorvik-users/{name}"
        run(["useradd", "--no-create-home", "--home-dir", home, "--shell", "/bin/sh",
             "--user-group", name])
        user = pwd.getpwnam(name)
        os.makedirs(f"{home}/run", mode=0o700)
        for path in (home, f"{home}/run"):
            os.chown(path, user.pw_uid, user.pw_gid)
        return user

    def run(self, user, *role):
        env = {"PATH": SYSTEM_PATH, "HOME": user.pw_dir, "USER": user.pw_name,
               "LOGNAME": user.pw_name, "XDG_RUNTIME_DIR": f"{user.pw_dir}/run",
               "LANG": "C.UTF-8", "PYTHONPATH": self.lib, "PYTHONDONTWRITEBYTECODE": "1",
               "QT_XCB_GL_INTEGRATION": "none", "ZORVIK_SANDBOX": "1"}
        result = subprocess.run(
            ["setpriv", f"--reuid={user.pw_name}", f"--regid={user.pw_name}", "--init-groups",
             "--", "/usr/bin/python3", os.path.join(self.lib, "user_session.py"), *role],
            env=env, cwd=user.pw_dir, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=DPKG_PATIENCE)
        output = (result.stdout + result.stderr).decode("utf-8", "replace")
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(role)} as {user.pw_name} failed:\n{output}")


if __name__ == "__main__":
    kit.main_as_host_root("and dpkg cannot install into system directories that user does not own")
