#!/usr/bin/env python3
"""The build record of a release, beside its SHA256SUMS, in the spirit of
Debian's .buildinfo: what a stranger needs to make the same zips again and
to see that they come from this source.

  build_record.py write --out FILE --version V --commit C --date EPOCH --sums SHA256SUMS
                        --build ARCH=DIR [--build ARCH=DIR ...] [--signed HOW]
  build_record.py check FILE|DIR

write: the commit, SOURCE_DATE_EPOCH, the zips' sums, and the name and
version of every package whose programs or files shape the bytes, found
from the tools the builds in DIR really used (their CMake files and the
compilers' own answers) and from this Python: the MinGW-w64 compilers,
binutils, headers and runtime libraries, windres and the preprocessor it
runs, dlltool, CMake, Python with its zipfile module, the zlib that deflates
the zips, Python-Markdown, and osslsigncode with its OpenSSL when HOW says
the files were signed. Run it with the Python that packs the zips.
check: fails unless every recorded package is installed here at the
recorded version, and every zip beside FILE has its recorded sum (DIR: the
one record in that folder)."""
import argparse
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debian  # noqa: E402


@dataclass(frozen=True)
class Tool:
    role: str
    path: str


# --- what shaped the bytes -------------------------------------------------------------

def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=60).stdout


def found(name):
    path = shutil.which(name)
    if not path:
        raise LookupError("%s is not on the PATH" % name)
    return path


def cmake_setting(build, name):
    """A compiler that CMake found for the build, from its own record of it."""
    for path in glob.glob(os.path.join(build, "CMakeFiles", "*", "CMake*Compiler.cmake")):
        with open(path) as f:
            m = re.search(r'^set\(%s "([^"]+)"\)$' % name, f.read(), re.M)
        if m:
            return found(m[1])
    raise LookupError("%s: CMake records no %s" % (build, name))


def cmake_of(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_COMMAND:INTERNAL=(.+)$", f.read(), re.M)[1]


def header(compiler, name):
    """Where the compiler finds a header: its own search list."""
    listing = subprocess.run([compiler, "-E", "-x", "c++", "-", "-v"], input="", capture_output=True,
                             text=True, timeout=60).stderr
    folders = listing.split("#include <...> search starts here:", 1)[-1].split("End of search list.")[0]
    for folder in folders.split():
        if os.path.isfile(os.path.join(folder, name)):
            return os.path.join(folder, name)
    raise LookupError("%s finds no %s" % (compiler, name))


def toolchain(arch, build):
    compiler = cmake_setting(build, "CMAKE_CXX_COMPILER")
    triple = run(compiler, "-dumpmachine").strip()
    asked = lambda option: os.path.normpath(run(compiler, option).strip())  # noqa: E731
    tools = [("C++ compiler", compiler),
             ("C++ compiler proper", asked("-print-prog-name=cc1plus")),
             ("assembler", asked("-print-prog-name=as")),
             ("linker", asked("-print-prog-name=ld")),
             ("resource compiler", cmake_setting(build, "CMAKE_RC_COMPILER")),
             ("resource preprocessor (windres runs it)", found(triple + "-gcc")),
             ("import library maker", found(triple + "-dlltool")),
             ("headers", os.path.normpath(header(compiler, "windows.h")))]
    tools += [("runtime library", asked("-print-file-name=" + name))
              for name in ("libstdc++.a", "libgcc.a", "libpthread.a", "libmingwex.a", "crt2.o")]
    return [Tool("%s %s" % (arch, role), path) for role, path in tools]


def loaded_library(fragment):
    """The file of a shared library this Python has loaded."""
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            if "/" + fragment in path:
                return path
    raise LookupError("this Python has loaded no %s" % fragment)


def linked_library(program, fragment):
    """The file of a shared library a program is linked with."""
    for line in run("ldd", program).splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m and m[1].startswith(fragment):
            return m[2]
    raise LookupError("%s is linked with no %s" % (program, fragment))


def packing():
    import markdown  # python3-markdown: the guide's page
    import zipfile
    import zlib  # noqa: F401 (the zips' deflate)
    return [Tool("Python", sys.executable), Tool("Python's zipfile", zipfile.__file__),
            Tool("zlib (deflates the zips)", loaded_library("libz.so")),
            Tool("Python-Markdown (the guide's page)", markdown.__file__)]


def signing():
    program = found("osslsigncode")
    return [Tool("signing", program), Tool("OpenSSL (signs)", linked_library(program, "libcrypto.so"))]


# --- the record ------------------------------------------------------------------------

SIGNED = {"no": "no",
          "time": "yes, with osslsigncode; signing time Source-Date-Epoch",
          "timestamp": "yes, with osslsigncode and a time-stamp server: the signatures differ "
                       "from build to build"}


def record(a):
    """The record's text, and the number of packages it names."""
    builds = sorted(b.split("=", 1) for b in a.build)
    tools = [t for arch, build in builds for t in toolchain(arch, build)]
    tools += [Tool("CMake (writes the build's commands)", cmake_of(builds[0][1]))]
    tools += packing() + (signing() if a.signed != "no" else [])
    packages = debian.packages_of(sorted({t.path for t in tools}))
    with open(a.sums) as f:
        sums = [line.split() for line in f if line.strip()]
    folder = os.path.dirname(os.path.abspath(a.sums))
    lines = ["Format: 1.0",
             "Source: SorvikFpgaUpdate",
             "Version: %s" % a.version,
             "Commit: %s" % a.commit,
             "Source-Date-Epoch: %d" % a.date,
             "Build-Architecture: %s" % run("dpkg", "--print-architecture").strip(),
             "Signed: %s" % SIGNED[a.signed],
             "Checksums-Sha256:"]
    lines += [" %s %d %s" % (digest, os.path.getsize(os.path.join(folder, name)), name) for digest, name in sums]
    names = sorted({p.name: p for p in packages.values()}.values(), key=lambda p: p.name)
    lines += ["Installed-Build-Depends:"]
    lines += [" %s (= %s)%s" % (p.name, p.version, "," if i < len(names) - 1 else "") for i, p in enumerate(names)]
    lines += ["Tools:"]
    lines += [" %s: %s (%s)" % (t.role, t.path, packages[t.path].name) for t in tools]
    return "\n".join(lines) + "\n", len(names)


def write(a):
    text, count = record(a)
    with open(a.out, "w") as f:
        f.write(text)
    print("build_record.py: %s names %d packages" % (a.out, count))
    return 0


# --- the check -------------------------------------------------------------------------

def check(path):
    if os.path.isdir(path):
        records = glob.glob(os.path.join(path, "*.buildinfo"))
        if len(records) != 1:
            print("FAIL %d build records in %s" % (len(records), path))
            return 1
        path = records[0]
    with open(path) as f:
        text = f.read()
    depends = debian.field(text, "Installed-Build-Depends") or ""
    wanted = re.findall(r"^\s*(\S+) \(= ([^)]+)\),?$", depends, re.M)
    here = debian.versions([name for name, _ in wanted])
    packages = ["%s %s is recorded, %s is installed" % (name, version, here.get(name, "nothing"))
                for name, version in wanted if here.get(name) != version] or \
        ([] if wanted else ["%s names no package" % path])
    listed = debian.field(text, "Checksums-Sha256") or ""
    sums = re.findall(r"^\s*([0-9a-f]{64}) (\d+) (\S+)$", listed, re.M)
    zips = [z for z in (zip_differs(os.path.dirname(os.path.abspath(path)), *s) for s in sums) if z] or \
        ([] if sums else ["%s records no sums" % path])
    for line in packages + zips:
        print("FAIL", line)
    print("build record: %d packages %s; %d zips %s" % (
        len(wanted), "NOT as installed here" if packages else "as installed here",
        len(sums), "NOT as recorded" if zips else "as recorded"))
    return 1 if packages or zips else 0


def zip_differs(folder, digest, size, name):
    """What is wrong with a zip against its recorded sum, or None."""
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        return "%s is recorded but not beside the record" % name
    with open(path, "rb") as f:
        data = f.read()
    if hashlib.sha256(data).hexdigest() != digest or len(data) != int(size):
        return "%s differs from its recorded sum" % name
    return None


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    w = sub.add_parser("write")
    w.add_argument("--out", required=True)
    w.add_argument("--version", required=True)
    w.add_argument("--commit", required=True)
    w.add_argument("--date", required=True, type=int)
    w.add_argument("--sums", required=True)
    w.add_argument("--build", action="append", required=True, metavar="ARCH=DIR")
    w.add_argument("--signed", choices=sorted(SIGNED), default="no")
    c = sub.add_parser("check")
    c.add_argument("record")
    a = p.parse_args(argv)
    try:
        return write(a) if a.command == "write" else check(a.record)
    except LookupError as e:
        print("build_record.py: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
