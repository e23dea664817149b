// Images of raw 2352-byte sectors (mode 1 or mode 2 form 1). The whole file
// is searched for the first volume descriptor, which gives where the user
// data of logical sector 16 lies. An image written through Create is finished
// on Close (or destruction): every sector gets its sync pattern, address,
// mode, subheader and error codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OrvikFile.h"

inline constexpr std::uint32_t kBinSectorStride = 2352;
// File offsets of sector 16's user data in a BIN image.
inline constexpr std::uint64_t kBinMode1DataOffset = 16 * 2352 + 16;
inline constexpr std::uint64_t kBinMode2Form1DataOffset = 16 * 2352 + 24;

// The address field (minute, second, frame in BCD) that the finishing pass
// gives the sector at index (counted from the file's start): 00:02:00 plus
// index frames; the minute runs 00 to 99 and then wraps to 00.
void BinSectorAddress(std::uint64_t index, std::uint8_t msf[3]);

class OrvikBINFile : public OrvikFile {
public:
    OrvikBINFile() = default;
    ~OrvikBINFile() override;

    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t length) override;
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t length) override;
    [[nodiscard]] int Seek(std::int64_t offset, int origin) override;
    std::uint64_t Tell() override;
    // Pads and finishes a written image, then closes.
    void Close() override;
    // Starts a mode 2 form 1 image; the stream's first 32768 bytes are
    // dropped, the caller writes sectors 16 on.
    [[nodiscard]] bool Create(const char* path) override;

    // File offset of the user data of sector 16. 64 bits wide: the search
    // covers the whole file, which may be larger than 4 GiB.
    std::uint64_t DataOffset = kBinMode2Form1DataOffset;
    std::uint32_t SectorSize = kUserDataSize;
    std::uint64_t Position = 0;
    // Set by Create and every Write; makes Close finish the sectors.
    std::uint8_t Dirty = 0;

private:
    void FinishSectors();

    // Lets one file read bring several sectors; allocated on first use.
    std::uint8_t* Bounce = nullptr;
};
