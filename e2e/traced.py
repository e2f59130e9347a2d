"""Runs with the field trace library between the program and the simulated
unit, as a user would set it up: the simulated library renamed as the
maker's, the trace library in its place. What the trace reader decodes from
the trace is held against the simulated unit's own record of the frames."""
import dataclasses
import glob
import json
import os
import shutil
import subprocess
import sys

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "trace")
sys.path.insert(0, TOOLS)

import trace_frames  # noqa: E402
import trace_load  # noqa: E402
import trace_road  # noqa: E402

MAKER = "SiUSBXp-maker.dll"
READER = os.path.join(TOOLS, "read_trace.py")
STALL_LIBRARY = "libsorvik_stall_writes.so"
READER_SECONDS = 120


@dataclasses.dataclass(frozen=True)
class Reading:
    """The reader's account of a trace: its exit code and verdict."""
    code: int
    verdict: str


class Missing(Exception):
    pass


def place(folder, win_dir, itself_as_maker=False):
    """The run folder as a user sets it up for a trace; itself_as_maker: as
    a user who copied the trace library twice, over the maker's too."""
    library = os.path.join(win_dir, "trace", "SiUSBXp.dll")
    if not os.path.exists(library):
        raise Missing("%s is missing: build the Windows preset first" % library)
    os.replace(os.path.join(folder, "SiUSBXp.dll"), os.path.join(folder, MAKER))
    shutil.copy(library, os.path.join(folder, "SiUSBXp.dll"))
    if itself_as_maker:
        shutil.copy(library, os.path.join(folder, MAKER))


def itself_as_maker_faults(trace_path, table):
    """[] when the trace is that of the trace library found in the maker's
    place: the start record names the mistake, every call failed without a
    library, and the trace ends; else what is wrong."""
    with open(trace_path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    out = []
    start = records[0] if records else {}
    error = start.get("maker", {}).get("error") if start.get("op") == "start" else None
    if error != table.TraceItselfError:
        out.append("the start record's maker error is %r" % error)
    calls = records[1:-1]
    if not calls:
        out.append("no call recorded")
    status = table.TraceNoLibraryStatus
    out += ["line %d: %s" % (i + 2, json.dumps(r)) for i, r in enumerate(calls)
            if r.get("st") != status or r.get("nolib") is not True]
    if not records or records[-1].get("op") != "end":
        out.append("the trace has no end record")
    return out[:5]


def trace_files(folder):
    return sorted(glob.glob(os.path.join(folder, "SiUSBXp-trace-*.jsonl")))


def reply_sent(fault, reply, table):
    """What of the unit's reply reached the program, by the fault on it."""
    if fault in (table.NoReply, table.LateReply):
        return None  # never, or after the program's window
    if fault == table.ShortRead:
        return reply[:-1]
    return reply


def frame_differences(trace_path, unit_frames, table):
    """[] when the reader's frames are the unit's, frame for frame (bytes,
    and the reply as it reached the program); else the first differences."""
    frames = trace_frames.pair(trace_load.load(trace_path).calls)
    out = []
    if len(frames) != len(unit_frames):
        out.append("the trace holds %d frames, the unit received %d" % (len(frames), len(unit_frames)))
    for f, unit in zip(frames, unit_frames):
        difference = frame_difference(f, unit, table)
        if difference:
            out.append(difference)
        if len(out) >= 5:
            break
    return out


def frame_difference(f, unit, table, reply_held=True):
    """How the trace's frame f differs from the unit's (None: the unit sent
    no more): its bytes, or, where the trace holds it (reply_held), the
    reply as it reached the program; None when they agree."""
    if unit is None or f.bytes != unit.sent:
        return "frame %d: the trace has %s, the unit received %s" % (
            f.index, f.bytes.hex(), unit.sent.hex() if unit else "no more")
    want = reply_sent(unit.fault, unit.reply, table)
    if reply_held and f.reply != want:
        return "frame %d (%s): reply %s in the trace, the unit's %s" % (
            f.index, f.name, f.reply.hex() if f.reply else None, want.hex() if want is not None else None)
    return None


def unit_timing(path, table):
    """(round trip, erase time) in ms of the unit a trace was recorded on:
    the medians over its frames (erase and status reads aside) and over its
    erased sectors."""
    import trace_timing
    try:
        trace = trace_load.load(path)
    except trace_load.BadTrace as e:
        raise Missing(str(e))
    road = trace_road.Road(trace)
    polls = (table.kind["Erase"], table.kind["Status"])
    trips = [f.round_trip_us for f in road.frames if f.round_trip_us is not None and f.kind not in polls]
    erases = [us for _, _, us in trace_timing.erase_times(road)]
    if not trips or not erases:
        raise Missing("the trace %s holds no %s to take the unit's timing from" % (
            path, "answered frame" if not trips else "erased sector"))
    return trace_timing.percentile(trips, 50) / 1000.0, trace_timing.percentile(erases, 50) / 1000.0


def verdict(trace_path):
    return trace_road.Road(trace_load.load(trace_path)).verdict


def stalling(folder):
    """The environment that holds up every write to the trace file: the
    library of each of Wine's process kinds, found by LD_PRELOAD's $LIB."""
    for kind in ("x86_64-linux-gnu", "i386-linux-gnu"):
        if not os.path.exists(os.path.join(folder, "lib", kind, STALL_LIBRARY)):
            raise Missing("%s is missing from %s/lib/%s: build the host preset first" % (STALL_LIBRARY, folder, kind))
    return {"LD_PRELOAD": os.path.join(os.path.abspath(folder), "$LIB", STALL_LIBRARY)}


def load(trace_path):
    return trace_load.load(trace_path)


def read(trace_path):
    """The reader as support runs it: its exit code and last line."""
    r = subprocess.run([sys.executable, "-B", READER, trace_path], capture_output=True, text=True,
                       timeout=READER_SECONDS)
    last = r.stdout.rstrip("\n").splitlines()[-1] if r.stdout.strip() else ""
    return Reading(r.returncode, last[len("verdict: "):] if last.startswith("verdict: ") else r.stderr.strip())


def stretch_start(stretch, unit_frames, at):
    """Where, from `at` on, the unit sent the stretch's frames one after
    another; None if nowhere. All of them, not the first few: every write
    mode begins with the same frames, so a gap that ends at one would match
    the first mode's."""
    last = len(unit_frames) - len(stretch)
    return next((k for k in range(at, last + 1)
                 if all(unit_frames[k + i].sent == f.bytes for i, f in enumerate(stretch))), None)


def gapped_frame_differences(trace, unit_frames, table):
    """[] when the frames the loaded trace holds are the unit's in order,
    each stretch between two gaps at one place among them (bytes, and the
    reply as it reached the program where the trace holds it); else the
    first differences."""
    frames = trace_frames.pair(trace.calls, trace.lost_at_end)
    stretches, stretch = [], []
    for f in frames:
        stretch.append(f)
        if f.gap_after:
            stretches.append(stretch)
            stretch = []
    if stretch:
        stretches.append(stretch)
    lost_first = bool(frames) and any(c.get("dropped") for c in trace.calls[:frames[0].at + 1])
    out, at = [], 0
    for number, stretch in enumerate(stretches):
        start = at if number == 0 and not lost_first else stretch_start(stretch, unit_frames, at)
        if start is None:
            return ["the frames after gap %d (from frame %d, %s) are nowhere later among the unit's" % (
                number, stretch[0].index, stretch[0].name)]
        for i, f in enumerate(stretch):
            unit = unit_frames[start + i] if start + i < len(unit_frames) else None
            difference = frame_difference(f, unit, table, reply_held=not f.lost)
            if difference:
                out.append(difference)
            if len(out) >= 5:
                return out
        at = start + len(stretch)
    if not (frames and frames[-1].gap_after) and at != len(unit_frames):
        out.append("the trace holds its last frame without a gap after it, but %d of the unit's frames follow" % (
            len(unit_frames) - at))
    return out

