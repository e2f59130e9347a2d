#include "app/status_display.h"
#include "app/texts.h"
#include "device/device_link.h"
#include "flash/flash_programming.h"

// One controller frame; the unit echoes the code. One retransmission, with
// no pause. The retransmit text follows it whatever its outcome, on purpose:
// it tells that the first try went unanswered, which is worth seeing even
// when the second got through.
static BOOL SendControllerCommand(BYTE code, const WCHAR* text, const WCHAR* retransmitText,
                                  const WCHAR* failureBox) {
    const ControllerFrame frame = MakeControllerFrame(code);
    BYTE echo = 0;
    if (text) ShowStatus(text, LineStatus);
    if (ExchangeCommand(&echo, frame.bytes, 1, sizeof frame.bytes) == 1 && echo == code) return TRUE;
    bool echoed = ExchangeCommand(&echo, frame.bytes, 1, sizeof frame.bytes) == 1 && echo == code;
    ShowStatus(retransmitText, LineStatus);
    if (echoed) return TRUE;
    MessageBoxW(nullptr, failureBox, CaptionCritical, MB_OK | MB_ICONWARNING);
    return FALSE;
}

static const WCHAR* ModeTextFor(BYTE code) {
    switch (code) {
    case Normal: return TextModeNormal;
    case Reset: return TextModeReset;
    case Write: return TextModeWrite;
    case Update: return TextModeUpdate;
    case UpdateOk: return TextModeUpdateOk;
    default: return nullptr;  // any other code is sent without a text
    }
}

BOOL SetFpgaMode(BYTE code) {
    return SendControllerCommand(code, ModeTextFor(code), TextModeRetransmit, BoxModeFailed);
}

BOOL SelectSpiSpeed() {
    return SendControllerCommand(SelectSpeed12MHz, TextSpiSpeed, TextSpeedRetransmit, BoxSpeedFailed);
}
