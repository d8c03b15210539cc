#!/usr/bin/python3
"""Builds the Debian packages as an administrator does, and checks them.

    build_packages.py build   copy the source tree, make the source package and
                              run `dpkg-buildpackage -b -us -uc` on the copy
    build_packages.py lint    lintian on what `build` made: no error, and no
                              warning that is not overridden with its reason

The copy lies in ZORVIK_PACKAGES_DIR (under the build directory); the source
tree itself is never written to.
"""

import os
import shutil
import subprocess
import sys
import tarfile

SOURCE_DIR = os.environ["ZORVIK_SOURCE_DIR"]
PACKAGES_DIR = os.environ["ZORVIK_PACKAGES_DIR"]
BINARY_PACKAGES = ("zorvik-teacher", "zorvik-student")

# The build shares the machine with the other tests, which start X servers
# and time their windows: it takes half of the processors.
BUILD_JOBS = max(1, (os.cpu_count() or 2) // 2)


def fail(message):
    print(f"build_packages.py: {message}", file=sys.stderr)
    sys.exit(1)


def run(argv, cwd=None, env=None):
    print("+", " ".join(argv), flush=True)
    result = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        fail(f"{argv[0]} failed with exit status {result.returncode}")


def output_of(argv, cwd=None):
    return subprocess.run(argv, cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def require_programs(*names):
    missing = [name for name in names if shutil.which(name) is None]
    if missing:
        fail(f"{', '.join(missing)} not found: install the packages scripts/install-deps names")


def changelog_field(field):
    return output_of(["dpkg-parsechangelog", "-l", os.path.join(SOURCE_DIR, "debian/changelog"),
                      "-S", field])


def source_files():
    """The tree's files relative to its root: what git knows of (committed or
    not, ignored ones left out), or, outside a git work tree, every file but
    the build directories."""
    inside_git = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--is-inside-work-tree"],
                                capture_output=True, text=True)
    if inside_git.returncode == 0 and inside_git.stdout.strip() == "true":
        listed = output_of(["git", "-C", SOURCE_DIR, "ls-files", "-z", "-co", "--exclude-standard"])
        return [name for name in listed.split("\0")
                if name and os.path.lexists(os.path.join(SOURCE_DIR, name))]
    skipped = {os.path.realpath(PACKAGES_DIR), os.path.realpath(os.environ["ZORVIK_BUILD_DIR"])}
    names = []
    for root, dirs, files in os.walk(SOURCE_DIR):
        at_top = os.path.samefile(root, SOURCE_DIR)
        dirs[:] = [d for d in dirs
                   if d != ".git" and not (at_top and (d.startswith("build") or d == "out"))
                   and os.path.realpath(os.path.join(root, d)) not in skipped]
        names += [os.path.relpath(os.path.join(root, f), SOURCE_DIR) for f in files]
    return names


def copy_tree(destination):
    for name in source_files():
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE_DIR, name), target, follow_symlinks=False)


def build():
    require_programs("dpkg-buildpackage", "dpkg-source", "dh", "po2debconf")
    source = changelog_field("Source")
    version = changelog_field("Version")
    upstream = version.rsplit("-", 1)[0]
    shutil.rmtree(PACKAGES_DIR, ignore_errors=True)
    tree = os.path.join(PACKAGES_DIR, f"{source}-{upstream}")
    os.makedirs(tree)
    copy_tree(tree)

    # The upstream tarball is the tree without debian/: the source package
    # then carries the packaging alone, as a school's archive would get it.
    orig = os.path.join(PACKAGES_DIR, f"{source}_{upstream}.orig.tar.xz")
    with tarfile.open(orig, "w:xz") as tar:
        tar.add(tree, arcname=os.path.basename(tree),
                filter=lambda info: None if info.name.split("/")[1:2] == ["debian"] else info)
    # Before the binary build, which leaves its objects in the tree.
    run(["dpkg-source", "-b", os.path.basename(tree)], cwd=PACKAGES_DIR)

    env = dict(os.environ, DEB_BUILD_OPTIONS=f"parallel={BUILD_JOBS}")
    run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=tree, env=env)

    architecture = output_of(["dpkg-architecture", "-qDEB_HOST_ARCH"])
    for package in BINARY_PACKAGES:
        deb = os.path.join(PACKAGES_DIR, f"{package}_{version}_{architecture}.deb")
        if not os.path.isfile(deb):
            fail(f"{deb}: not built")
    print(f"built {', '.join(BINARY_PACKAGES)} {version} in {PACKAGES_DIR}")


def lint():
    require_programs("lintian")
    source = changelog_field("Source")
    version = changelog_field("Version")
    architecture = output_of(["dpkg-architecture", "-qDEB_HOST_ARCH"])
    changes = os.path.join(PACKAGES_DIR, f"{source}_{version}_{architecture}.changes")
    dsc = os.path.join(PACKAGES_DIR, f"{source}_{version}.dsc")
    for path in (changes, dsc):
        if not os.path.isfile(path):
            fail(f"{path}: missing; the packages_build test makes it")
    # Information tags are shown for people to read; they do not fail.
    run(["lintian", "--fail-on", "error,warning", "--display-info", changes, dsc])


if __name__ == "__main__":
    actions = {"build": build, "lint": lint}
    if len(sys.argv) != 2 or sys.argv[1] not in actions:
        fail("usage: build_packages.py build|lint")
    actions[sys.argv[1]]()
