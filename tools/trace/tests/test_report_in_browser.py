"""The HTML report in a real browser: headless Chromium renders the page of
a failed run, and that of a run whose trace lost its ending (made by the
trace library while its writer was kept waiting); each screenshot has the
window's size and is no blank page, and the page's console shows no error
(nothing failed to load).
    test_report_in_browser.py CHROMIUM MAKE_GAP_TRACE [--keep DIR]
--keep DIR: the pages and screenshots stay in DIR, to be looked at."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "..", "read_trace.py")
TRACE = os.path.join(HERE, "..", "testdata", "erase-write-enable-wrong-reply.jsonl")
CHROMIUM = None
MAKE_GAP_TRACE = None
KEEP = None
WIDTH, HEIGHT = 1000, 900
# Every write stalls 4 s from part 4 of the update on, and the user reads the last box for 5 s.
LOST_ENDING = ["--stall", "6000000:1000000000000", "--write-ms", "4000", "--box-ms", "5000"]


class Browser(unittest.TestCase):
    def setUp(self):
        self.folder = KEEP or tempfile.mkdtemp(prefix="trace-browser-")
        os.makedirs(self.folder, exist_ok=True)

    def tearDown(self):
        if not KEEP:
            shutil.rmtree(self.folder, ignore_errors=True)

    def render(self, trace, code, name):
        page = os.path.join(self.folder, name + ".html")
        shot = os.path.join(self.folder, name + ".png")
        r = subprocess.run([sys.executable, "-B", READER, trace, "--html", page], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, code, r.stderr)
        profile = os.path.join(self.folder, "profile-" + name)
        r = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                            "--no-first-run", "--disable-background-networking", "--disable-component-update",
                            "--disable-sync", "--user-data-dir=" + profile,
                            "--enable-logging=stderr", "--v=0", "--window-size=%d,%d" % (WIDTH, HEIGHT),
                            "--screenshot=" + shot, "file://" + page],
                           capture_output=True, text=True, timeout=90)
        shutil.rmtree(profile, ignore_errors=True)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(shot, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (WIDTH, HEIGHT))
        self.assertGreater(len(png), 15000, "a nearly blank page")  # text and three pictures
        console = [l for l in r.stderr.splitlines() if "CONSOLE" in l or "Failed to load" in l]
        self.assertEqual(console, [])

    def test_the_report_renders_with_nothing_missing(self):
        self.render(TRACE, 1, "report")

    def test_the_report_of_a_trace_that_lost_its_ending_renders(self):
        stalled, whole = os.path.join(self.folder, "lost-ending.jsonl"), os.path.join(self.folder, "whole.jsonl")
        subprocess.run([MAKE_GAP_TRACE, stalled, whole] + LOST_ENDING, check=True, capture_output=True, timeout=120)
        self.render(stalled, 3, "lost-ending")


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    CHROMIUM, MAKE_GAP_TRACE = sys.argv.pop(1), os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 2 and sys.argv[1] == "--keep":
        KEEP = os.path.abspath(sys.argv.pop(2))
        sys.argv.pop(1)
    unittest.main()
