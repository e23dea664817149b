// Shared machinery of the single-track sector images (OrvikStridedFile): the
// search for the file system's volume descriptors over an OrvikRAWFile, and
// the reading and writing of the 2048-byte-per-sector stream onto sectors
// that lie in the file at a fixed stride.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OrvikRAWFile.h"
#include "disccore/VolumeDescriptors.h"

// The search of the ISO and BIN images, from the file's start in blocks of blockSize
// bytes (see CdSearchDescriptors): the first candidate with a known identifier and version
// 1 decides. True with its position when it is an accepted one; false when it is refused
// or none is found. positionLimit, when not 0, ends the search there.
[[nodiscard]] bool FindFirstDescriptor(OrvikRAWFile* raw, std::uint32_t blockSize,
                                       std::uint64_t positionLimit, std::uint64_t& position);

// The placement of the generic reader: the first two volume descriptors within the first
// 4 MiB (see CdFindSectorPlacement).
[[nodiscard]] bool FindSectorPlacement(OrvikRAWFile* raw, CdSectorPlacement& placement);

// Stream positions are kept below this bound, so that every mapped file
// offset fits a signed 64-bit file position.
inline constexpr std::uint64_t kMaxStreamPosition = std::uint64_t{1} << 62;

// Stream length: 32768 plus 2048 for every sector from 16 on whose user data
// lies wholly in a file of fileSize bytes. A stride of 2048 is a contiguous
// (possibly shifted) data area.
[[nodiscard]] std::uint64_t StridedStreamLength(const CdSectorPlacement& layout,
                                                std::uint64_t fileSize);

// Moves position per the stream contract; 0 on success, 1 (nothing moved)
// for a bad origin or a target outside 0 .. kMaxStreamPosition.
[[nodiscard]] int SeekStream(std::uint64_t& position, std::int64_t offset, int origin,
                             std::uint64_t streamLength);

// Reads at position: zeros below 32768, then the user data of the sectors,
// skipping what lies between them. Advances position by the bytes delivered
// and returns them. bounce (bounceSize bytes, may be null) lets several
// sectors come in one file read.
std::uint32_t ReadStrided(OrvikRAWFile* raw, const CdSectorPlacement& layout,
                          std::uint64_t& position, void* buffer, std::uint32_t length,
                          std::uint8_t* bounce, std::size_t bounceSize);

// Writes at position: what falls below 32768 is dropped, the rest goes to the
// sectors' user data. Advances position by and returns the dropped plus
// written bytes; a short file write ends the call.
std::uint32_t WriteStrided(OrvikRAWFile* raw, const CdSectorPlacement& layout,
                           std::uint64_t& position, const void* buffer, std::uint32_t length);

// Size of the file behind raw (its position is left at the end).
[[nodiscard]] std::uint64_t RawFileSize(OrvikRAWFile* raw);

// Appends zero bytes so that the file size becomes a multiple of unit.
// False when the zeros could not all be written.
[[nodiscard]] bool PadRawFile(OrvikRAWFile* raw, std::uint32_t unit);

// Writes count zero bytes at the current position; false on a short write.
[[nodiscard]] bool WriteZeros(OrvikRAWFile* raw, std::uint64_t count);
