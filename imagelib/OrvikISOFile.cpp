#include "OrvikISOFile.h"

#include "SectorImage.h"
#include "disccore/CdAddress.h"

namespace {

// Limits of the descriptor search.
constexpr std::uint32_t kIsoSearchBlock = 2048;
constexpr std::uint64_t kIsoSearchLimit = 1048576;

} // namespace

bool OrvikISOFile::Locate() {
    std::uint64_t first = 0;
    if (!FindFirstDescriptor(RawFile, kIsoSearchBlock, kIsoSearchLimit, first))
        return false;
    DataOffset = first;
    Stride = kCdUserDataSize;
    return true;
}

std::uint64_t OrvikISOFile::StreamLength(std::uint64_t fileSize) const {
    return fileSize >= DataOffset ? fileSize - DataOffset + kSystemAreaSize : kSystemAreaSize;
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
    DataOffset = kSystemAreaSize;
    return true;
}
