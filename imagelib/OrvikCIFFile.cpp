#include "OrvikCIFFile.h"

#include <new>

#include "SectorImage.h"

namespace {

// Limits of the descriptor search.
constexpr std::uint32_t kCifSearchBlock = 2352;
constexpr std::uint64_t kCifSearchLimit = 4194304;
constexpr std::uint32_t kBounceSectors = 64;
constexpr std::size_t kBounceSize = std::size_t{kBounceSectors} * kCifMaxStride;

// The first known descriptor must be an accepted one; the next known one,
// whatever its type, gives the stride.
struct TwoDescriptors {
    bool haveFirst = false;
    bool haveSecond = false;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

bool TakeTwoDescriptors(void* context, std::uint64_t position, DescriptorVerdict verdict) {
    auto* found = static_cast<TwoDescriptors*>(context);
    if (!found->haveFirst) {
        if (verdict != DescriptorVerdict::Accepted)
            return false;
        found->haveFirst = true;
        found->first = position;
        return true;
    }
    found->haveSecond = true;
    found->second = position;
    return false;
}

} // namespace

OrvikCIFFile::~OrvikCIFFile() {
    OrvikCIFFile::Close();
    delete[] Bounce;
}

bool OrvikCIFFile::Open(const char* path, const char* mode) {
    Close();
    RawFile = NewRAWFile(path, mode);
    if (RawFile == nullptr)
        return false;
    TwoDescriptors found;
    SearchDescriptors(RawFile, kCifSearchBlock, kCifSearchLimit, TakeTwoDescriptors, &found);
    if (!found.haveSecond || found.second - found.first > kCifMaxStride) {
        Close();
        return false;
    }
    DataOffset = static_cast<std::uint32_t>(found.first);
    Stride = static_cast<std::uint32_t>(found.second - found.first);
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

std::uint32_t OrvikCIFFile::Read(void* buffer, std::uint32_t length) {
    if (RawFile == nullptr)
        return 0;
    if (Bounce == nullptr)
        Bounce = new (std::nothrow) std::uint8_t[kBounceSize];
    return ReadStrided(RawFile, {DataOffset, Stride}, Position, buffer, length, Bounce,
                       Bounce == nullptr ? 0 : kBounceSize);
}

std::uint32_t OrvikCIFFile::Write(const void* buffer, std::uint32_t length) {
    if (RawFile == nullptr)
        return 0;
    Dirty = 1;
    return WriteStrided(RawFile, {DataOffset, Stride}, Position, buffer, length);
}

int OrvikCIFFile::Seek(std::int64_t offset, int origin) {
    if (RawFile == nullptr)
        return 1;
    return SeekStream(Position, offset, origin,
                      StridedStreamLength({DataOffset, Stride}, RawFileSize(RawFile)));
}

std::uint64_t OrvikCIFFile::Tell() {
    return RawFile == nullptr ? 0 : Position;
}

void OrvikCIFFile::Close() {
    if (RawFile != nullptr && Dirty)
        (void)PadRawFile(RawFile, Stride);
    OrvikFile::Close();
    DataOffset = 0;
    Position = 0;
    Dirty = 0;
}
