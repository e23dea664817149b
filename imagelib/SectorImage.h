// Shared machinery of the single-track sector images (ISO, BIN, CIF): the
// search for the file system's first volume descriptor, and the mapping of
// the 2048-byte-per-sector stream onto sectors that lie in the file at a
// fixed stride.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OrvikRAWFile.h"

// What a candidate position of the descriptor search holds.
enum class DescriptorVerdict {
    None,     // no known identifier with version 1: the search goes on
    Accepted, // a descriptor that starts the data area
    Refused,  // a known descriptor of a type that may not come first
};

// Bytes a candidate needs: type, five identifier bytes, version.
inline constexpr std::size_t kDescriptorProbeSize = 7;

// Classifies the kDescriptorProbeSize bytes at p. Known identifiers are
// "CD001", "BEA01", "BOOT2", "TEA01" and "NSR0" followed by any version
// character; the version byte must be 1; type 1, or type 0 with an identifier
// other than "CD001", is accepted; any other type is refused.
[[nodiscard]] DescriptorVerdict ClassifyDescriptor(const std::uint8_t* p);

// Visitor of the search: called with every candidate whose verdict is not
// None, in file order; returns true to go on, false to stop.
using DescriptorVisitor = bool (*)(void* context, std::uint64_t position, DescriptorVerdict);

// Searches the file from offset 0 in blocks of blockSize bytes (at most
// kMaxDescriptorBlock). All but the last 6 bytes of a full block are
// candidates; those 6 bytes are carried to the front of the next block. After
// a short read every position with a whole probe behind it is a candidate and
// the search ends. positionLimit, when not 0, ends the search once the file
// position after a block has reached it.
inline constexpr std::uint32_t kMaxDescriptorBlock = 2352;
void SearchDescriptors(OrvikRAWFile* raw, std::uint32_t blockSize, std::uint64_t positionLimit,
                       DescriptorVisitor visit, void* context);

// The search of the ISO and BIN readers: the first candidate with a known
// identifier and version 1 decides. True with its position when it is an
// accepted one; false when it is refused or none is found.
[[nodiscard]] bool FindFirstDescriptor(OrvikRAWFile* raw, std::uint32_t blockSize,
                                       std::uint64_t positionLimit, std::uint64_t& position);

// Stream positions are kept below this bound, so that every mapped file
// offset fits a signed 64-bit file position.
inline constexpr std::uint64_t kMaxStreamPosition = std::uint64_t{1} << 62;

// Sectors from logical sector 16 on, whose 2048 user-data bytes lie at a
// fixed stride from the file offset of sector 16's user data. A stride of
// 2048 is a contiguous (possibly shifted) data area.
struct StridedSectors {
    std::uint64_t DataOffset;
    std::uint32_t Stride;
};

// File offset of stream position p (p >= 32768).
[[nodiscard]] std::uint64_t MapStreamPosition(const StridedSectors& layout, std::uint64_t p);

// Stream length: 32768 plus 2048 for every sector from 16 on whose user data
// lies wholly in a file of fileSize bytes.
[[nodiscard]] std::uint64_t StridedStreamLength(const StridedSectors& layout,
                                                std::uint64_t fileSize);

// Moves position per the stream contract; 0 on success, 1 (nothing moved)
// for a bad origin or a target outside 0 .. kMaxStreamPosition.
[[nodiscard]] int SeekStream(std::uint64_t& position, std::int64_t offset, int origin,
                             std::uint64_t streamLength);

// Reads at position: zeros below 32768, then the user data of the sectors,
// skipping what lies between them. Advances position by the bytes delivered
// and returns them. bounce (bounceSize bytes, may be null) lets several
// sectors come in one file read.
std::uint32_t ReadStrided(OrvikRAWFile* raw, const StridedSectors& layout, std::uint64_t& position,
                          void* buffer, std::uint32_t length, std::uint8_t* bounce,
                          std::size_t bounceSize);

// Writes at position: what falls below 32768 is dropped, the rest goes to the
// sectors' user data. Advances position by and returns the dropped plus
// written bytes; a short file write ends the call.
std::uint32_t WriteStrided(OrvikRAWFile* raw, const StridedSectors& layout, std::uint64_t& position,
                           const void* buffer, std::uint32_t length);

// Size of the file behind raw (its position is left at the end).
[[nodiscard]] std::uint64_t RawFileSize(OrvikRAWFile* raw);

// Appends zero bytes so that the file size becomes a multiple of unit.
// False when the zeros could not all be written.
[[nodiscard]] bool PadRawFile(OrvikRAWFile* raw, std::uint32_t unit);

// Writes count zero bytes at the current position; false on a short write.
[[nodiscard]] bool WriteZeros(OrvikRAWFile* raw, std::uint64_t count);
