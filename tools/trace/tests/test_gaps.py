"""The trace reader against traces that the trace library itself writes
while a slow disk holds up its writer, and against traces of a bridge lost
half-way. make_gap_trace runs a whole "1A70" update of the program on the
host against the simulated unit and records every call through the
library's recorder and spool, twice: with the writer kept waiting inside
its writes for a stretch of the update, and with a writer that never waits.
Where the first lost records, the verdict must state no ending the trace
does not show, and its figures must be figures the whole trace shows too.
    test_gaps.py MAKE_GAP_TRACE"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "..", "read_trace.py")
MAKE_GAP_TRACE = None
MAIN = "SORVIK-FPGA-1.45-1013.bin"

# Frames by the first bytes the program writes for them.
UPDATE_MODE = "0101DB"
SPEED = "0101D5"
WRITE_MODE = "0101D9"
FIRST_MAIN_PIECE = "0020D702100000"    # page program of 32 bytes at 0x100000, the 1A70 region's base
PART_3_FIRST_ERASE = "0007D0D80A"      # erase of sector 10, the 1A65 region's first (part 3, then part 5)
PART_4_FIRST_PIECE = "0020D702000000"  # page program at 0x000000 (part 2, then part 4)

# Where the writer is kept waiting: from the frame (its first bytes, which
# occurrence) to until_ms after the frame `until` (after `since` when None;
# to the end when until_ms is None), each write begun there taking
# write_ms; box_ms: how long the user takes to dismiss a message box.
STALLS = {
    "start": dict(since=(UPDATE_MODE, 1), until=(FIRST_MAIN_PIECE, 1), until_ms=0, write_ms=1000, box_ms=0),
    # Among the main image's pieces: a gap of most of a second between two of them.
    "pieces": dict(since=(FIRST_MAIN_PIECE, 1), until=None, until_ms=300, write_ms=1000, box_ms=0),
    "middle": dict(since=(PART_3_FIRST_ERASE, 1), until=None, until_ms=40, write_ms=300, box_ms=0),
    # As in the field: every write stalls from part 4 on; the user reads the
    # last box for a while, so a write ends before the close.
    "end": dict(since=(PART_4_FIRST_PIECE, 2), until=None, until_ms=None, write_ms=4000, box_ms=5000),
    # The same, but the process ends before the writer takes another line.
    "end, close lost": dict(since=(PART_4_FIRST_PIECE, 2), until=None, until_ms=None, write_ms=4000, box_ms=0),
}
FOREVER_US = 10 ** 12


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def frame_at(records, lead, occurrence):
    """(index among the frames from 0, the record) of a frame by its first bytes."""
    writes = [r for r in records if r.get("op") == "write"]
    found = [(i, r) for i, r in enumerate(writes) if r["hex"].startswith(lead)]
    return found[occurrence - 1]


def figures(report):
    """The pauses (before which frame, how long) and erase times (which
    sector, how long) of a report: an image's name after a gap says less."""
    pauses = re.findall(r"^pause of ([\d.]+ ms before .*)$", report, re.M)
    erases = re.findall(r"^  erase of sector (\d+) \(.*\): ([\d.]+ ms)$", report, re.M)
    return pauses + ["sector %s: %s" % e for e in erases]


def reader(*args):
    r = subprocess.run([sys.executable, "-B", READER, *args], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


class Made:
    """The traces of one run of make_gap_trace."""

    def __init__(self, folder, name, *options):
        self.folder = os.path.join(folder, name.replace(" ", "-").replace(",", ""))
        os.makedirs(self.folder)
        self.stalled = os.path.join(self.folder, "stalled.jsonl")
        self.whole = os.path.join(self.folder, "whole.jsonl")
        subprocess.run([MAKE_GAP_TRACE, self.stalled, self.whole, "--folder", self.folder] + list(options),
                       check=True, capture_output=True, timeout=120)
        self.stalled_records = read_lines(self.stalled)
        self.whole_records = read_lines(self.whole)

    def first_gap(self):
        """(1-based number of the frame before the first gap, that frame's
        line, the line of the record after the gap)."""
        frames = 0
        for line, r in enumerate(self.stalled_records, 1):
            if r.get("dropped") and r["op"] != "end":
                return frames, self.write_line(frames), line
            frames += r["op"] == "write"
        return None

    def write_line(self, number):
        """The line of the stalled trace's frame of that number (from 1)."""
        seen = 0
        for line, r in enumerate(self.stalled_records, 1):
            seen += r["op"] == "write"
            if seen == number:
                return line
        return None

    def lost(self):
        """(records, library calls) the stalled trace lost."""
        end = self.stalled_records[-1]
        recorded = sum(r.get("n", 1) for r in self.stalled_records[1:-1])
        return end.get("dropped", 0), end["calls"] - recorded


class Gaps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="trace-gaps-")
        cls.plain = Made(cls.folder, "plain")
        cls.made = {name: cls.make(name, stall) for name, stall in STALLS.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def make(cls, name, stall):
        """A run stalled as the table says, its stretch found in the update without stalls."""
        records = cls.plain.whole_records
        since = frame_at(records, *stall["since"])[1]["t"]
        start = frame_at(records, *stall["until"])[1]["t"] if stall["until"] else since
        until = FOREVER_US if stall["until_ms"] is None else start + stall["until_ms"] * 1000
        return Made(cls.folder, name, "--stall", "%d:%d" % (since, until), "--write-ms", str(stall["write_ms"]),
                    "--box-ms", str(stall["box_ms"]))

    def test_the_library_leaves_out_whole_records_and_counts_each_gap(self):
        for name, made in self.made.items():
            with self.subTest(name):
                whole, at, counted = made.whole_records, 0, 0
                self.assertGreater(made.lost()[0], 0, "the writer was kept waiting, yet nothing was lost")
                for record in made.stalled_records[:-1]:
                    record = dict(record)
                    lost = record.pop("dropped", 0)
                    at, counted = at + lost, counted + lost
                    self.assertEqual(record, whole[at])
                    at += 1
                end = dict(made.stalled_records[-1])
                total = end.pop("dropped")
                self.assertEqual(end, whole[-1])  # the same calls, all counted
                self.assertEqual(total - counted, len(whole) - 1 - at, "records lost after the last call record")

    def test_the_fields_case_keeps_the_close_and_loses_the_ending(self):
        # What the issue saw: frames up to a page program, a gap, the close and the end.
        records = self.made["end"].stalled_records
        self.assertEqual([r["op"] for r in records[-2:]], ["close", "end"])
        self.assertIn("dropped", records[-2])
        last_frame = [r for r in records if r["op"] == "write"][-1]
        self.assertEqual(last_frame["hex"][4:8], "D702", "the last frame in the trace is a page program")
        self.assertEqual([r["op"] for r in self.made["end, close lost"].stalled_records[-2:]], ["check", "end"])

    def test_a_whole_ending_is_read_as_it_is_with_the_gap_named(self):
        for name in ("start", "pieces", "middle"):
            with self.subTest(name):
                made = self.made[name]
                code, out, err = reader(made.stalled)
                self.assertEqual((code, err), (0, ""), out[-3000:])
                frame, frame_line, after = made.first_gap()
                records, calls = made.lost()
                gaps = sum(1 for r in made.stalled_records[1:-1] if r.get("dropped"))
                gaps += made.stalled_records[-1]["dropped"] > sum(r.get("dropped", 0) for r in made.stalled_records[1:-1])
                self.assertIn("\nverdict: the update went through; the trace lost %d records (%d library calls) in "
                              "%d gap%s (the trace library's buffers were full), the first after frame %d, " % (
                                  records, calls, gaps, "" if gaps == 1 else "s", frame), out)
                self.assertIn("(line %d: " % frame_line, out.splitlines()[-1])
                self.assertTrue(out.endswith(", before line %d\n" % after), out.splitlines()[-1])

    def test_a_lost_ending_is_not_told_and_exits_3(self):
        for name, closed in (("end", True), ("end, close lost", False)):
            with self.subTest(name):
                made = self.made[name]
                code, out, err = reader(made.stalled)
                self.assertEqual((code, err), (3, ""), out[-3000:])
                verdict = out.splitlines()[-1]
                records, calls = made.lost()
                frames = sum(1 for r in made.stalled_records if r["op"] == "write")
                lines = len(made.stalled_records)
                self.assertTrue(verdict.startswith(
                    "verdict: how the update ended cannot be told from this trace: the trace library lost %d records "
                    "(%d library calls) after frame %d, page program of 32 bytes at " % (records, calls, frames)),
                    verdict)
                self.assertIn("(line %d: " % made.write_line(frames), verdict)
                if closed:
                    self.assertIn(" and before the close at line %d, " % (lines - 1), verdict)
                    self.assertIn("the trace still shows: the bridge was closed (line %d); the program ended (its end "
                                  "record, line %d)" % (lines - 1, lines), verdict)
                else:
                    self.assertIn(" and before the end record (line %d), " % lines, verdict)
                    self.assertIn("the trace still shows: no close of the bridge", verdict)
                    self.assertIn("the program ended (its end record, line %d)" % lines, verdict)
                for wrong in ("did not finish", "went through", "while the update ran", "stopped at"):
                    self.assertNotIn(wrong, verdict)

    def test_figures_across_a_gap_are_left_out(self):
        whole = reader(self.plain.whole, "--frames")[1]
        self.assertIn("protocol floor at the measured round trip", whole)
        shown = figures(whole)
        self.assertGreater(len(shown), 4)
        for name, made in self.made.items():
            with self.subTest(name):
                out = reader(made.stalled, "--frames")[1]
                self.assertNotIn("protocol floor at", out)
                self.assertIn("left out, as records were lost in them: ", out)
                told = figures(out)
                self.assertTrue(told)
                # Each pause and erase time the gapped trace gives is one the whole trace gives too.
                self.assertEqual([f for f in told if f not in shown], [])

    def test_an_image_written_across_a_gap_is_judged_by_what_the_trace_holds(self):
        made = self.made["start"]
        path = os.path.join(made.folder, MAIN)
        out = reader(made.stalled, "--images", made.folder)[1]
        self.assertRegex(out, r"images: %s agrees with every piece of it that the trace holds \(\d+ of 65536 bytes at "
                              r"0x100000; the rest is among the records lost\)" % MAIN)
        self.assertNotIn("did not reach the unit whole", out)
        # A byte of a piece the trace holds, changed in the file: still found.
        held = next(int(r["hex"][8:14], 16) for r in made.stalled_records
                    if r["op"] == "write" and r["hex"].startswith("0020D70210"))
        with open(path, "rb") as f:
            image = bytearray(f.read())
        image[4 + held - 0x100000 + 5] ^= 0xFF
        with open(path, "wb") as f:
            f.write(image)
        out = reader(made.stalled, "--images", made.folder)[1]
        self.assertIn("images: %s differs from a piece the trace holds, first at 0x%06X (" % (MAIN, held + 5), out)
        # Files the trace lost the writing of are not called unwritten.
        out = reader(self.made["end"].stalled, "--images", self.made["end"].folder)[1]
        self.assertIn("images: SORVIK.0.1.OSD.04.bin cannot be checked: the trace lost records where it would be "
                      "written", out)
        self.assertNotIn("was never written", out)

    def test_the_page_marks_the_gap_and_names_no_ending(self):
        page = os.path.join(self.folder, "end.html")
        code, _, _ = reader(self.made["end"].stalled, "--html", page)
        self.assertEqual(code, 3)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        records = self.made["end"].lost()[0]
        self.assertIn('<p class="verdict unknown">how the update ended cannot be told from this trace', text)
        self.assertIn("%d lost</text>" % records, text)
        self.assertIn("figures measured across them are left out", text)


class Help(unittest.TestCase):
    def test_the_help_gives_each_exit_code(self):
        code, out, _ = reader("--help")
        self.assertEqual(code, 0)
        self.assertIn("Exit code: 0 the update went through; 1 it did not; 2 the file cannot be\nread as a trace; 3 "
                      "the trace library lost records", out)


class LostBridge(unittest.TestCase):
    """Every call fails from a point on, the close too: the bridge went away;
    the unit refused nothing."""

    # (the frame after whose reply the bridge goes, its name in the verdict)
    CASES = [
        (SPEED, "SPI speed 12 MHz"),
        ("0020D702100400", "page program of 32 bytes at 0x100400 of the 1A70 image"),
        (WRITE_MODE, "mode Write (0xD9)"),  # the ready poll then fails 2000 times, and the next mode
    ]

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="trace-lost-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_the_verdict_names_the_lost_bridge_and_where(self):
        for lead, name in self.CASES:
            with self.subTest(name):
                made = Made(self.folder, lead, "--lose-bridge-after", lead, "--box-ms", "1000")
                records = made.stalled_records
                number = frame_at(records, lead, 1)[0] + 1
                failing = next(line for line, r in enumerate(records, 1) if r.get("st"))
                self.assertTrue(all(r.get("st") for r in records[failing - 1:-1]))
                self.assertEqual(records[-2]["op"], "close")
                code, out, err = reader(made.stalled)
                self.assertEqual((code, err), (1, ""), out[-3000:])
                verdict = out.splitlines()[-1]
                self.assertTrue(verdict.startswith("verdict: the bridge was lost after frame %d, %s (line %d: " % (
                    number, name, made.write_line(number))), verdict)
                self.assertIn("from the receive-queue check call at line %d on, every library call failed" % failing,
                              verdict)
                self.assertIn("the close too: the cable was pulled or the unit lost its power", verdict)
                self.assertIn('"Unable to close device handle!"', out)

    def test_a_refusal_whose_close_fails_is_still_a_refusal(self):
        path = os.path.join(HERE, "..", "testdata", "erase-write-enable-wrong-reply.jsonl")
        records = read_lines(path)
        close = max(i for i, r in enumerate(records) if r["op"] == "close")
        records[close]["st"] = 4
        changed = os.path.join(self.folder, "refused.jsonl")
        with open(changed, "w", encoding="utf-8") as f:
            f.write("".join(json.dumps(r) + "\n" for r in records))
        code, out, _ = reader(changed)
        self.assertEqual(code, 1)
        self.assertIn("verdict: stopped at sector 2 of the 1A60 image: write enable answered 0x27 where 0x26 was "
                      "expected", out)
        self.assertNotIn("bridge was lost", out)


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    MAKE_GAP_TRACE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
