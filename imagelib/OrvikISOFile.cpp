#include "OrvikISOFile.h"

#include "SectorImage.h"

namespace {

// Limits of the descriptor search.
constexpr std::uint32_t kIsoSearchBlock = 2048;
constexpr std::uint64_t kIsoSearchLimit = 1048576;

} // namespace

OrvikISOFile::~OrvikISOFile() {
    OrvikISOFile::Close();
}

bool OrvikISOFile::Open(const char* path, const char* mode) {
    Close();
    RawFile = NewRAWFile(path, mode);
    if (RawFile == nullptr)
        return false;
    std::uint64_t first = 0;
    if (!FindFirstDescriptor(RawFile, kIsoSearchBlock, kIsoSearchLimit, first)) {
        Close();
        return false;
    }
    DataOffset = static_cast<std::uint32_t>(first);
    Position = 0;
    if (Seek(0, kSeekEnd) != 0) {
        Close();
        return false;
    }
    Size = Tell();
    if (Seek(0, kSeekStart) != 0) {
        Close();
        return false;
    }
    return true;
}

std::uint32_t OrvikISOFile::Read(void* buffer, std::uint32_t length) {
    if (!IsShifted())
        return OrvikFile::Read(buffer, length);
    return ReadStrided(RawFile, {DataOffset, kUserDataSize}, Position, buffer, length, nullptr, 0);
}

std::uint32_t OrvikISOFile::Write(const void* buffer, std::uint32_t length) {
    if (!IsShifted())
        return OrvikFile::Write(buffer, length);
    return WriteStrided(RawFile, {DataOffset, kUserDataSize}, Position, buffer, length);
}

int OrvikISOFile::Seek(std::int64_t offset, int origin) {
    if (!IsShifted())
        return OrvikFile::Seek(offset, origin);
    if (RawFile == nullptr)
        return 1;
    // The shifted stream ends where the file ends: its length is the file
    // size moved by the shift, not rounded to whole sectors.
    const std::uint64_t fileSize = RawFileSize(RawFile);
    const std::uint64_t length =
        fileSize >= DataOffset ? fileSize - DataOffset + kSystemAreaSize : kSystemAreaSize;
    return SeekStream(Position, offset, origin, length);
}

std::uint64_t OrvikISOFile::Tell() {
    if (!IsShifted())
        return OrvikFile::Tell();
    return RawFile == nullptr ? 0 : Position;
}

void OrvikISOFile::Close() {
    OrvikFile::Close();
    DataOffset = static_cast<std::uint32_t>(kSystemAreaSize);
    Position = 0;
}

bool OrvikISOFile::Create(const char* path) {
    Close();
    RawFile = NewRAWFile(path, "wb");
    if (RawFile == nullptr)
        return false;
    if (!WriteZeros(RawFile, kSystemAreaSize) || RawFile->Seek(0, kSeekStart) != 0) {
        Close();
        return false;
    }
    Size = 0;
    Position = 0;
    DataOffset = static_cast<std::uint32_t>(kSystemAreaSize);
    return true;
}
