"""The update's road through a trace: the bridge's opening, the modes, each
image's erase and program runs, and one sentence on where and why it ended.
Where the trace library lost records, the sentence states no ending that
the trace does not show: it says where they were lost and what the trace
still shows instead."""
import bisect

from trace_facts import (BOXES, FATAL_WORDS, MODES, REGIONS, SERIAL, EraseGiveUpMs, FatalErase, FatalImage, FatalMode,
                         FatalSpeed, Normal, Reset, SectorBytes, Update, UpdateOk, WrongId, kind)
from trace_frames import pair, program_piece

FLASH = ("an unknown kind", 0, 1 << 24)  # a region not known: the whole of what a frame can address
# The box of a failed library call, by the call.
BRIDGE_BOXES = {"write": BOXES["SendFailedBox"], "check": BOXES["QueueFailedBox"], "read": BOXES["ReadFailedBox"]}
# The box of a frame that failed, and the fatal stop that follows it, by the frame's kind.
FATAL = {kind.Mode: (BOXES["ModeFailedBox"], FATAL_WORDS[FatalMode]),
         kind.Speed: (BOXES["SpeedFailedBox"], FATAL_WORDS[FatalSpeed]),
         kind.WriteEnable: (BOXES["WriteEnableFailedBox"], FATAL_WORDS[FatalErase]),
         kind.Erase: (BOXES["SectorEraseFailedBox"], FATAL_WORDS[FatalErase]),
         kind.Status: (BOXES["SectorEraseFailedBox"], FATAL_WORDS[FatalErase]),
         kind.Program: (BOXES["FlashWriteFailedBox"], FATAL_WORDS[FatalImage])}
FATAL_BOX = BOXES["FatalBox"]  # the fatal stop's box
NOT_CONNECTED = BOXES["NotConnectedBox"]
ERASE_GIVE_UP_US = EraseGiveUpMs * 1000
ERASING = (kind.WriteEnable, kind.Erase, kind.Status)
WRITING = ERASING + (kind.Program,)
CALL_NAMES = {"check": "receive-queue check"}  # a call in a sentence, where its op alone would not do

# How the update ended as far as the trace shows; the reader's exit code follows it.
THROUGH, FAILED, UNKNOWN = "through", "failed", "unknown"
WENT_THROUGH = "the update went through"


def region_at(address):
    """The first sector of the region that holds the address, or None."""
    return next((first for first, (_, base, size) in REGIONS.items() if base <= address < base + size), None)


def call_name(call):
    """A call's operation as a sentence names it."""
    return CALL_NAMES.get(call["op"], call["op"])


def answered(f):
    return ("answered " if f.reply and not f.library_failure else "got ") + f.outcome()


class Image:
    """One image's erase and program runs."""
    __slots__ = ("number", "first_sector", "sectors", "pieces", "top", "after_gap", "gapped")

    def __init__(self, number, after_gap=False):
        self.number = number  # 0: the main image; 1 to 4: the parts 2 to 5
        self.first_sector = None
        self.sectors = []     # [(sector, erase frame, the status read that found it idle or None)]
        self.pieces = {}      # {offset from the region's base: data} acknowledged within the region
        self.top = -1         # the highest of those offsets
        self.after_gap = after_gap  # records were lost since the image before: which one it is is not known
        self.gapped = False   # records were lost while it was written

    @property
    def region(self):
        return REGIONS.get(self.first_sector, FLASH)

    @property
    def kind(self):
        return self.region[0]

    @property
    def base(self):
        return self.region[1]

    @property
    def name(self):
        if self.after_gap:
            return "an image after a gap (%s)" % self.kind if self.first_sector is not None else "an image after a gap"
        if self.number == 0:
            return "the %s image" % self.kind if self.first_sector is not None else "the main image"
        return "part %d (%s)" % (self.number + 1, self.kind)

    def acknowledge(self, address, data):
        """A piece the unit acknowledged; one outside the image's region is no part of it."""
        _, base, size = self.region
        if base <= address and address + len(data) <= base + size:
            self.pieces[address - base] = data
            self.top = max(self.top, address - base)

    def acknowledged(self):
        """How many bytes of the region the unit acknowledged."""
        return sum(len(data) for data in self.pieces.values())

    def extent(self):
        """How far from the region's base the acknowledged pieces reach."""
        return max((offset + len(data) for offset, data in self.pieces.items()), default=0)

    def first_difference(self, payload):
        """The offset of the first byte where what was acknowledged differs
        from the payload (a byte between pieces counts as erased, 0xFF), or
        None when they are the same."""
        pos, end = 0, len(payload)
        for offset, data in sorted(self.pieces.items()):
            if offset + len(data) <= pos or pos >= end:
                continue
            if offset > pos:
                gap = payload[pos:min(offset, end)]
                if gap.count(0xFF) != len(gap):
                    return pos + next(i for i, b in enumerate(gap) if b != 0xFF)
                pos = offset
                if pos >= end:
                    break
            piece = data[pos - offset:pos - offset + end - pos]
            if piece != payload[pos:pos + len(piece)]:
                return pos + next(i for i, (a, b) in enumerate(zip(piece, payload[pos:])) if a != b)
            pos = offset + len(data)
        extent = self.extent()
        return None if extent == end else min(extent, end)

    def recorded_difference(self, payload):
        """For an image the trace holds only in part: the offset of the first
        byte where an acknowledged piece differs from the payload (or lies
        past its end), or None; what the trace lost is not judged."""
        for offset, data in sorted(self.pieces.items()):
            expected = payload[offset:offset + len(data)]
            if data != expected:
                return offset + next((i for i, (a, b) in enumerate(zip(data, expected)) if a != b), len(expected))
        return None


class Road:
    def __init__(self, trace):
        self.trace = trace
        self.frames = pair(trace.calls, trace.lost_at_end)
        self.images = []
        self.image_of = {}     # frame index: the image the frame belongs to
        self.boxes = []        # the boxes the program showed, as far as the trace tells
        self.serials = []      # every serial string read
        self.outcome = FAILED
        self.verdict = self.follow()

    # --- opening the bridge ---------------------------------------------------

    def opening(self):
        """(None, True) when the bridge was opened, else (the sentence of why
        not, whether the trace shows it or only shows nothing else)."""
        maker = self.trace.maker
        if maker.get("error"):
            what = "was not found" if maker["error"] == "not found" else "could not be used: %s" % maker["error"]
            if maker["error"].startswith("is the trace library itself"):
                what = "%s (ours was copied twice, or the copy and the rename were swapped)" % maker["error"]
            self.boxes.append(NOT_CONNECTED)
            return "the maker's library %s (looked for %s); every call failed, so the program said " \
                   "\"%s\"" % (what, maker.get("path", "?"), NOT_CONNECTED), True
        matched, gap = None, False
        for call in self.trace.calls:
            op, st = call.get("op"), call.get("st")
            gap = gap or bool(call.get("dropped"))
            if op == "write":
                if gap:
                    return None, True  # the frames show that it was opened, in the calls lost
                break
            if op == "count" and st:
                self.boxes.append(NOT_CONNECTED)
                return "counting the bridges failed (status %s), so the program found none " \
                       "(the box \"%s\")" % (st, NOT_CONNECTED), True
            if op == "string" and call.get("kind") == 0:
                if st:
                    self.boxes.append(BOXES["SerialStringBox"])
                    continue
                text = bytes.fromhex(call.get("str", ""))
                self.serials.append(text.decode("latin-1"))
                if text == SERIAL and matched is None:
                    matched = call.get("index")
            if op in ("string", "open", "flush") and st and (op != "string" or call.get("kind") == 2):
                self.boxes.append(BOXES["OpenFailedBox"])
                return "the bridge with serial %s was found, but its %s call failed with status %s, so the " \
                       "update did not start (the box \"%s\"; most often another program holds the bridge)" % (
                           SERIAL.decode(), {"string": "second string"}.get(op, op), st, BOXES["OpenFailedBox"]), True
            if op == "flush" and not st:
                return None, True
        if matched is None:
            self.boxes.append(NOT_CONNECTED)
            seen = ", ".join(self.serials) if self.serials else "none attached"
            return "no bridge with serial %s (serials seen: %s)" % (SERIAL.decode(), seen), False
        return "the bridge with serial %s was found but the trace ends before it was opened and flushed" % (
            SERIAL.decode()), False

    # --- the frames -----------------------------------------------------------

    def follow(self):
        why, shown = self.opening()
        if why:
            return why if shown or not self.trace.lost else self.unknown(None, "as far as it shows, " + why)
        lost_at = self.lost_point()
        frames = self.frames if lost_at is None else [f for f in self.frames if f.at < lost_at]
        if not frames and lost_at is None:
            if self.trace.lost:
                return self.unknown(None, "the bridge was opened")
            return "the bridge was opened but no command was sent (%s)" % (
                self.trace.how_it_ends() or "the program was ended before the update went on")
        image, previous = None, None
        # Once records lost between two images may have held others, the images' count is unknown.
        uncertain = pending = bool(frames) and self.opening_gap(frames)
        for i, f in enumerate(frames):
            failure = f.library_failure
            if failure and (lost_at is None or failure[1]["line"] < self.trace.calls[lost_at]["line"]):
                self.boxes.append(BRIDGE_BOXES[failure[0]])
            pending = pending or (previous is not None and bool(previous.gap_after))
            starts, after_gap = self.starts_image(f, previous, image)
            if starts:
                uncertain = uncertain or pending or after_gap
                image = Image(len(self.images), uncertain)
                self.images.append(image)
            if image is not None and f.kind in WRITING:
                self.image_of[f.index] = image
                image.gapped = image.gapped or bool(f.gap_after)
                pending = False
            if f.kind == kind.Erase and image.first_sector is None:
                image.first_sector = f.bytes[4]
            if f.kind == kind.Program and image.first_sector is None and image.after_gap:
                image.first_sector = region_at(program_piece(f)[0])  # its erase is among the records lost
            ended = self.step(f, frames[i + 1] if i + 1 < len(frames) else None, image)
            if ended and lost_at is None:
                return ended + self.gap_note()
            previous = f
        if lost_at is not None:
            return self.lost_bridge(lost_at, frames)
        return self.ending(image)

    def starts_image(self, f, previous, image):
        """(whether this frame begins the erase and program runs of a new
        image, whether that is known only from what follows a gap)."""
        if f.kind not in WRITING:
            return False, False
        if image is None or previous.kind not in WRITING:
            return True, False  # the modes come between two images
        if f.kind in (kind.WriteEnable, kind.Erase) and previous.kind == kind.Program:
            return True, False  # an image's sectors are all erased before its first piece
        if image.gapped:
            # After a gap the frames go on with the same image only in its order: sectors
            # upwards, then pieces upwards, in its region; else the gap held the images' end and start.
            return not self.goes_on(f, image), True
        return False, False

    def goes_on(self, f, image):
        """Whether frame f can be the next of the image's frames after a gap."""
        first = image.first_sector
        if f.kind == kind.Program:
            address = program_piece(f)[0]
            _, base, size = image.region
            return first is None or (base <= address < base + size and address > base + image.top)
        if image.pieces:
            return False
        if f.kind == kind.Erase and first is not None:
            done = image.sectors[-1][0] if image.sectors else first
            return done < f.bytes[4] < first + image.region[2] // SectorBytes
        return True

    def opening_gap(self, frames):
        """Whether records lost before the first frame may have held frames:
        the update's first frame is mode Update."""
        first = frames[0]
        lost = any(c.get("dropped") for c in self.trace.calls[:first.at + 1])
        return lost and not (first.kind == kind.Mode and first.bytes[2] == Update)

    def at(self, f, image):
        if f.kind in (kind.Mode, kind.Speed):
            return "at %s" % f.name
        if f.kind == kind.Program:
            return "at 0x%06X of %s" % (program_piece(f)[0], image.name)
        done = [s for s, _, _ in image.sectors]
        sector = f.bytes[4] if f.kind == kind.Erase else (done[-1] + 1 if done and f.kind == kind.WriteEnable
                                                       else done[-1] if done else None)
        if sector is None:
            return "at the first sector of %s" % image.name
        return "at sector %d of %s" % (sector, image.name)

    def fatal(self, f, image, why):
        box, stop = FATAL[f.kind]
        self.boxes += [box, FATAL_BOX]
        return "stopped %s: %s (the box \"%s\", then the fatal stop \"%s\")" % (self.at(f, image), why, box, stop)

    def step(self, f, following, image):
        """The sentence of the end when this frame ended the update, else None."""
        if f.kind == kind.Erase:
            image.sectors.append((f.bytes[4], f, None))
        if f.kind == kind.Status and image.sectors and not f.busy and f.reply:
            sector, erase, idle = image.sectors[-1]
            if idle is None:
                image.sectors[-1] = (sector, erase, f)
        if f.kind == kind.Program and f.accepted:
            image.acknowledge(*program_piece(f))
        if f.lost:
            return None  # what the unit answered is not known: the trace lost it
        if following is None and f.cut_short:
            return None  # the trace ends before the program judged this frame
        if f.accepted or f.kind in (kind.Ready, kind.Status):
            if f.kind == kind.Status and following is None and f.busy and not f.gap_after:
                return self.gave_up(f, image)
            return None
        if f.kind in (kind.Mode, kind.Speed, kind.Program):
            if f.gap_after:
                return None  # whether it was sent again is among the records lost
            if following is not None and following.bytes == f.bytes and not self.retried(f):
                return None  # sent once more
            if following is None and not self.retried(f):
                return None  # the trace ends before the resend
            first = self.frames[f.index - 1] if self.retried(f) else f
            return self.fatal(f, image, "%s, then %s on the resend" % (first.outcome(), f.outcome()))
        if f.kind in (kind.WriteEnable, kind.Erase):
            return self.fatal(f, image, "%s %s" % (f.name.split(" of ")[0], answered(f)))
        return "stopped at %s: the unit's controller does not know this frame" % f.name

    def retried(self, f):
        """Whether this frame is itself the resend of the one before it."""
        if f.index == 0:
            return False
        before = self.frames[f.index - 1]
        return before.bytes == f.bytes and not before.accepted and not before.gap_after

    def gave_up(self, f, image):
        if not image.sectors:
            return None
        sector, erase, _ = image.sectors[-1]
        if f.t - erase.t >= ERASE_GIVE_UP_US:
            return self.fatal(f, image, "the flash was still busy over %g s after the erase began" % (
                EraseGiveUpMs / 1000.0))
        return None

    def ending(self, image):
        frames = self.frames
        last = frames[-1]
        after = self.trace.calls[last.at + 1:]
        close = next((k for k, c in enumerate(after) if c.get("op") == "close"), None)
        # The ending is whole when nothing was lost from the last frame to the close.
        whole = close is not None and not any(c.get("dropped") for c in after[:close + 1])
        modes = [f.bytes[2] for f in frames[-2:] if f.kind == kind.Mode]
        if modes == [Normal, UpdateOk] and last.accepted and whole and not frames[-2].gap_after:
            self.boxes.append(BOXES["UpdateOkBox"])
            self.outcome = THROUGH
            return WENT_THROUGH + self.gap_note()
        if whole and last.kind == kind.Mode and last.bytes[2] == Reset:
            where = "before %s" % ("the main image" if not self.images else "part %d" % (len(self.images) + 1))
            if any(i.after_gap for i in self.images):
                where = "before the image after %s" % self.images[-1].name
            self.boxes += ["(the image file's box)", FATAL_BOX]
            return "stopped %s: after mode %s no erase followed and the bridge was closed, so the image file " \
                   "was refused (missing, unreadable, too large or of no known kind: the box \"%s\" or its like, " \
                   "or \"%s\" on its output), then the fatal stop \"%s\"%s" % (
                       where, MODES[Reset], BOXES["FileMissingBox"] % "...", WrongId.rstrip("\n"),
                       FATAL_WORDS[FatalImage], self.gap_note())
        if last.gap_after:
            return self.unknown(last)
        ends = self.trace.how_it_ends() or "the program was ended while the update ran"
        return "the update did not finish: the trace ends after %s, %s; %s%s" % (
            last.name, last.outcome(), ends, self.gap_note())

    # --- what the trace lost --------------------------------------------------

    def described(self, f):
        """A frame for a sentence: its number, what it is and what came back."""
        image = self.image_of.get(f.index)
        return "frame %d, %s%s (line %d: %s)" % (f.index + 1, f.name, " of %s" % image.name if image else "",
                                                  f.write.get("line", 0), f.outcome())

    def frame_before(self, line):
        """The last frame written before that line of the trace, or None."""
        lines = [f.write.get("line", 0) for f in self.frames]
        k = bisect.bisect_left(lines, line)
        return self.frames[k - 1] if k else None

    def lost_records(self):
        """How many records the trace lost, and the library calls they held
        when the end record counts them, in words."""
        t = self.trace
        calls = t.lost_calls()
        return "%d records%s" % (t.lost, " (%d library calls)" % calls if calls is not None else "")

    def lost_in_all(self):
        """How much the trace lost, in words."""
        t = self.trace
        gaps = len(t.gaps) + (1 if t.lost_at_end else 0)
        return "%s in %d gap%s" % (self.lost_records(), gaps, "" if gaps == 1 else "s")

    def gap_note(self):
        """For an ending the trace shows whole: where it lost records, or nothing."""
        t = self.trace
        if not t.lost:
            return ""
        line = t.gaps[0][0] if t.gaps else t.end["line"]
        before = self.frame_before(line)
        return "; the trace lost %s (the trace library's buffers were full), the first %s, before line %d" % (
            self.lost_in_all(), "after %s" % self.described(before) if before else "before any frame", line)

    def unknown(self, last, shows=None):
        """The sentence when records were lost where the ending lies: where,
        what the trace still shows, and that the ending cannot be told."""
        self.outcome = UNKNOWN
        t = self.trace
        after = t.calls[last.at + 1:] if last is not None else t.calls
        gapped = [c for c in after if c.get("dropped")]
        lost = sum(c["dropped"] for c in gapped) + t.lost_at_end
        if t.lost_at_end:
            before = "before the end record (line %d)" % t.end["line"]
        else:
            before = "before the %s at line %d" % (call_name(gapped[-1]), gapped[-1]["line"])
        where = "after %s" % self.described(last) if last is not None else "before any frame"
        shown = [shows] if shows else []
        close = next((c for c in after if c.get("op") == "close"), None)
        if close is not None:
            shown.append("the bridge was closed (line %d)" % close["line"] if not close.get("st") else
                         "the bridge's close failed with status %s (line %d)" % (close["st"], close["line"]))
        elif last is not None:
            shown.append("no close of the bridge (it may be among the records lost)")
        shown.append("the program ended (its end record, line %d)" % t.end["line"] if t.end else t.how_it_ends())
        if lost == t.lost:
            count, total = self.lost_records(), ""
        else:
            count, total = "%d records" % lost, "; in all the trace lost %s" % self.lost_in_all()
        return "how the update ended cannot be told from this trace: the trace library lost %s %s and %s, as its " \
               "buffers were full (the folder beside the program was too slow); the trace still shows: %s%s" % (
                   count, where, before, "; ".join(shown), total)

    def lost_point(self):
        """Where every call failed from, on to the close, once the bridge was
        open: the bridge went away (the index of the first of those calls).
        None otherwise."""
        t = self.trace
        calls = t.calls
        first = len(calls)
        while first > 0 and calls[first - 1].get("st"):
            first -= 1
        run = calls[first:]
        if not run or t.lost_at_end or any(c.get("dropped") for c in run):
            return None
        if not any(c.get("op") != "close" for c in run) or sum(c.get("n", 1) for c in run) < 2:
            return None
        if run[-1].get("op") != "close" and t.end is not None:
            return None
        if not any(c.get("op") == "flush" and not c.get("st") for c in calls[:first]):
            return None  # the bridge was never open
        return first

    def lost_bridge(self, first, frames):
        """The sentence of a bridge lost at call `first`: where, and that the
        unit refused nothing."""
        t = self.trace
        run = t.calls[first:]
        for c in run:
            if c.get("op") == "close":
                # The failed step's own box and the fatal stop's come before the close.
                self.boxes += ["(the failed step's box)", FATAL_BOX, BOXES["CloseFailedBox"]]
            elif c.get("op") in BRIDGE_BOXES:
                self.boxes.append(BRIDGE_BOXES[c["op"]])
        statuses = ", ".join(str(s) for s in sorted({c["st"] for c in run}))
        where = "after %s" % self.described(frames[-1]) if frames else "before its first frame"
        closed = ", the close too" if run[-1].get("op") == "close" else "; the trace ends there (%s)" % (
            t.how_it_ends() or "")
        return "the bridge was lost %s: from the %s call at line %d on, every library call failed (status %s), " \
               "%d calls in all%s: the cable was pulled or the unit lost its power, not a command the unit " \
               "refused" % (where, call_name(run[0]), run[0]["line"], statuses,
                            sum(c.get("n", 1) for c in run), closed)

    # --- summaries ------------------------------------------------------------

    def image_check(self, files):
        """[(ok, sentence)]: each image file against what its image write
        delivered, as far as the trace shows it."""
        out = []
        # Past a gap between two images, which file an image is cannot be told.
        known = [image for image in self.images if not image.after_gap]
        for image, (name, data) in zip(known, files):
            payload = data[4:]
            if data[:4].decode("latin-1") != image.kind:
                out.append((False, "%s is of kind %s, but %s went to the unit there" % (
                    name, data[:4].decode("latin-1"), image.name)))
                continue
            at = image.recorded_difference(payload) if image.gapped else image.first_difference(payload)
            if at is None and image.gapped:
                out.append((True, "%s agrees with every piece of it that the trace holds (%d of %d bytes at 0x%06X; "
                                  "the rest is among the records lost)" % (
                                      name, image.acknowledged(), len(payload), image.base)))
            elif at is None:
                out.append((True, "%s reached the unit byte for byte (%d bytes at 0x%06X)" % (
                    name, len(payload), image.base)))
            elif image.gapped:
                out.append((False, "%s differs from a piece the trace holds, first at 0x%06X (%d of %d bytes in the "
                                   "trace; records were lost while it was written)" % (
                                       name, image.base + at, image.acknowledged(), len(payload))))
            else:
                out.append((False, "%s did not reach the unit whole: first difference at 0x%06X (%d of %d bytes "
                                   "acknowledged)" % (name, image.base + at, image.acknowledged(), len(payload))))
        lost_after = len(known) < len(self.images) or (self.frames and self.frames[-1].gap_after)
        for name, _ in files[len(known):]:
            out.append((False, "%s cannot be checked: the trace lost records where it would be written" % name
                        if lost_after else "%s was never written" % name))
        return out

    def mode_names(self):
        return [MODES[f.bytes[2]] for f in self.frames if f.kind == kind.Mode]
