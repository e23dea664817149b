// UDIF (DMG) images: the first partition of a ".dmg" file that ends in a "koly" trailer,
// presented as the read-only stream of its 512-byte sectors. The partition is a table of
// chunks (udif/UdifTable.h): stored bytes, zeros, or streams compressed with ADC, zlib,
// bzip2 or LZMA. A chunk kind that cannot be expanded (LZFSE) fails the open, and
// LastError names it.
//
// The stream is that of every block container (OrvikBlockStream.h), a chunk being a
// block: the last expanded chunk is kept (stored and zero chunks are read as they are),
// Read stops at a sector no chunk covers and at a chunk that cannot be read or expanded,
// Seek clamps, Write writes nothing.
//
// Plain HFS Plus disk images need no decoding: OrvikHfsTest tells the factory.
#pragma once

#include <cstdint>

#include "Array.h"
#include "BufferPtr.h"
#include "OrvikBlockStream.h"
#include "udif/UdifChunk.h"
#include "udif/UdifTable.h"

class OrvikUDIFFile : public OrvikBlockStream {
public:
    OrvikUDIFFile() = default;
    ~OrvikUDIFFile() override;

    // Opens for reading whatever the mode. False, closed, with LastError saying why, for a
    // file that is not UDIF or whose first partition table cannot be used.
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    // Opens the image in an already open raw file, which the object takes over (and frees,
    // also when the open fails).
    [[nodiscard]] bool OpenRaw(OrvikRAWFile* raw);
    void Close() override;

    // Why the last Open failed; "" after a success.
    [[nodiscard]] const char* LastError() const { return reason_; }

    _Array<UDIF_BLOCK_CONTROL> Blocks{85};
    std::uint64_t BaseOffset = 0;
    std::uint64_t FileSize = 0;
    std::uint64_t DataForkLength = 0;
    std::uint32_t SectorCount = 0;
    std::uint32_t SectorSize = 0;

protected:
    [[nodiscard]] std::uint32_t BlockCount() const override;
    [[nodiscard]] SortedBlockExtent BlockExtent(std::uint32_t index) const override;
    [[nodiscard]] BlockRead ReadUncached(std::uint32_t index, std::uint64_t offset,
                                         std::uint8_t* out, std::uint32_t n) override;
    [[nodiscard]] bool ProduceBlock(std::uint32_t index, _bufferPtr<char>* content) override;

private:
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
