#!/usr/bin/env python3
"""Writes the third-party notices of one release zip:

  notices.py --title TEXT --file NAME=MAP [--file NAME=MAP ...] [--ours DIR ...] --out FILE

The program and the trace library are linked statically, so code of the
toolchain's runtime libraries is inside them. Each file's link map (NAME's
map, from the link that made it) says which archive members and start-up
objects went in; every library they belong to is named with the files that
hold it, the Debian package and version it came from (dpkg-query), and its
licence as that package states it in /usr/share/doc/<package>/copyright.
Nothing of the licences is written here: the text comes from those files.
A linked file that no library below claims stops the notices, so a new
library cannot go out unnamed. The file has Windows line ends, for Notepad."""
import argparse
import os
import re
import sys
import textwrap
from dataclasses import dataclass, field

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debian  # noqa: E402


# --- which licence text applies ------------------------------------------------------

@dataclass(frozen=True)
class Paragraphs:
    """From a machine-readable copyright file: the Files paragraphs whose
    globs lie in the library's source folders (and `Files: *` when the
    library's own files fall under it), with the stand-alone License
    paragraphs they name."""
    folders: tuple
    leave_out: tuple = ()  # folders in those that build no part of the library
    default: bool = False  # `Files: *` covers the library's files not listed otherwise


@dataclass(frozen=True)
class Stretches:
    """From a free-form copyright file: each stretch runs from the line that
    starts with its first text up to, not including, the line that starts
    with its second."""
    marks: tuple


@dataclass(frozen=True)
class Library:
    name: str
    what: str
    licence: object          # Paragraphs or Stretches
    inputs: tuple = ()       # names of its archives and objects
    rest_of: str = ""        # or: every other input of the packages that match this


GCC_RUNTIME = Stretches((("GCC is Copyright", "The libbacktrace library"),
                         ("GCC RUNTIME LIBRARY EXCEPTION", "libquadmath/")))

LIBRARIES = (
    Library("libstdc++", "the GNU C++ standard library", GCC_RUNTIME,
            inputs=("libstdc++.a", "libsupc++.a")),
    Library("libgcc", "GCC's own runtime: arithmetic helpers and exception unwinding",
            GCC_RUNTIME,
            inputs=("libgcc.a", "libgcc_eh.a", "crtbegin.o", "crtend.o")),
    Library("winpthreads", "MinGW-w64's POSIX threads, which the compiler's posix thread model "
            "links into every program", Paragraphs(("mingw-w64-libraries/winpthreads/",),
                                                   ("mingw-w64-libraries/winpthreads/tests_pthread/",)),
            inputs=("libpthread.a", "libwinpthread.a")),
    Library("MinGW-w64 runtime", "the start-up code, the C runtime's additions to Windows' "
            "msvcrt.dll, and the import libraries of Windows' DLLs",
            Paragraphs(("mingw-w64-crt/",), ("mingw-w64-crt/profile/", "mingw-w64-crt/testcases/"),
                       default=True),
            rest_of=r"mingw-w64-.*-dev"),
)


# --- the link maps ---------------------------------------------------------------------

def linked_inputs(map_path):
    """{path: members} of what the toolchain put into the file: the archive
    members the link took (by archive) and the objects it loaded whole.
    Paths relative to the build folder are our own and left out."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    members_part = text.split("Archive member included", 1)[-1].split("\nDiscarded input sections", 1)[0]
    found = {}
    for archive, member in re.findall(r"^(/[^\s(]+\.a)\((.+)\)$", members_part, re.M):
        found.setdefault(os.path.normpath(archive), set()).add(member)
    for loaded in re.findall(r"^LOAD (/\S+)$", text, re.M):
        if not loaded.endswith(".a"):
            found.setdefault(os.path.normpath(loaded), set()).add(os.path.basename(loaded))
    return found


def own_input(path, ours):
    return any(path.startswith(os.path.abspath(folder) + "/") for folder in ours)


# --- the notices -------------------------------------------------------------------------

@dataclass
class Use:
    library: Library
    files: dict = field(default_factory=dict)     # file name: number of members
    inputs: set = field(default_factory=set)      # archive and object names
    packages: set = field(default_factory=set)


def library_of(path, package):
    name = os.path.basename(path)
    for library in LIBRARIES:
        if name in library.inputs:
            return library
    for library in LIBRARIES:
        if library.rest_of and re.fullmatch(library.rest_of, package.name.split(":")[0]):
            return library
    raise LookupError("%s (from %s) is linked, but no library of the notices claims it: "
                      "add it to LIBRARIES in %s" % (path, package, __file__))


def uses(maps, ours):
    """{library name: Use} over the files, in the order of LIBRARIES."""
    linked = [(file_name, path, members) for file_name, map_path in maps
              for path, members in sorted(linked_inputs(map_path).items())
              if not own_input(path, ours)]
    packages = debian.packages_of(sorted({path for _, path, _ in linked}))
    found = {}
    for file_name, path, members in linked:
        library = library_of(path, packages[path])
        use = found.setdefault(library.name, Use(library))
        use.files[file_name] = use.files.get(file_name, 0) + len(members)
        use.inputs.add(os.path.basename(path))
        use.packages.add(packages[path])
    return {l.name: found[l.name] for l in LIBRARIES if l.name in found}


def paragraphs(text):
    return [p for p in re.split(r"\n[ \t]*\n", text) if p.strip()]


def licence_name(paragraph):
    """The short name on a License field's first line, or None."""
    m = re.search(r"^License:[ \t]*(.*)$", paragraph, re.M)
    return m.group(1).strip() if m else None


def select_paragraphs(text, rule):
    chosen, names = [], []
    for paragraph in paragraphs(text):
        files = debian.field(paragraph, "Files")
        if files is None:
            continue
        globs = files.split()
        in_library = [g for g in globs if g.startswith(rule.folders) and not g.startswith(rule.leave_out)]
        if in_library or (rule.default and globs == ["*"]):
            chosen.append(paragraph)
            names += re.split(r"\s+(?:and|or)\s+", licence_name(paragraph) or "")
    if not chosen:
        raise LookupError("no Files paragraph for %s" % (rule.folders,))
    for paragraph in paragraphs(text):
        if debian.field(paragraph, "Files") is None and licence_name(paragraph) in names \
                and paragraph not in chosen:
            chosen.append(paragraph)
    return "\n\n".join(p.strip("\n") for p in chosen)


def select_stretches(text, rule):
    lines = text.splitlines()
    out = []
    for first, stop in rule.marks:
        starts = [i for i, line in enumerate(lines) if line.startswith(first)]
        if not starts:
            raise LookupError("no line starting with %r" % first)
        ends = [i for i, line in enumerate(lines) if i > starts[0] and line.startswith(stop)]
        if not ends:
            raise LookupError("nothing after %r ends it with %r" % (first, stop))
        out.append("\n".join(lines[starts[0]:ends[0]]).strip("\n"))
    return "\n\n".join(out)


def licence_text(path, rule):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        if isinstance(rule, Paragraphs):
            return select_paragraphs(text, rule)
        return select_stretches(text, rule)
    except LookupError as e:
        raise LookupError("%s: %s" % (path, e)) from None


def wrapped(text, indent="", hanging=3):
    return textwrap.fill(text, 78, initial_indent=indent, subsequent_indent=" " * hanging)


def notices(title, maps, ours):
    """The notices' text, and the names of the libraries in it."""
    found = uses(maps, ours)
    head = [title, "=" * len(title), "",
            textwrap.fill("%s contain, linked statically, code of the libraries below, from the "
                          "MinGW-w64 cross toolchain as Debian packages it. The link maps of this "
                          "build say which parts of each they hold. Each library's licence "
                          "follows, as its package states it in /usr/share/doc/<package>/copyright."
                          % " and ".join(name for name, _ in maps), 78), ""]
    documents = {}  # package: (the package documenting it, its copyright file)
    letters = {}    # (copyright file, rule): letter
    body = []
    for number, use in enumerate(found.values(), 1):
        library = use.library
        packages = sorted(use.packages, key=str)
        for package in packages:
            if package not in documents:  # one dpkg-query per package, not per library
                documents[package] = debian.copyright_of(package)
            letters.setdefault((documents[package][1], library.licence), chr(ord("A") + len(letters)))
        mine = sorted({letters[(documents[p][1], library.licence)] for p in packages})
        body += [wrapped("%d. %s: %s" % (number, library.name, library.what)),
                 wrapped("In:       %s" % ", ".join("%s (%d parts)" % f for f in use.files.items()), "   ", 13),
                 wrapped("Linked:   %s" % ", ".join(sorted(use.inputs)), "   ", 13),
                 wrapped("Package:  %s" % ", ".join(str(p) for p in packages), "   ", 13),
                 "   Licence:  %s below" % " and ".join(mine), ""]
    documented = {path: package for package, path in documents.values()}
    for (path, rule), letter in letters.items():
        heading = "%s. From %s, %s" % (letter, path, documented[path])
        body += [heading, "-" * len(heading), "", licence_text(path, rule), ""]
    return "\n".join(head + body), list(found)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--title", required=True)
    p.add_argument("--file", action="append", required=True, metavar="NAME=MAP")
    p.add_argument("--ours", action="append", default=[], metavar="DIR",
                   help="inputs under this folder are our own (the sources, the build)")
    p.add_argument("--out", required=True)
    a = p.parse_args(argv)
    maps = [tuple(f.split("=", 1)) for f in a.file]
    try:
        text, named = notices(a.title, maps, a.ours)
    except LookupError as e:
        print("notices.py: %s" % e, file=sys.stderr)
        return 1
    with open(a.out, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(text)
    print("notices.py: %s names %s" % (a.out, ", ".join(named)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
