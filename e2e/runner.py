"""One case: the run folder, the program under Wine driven step by step,
and the checks of what it did against the model."""
import collections
import copy
import dataclasses
import glob
import os
import shutil
import subprocess
import time
import traceback

import model
import traced
from cases import About, AltF4, Clicks, Exit, Ok, Restore, UntilEnd, Update, WaitText
from menu_commands import COMMANDS
from observe import UnitTrace, image_in_flash, read
from prefix import prefix_path
from session import Failure, Session, run

SKIP = 77
CASE_SECONDS = 140  # every wait of a case ends by then; CTest allows 180
UPDATE_SECONDS = 900  # a whole update at its slowest that a rehearsal waits for
QUIET_SECONDS = 5     # after a box, nothing new for this long: the update has ended
HELD = "held"  # the run folder's subfolder for files a case puts back later

# What run_case gives back.
Run = collections.namedtuple("Run", "checks folder elapsed exit_code relay images")


class Checks:
    def __init__(self):
        self.results = []

    def check(self, name, ok, detail=""):
        self.results.append((name, bool(ok), detail))
        return ok

    def equal(self, name, got, want):
        if got == want:
            return self.check(name, True)
        return self.check(name, False, first_difference(got, want))

    @property
    def passed(self):
        return all(ok for _, ok, _ in self.results)

    def report(self):
        return "\n".join("%s %s%s" % ("ok  " if ok else "FAIL", name, ("\n      " + detail) if detail else "")
                         for name, ok, detail in self.results)


def first_difference(got, want):
    if isinstance(got, (bytes, bytearray)):
        if len(got) != len(want):
            return "length %d, expected %d" % (len(got), len(want))
        at = next(i for i in range(len(got)) if got[i] != want[i])
        return "first difference at 0x%06X: 0x%02X, expected 0x%02X" % (at, got[at], want[at])
    if isinstance(got, list) and isinstance(want, list):
        for i, (g, w) in enumerate(zip(got, want)):
            if g != w:
                return "item %d: got %r, expected %r" % (i, g, w)
        return "got %d items, expected %d; the extra ones: %r" % (
            len(got), len(want), (got[len(want):] or want[len(got):])[:5])
    return "got %r, expected %r" % (got, want)


def prepare(case, folder, table, win_dir, make_images, images=None):
    """The run's folder: program, simulated unit, settings, and the image files
    that make_images writes for the case (or, given `images`, those files)."""
    exe = os.path.join(win_dir, "app", "SorvikFpgaUpdate.exe")
    dll = os.path.join(win_dir, "sim", "SiUSBXp.dll")
    for f in (exe, dll):
        if not os.path.exists(f):
            raise Failure("%s is missing: build the Windows preset first (cmake --build --preset ...)" % f)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copy(exe, folder)
    shutil.copy(dll, folder)
    if images is not None:
        for name, data in images.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        write_settings(case, folder, table)
        return dict(images)
    args = [make_images, folder, "--main-id", case.main[0], "--main-size", str(case.main[1]),
            "--part-size", str(case.parts)]
    r = run(args, 60)
    if r.returncode != 0:
        raise Failure("make_images failed: %s" % r.stderr)
    for name in case.missing:
        # A file the case puts back later waits in "held", away from the program.
        if Restore(name) in case.steps:
            os.makedirs(os.path.join(folder, HELD), exist_ok=True)
            os.replace(os.path.join(folder, name), os.path.join(folder, HELD, name))
        else:
            os.remove(os.path.join(folder, name))
    files = {}
    for name in [table.MainImage] + table.OsdParts:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                files[name] = f.read()
            ident, size = case.main if name == table.MainImage else (None, case.parts)
            if len(files[name]) != 4 + size or (ident and files[name][:4] != ident.encode()):
                raise Failure("make_images wrote %s with %d bytes, not an id and %d" % (name, len(files[name]), size))
    write_settings(case, folder, table)
    return files


def write_settings(case, folder, table):
    lines = ["devices = %s" % (case.devices or table.Serial)] + ["%s = %s" % kv for kv in case.settings.items()]
    if not case.opens:
        lines.append("call_fault = %d:1" % table.OpenOrdinal)
    replay = getattr(case, "replay", None)
    # A replay answers as the recorded run did: no fault of its own.
    lines += ["replay = %s" % replay] if replay else ["fault = %s" % f.setting(table) for f in case.faults]
    with open(os.path.join(folder, "settings.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def expectation(case, files, folder, table):
    """One attempt for the choices of "U&pdate Firmware" before each file put
    back, and one after the last (a choice while an update runs is no attempt
    of its own)."""
    # With the trace library in the maker's place no bridge library is
    # reached: the program sees what it sees with no bridge attached.
    devices = (case.devices or table.Serial).split(",") if case.maker == "unit" else []
    expect = model.Expect(table, dict(files), [f.setting(table) for f in case.faults], devices,
                          case.settings.get("flash_fill", 0xFF), case.opens)
    chosen = False
    for step in case.steps:
        if isinstance(step, Update):
            chosen = True
        elif isinstance(step, Restore):
            if chosen:
                expect.run_update()
            chosen = False
            expect.files[step.name] = read(os.path.join(folder, HELD, step.name))
    if chosen:
        expect.run_update()
    return expect


class Driver:
    """Performs a case's steps and notes what each must have caused."""

    def __init__(self, session, checks, table):
        self.s, self.c, self.table = session, checks, table
        self.main_commands = []    # WM_COMMAND wParam values the main window must get, in order
        self.about_commands = []   # (About box, wParam that must close it)
        self.boxes_seen = []       # (caption, texts) of each message box, as list_windows.exe read it
        self.close_commands = 0
        self.restored = []         # files put back between two attempts

    def step(self, step):
        handler = STEPS.get(type(step))
        if handler is None:
            raise Failure("unknown step %r" % (step,))
        handler(self, step)

    def update(self, step):
        self.s.menu("alt+u", "p")
        self.main_commands.append(COMMANDS["CommandUpdateFirmware"])

    def exit(self, step):
        self.s.menu("alt+u", "x")
        self.main_commands.append(COMMANDS["CommandExit"])

    def alt_f4(self, step):
        self.s.menu("alt+F4")
        self.close_commands += 1

    def ok(self, step):
        self.dismiss_box()

    def wait_text(self, step):
        s, text = self.s, getattr(self.table, step.name)
        s.wait_for("the text %r" % text, lambda: s.relay().has_text(text), 30, 0.1)

    def restore(self, step):
        s = self.s
        os.replace(os.path.join(s.folder, HELD, step.name), os.path.join(s.folder, step.name))
        self.restored.append(step.name)
        # The box leaves the screen before its call returns to the worker,
        # which ends the attempt only then: a command chosen sooner finds
        # the update still running.
        s.wait_for("every message box's call to return", lambda: boxes_returned(s.relay_path), 15, 0.1)

    def until_end(self, step):
        """Clicks OK on every box as it comes, until the program ends by itself;
        when the update ends and leaves the program up, chooses Exit."""
        s = self.s

        def box_or_end():
            if s.proc.poll() is not None:
                return "end"
            return len(s.dialogs()) == 1

        after_box = False
        while True:
            if after_box:
                # After a box the program goes on at once (a fatal stop draws
                # first) or not at all: the update has ended.
                found = quiet_after(box_or_end, lambda: len(s.relay().events), QUIET_SECONDS)
                if found is None:
                    s.menu("alt+u", "x")
                    self.main_commands.append(COMMANDS["CommandExit"])
                    return
            else:
                found = s.wait_for("a message box or the program's end", box_or_end, UPDATE_SECONDS, 0.2)
            if found == "end":
                return
            after_box = found is True
            if after_box:
                self.dismiss_box()

    def dismiss_box(self):
        """Clicks OK on the one message box, noting its caption and texts."""
        box = self.s.dismiss_box()
        self.boxes_seen.append((box.title, [t for t in box.statics() if t]))

    def clicks(self, step):
        s = self.s
        before = s.relay()
        downs = {m: len(before.received(m, s.main.hwnd)) for m in ("WM_LBUTTONDOWN", "WM_RBUTTONDOWN")}
        s.click_client(1)
        s.click_client(3)
        s.wait_for("the clicks to reach the window", lambda: all(
            len(s.relay().received(m, s.main.hwnd)) > n for m, n in downs.items()), 15, 0.1)
        time.sleep(0.3)
        after = s.relay()
        self.c.equal("clicks in the client area draw and show nothing", after.shown(), before.shown())
        self.c.equal("clicks in the client area open no window", [w.cls for w in s.windows()],
                     [self.table.WindowClass])

    def about(self, step):
        s, opened_by, closed_by = self.s, step.opened_by, step.closed_by
        if opened_by == "menu":
            s.menu("alt+h", "a")
            self.main_commands.append(COMMANDS["CommandAbout"])
        else:
            s.menu(opened_by)
            self.main_commands.append(0x10000 | COMMANDS["CommandAbout"])  # high word 1: from an accelerator
        box = s.wait_dialog("the About box")
        s.screenshot("about")
        t = self.table
        self.c.equal("About box (%s): title" % opened_by, box.title, t.WindowTitle)
        self.c.equal("About box (%s): texts" % opened_by, box.statics(), t.AboutTexts)
        self.c.equal("About box (%s): OK button" % opened_by, [c[3] for c in box.child("Button", 1)], ["OK"])
        self.c.equal("About box (%s): its client area on the window's" % opened_by, box.client, s.main.client)
        if closed_by == "ok":
            s.press_ok(box)
        else:
            s.click(box, 12, box.size[1] - 12)  # into the box, away from its button, so it has the keys
            s.keys({"escape": "Escape", "return": "Return"}[closed_by])
        self.about_commands.append((box, 2 if closed_by == "escape" else 1))
        s.wait_no_dialog("the About box to close by %s" % closed_by)


# Each kind of step a case takes (cases.py), with the Driver's handler.
STEPS = {Update: Driver.update, Ok: Driver.ok, Exit: Driver.exit, AltF4: Driver.alt_f4, Clicks: Driver.clicks,
         Restore: Driver.restore, About: Driver.about, WaitText: Driver.wait_text, UntilEnd: Driver.until_end}


def boxes_returned(relay_path):
    """Whether every MessageBoxW call in the relay trace has returned."""
    text = read(relay_path).decode(errors="replace")
    return text.count("Call user32.MessageBoxW(") == text.count("Ret  user32.MessageBoxW(")


def quiet_after(condition, shown, seconds):
    """condition()'s value when it comes within `seconds`; "busy" when the
    program draws or shows something first (the count shown() grows); None
    when neither happens."""
    count = shown()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        if shown() != count:
            return "busy"
        time.sleep(0.2)
    return None


def check_window(s, c, t):
    size = (t.WindowWidth, t.WindowHeight)
    xs = s.x_window()
    c.equal("one window titled %r" % t.WindowTitle, len(xs), 1)
    if xs:
        c.equal("window title", s.x("getwindowname", xs[0]).rstrip("\n"), t.WindowTitle)
        geometry = dict(l.split("=") for l in s.x("getwindowgeometry", "--shell", xs[0]).split())
        c.equal("window size (xdotool)", (int(geometry["WIDTH"]), int(geometry["HEIGHT"])), size)
    c.equal("window class and size (Wine)", (s.main.cls, s.main.size), (t.WindowClass, size))


def check_outputs(c, folder, relay, expect, driver, exit_code, unit=True):
    """unit=False: the simulated unit must not have been reached at all."""
    t = expect.table
    want_exit = expect.exit_code if expect.exit_code is not None else 0
    c.equal("exit code", exit_code, want_exit)

    texts = [e for e in relay.events if e.kind == "text"]
    c.equal("every text drawn at x %d with its whole length" % t.X,
            [(e.x, e.count) for e in texts if (e.x, e.count) != (t.X, len(e.text))], [])
    c.equal("message boxes have no owner window", [e.owner for e in relay.events if e.kind == "box" and e.owner], [])
    c.equal("texts and message boxes, in order, exactly", relay.shown(), expect.events)
    c.equal("message boxes as shown on screen (caption, text)", driver.boxes_seen,
            [(caption, [text]) for text, caption, flags in expect.boxes()])

    hwnd = driver.s.main.hwnd
    c.equal("menu and accelerator commands that reached the window",
            [wp for at, wp in relay.commands(hwnd)], driver.main_commands)
    for box, wp in driver.about_commands:
        c.equal("command that closed the About box", [w for at, w in relay.commands(box.hwnd, "dialog")], [wp])
    c.equal("close commands (Alt+F4)",
            len([1 for at, wp, lp in relay.received("WM_SYSCOMMAND", hwnd) if wp & 0xFFF0 == 0xF060]),
            driver.close_commands)
    if driver.main_commands.count(COMMANDS["CommandUpdateFirmware"]) > 1 and not driver.restored:
        # The second choice came while the first update ran (after its first text, before its end).
        started = next(i for i, e in enumerate(relay.events) if e.kind == "text" and e.text == t.Updating)
        ended = next((i for i, e in enumerate(relay.events) if e.kind == "box"), len(relay.events))
        second = [at for at, wp in relay.commands(hwnd) if wp == COMMANDS["CommandUpdateFirmware"]][1]
        c.check("second Update chosen while the first ran", started < second <= ended,
                "at event %d; the update ran from event %d to %d" % (second, started, ended))

    # The C runtime's text mode ends a line with CR LF.
    c.equal("standard output", read(os.path.join(folder, "stdout.txt")).replace(b"\r\n", b"\n"),
            expect.stdout.encode())
    if not unit:
        c.equal("the simulated unit's library was never loaded (no trace.txt, no flash dump)",
                glob.glob(os.path.join(folder, "trace.txt")) + glob.glob(os.path.join(folder, "flash-*.bin")), [])
        return []
    trace = UnitTrace(os.path.join(folder, "trace.txt"))
    c.equal("command sequence that reached the unit", trace.tokens(t), expect.tokens())
    c.equal("page programs with a wrong length or checksum", trace.malformed_programs(t), [])

    dumps = sorted(glob.glob(os.path.join(folder, "flash-[0-9]*.bin")),
                   key=lambda p: int(os.path.basename(p)[6:-4]))
    c.equal("flash dumps at write modes (0x%02X)" % t.Modes["Write"]["code"], len(dumps), len(expect.dumps))
    for i, (path, want) in enumerate(zip(dumps, expect.dumps)):
        c.equal("flash at write mode #%d, all 2 MiB" % (i + 1), read(path), want)
    final = os.path.join(folder, "flash-final.bin")
    if c.check("flash at the end dumped", os.path.exists(final)):
        c.equal("flash at the end, all 2 MiB", read(final), bytes(expect.flash))
    c.check("simulated unit understood its settings", not os.path.exists(os.path.join(folder, "error.txt")),
            read(os.path.join(folder, "error.txt")).decode(errors="replace")
            if os.path.exists(os.path.join(folder, "error.txt")) else "")
    return image_report(folder, expect)


def image_report(folder, expect):
    """Each written image against the flash at the write mode that follows it
    (the flash at the end when none follows), and a 1A70 main image also at the end."""
    lines, t = [], expect.table
    checks = [(name, index) for name, index in expect.images]
    # Not when a part of the same kind was written over it afterwards.
    osd = t.OsdId.encode()
    over = any(expect.files.get(n, b"")[:4] == osd for n, _ in checks if n != t.MainImage)
    if expect.files.get(t.MainImage, b"")[:4] == osd and any(n == t.MainImage for n, _ in checks) and not over:
        checks.append((t.MainImage, None))
    for name, index in checks:
        data = expect.files[name]
        base = model.region(t, data)["base"]
        placed = image_in_flash(folder, data, base, 0, index)
        if placed is None:
            lines.append((False, "%s: no flash dump %s" % (name, os.path.join(folder, "flash-final.bin"))))
            continue
        lines.append((placed.same, "%s (%s, %d bytes at 0x%06X) %s the flash at %s" % (
            name, data[:4].decode(), len(data) - 4, base, "matches" if placed.same else "DIFFERS from",
            placed.where)))
    return lines


@dataclasses.dataclass(frozen=True)
class RunOptions:
    """How a case runs. images (name -> bytes): those files lie beside the
    program instead of make_images's. compare False: what the program does
    is recorded but not checked against the model (which knows files of a
    known kind that fit their region, no others). through_trace: with the
    trace library in front of the simulated one, and the reader's frames held
    against the unit's. replay: a trace the simulated unit answers as.
    stall: the folder of the libraries that hold up every write to the
    trace file (with through_trace), loaded into Wine's processes for the run.
    slot: the Wine prefix of the work folder to run in (prefix.prefix_path).
    name: the artefact folder's name under <work>/<arch>, when not the one
    that the case and the way it runs give. keep: the program, libraries,
    images and flash dumps stay in the folder of a passing run too."""
    table: model.Table
    arch: str
    work: str
    win_dir: str
    make_images: str
    inspect: str
    display: str = None
    keep: bool = False
    seconds: float = CASE_SECONDS
    images: dict = None
    compare: bool = True
    through_trace: bool = False
    replay: str = None
    stall: str = None
    slot: int = 0
    name: str = None


def run_case(case, options):
    """Runs the case as `options` say; gives back its Run."""
    o = options
    traced_as = "traced_stalled." if o.stall else "traced."
    name = o.name or (traced_as if o.through_trace else "replayed." if o.replay else "") + case.name
    folder = os.path.join(os.path.abspath(o.work), o.arch, name)
    if o.replay:
        case = copy.copy(case)
        case.replay = o.replay
    files = prepare(case, folder, o.table, o.win_dir, o.make_images, o.images)
    itself = case.maker == "trace itself"
    try:
        if o.through_trace or itself:
            traced.place(folder, o.win_dir, itself_as_maker=itself)
        env = traced.stalling(o.stall) if o.stall else None
    except traced.Missing as e:
        raise Failure(str(e))
    expect = expectation(case, files, folder, o.table) if o.compare else None
    checks = Checks()
    session = Session(folder, prefix_path(o.work, o.slot), o.inspect, o.table, o.arch, o.display,
                      seconds=o.seconds, env=env)
    started = time.monotonic()
    exit_code, relay, images, error = None, None, [], None
    try:
        session.start()
        session.screenshot("start")
        check_window(session, checks, o.table)
        driver = Driver(session, checks, o.table)
        for step in case.steps:
            driver.step(step)
        exit_code = session.wait_exit(60)
    except (Failure, subprocess.TimeoutExpired) as e:
        error = str(e)
        session.screenshot("failure")
    except Exception:
        error = traceback.format_exc()
        session.screenshot("failure")
    finally:
        session.close()
    elapsed = time.monotonic() - started
    if error:
        checks.check("the case ran to its end", False, error)
    else:
        relay = session.relay()
        if o.compare:
            images = check_outputs(checks, folder, relay, expect, driver, exit_code, unit=not itself)
            for ok, line in images:
                checks.check(line, ok)
        if itself:
            check_trace_itself(checks, folder, o.table)
        elif o.through_trace and o.stall:
            check_stalled_trace(checks, folder, o.table, expect)
        elif o.through_trace:
            check_trace(checks, folder, o.table, expect)
    with open(os.path.join(folder, "result.txt"), "w") as f:
        f.write(checks.report() + "\n")
    if checks.passed and not o.keep:
        for pattern in ("*.bin", "*.exe", "*.dll"):  # large, and made again by every run
            for p in glob.glob(os.path.join(folder, pattern)):
                os.remove(p)
    return Run(checks, folder, elapsed, exit_code, relay, images)


def check_trace_itself(checks, folder, table):
    """The trace library found itself in the maker's place: one trace, which
    names the mistake."""
    found = traced.trace_files(folder)
    if checks.equal("the trace library wrote one trace beside the program", len(found), 1):
        checks.equal("the trace names the trace library in the maker's place; every call failed unloaded",
                     traced.itself_as_maker_faults(found[0], table), [])


def check_trace(checks, folder, table, expect):
    """One trace beside the program; its frames are the unit's, frame for
    frame; the reader's verdict agrees with how the run ended."""
    found = traced.trace_files(folder)
    if not checks.equal("the trace library wrote one trace beside the program", len(found), 1):
        return
    unit = UnitTrace(os.path.join(folder, "trace.txt")).frames
    checks.equal("the reader's frames are the unit's record, frame for frame",
                 traced.frame_differences(found[0], unit, table), [])
    said = traced.verdict(found[0])
    if expect is not None:
        succeeded = any(box[0] == table.UpdateOkBox["text"] for box in expect.boxes())
        checks.check("the reader's verdict agrees with the run's end (verdict: %s)" % said,
                     (said == "the update went through") == succeeded)


def check_stalled_trace(checks, folder, table, expect):
    """One trace beside the program, which lost records while every write to
    it stalled; the frames it holds are the unit's, in order, with its gaps
    where the unit's other frames went; the reader's verdict names the gaps
    and states no ending the trace does not show: the update went through
    with its ending whole in the trace (exit 0), or how it ended cannot be
    told (exit 3)."""
    found = traced.trace_files(folder)
    if not checks.equal("the trace library wrote one trace beside the program", len(found), 1):
        return
    trace = traced.load(found[0])
    reading = traced.read(found[0])
    checks.check("the stalled writes made the trace library drop records (the trace shows `dropped`)",
                 trace.lost > 0, "" if trace.lost else "no record was dropped: the writes were not held up")
    unit = UnitTrace(os.path.join(folder, "trace.txt")).frames
    checks.equal("the frames in the trace are the unit's, in order, with its gaps where the others went",
                 traced.gapped_frame_differences(trace, unit, table), [])
    if expect is None:
        return
    succeeded = any(box[0] == table.UpdateOkBox["text"] for box in expect.boxes())
    code, said = reading.code, reading.verdict
    honest = (code == 0 and succeeded and said.startswith("the update went through; the trace lost %d records"
                                                          % trace.lost)) or (
        code == 3 and said.startswith("how the update ended cannot be told from this trace: the trace library "
                                      "lost "))
    checks.check("the reader names the gaps and states no ending the trace does not show (exit %s, verdict: %s)"
                 % (code, said), honest)

