// The eight operations as the bridge library exports them. Each records the
// arguments it was given, so tests can hold them against what the utility
// must pass.
#include "device/bridge.h"
#include "sim/unit.h"

namespace {
// The statuses these exports return: zero for success, 0xFF when an injected failure or a refused
// request stops the call, and 0x01 when the handle does not name the open device.
const BridgeStatus Ok = 0;
const BridgeStatus Failed = 0xFF;
const BridgeStatus InvalidHandle = 0x01;

// Only the operation and handle are set; the rest starts zeroed, so fields an operation does not
// use read as zero or false, and Enter fills in the number and failure.
sim::Call With(BridgeOp op, HANDLE handle = nullptr) {
    sim::Call call{};
    call.op = op;
    call.handle = handle;
    return call;
}
}  // namespace

using sim::bridge::Enter;
using Guard = std::lock_guard<std::recursive_mutex>;

extern "C" {

BridgeStatus WINAPI BridgeCountDevices(DWORD* deviceCount) {
    // Each export holds the unit's recursive mutex for the whole call, so its record and its
    // effect on the unit are never interleaved with another thread's call.
    Guard guard(sim::bridge::Mutex());
    sim::Call call = With(BridgeOp::CountDevices);
    call.outGiven = deviceCount != nullptr;
    // A failing count may still leave a count behind: only the status tells.
    bool ok = Enter(call);
    // With failedCountWrites set, as by default, a failed count still writes the device count, so
    // the program must go by the status and not by the count.
    if (deviceCount && (ok || sim::CurrentSettings().failedCountWrites))
        *deviceCount = sim::bridge::DeviceCount();
    return ok ? Ok : Failed;
}

BridgeStatus WINAPI BridgeGetDeviceString(DWORD deviceIndex, void* buffer, DWORD kind) {
    Guard guard(sim::bridge::Mutex());
    sim::Call call = With(BridgeOp::GetDeviceString);
    call.index = deviceIndex;
    call.kind = kind;
    call.outGiven = buffer != nullptr;
    // The buffer's last byte is read before anything is written into it, so a test sees what the
    // program left there.
    if (buffer) call.lastByte = static_cast<const BYTE*>(buffer)[BridgeStringSize - 1];
    if (!Enter(call)) return Failed;
    return sim::bridge::DeviceString(deviceIndex, static_cast<char*>(buffer), kind) ? Ok : Failed;
}

BridgeStatus WINAPI BridgeOpen(DWORD deviceIndex, HANDLE* handle) {
    Guard guard(sim::bridge::Mutex());
    sim::Call call = With(BridgeOp::Open);
    call.index = deviceIndex;
    call.outGiven = handle != nullptr;
    if (!Enter(call)) return Failed;
    // Open refuses an index past the attached devices, or any open while a device is already open.
    return sim::bridge::Open(deviceIndex, handle) ? Ok : Failed;
}

BridgeStatus WINAPI BridgeClose(HANDLE handle) {
    Guard guard(sim::bridge::Mutex());
    // Entering comes before the handle check: an injected failure returns Failed even for a bad
    // handle, and a bad handle returns InvalidHandle without closing anything.
    if (!Enter(With(BridgeOp::Close, handle))) return Failed;
    if (!sim::bridge::Valid(handle)) return InvalidHandle;
    sim::bridge::Close();
    return Ok;
}

BridgeStatus WINAPI BridgeRead(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* last) {
    Guard guard(sim::bridge::Mutex());
    sim::Call call = With(BridgeOp::Read, handle);
    call.length = bytesToRead;
    call.lastNull = last == nullptr;
    call.outGiven = buffer != nullptr && bytesRead != nullptr;
    if (!Enter(call)) return Failed;
    if (!sim::bridge::Valid(handle)) return InvalidHandle;
    *bytesRead = sim::bridge::Take(static_cast<BYTE*>(buffer), bytesToRead);
    return Ok;
}

BridgeStatus WINAPI BridgeWrite(HANDLE handle, void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* last) {
    Guard guard(sim::bridge::Mutex());
    sim::Call call = With(BridgeOp::Write, handle);
    call.length = bytesToWrite;
    call.lastNull = last == nullptr;
    call.outGiven = buffer != nullptr && bytesWritten != nullptr;
    // The frame counts whether or not its write goes through, so that a
    // fault names the frames as the program sends them.
    const BYTE* frame = static_cast<const BYTE*>(buffer);
    // Classifying and counting the frame advances the per-kind occurrence counters; a null buffer
    // is Unknown with no fault and counts nothing.
    const sim::bridge::Written written = frame ? sim::bridge::CountWrite(frame, bytesToWrite)
                                               : sim::bridge::Written{sim::FrameKind::Unknown, sim::Fault::None};
    // A frame fault of WriteFails makes this call fail, so the unit never receives the frame,
    // though its occurrence has already been counted.
    if (!Enter(call, written.fault == sim::Fault::WriteFails)) return Failed;
    if (!sim::bridge::Valid(handle)) return InvalidHandle;
    sim::bridge::Receive(frame, bytesToWrite, written);
    *bytesWritten = bytesToWrite;
    return Ok;
}

BridgeStatus WINAPI BridgeFlush(HANDLE handle, DWORD flushTransmit, DWORD flushReceive) {
    Guard guard(sim::bridge::Mutex());
    sim::Call call = With(BridgeOp::Flush, handle);
    call.flags[0] = flushTransmit;
    call.flags[1] = flushReceive;
    if (!Enter(call)) return Failed;
    if (!sim::bridge::Valid(handle)) return InvalidHandle;
    // Every queued reply is dropped whatever the two flags say; the flags are only recorded.
    sim::bridge::Flush();
    return Ok;
}

BridgeStatus WINAPI BridgeCheckRxQueue(HANDLE handle, DWORD* bytesWaiting, DWORD* queueStatus) {
    Guard guard(sim::bridge::Mutex());
    sim::Call call = With(BridgeOp::CheckRxQueue, handle);
    call.outGiven = bytesWaiting != nullptr && queueStatus != nullptr;
    if (!Enter(call)) {
        // A failed check is noted as an empty one, so a following empty check at the same time
        // counts as a busy wait and reports Idle.
        sim::bridge::CheckFailed();
        return Failed;
    }
    if (!sim::bridge::Valid(handle)) return InvalidHandle;
    *bytesWaiting = sim::bridge::Waiting();
    *queueStatus = 0;
    return Ok;
}

}  // extern "C"
