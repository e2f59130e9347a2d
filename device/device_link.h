// The one connection to the USB bridge, the fatal stop, and the exchange of
// command frames with the unit's controller.
#pragma once
#include <windows.h>

// Finds the first bridge whose serial string is exactly "2025", opens and
// flushes it. DeviceHandle stays INVALID_HANDLE_VALUE when none was opened;
// a bridge found but not opened says so in a box of its own.
void OpenDevice();
void CloseDevice();

// The fatal stop's codes; FatalTexts holds each one's text.
enum FatalCode : BYTE {
    FatalSpiSpeed = 1,        // the SPI speed selection failed
    FatalSelectFlash = 2,     // raised by nothing
    FatalBoot = 3,            // raised by nothing
    FatalFlashRead = 4,       // raised by nothing
    FatalWrite = 5,           // an FPGA mode command failed
    FatalChipErase = 6,       // the sector erase of an image failed
    FatalChipWrite = 7,       // writing an image file failed
    FatalChipEraseWide = 8,   // raised by nothing; code 6's words with one blank more
};
const BYTE FirstFatalCode = FatalSpiSpeed;
const BYTE LastFatalCode = FatalChipEraseWide;

// A code from FirstFatalCode to LastFatalCode: draws the code's text, closes
// the bridge, asks for the main window's destruction and ends the process
// with exit code 1. Any other code returns at once.
void FatalStop(BYTE code);

// The exit code for an end of the process that the window's destruction
// brings: 1 once a fatal stop has begun, whichever thread ends the process.
int ProcessExitCode(int quitCode);

// A controller frame: the header 01 01, then one command of the unit's
// controller. The modes, the speed selection and the ready query are such
// frames; the flash's status read begins with the same two bytes, which mean
// something else there.
const DWORD ControllerFrameLength = 3;
struct ControllerFrame {
    BYTE bytes[ControllerFrameLength];
};
constexpr ControllerFrame MakeControllerFrame(BYTE command) {
    return {{0x01, 0x01, command}};
}

// Sends one frame and reads a reply of replyLength bytes; 1 for success.
// Every failing library call shows its box.
BOOL ExchangeCommand(BYTE* reply, const BYTE* command, DWORD replyLength, DWORD commandLength);

// The bridge boxes that one wait for the unit has shown. A wait shows each of
// them once at most: a pulled cable fails every try alike, and a box for every
// try would hold the user clicking OK until the wait ran out.
struct WaitBoxes {
    bool sendShown = false;
    bool queueShown = false;
    bool readShown = false;
};

// ExchangeCommand as one try of a wait: a failing library call shows its box
// only when this wait has not shown that box yet.
BOOL ExchangeInWait(BYTE* reply, const BYTE* command, DWORD replyLength, DWORD commandLength, WaitBoxes& shown);

// Asks the unit whether it is ready, at most 2000 times; 1 when it answered so.
// One wait: each bridge box comes once at most.
BOOL WaitDeviceReady();
