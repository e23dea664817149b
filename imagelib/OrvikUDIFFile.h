// UDIF (DMG) images: the first partition of a ".dmg" file that ends in a "koly" trailer,
// presented as the read-only stream of its 512-byte sectors. The partition is a table of
// chunks (udif/UdifTable.h): stored bytes, zeros, or streams compressed with ADC, zlib,
// bzip2 or LZMA; the last expanded chunk is kept. A chunk kind that cannot be expanded
// (LZFSE) fails the open, and LastError names it.
//
// Stream behaviour beyond the OrvikFile contract (that of OrvikUIFFile):
// - Seek clamps its target into 0..Size and returns 0; an unknown origin, or a closed
//   file, returns 1 and moves nothing.
// - Read returns fewer bytes than asked at the end, where no chunk covers a sector, and
//   where a chunk cannot be read or expanded.
// - Write writes nothing (inherited from the plain image, the file is opened "rb").
//
// Plain HFS Plus disk images need no decoding: OrvikHfsTest tells the factory.
#pragma once

#include <cstdint>

#include "Array.h"
#include "BufferPtr.h"
#include "OrvikFile.h"
#include "udif/UdifChunk.h"
#include "udif/UdifTable.h"

class OrvikUDIFFile : public OrvikFile {
public:
    OrvikUDIFFile() = default;
    ~OrvikUDIFFile() override;

    // Opens for reading whatever the mode. False, closed, with LastError saying why, for a
    // file that is not UDIF or whose first partition table cannot be used.
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    // Opens the image in an already open raw file, which the object takes over (and frees,
    // also when the open fails).
    [[nodiscard]] bool OpenRaw(OrvikRAWFile* raw);
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t length) override;
    [[nodiscard]] int Seek(std::int64_t offset, int origin) override;
    std::uint64_t Tell() override;
    void Close() override;

    // Why the last Open failed; "" after a success.
    [[nodiscard]] const char* LastError() const { return reason_; }

    _Array<UDIF_BLOCK_CONTROL> Blocks{85};
    // Index of the chunk held in CachedBlock; -1 for none.
    std::int32_t CachedIndex = -1;
    std::uint64_t BaseOffset = 0;
    std::uint64_t FileSize = 0;
    std::uint64_t DataForkLength = 0;
    std::uint32_t SectorCount = 0;
    std::uint32_t SectorSize = 0;
    std::uint64_t Position = 0;
    _bufferPtr<char> CachedBlock;

private:
    [[nodiscard]] std::int32_t FindChunk(std::uint64_t sector) const;
    [[nodiscard]] bool LoadChunk(std::int32_t index);
    [[nodiscard]] std::uint32_t ReadRawChunk(const UDIF_BLOCK_CONTROL& chunk, std::uint64_t offset,
                                             std::uint8_t* out, std::uint32_t length);
    bool Fail(const char* reason);

    char reason_[kUdifReasonSize] = {};
    // The stored bytes of the chunk being expanded; kept for the next chunk.
    _bufferPtr<char> stored_;
    UdifExpander expander_;
};

// The UDIF check of a path: a file longer than 512 bytes ending in a fitting "koly"
// trailer.
[[nodiscard]] bool OrvikUdifTest(const char* path);
// Whether the file holds an HFS Plus or HFSX volume: bare, inside an HFS wrapper, or in a
// partition of an Apple partition map or an old-style partition table.
[[nodiscard]] bool OrvikHfsTest(const char* path);
// The same test on an open file.
[[nodiscard]] bool OrvikHfsTestFile(OrvikRAWFile& file);
