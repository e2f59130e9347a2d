// Makes traces as the trace library writes them while a slow disk holds up
// its writer. The product runs a whole "1A70" update on the host against the
// simulated unit; every library call it makes is recorded by the trace
// library's own recorder and spool, whose writer takes its lines at the
// moments its thread would (woken by a failure, a close or a half-full
// buffer, else every 250 ms) and, for a write begun inside the stalled
// stretch, keeps them for the time given before it can take the next. The
// same calls go into a second trace whose writer never waits: what the
// stalled trace lost is where the two differ. With --lose-bridge-after,
// every call after the reply to the first frame that begins with those
// bytes fails, as when the cable is pulled or the unit loses power.
//
//   make_gap_trace STALLED WHOLE [--folder DIR] [--main-size N] [--part-size N]
//                  [--buffer BYTES] [--stall FROM_US:TO_US] [--write-ms N]
//                  [--box-ms N] [--lose-bridge-after HEX]
//
// The image files are written into DIR (default: a new temporary folder,
// removed afterwards) as make_images writes them. --box-ms: how long the
// user takes to dismiss each message box. Times are the trace's own, in
// microseconds from the first call. Prints how the run ended and the counts.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "device/bridge.h"
#include "platform/host_events.h"
#include "platform/host_platform.h"
#include "sim/host_environment.h"
#include "sim/sample_images.h"
#include "sim/sim.h"
#include "table/expected.h"
#include "tests/support/program_state.h"
#include "tests/support/samples.h"
#include "trace/bridge_calls.h"
#include "trace/record.h"
#include "trace/spool.h"
#include "update/update_worker.h"

// The simulated unit's operations, under the names the linker gives them
// when the product's calls are routed through the wrappers below.
extern "C" {
BridgeStatus WINAPI __real_BridgeCountDevices(DWORD* deviceCount);
BridgeStatus WINAPI __real_BridgeGetDeviceString(DWORD deviceIndex, void* buffer, DWORD kind);
BridgeStatus WINAPI __real_BridgeOpen(DWORD deviceIndex, HANDLE* handle);
BridgeStatus WINAPI __real_BridgeClose(HANDLE handle);
BridgeStatus WINAPI __real_BridgeRead(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                                      void* overlapped);
BridgeStatus WINAPI __real_BridgeWrite(HANDLE handle, void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                                       void* overlapped);
BridgeStatus WINAPI __real_BridgeFlush(HANDLE handle, DWORD flushTransmit, DWORD flushReceive);
BridgeStatus WINAPI __real_BridgeCheckRxQueue(HANDLE handle, DWORD* bytesWaiting, DWORD* queueStatus);
}

namespace {

using trace::CallKind;

const uint64_t FlushEveryUs = uint64_t{trace::FlushEveryMs} * 1000;  // the writer's timed turn
const uint32_t WorkerThread = 4242;
const BridgeStatus LostStatus = 0xFF;
const DWORD HungAfterMs = 24u * 3600 * 1000;  // virtual time: a run this long is a hang

struct Options {
    std::string stalledPath, wholePath, folder;
    size_t mainSize = 64 * 1024;
    size_t partSize = 2100;
    size_t buffer = 16 * 1024;
    uint64_t stallFrom = 0, stallTo = 0;
    uint64_t writeMs = 4000;
    DWORD boxMs = 0;
    std::vector<unsigned char> loseAfter;
};

class NoLock : public trace::Lock {
public:
    void Enter() override {}
    void Leave() override {}
};

// A file in memory that writes at its position, as a file does.
class MemoryFile : public trace::FileLayer {
public:
    bool Write(const char* data, size_t size) override {
        content.replace(position_, std::min(size, content.size() - position_), data, size);
        position_ += size;
        return true;
    }
    bool CutTo(uint64_t size) override {
        content.resize(size);
        position_ = size;
        return true;
    }
    std::string content;

private:
    size_t position_ = 0;
};

// Notes that a call or the start record woke the writer.
class NoteWake : public trace::Waker {
public:
    void Wake() override { woken = true; }
    bool woken = false;
};

// The trace library's parts as it joins them.
struct Library {
    explicit Library(size_t capacity)
        : first(capacity), second(capacity), spool(first.data(), second.data(), capacity), recorder(spool),
          writer(file) {}
    std::vector<char> first, second;
    NoLock lock;
    NoteWake wake;
    MemoryFile file;
    trace::Spool spool;
    trace::Recorder recorder;
    trace::FileWriter writer;
};

// Both traces, and the stalled one's writer thread played out on the
// program's clock: its doings between two calls are done at the second.
class Generator {
public:
    explicit Generator(const Options& o) : o_(o), stalled_(o.buffer), whole_(8 << 20) {}

    // The time of a call about to be made, the writer's doings up to it done.
    uint64_t Before() {
        Start();
        uint64_t now = uint64_t{host::Now()} * 1000 - origin_;
        last_ = calls_++ == 0 || now > last_ ? now : last_ + 2;  // one microsecond each, apart
        Advance(last_);
        return last_;
    }

    // Records one call into both traces as the library's export does
    // (trace::Book); the stalled trace's writer notes when it was woken.
    template <typename Record>
    void Keep(const trace::Call& call, trace::CallKind kind, Record record) {
        for (Library* lib : {&stalled_, &whole_}) {
            trace::Book book(lib->lock, lib->recorder, lib->spool, lib->wake, call.status, kind);
            record(lib->recorder, call);
        }
        FlushWhole();
        if (WokenNow()) wokenAt_ = call.t + call.dur;
    }

    bool Lost() const { return lost_; }

    // The lost bridge: armed by the frame, in effect after its reply's read.
    void Wrote(const unsigned char* bytes, DWORD length) {
        const std::vector<unsigned char>& lead = o_.loseAfter;
        if (!lead.empty() && !armed_ && length >= lead.size() && std::memcmp(bytes, lead.data(), lead.size()) == 0)
            armed_ = true;
    }
    void Read() {
        if (armed_) lost_ = true;
    }

    // The process's end: the writer stopped wherever it was, and the end
    // written by the library's own process end.
    void End() {
        uint64_t t = Before();
        trace::WriteAtEnd(whole_.recorder, whole_.spool, whole_.writer, t);
        trace::WriteAtEnd(stalled_.recorder, stalled_.spool, stalled_.writer, t);
    }

    const std::string& Stalled() const { return stalled_.file.content; }
    const std::string& Whole() const { return whole_.file.content; }
    uint64_t Calls() const { return stalled_.recorder.Calls(); }
    uint64_t Dropped() const { return stalled_.recorder.Dropped(); }

private:
    void Start() {
        if (started_) return;
        started_ = true;
        origin_ = uint64_t{host::Now()} * 1000;
        trace::StartFacts facts;
        facts.utc = "2026-01-01T00:00:00.000Z";
        facts.windows = "10.0.19045";
        facts.bits = 64;
        facts.qpcHz = 1000000;
        facts.program.path = "C:\\Sorvik\\SorvikFpgaUpdate.exe";
        facts.maker.path = "C:\\Sorvik\\SiUSBXp-maker.dll";
        trace::RecordStart(stalled_.lock, stalled_.recorder, stalled_.wake, facts);
        trace::RecordStart(whole_.lock, whole_.recorder, whole_.wake, facts);
        FlushWhole();
        if (WokenNow()) wokenAt_ = 0;
    }

    // The stalled trace's writer was woken since the last time asked.
    bool WokenNow() {
        if (!stalled_.wake.woken) return false;
        stalled_.wake.woken = false;
        woken_ = true;
        return true;
    }

    void FlushWhole() {
        while (trace::WriteTurn(whole_.lock, whole_.recorder, whole_.spool, whole_.writer, false)) {
        }
    }

    // The writer takes what waits at `at`; a write begun in the stalled
    // stretch keeps the buffer for the time given.
    bool Begin(uint64_t at, bool endRun) {
        if (endRun) {
            whole_.recorder.Drain();  // the same runs in both traces
            FlushWhole();
        }
        if (!trace::TakeTurn(stalled_.lock, stalled_.recorder, stalled_.spool, stalled_.writer, endRun, turn_))
            return false;
        writing_ = true;
        doneAt_ = at + (o_.stallFrom <= at && at < o_.stallTo ? o_.writeMs * 1000 : 0);
        return true;
    }

    // The writer thread's loop: a turn after each wake or timeout, and
    // further turns while there are lines to take.
    void Advance(uint64_t now) {
        for (;;) {
            if (writing_) {
                if (now < doneAt_) return;
                trace::FinishTurn(stalled_.lock, stalled_.spool, stalled_.writer, turn_);
                writing_ = false;
                waitFrom_ = doneAt_;
                if (Begin(doneAt_, false)) continue;
                timerAt_ = waitFrom_ + FlushEveryUs;
            }
            if (woken_) {
                woken_ = false;
                uint64_t at = wokenAt_ > waitFrom_ ? wokenAt_ : waitFrom_;
                waitFrom_ = at;
                timerAt_ = at + FlushEveryUs;
                Begin(at, false);
                continue;
            }
            if (now < timerAt_) return;
            uint64_t at = timerAt_;
            waitFrom_ = at;
            timerAt_ = at + FlushEveryUs;
            if (Begin(at, true)) continue;
            // Nothing came since: the timeouts up to now find nothing either.
            while (timerAt_ <= now) timerAt_ += FlushEveryUs;
        }
    }

    const Options& o_;
    Library stalled_, whole_;
    bool started_ = false;
    uint64_t origin_ = 0, last_ = 0, calls_ = 0;
    bool writing_ = false;
    trace::Turn turn_;
    uint64_t doneAt_ = 0, waitFrom_ = 0, timerAt_ = FlushEveryUs;
    bool woken_ = false;
    uint64_t wokenAt_ = 0;
    bool armed_ = false, lost_ = false;
};

Generator* generator = nullptr;

// One call: forwarded to the simulated unit unless the bridge is lost (a
// lost bridge's call fails at once, in a millisecond of its own), then recorded.
template <typename Real, typename Record>
BridgeStatus Forward(trace::CallKind kind, Real real, Record record) {
    Generator& g = *generator;
    uint64_t t = g.Before();
    BridgeStatus status = LostStatus;
    if (g.Lost())
        host::Idle();
    else
        status = real();
    g.Keep(trace::Call{t, 1, WorkerThread, status, false}, kind, record);
    return status;
}

}  // namespace

extern "C" {

BridgeStatus WINAPI __wrap_BridgeCountDevices(DWORD* deviceCount) {
    return Forward(CallKind::Plain, [&] { return __real_BridgeCountDevices(deviceCount); },
                   [&](trace::Recorder& r, const trace::Call& c) { trace::RecordCount(r, c, deviceCount); });
}

BridgeStatus WINAPI __wrap_BridgeGetDeviceString(DWORD deviceIndex, void* buffer, DWORD kind) {
    return Forward(CallKind::Plain, [&] { return __real_BridgeGetDeviceString(deviceIndex, buffer, kind); },
                   [&](trace::Recorder& r, const trace::Call& c) {
                       trace::RecordString(r, c, deviceIndex, buffer, kind);
                   });
}

BridgeStatus WINAPI __wrap_BridgeOpen(DWORD deviceIndex, HANDLE* handle) {
    return Forward(CallKind::Plain, [&] { return __real_BridgeOpen(deviceIndex, handle); },
                   [&](trace::Recorder& r, const trace::Call& c) { trace::RecordOpen(r, c, deviceIndex, handle); });
}

BridgeStatus WINAPI __wrap_BridgeClose(HANDLE handle) {
    return Forward(CallKind::Close, [&] { return __real_BridgeClose(handle); },
                   [&](trace::Recorder& r, const trace::Call& c) { trace::RecordClose(r, c, handle); });
}

BridgeStatus WINAPI __wrap_BridgeRead(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                                      void* overlapped) {
    BridgeStatus status = Forward(
        CallKind::Plain, [&] { return __real_BridgeRead(handle, buffer, bytesToRead, bytesRead, overlapped); },
        [&](trace::Recorder& r, const trace::Call& c) {
            trace::RecordRead(r, c, handle, buffer, bytesToRead, bytesRead, overlapped);
        });
    generator->Read();
    return status;
}

BridgeStatus WINAPI __wrap_BridgeWrite(HANDLE handle, void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                                       void* overlapped) {
    BridgeStatus status = Forward(
        CallKind::Plain, [&] { return __real_BridgeWrite(handle, buffer, bytesToWrite, bytesWritten, overlapped); },
        [&](trace::Recorder& r, const trace::Call& c) {
            trace::RecordWrite(r, c, handle, buffer, bytesToWrite, bytesWritten, overlapped);
        });
    generator->Wrote(trace::Bytes(buffer), bytesToWrite);
    return status;
}

BridgeStatus WINAPI __wrap_BridgeFlush(HANDLE handle, DWORD flushTransmit, DWORD flushReceive) {
    return Forward(CallKind::Plain, [&] { return __real_BridgeFlush(handle, flushTransmit, flushReceive); },
                   [&](trace::Recorder& r, const trace::Call& c) {
                       trace::RecordFlush(r, c, handle, flushTransmit, flushReceive);
                   });
}

BridgeStatus WINAPI __wrap_BridgeCheckRxQueue(HANDLE handle, DWORD* bytesWaiting, DWORD* queueStatus) {
    return Forward(CallKind::Check, [&] { return __real_BridgeCheckRxQueue(handle, bytesWaiting, queueStatus); },
                   [&](trace::Recorder& r, const trace::Call& c) {
                       trace::RecordCheck(r, c, handle, bytesWaiting, queueStatus);
                   });
}

}  // extern "C"

namespace {

bool Number(const char* text, uint64_t& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    return *text && !*end;
}

bool Hex(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.empty() || text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t byte = 0;
        if (!Number(("0x" + text.substr(i, 2)).c_str(), byte)) return false;
        bytes.push_back(static_cast<unsigned char>(byte));
    }
    return true;
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "make_gap_trace: %s\nusage: make_gap_trace STALLED WHOLE [--folder DIR] [--main-size N] "
                 "[--part-size N] [--buffer BYTES] [--stall FROM_US:TO_US] [--write-ms N] [--box-ms N] "
                 "[--lose-bridge-after HEX]\n",
                 why);
    return 2;
}

bool Parse(int argc, char** argv, Options& o, std::string& why) {
    if (argc < 3) {
        why = "two output files needed";
        return false;
    }
    o.stalledPath = argv[1];
    o.wholePath = argv[2];
    for (int i = 3; i < argc; i += 2) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            why = option + " needs a value";
            return false;
        }
        std::string value = argv[i + 1];
        uint64_t n = 0, m = 0;
        size_t colon = value.find(':');
        bool ok = true;
        if (option == "--folder") {
            o.folder = value;
        } else if (option == "--main-size" && (ok = Number(value.c_str(), n))) {
            o.mainSize = n;
        } else if (option == "--part-size" && (ok = Number(value.c_str(), n))) {
            o.partSize = n;
        } else if (option == "--buffer" && (ok = Number(value.c_str(), n) && n >= 1024)) {
            o.buffer = n;
        } else if (option == "--write-ms" && (ok = Number(value.c_str(), n))) {
            o.writeMs = n;
        } else if (option == "--box-ms" && (ok = Number(value.c_str(), n) && n < HungAfterMs)) {
            o.boxMs = static_cast<DWORD>(n);
        } else if (option == "--stall" && (ok = colon != std::string::npos &&
                                                Number(value.substr(0, colon).c_str(), n) &&
                                                Number(value.substr(colon + 1).c_str(), m))) {
            o.stallFrom = n;
            o.stallTo = m;
        } else if (option == "--lose-bridge-after" && (ok = Hex(value, o.loseAfter))) {
        } else {
            why = ok ? "unknown option " + option : "a bad value for " + option + ": " + value;
            return false;
        }
    }
    return true;
}

// The image files as make_images writes them: seeds 1 to 5, the parts of the tests' sample kinds.
bool WriteImages(const Options& o) {
    bool ok = sim::WriteFileBytes(expected::Narrow(expected::MainImage),
                                  sim::ImageBytes(expected::OsdId, sim::SamplePayload(1, o.mainSize)));
    for (int part = 0; part < 4; ++part)
        ok = sim::WriteFileBytes(expected::Narrow(expected::OsdParts[part]),
                                 sim::ImageBytes(samples::PartIds[part], sim::SamplePayload(2 + part, o.partSize))) &&
             ok;
    return ok;
}

bool Save(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

// An absolute path, as the run changes into the images' folder.
std::string Absolute(const std::string& path, const std::string& here) {
    return !path.empty() && path[0] == '/' ? path : here + "/" + path;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string why;
    if (!Parse(argc, argv, o, why)) return Usage(why.c_str());
    char here[4096];
    if (!getcwd(here, sizeof here)) return Usage("no working folder");
    o.stalledPath = Absolute(o.stalledPath, here);
    o.wholePath = Absolute(o.wholePath, here);
    bool temporary = o.folder.empty();
    char pattern[] = "/tmp/make-gap-trace-XXXXXX";
    if (temporary && !mkdtemp(pattern)) return Usage("cannot make a temporary folder");
    std::string folder = temporary ? std::string(pattern) : o.folder;
    if (chdir(folder.c_str()) != 0) return Usage(("cannot enter " + folder).c_str());
    if (!WriteImages(o)) return Usage(("cannot write the image files into " + folder).c_str());

    host::Reset();
    ResetProgramState();
    host::SetTimeLimit(HungAfterMs);
    sim::Settings settings;
    settings.eraseMs = 20;
    sim::Configure(settings, &sim::HostEnvironment());
    // The user reads each box before dismissing it.
    host::SetInterfaceHook([&o](const std::string& event) {
        if (host::Tagged(event, host::BoxTag)) host::SetClock(host::Now() + o.boxMs);
    });
    Generator g(o);
    generator = &g;
    AppState.UpdateRunning = 1;
    std::optional<int> exitCode;
    try {
        exitCode = host::RunTrappingExit([] { UpdateWorker(nullptr); });
    } catch (const host::TimeLimit&) {
        std::fprintf(stderr, "make_gap_trace: the update ran past %u ms of its clock: hung\n", HungAfterMs);
        return 1;
    }
    g.End();
    if (chdir(here) != 0) return Usage("cannot return to the working folder");
    if (temporary && std::system(("rm -rf '" + folder + "'").c_str()) != 0)
        std::fprintf(stderr, "make_gap_trace: cannot remove %s\n", folder.c_str());
    if (!Save(o.stalledPath, g.Stalled()) || !Save(o.wholePath, g.Whole())) {
        std::fprintf(stderr, "make_gap_trace: cannot write the traces\n");
        return 1;
    }
    std::printf("exit code %d; %llu calls, %llu records dropped\n", exitCode ? *exitCode : 0,
                static_cast<unsigned long long>(g.Calls()), static_cast<unsigned long long>(g.Dropped()));
    return 0;
}
