/*
 * Stands in for the Windows calls the program makes, so tests can run it without a real window or
 * timer, and records what it does. Every call works on one process-wide State guarded by a single
 * mutex: a virtual millisecond clock, the drawn screen, message boxes, ordered events,
 * critical-section bookkeeping and lock-rule violations. Hooks are copied under the mutex and run
 * after it is released, so a test playing the interface thread can call back in. Link-time wraps
 * of fputs and exit put standard output and process exit into the same event stream. Tests call
 * Reset before a run and read the records through the accessors.
 */
#include "platform/host_platform.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace host {
namespace {

// Draws are laid out from this x: x = 14 lands at column 4, and any x at or below 10 lands at
// column 0.
const int StatusX = 10;

// One entry per CRITICAL_SECTION, indexed by its Id; owner means something only while held is
// true.
struct LockState {
    bool alive = false;
    bool held = false;
    std::thread::id owner;
};

struct State {
    std::mutex mutex;
    DWORD clock = 1000;
    std::vector<Draw> draws;
    std::map<int, std::wstring> screen;
    std::vector<Box> boxes;
    std::vector<std::string> events;
    std::vector<std::string> violations;
    // A section whose Id is still 0 looks up this entry, whose alive is false, so using it is
    // reported rather than indexing out of range.
    std::vector<LockState> locks{LockState{}};  // index 0: never initialised
    int destroyRequests = 0;
    int openDrawingContexts = 0;
    std::function<void(const std::string&)> interfaceHook;  // see SetInterfaceHook
    std::function<void(const std::string&)> fileOpenHook;   // see SetFileOpenHook
    std::set<std::string> imageFiles;  // every file HostOpenFile opened, by its real path
    // The clock value when SetTimeLimit ran; the limit is measured from here, not from Reset.
    DWORD limitStart = 0;
    DWORD limit = 0;
};

State& S() {
    static State state;
    return state;
}

// Enter minus Leave calls on this thread, across every section; NoteBridgeCall expects exactly 1,
// and draws, sleeps and boxes expect 0.
thread_local int heldByThisThread = 0;
// Nesting depth of RunTrappingExit on this thread; __wrap_exit throws only while this is positive.
thread_local int exitTraps = 0;

// Pushes without locking, so every caller must already hold S().mutex.
void Violation(const std::string& what) {
    S().violations.push_back(what);
}

// Caller holds S().mutex.
void CheckNoLockHeld(const char* what) {
    if (heldByThisThread != 0) Violation(std::string("lock held across ") + what);
}

using Hook = std::function<void(const std::string&)>;

// How many of this process's descriptors refer to one of these files: the
// product closes its streams out of our sight, the system still sees them.
int OpenDescriptorsOn(const std::set<std::string>& files) {
    int open = 0;
    DIR* descriptors = opendir("/proc/self/fd");
    if (!descriptors) return -1;  // no count: never taken for "none open"
    while (const dirent* entry = readdir(descriptors)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not end the text with a NUL, so the string is built from the returned
        // length; entries such as "." and ".." fail and are skipped.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && files.count(std::string(target, static_cast<std::size_t>(length)))) ++open;
    }
    closedir(descriptors);
    return open;
}

// Caller does not hold S().mutex: the hook may call back into this layer.
void RunHook(Hook State::*which, const std::string& argument) {
    Hook hook;
    {
        std::lock_guard<std::mutex> guard(S().mutex);
        // Copied under the lock so that a hook which resets or replaces itself does not destroy
        // the function while it runs.
        hook = S().*which;
    }
    if (hook) hook(argument);
}

}  // namespace

void SetFileOpenHook(std::function<void(const std::string& path)> hook) {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().fileOpenHook = std::move(hook);
}

void SetInterfaceHook(std::function<void(const std::string& event)> hook) {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().interfaceHook = std::move(hook);
}

DWORD Now() {
    std::lock_guard<std::mutex> guard(S().mutex);
    return S().clock;
}

void SetClock(DWORD milliseconds) {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().clock = milliseconds;
}

void CheckTimeLimit() {
    // Caller holds S().mutex. Unsigned subtraction survives clock wrap: with limitStart 1000 and
    // limit 500, clock 1500 passes and 1501 throws.
    if (S().limit != 0 && S().clock - S().limitStart > S().limit) throw TimeLimit{};
}

void SetTimeLimit(DWORD milliseconds) {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().limitStart = S().clock;
    S().limit = milliseconds;
}

void Idle() {
    std::lock_guard<std::mutex> guard(S().mutex);
    // Each empty queue check costs exactly 1 ms, so a busy wait always reaches the time limit.
    ++S().clock;
    CheckTimeLimit();
}

std::vector<Draw> Draws() {
    std::lock_guard<std::mutex> guard(S().mutex);
    return S().draws;
}

std::wstring ScreenCells(int y) {
    std::lock_guard<std::mutex> guard(S().mutex);
    auto line = S().screen.find(y);
    return line == S().screen.end() ? std::wstring() : line->second;
}

std::wstring ScreenText(int y) {
    std::wstring cells = ScreenCells(y);
    // On an all-blank or empty line find_last_not_of gives npos, npos + 1 wraps to 0, and the
    // result is empty.
    cells.erase(cells.find_last_not_of(L' ') + 1);
    return cells;
}

int OpenDrawingContexts() {
    std::lock_guard<std::mutex> guard(S().mutex);
    return S().openDrawingContexts;
}

std::vector<Box> Boxes() {
    std::lock_guard<std::mutex> guard(S().mutex);
    return S().boxes;
}

int DestroyRequests() {
    std::lock_guard<std::mutex> guard(S().mutex);
    return S().destroyRequests;
}

void NoteBridgeCall(int ordinal) {
    std::lock_guard<std::mutex> guard(S().mutex);
    // Both zero locks and two or more locks are reported; the call itself is not stopped.
    if (heldByThisThread != 1)
        Violation("bridge call " + std::to_string(ordinal) + " with " +
                  std::to_string(heldByThisThread) + " locks held");
}

std::vector<std::string> LockViolations() {
    std::lock_guard<std::mutex> guard(S().mutex);
    return S().violations;
}

int LocksAlive() {
    std::lock_guard<std::mutex> guard(S().mutex);
    int alive = 0;
    for (const LockState& lock : S().locks) alive += lock.alive ? 1 : 0;
    return alive;
}

std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(S().mutex);
    return S().events;
}

void NoteEvent(const std::string& event) {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().events.push_back(event);
}

std::optional<int> RunTrappingExit(const std::function<void()>& body) {
    // Every path out, whether return, caught exit or other exception, undoes this increment, so an
    // exit after the trap ends reaches the real exit.
    ++exitTraps;
    try {
        body();
    } catch (const ProcessExit& exit) {
        --exitTraps;
        return exit.code;
    } catch (...) {
        --exitTraps;
        throw;
    }
    --exitTraps;
    return std::nullopt;
}

// Violations, lock table, open drawing contexts, hooks, opened files and the time limit stay as
// they are.
void ClearRecords() {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().draws.clear();
    S().screen.clear();
    S().boxes.clear();
    S().events.clear();
    S().destroyRequests = 0;
}

void Reset(DWORD startTime) {
    std::lock_guard<std::mutex> guard(S().mutex);
    State& s = S();
    s.clock = startTime;
    s.draws.clear();
    s.screen.clear();
    s.boxes.clear();
    s.events.clear();
    s.violations.clear();
    // Drops every section: any CRITICAL_SECTION from before must be initialised again, or its
    // lookups with at() throw.
    s.locks.assign(1, LockState{});
    s.destroyRequests = 0;
    s.openDrawingContexts = 0;
    s.interfaceHook = nullptr;
    s.fileOpenHook = nullptr;
    s.imageFiles.clear();
    s.limit = 0;
    // Only the calling thread's count is cleared; other threads keep theirs.
    heldByThisThread = 0;
}

}  // namespace host

using host::S;

HDC GetDC(HWND window) {
    std::lock_guard<std::mutex> guard(S().mutex);
    ++S().openDrawingContexts;
    // Any non-null value serves: the recorded screen is the window's only surface.
    return reinterpret_cast<HDC>(window ? window : reinterpret_cast<HWND>(1));
}

int ReleaseDC(HWND, HDC) {
    std::lock_guard<std::mutex> guard(S().mutex);
    // An unmatched release is reported and leaves the count at 0 instead of going negative.
    if (S().openDrawingContexts == 0) {
        host::Violation("a drawing context given back that was not taken");
        return 0;
    }
    --S().openDrawingContexts;
    return 1;
}

BOOL TextOutW(HDC, int x, int y, LPCWSTR text, int count) {
    std::lock_guard<std::mutex> guard(S().mutex);
    host::CheckNoLockHeld("a draw");
    std::wstring drawn(text, text + count);
    S().draws.push_back({x, y, drawn});
    S().events.push_back(host::DrawEvent(y, drawn));
    std::wstring& line = S().screen[y];
    // Line "abc" with "XY" drawn at x = 12 gives column 2; the line is padded to "abc " and then
    // overwritten to "abXY".
    std::size_t column = static_cast<std::size_t>(x > host::StatusX ? x - host::StatusX : 0);
    if (line.size() < column + drawn.size()) line.resize(column + drawn.size(), L' ');
    line.replace(column, drawn.size(), drawn);
    return TRUE;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    const std::string event = host::BoxEvent(text);
    {
        std::lock_guard<std::mutex> guard(S().mutex);
        host::CheckNoLockHeld("a message box");
        // Counted as the box comes up, to show which image files were still open then; -1 if /proc
        // could not be read.
        const int openImageFiles = host::OpenDescriptorsOn(S().imageFiles);
        S().boxes.push_back({text, caption, type, S().clock, owner, openImageFiles});
        S().events.push_back(event);
    }
    host::RunHook(&host::State::interfaceHook, event);
    // Every box is answered OK at once, whatever buttons its type asks for.
    return IDOK;
}

BOOL PostMessageW(HWND, UINT message, WPARAM, LPARAM) {
    // Only WM_CLOSE is recorded; every other message is dropped and reported as posted.
    if (message != WM_CLOSE) return TRUE;
    {
        std::lock_guard<std::mutex> guard(S().mutex);
        ++S().destroyRequests;
        S().events.push_back(host::DestroyEvent);
    }
    host::RunHook(&host::State::interfaceHook, host::DestroyEvent);
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    std::lock_guard<std::mutex> guard(S().mutex);
    host::CheckNoLockHeld("a sleep");
    S().clock += milliseconds;
    // Recorded before the limit check, so the sleep that crosses the limit still appears among the
    // events.
    S().events.push_back(host::SleepEvent(milliseconds));
    host::CheckTimeLimit();
}

DWORD GetTickCount() {
    return host::Now();
}

void InitializeCriticalSection(CRITICAL_SECTION* section) {
    std::lock_guard<std::mutex> guard(S().mutex);
    // Reinitialising a live section is reported, but it still gets a fresh Id and its old entry
    // stays alive.
    if (section->Id != 0 && S().locks[section->Id].alive) host::Violation("lock initialised twice");
    section->Id = static_cast<int>(S().locks.size());
    S().locks.push_back({true, false, {}});
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
    std::lock_guard<std::mutex> guard(S().mutex);
    host::LockState& lock = S().locks.at(section->Id);
    if (!lock.alive) host::Violation("lock taken while not initialised");
    if (lock.held && lock.owner == std::this_thread::get_id()) host::Violation("lock taken twice");
    // Also fires when the same lock is taken twice on one thread; in every case the lock is still
    // marked held and counted.
    if (host::heldByThisThread != 0) host::Violation("a second lock taken");
    lock.held = true;
    lock.owner = std::this_thread::get_id();
    ++host::heldByThisThread;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
    std::lock_guard<std::mutex> guard(S().mutex);
    host::LockState& lock = S().locks.at(section->Id);
    if (!lock.held || lock.owner != std::this_thread::get_id())
        host::Violation("lock released but not held");
    lock.held = false;
    --host::heldByThisThread;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
    std::lock_guard<std::mutex> guard(S().mutex);
    host::LockState& lock = S().locks.at(section->Id);
    if (!lock.alive) host::Violation("lock deleted while not initialised");
    if (lock.held) host::Violation("lock deleted while held");
    lock.alive = false;
}

LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* target, LONG value, LONG comparand) {
    // On failure comparand is overwritten with the current value, on success it already equals it,
    // so the prior value is always returned.
    __atomic_compare_exchange_n(target, &comparand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

void HostOpenFile(std::ifstream& stream, LPCWSTR name, std::ios::openmode mode) {
    // Image names are plain ASCII; wider characters are carried as UTF-8.
    std::string narrow;
    for (const wchar_t* c = name; *c; ++c) {
        std::uint32_t code = static_cast<std::uint32_t>(*c);
        if (code < 0x80) {
            narrow += static_cast<char>(code);
        } else if (code < 0x800) {
            narrow += static_cast<char>(0xC0 | (code >> 6));
            narrow += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            narrow += static_cast<char>(0xE0 | (code >> 12));
            narrow += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    stream.open(narrow, mode);
    if (!stream.is_open()) return;
    // The resolved path is in the same form that /proc/self/fd links show, so OpenDescriptorsOn
    // can match it; the hook still gets the name as given.
    if (char* real = realpath(narrow.c_str(), nullptr)) {
        std::lock_guard<std::mutex> guard(S().mutex);
        S().imageFiles.insert(real);
        free(real);
    }
    host::RunHook(&host::State::fileOpenHook, narrow);
}

// Standard output, wrapped at link time (-Wl,--wrap=fputs): what the product
// writes there becomes an event in its place among the boxes and draws, and
// still goes out. GoogleTest prints its own lines with printf, and its fputs
// calls write to its report files and standard error.
extern "C" int __real_fputs(const char* text, FILE* stream);
extern "C" int __wrap_fputs(const char* text, FILE* stream) {
    if (stream == stdout) {
        std::lock_guard<std::mutex> guard(S().mutex);
        // Recorded under the lock, while the real write happens after the lock is released.
        S().events.push_back(host::OutputEvent(text));
    }
    return __real_fputs(text, stream);
}

// The standard library's exit, wrapped at link time (-Wl,--wrap=exit).
extern "C" [[noreturn]] void __real_exit(int code);
extern "C" [[noreturn]] void __wrap_exit(int code) {
    if (host::exitTraps > 0) {
        {
            std::lock_guard<std::mutex> guard(S().mutex);
            S().events.push_back(host::ExitEvent(code));
        }
        // The event is recorded before the throw, so Events shows the exit in its place even
        // though the process goes on.
        throw host::ProcessExit{code};
    }
    __real_exit(code);
}
