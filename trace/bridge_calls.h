// Each bridge operation's call as its record holds it: the export's own
// arguments handed to the recorder. The trace library's exports and
// make_gap_trace both record through these, so the two write alike.
#pragma once
#include <cstdint>

#include "device/bridge.h"
#include "trace/record.h"

namespace trace {

// A null out-pointer is recorded as Null, not as a value, so a record tells an absent argument
// apart from one that held zero.
inline Out OutOf(const DWORD* value) { return value ? Given(*value) : Null(); }
// Records the pointer's own address, never what it points at; only null is told apart, as Null.
inline Out PointerOf(const void* value) { return value ? Given(reinterpret_cast<uintptr_t>(value)) : Null(); }
// The handle's bits as an integer, so a stale or invalid handle is still recorded as the number it
// was.
inline uint64_t HandleValue(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }
// Hands the recorder the caller's own buffer; nothing is copied here.
inline const unsigned char* Bytes(const void* buffer) { return static_cast<const unsigned char*>(buffer); }

inline void RecordCount(Recorder& r, const Call& call, const DWORD* deviceCount) {
    r.Count(call, OutOf(deviceCount));
}

inline void RecordString(Recorder& r, const Call& call, DWORD deviceIndex, const void* buffer, DWORD kind) {
    r.String(call, deviceIndex, kind, Bytes(buffer));
}

inline void RecordOpen(Recorder& r, const Call& call, DWORD deviceIndex, const HANDLE* handle) {
    // Records the handle held at the out-pointer when recording happens; make_gap_trace's Forward
    // records after the real call returns.
    r.Open(call, deviceIndex, handle ? Given(HandleValue(*handle)) : Null());
}

inline void RecordClose(Recorder& r, const Call& call, HANDLE handle) { r.Close(call, HandleValue(handle)); }

inline void RecordRead(Recorder& r, const Call& call, HANDLE handle, const void* buffer, DWORD bytesToRead,
                       const DWORD* bytesRead, const void* overlapped) {
    // Both the asked count and the count got are kept, so a short read shows in the record.
    r.Read(call, HandleValue(handle), Bytes(buffer), bytesToRead, OutOf(bytesRead), PointerOf(overlapped));
}

inline void RecordWrite(Recorder& r, const Call& call, HANDLE handle, const void* buffer, DWORD bytesToWrite,
                        const DWORD* bytesWritten, const void* overlapped) {
    r.Write(call, HandleValue(handle), Bytes(buffer), bytesToWrite, OutOf(bytesWritten), PointerOf(overlapped));
}

inline void RecordFlush(Recorder& r, const Call& call, HANDLE handle, DWORD flushTransmit, DWORD flushReceive) {
    r.Flush(call, HandleValue(handle), flushTransmit, flushReceive);
}

inline void RecordCheck(Recorder& r, const Call& call, HANDLE handle, const DWORD* bytesWaiting,
                        const DWORD* queueStatus) {
    r.Check(call, HandleValue(handle), OutOf(bytesWaiting), OutOf(queueStatus));
}

}  // namespace trace
