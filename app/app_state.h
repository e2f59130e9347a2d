// The program's one global record.
#pragma once
#include <windows.h>

const int WindowTextCapacity = 100;

// Every field starts as the process starts: empty, and no device open.
struct ProgramState {
    HINSTANCE Instance = nullptr;
    HWND MainWindow = nullptr;  // written once before the message loop, only read afterwards
    WCHAR WindowTitle[WindowTextCapacity] = {};
    WCHAR WindowClass[WindowTextCapacity] = {};
    HANDLE DeviceHandle = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE: no device open
    CRITICAL_SECTION DeviceLock = {};
    BOOL DeviceLockInitialised = FALSE;
    BYTE OsdPartsFlag = 0;    // set to 1 by an image that brings the OSD parts, never cleared
    WORD ReadyCountdown = 0;  // tries left in the ready poll
    LONG volatile UpdateRunning = 0;  // 1 while an update worker runs
    LONG volatile FatalStopBegun = 0;  // 1 from the start of a fatal stop: the process ends with 1
};

extern ProgramState AppState;
