// From records to the file: the writer writes outside the lock, so calls go
// on while a write blocks, and what it cannot take in time is dropped and
// counted; a full disk and a writer stopped by the process's end leave only
// whole lines, none twice. When the writer wakes and what it drains.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trace/record.h"
#include "trace/spool.h"

namespace {

using trace::CallKind;
using trace::Given;
using trace::Null;

// The writer's timed turn, as the trace's format promises it.
const uint32_t TimedTurnMs = 250;

class MutexLock : public trace::Lock {
public:
    void Enter() override { mutex_.lock(); }
    void Leave() override { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// A file that writes at its position, as a file does. `room` bounds it like a
// full disk: a write past it puts what fits and fails. With `gated`, every
// write waits inside until the test opens the gate.
class FakeFile : public trace::FileLayer {
public:
    bool Write(const char* data, size_t size) override {
        if (duringWrite) {
            // Once, as calls that come while the writer writes.
            std::function<void()> calls = std::move(duringWrite);
            duringWrite = nullptr;
            calls();
        }
        std::unique_lock<std::mutex> hold(mutex_);
        inside_ = true;
        changed_.notify_all();
        changed_.wait(hold, [this] { return !gated_; });
        inside_ = false;
        size_t fits = position_ + size <= room ? size : room - position_;
        content_.replace(position_, std::min(fits, content_.size() - position_), data, fits);
        position_ += fits;
        return fits == size;
    }
    bool CutTo(uint64_t size) override {
        std::lock_guard<std::mutex> hold(mutex_);
        content_.resize(size);
        position_ = size;
        return true;
    }
    void Gate(bool closed) {
        std::lock_guard<std::mutex> hold(mutex_);
        gated_ = closed;
        changed_.notify_all();
    }
    // True once a write waits at the gate; false after 10 s.
    bool WaitInside() {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return inside_; });
    }
    bool Inside() {
        std::lock_guard<std::mutex> hold(mutex_);
        return inside_;
    }
    // Part of a write, as a write that the process's end stopped leaves it.
    void WritePart(const char* data, size_t size) {
        content_.replace(position_, std::min(size, content_.size() - position_), data, size);
        position_ += size;
    }
    std::string Content() {
        std::lock_guard<std::mutex> hold(mutex_);
        return content_;
    }
    size_t room = SIZE_MAX;
    std::function<void()> duringWrite;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool gated_ = false;
    bool inside_ = false;
    std::string content_;
    size_t position_ = 0;
};

// The writer's wake: counts the calls' wakes, and answers the writer's waits
// as the test says, noting how long each would have waited.
class FakeSignal : public trace::Signal {
public:
    void Wake() override { ++wakes; }
    bool Wait(uint32_t ms) override {
        waits.push_back(ms);
        return woken;
    }
    int wakes = 0;
    bool woken = true;  // the next wait: woken by a call, or timed out
    std::vector<uint32_t> waits;
};

// The library's parts as the trace library joins them, with buffers small
// enough to fill.
struct Library {
    explicit Library(size_t capacity)
        : first(capacity), second(capacity), spool(first.data(), second.data(), capacity), recorder(spool),
          writer(file) {}
    // A forwarded call's bookkeeping, as an export does it.
    void Call(uint64_t t) {
        lock.Enter();
        recorder.Count(trace::Call{t, 3, 7, 0, false}, Given(1));
        lock.Leave();
    }
    // A forwarded call of this kind with its bookkeeping, as an export does
    // it: a count, a close, or a check of handle 0x10 that finds nothing.
    void Keep(CallKind kind, uint64_t t, uint32_t status = 0) {
        const trace::Call call{t, 3, 7, status, false};
        trace::Book book(lock, recorder, spool, signal, status, kind);
        if (kind == CallKind::Close)
            recorder.Close(call, 0x10);
        else if (kind == CallKind::Check)
            recorder.Check(call, 0x10, Given(0), Given(0));
        else
            recorder.Count(call, Given(1));
    }
    void WriteAll() {
        while (trace::WriteTurn(lock, recorder, spool, writer, true)) {
        }
    }
    std::vector<char> first, second;
    MutexLock lock;
    FakeSignal signal;
    FakeFile file;
    trace::Spool spool;
    trace::Recorder recorder;
    trace::FileWriter writer;
};

std::string CountLine(uint64_t t, const std::string& dropped = "") {
    return "{\"op\":\"count\",\"t\":" + std::to_string(t) + ",\"dur\":3,\"th\":7,\"st\":0,\"count\":1" + dropped +
           "}\n";
}

// A run of one check as Library::Keep makes it.
std::string CheckLine(uint64_t t) {
    const std::string at = std::to_string(t);
    return "{\"op\":\"check\",\"t\":" + at +
           ",\"dur\":3,\"th\":7,\"st\":0,\"handle\":\"0x10\",\"waiting\":0,\"qstat\":0,\"n\":1,\"last\":" + at + "}\n";
}

// The "op" of each line.
std::vector<std::string> Ops(const std::string& lines) {
    std::vector<std::string> ops;
    const std::string key = "{\"op\":\"";
    for (size_t at = lines.find(key); at != std::string::npos; at = lines.find(key, at + 1)) {
        size_t from = at + key.size();
        ops.push_back(lines.substr(from, lines.find('"', from) - from));
    }
    return ops;
}

TEST(TraceSpool, CallsGoOnWhileTheWriteBlocksAndTheDroppedAreCounted) {
    const size_t lineSize = CountLine(10).size();  // every t below has two digits
    Library lib(3 * lineSize + lineSize / 2);
    lib.Call(10);
    lib.file.Gate(true);
    std::thread writerThread([&lib] { lib.WriteAll(); });
    ASSERT_TRUE(lib.file.WaitInside());
    // The writer holds the first buffer inside its write: three lines fill
    // the second, the next seven find no room.
    for (int t = 11; t <= 20; ++t) lib.Call(t);
    EXPECT_TRUE(lib.file.Inside()) << "the calls completed while the write was still blocked";
    EXPECT_EQ(lib.recorder.Dropped(), 7u);
    lib.file.Gate(false);
    writerThread.join();
    lib.Call(21);
    lib.WriteAll();
    trace::WriteAtEnd(lib.recorder, lib.spool, lib.writer, 99);
    EXPECT_EQ(lib.file.Content(), CountLine(10) + CountLine(11) + CountLine(12) + CountLine(13) +
                                      CountLine(21, ",\"dropped\":7") +
                                      "{\"op\":\"end\",\"t\":99,\"calls\":12,\"dropped\":7}\n");
}

// The writer is woken once when the filling buffer is half full, and again
// only for the next buffer.
TEST(TraceSpool, AHalfFullBufferWakesTheWriterOnce) {
    const size_t lineSize = CountLine(10).size();
    Library lib(4 * lineSize);
    std::vector<bool> wakes;
    for (int t = 10; t < 14; ++t) {
        lib.Call(t);
        wakes.push_back(lib.spool.ShouldWake());
    }
    lib.WriteAll();
    for (int t = 14; t < 17; ++t) {
        lib.Call(t);
        wakes.push_back(lib.spool.ShouldWake());
    }
    EXPECT_EQ(wakes, (std::vector<bool>{false, true, false, false, false, true, false}));
}

// A disk that fills in the middle of a line: the file is cut back to its
// last whole line and nothing more is written, the last record neither.
TEST(TraceSpool, AFullDiskLeavesOnlyWholeLines) {
    Library lib(1 << 12);
    lib.Call(10);
    lib.Call(11);
    lib.WriteAll();
    lib.file.room = 2 * CountLine(10).size() + 5;
    lib.Call(12);
    lib.WriteAll();
    EXPECT_TRUE(lib.writer.Stopped());
    lib.Call(13);
    lib.WriteAll();
    trace::WriteAtEnd(lib.recorder, lib.spool, lib.writer, 99);
    EXPECT_EQ(lib.file.Content(), CountLine(10) + CountLine(11));
}

// The process's end stops the writer thread wherever it is; the end writes
// every line once and whole.
TEST(TraceSpool, TheEndNeitherTearsNorRepeatsALine) {
    enum Stop { AfterTake, InsideTheWrite, AfterTheWrite, AfterWritten };
    for (Stop stop : {AfterTake, InsideTheWrite, AfterTheWrite, AfterWritten}) {
        SCOPED_TRACE(stop);
        Library lib(1 << 12);
        lib.Call(10);
        lib.WriteAll();
        lib.Call(11);
        lib.Call(12);
        // One turn of the writer, stopped at `stop`.
        const char* data;
        size_t size;
        ASSERT_TRUE(lib.spool.Take(lib.writer.Confirmed(), data, size));
        if (stop == InsideTheWrite) lib.file.WritePart(data, size - 7);
        if (stop >= AfterTheWrite) lib.writer.Put(data, size);
        if (stop == AfterWritten) lib.spool.Written();
        lib.Call(13);
        trace::WriteAtEnd(lib.recorder, lib.spool, lib.writer, 99);
        EXPECT_EQ(lib.file.Content(), CountLine(10) + CountLine(11) + CountLine(12) + CountLine(13) +
                                          "{\"op\":\"end\",\"t\":99,\"calls\":4}\n");
    }
}

// After a run of checks, each kind of call and outcome: whether the writer
// is woken for it, and which lines then wait for the writer. A call that
// failed or closed the bridge wakes it; a failing check wakes it for what
// came before, its own run staying open to join its repeats.
TEST(TraceSpool, ACallThatFailedOrClosedTheBridgeWakesTheWriter) {
    struct Case {
        const char* name;
        CallKind kind;
        uint32_t status;
        bool wakes;
        std::vector<std::string> waiting;
    };
    const Case cases[] = {
        {"a call that succeeds", CallKind::Plain, 0, false, {"check", "count"}},
        {"a call that fails", CallKind::Plain, 255, true, {"check", "count"}},
        {"a call that fails with another status", CallKind::Plain, 2, true, {"check", "count"}},
        {"a close", CallKind::Close, 0, true, {"check", "close"}},
        {"a close that fails", CallKind::Close, 255, true, {"check", "close"}},
        {"a check with the run's outcome", CallKind::Check, 0, false, {}},
        {"a check that fails", CallKind::Check, 255, true, {"check"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library lib(1 << 12);
        lib.Keep(CallKind::Check, 10);
        ASSERT_EQ(lib.signal.wakes, 0);
        lib.Keep(c.kind, 11, c.status);
        EXPECT_EQ(lib.signal.wakes, c.wakes ? 1 : 0);
        trace::WriteTurn(lib.lock, lib.recorder, lib.spool, lib.writer, false);  // a woken turn: runs stay open
        EXPECT_EQ(Ops(lib.file.Content()), c.waiting);
    }
}

// The half-full buffer wakes the writer once, also when a failure woke it
// at the same call; the next buffer wakes it again.
TEST(TraceSpool, AHalfFullBufferWakesTheWriterOnceWhateverElseWokeIt) {
    Library lib(4 * CountLine(10).size());
    std::vector<int> wakes;
    lib.Keep(CallKind::Plain, 10);
    wakes.push_back(lib.signal.wakes);
    lib.Keep(CallKind::Plain, 11, 255);  // fails, and fills half the buffer
    wakes.push_back(lib.signal.wakes);
    lib.Keep(CallKind::Plain, 12);
    wakes.push_back(lib.signal.wakes);
    lib.WriteAll();
    lib.Keep(CallKind::Plain, 13);
    wakes.push_back(lib.signal.wakes);
    lib.Keep(CallKind::Plain, 14);
    wakes.push_back(lib.signal.wakes);
    EXPECT_EQ(wakes, (std::vector<int>{0, 1, 1, 1, 2}));
}

// The start record tells what was loaded: the writer is woken for it at once.
TEST(TraceSpool, TheStartRecordWakesTheWriterAtOnce) {
    Library lib(1 << 12);
    trace::StartFacts facts;
    facts.utc = "2026-01-01T00:00:00.000Z";
    trace::RecordStart(lib.lock, lib.recorder, lib.signal, facts);
    EXPECT_EQ(lib.signal.wakes, 1);
    trace::WriteTurn(lib.lock, lib.recorder, lib.spool, lib.writer, false);
    EXPECT_EQ(Ops(lib.file.Content()), std::vector<std::string>{"start"});
}

// The writer waits for a call's wake or its timed turn. Every turn writes
// what waits, and goes on while lines came during its write; only the first
// turn after a timed wait ends a run of checks, so a long poll shows up as
// it goes but is not cut at every write.
TEST(TraceSpool, OnlyTheWritersTimedTurnEndsARunOfChecks) {
    Library lib(1 << 12);
    auto round = [&lib] { trace::WriterRound(lib.signal, lib.lock, lib.recorder, lib.spool, lib.writer); };
    lib.Keep(CallKind::Plain, 10);
    lib.Keep(CallKind::Check, 11);
    lib.signal.woken = true;
    round();
    EXPECT_EQ(lib.file.Content(), CountLine(10)) << "woken: the run of checks stays open";

    lib.signal.woken = false;
    round();
    EXPECT_EQ(lib.file.Content(), CountLine(10) + CheckLine(11)) << "timed out: the run ends";

    lib.Keep(CallKind::Plain, 20);
    lib.file.duringWrite = [&lib] {
        lib.Keep(CallKind::Plain, 21);
        lib.Keep(CallKind::Check, 22);
    };
    round();
    EXPECT_EQ(lib.file.Content(), CountLine(10) + CheckLine(11) + CountLine(20) + CountLine(21))
        << "the lines of the calls during the write go in a second turn, the run of checks stays open";

    EXPECT_EQ(lib.signal.waits, (std::vector<uint32_t>{TimedTurnMs, TimedTurnMs, TimedTurnMs}));
}

}  // namespace
