// The generic reader of single-track data images of any sector layout. The
// first two volume descriptors (logical sectors 16 and 17) within the first
// 4 MiB give where sector 16's user data lies and the stride between
// sectors, so images of 2048-, 2336- or 2352-byte sectors, with or without a
// header in front, open the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OrvikFile.h"

// Largest stride accepted between consecutive sectors.
inline constexpr std::uint32_t kCifMaxStride = 2352;

class OrvikCIFFile : public OrvikFile {
public:
    OrvikCIFFile() = default;
    ~OrvikCIFFile() override;

    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t length) override;
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t length) override;
    [[nodiscard]] int Seek(std::int64_t offset, int origin) override;
    std::uint64_t Tell() override;
    // Pads a written file to a whole number of strides, then closes.
    void Close() override;

    // File offset of the first accepted volume descriptor (sector 16's data).
    std::uint32_t DataOffset = 0;
    std::uint32_t SectorSize = kUserDataSize;
    std::uint32_t Stride = kUserDataSize;
    std::uint64_t Position = 0;
    // Set by every Write; makes Close pad the file.
    std::uint8_t Dirty = 0;

private:
    std::uint8_t* Bounce = nullptr;
};
