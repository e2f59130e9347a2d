// Between the exported operations and the simulated unit.
#pragma once
#include <windows.h>

#include <mutex>

#include "sim/sim.h"

namespace sim::bridge {

std::recursive_mutex& Mutex();
// A frame the program writes: its kind, told once, and the fault set on it.
struct Written {
    FrameKind kind;
    Fault fault;
};
// Counts a frame the program writes; called before the write is entered,
// since a write that fails counts too.
Written CountWrite(const BYTE* bytes, DWORD length);
// false: an injected failure hits this call (failWrite: the frame's own).
bool Enter(Call call, bool failWrite = false);
DWORD DeviceCount();
bool DeviceString(DWORD index, char* buffer, DWORD kind);
bool Open(DWORD index, HANDLE* handle);
bool Valid(HANDLE handle);
void Close();
void Flush();
void Receive(const BYTE* bytes, DWORD length, const Written& written);
DWORD Waiting();
// A failing check costs its time in a busy wait as an empty one does, so a
// wait whose checks keep failing still ends at its bound.
void CheckFailed();
DWORD Take(BYTE* buffer, DWORD wanted);

}  // namespace sim::bridge
