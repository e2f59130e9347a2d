// The ordered record of an update as it must be, in the host layer's event
// spelling: draws with their lines, boxes, standard output's line, frames
// with the unit's replies, pauses, the bridge's close and the window's
// destruction. Built step by step from the order the update follows, so a
// missing or extra event shows. The same walk serves a unit that drops or
// garbles chosen frames, a bridge whose library calls fail (the exchange's
// calls walked as the program makes them), missing or refused files (refused
// before the bridge is opened, or at their write when they changed after the
// check) and an absent bridge or one that does not open, so every level of
// tests shares it.
#pragma once
#include <windows.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "table/expected.h"

namespace expected {

// The record's events, as the host layer spells them.
using host::BoxEvent;
using host::CloseEvent;
using host::DestroyEvent;
using host::DrawEvent;
using host::ExitEvent;
using host::FrameEvent;
using host::OutputEvent;
using host::SleepEvent;

// The frame kinds as the simulated unit's settings and trace name them.
namespace kind {
inline const std::string Mode = frames::KindName(frames::FrameKind::Mode);
inline const std::string Speed = frames::KindName(frames::FrameKind::Speed);
inline const std::string Ready = frames::KindName(frames::FrameKind::Ready);
inline const std::string WriteEnable = frames::KindName(frames::FrameKind::WriteEnable);
inline const std::string Erase = frames::KindName(frames::FrameKind::Erase);
inline const std::string Status = frames::KindName(frames::FrameKind::Status);
inline const std::string Program = frames::KindName(frames::FrameKind::Program);
inline const std::string Any = frames::KindName(frames::FrameKind::Any);  // counts every frame
}  // namespace kind

// The faults the record follows, by their names. On one frame: the unit
// still carries the command out, but its reply never comes or is wrong; or
// the frame's write fails, so the unit never gets it.
inline const std::string NoReply = frames::FaultName(frames::Fault::NoReply);
inline const std::string WrongReply = frames::FaultName(frames::Fault::WrongReply);
inline const std::string WriteFails = frames::FaultName(frames::Fault::WriteFails);
// Lasting faults: from the first library call after the frame's reply has
// been read on, to the end of the run.
inline const std::string BridgeLostAfter = frames::FaultName(frames::Fault::BridgeLostAfter);
inline const std::string WritesFailAfter = frames::FaultName(frames::Fault::WritesFailAfter);
inline const std::string ChecksFailAfter = frames::FaultName(frames::Fault::ChecksFailAfter);

// A fault on the occurrence-th frame of its kind (counted from 1, as the
// program writes frames: a write that fails counts too).
struct FrameFault {
    std::string kind;
    int occurrence;
    std::string fault;  // one of the fault names above
};

// "kind:occurrence:fault", as the simulated unit's settings write it; false
// when the text is not one.
bool ParseFault(const std::string& text, FrameFault& fault);

// One entry of the record, with what the host spelling leaves out: a box's
// caption and type, a frame's kind and fault, and where an image was written.
struct Step {
    enum class Type { Draw, Box, Frame, Sleep, Close, Destroy, Exit, Written, Output };
    explicit Step(Type t) : type(t) {}
    Type type;
    int y = 0;
    std::wstring text;  // a draw's text; the file's name for Written; standard output's line for Output
    Box box;
    std::string kind;
    Frame bytes;
    Frame reply;
    std::string fault;
    BYTE code = 0;               // a controller frame's code
    int sector = -1;             // an erase frame's sector
    std::uint32_t address = 0;   // a page program's address and data
    std::vector<BYTE> data;
    DWORD ms = 0;
    int status = 0;  // the exit code
};

// The files beside the program by name, whole (identifier, then payload).
using Files = std::map<std::wstring, std::vector<BYTE>>;

class Stream {
public:
    void Draw(int y, const std::wstring& text);
    void Box(const expected::Box& box);
    void Sleep(DWORD ms);
    // Sends a frame; true when the unit's reply accepts it.
    bool Send(Step frame);
    // Its text, if it has one, then the frame, echoed; resent once, then fatal.
    void Mode(BYTE code);
    void Speed();
    // The ready wait: queries until one is answered ready, at most 2000, a
    // failed one followed by its 10 ms pause; each bridge box once at most.
    void Ready();
    // The erase of the image's region, each sector idle at its first status
    // read, then every piece acknowledged, with the progress texts; false
    // (after its box) when the file cannot go to the unit.
    bool Image(const std::wstring& name);
    // The same for a payload of a known kind, as its file would give it.
    void Image(const std::string& id, const std::vector<BYTE>& payload);
    // A whole update of the files given. changed: the files as the writes
    // find them, when they changed after the check (none: as checked).
    void Update(const Files& files, const Files* changed = nullptr);
    // A whole update of a main image; parts[4] only for a "1A70" one.
    void Update(const std::string& mainId, const std::vector<BYTE>& main, const std::string* partIds = nullptr,
                const std::vector<BYTE>* parts = nullptr);

    // The unit: its faults, whether the bridge "2025" is attached, and
    // whether it opens once found (its kind 2 string, open and flush).
    std::vector<FrameFault> faults;
    bool connected = true;
    bool opens = true;
    // What an answered status read counts against the erase poll's bound:
    // the unit's round trip (the simulated unit's by default).
    DWORD roundTripMs = 1;

    std::vector<std::string> events;
    std::vector<Step> steps;
    std::optional<int> exitCode;  // none: the program stays up after the attempt

private:
    struct Stop {};  // a fatal stop ends the walk
    // The bridge boxes one wait has shown: a wait shows each once at most.
    using WaitShown = std::set<std::wstring>;
    // How one exchange ended for the program.
    enum class Exchanged { CallFailed, Unanswered, Refused, Accepted };
    // What fails of every library call from here on (a lasting fault).
    enum class Failing { Nothing, Everything, Writes, Checks };

    Exchanged Exchange(Step frame, WaitShown* wait);
    void BridgeBox(const expected::Box& box, WaitShown* wait);
    void Close();
    [[noreturn]] void Fatal(int code);
    void Command(const std::string& frameKind, BYTE code, const std::wstring& text, const expected::Box& failed,
                 int fatal);
    const Region* Check(const Files& files, const std::wstring& name);
    bool Erase(const Region& region);
    bool Program(const Region& region, const std::vector<BYTE>& payload);
    void Walk(const Files& files);
    void Push(Step step, const std::string& event);

    const Files* written_ = nullptr;  // the files as the writes find them
    std::map<std::string, int> sent_;
    Failing failing_ = Failing::Nothing;
};

}  // namespace expected
