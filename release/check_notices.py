#!/usr/bin/env python3
"""Fails unless each release zip carries its third-party notices, and they
name every library of the toolchain whose bytes the zip's program and
trace library hold, and only those:

- every archive or object outside our build whose sections add bytes to
  either file (read from the memory map of its link map, not from the
  list of members the notices were made from) is on a "Linked:" line, and
  the package that ships it, at its installed version, on that library's
  "Package:" line;
- every archive or object on a "Linked:" line adds bytes to one of them;
- each licence a library points to is there, and is word for word a part
  of the copyright file it names.

    check_notices.py RUN
RUN: one run of scripts/package.sh as release/check_reproducible.sh keeps
it: build/release-ARCH (the builds, with their maps) and dist (the zips)."""
import glob
import os
import re
import sys
import zipfile
from dataclasses import dataclass, field

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debian  # noqa: E402

ARCHES = ("win32", "win64")
NOTICES = "THIRD-PARTY-NOTICES.txt"
FILES = {"SorvikFpgaUpdate.exe": ("app", "SorvikFpgaUpdate.exe.map"),
         "trace/SiUSBXp.dll": ("trace", "SiUSBXp.dll.map")}


@dataclass
class Report:
    failed: list = field(default_factory=list)

    def fail(self, what):
        self.failed.append(what)
        print("FAIL", what)


# --- what the files hold -----------------------------------------------------------

SECTION = re.compile(r"^ \S+\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(/\S.*)$")
NUMBERS_ONLY = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(/\S.*)$")


def contributors(map_path):
    """{path of an archive or object: sizes}: each input outside our build
    (an absolute path) whose sections have bytes in the linked file."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        memory_map = f.read().split("Linker script and memory map", 1)[1]
    found = {}
    for line in memory_map.splitlines():
        m = SECTION.match(line) or NUMBERS_ONLY.match(line)
        if m and int(m[2], 16) > 0:
            origin = m[3].strip()
            path = origin[:origin.index("(")] if origin.endswith(")") else origin
            found.setdefault(os.path.normpath(path), []).append(int(m[2], 16))
    return found


# --- what the notices say -----------------------------------------------------------

@dataclass
class Entry:
    heading: str
    linked: list
    packages: str
    letters: list


def entries(text):
    """The numbered libraries of the notices (before their licences)."""
    found = []
    libraries = re.split(r"^[A-Z]\. From /", text, maxsplit=1, flags=re.M)[0]
    for block in re.split(r"\n(?=\d+\. )", libraries):
        if not re.match(r"\d+\. ", block):
            continue
        block = block.split("\n\n", 1)[0]
        fields = dict(re.findall(r"^   (\w+):\s+(.*(?:\n {13}.*)*)", block, re.M))
        joined = {k: " ".join(v.split()) for k, v in fields.items()}
        found.append(Entry(block.splitlines()[0], joined.get("Linked", "").split(", "),
                           joined.get("Package", ""), re.findall(r"\b([A-Z])\b", joined.get("Licence", ""))))
    return found


def licence_sections(text):
    """{letter: (copyright file, its text in the notices)}."""
    found = {}
    for m in re.finditer(r"^([A-Z])\. From (/\S+), .*\n-+\n\n", text, re.M):
        rest = text[m.end():]
        end = re.search(r"^[A-Z]\. From /", rest, re.M)
        found[m[1]] = (m[2], rest[:end.start()] if end else rest)
    return found


def check_licence(report, arch, letter, path, quoted):
    with open(path, encoding="utf-8") as f:
        source = f.read()
    for piece in (p for p in re.split(r"\n\s*\n", quoted) if p.strip()):
        if piece.strip("\n") not in source:
            report.fail("%s: licence %s is not word for word from %s: %r" % (arch, letter, path, piece[:80]))
            return


# --- one architecture ---------------------------------------------------------------

def notices_of(report, run, arch):
    zips = glob.glob(os.path.join(run, "dist", "*-%s.zip" % arch))
    if len(zips) != 1:
        report.fail("%s: %d zips in %s/dist" % (arch, len(zips), run))
        return None
    with zipfile.ZipFile(zips[0]) as z:
        names = [n for n in z.namelist() if n.count("/") == 1 and n.endswith("/" + NOTICES)]
        if not names:
            report.fail("%s: no %s in %s" % (arch, NOTICES, os.path.basename(zips[0])))
            return None
        return z.read(names[0]).decode("utf-8").replace("\r\n", "\n")


def check_arch(report, run, arch):
    text = notices_of(report, run, arch)
    if text is None:
        return
    held = {}
    for folder, map_name in FILES.values():
        for path, sizes in contributors(os.path.join(run, "build", "release-" + arch, folder, map_name)).items():
            held.setdefault(path, []).extend(sizes)
    packages = debian.packages_of(sorted(held))
    listed = entries(text)
    by_input = {name: e for e in listed for name in e.linked}
    for path in sorted(held):
        name = os.path.basename(path)
        entry = by_input.get(name)
        if entry is None:
            report.fail("%s: %s (%d bytes, from %s) is in the files but on no Linked: line of the notices"
                        % (arch, name, sum(held[path]), packages[path]))
        elif str(packages[path]) not in entry.packages:
            report.fail("%s: %s comes from %s, which the notices' %r do not name"
                        % (arch, name, packages[path], entry.heading))
    names_held = {os.path.basename(p) for p in held}
    for name in sorted(set(by_input) - names_held):
        report.fail("%s: the notices name %s, which adds no byte to the files" % (arch, name))
    sections = licence_sections(text)
    for entry in listed:
        for letter in entry.letters or ["(none)"]:
            if letter not in sections:
                report.fail("%s: %r points to licence %s, which is not there" % (arch, entry.heading, letter))
    for letter, (path, quoted) in sorted(sections.items()):
        check_licence(report, arch, letter, path, quoted)
    print("%s   %s: %d libraries named for the %d archives and objects of the toolchain in the files"
          % ("ok  " if not report.failed else "....", arch, len(listed), len(held)))


def main(argv):
    if len(argv) != 1:
        print(__doc__)
        return 2
    report = Report()
    for arch in ARCHES:
        check_arch(report, argv[0], arch)
    print("notices: %s" % ("FAILED" if report.failed else "every library in the files is named, and no other"))
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
