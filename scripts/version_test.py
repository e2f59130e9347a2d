#!/usr/bin/env python3
"""scripts/version.py on source trees of its own: the two versions as the
build and the release scripts take them, and a loud stop, naming the file,
when a text is not there in its form (a release named without its version
would be worse)."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "version.py")

INTRO = 'const WCHAR TextIntroVersion[] = L"Version: %s";\n'
ABOUT = '    LTEXT           "Loader Version %s", -1, 42, 26, 114, 8\n'


def tree(folder, intro, about):
    """app/texts.cpp and app/sorvik.rc holding these lines; None leaves the file out."""
    os.makedirs(os.path.join(folder, "app"))
    for name, line in (("texts.cpp", intro), ("sorvik.rc", about)):
        if line is not None:
            with open(os.path.join(folder, "app", name), "w", encoding="utf-8") as f:
                f.write("// before\n" + line + "// after\n")


def run(folder, form):
    r = subprocess.run([sys.executable, "-B", SCRIPT, "--source", folder, form],
                       capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout, r.stderr


class Version(unittest.TestCase):
    def test_each_form_from_the_two_texts(self):
        with tempfile.TemporaryDirectory() as folder:
            tree(folder, INTRO % "2.34-567", ABOUT % "8.9_10_xp")
            for form, out in (("product", "2.34-567\n"), ("cmake", "2.34-567;2,34,567,0;8.9.10;8,9,10,0\n")):
                with self.subTest(form):
                    self.assertEqual(run(folder, form), (0, out, ""))

    def test_a_text_missing_or_out_of_form_stops_it(self):
        cases = [
            ("no texts.cpp", None, ABOUT % "1.0_120_xp", "app/texts.cpp"),
            ("no sorvik.rc", INTRO % "1.45-1013", None, "app/sorvik.rc"),
            ("intro without its build number", INTRO % "1.45", ABOUT % "1.0_120_xp", "app/texts.cpp"),
            ("intro with a letter", INTRO % "1.45-1013a", ABOUT % "1.0_120_xp", "app/texts.cpp"),
            ("about without _xp", INTRO % "1.45-1013", ABOUT % "1.0_120", "app/sorvik.rc"),
            ("about with dots only", INTRO % "1.45-1013", ABOUT % "1.0.120_xp", "app/sorvik.rc"),
        ]
        for name, intro, about, named in cases:
            for form in ("product", "cmake"):
                with self.subTest(name, form=form), tempfile.TemporaryDirectory() as folder:
                    tree(folder, intro, about)
                    code, out, err = run(folder, form)
                    self.assertEqual((code, out), (1, ""))
                    self.assertIn(named, err)


if __name__ == "__main__":
    unittest.main()
