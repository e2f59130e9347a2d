#include "table/stream.h"

#include <cstdlib>

#include "table/erase_walk.h"

namespace expected {

bool ParseFault(const std::string& text, FrameFault& fault) {
    std::size_t a = text.find(':'), b = text.rfind(':');
    if (a == std::string::npos || a == b) return false;
    fault.kind = text.substr(0, a);
    fault.occurrence = std::atoi(text.substr(a + 1, b - a - 1).c_str());
    fault.fault = text.substr(b + 1);
    for (const std::string* known : {&NoReply, &WrongReply, &WriteFails, &BridgeLostAfter, &WritesFailAfter,
                                     &ChecksFailAfter})
        if (fault.fault == *known) return fault.occurrence > 0;
    return false;
}

void Stream::Push(Step step, const std::string& event) {
    steps.push_back(std::move(step));
    if (!event.empty()) events.push_back(event);
}

void Stream::Draw(int y, const std::wstring& text) {
    Step step{Step::Type::Draw};
    step.y = y;
    step.text = text;
    Push(step, DrawEvent(y, text));
}

void Stream::Box(const expected::Box& box) {
    Step step{Step::Type::Box};
    step.box = box;
    Push(step, BoxEvent(box.text));
}

void Stream::Sleep(DWORD ms) {
    Step step{Step::Type::Sleep};
    step.ms = ms;
    Push(step, SleepEvent(ms));
}

static Step FrameStep(const std::string& frameKind, const Frame& bytes, const Frame& reply) {
    Step step{Step::Type::Frame};
    step.kind = frameKind;
    step.bytes = bytes;
    step.reply = reply;
    return step;
}

bool Stream::Send(Step step) {
    return Exchange(step, nullptr) == Exchanged::Accepted;
}

// A failed library call's box: every one outside a wait, the first of its
// kind within one.
void Stream::BridgeBox(const expected::Box& box, WaitShown* wait) {
    if (wait && !wait->insert(box.text).second) return;
    Box(box);
}

// One exchange as the program makes it: a receive-queue check for replies
// that came late (none do in this walk), the write, the checks of the wait
// for the reply and its read. A failing call shows its box and ends the
// exchange; past the first check and the write, no call of one exchange
// fails, since a lasting fault begins only once a reply has been read.
Stream::Exchanged Stream::Exchange(Step step, WaitShown* wait) {
    if (failing_ == Failing::Everything || failing_ == Failing::Checks) {
        BridgeBox(QueueFailedBox, wait);
        return Exchanged::CallFailed;
    }
    const int ofKind = ++sent_[step.kind];
    const int ofAll = ++sent_[kind::Any];
    for (const FrameFault& f : faults)
        if ((f.kind == step.kind && f.occurrence == ofKind) || (f.kind == kind::Any && f.occurrence == ofAll))
            step.fault = f.fault;
    if (failing_ == Failing::Writes || step.fault == WriteFails) {
        BridgeBox(SendFailedBox, wait);
        return Exchanged::CallFailed;
    }
    // A dropped reply is still noted with the frame, as the unit made it.
    if (step.fault == WrongReply && !step.reply.empty()) step.reply[0] ^= 0x01;  // any other byte refuses
    const std::string fault = step.fault;
    Push(step, FrameEvent(step.bytes, step.reply));
    if (fault == NoReply) return Exchanged::Unanswered;
    if (fault == BridgeLostAfter) failing_ = Failing::Everything;
    if (fault == WritesFailAfter) failing_ = Failing::Writes;
    if (fault == ChecksFailAfter) failing_ = Failing::Checks;
    return fault == WrongReply ? Exchanged::Refused : Exchanged::Accepted;
}

// The bridge's close; with every call failing it fails too, and says so.
void Stream::Close() {
    if (failing_ == Failing::Everything) {
        Box(CloseFailedBox);
    } else {
        Push(Step{Step::Type::Close}, CloseEvent);
    }
}

void Stream::Fatal(int code) {
    Draw(LineStatus, FatalTexts[code]);
    Box(FatalBox);
    Close();
    Push(Step{Step::Type::Destroy}, DestroyEvent);
    Step exit{Step::Type::Exit};
    exit.status = 1;
    Push(exit, ExitEvent(exit.status));
    exitCode = 1;
    throw Stop{};
}

// The text, the frame; on a refusal the frame once more and the retransmit
// text; a second refusal shows its box and stops with its code.
void Stream::Command(const std::string& frameKind, BYTE code, const std::wstring& text, const expected::Box& failed,
                     int fatal) {
    if (!text.empty()) Draw(LineStatus, text);
    Step frame = FrameStep(frameKind, ControllerFrame(code), {code});
    frame.code = code;
    if (Send(frame)) return;
    const bool accepted = Send(frame);
    Draw(LineStatus, frameKind == kind::Speed ? SpeedRetransmit : ModeRetransmit);
    if (accepted) return;
    Box(failed);
    Fatal(fatal);
}

void Stream::Mode(BYTE code) {
    Command(kind::Mode, code, ModeText(code), ModeFailedBox, FatalMode);
}

void Stream::Speed() {
    Command(kind::Speed, SpeedCode, SpiSpeed, SpeedFailedBox, FatalSpeed);
}

void Stream::Ready() {
    WaitShown shown;
    for (int tries = 0; tries < ReadyTries; ++tries) {
        Step frame = FrameStep(kind::Ready, ReadyQuery, ReadyAnswer);
        frame.code = ReadyQuery[2];
        if (Exchange(frame, &shown) == Exchanged::Accepted) return;
        Sleep(ReadyPauseMs);
    }
}

// Each sector's status poll is a wait of its own; the walk keeps its clock,
// in which a failed call costs nothing and an unanswered read its window.
bool Stream::Erase(const Region& region) {
    Sleep(ErasePauseMs);
    EraseWalk walk(static_cast<BYTE>(region.firstSector), region.sectorCount);
    WaitShown poll;
    while (!walk.Ended()) {
        const EraseWalk::Next due = walk.Due();
        Step frame = FrameStep(walk.Kind(), walk.Expected(), walk.Reply());
        if (due == EraseWalk::Next::Erase) frame.sector = walk.Sector();
        const Exchanged how = Exchange(frame, due == EraseWalk::Next::Status ? &poll : nullptr);
        const std::optional<BYTE> taken =
            how == Exchanged::Accepted ? std::optional<BYTE>(frame.reply[0]) : std::nullopt;
        if (due != EraseWalk::Next::Status) {
            walk.Answer(taken);
            poll.clear();
            continue;
        }
        Sleep(StatusPauseMs);
        walk.Answer(taken, how == Exchanged::CallFailed   ? 0
                           : how == Exchanged::Unanswered ? ReplyWindowMs
                                                          : roundTripMs);
    }
    if (walk.FailureBox()) Box(*walk.FailureBox());
    return walk.Due() == EraseWalk::Next::Done;
}

// Every attempt counts towards the progress cycle, resends included; a piece
// refused twice in a row ends the image.
bool Stream::Program(const Region& region, const std::vector<BYTE>& payload) {
    Draw(LineStatus, WriteStarted);
    const std::uint32_t total = static_cast<std::uint32_t>(payload.size());
    std::uint32_t offset = 0;
    int attempts = 0;
    int failures = 0;
    while (offset < total) {
        const std::uint32_t remaining = total - offset;
        if (attempts == ProgressCycle - 1) {
            attempts = 0;
            Draw(LineStatus, ProgressText(ProgressShown(remaining, total)));
        } else {
            ++attempts;
        }
        std::size_t n = remaining < PieceBytes ? remaining : PieceBytes;
        Step piece = FrameStep(kind::Program, ProgramFrame(region.base + offset, payload.data() + offset, n), {ProgramAck});
        piece.address = region.base + offset;
        piece.data.assign(payload.begin() + offset, payload.begin() + offset + n);
        if (Send(piece)) {
            offset += static_cast<std::uint32_t>(n);
            failures = 0;
            continue;
        }
        Draw(LineStatus, WriteRetransmit);
        if (++failures == 2) {
            Box(FlashWriteFailedBox);
            return false;
        }
        Sleep(PauseMs);
    }
    return true;
}

// The region of a file that can go to the unit; nullptr after the box (and
// the "Wrong ID" line) that refuses it.
const Region* Stream::Check(const Files& files, const std::wstring& name) {
    auto file = files.find(name);
    if (file == files.end()) {
        Box(FileMissingBox(name));
        return nullptr;
    }
    const std::vector<BYTE>& bytes = file->second;
    const Region* region = bytes.size() < 4 ? nullptr : FindRegion(std::string(bytes.begin(), bytes.begin() + 4));
    if (!region) {
        Step line{Step::Type::Output};
        line.text.assign(WrongId.begin(), WrongId.end());
        Push(line, OutputEvent(WrongId));
        Box(WrongIdBox(name));
        return nullptr;
    }
    if (bytes.size() - 4 > region->Size()) {
        Box(FileTooLargeBox(name));
        return nullptr;
    }
    return region;
}

bool Stream::Image(const std::wstring& name) {
    const Region* region = Check(*written_, name);
    if (!region) return false;
    const std::vector<BYTE>& bytes = written_->at(name);
    const std::vector<BYTE> payload(bytes.begin() + 4, bytes.end());
    if (!Erase(*region)) Fatal(FatalErase);
    if (!Program(*region, payload)) return false;
    Step written{Step::Type::Written};
    written.text = name;
    Push(written, "");
    return true;
}

void Stream::Image(const std::string& id, const std::vector<BYTE>& payload) {
    const Region& region = RegionOf(id);
    if (Erase(region)) Program(region, payload);
}

void Stream::Walk(const Files& files) {
    if (!files.count(MainImage)) {
        Box(FileMissingBox(MainImage));
        return;
    }
    // Every file the update will write, before the bridge is opened.
    const Region* main = Check(files, MainImage);
    if (!main) return;
    if (main->id == OsdId)
        for (const std::wstring& part : OsdParts)
            if (!Check(files, part)) return;
    if (!connected) {
        Box(NotConnectedBox);
        return;
    }
    if (!opens) {
        Box(OpenFailedBox);
        return;
    }
    Draw(LineStatus, Updating);
    Draw(LineVersion, PowerWarning);
    Mode(expected::Update);
    Mode(Normal);
    Sleep(PauseMs);
    Speed();
    Mode(Reset);
    Sleep(PauseMs);
    if (!Image(MainImage)) Fatal(FatalImage);
    if (main->id == OsdId) {
        for (int part = 0; part < 4; ++part) {
            Mode(Normal);
            Mode(Write);
            Ready();
            Draw(LinePart, WritingPart[part]);
            Mode(Reset);
            if (part == 0) Sleep(PauseMs);
            if (!Image(OsdParts[part])) Fatal(FatalImage);
        }
        Mode(Normal);
        Mode(Normal);
        Mode(Write);
        Ready();
    }
    Sleep(PauseMs);
    Mode(Normal);
    Mode(expected::UpdateOk);
    Draw(LineStatus, UpdateOkText);
    Draw(LineVersion, BlankLine);
    Draw(LineClosing1, PowerCycle);
    Draw(LineClosing2, WaitAfterPowerUp);
    Draw(LineClosing3, Reconfigure);
    Box(UpdateOkBox);
    Close();
    Push(Step{Step::Type::Destroy}, DestroyEvent);
    exitCode = 0;
}

void Stream::Update(const Files& files, const Files* changed) {
    written_ = changed ? changed : &files;
    try {
        Walk(files);
    } catch (const Stop&) {
    }
    written_ = nullptr;
}

void Stream::Update(const std::string& mainId, const std::vector<BYTE>& main, const std::string* partIds,
                    const std::vector<BYTE>* parts) {
    auto file = [](const std::string& id, const std::vector<BYTE>& payload) {
        std::vector<BYTE> bytes(id.begin(), id.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    };
    Files files{{MainImage, file(mainId, main)}};
    if (mainId == OsdId)
        for (int part = 0; part < 4; ++part) files[OsdParts[part]] = file(partIds[part], parts[part]);
    Update(files);
}

}  // namespace expected
