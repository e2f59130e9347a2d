"""What the program must show and send, worked out independently of it.

The expectations are the host tests' own: `export_expected` (built with the
host tests, from table/) writes their table and, for a case's image
files, faults and serials, the ordered record of the update as it must be.
`load` takes the table as the export writes it, under the table's own
names; `Expect` folds the record into what the checks compare: every drawn
text with its line, every message box, the command sequence that reaches
the unit, the flash at every write mode and at the end, and the exit code.
"""
import dataclasses
import json
import os
import subprocess
import tempfile

TOOL_SECONDS = 120
PAUSE = "pause"  # a gap of about a second or more between two frames


@dataclasses.dataclass(frozen=True)
class Table:
    """The part of the tests' table that the e2e suite reads, as
    `export_expected table` writes it: each field is the export's key, which
    is the table's own name (table/expected.h, table/stream.h). A struct is
    a dict of its members (a box: text, caption, type; a %s in the text of a
    box about a file stands for the file's name)."""
    tool: str  # the export_expected program it came from
    WindowTitle: str
    WindowClass: str
    WindowWidth: int  # outer size: frame, caption and menu included
    WindowHeight: int
    AboutTexts: list
    X: int
    LineStatus: int
    Intro: list
    Updating: str
    ProgressLead: str
    WritingPart: list
    FatalTexts: list  # by fatal code, from 0
    WrongId: str
    FileMissingBox: dict
    FileTooLargeBox: dict
    WrongIdBox: dict
    FatalBox: dict
    UpdateOkBox: dict
    Modes: dict  # by name: code, text
    kind: dict   # the frame kinds by name, as the simulated unit's settings and trace name them
    NoReply: str
    WrongReply: str
    BridgeLostAfter: str
    NoFault: str    # the simulated unit's trace: a frame answered as it should
    LateReply: str  # and two faults no case configures: a reply after the window,
    ShortRead: str  # and one a byte short
    Regions: dict  # by image id: base, firstSector, sectorCount
    OsdId: str
    SectorBytes: int
    FlashBytes: int
    MainImage: str
    OsdParts: list
    Serial: str
    OpenOrdinal: int
    PauseMs: int
    TraceItselfError: str
    TraceNoLibraryStatus: int


def load(tool):
    """The table of the export_expected program that every expectation comes from."""
    tool = os.path.abspath(tool)
    exported = _export(tool, ["table"])
    names = [f.name for f in dataclasses.fields(Table) if f.name != "tool"]
    missing = [name for name in names if name not in exported]
    if missing:
        raise Unavailable("%s table gives no %s (build the host preset again)" % (tool, ", ".join(missing)))
    return Table(tool=tool, **{name: exported[name] for name in names})


def box(b):
    """A box as the relay trace shows it: (text, caption, type)."""
    return b["text"], b["caption"], b["type"]


def region(table, data):
    """The region of an image file's four-byte id, or None for no known kind."""
    return table.Regions.get(data[:4].decode("latin-1"))


class Unavailable(Exception):
    """The export_expected program could not give what was asked; the message says why."""


def _export(tool, args):
    try:
        r = subprocess.run([tool] + args, capture_output=True, timeout=TOOL_SECONDS)
    except OSError as e:
        raise Unavailable("%s cannot be run: %s (build the host preset first)" % (tool, e.strerror))
    if r.returncode != 0:
        raise Unavailable("%s %s failed: %s" % (tool, " ".join(args), r.stderr.decode(errors="replace")))
    return json.loads(r.stdout)


def record(table, files, faults=(), devices=None, timing=None, opens=True):
    """The exported record of an update of `files` (name -> bytes), with the
    faults ("kind:occurrence:fault"), the serials attached, whether the
    bridge found opens, and the timing (round_trip_ms, erase_ms, program_ms)
    of its lower bound."""
    with tempfile.TemporaryDirectory(prefix="sorvik-expect-") as folder:
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        args = ["record", folder]
        for fault in faults:
            args += ["--fault", fault]
        if devices is not None:
            args += ["--devices", ",".join(devices)]
        if not opens:
            args += ["--open", "fails"]
        for key, value in (timing or {}).items():
            args += ["--" + key.replace("_", "-"), str(value)]
        return _export(table.tool, args)


def runs(table):
    """The run each flash frame's kind belongs to, by the kind that names the
    run: write enable, erase and status reads make an erase run, page
    programs a program run. Every other frame is a controller frame."""
    k = table.kind
    return {k["WriteEnable"]: k["Erase"], k["Erase"]: k["Erase"], k["Status"]: k["Erase"],
            k["Program"]: k["Program"]}


class Tokens:
    """Folds frames into the command sequence that the checks compare: a
    token per controller frame (its code: "DB", "D5", "DA"...), one per run
    of erase frames ("erase 0-9", the sectors of its erase frames), one per
    run of page programs ("program 000000+2100/66": first address, bytes,
    frames), and "pause" where a second or more passed between two frames.
    The same folding serves the unit's trace and the expected record."""

    def __init__(self, table):
        self.tokens = []
        self._runs = runs(table)
        self._erase, self._program = table.kind["Erase"], table.kind["Program"]
        self._run = None  # [kind of run, ...] of the run being folded

    def frame(self, kind, code=None, sector=None, address=None, size=None):
        run = self._runs.get(kind)
        if run is None:
            self._close()
            self.tokens.append("%02X" % code if code is not None else kind)
            return
        if not self._run or self._run[0] != run:
            self._close()
            self._run = [run, address, 0, 0] if run == self._program else [run, []]
        if kind == self._erase:
            self._run[1].append(sector)
        elif run == self._program:
            self._run[2] += size
            self._run[3] += 1

    def pause(self):
        self._close()
        if self.tokens and self.tokens[-1] != PAUSE:
            self.tokens.append(PAUSE)

    def done(self):
        self._close()
        while self.tokens and self.tokens[-1] == PAUSE:  # nothing followed it
            self.tokens.pop()
        return self.tokens

    def _close(self):
        run, self._run = self._run, None
        if not run:
            return
        if run[0] == self._program:
            self.tokens.append("%s %06X+%d/%d" % tuple(run))
            return
        sectors = run[1]
        if sectors and sectors == list(range(sectors[0], sectors[0] + len(sectors))):
            self.tokens.append("%s %d-%d" % (run[0], sectors[0], sectors[-1]))
        else:
            self.tokens.append("%s %s" % (run[0], ",".join(map(str, sectors)) or "-"))


class Expect:
    """The record of a correct run. `files` maps a file name to its bytes
    (absent: missing); `faults` lists "kind:occurrence:fault" as the
    simulated unit reads them (a wrong or missing reply to a command it
    still carries out, a frame's failing write, or failing library calls
    from a frame on: sim/settings_file.h); `devices`: the serials attached
    (None: the bridge the program looks for); `opens` False: that bridge is
    found but does not open. Each run_update is one attempt, over the files
    as they lie then."""

    def __init__(self, table, files, faults=(), devices=None, fill=0xFF, opens=True):
        self.table = table
        self.files = files
        self.faults = list(faults)
        self.devices = None if devices is None else list(devices)
        self.opens = opens
        self.events = [("text", line["y"], line["text"]) for line in table.Intro]
        self.flash = bytearray([fill]) * table.FlashBytes
        self.dumps = []    # the flash at each write mode, in order
        self.images = []   # [file name, index of the dump at the next write mode] of each image written
        self.exit_code = None  # None: the program stays up after the attempt
        self.stdout = ""       # what the program writes to its standard output
        self._tokens = Tokens(table)
        # The record's steps, by their type (table/stream.h), each with its handler.
        self._steps = {"Draw": self._draw, "Box": self._box, "Sleep": self._sleep, "Frame": self._frame,
                       "Output": self._output, "Written": self._written, "Close": _nothing,
                       "Destroy": _nothing, "Exit": _nothing}

    def texts(self):
        return [(e[1], e[2]) for e in self.events if e[0] == "text"]

    def boxes(self):
        return [e[1:] for e in self.events if e[0] == "box"]

    def tokens(self):
        return self._tokens.done()

    def run_update(self):
        exported = record(self.table, self.files, self.faults, self.devices, opens=self.opens)
        for step in exported["steps"]:
            if step["type"] not in self._steps:
                raise RuntimeError("model: the record holds a step of no known type: %r" % (step,))
            self._steps[step["type"]](step)
        self.exit_code = exported["exitCode"]
        return self

    # --- the record's steps, folded ---------------------------------------------------
    def _draw(self, step):
        self.events.append(("text", step["y"], step["text"]))

    def _box(self, step):
        self.events.append(("box",) + box(step["box"]))

    def _sleep(self, step):
        if step["ms"] >= self.table.PauseMs:
            self._tokens.pause()

    def _frame(self, step):
        t, kind = self.table, step["kind"]
        self._tokens.frame(kind, code=step["code"], sector=step.get("sector"), address=step.get("address"),
                           size=len(step.get("data", "")) // 2)
        if step["fault"] == t.NoReply:
            self._tokens.pause()  # the exchange waits out its two-second window
        sector = t.SectorBytes
        if kind == t.kind["Erase"]:
            s = step["sector"]
            self.flash[s * sector:(s + 1) * sector] = b"\xff" * sector
        elif kind == t.kind["Program"]:
            base = step["address"]
            for i, b in enumerate(bytes.fromhex(step["data"])):  # a NOR flash only clears bits
                self.flash[base + i] &= b
        elif kind == t.kind["Mode"] and step["code"] == t.Modes["Write"]["code"]:
            self.dumps.append(bytes(self.flash))
            for image in self.images:
                if image[1] is None:
                    image[1] = len(self.dumps) - 1

    def _output(self, step):
        self.stdout += step["text"]

    def _written(self, step):
        self.images.append([step["text"], None])


def _nothing(step):
    """A step of the record that leaves no trace the checks compare."""
