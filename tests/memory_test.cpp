// The most memory our code holds at once during a whole "1A70" update with
// its four parts: at most the largest payload and 64 KiB. The writer holds
// one image's payload while it programs it; a second copy, images held
// together, or anything else that grows with the images shows here.
//
// This program replaces the global operator new and delete: every block
// notes whether our code asked for it. What the simulated unit and the host
// layer keep of the run (every frame, call, drawing and pause) is not ours:
// the calls into them that keep something are linked through the wrappers
// below (tests/CMakeLists.txt names them to the linker), which mark their
// time. A call that keeps something but is not wrapped counts as ours, so
// the figure can come out too high, never too low.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "device/bridge.h"
#include "tests/support/fixture.h"
#include "tests/support/samples.h"
#include "update/update_worker.h"

namespace {

thread_local int outside = 0;  // > 0 while a wrapped call runs
std::size_t liveOurs = 0;
std::size_t peakOurs = 0;

// Every block carries its size, whose top bit tells that our code asked for
// it, and the distance back to the start of the block (for aligned blocks).
struct Header {
    std::size_t sizeAndOwner;
    std::size_t offset;
};
const std::size_t OursBit = ~(~std::size_t{0} >> 1);

void* Track(void* block, std::size_t offset, std::size_t size) {
    Header* header = reinterpret_cast<Header*>(static_cast<char*>(block) + offset) - 1;
    const bool ours = outside == 0;
    header->sizeAndOwner = size | (ours ? OursBit : 0);
    header->offset = offset;
    if (ours) {
        liveOurs += size;
        if (liveOurs > peakOurs) peakOurs = liveOurs;
    }
    return header + 1;
}

void* Allocate(std::size_t size, std::size_t alignment) {
    const std::size_t offset = alignment > sizeof(Header) ? alignment : sizeof(Header);
    void* block = alignment > alignof(std::max_align_t)
                      ? std::aligned_alloc(alignment, (offset + size + alignment - 1) / alignment * alignment)
                      : std::malloc(offset + size);
    return block ? Track(block, offset, size) : nullptr;
}

void Release(void* pointer) {
    if (!pointer) return;
    Header* header = static_cast<Header*>(pointer) - 1;
    if (header->sizeAndOwner & OursBit) liveOurs -= header->sizeAndOwner & ~OursBit;
    std::free(static_cast<char*>(pointer) - header->offset);
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
    void* p = Allocate(size, alignment);
    if (!p) throw std::bad_alloc();
    return p;
}

// The highest rise of our bytes from here on.
void StartPeak() { peakOurs = liveOurs; }
std::size_t PeakRise(std::size_t from) { return peakOurs - from; }

}  // namespace

// Every form, as the sanitizers' runtimes replace every form too.
void* operator new(std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return AllocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

// The linker sends the calls to __wrap_NAME; __real_NAME is the call itself.
// Each runs with its allocations marked as not ours.
#define NOT_OURS(Result, name, parameters, arguments) \
    extern "C" Result __real_##name parameters;       \
    extern "C" Result __wrap_##name parameters {      \
        ++outside;                                    \
        struct Back {                                 \
            ~Back() { --outside; }                    \
        } back;                                       \
        return __real_##name arguments;               \
    }

// The simulated unit: its record of every call and frame.
NOT_OURS(BridgeStatus WINAPI, BridgeCountDevices, (DWORD * count), (count))
NOT_OURS(BridgeStatus WINAPI, BridgeGetDeviceString, (DWORD index, void* buffer, DWORD kind), (index, buffer, kind))
NOT_OURS(BridgeStatus WINAPI, BridgeOpen, (DWORD index, HANDLE* handle), (index, handle))
NOT_OURS(BridgeStatus WINAPI, BridgeClose, (HANDLE handle), (handle))
NOT_OURS(BridgeStatus WINAPI, BridgeRead, (HANDLE h, void* buffer, DWORD ask, DWORD* got, void* last),
         (h, buffer, ask, got, last))
NOT_OURS(BridgeStatus WINAPI, BridgeWrite, (HANDLE h, void* buffer, DWORD length, DWORD* written, void* last),
         (h, buffer, length, written, last))
NOT_OURS(BridgeStatus WINAPI, BridgeFlush, (HANDLE h, DWORD transmit, DWORD receive), (h, transmit, receive))
NOT_OURS(BridgeStatus WINAPI, BridgeCheckRxQueue, (HANDLE h, DWORD* waiting, DWORD* status), (h, waiting, status))
// The host layer: its record of every drawing, box, pause, message and lock.
NOT_OURS(BOOL, TextOutW, (HDC dc, int x, int y, LPCWSTR text, int count), (dc, x, y, text, count))
NOT_OURS(int, MessageBoxW, (HWND owner, LPCWSTR text, LPCWSTR caption, UINT type), (owner, text, caption, type))
NOT_OURS(void, Sleep, (DWORD ms), (ms))
NOT_OURS(BOOL, PostMessageW, (HWND window, UINT message, WPARAM w, LPARAM l), (window, message, w, l))
NOT_OURS(void, InitializeCriticalSection, (CRITICAL_SECTION * section), (section))

namespace {

namespace ex = expected;

class Memory : public UnitTest {};

// The instrument itself: a block our code asks for counts, what the host
// layer keeps of a long run of pauses does not.
TEST_F(Memory, CountsWhatOurCodeAsksForAndNotWhatTheLayersBelowKeep) {
    const std::size_t from = liveOurs;
    StartPeak();
    for (int i = 0; i < 20000; ++i) Sleep(1);
    EXPECT_EQ(PeakRise(from), 0u) << "the host layer's record of the pauses counted as ours";
    {
        std::vector<char> ours(100000);
        EXPECT_GE(PeakRise(from), ours.size());
    }
    EXPECT_EQ(liveOurs, from);
}

TEST_F(Memory, AWhole1A70UpdateHoldsAtMostItsLargestPayloadAnd64KiB) {
    const FullSet set = MakeFullSet();
    Attach();
    host::SetTimeLimit(10 * 60 * 1000);  // a hang in virtual time ends here

    const std::size_t from = liveOurs;
    StartPeak();
    std::optional<int> exit;
    ASSERT_NO_THROW(exit = host::RunTrappingExit([] { UpdateWorker(nullptr); }));
    const std::size_t peak = PeakRise(from);
    ASSERT_EQ(exit, std::nullopt);
    EXPECT_EQ(BoxesShown(), std::vector<ex::Box>{ex::UpdateOkBox});

    const std::size_t budget = samples::FullMain.size + 64 * samples::KiB;
    EXPECT_LE(peak, budget) << peak << " bytes at most, against " << budget;
    RecordProperty("peak_bytes", static_cast<int>(peak));

    ExpectFullSetWritten(set);  // the figure only counts when the update did its work
}

}  // namespace
