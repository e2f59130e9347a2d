/*
 * Implements the flash model's reset, sector erase and page program on a byte vector, with busy
 * time counted from the caller's `now`. Erase needs the latch set by WriteEnable; erase and
 * program both clear it and keep the flash busy until `now` plus their time.
 */
#include "sim/flash_model.h"

#include "sim/sim.h"

namespace sim {

const DWORD PageSize = 256;

void FlashModel::Reset(DWORD size, BYTE fill) {
    cells_.assign(size, fill);
    busyUntil_ = 0;
    writeEnabled_ = false;
    stuck_ = false;
}

bool FlashModel::EraseSector(DWORD address, DWORD now, DWORD eraseMs) {
    if (Busy(now) || !writeEnabled_) return false;
    DWORD first = (address % cells_.size()) & ~(frames::SectorBytes - 1);
    std::fill(cells_.begin() + first, cells_.begin() + first + frames::SectorBytes, 0xFF);
    writeEnabled_ = false;
    busyUntil_ = now + eraseMs;
    return true;
}

bool FlashModel::Program(DWORD address, const BYTE* data, DWORD length, DWORD now, DWORD programMs) {
    if (Busy(now)) return false;
    DWORD page = (address % cells_.size()) & ~(PageSize - 1);
    for (DWORD i = 0; i < length; ++i) {
        // The page base is fixed and only the offset wraps: address 0x1F0 with 32 bytes writes
        // 0x1F0..0x1FF, then 0x100..0x10F, and each byte is ANDed in, so a cell only loses bits
        // until an erase.
        DWORD cell = page + ((address + i) % PageSize);
        cells_[cell] &= data[i];
    }
    writeEnabled_ = false;
    busyUntil_ = now + programMs;
    return true;
}

}  // namespace sim
