/*
 * Looks up the tables' modes and regions by key, formats the progress value, and compares and
 * prints boxes so that a failing test can show both sides.
 */
#include "table/expected.h"

#include <cstdio>
#include <stdexcept>

namespace expected {

std::wstring ModeText(BYTE code) {
    for (const Mode& mode : Modes)
        if (mode.code == code) return mode.text;
    return L"";
}

std::wstring ProgressShown(std::uint32_t remaining, std::uint32_t total) {
    // Each step stays in single precision: remaining 1 of total 3 gives a share of 0.33333334 and
    // a percent of 66.666664, shown as "66.7".
    float share = static_cast<float>(remaining) / static_cast<float>(static_cast<double>(total));
    float percent = 100.0f - share * 100.0f;
    wchar_t shown[16];
    std::swprintf(shown, sizeof shown / sizeof shown[0], L"%03.1f", static_cast<double>(percent));
    return shown;
}

bool operator==(const Box& a, const Box& b) {
    return a.text == b.text && a.caption == b.caption && a.type == b.type && a.owner == b.owner &&
           a.openImageFiles == b.openImageFiles;
}

std::ostream& operator<<(std::ostream& out, const Box& box) {
    // The type is written in hex, then the stream is set back to decimal so that numbers written
    // after it are not in hex.
    out << "{\"" << Narrow(box.text) << "\", \"" << Narrow(box.caption) << "\", 0x" << std::hex << box.type << std::dec;
    if (box.owner) out << ", owner " << static_cast<const void*>(box.owner);
    if (box.openImageFiles) out << ", " << box.openImageFiles << " image file(s) open";
    return out << "}";
}

const Region* FindRegion(const std::string& id) {
    for (const Region& region : Regions)
        if (region.id == id) return &region;
    return nullptr;
}

// Unlike FindRegion, an unknown id throws rather than returning null.
const Region& RegionOf(const std::string& id) {
    if (const Region* region = FindRegion(id)) return *region;
    throw std::invalid_argument("no region for " + id);
}

}  // namespace expected
