#!/usr/bin/env python3
"""Writes trace/trace_facts.py, every text, code, frame, kind and bound of the
program and the unit that the reader names, from the tests' one table
(`export_expected table`), so that the reader runs from the release zip
with nothing but Python and still says exactly what the program shows. A
fact keeps the table's name; what the reader looks up in a shape of its own
(regions by first sector, box texts, fatal words, modes by code) has a
name in capitals. With --check it writes nothing and exits 1 when the
committed module differs from what the table gives.
    make_trace_facts.py EXPORT_EXPECTED OUT [--check]"""
import argparse
import difflib
import json
import subprocess
import sys

TOOL_SECONDS = 60
BOXES = ("SerialStringBox", "NotConnectedBox", "OpenFailedBox", "CloseFailedBox", "SendFailedBox", "QueueFailedBox",
         "ReadFailedBox", "ModeFailedBox", "SpeedFailedBox", "WriteEnableFailedBox", "SectorEraseFailedBox",
         "FlashWriteFailedBox", "FatalBox", "UpdateOkBox", "FileMissingBox")
FATAL_CODES = ("FatalSpeed", "FatalMode", "FatalErase", "FatalImage")
# Frames in hex, and the reply bytes that accept them.
FRAMES = ("ControllerFrame", "ReadyQuery", "ReadyAnswer", "WriteEnable", "EraseFrame", "StatusRead", "ProgramFrame")
CODES = ("SpeedCode", "WriteEnableReply", "StatusBusy", "ProgramAck")
BOUNDS = ("ReplyWindowMs", "EraseGiveUpMs", "PauseMs", "ReadyPauseMs", "ErasePauseMs", "StatusPauseMs")


def table(tool):
    r = subprocess.run([tool, "table"], capture_output=True, timeout=TOOL_SECONDS, check=True)
    return json.loads(r.stdout)


def module(t):
    sector = t["SectorBytes"]
    regions = {r["firstSector"]: (kind, r["base"], r["sectorCount"] * sector) for kind, r in t["Regions"].items()}
    modes = sorted((mode["code"], name) for name, mode in t["Modes"].items())
    lines = [
        '"""The program\'s texts, codes, frames, kinds and bounds that the reader names,',
        "under the tests' table's names. Written by make_trace_facts.py from the",
        "table; do not edit (the test trace.facts fails when this differs from the",
        'table)."""',
        "",
        "SERIAL = %r" % t["Serial"].encode(),
        "MainImage = %r" % t["MainImage"],
        "OsdParts = (%s)" % ", ".join(repr(name) for name in t["OsdParts"]),
        "# By first sector: kind, base address, size in bytes.",
        "REGIONS = {%s}" % ", ".join("%d: (%r, 0x%06X, 0x%06X)" % ((first,) + regions[first])
                                     for first in sorted(regions)),
        "SectorBytes = 0x%X" % sector,
        "# The text of each box the reader names (%s: a file's name).",
        "BOXES = {",
    ] + ["    %r: %r," % (name, t[name]["text"]) for name in BOXES] + [
        "}",
        "WrongId = %r  # the line on standard output" % t["WrongId"],
        "# The fatal stop's words (without their trailing blanks), by code.",
        "FATAL_WORDS = {%s}" % ", ".join("%s: %r" % (code, text.rstrip(" "))
                                          for code, text in enumerate(t["FatalTexts"]) if code),
        "# The fatal code of each kind of failure.",
    ] + ["%s = %d" % (name, t[name]) for name in FATAL_CODES] + [
        "# The modes by code, and each mode's code by its name.",
        "MODES = {%s}" % ", ".join("0x%02X: %r" % mode for mode in modes),
    ] + ["%s = 0x%02X" % (name, code) for code, name in modes] + [
        "# The frames (one built from an argument: for 0) and the replies that accept them.",
    ] + ["%s = %r" % (name, bytes.fromhex(t[name])) for name in FRAMES] + [
        "%s = 0x%02X" % (name, t[name]) for name in CODES] + [
        "",
        "",
        "class kind:",
        '    """The frame kinds, as the simulated unit\'s settings and trace name them."""',
    ] + ["    %s = %r" % item for item in t["kind"].items()] + [
        "",
        "",
        "# Pauses and bounds, in ms.",
    ] + ["%s = %d" % (name, t[name]) for name in BOUNDS]
    return "\n".join(lines) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("export_expected")
    parser.add_argument("out")
    parser.add_argument("--check", action="store_true", help="compare with OUT instead of writing it")
    a = parser.parse_args(argv[1:])
    wanted = module(table(a.export_expected))
    if not a.check:
        with open(a.out, "w", encoding="utf-8") as f:
            f.write(wanted)
        return 0
    with open(a.out, encoding="utf-8") as f:
        committed = f.read()
    if committed == wanted:
        print("make_trace_facts: %s agrees with the tests' table" % a.out)
        return 0
    sys.stdout.writelines(difflib.unified_diff(committed.splitlines(True), wanted.splitlines(True),
                                               a.out, "from the table"))
    print("make_trace_facts: %s differs from the tests' table; run make_trace_facts.py again" % a.out, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
