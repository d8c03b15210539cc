#!/usr/bin/python3
"""The sandbox where a chroot or a container refuses what it needs: one line
naming what is missing and what to do, and nothing else on standard error,
from the sandbox run and from its --check alike; and in a root that lacks what
a full system has (debootstrap's has no /etc/hosts), a sandbox all the same.

Runs as root in the sandbox, which builds the chroots and drops the
capability itself; started by an ordinary user it is skipped.
"""

import os
import shutil
import subprocess
import unittest

import zorvik_testkit as kit

SANDBOX = os.path.join(kit.SOURCE_DIR, "tests", "sandbox", "zorvik-sandbox")
CHROOT = "/tmp/zorvik-chroot"
UNPRIVILEGED_TEST = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                 "test_unprivileged.py")
# chroot's own, as setpriv needs /proc for the capabilities in some releases.
AS_NOBODY = "--userspec=65534:65534"

NO_PROC = (
    "zorvik-sandbox: the namespaces were refused in a root without /proc (a chroot?): enter the "
    "root with pivot_root in a mount namespace of its own, /proc mounted, instead of chroot (as "
    "scripts/ci-older-release does)\n")
NOT_A_MOUNT_POINT = (
    "zorvik-sandbox: / is not a mount point (a chroot?): private mounts need one, and the "
    "kernel gives no user namespace to a chrooted process; enter the root with pivot_root in "
    "a mount namespace of its own instead of chroot (as scripts/ci-older-release does)\n")
NO_USER_NAMESPACE = (
    "zorvik-sandbox: the kernel refuses this account a user namespace (in a chroot, or by "
    "sysctl user.max_user_namespaces, kernel.unprivileged_userns_clone or "
    "kernel.apparmor_restrict_unprivileged_userns): allow them, enter the root with "
    "pivot_root instead of chroot, or run the tests as root\n")
NO_NAMESPACES = (
    "zorvik-sandbox: private mount, network and PID namespaces were refused (a container "
    "without CAP_SYS_ADMIN?): run the tests in a privileged container or on the machine "
    "itself\n")


# Mounts the chroot's directories in a mount namespace of its own, so that
# they vanish with it, then runs the rest of the command line in the chroot.
ENTER_CHROOT = """set -eu
root="$1" root_is_mount_point="$2" with_proc="$3" user="$4"
shift 4
if [ "$root_is_mount_point" = 1 ]; then
    mount --bind "$root" "$root"
fi
for name in usr bin sbin lib lib32 lib64 libx32 etc dev; do
    if [ -d "$root/$name" ] && [ ! -L "$root/$name" ]; then
        mount --rbind "/$name" "$root/$name"
    fi
done
if [ "$with_proc" = 1 ]; then
    mount -t proc proc "$root/proc"
fi
exec chroot ${user:+"$user"} "$root" "$@"
"""


def enter_chroot(root_is_mount_point, with_proc, user):
    """The command line prefix that runs the rest of it in the chroot."""
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", ENTER_CHROOT,
            "sh", CHROOT, str(int(root_is_mount_point)), str(int(with_proc)), user]


def make_chroot():
    """The skeleton of a root made of the system's own directories, with the
    sandbox in it; the directories are mounted only while it is entered."""
    os.makedirs(CHROOT)
    for name in ("usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "etc", "dev"):
        host = f"/{name}"
        if os.path.islink(host):
            os.symlink(os.readlink(host), f"{CHROOT}/{name}")
        elif os.path.isdir(host):
            os.mkdir(f"{CHROOT}/{name}")
    os.mkdir(f"{CHROOT}/proc")
    os.mkdir(f"{CHROOT}/tmp")
    os.chmod(f"{CHROOT}/tmp", 0o1777)
    shutil.copy(SANDBOX, f"{CHROOT}/zorvik-sandbox")


# In the sandbox: a network namespace whose own hosts file `ip netns exec`
# binds over /etc/hosts, as the classroom's PCs have.
NAMESPACE_HOSTS = """set -e
mount -t tmpfs zorvik-run /run
mkdir /run/netns /etc/netns /etc/netns/s00
ip netns add s00
echo '10.0.0.1 teacher' >/etc/netns/s00/hosts
ip netns exec s00 cat /etc/hosts
"""


class Refusals(unittest.TestCase):
    def sandbox(self, path, *prefix):
        """The sandbox's run and its --check, which must say the same."""
        run, check = (subprocess.run([*prefix, "/bin/bash", path, *arguments],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=kit.PATIENCE)
                      for arguments in (("--", "/bin/true"), ("--check",)))
        self.assertEqual((check.returncode, check.stdout, check.stderr),
                         (run.returncode, "", run.stderr))
        return run

    def in_chroot(self, root_is_mount_point, with_proc, user=""):
        make_chroot()
        try:
            return self.sandbox("/zorvik-sandbox", *enter_chroot(root_is_mount_point, with_proc,
                                                                 user))
        finally:
            shutil.rmtree(CHROOT)

    def test_the_two_commands_find_out_first(self):
        # Before they install or build anything (neither is in the chroot):
        # the sandbox's line alone.
        for command in ("run-classroom", "run-tests"):
            with self.subTest(command):
                make_chroot()
                self.addCleanup(shutil.rmtree, CHROOT, ignore_errors=True)
                os.makedirs(f"{CHROOT}/src/scripts")
                os.makedirs(f"{CHROOT}/src/tests/sandbox")
                shutil.copy(SANDBOX, f"{CHROOT}/src/tests/sandbox")
                shutil.copy(os.path.join(kit.SOURCE_DIR, "scripts", command),
                            f"{CHROOT}/src/scripts")
                result = subprocess.run([*enter_chroot(False, True, ""), f"/src/scripts/{command}"],
                                        stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                        timeout=kit.PATIENCE)
                shutil.rmtree(CHROOT)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", NOT_A_MOUNT_POINT))

    def test_root_in_a_chroot_that_is_a_mount_point_skips_the_ordinary_user_s_sandbox(self):
        # Root's sandbox runs there, but the kernel gives no user namespace.
        make_chroot()
        self.addCleanup(shutil.rmtree, CHROOT)
        for path in (UNPRIVILEGED_TEST, kit.__file__):
            shutil.copy(path, CHROOT)
        result = subprocess.run([*enter_chroot(True, True, ""), "/usr/bin/python3",
                                 "/" + os.path.basename(UNPRIVILEGED_TEST)],
                                env={**os.environ, "PYTHONPATH": "/"}, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=kit.PATIENCE)
        self.assertEqual(result.returncode, kit.SKIPPED, result.stderr)
        self.assertRegex(result.stderr, r"^test_unprivileged\.py: skipped: the kernel gives no "
                                        r"user namespace here \(unshare: [^\n]*\)[^\n]*\n$")

    def assertRefused(self, result, line):
        self.assertEqual((result.returncode, result.stderr), (1, line))

    def test_a_chroot_that_is_no_mount_point(self):
        for who, user in (("root", ""), ("an ordinary user", AS_NOBODY)):
            with self.subTest(who=who):
                self.assertRefused(self.in_chroot(False, True, user), NOT_A_MOUNT_POINT)

    def test_an_ordinary_user_in_a_chroot_without_proc(self):
        self.assertRefused(self.in_chroot(True, False, AS_NOBODY), NO_PROC)

    def test_an_ordinary_user_in_a_chroot_that_is_a_mount_point(self):
        self.assertRefused(self.in_chroot(True, True, AS_NOBODY), NO_USER_NAMESPACE)

    def test_an_ordinary_user_with_subordinate_ids_in_a_chroot_that_is_a_mount_point(self):
        # unshare then leaves a helper waiting to map the ids; the refusal
        # must not leave it behind, holding standard output open.
        for path in ("/etc/subuid", "/etc/subgid"):
            with open(path, "a") as f:
                f.write("nobody:200000:65536\n")
        self.assertRefused(self.in_chroot(True, True, AS_NOBODY), NO_USER_NAMESPACE)

    def test_root_in_a_chroot_that_is_a_mount_point_has_its_sandbox(self):
        result = self.in_chroot(True, True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_root_without_the_capability_to_make_namespaces(self):
        # What a container that is not privileged gives: no CAP_SYS_ADMIN.
        self.assertRefused(self.sandbox(SANDBOX, "setpriv", "--bounding-set=-sys_admin", "--"),
                           NO_NAMESPACES)


class RootsUnlikeAFullSystem(unittest.TestCase):
    def test_a_root_without_etc_hosts(self):
        hosts = kit.read_bytes("/etc/hosts")  # this sandbox's overlay: the host's stays
        os.remove("/etc/hosts")
        self.addCleanup(kit.write_bytes, "/etc/hosts", hosts)
        result = subprocess.run([SANDBOX, "--", "/bin/sh", "-c", NAMESPACE_HOSTS],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=kit.PATIENCE)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "10.0.0.1 teacher\n", ""))


if __name__ == "__main__":
    kit.main_as_host_root("who cannot make a chroot or take a capability away")
