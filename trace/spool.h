// The way from formatted lines to the trace file. The program's threads only
// add whole lines to a spool of two buffers, under the bookkeeping lock; the
// library's writer thread takes a full buffer and writes it outside the lock,
// so a slow disk never holds a forwarded call. When the writer wakes and what
// it drains is decided here too. Knows nothing of Windows: the lock, the
// file and the writer's wake come in as small interfaces, so the host tests
// them.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trace {

// When nothing wakes the writer sooner, it takes a timed turn after this
// long, which also ends a run of checks, so that a long poll shows up in the
// file as it goes.
const uint32_t FlushEveryMs = 250;

class Lock {
public:
    virtual void Enter() = 0;
    virtual void Leave() = 0;

protected:
    ~Lock() = default;
};

// The trace file as the writer sees it.
class FileLayer {
public:
    // True when all `size` bytes reached the file, after the last ones written.
    virtual bool Write(const char* data, size_t size) = 0;
    // The file ends after its first `size` bytes; the next write goes there.
    virtual bool CutTo(uint64_t size) = 0;

protected:
    ~FileLayer() = default;
};

// Two buffers of whole lines: one filling, the other (when taken) being
// written. Every member but the process end's runs under the lock. The
// process can stop the writer thread at any instruction, so each change of
// hands is one store, in an order that leaves no line in both places.
class Spool {
public:
    Spool(char* first, char* second, size_t capacity);

    // The whole line or, when the filling buffer has no room, nothing.
    bool Add(const char* data, size_t size);
    // True once when the filling buffer holds half its room or more: a
    // fast program fills it sooner than the writer's timed turn comes, and
    // the writer should take it now.
    bool ShouldWake();

    // The writer's side. Hands over the filling buffer when it holds lines
    // and no other is taken; `fileSize` is the length of the file the
    // writer has confirmed, where these lines will start.
    bool Take(uint64_t fileSize, const char*& data, size_t& size);
    void Written();

    // For the process end: the lines taken but perhaps not written (with
    // where they start in the file), and those not yet taken.
    bool Taken(const char*& data, size_t& size, uint64_t& at) const;
    void Filling(const char*& data, size_t& size) const;

private:
    char* buffers_[2];
    size_t capacity_;
    std::atomic<size_t> used_[2];
    std::atomic<int> filling_{0};
    std::atomic<int> taken_{-1};  // the buffer the writer holds, or -1
    bool woken_ = false;  // ShouldWake said so for the filling buffer
    uint64_t takenAt_ = 0;
};

// Writes whole lines and knows how much of the file is confirmed: always up
// to the end of a line. A write that fails or reaches the disk only in part
// (a full disk) cuts the file back to that length and ends the writing.
class FileWriter {
public:
    explicit FileWriter(FileLayer& file) : file_(file) {}
    bool Put(const char* data, size_t size);
    // Cuts the file back to `size`; a later Put writes from there.
    void RestartAt(uint64_t size);
    uint64_t Confirmed() const { return confirmed_; }
    bool Stopped() const { return stopped_; }

private:
    FileLayer& file_;
    std::atomic<uint64_t> confirmed_{0};
    std::atomic<bool> stopped_{false};
};

// Wakes the writer thread (on Windows, the event it waits on).
class Waker {
public:
    virtual void Wake() = 0;

protected:
    ~Waker() = default;
};

// The writer thread's side of the same wake.
class Signal : public Waker {
public:
    // True when woken, false when `ms` passed first.
    virtual bool Wait(uint32_t ms) = 0;

protected:
    ~Signal() = default;
};

class Recorder;
struct StartFacts;

// What a call is, for what its record asks of the writer.
enum class CallKind { Plain, Close, Check };

// One call's bookkeeping, for the scope in which its record is made: holds
// the lock while the line is formatted and handed to the spool, and at its
// end (also when the record throws) wakes the writer when the spool has
// filled half a buffer, and when the call failed or closed the bridge: those
// lines are what a support engineer needs even from a process that dies
// next, so the run of checks before them ends too. A failing check's own
// run stays open to join its repeats (a program that polls a failing queue
// would write a line per call); what came before it goes out.
class Book {
public:
    Book(Lock& lock, Recorder& recorder, Spool& spool, Waker& waker, uint32_t status, CallKind kind);
    ~Book();
    Book(const Book&) = delete;
    Book& operator=(const Book&) = delete;

private:
    Lock& lock_;
    Recorder& recorder_;
    Spool& spool_;
    Waker& waker_;
    bool drain_;
    bool wake_;
};

// The first record, under the lock; the writer is woken for it at once, as
// it tells what was loaded. Nothing is woken when it throws.
void RecordStart(Lock& lock, Recorder& recorder, Waker& waker, const StartFacts& facts);

// One turn of the writer thread: ends a run of checks when asked (the timed
// flush), takes the lines waiting and writes them outside the lock. False
// when there was nothing to write.
bool WriteTurn(Lock& lock, Recorder& recorder, Spool& spool, FileWriter& writer, bool endRun);

// The same turn in its two halves, for a writer that is kept waiting inside
// its write while the calls go on: TakeTurn hands over the lines waiting
// (false when there are none), FinishTurn writes them and gives the buffer back.
struct Turn {
    const char* data = nullptr;
    size_t size = 0;
};
bool TakeTurn(Lock& lock, Recorder& recorder, Spool& spool, FileWriter& writer, bool endRun, Turn& turn);
void FinishTurn(Lock& lock, Spool& spool, FileWriter& writer, const Turn& turn);

// One round of the writer thread: it waits until a call wakes it or its
// timed turn comes (FlushEveryMs), then takes turns until no lines wait.
// Only the first turn after a timed wait ends the run of checks.
void WriterRound(Signal& signal, Lock& lock, Recorder& recorder, Spool& spool, FileWriter& writer);

// The process end, with no lock (a stopped thread may hold it) and no
// allocation: the writer thread may have stopped anywhere, inside a write
// too. The file is cut back to where the lines it held last start, and they
// are written again from there, then the rest and the last record: no line
// torn, none twice.
void WriteAtEnd(Recorder& recorder, Spool& spool, FileWriter& writer, uint64_t t);

}  // namespace trace
