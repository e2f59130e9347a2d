"""What Debian's package database says of the files a release is made
with: which installed package ships a file, its version, and the copyright
file it ships under /usr/share/doc; and the fields of files in Debian's
control-file form, such as those copyright files and a build record.
Standard library and dpkg-query only; each question about many files or
packages is one query, as dpkg-query reads its whole database for each."""
import os
import re
import subprocess
from dataclasses import dataclass


@dataclass(frozen=True)
class Package:
    name: str      # as dpkg names it, with its architecture when it has one
    version: str

    def __str__(self):
        return "%s %s" % (self.name, self.version)


def field(text, name):
    """The value of the first field called name, as written: the rest of
    its line and its continuation lines; None when there is none."""
    m = re.search(r"^%s:[ \t]*(.*(?:\n[ \t].*)*)" % re.escape(name), text, re.M)
    return m[1] if m else None


def dpkg_query(*args):
    """Its output; it also lists what it found when it did not find all."""
    return subprocess.run(["dpkg-query", *args], capture_output=True, text=True, timeout=120).stdout


def owners(paths):
    """{path: the name of the package that ships it} of those shipped by
    one: each by its real path, as dpkg lists it under / or under /usr
    (Debian's /usr is merged, the lists are not)."""
    asked = {}  # a path to ask about: the paths it stands for
    for path in paths:
        real = os.path.realpath(path)
        merged = real[len("/usr"):] if real.startswith("/usr/") else "/usr" + real
        for candidate in (real, merged):
            asked.setdefault(candidate, []).append(path)
    found = {}
    for line in dpkg_query("-S", *sorted(asked)).splitlines():
        names, _, listed = line.partition(": ")
        if listed in asked and not names.startswith("diversion by"):
            found.update(dict.fromkeys(asked[listed], names.split(", ")[0]))
    return found


def versions(names):
    """{name: version} of the packages that are installed."""
    found = {}
    out = dpkg_query("-W", "-f=${db:Status-Abbrev}\t${Package}\t${binary:Package}\t${Version}\n", *names)
    for line in out.splitlines():
        status, plain, qualified, version = line.split("\t")
        if status.startswith("ii"):
            found[plain] = found[qualified] = version
    return {n: found[n] for n in names if n in found}


def packages_of(paths):
    """{path: Package}; LookupError for a file no installed package ships."""
    names = owners(paths)
    missing = [p for p in paths if p not in names]
    if missing:
        raise LookupError("no installed package ships %s" % ", ".join(missing))
    known = versions(sorted(set(names.values())))
    return {p: Package(names[p], known[names[p]]) for p in paths}


def copyright_of(package):
    """(the package whose documentation folder it is, its copyright file):
    a package may share another's folder through a link."""
    link = os.path.join("/usr/share/doc", package.name.split(":")[0], "copyright")
    real = os.path.realpath(link)
    if not os.path.isfile(real):
        raise LookupError("%s ships no %s" % (package.name, link))
    folder = os.path.basename(os.path.dirname(real))
    known = versions([folder])
    if folder not in known:
        raise LookupError("%s: the package %s is not installed" % (link, folder))
    return Package(folder, known[folder]), real
