// The host layer's events as it records them, spelled once: the host layer
// writes them, the table's record of an update expects them, and the
// simulated unit's recording environment in the tests notes its frames and
// the bridge's close among them.
#pragma once
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace host {

// A wide text as the events carry it: ASCII as it is, any wider character as '?'.
inline std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Every event but the two fixed ones starts with its tag.
constexpr const char* DrawTag = "draw:";
constexpr const char* BoxTag = "box:";
constexpr const char* SleepTag = "sleep:";
constexpr const char* ExitTag = "exit:";
constexpr const char* OutputTag = "output:";
constexpr const char* FrameTag = "frame:";
inline bool Tagged(const std::string& event, const char* tag) { return event.rfind(tag, 0) == 0; }

// What the program does through the host layer.
inline std::string DrawEvent(int y, const std::wstring& text) { return DrawTag + std::to_string(y) + ":" + Narrow(text); }
inline std::string BoxEvent(const std::wstring& text) { return BoxTag + Narrow(text); }
inline std::string SleepEvent(DWORD ms) { return SleepTag + std::to_string(ms); }
const std::string DestroyEvent = "destroy";  // the window's destruction asked for
inline std::string ExitEvent(int code) { return ExitTag + std::to_string(code); }
inline std::string OutputEvent(const std::string& text) { return OutputTag + text; }  // standard output

// What the simulated unit notes: a frame with the reply it queued, in hex,
// and the bridge's close.
inline std::string FrameEvent(const std::vector<BYTE>& bytes, const std::vector<BYTE>& reply) {
    auto hex = [](const std::vector<BYTE>& row) {
        std::string out;
        for (BYTE b : row) {
            char two[4];
            std::snprintf(two, sizeof two, "%02X", b);
            out += (out.empty() ? "" : " ") + std::string(two);
        }
        return out;
    };
    return FrameTag + hex(bytes) + " -> " + hex(reply);
}
const std::string CloseEvent = "close";

}  // namespace host
