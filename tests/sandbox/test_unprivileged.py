#!/usr/bin/python3
"""The sandbox started by an ordinary user on a machine like a developer's
desktop: an X server has run there (a root-owned /tmp/.X11-unix) and other
file systems are mounted below /tmp.

Runs as root in the sandbox, which makes the account and the mounts itself;
started by an ordinary user it is skipped, since that user cannot make either
(the whole suite run by that user then checks the same).
"""

import os
import pwd
import shutil
import subprocess
import sys
import unittest

import zorvik_testkit as kit

SANDBOX = os.path.join(kit.SOURCE_DIR, "tests", "sandbox", "zorvik-sandbox")
TESTKIT = kit.__file__
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

DESKTOP = "/tmp/zorvik-desktop"
TREE = f"{DESKTOP}/tree"  # a developer's checkout under /tmp
USER = "zorvik-razrab"
# The block of subordinate ids the account gets where useradd gives it none.
SUBORDINATE_IDS = "300000-365535"
OTHER_ACCOUNT = 65534

# Run in the user's sandbox from the tree: an X server of its own, a
# screenshot into the kept out/, a file in the sandbox's own /tmp, and the
# marker and the staged data directory written although the host has its own.
INNER = """
import os
from zorvik_testkit import MARKER, TEACHER_DIR, XServer, read_bytes, write_bytes
with XServer(640, 480) as screen:
    screen.screenshot("out/screen.png")
write_bytes("/tmp/private", b"only inside")
print("owner of /tmp/.X11-unix:", os.stat("/tmp/.X11-unix").st_uid)
print("staged address:", read_bytes(TEACHER_DIR + "/address"))
write_bytes(TEACHER_DIR + "/address", b"https://example.org/\\n")
os.rename(TEACHER_DIR, TEACHER_DIR + ".away")
write_bytes(MARKER, b"")
print("written")
"""


def mount_tmpfs(path):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "zorvik-test", path], check=True)


def unmount(path):
    subprocess.run(["umount", path], check=True)


class UnprivilegedSandbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The host has the marker and a kit installed, both root's.
        assert os.path.exists(kit.MARKER) and os.stat(kit.TEACHER_DIR).st_uid == 0
        kit.write_bytes(f"{kit.TEACHER_DIR}/address", b"https://host.example/\n")
        shutil.copytree(os.path.join(os.environ["ZORVIK_STAGE"], "opt"), f"{TREE}/stage/opt")
        shutil.copy(SANDBOX, TREE)
        shutil.copy(TESTKIT, TREE)
        kit.write_bytes(f"{TREE}/inner.py", INNER.encode())
        subprocess.run(["useradd", "--no-create-home", "--home-dir", f"{DESKTOP}/home",
                        "--user-group", USER], check=True)
        cls.user = pwd.getpwnam(USER)
        for table, option in (("/etc/subuid", "--add-subuids"), ("/etc/subgid", "--add-subgids")):
            if not os.path.exists(table) or f"{USER}:" not in kit.read_bytes(table).decode():
                subprocess.run(["usermod", option, SUBORDINATE_IDS, USER], check=True)
        os.makedirs(f"{DESKTOP}/home")
        subprocess.run(["chown", "-R", f"{USER}:{USER}", DESKTOP], check=True)
        # What an X server leaves behind on a desktop: root's socket directory
        # in a /tmp with nothing mounted inside (this sandbox's private one
        # goes, a plain directory takes its place).
        if os.path.ismount("/tmp/.X11-unix"):
            unmount("/tmp/.X11-unix")
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        os.chmod("/tmp/.X11-unix", 0o1777)
        assert os.stat("/tmp/.X11-unix").st_uid == 0

    def setUp(self):
        shutil.rmtree(f"{TREE}/out", ignore_errors=True)
        os.mkdir(f"{TREE}/out")
        os.chown(f"{TREE}/out", self.user.pw_uid, self.user.pw_gid)

    def run_as_user(self, *command):
        env = {"PATH": SYSTEM_PATH, "HOME": self.user.pw_dir, "USER": USER, "LOGNAME": USER,
               "LANG": "C.UTF-8", "PYTHONPATH": TREE, "PYTHONDONTWRITEBYTECODE": "1"}
        return subprocess.run(
            ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--init-groups", "--",
             f"{TREE}/zorvik-sandbox", "--stage", "stage", "--keep", "out", "--", *command],
            env=env, cwd=TREE, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=4 * kit.PATIENCE)

    def check_a_session(self):
        """X server, stage, marker and kept directory work; nothing else leaks."""
        result = self.run_as_user("/usr/bin/python3", "inner.py")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         "owner of /tmp/.X11-unix: 0\nstaged address: b''\nwritten\n")
        with open(f"{TREE}/out/screen.png", "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertFalse(os.path.exists("/tmp/private"))
        self.assertFalse(os.path.exists(f"{TREE}/private"))
        self.assertEqual(kit.read_bytes(f"{kit.TEACHER_DIR}/address"), b"https://host.example/\n")
        self.assertTrue(os.path.isfile(kit.MARKER))

    def test_where_an_x_server_has_run(self):
        self.check_a_session()

    def test_with_file_systems_mounted_below_tmp(self):
        # A chroot's /proc, an AppImage: /tmp cannot be overlaid in the user's
        # namespace, and the tree under /tmp must still be there.
        mount_tmpfs(f"{DESKTOP}/chroot/proc")
        self.addCleanup(unmount, f"{DESKTOP}/chroot/proc")
        self.check_a_session()

    def test_another_account_inside_where_unshare_maps_subordinate_ids(self):
        mapping = (shutil.which("newuidmap") is not None and "--map-users=" in subprocess.run(
            ["unshare", "--help"], capture_output=True, text=True).stdout)
        result = self.run_as_user("/usr/bin/setpriv", f"--reuid={OTHER_ACCOUNT}",
                                  f"--regid={OTHER_ACCOUNT}", "--clear-groups", "/usr/bin/id",
                                  "-u")
        if mapping:
            self.assertEqual((result.returncode, result.stdout), (0, f"{OTHER_ACCOUNT}\n"),
                             result.stderr)
        else:  # util-linux before 2.38 (Debian 11): the account alone, as root
            self.assertNotEqual(result.returncode, 0)

    def test_a_mount_inside_etc_stops_it_with_one_line_naming_the_mount(self):
        mount_tmpfs("/etc/zorvik-mounted")
        self.addCleanup(unmount, "/etc/zorvik-mounted")
        result = self.run_as_user("/bin/true")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         "zorvik-sandbox: cannot overlay /etc: the mounts inside it "
                         "(/etc/zorvik-mounted) cannot be separated from it in a user "
                         "namespace, run as root\n")


def user_namespace_refused():
    """Why the kernel gives no user namespace here (a chroot gives none even
    to root), or None where it does."""
    result = subprocess.run(["unshare", "--user", "--map-root-user", "true"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return result.stderr.strip() if result.returncode != 0 else None


if __name__ == "__main__":
    refused = user_namespace_refused()
    if refused is not None:
        print(f"{os.path.basename(__file__)}: skipped: the kernel gives no user namespace here "
              f"({refused}; in a chroot, or by sysctl), which an ordinary user's sandbox needs",
              file=sys.stderr)
        sys.exit(kit.SKIPPED)
    kit.main_as_host_root("who cannot make the account and the mounts this test needs")
