/*
 * Presents user data spaced through a raw file as one continuous stream. Open has the derived
 * class locate the data, then measures the stream; reads, writes and seeks pass that location and
 * the shared position to common helpers, or go to the base class when the stream is the file
 * itself.
 */
#include "OrvikStridedFile.h"

#include <new>

#include "SectorImage.h"
#include "disccore/CdAddress.h"

namespace {

// Sectors one read of the stream may bring through the bounce buffer.
constexpr std::uint32_t kBounceSectors = 64;
constexpr std::size_t kBounceSize = std::size_t{kBounceSectors} * kCdMaxStride;

} // namespace

OrvikStridedFile::~OrvikStridedFile() {
    // A derived class's Finish can no longer be reached from here. Bounce is freed here, not in
    // Close, so reopening reuses it.
    OrvikStridedFile::Close();
    delete[] Bounce;
}

bool OrvikStridedFile::Open(const char* path, const char* mode) {
    Close();
    RawFile = NewRAWFile(path, mode);
    if (RawFile == nullptr)
        return false;
    // Must precede MeasureStream, because the length depends on DataOffset and Stride.
    if (!Locate()) {
        Close();
        return false;
    }
    Position = 0;
    return MeasureStream();
}

std::uint32_t OrvikStridedFile::Read(void* buffer, std::uint32_t length) {
    if (StreamIsFile())
        return OrvikFile::Read(buffer, length);
    if (RawFile == nullptr)
        return 0;
    // If allocation fails, the read goes ahead with a null buffer of size 0.
    if (Bounce == nullptr && Stride > kCdUserDataSize)
        Bounce = new (std::nothrow) std::uint8_t[kBounceSize];
    return ReadStrided(RawFile, {DataOffset, Stride}, Position, buffer, length, Bounce,
                       Bounce == nullptr ? 0 : kBounceSize);
}

std::uint32_t OrvikStridedFile::Write(const void* buffer, std::uint32_t length) {
    if (StreamIsFile())
        return OrvikFile::Write(buffer, length);
    if (RawFile == nullptr)
        return 0;
    // Set before writing, so even a partial write gets finished.
    Dirty = 1;
    return WriteStrided(RawFile, {DataOffset, Stride}, Position, buffer, length);
}

int OrvikStridedFile::Seek(std::int64_t offset, int origin) {
    if (StreamIsFile())
        return OrvikFile::Seek(offset, origin);
    if (RawFile == nullptr)
        return 1;
    return SeekStream(Position, offset, origin, StreamLength(RawFileSize(RawFile)));
}

std::uint64_t OrvikStridedFile::Tell() {
    if (StreamIsFile())
        return OrvikFile::Tell();
    return RawFile == nullptr ? 0 : Position;
}

void OrvikStridedFile::Close() {
    // Finish needs the file open and its location still known, so it runs first.
    if (RawFile != nullptr && Dirty)
        Finish();
    OrvikFile::Close();
    ForgetLocation();
    Position = 0;
    Dirty = 0;
}

std::uint64_t OrvikStridedFile::StreamLength(std::uint64_t fileSize) const {
    return StridedStreamLength({DataOffset, Stride}, fileSize);
}

void OrvikStridedFile::ForgetLocation() {
    DataOffset = 0;
}
