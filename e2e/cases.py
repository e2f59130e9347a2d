"""The end-to-end cases: what the unit is like, which image files lie
beside the program, and what the user does. What must come out of each is
worked out by model.Expect, not written down here."""
import dataclasses

FULL_1A70 = 896 * 1024
SHORT = 2100  # a little past one progress cycle of 65 pieces


# What the user does, step by step: one class for each kind of step, and
# runner.STEPS gives each its handler.
@dataclasses.dataclass(frozen=True)
class Update:
    """Alt+U, P: "U&pdate Firmware"."""


@dataclasses.dataclass(frozen=True)
class Ok:
    """Clicks OK on the message box that comes up."""


@dataclasses.dataclass(frozen=True)
class Exit:
    """Alt+U, X: "E&xit"."""


@dataclasses.dataclass(frozen=True)
class AltF4:
    """The close command."""


@dataclasses.dataclass(frozen=True)
class Clicks:
    """Left and right clicks into the client area."""


@dataclasses.dataclass(frozen=True)
class Restore:
    """Puts back a file the case held away from the program at its start."""
    name: str


@dataclasses.dataclass(frozen=True)
class About:
    """Opens the About box (by "menu", "alt+question" or "alt+slash") and
    closes it ("ok", "escape" or "return")."""
    opened_by: str
    closed_by: str


@dataclasses.dataclass(frozen=True)
class WaitText:
    """Waits for the text of the tests' table that model.Table names so."""
    name: str


@dataclasses.dataclass(frozen=True)
class UntilEnd:
    """OK on every box until the program ends by itself; Exit when the
    update ends and leaves it up."""


UPDATE, OK, EXIT, ALT_F4, CLICKS, UNTIL_END = Update(), Ok(), Exit(), AltF4(), Clicks(), UntilEnd()


@dataclasses.dataclass(frozen=True)
class Fault:
    """A fault of the simulated unit on the occurrence-th frame of a kind
    (counted from 1), the kind and the fault by their names in the tests'
    table (model.Table: kind["Speed"], NoReply)."""
    kind: str
    occurrence: int
    fault: str

    def setting(self, table):
        """"kind:occurrence:fault", as the simulated unit's settings write it."""
        return "%s:%d:%s" % (table.kind[self.kind], self.occurrence, getattr(table, self.fault))


class Case:
    def __init__(self, name, steps, main=("1A60", SHORT), parts=SHORT, missing=(), settings=None,
                 faults=(), devices=None, maker="unit", opens=True, why=""):
        self.name, self.steps, self.why = name, steps, why
        # "unit": the simulated library beside the program; "trace itself":
        # the trace library in its place and again as the maker's (a user's
        # mistake), so the simulated unit is never reached.
        self.maker = maker
        self.main, self.parts, self.missing = main, parts, missing
        self.devices = devices  # the serials attached, comma-separated; None: the one the program looks for
        self.opens = opens  # False: the bridge the program looks for is found, but its open fails
        self.faults = list(faults)  # Fault
        # Fast unit; an erased flash shows up against the 0x00 that it starts with.
        self.settings = dict({"round_trip_ms": 0, "erase_ms": 5, "flash_fill": 0}, **(settings or {}))


CASES = [
    Case("update_1a60", [UPDATE, OK], why="a 1A60 main image alone: no OSD parts"),
    Case("update_1a70_full", [UPDATE, OK], main=("1A70", FULL_1A70),
         why="a full-size 1A70 main image and its four OSD parts"),
    Case("part_missing", [UPDATE, OK, Restore("SORVIK.0.1.OSD.03.bin"), UPDATE, OK], main=("1A70", SHORT),
         missing=["SORVIK.0.1.OSD.03.bin"],
         why="1A70 with the third OSD part absent: its box and nothing sent; put back, the whole update"),
    Case("main_missing", [UPDATE, OK, ALT_F4], missing=["SORVIK-FPGA-1.45-1013.bin"],
         why="no main image: one box, nothing sent, the program stays"),
    Case("no_bridge", [UPDATE, OK, CLICKS, EXIT], devices="1999",
         why="no bridge with serial 2025: one box, the program stays"),
    Case("open_fails", [UPDATE, OK, EXIT], opens=False,
         why="the bridge 2025 found but its open fails: one box, nothing sent, the program stays"),
    Case("fatal_speed", [UPDATE, OK, OK], faults=[Fault("Speed", 1, "NoReply"), Fault("Speed", 2, "WrongReply")],
         why="speed selection unanswered, then echoed wrongly: code 1"),
    Case("fatal_mode", [UPDATE, OK, OK], faults=[Fault("Mode", 3, "WrongReply"), Fault("Mode", 4, "WrongReply")],
         why="the reset mode echoed wrongly twice: code 5"),
    Case("fatal_erase", [UPDATE, OK, OK], faults=[Fault("Erase", 3, "WrongReply")],
         why="the third sector erase answered wrongly: code 6"),
    Case("fatal_write", [UPDATE, OK, OK], faults=[Fault("Program", 5, "WrongReply"), Fault("Program", 6, "WrongReply")],
         why="the fifth piece unconfirmed twice: code 7"),
    Case("about_menu", [About("menu", "ok"), EXIT], why="About from the Help menu, closed by OK"),
    Case("about_alt_question", [About("alt+question", "escape"), EXIT], why="About by Alt+?, closed by Escape"),
    Case("about_alt_slash", [About("alt+slash", "return"), ALT_F4], why="About by Alt+/, closed by Enter"),
    Case("exit", [CLICKS, EXIT], why="clicks change nothing; Exit ends with 0"),
    Case("alt_f4", [ALT_F4], why="the close command ends with 0"),
    Case("second_update", [UPDATE, WaitText("Updating"), UPDATE, OK],
         settings={"erase_ms": 100}, why="a second Update while one runs is ignored"),
]

# Payloads whose first progress text differs between single precision and
# wider arithmetic (8.1 against 8.0, 6.7 against 6.6, 0.8 against 0.7): the
# model computes it in single precision, as the program must.
CASES += [Case("progress_%d" % size, [UPDATE, OK], main=("1A60", size),
               why="first progress text of a %d-byte payload, in single precision" % size)
          for size in (25441, 30797, 273067)]

CASES += [Case("fatal_write_enable", [UPDATE, OK, OK], main=("1A70", SHORT),
               faults=[Fault("WriteEnable", 3, "WrongReply")],
               why="write enable answered wrongly at sector 18 of a 1A70 image: code 6")]

# The cable pulled (or the power gone) at the first ready query: one
# "Error Checking Queue" for the whole ready wait, whose 2000 tries then run
# silently (about 20 s), the reset mode's two sends and code 5, and the
# close that fails too. The user clicks OK on each box as it comes.
CASES += [Case("cable_pulled", [UPDATE, OK, OK, OK, OK, OK, OK], main=("1A70", SHORT),
               faults=[Fault("Mode", 5, "BridgeLostAfter")],
               why="every library call fails from the first ready query on: one box for the ready wait, code 5")]

CASES += [Case("trace_itself_as_maker", [UPDATE, OK, CLICKS, EXIT], maker="trace itself",
               why="the trace library copied as the maker's too: not loaded, \"Usb device not connected!\", "
                   "one trace that names the mistake")]

BY_NAME = {c.name: c for c in CASES}
# Run a second time with the trace library in front of the simulated one.
# Not without the main image: the program then makes no library call, and
# the trace library writes no trace; nor the progress cases, whose frames are
# update_1a60's and whose point is the program's arithmetic.
TRACED = [c.name for c in CASES
          if UPDATE in c.steps and c.name != "main_missing" and not c.name.startswith("progress_")
          and c.maker == "unit"]
# Recorded through the trace library, then replayed from the trace with no
# fault configured: a field failure watched on our own machines.
REPLAYED = ["fatal_write_enable", "fatal_speed", "fatal_write"]
# Through the trace library beside a folder that stalls every write to the
# trace (a busy disk, a network share): the library drops records rather
# than hold the update, and the reader says no more than the trace shows.
# The full update writes more than the library's buffers hold in one stall.
STALLED = ["update_1a70_full"]
