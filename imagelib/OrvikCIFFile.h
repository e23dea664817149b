// The generic reader of single-track data images of any sector layout. The
// first two volume descriptors (logical sectors 16 and 17) within the first
// 4 MiB give where sector 16's user data lies and the stride between
// sectors, so images of 2048-, 2336- or 2352-byte sectors, with or without a
// header in front, open the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OrvikStridedFile.h"
#include "disccore/VolumeDescriptors.h"

// Largest stride accepted between consecutive sectors.
inline constexpr std::uint32_t kCifMaxStride = kCdMaxStride;

class OrvikCIFFile : public OrvikStridedFile {
public:
    OrvikCIFFile() = default;
    ~OrvikCIFFile() override;

protected:
    [[nodiscard]] bool Locate() override;
    // Pads a written file to a whole number of strides.
    void Finish() override;
};
