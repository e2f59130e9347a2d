#!/usr/bin/env python3
"""Writes the small seed corpus of the two fuzz targets (fuzz/corpus/<target>/).

The layouts are those described at the top of fuzz_image_writer.cpp and
fuzz_replies.cpp. Every fact of the unit in a seed (its mode and command
codes and replies, the regions' sizes and first sectors, the image ids, the
reply window) comes from the tests' table, as its export writes it; the
host preset builds that export.

    python3 fuzz/make_corpus.py [EXPORT_EXPECTED]

EXPORT_EXPECTED: default build/host/table/export_expected in the sources.
"""
import json
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXPORT = os.path.join(HERE, "..", "build", "host", "table", "export_expected")
TOOL_SECONDS = 60
KIB = 1024

# fuzz_image_writer: selector, fill, [length], [fault], payload.
ID60, ID65, ID70, RAW, STRETCH, FAULT = 0, 1, 2, 3, 4, 8
AGAIN = 0x80  # kind bit 7: the fault hits the next frame of its kind too (for a piece, its resend)

# fuzz_replies: op, arg, arg, stale count, then records.
EXCHANGE, READY, MODE, SPEED, ERASE = 0, 1, 2, 3, 4
NEVER = 0xFFFF
OTHER_BIT = 0x02  # a status bit besides busy


def pattern(n, seed=1):
    return [(seed * 37 + i * 11) & 0xFF for i in range(n)]


def stretched(selector, fill, length, tail):
    return [selector | STRETCH, fill] + list(struct.pack("<I", length)[:3]) + tail


def record(reply=(), delay=1, control=0):
    return [control] + list(struct.pack("<H", delay)) + [len(reply)] + list(reply)


def region_bytes(t, ident):
    region = t["Regions"][ident]
    return region["sectorCount"] * t["SectorBytes"]


def image_writer_seeds(t):
    """(name, bytes) of each fuzz_image_writer seed."""
    a60, a65 = region_bytes(t, "1A60"), region_bytes(t, "1A65")
    return [
        ("1a60-33-bytes", [ID60, 0x5A] + pattern(33)),
        ("1a65-2049-bytes", [ID65, 0x00] + pattern(2049, 2)),
        ("1a70-empty-payload", [ID70, 0x3C]),
        ("1a65-region-full", stretched(ID65, 0xA5, a65, pattern(61, 3))),
        ("1a65-one-byte-too-many", stretched(ID65, 0xA5, a65 + 1, pattern(61, 3))),
        ("1a60-one-byte-too-many", stretched(ID60, 0x11, a60 + 1, [0x42])),
        ("raw-lower-case-id", [RAW, 0x77] + list(b"1a60") + pattern(40)),
        ("raw-three-bytes", [RAW, 0x77] + list(b"1A6")),
        # Fault: kind (0 program, 1 erase, 2 write enable, 3 status, 4 any), occurrence - 1, fault index.
        ("1a70-program-wrong-reply", [ID70 | FAULT, 0x5A, 0, 1, 2] + pattern(100, 4)),
        ("1a70-first-piece-late", [ID70 | FAULT, 0x5A, 0, 0, 1] + pattern(70, 5)),
        ("1a60-erase-no-reply", [ID60 | FAULT, 0x5A, 1, 2, 0] + pattern(64, 6)),
        ("1a65-status-stuck", [ID65 | FAULT, 0x5A, 3, 0, 3] + pattern(20, 7)),
        ("1a65-piece-fails-twice", [ID65 | FAULT, 0x5A, AGAIN | 0, 4, 0] + pattern(300, 8)),
        ("1a60-write-enable-wrong-reply", [ID60 | FAULT, 0x5A, 2, 3, 2] + pattern(50, 9)),
    ]


def replies_seeds(t):
    """(name, bytes) of each fuzz_replies seed."""
    ready = list(bytes.fromhex(t["ReadyAnswer"]))
    not_ready = ready[:-1] + [0x00]
    normal, speed = t["Modes"]["Normal"]["code"], t["SpeedCode"]
    enabled, busy, window = t["WriteEnableReply"], t["StatusBusy"], t["ReplyWindowMs"]
    erased = t["EraseReply"]  # by sector
    s65, s70 = t["Regions"]["1A65"]["firstSector"], t["Regions"]["1A70"]["firstSector"]
    return [
        ("exchange-one-byte", [EXCHANGE, 1, 2, 0] + record([0x5A])),
        ("exchange-short-read", [EXCHANGE, 2, 3, 0] + record([0x01], control=0x08)),
        ("exchange-stale-and-late", [EXCHANGE, 1, 2, 2, 0xEE, 0xEF] + record([0x22], delay=window - 1)),
        ("exchange-check-fails", [EXCHANGE, 1, 0, 0] + record([0x22], control=0x02)),
        ("ready-second-try", [READY, 0, 0, 0] + record(not_ready) + record(ready)),
        ("ready-split-answer", [READY, 0, 0, 0] + record(ready[:1], control=0x08) + record(ready[1:] + [0x01])),
        ("mode-retransmit", [MODE, normal, 0, 0] + record([normal + 1]) + record([normal])),
        ("mode-zero-code-no-bytes", [MODE, 0x00, 0, 0] + record([], delay=1) + record([0x00], control=0x10)),
        ("speed-at-the-edge", [SPEED, 0, 0, 0] + record([speed], delay=window - 1) + record([speed], delay=window)),
        ("erase-sector-10", [ERASE, s65, 0, 0] + record([enabled]) + record([erased[s65]]) +
         record([busy | OTHER_BIT]) + record([0x00])),
        ("erase-two-sectors-extra-bytes",
         [ERASE, s70, 1, 0] + record([enabled, enabled]) + record([erased[s70]]) + record([OTHER_BIT]) +
         record([enabled]) + record([erased[s70 + 1]]) + record([busy]) + record([0x00], delay=NEVER) +
         record([0x00])),
        ("erase-write-enable-one-off", [ERASE, 0, 0, 0] + record([enabled + 1])),
    ]


def table(tool):
    r = subprocess.run([tool, "table"], capture_output=True, timeout=TOOL_SECONDS)
    if r.returncode != 0:
        raise OSError("%s table failed: %s" % (tool, r.stderr.decode(errors="replace")))
    return json.loads(r.stdout)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def main(argv):
    tool = argv[1] if len(argv) > 1 else EXPORT
    try:
        t = table(tool)
    except (OSError, subprocess.TimeoutExpired) as e:
        print("make_corpus: cannot read the tests' table from %s: %s (build the host preset first)" % (tool, e),
              file=sys.stderr)
        return 1
    for target, seeds in (("fuzz_image_writer", image_writer_seeds(t)), ("fuzz_replies", replies_seeds(t))):
        for name, data in seeds:
            write(target, name, data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
