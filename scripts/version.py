#!/usr/bin/env python3
"""The release's two versions, read once from the texts the program shows, for
the build (cmake/version.cmake: the version resources) and the release
scripts (scripts/package.sh, release/check_signing.sh: the zips' names):

- the product version, "1.45-1013": the window's line "Version: 1.45-1013"
  (TextIntroVersion in app/texts.cpp);
- the file version, "1.0.120": the About box's "Loader Version 1.0_120_xp"
  (app/sorvik.rc).

    version.py [--source DIR] product|cmake

product: the product version as text, for the zips' names. cmake: the
product version as text and as a version resource's four numbers, then the
same of the file version, as a CMake list
("1.45-1013;1,45,1013,0;1.0.120;1,0,120,0"). Exits with 1, naming the file,
when a text is not there in its form.
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass


@dataclass(frozen=True)
class Text:
    path: str  # in the source tree
    pattern: str  # its groups: the version's three numbers
    form: str  # for the message when it is not there


PRODUCT = Text("app/texts.cpp", r'TextIntroVersion\[\] = L"Version: ([0-9]+)\.([0-9]+)-([0-9]+)"',
               '"Version: A.B-C" text for TextIntroVersion')
FILE = Text("app/sorvik.rc", r'"Loader Version ([0-9]+)\.([0-9]+)_([0-9]+)_xp"', '"Loader Version A.B_C_xp" text')


class NoVersion(Exception):
    pass


@dataclass
class Version:
    text: str  # as the release names it
    numbers: str  # as a version resource holds it: four numbers, the last 0


def read(source, text):
    try:
        with open(os.path.join(source, text.path), encoding="utf-8") as f:
            match = re.search(text.pattern, f.read())
    except OSError as e:
        raise NoVersion("cannot read %s: %s" % (text.path, e.strerror))
    if not match:
        raise NoVersion("no %s in %s" % (text.form, text.path))
    return match.groups()


def versions(source):
    """(product, file) versions of the source tree."""
    a, b, c = read(source, PRODUCT)
    product = Version("%s.%s-%s" % (a, b, c), ",".join([a, b, c, "0"]))
    a, b, c = read(source, FILE)
    return product, Version("%s.%s.%s" % (a, b, c), ",".join([a, b, c, "0"]))


def main(argv):
    parser = argparse.ArgumentParser(description="The release's versions, from the texts the program shows.")
    parser.add_argument("--source", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the source tree (default: the one holding this script)")
    parser.add_argument("form", choices=["product", "cmake"])
    args = parser.parse_args(argv)
    try:
        product, file = versions(args.source)
    except NoVersion as e:
        print("version.py: %s" % e, file=sys.stderr)
        return 1
    if args.form == "product":
        print(product.text)
    else:
        print(";".join([product.text, product.numbers, file.text, file.numbers]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
