#!/usr/bin/python3
"""What scripts/ci-older-release decides before it changes anything: which
Debian archive it takes a release's root from, read from apt's own sources
(sample ones here, through APT_CONFIG), and archives on file:// URIs that curl
reads like any mirror. (What install-deps tells an account that sudo refuses
is test_install_deps_sudo.py's.)"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import zorvik_testkit as kit

CI_OLDER_RELEASE = os.path.join(kit.SOURCE_DIR, "scripts", "ci-older-release")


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


if __name__ == "__main__":
    kit.main()
