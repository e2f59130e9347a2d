#include "app/app_state.h"
#include "app/status_display.h"
#include "app/texts.h"
#include "device/bridge_call.h"
#include "device/device_link.h"

static const DWORD ReplyWindowMs = 2000;
static const WORD ReadyTries = 2000;
static const DWORD ReadyPauseMs = 10;
// Far more than the late replies that can wait: one reply of one or two bytes.
static const DWORD DiscardCapacity = 256;
// The ready query is a controller frame; the unit answers with the command
// and 01 when it is ready.
static const BYTE ReadyCommand = 0xDA;
static const ControllerFrame ReadyQuery = MakeControllerFrame(ReadyCommand);
static const BYTE ReadyAnswer[2] = {ReadyCommand, 0x01};

// The steps below are shared by the command exchange and the waits; each
// shows its own box when the library call fails and then yields false. wait
// is the record of the wait a step belongs to, null outside a wait.

// Outside a wait every failure shows its box; within one, only the first of its kind.
static void ShowStepFailure(WaitBoxes* wait, bool WaitBoxes::*shown, const WCHAR* text) {
    if (wait != nullptr) {
        if (wait->*shown) return;
        wait->*shown = true;
    }
    ShowBridgeError(text);
}

// One receive-queue check; false (after its box) when the call fails.
static bool CheckQueue(DWORD* waiting, WaitBoxes* wait) {
    DWORD queueStatus = 0;
    BridgeStatus status =
        LockedBridgeCall([&] { return BridgeCheckRxQueue(AppState.DeviceHandle, waiting, &queueStatus); });
    if (status != 0) ShowStepFailure(wait, &WaitBoxes::queueShown, BoxQueueFailed);
    return status == 0;
}

// One read; false (after its box) when the call fails.
static bool ReadBytes(BYTE* buffer, DWORD length, DWORD* bytesRead, WaitBoxes* wait) {
    *bytesRead = 0;
    BridgeStatus status =
        LockedBridgeCall([&] { return BridgeRead(AppState.DeviceHandle, buffer, length, bytesRead, nullptr); });
    if (status != 0) ShowStepFailure(wait, &WaitBoxes::readShown, BoxReadFailed);
    return status == 0;
}

// A reply that came after an earlier exchange gave up would otherwise be read
// as the answer to this command, and every reply after it one frame late.
static bool DiscardLateReplies(WaitBoxes* wait) {
    DWORD waiting = 0;
    if (!CheckQueue(&waiting, wait)) return false;
    if (waiting == 0) return true;
    BYTE dropped[DiscardCapacity];
    DWORD bytesRead = 0;
    return ReadBytes(dropped, waiting < sizeof dropped ? waiting : sizeof dropped, &bytesRead, wait);
}

static bool SendFrame(const BYTE* frame, DWORD length, WaitBoxes* wait) {
    DWORD bytesWritten = 0;
    BridgeStatus status = LockedBridgeCall([&] {
        return BridgeWrite(AppState.DeviceHandle, const_cast<BYTE*>(frame), length, &bytesWritten, nullptr);
    });
    if (status != 0) {
        ShowStepFailure(wait, &WaitBoxes::sendShown, BoxSendFailed);
        return false;
    }
    return true;
}

// Busy-polls the receive queue until a byte waits or the window has passed.
// A failed check is shown and remembered, but the waiting goes on; within a
// wait its box comes once, however often the check fails.
static bool AwaitReply(WaitBoxes* wait) {
    DWORD waiting = 0;
    bool checkFailed = false;
    DWORD start = GetTickCount();
    while (waiting == 0 && GetTickCount() - start < ReplyWindowMs) {
        if (!CheckQueue(&waiting, wait)) checkFailed = true;
    }
    return !checkFailed && waiting != 0;
}

// Reads the full reply length, however many bytes the queue reported; a
// short read is shown but left to the caller to judge.
static bool ReadReply(BYTE* reply, DWORD length, DWORD* bytesRead, WaitBoxes* wait) {
    if (!ReadBytes(reply, length, bytesRead, wait)) return false;
    if (*bytesRead != length) ShowStatus(TextShortRead, LineStatus);
    return true;
}

// One request and its reply. The reply buffer is meaningful only after 1.
static bool RequestReply(BYTE* reply, const BYTE* command, DWORD replyLength,
                         DWORD commandLength, DWORD* bytesRead, WaitBoxes* wait) {
    if (AppState.DeviceHandle == INVALID_HANDLE_VALUE) return false;
    return DiscardLateReplies(wait) && SendFrame(command, commandLength, wait) && AwaitReply(wait) &&
           ReadReply(reply, replyLength, bytesRead, wait);
}

static BOOL Exchange(BYTE* reply, const BYTE* command, DWORD replyLength, DWORD commandLength, WaitBoxes* wait) {
    DWORD bytesRead = 0;
    if (!RequestReply(reply, command, replyLength, commandLength, &bytesRead, wait)) return FALSE;
    // No byte at all would leave the caller judging a byte of an earlier reply.
    return bytesRead != 0 || replyLength == 0;
}

BOOL ExchangeCommand(BYTE* reply, const BYTE* command, DWORD replyLength, DWORD commandLength) {
    return Exchange(reply, command, replyLength, commandLength, nullptr);
}

BOOL ExchangeInWait(BYTE* reply, const BYTE* command, DWORD replyLength, DWORD commandLength, WaitBoxes& shown) {
    return Exchange(reply, command, replyLength, commandLength, &shown);
}

// Unlike the exchange, a failed step spends one try, and the reply is tested here.
BOOL WaitDeviceReady() {
    BYTE reply[2] = {0, 0};  // tested whole even after a short read
    WaitBoxes shown;
    AppState.ReadyCountdown = ReadyTries;
    for (;;) {
        DWORD bytesRead = 0;
        if (RequestReply(reply, ReadyQuery.bytes, sizeof reply, sizeof ReadyQuery.bytes, &bytesRead, &shown) &&
            reply[0] == ReadyAnswer[0] && reply[1] == ReadyAnswer[1])
            return TRUE;
        Sleep(ReadyPauseMs);
        if (--AppState.ReadyCountdown == 0) return FALSE;
    }
}
