// The unit's frames as the tests hold them, each fact once: the bytes the
// program must send, the replies a willing unit gives, the checksum rule, the
// kinds of frame and the faults a unit can show, by the names that the
// simulated unit's settings, the table's record and the traces give them.
// The simulated unit classifies and answers with these, the table expects
// with them, the fuzz targets build and decode with them. The product keeps
// its own names and never includes this file: a test that asked the
// product's constants what to expect could not catch the product's mistake.
#pragma once
#ifdef SORVIK_PRODUCT
#error "the product keeps its own names: table/frames.h is the tests' telling of the frames"
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace frames {

using Frame = std::vector<BYTE>;

// --- the controller's command codes: byte 2 of every frame ---------------------
const BYTE SpiPassThrough = 0xD0;  // a flash command without data
const BYTE SpeedCode = 0xD5;       // the SPI clock of 12 MHz
const BYTE SpiPageProgram = 0xD7;  // a flash page program with its data
const BYTE ReadyCode = 0xDA;
// The FPGA modes.
const BYTE Normal = 0xD6;
const BYTE Reset = 0xD8;
const BYTE Write = 0xD9;
const BYTE Update = 0xDB;
const BYTE UpdateOk = 0xDC;

// --- controller frames: 01 01 code, answered by the code's echo --------------------
inline Frame ControllerFrame(BYTE code) { return {0x01, 0x01, code}; }
// The ready query, and the answer that says ready; any other answer says not ready.
inline const Frame ReadyQuery = ControllerFrame(ReadyCode);
inline const Frame ReadyAnswer = {ReadyCode, 0x01};
inline const Frame NotReadyAnswer = {ReadyCode, 0x00};

// --- flash frames: 00|01, length or count, controller command, flash opcode --------
const BYTE WriteEnableOpcode = 0x06;
const BYTE SectorEraseOpcode = 0xD8;
const BYTE ReadStatusOpcode = 0x05;
const BYTE PageProgramOpcode = 0x02;

// The two's complement of the low 8 bits of the bytes' sum: the reply to a
// write enable or a sector erase (over the frame as sent), and a page
// program's last byte (over its data).
inline BYTE Checksum(const BYTE* bytes, std::size_t n) {
    BYTE sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum = static_cast<BYTE>(sum + bytes[i]);
    return static_cast<BYTE>(0x100 - sum);
}

inline const Frame WriteEnable = {0x00, 0x04, SpiPassThrough, WriteEnableOpcode};
// The checksum replies written out, so that a slip in the rule shows against them.
const BYTE WriteEnableReply = 0x26;
inline Frame EraseFrame(BYTE sector) { return {0x00, 0x07, SpiPassThrough, SectorEraseOpcode, sector, 0x00, 0x00}; }
inline BYTE EraseReply(BYTE sector) { return static_cast<BYTE>(0x51 - sector); }
// The one flash frame whose reply is read from the flash: its status register.
inline const Frame StatusRead = {0x01, 0x01, SpiPassThrough, ReadStatusOpcode};
const BYTE StatusBusy = 0x01;  // bit 0: an erase or program is still running

// 00 n D7 02 a2 a1 a0, the n data bytes, and their checksum; acknowledged by D7.
const std::size_t PieceBytes = 32;  // n: 1 to 32
const std::size_t ProgramHead = 7;  // the bytes before the data
const std::size_t LongestFrame = ProgramHead + PieceBytes + 1;
inline Frame ProgramFrame(std::uint32_t address, const BYTE* data, std::size_t n) {
    Frame frame = {0x00, static_cast<BYTE>(n), SpiPageProgram, PageProgramOpcode, static_cast<BYTE>(address >> 16),
                   static_cast<BYTE>(address >> 8), static_cast<BYTE>(address)};
    frame.insert(frame.end(), data, data + n);
    frame.push_back(Checksum(data, n));
    return frame;
}
const BYTE ProgramAck = SpiPageProgram;

// The 24-bit flash address of a sector erase or page program, most
// significant byte first in bytes 4 to 6.
inline DWORD AddressOf(const BYTE* frame) {
    return (static_cast<DWORD>(frame[4]) << 16) | (static_cast<DWORD>(frame[5]) << 8) | frame[6];
}

// --- the flash behind the frames ---------------------------------------------------------
const std::uint32_t SectorBytes = 0x10000;  // a sector's number is its address bits 23-16
const std::uint32_t FlashBytes = 0x200000;  // 2 MiB; addresses wrap beyond it

// --- kinds of frame ----------------------------------------------------------------------
enum class FrameKind : std::uint8_t {
    Mode, Speed, Ready, WriteEnable, Erase, Status, Program, Unknown,
    Any,  // in a fault: counts every frame
};
const int FrameKindCount = static_cast<int>(FrameKind::Any) + 1;

// The kind of a frame as the unit's controller tells it from its bytes.
inline FrameKind KindOf(const BYTE* b, std::size_t n) {
    if (n == 3 && b[0] == 0x01 && b[1] == 0x01) {
        if (b[2] == ReadyCode) return FrameKind::Ready;
        if (b[2] == SpeedCode) return FrameKind::Speed;
        return FrameKind::Mode;
    }
    auto is = [&](const Frame& frame) { return n == frame.size() && std::equal(frame.begin(), frame.end(), b); };
    if (is(WriteEnable)) return FrameKind::WriteEnable;
    if (is(StatusRead)) return FrameKind::Status;
    if (n == 7 && b[0] == 0x00 && b[1] == 0x07 && b[2] == SpiPassThrough && b[3] == SectorEraseOpcode)
        return FrameKind::Erase;
    if (n > ProgramHead + 1 && b[0] == 0x00 && b[2] == SpiPageProgram && b[3] == PageProgramOpcode && b[1] >= 1 &&
        b[1] <= PieceBytes && n == b[1] + ProgramHead + 1)
        return FrameKind::Program;
    return FrameKind::Unknown;
}

inline const char* KindName(FrameKind kind) {
    static const char* const names[FrameKindCount] = {"mode",   "speed",   "ready",   "write_enable", "erase",
                                                      "status", "program", "unknown", "frame"};
    return names[static_cast<int>(kind)];
}

// --- faults a unit can show ----------------------------------------------------------------
enum class Fault : std::uint8_t {
    None,
    NoReply,      // the frame is taken but never answered
    LateReply,    // answered lateByMs (the settings) after the frame, past the reply window
    WrongReply,   // the reply's first byte has its low bit flipped
    ShortRead,    // the read of this reply delivers one byte fewer than asked
    StuckBusy,    // from this frame on the flash reports busy and ignores commands
    WrongStatus,  // a status read answers not busy (bit 0 clear) while busy
    DropProgram,  // a page program is acknowledged but not applied
    WriteFails,   // the write of this frame fails: the unit never gets it
    // Lasting faults: from the first library call after this frame's reply
    // has been read on, until the unit is configured again.
    BridgeLostAfter,  // every library call fails: the cable pulled, the unit's power gone
    WritesFailAfter,  // every write fails
    ChecksFailAfter,  // every receive-queue check fails
};
const int FaultCount = static_cast<int>(Fault::ChecksFailAfter) + 1;

inline bool Lasting(Fault fault) {
    return fault == Fault::BridgeLostAfter || fault == Fault::WritesFailAfter || fault == Fault::ChecksFailAfter;
}

inline const char* FaultName(Fault fault) {
    static const char* const names[FaultCount] = {
        "none",         "no_reply",     "late_reply",  "wrong_reply",       "short_read",        "stuck_busy",
        "wrong_status", "drop_program", "write_fails", "bridge_lost_after", "writes_fail_after", "checks_fail_after"};
    return names[static_cast<int>(fault)];
}

}  // namespace frames
