// Images of raw 2352-byte sectors (mode 1 or mode 2 form 1). The whole file
// is searched for the first volume descriptor, which gives where the user
// data of logical sector 16 lies. An image written through Create is finished
// on Close (or destruction): every sector gets its sync pattern, address,
// mode, subheader and error codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OrvikStridedFile.h"
#include "disccore/CdAddress.h"

// File offsets of sector 16's user data in a BIN image.
inline constexpr std::uint64_t kBinMode1DataOffset = 16 * 2352 + 16;
inline constexpr std::uint64_t kBinMode2Form1DataOffset = 16 * 2352 + 24;

// The address field (minute, second, frame in BCD) that the finishing pass
// gives the sector at index (counted from the file's start): 00:02:00 plus
// index frames; the minute runs 00 to 99 and then wraps to 00.
void BinSectorAddress(std::uint64_t index, std::uint8_t msf[3]);

class OrvikBINFile : public OrvikStridedFile {
public:
    OrvikBINFile() {
        DataOffset = kBinMode2Form1DataOffset;
        Stride = kCdRawSectorSize;
    }
    ~OrvikBINFile() override;

    // Starts a mode 2 form 1 image; the stream's first 32768 bytes are
    // dropped, the caller writes sectors 16 on. Close finishes it.
    [[nodiscard]] bool Create(const char* path) override;

protected:
    // The whole file is searched for the first volume descriptor.
    [[nodiscard]] bool Locate() override;
    // Pads the file to whole sectors and, for a mode 1 or mode 2 form 1 data
    // area, gives every sector its sync, address, mode, subheader and codes.
    void Finish() override;
};
