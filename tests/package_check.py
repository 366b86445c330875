#!/usr/bin/env python3
"""Builds the Debian packages of a build directory and checks them with lintian.

  package_check.py BUILD_DIR SOURCE_DIR HARDENING

HARDENING is what the build's flags promise: "all"; "unfortified", all but the fortified
functions (a Debug build, which has no _FORTIFY_SOURCE, or one by another compiler than
GCC, for which glibc fortifies no printf); or "none" (configured without the hardening).

The packages (kaltro, libkaltro0, kaltro-dev and, where the Python module is built,
python3-kaltro) are made by cpack into a temporary directory. The check fails on any error or
warning of lintian; on a hardening flag that lintian finds missing, of those HARDENING
promises;
on an override beyond the two the packages carry for their maintainer without a mail
address; on a file more or fewer than each package should hold; on a copyright file that
does not hold LICENSE; on a package without the dependencies of its programs; and on a
pkg-config or CMake file that names the build directory or /usr/local instead of where the
package puts the library, or that does not say prefix=/usr; on a shared library's package
without its shlibs file, or a package without its dependency on exactly that version; and
when the packages, installed together into a scratch root, lack one another or do not work
(see check_installed). Without lintian, dpkg-deb or dpkg-shlibdeps it is skipped (status 77).
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77

# What each package holds besides its directories; a pattern in <>.
RUNTIME_FILES = [
    "usr/bin/kaltro",
    "usr/bin/kaltro-query",
    "usr/share/bash-completion/completions/kaltro",
    "usr/share/bash-completion/completions/kaltro-query",
    "usr/share/doc/kaltro/changelog.gz",
    "usr/share/doc/kaltro/copyright",
    "usr/share/lintian/overrides/kaltro",
    "usr/share/man/man1/kaltro-query.1.gz",
    "usr/share/man/man1/kaltro.1.gz",
]
LIB_FILES = [
    "<usr/lib/[^/]+/libkaltro\\.so\\.0>",
    "<usr/lib/[^/]+/libkaltro\\.so\\.0\\.[0-9.]+>",
    "usr/share/doc/libkaltro0/changelog.gz",
    "usr/share/doc/libkaltro0/copyright",
    "usr/share/lintian/overrides/libkaltro0",
]
DEV_FILES = [
    "usr/include/kaltro/store.h",
    "<usr/lib/[^/]+/libkaltro\\.a>",
    "<usr/lib/[^/]+/libkaltro\\.so>",
    "<usr/lib/[^/]+/pkgconfig/kaltro\\.pc>",
    "<usr/lib/[^/]+/pkgconfig/kaltro-static\\.pc>",
    "<usr/lib/.*cmake/kaltro/(kaltroConfig|kaltro-config)\\.cmake>",
    "usr/share/doc/kaltro-dev/changelog.gz",
    "usr/share/doc/kaltro-dev/copyright",
    "usr/share/lintian/overrides/kaltro-dev",
]
PYTHON_FILES = [
    "<usr/lib/python3/dist-packages/kaltro\\.cpython-[^/]+\\.so>",
    "usr/share/doc/python3-kaltro/changelog.gz",
    "usr/share/doc/python3-kaltro/copyright",
    "usr/share/lintian/overrides/python3-kaltro",
]
EXPECTED_FILES = {"kaltro": RUNTIME_FILES, "libkaltro0": LIB_FILES, "kaltro-dev": DEV_FILES,
                  "python3-kaltro": PYTHON_FILES}
# The packages built without fail; python3-kaltro only where the Python module is built.
REQUIRED = ["kaltro", "libkaltro0", "kaltro-dev"]
# What a package depends on among the others: exactly this version of the shared library.
OWN_DEPENDS = {"kaltro": "libkaltro0 (= {version})", "kaltro-dev": "libkaltro0 (= {version})"}

# The overrides the packages carry: lintian wants a mail address that the project has not.
ALLOWED_OVERRIDES = {"malformed-contact", "bogus-mail-host-in-debian-changelog"}


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


def package_files(deb):
    """The files of the package, without its directories, as paths from the root."""
    tar = subprocess.run(f"dpkg-deb --fsys-tarfile '{deb}' | tar -t", shell=True,
                         capture_output=True, text=True, timeout=120, check=True)
    return sorted(n[2:] if n.startswith("./") else n for n in tar.stdout.split("\n")
                  if n and not n.endswith("/"))


def check_files(name, files, expected):
    failures = []
    rest = list(files)
    for entry in expected:
        if entry.startswith("<"):
            pattern = re.compile(entry[1:-1])
            found = [f for f in rest if pattern.fullmatch(f)]
        else:
            found = [f for f in rest if f == entry]
        if not found:
            failures.append(f"{name}: no {entry}")
        for f in found:
            rest.remove(f)
    if name == "kaltro-dev":
        # The CMake package may spread over several files of its directory.
        rest = [f for f in rest if not re.match(r"usr/lib/.*cmake/kaltro/[^/]+\.cmake$", f)]
    for f in rest:
        failures.append(f"{name}: holds {f}, which it should not")
    return failures


def extract(deb, member, into):
    subprocess.run(f"dpkg-deb --fsys-tarfile '{deb}' | tar -x -C '{into}' './{member}'",
                   shell=True, check=True, timeout=120)
    return os.path.join(into, member)


def check_copyright(name, deb, source_dir, scratch):
    """The copyright file is machine-readable and its licence text is LICENSE's."""
    text = open(extract(deb, f"usr/share/doc/{name}/copyright", scratch), encoding="utf-8").read()
    failures = []
    if not text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"):
        failures.append(f"{name}: the copyright file is not in the machine-readable format")
    licence = open(os.path.join(source_dir, "LICENSE"), encoding="utf-8").read()
    notice = licence[licence.index("Permission "):].rstrip("\n")
    match = re.search(r"\nLicense: Expat\n((?: .*\n?)+)", text)
    body = "" if not match else "\n".join(
        "" if line == " ." else line[1:] for line in match.group(1).rstrip("\n").split("\n"))
    if body != notice:
        failures.append(f"{name}: the licence of the copyright file is not the text of LICENSE")
    holder = re.search(r"\nCopyright \(c\) (.+)\n", licence).group(1)
    if f"\nCopyright: {holder}\n" not in text:
        failures.append(f"{name}: the copyright file does not name {holder}")
    return failures


def check_paths(name, deb, files, build_dir, source_dir, scratch):
    """The package files of kaltro-dev (kaltro.pc, the CMake package) name no directory of
    the build, nor the prefix of a plain installation, only where the package puts them."""
    failures = []
    for member in files:
        if not re.search(r"\.(pc|cmake)$", member):
            continue
        text = open(extract(deb, member, scratch), encoding="utf-8").read()
        for place in (os.path.realpath(build_dir), os.path.realpath(source_dir), "/usr/local"):
            if place in text:
                failures.append(f"{name}: {member} names {place}")
        if member.endswith(".pc") and "\nprefix=/usr\n" not in text:
            failures.append(f"{name}: {member} does not say prefix=/usr")
        if member.endswith(".pc") and ("pcfiledir" in text or "from where it lies" in text):
            failures.append(f"{name}: {member} still speaks of finding its prefix from where it lies")
    return failures


def check_control(name, deb):
    failures = []
    control = run(["dpkg-deb", "--field", deb]).stdout
    description = control.split("\nDescription: ", 1)[1].split("\n")
    for line in description[1:]:
        if not line.startswith(" "):
            break
        if len(line) > 80:
            failures.append(f"{name}: a description line of {len(line)} characters: {line!r}")
    depends = re.search(r"^Depends: (.*)$", control, re.M)
    depends = depends.group(1).split(", ") if depends else []
    if name in ("kaltro", "libkaltro0", "python3-kaltro"):
        for library in ("libc6", "libstdc++6"):
            if not any(re.match(rf"{re.escape(library)} \(>= ", d) for d in depends):
                failures.append(f"{name}: no versioned dependency on {library}")
    version = re.search(r"^Version: (.*)$", control, re.M).group(1)
    own = OWN_DEPENDS.get(name)
    if own and own.format(version=version) not in depends:
        failures.append(f"{name}: does not depend on {own.format(version=version)}: {depends}")
    if name == "python3-kaltro" and not any(d.startswith("python3 (") for d in depends):
        failures.append(f"{name}: no dependency on the version of python3 it is built for")
    if name == "libkaltro0":
        shlibs = subprocess.run(f"dpkg-deb --ctrl-tarfile '{deb}' | tar -xO ./shlibs", shell=True,
                                capture_output=True, text=True, timeout=120).stdout
        if shlibs != f"libkaltro 0 libkaltro0 (>= {version})\n":
            failures.append(f"{name}: the shlibs file holds {shlibs!r}")
    return failures


def check_installed(debs, build_dir):
    """The packages installed together into a scratch root, without another package: no
    dependency among them is missing (only those on the system's own packages), the
    programs find the shared library by its soname and have no run path of their own, the
    package's pkg-config file gives the flags of a library in the system's directories, and
    kaltro-query and the Python module answer from a store."""
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        root, admin = os.path.join(scratch, "root"), os.path.join(scratch, "admin")
        for sub in ("updates", "info", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        open(os.path.join(admin, "status"), "w").close()
        os.mkdir(root)
        done = run(["dpkg", f"--admindir={admin}", f"--instdir={root}", "--force-not-root",
                    "--force-depends", "--force-script-chrootless", "--no-triggers", "--log=/dev/null",
                    "-i"] + sorted(debs.values()))
        if done.returncode != 0:
            return [f"the packages do not install together: {done.stdout}{done.stderr}"]
        for missing in re.findall(r"depends on (\S+)[^\n]*;\s+however:", done.stdout + done.stderr):
            if missing in debs:
                failures.append(f"installed together, the packages miss {missing}")
        libdir = glob.glob(os.path.join(root, "usr/lib/*/libkaltro.so.0"))
        if not libdir:
            return failures + ["no libkaltro.so.0 installed"]
        libdir = os.path.dirname(libdir[0])
        soname = run(["readelf", "-d", os.path.join(libdir, "libkaltro.so.0")]).stdout
        if "Library soname: [libkaltro.so.0]" not in soname:
            failures.append("libkaltro.so.0 has not the soname libkaltro.so.0")
        dynamic = run(["readelf", "-d", os.path.join(root, "usr/bin/kaltro-query")]).stdout
        if "Shared library: [libkaltro.so.0]" not in dynamic:
            failures.append("kaltro-query does not use libkaltro.so.0")
        if re.search(r"\((RPATH|RUNPATH)\)", dynamic):
            failures.append("kaltro-query of the package has a run path")
        pc = run(["pkg-config", "--cflags", "--libs", "kaltro"],
                 env=dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig")))
        if shutil.which("pkg-config") and pc.stdout.split() != ["-lkaltro"]:
            failures.append(f"pkg-config gives {pc.stdout.strip()!r} for the package's kaltro.pc, not -lkaltro")
        store = os.path.join(scratch, "store")
        os.mkdir(store)
        for _ in range(3):
            run([os.path.join(root, "usr/bin/kaltro"), "G"], cwd=store)
        env = dict(os.environ, LD_LIBRARY_PATH=libdir)
        answer = run([os.path.join(root, "usr/bin/kaltro-query"), "-C", store, "nth", "100"], env=env)
        if (answer.stdout, answer.returncode) != ("541\n", 0):
            failures.append(f"the installed kaltro-query answers {answer.stdout!r}{answer.stderr!r}")
        modules = glob.glob(os.path.join(root, "usr/lib/python3/dist-packages"))
        if "python3-kaltro" in debs and os.path.exists("/usr/bin/python3"):
            answer = run(["/usr/bin/python3", "-c", f"import kaltro; print(kaltro.Store({store!r}).nth(100))"],
                         env=dict(os.environ, PYTHONPATH=modules[0] if modules else ""))
            if (answer.stdout, answer.returncode) != ("541\n", 0):
                failures.append(f"the installed Python module answers {answer.stdout!r}{answer.stderr!r}")
    return failures


def check_lintian(deb, hardening):
    result = run(["lintian", "--display-info", "--show-overrides", deb])
    print(result.stdout, end="")
    failures = []
    for line in result.stdout.split("\n"):
        match = re.match(r"([EWIO]): (\S+): (\S+)", line)
        if not match:
            continue
        kind, _, tag = match.groups()
        if tag.startswith("hardening-") and (hardening == "none" or (
                hardening == "unfortified" and tag == "hardening-no-fortify-functions")):
            continue
        if kind in "EW" or (kind == "I" and tag.startswith("hardening-")):
            failures.append(f"lintian: {line}")
        elif kind == "O" and tag not in ALLOWED_OVERRIDES:
            failures.append(f"lintian: an override beyond the allowed ones: {line}")
    # Status 2 says that lintian found an error, which may be an overridden one; 1 that it
    # could not check the package.
    if result.returncode not in (0, 2):
        failures.append(f"lintian failed: {result.stderr.strip()}")
    return failures


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    build_dir, source_dir, hardening = argv[1:]
    if hardening not in ("all", "unfortified", "none"):
        print(__doc__)
        return 2
    for tool, package in (("lintian", "lintian"), ("dpkg-deb", "dpkg"),
                          ("dpkg-shlibdeps", "dpkg-dev")):
        if shutil.which(tool) is None:
            print(f"{tool} not found: the packages are not checked (install the Debian package {package})")
            return SKIPPED
    failures = []
    with tempfile.TemporaryDirectory() as out:
        made = run(["cpack", "-G", "DEB", "-B", out,
                    "--config", os.path.join(build_dir, "CPackConfig.cmake")], cwd=build_dir)
        if made.returncode != 0:
            print(made.stdout + made.stderr)
            return 1
        debs = {os.path.basename(d).split("_")[0]: d for d in glob.glob(os.path.join(out, "*.deb"))}
        missing = [name for name in REQUIRED if name not in debs]
        if missing:
            print(f"cpack made no package {' '.join(missing)}: {sorted(debs)}")
            return 1
        for name, deb in sorted(debs.items()):
            print(f"---- {os.path.basename(deb)}")
            expected = EXPECTED_FILES.get(name)
            if expected is None:
                failures.append(f"a package that should not be: {name}")
                continue
            files = package_files(deb)
            failures += check_files(name, files, expected)
            scratch = os.path.join(out, "extracted-" + name)
            os.mkdir(scratch)
            failures += check_copyright(name, deb, source_dir, scratch)
            failures += check_paths(name, deb, files, build_dir, source_dir, scratch)
            failures += check_control(name, deb)
            failures += check_lintian(deb, hardening)
        failures += check_installed(debs, build_dir)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
