"""A classroom of network namespaces inside the test sandbox.

One teacher host, STUDENT_COUNT student hosts and an "internet" host with the
stand-in test site, each a network namespace of its own with one veth link
to a bridge. The addresses exist only inside those namespaces: the sandbox's
own namespace carries the bridge but no address on it, and nothing is routed
anywhere else. Every student host runs its programs in a mount namespace of
its own, with a private copy of the student data directory bound over
/opt/zorvik-student. All hosts share the sandbox's /tmp, and so the one Xvfb
through its file-system socket (abstract sockets are per network namespace).
"""

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time

import zorvik_testkit as kit

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_ENTRY = os.path.join(HERE, "host_entry.py")
SITE_SCRIPT = os.path.join(HERE, "internet_site.py")

# A large classroom; the kit is meant for 10 to 40 PCs.
STUDENT_COUNT = 30
NETWORK_PREFIX = "10.77.0"
TEACHER_ADDRESS = f"{NETWORK_PREFIX}.1"
# The teacher PC's host name, for classrooms that find it by name, and the
# address it may come up with after a restart.
TEACHER_NAME = "uchitel-pc"
MOVED_TEACHER_ADDRESS = f"{NETWORK_PREFIX}.2"
INTERNET_ADDRESS = f"{NETWORK_PREFIX}.254"
SITE_PORT = 9000
TEST_ADDRESS = f"http://{INTERNET_ADDRESS}:{SITE_PORT}/online-test"
BRIDGE = "zvk-br0"
ROOT = "/tmp/zorvik-classroom"


def run(*argv, quiet=False):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL if quiet else None)


def student_address(index):
    return f"{NETWORK_PREFIX}.{11 + index}"


class Host:
    """One PC of the classroom: a network namespace linked to the bridge."""

    def __init__(self, name, address):
        self.name, self.address = name, address
        run("ip", "netns", "add", name)
        # The bridge side keeps a short name of its own; the host side is eth0.
        run("ip", "link", "add", f"v-{name}", "type", "veth", "peer", "name", "eth0",
            "netns", name)
        run("ip", "link", "set", f"v-{name}", "master", BRIDGE, "up")
        run("ip", "-n", name, "addr", "add", f"{address}/24", "dev", "eth0")
        run("ip", "-n", name, "link", "set", "eth0", "up")
        run("ip", "-n", name, "link", "set", "lo", "up")

    def command(self, *argv):
        """An argument vector that runs argv on this host."""
        return ["ip", "netns", "exec", self.name, *argv]

    def change_address(self, address):
        """The PC comes up with another address, as from another DHCP lease."""
        run(*self.command("ip", "addr", "del", f"{self.address}/24", "dev", "eth0"))
        run(*self.command("ip", "addr", "add", f"{address}/24", "dev", "eth0"))
        self.address = address

    def make_unreachable(self, address):
        """Connections to the address fail at once, as with an ICMP
        host-unreachable from a router: no connect timeout to wait for."""
        run(*self.command("ip", "route", "add", "unreachable", f"{address}/32"))

    def make_reachable(self, address):
        with contextlib.suppress(subprocess.CalledProcessError):
            run(*self.command("ip", "route", "del", "unreachable", f"{address}/32"), quiet=True)


class StudentHost(Host):
    """A student PC with its private data directory and recording stand-ins
    for chromium and mupdf; some run the real headless Chromium instead."""

    def __init__(self, index):
        super().__init__(f"s{index:02d}", student_address(index))
        self.index = index
        self.dir = os.path.join(ROOT, self.name)
        self.data_dir = os.path.join(self.dir, "opt")
        self.profile = os.path.join(self.dir, "chromium-profile")
        self.hosts_dir = os.path.join("/etc/netns", self.name)
        self.stand_ins = kit.Recorder(names=("mupdf",), linger=False, directory=self.dir)
        self.bin = self.stand_ins.bin
        shutil.copytree(kit.STUDENT_DIR, self.data_dir, symlinks=True)
        self.store_setting(TEACHER_ADDRESS)
        self.real_chromium = False
        self.use_stand_in_chromium()

    def store_setting(self, value):
        kit.write_bytes(os.path.join(self.data_dir, "setting"), value.encode() + b"\n")

    def map_name(self, name, address):
        """This PC's own /etc/hosts: `ip netns exec` binds /etc/netns/HOST/hosts
        over /etc/hosts for every program it starts on the host."""
        os.makedirs(self.hosts_dir, exist_ok=True)
        kit.write_bytes(os.path.join(self.hosts_dir, "hosts"),
                        f"127.0.0.1 localhost\n{address} {name}\n".encode())

    def unmap_names(self):
        shutil.rmtree(self.hosts_dir, ignore_errors=True)

    def use_stand_in_chromium(self):
        """Records its arguments, then fetches the page as a browser would and
        records what it got: the redirect page, the blanked page or nothing."""
        self.real_chromium = False
        self.stand_ins.add_fetching_browser("chromium")

    def use_real_chromium(self):
        """Records its arguments and becomes the real headless Chromium on the
        page address, which then follows the page's refresh like any browser."""
        self.real_chromium = True
        flags = kit.chromium_flags(self.profile)
        self.stand_ins.add("chromium", linger=False, then=(
            "url = next(a[len('--app='):] for a in argv if a.startswith('--app='))\n"
            "# Chromium's own chatter is not the launcher's output.\n"
            "quiet = os.open(os.devnull, os.O_WRONLY)\n"
            "os.dup2(quiet, 1)\n"
            "os.dup2(quiet, 2)\n"
            f"os.execv('/usr/bin/chromium', ['chromium', *{flags!r}, url])\n"))

    def chromium_launches(self):
        return self.stand_ins.calls("chromium")

    def pages_fetched(self):
        return self.stand_ins.pages("chromium")

    def mupdf_launches(self):
        return self.stand_ins.calls("mupdf")

    def forget(self):
        """Clears what the stand-ins recorded, before the next lesson."""
        self.stand_ins.forget()
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(self.dir, "ready"))

    def stop_real_chromium(self):
        """Ends the Chromium processes that run on this host's profile."""
        for pid in kit.process_names():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if f"--user-data-dir={self.profile}".encode() in cmdline:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)


class Launch:
    """The launchers of several student hosts, released by one barrier."""

    def __init__(self, students, display):
        self.students = students
        read_end, self._write_end = os.pipe()
        self.processes = {}
        # Files, not pipes: the browsers that a launcher leaves running
        # inherit its standard error and would hold a pipe open.
        self.errors = {}
        env = dict(os.environ)
        env["DISPLAY"] = display
        try:
            for student in students:
                env["PATH"] = student.bin + os.pathsep + os.environ["PATH"]
                argv = student.command(
                    "unshare", "--mount", "--propagation", "private", "--",
                    "/usr/bin/python3", HOST_ENTRY, student.data_dir,
                    os.path.join(student.dir, "ready"), str(read_end), "--", "zorvik-student")
                self.errors[student.name] = tempfile.TemporaryFile()
                self.processes[student.name] = subprocess.Popen(
                    argv, env=env, pass_fds=(read_end,), stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=self.errors[student.name])
        finally:
            os.close(read_end)
        kit.wait_until(lambda: all(os.path.exists(os.path.join(s.dir, "ready"))
                                   for s in students) or self._any_ended(),
                       timeout=kit.PATIENCE * 2, what="every student host at the barrier")
        if self._any_ended():
            self.release()
            raise AssertionError(f"a student host ended before the barrier: {self.finish()}")
        self.released_at = None

    def _any_ended(self):
        return any(p.poll() is not None for p in self.processes.values())

    def release(self):
        self.released_at = time.time()
        os.close(self._write_end)
        return self.released_at

    def finish(self, timeout=kit.PATIENCE * 2):
        """{host name: (exit status, standard error)} once every launcher has ended."""
        results = {}
        deadline = time.monotonic() + timeout
        for name, process in self.processes.items():
            try:
                status = process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                status = "did not end"
            err = self.errors[name]
            err.seek(0)
            results[name] = (status, err.read().decode("utf-8", "replace"))
            err.close()
        return results


class Classroom:
    def __init__(self):
        # `ip netns` keeps its namespaces under /run/netns: a /run of the
        # sandbox's own mount namespace, so the host's /run is never touched.
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "zorvik-classroom-run", "/run")
        os.makedirs("/run/netns")
        shutil.rmtree(ROOT, ignore_errors=True)
        os.makedirs(ROOT)
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        run("ip", "link", "set", BRIDGE, "up")
        self.teacher = Host("teacher", TEACHER_ADDRESS)
        self.internet = Host("internet", INTERNET_ADDRESS)
        self.students = [StudentHost(i) for i in range(STUDENT_COUNT)]
        self.site_log = os.path.join(ROOT, "site.log")
        kit.write_bytes(self.site_log, b"")
        self.site = subprocess.Popen(
            self.internet.command("/usr/bin/python3", SITE_SCRIPT, INTERNET_ADDRESS,
                                  str(SITE_PORT), self.site_log),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        kit.wait_until(self._site_answers, what="the stand-in test site")

    def _site_answers(self):
        probe = subprocess.run(self.teacher.command("curl", "-s", "-o", "/dev/null", "--",
                                                    f"{INTERNET_ADDRESS}:{SITE_PORT}/ping"),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        return probe.returncode == 0

    def site_requests(self):
        """[(client address, path)] of every request the test site has seen."""
        with open(self.site_log) as f:
            return [tuple(line.split(" ", 1)) for line in f.read().splitlines() if line]

    def teacher_program(self, name, args=()):
        """A program on the teacher host, its output kept as kit.Program does."""
        return kit.Program("ip", args=["netns", "exec", self.teacher.name, name, *args])

    def teacher_logs_in(self):
        """A desktop login on the teacher host: the installed autostart
        entry's command, run there as a session runs it."""
        argv = kit.autostart_command()
        return self.teacher_program(argv[0], argv[1:])

    def launch(self, students, display):
        return Launch(students, display)

    def forget(self):
        for student in self.students:
            student.forget()
        kit.write_bytes(self.site_log, b"")

    def close(self):
        for student in self.students:
            student.stop_real_chromium()
        if self.site.poll() is None:
            self.site.kill()
            self.site.wait()
