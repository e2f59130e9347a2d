#include "flash/image_file.h"

#include <cstdio>
#include <cstring>

#include "app/status_display.h"
#include "app/texts.h"

const ImageRegion ImageRegions[3] = {
    {{'1', 'A', '6', '0'}, 0x000000, 0, 10},
    {{'1', 'A', '6', '5'}, 0x0A0000, 10, 6},
    {{'1', 'A', '7', '0'}, 0x100000, 16, 14},
};
static const DWORD OsdKindRow = 2;  // the kind whose images bring the four OSD parts

static const DWORD IdLength = 4;

bool OpenImageFile(std::ifstream& stream, const WCHAR* name) {
    const std::ios::openmode mode = std::ios::in | std::ios::binary | std::ios::ate;
#ifdef _WIN32
    stream.open(name, mode);
#else
    HostOpenFile(stream, name, mode);  // the host library opens narrow names only
#endif
    return stream.is_open();
}

bool IsOsdImage(const ImageRegion& region) {
    return memcmp(region.id, ImageRegions[OsdKindRow].id, IdLength) == 0;
}

static const ImageRegion* FindRegion(const char* id) {
    for (const ImageRegion& region : ImageRegions)
        if (memcmp(region.id, id, IdLength) == 0) return &region;
    return nullptr;
}

// Reads the file into image while it is open and says what is wrong with it:
// the format of its box, or nullptr when it can go to the unit. The file is
// closed when this returns, before any box: the box asks the user to replace
// the file, and Windows lets no one replace a file that is open.
static const WCHAR* ReadOpenFile(const WCHAR* fileName, ImageFile& image) {
    std::ifstream file;
    if (!OpenImageFile(file, fileName)) return FormatFileNotFound;
    const std::streamoff fileSize = file.tellg();
    file.seekg(0);
    char id[IdLength] = {0, 0, 0, 0};
    file.read(id, IdLength);
    image.region = file.gcount() == IdLength ? FindRegion(id) : nullptr;
    if (!image.region) return FormatWrongId;
    // Past its region the payload would overwrite the next region's sectors,
    // which were never erased.
    const std::streamoff payloadLength = fileSize - static_cast<std::streamoff>(IdLength);
    if (payloadLength < 0) return FormatFileUnreadable;  // no size told
    if (payloadLength > static_cast<std::streamoff>(image.region->sectorCount) * SectorSize) return FormatFileTooLarge;
    // Read whole before anything is erased: a short read leaves the flash untouched.
    image.payload.assign(static_cast<std::size_t>(payloadLength), '\0');
    file.read(&image.payload[0], payloadLength);
    if (file.gcount() != payloadLength) return FormatFileUnreadable;
    return nullptr;
}

BOOL ReadImageFile(const WCHAR* fileName, ImageFile& image) {
    image = ImageFile{};
    const WCHAR* refusal = ReadOpenFile(fileName, image);
    if (!refusal) return TRUE;
    // Standard output is never seen in a windowed program: the box says it too.
    if (refusal == FormatWrongId) fputs(TextWrongId, stdout);
    WCHAR text[FormatCapacity];
    FormatText(text, refusal, fileName);
    const WCHAR* caption = refusal == FormatFileNotFound ? CaptionFileMissing : CaptionCritical;
    MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONWARNING);
    return FALSE;
}
