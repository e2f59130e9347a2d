// Writes what the tests expect as JSON, each fact once under the table's own
// name (expected.h, stream.h), for the end-to-end suite, the trace reader's
// facts and the fuzz seeds (README.md):
//   export_expected table
//     the window, texts, boxes, modes, frames and their kinds, fault names,
//     regions, file names, pauses and bounds;
//   export_expected record DIR [--fault KIND:N:FAULT]... [--devices LIST]
//                   [--open ok|fails] [--round-trip-ms N] [--erase-ms N]
//                   [--program-ms N]
//     the ordered record of an update of the image files in DIR (by their
//     fixed names) on a unit with those faults (stream.h names them: on a
//     frame, or lasting, as a pulled cable) and serials, whose bridge
//     opens or not once found: its steps, its exit code, and its lower time
//     bound at that timing.
// A struct is an object under its members' names; a frame is its bytes in
// hex; a frame the table builds from an argument is given for argument 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "table/lower_bound.h"
#include "table/stream.h"

namespace ex = expected;
using Json = nlohmann::ordered_json;

namespace {

std::string Hex(const std::vector<BYTE>& bytes) {
    std::string out;
    char two[3];
    for (BYTE b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

Json BoxJson(const ex::Box& box) {
    return {{"text", ex::Narrow(box.text)}, {"caption", ex::Narrow(box.caption)}, {"type", box.type}};
}

template <typename T>
Json Texts(const T& texts) {
    Json out = Json::array();
    for (const std::wstring& text : texts) out.push_back(ex::Narrow(text));
    return out;
}

int Print(const Json& json) { return std::puts(json.dump(1).c_str()) < 0 ? 1 : 0; }

void Window(Json& t) {
    t["WindowTitle"] = ex::Narrow(ex::WindowTitle);
    t["WindowClass"] = ex::Narrow(ex::WindowClass);
    t["WindowWidth"] = ex::WindowWidth;
    t["WindowHeight"] = ex::WindowHeight;
    t["AboutTexts"] = Texts(ex::AboutTexts);
}

void Drawn(Json& t) {
    t["X"] = ex::X;
    t["LineStatus"] = ex::LineStatus;
    t["Intro"] = Json::array();
    for (const ex::Line& line : ex::Intro) t["Intro"].push_back({{"y", line.y}, {"text", ex::Narrow(line.text)}});
    t["Updating"] = ex::Narrow(ex::Updating);
    t["ProgressLead"] = ex::Narrow(ex::ProgressLead);
    t["WritingPart"] = Texts(ex::WritingPart);
    t["FatalTexts"] = Texts(ex::FatalTexts);  // by fatal code, from 0
    t["WrongId"] = ex::WrongId;
}

// Every box, by its name; a box about a file with %s where its name goes.
void Boxes(Json& t) {
    const std::pair<const char*, ex::Box> boxes[] = {
        {"SerialStringBox", ex::SerialStringBox},
        {"NotConnectedBox", ex::NotConnectedBox},
        {"OpenFailedBox", ex::OpenFailedBox},
        {"CloseFailedBox", ex::CloseFailedBox},
        {"SendFailedBox", ex::SendFailedBox},
        {"QueueFailedBox", ex::QueueFailedBox},
        {"ReadFailedBox", ex::ReadFailedBox},
        {"ModeFailedBox", ex::ModeFailedBox},
        {"SpeedFailedBox", ex::SpeedFailedBox},
        {"WriteEnableFailedBox", ex::WriteEnableFailedBox},
        {"SectorEraseFailedBox", ex::SectorEraseFailedBox},
        {"FlashWriteFailedBox", ex::FlashWriteFailedBox},
        {"FatalBox", ex::FatalBox},
        {"UpdateOkBox", ex::UpdateOkBox},
        {"FileMissingBox", ex::FileMissingBox(L"%s")},
        {"FileTooLargeBox", ex::FileTooLargeBox(L"%s")},
        {"FileUnreadableBox", ex::FileUnreadableBox(L"%s")},
        {"WrongIdBox", ex::WrongIdBox(L"%s")}};
    for (const auto& [name, box] : boxes) t[name] = BoxJson(box);
    t["FatalSpeed"] = ex::FatalSpeed;
    t["FatalMode"] = ex::FatalMode;
    t["FatalErase"] = ex::FatalErase;
    t["FatalImage"] = ex::FatalImage;
}

// The modes by their names, each with its code and the text drawn before it.
void Modes(Json& t) {
    const std::pair<const char*, BYTE> names[] = {
        {"Normal", ex::Normal}, {"Reset", ex::Reset}, {"Write", ex::Write}, {"Update", ex::Update},
        {"UpdateOk", ex::UpdateOk}};
    for (const auto& [name, code] : names)
        t["Modes"][name] = {{"code", code}, {"text", ex::Narrow(ex::ModeText(code))}};
}

// The frames with the replies that accept them, their kinds and the faults
// the simulated unit can put on them.
void Frames(Json& t) {
    t["ControllerFrame"] = Hex(ex::ControllerFrame(0));
    t["SpeedCode"] = ex::SpeedCode;
    t["ReadyQuery"] = Hex(ex::ReadyQuery);
    t["ReadyAnswer"] = Hex(ex::ReadyAnswer);
    t["WriteEnable"] = Hex(ex::WriteEnable);
    t["WriteEnableReply"] = ex::WriteEnableReply;
    t["EraseFrame"] = Hex(ex::EraseFrame(0));
    t["EraseReply"] = Json::array();  // by sector, every sector of the flash
    for (std::uint32_t sector = 0; sector < ex::FlashBytes / ex::SectorBytes; ++sector)
        t["EraseReply"].push_back(ex::EraseReply(static_cast<BYTE>(sector)));
    t["StatusRead"] = Hex(ex::StatusRead);
    t["StatusBusy"] = ex::StatusBusy;
    t["ProgramFrame"] = Hex(ex::ProgramFrame(0, nullptr, 0));
    t["ProgramAck"] = ex::ProgramAck;
    t["kind"] = {{"Mode", ex::kind::Mode},
                 {"Speed", ex::kind::Speed},
                 {"Ready", ex::kind::Ready},
                 {"WriteEnable", ex::kind::WriteEnable},
                 {"Erase", ex::kind::Erase},
                 {"Status", ex::kind::Status},
                 {"Program", ex::kind::Program},
                 {"Any", ex::kind::Any}};
    t["NoReply"] = ex::NoReply;
    t["WrongReply"] = ex::WrongReply;
    t["WriteFails"] = ex::WriteFails;
    t["BridgeLostAfter"] = ex::BridgeLostAfter;
    t["WritesFailAfter"] = ex::WritesFailAfter;
    t["ChecksFailAfter"] = ex::ChecksFailAfter;
    // The simulated unit's other words for a frame's fault, which its trace
    // of frames carries: none, and those no case configures.
    t["NoFault"] = frames::FaultName(frames::Fault::None);
    t["LateReply"] = frames::FaultName(frames::Fault::LateReply);
    t["ShortRead"] = frames::FaultName(frames::Fault::ShortRead);
}

void Flash(Json& t) {
    for (const ex::Region& r : ex::Regions)
        t["Regions"][r.id] = {{"base", r.base}, {"firstSector", r.firstSector}, {"sectorCount", r.sectorCount}};
    t["OsdId"] = ex::OsdId;
    t["SectorBytes"] = ex::SectorBytes;
    t["FlashBytes"] = ex::FlashBytes;
    t["MainImage"] = ex::Narrow(ex::MainImage);
    t["OsdParts"] = Texts(ex::OsdParts);
}

void Bridge(Json& t) {
    t["Serial"] = ex::Serial;
    t["OpenOrdinal"] = ex::OpenOrdinal;
    t["PauseMs"] = ex::PauseMs;
    t["ReadyPauseMs"] = ex::ReadyPauseMs;
    t["ErasePauseMs"] = ex::ErasePauseMs;
    t["StatusPauseMs"] = ex::StatusPauseMs;
    t["ReplyWindowMs"] = ex::ReplyWindowMs;
    t["EraseGiveUpMs"] = ex::EraseGiveUpMs;
    t["TraceItselfError"] = ex::TraceItselfError;
    t["TraceNoLibraryStatus"] = ex::TraceNoLibraryStatus;
}

int Table() {
    Json t = Json::object();
    Window(t);
    Drawn(t);
    Boxes(t);
    Modes(t);
    Frames(t);
    Flash(t);
    Bridge(t);
    return Print(t);
}

// One step of the record: its type by the enumerator's name and the members
// that type uses.
Json StepJson(const ex::Step& s) {
    using T = ex::Step::Type;
    switch (s.type) {
    case T::Draw:
        return {{"type", "Draw"}, {"y", s.y}, {"text", ex::Narrow(s.text)}};
    case T::Box:
        return {{"type", "Box"}, {"box", BoxJson(s.box)}};
    case T::Sleep:
        return {{"type", "Sleep"}, {"ms", s.ms}};
    case T::Close:
        return {{"type", "Close"}};
    case T::Destroy:
        return {{"type", "Destroy"}};
    case T::Exit:
        return {{"type", "Exit"}, {"status", s.status}};
    case T::Written:
        return {{"type", "Written"}, {"text", ex::Narrow(s.text)}};
    case T::Output:
        return {{"type", "Output"}, {"text", ex::Narrow(s.text)}};
    case T::Frame:
        break;
    }
    Json frame = {{"type", "Frame"}, {"kind", s.kind}, {"fault", s.fault}, {"code", s.code}};
    if (s.kind == ex::kind::Erase) frame["sector"] = s.sector;
    if (s.kind == ex::kind::Program) {
        frame["address"] = s.address;
        frame["data"] = Hex(s.data);
    }
    return frame;
}

bool ReadFile(const std::string& path, std::vector<BYTE>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int Usage() {
    std::fputs("usage: export_expected table | record DIR [--fault KIND:N:FAULT]... [--devices LIST] "
               "[--open ok|fails] [--round-trip-ms N] [--erase-ms N] [--program-ms N]\n", stderr);
    return 2;
}

int Record(int argc, char** argv) {
    ex::Stream stream;
    ex::Timing timing;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) return Usage();
        const std::string option = argv[i], value = argv[i + 1];
        ex::FrameFault fault;
        if (option == "--fault" && ex::ParseFault(value, fault)) {
            stream.faults.push_back(fault);
        } else if (option == "--open" && (value == "ok" || value == "fails")) {
            stream.opens = value == "ok";
        } else if (option == "--devices") {
            stream.connected = ("," + value + ",").find("," + ex::Serial + ",") != std::string::npos;
        } else if (option == "--round-trip-ms") {
            timing.roundTripMs = std::atof(value.c_str());
            stream.roundTripMs = static_cast<DWORD>(std::atol(value.c_str()));
        } else if (option == "--erase-ms") {
            timing.eraseMs = std::atof(value.c_str());
        } else if (option == "--program-ms") {
            timing.programMs = std::atof(value.c_str());
        } else {
            return Usage();
        }
    }
    ex::Files files;
    std::vector<std::wstring> names = {ex::MainImage};
    names.insert(names.end(), std::begin(ex::OsdParts), std::end(ex::OsdParts));
    for (const std::wstring& name : names) {
        std::vector<BYTE> bytes;
        if (ReadFile(std::string(argv[2]) + "/" + ex::Narrow(name), bytes)) files[name] = bytes;
    }
    stream.Update(files);
    const ex::LowerBound bound = ex::LowerBoundOf(stream.steps, timing);
    Json out;
    out["exitCode"] = stream.exitCode ? Json(*stream.exitCode) : Json(nullptr);
    out["bound"] = {{"ms", bound.ms},           {"commands", bound.commands},   {"pauses", bound.pauses},
                    {"eraseRuns", bound.eraseRuns}, {"sectors", bound.sectors}, {"programs", bound.programs}};
    out["steps"] = Json::array();
    for (const ex::Step& step : stream.steps) out["steps"].push_back(StepJson(step));
    return Print(out);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "table" && argc == 2) return Table();
    if (command == "record" && argc >= 3) return Record(argc, argv);
    return Usage();
}
