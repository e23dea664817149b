// The volume descriptors that start the data area of every ISO 9660 or UDF disc (logical
// sector 16 on), and the search for them at the start of an image file: where sector 16's
// user data lies and how far apart the sectors are. Shared by the driver's detecting
// reader and the image library, so that both agree on which files open and how.
// Kernel-style: no allocation; the caller lends the search its block buffer and a
// function that reads the file in order.
#pragma once

#include <cstddef>
#include <cstdint>

// What a candidate position of the search holds.
enum class CdDescriptorVerdict {
    None,     // no known identifier with version 1: the search goes on
    Accepted, // a descriptor that may start the data area
    Refused,  // a known descriptor of a type that may not come first
};

// Bytes a candidate needs: type, five identifier bytes, version.
inline constexpr std::size_t kCdDescriptorProbeSize = 7;

// Classifies the kCdDescriptorProbeSize bytes at p. Known identifiers are "CD001",
// "BEA01", "BOOT2", "TEA01" and "NSR0" followed by any version character; the version byte
// must be 1; type 1, or type 0 with an identifier other than "CD001" (an ISO 9660 boot
// record), is accepted; any other type is refused.
[[nodiscard]] CdDescriptorVerdict CdClassifyDescriptor(const std::uint8_t* p);

// Reads up to `length` bytes of the file, continuing where the last call ended (the first
// call reads from offset 0); answers the bytes read.
using CdReadNext = std::uint32_t (*)(void* file, std::uint8_t* into, std::uint32_t length);
// Called with every candidate whose verdict is not None, in file order; true goes on.
using CdDescriptorVisitor = bool (*)(void* context, std::uint64_t position,
                                     CdDescriptorVerdict verdict);

// Searches the file in blocks of blockSize bytes (kCdDescriptorProbeSize to
// kCdMaxDescriptorBlock) read into `block`. All but the last 6 bytes of a full block are
// candidates; those 6 bytes are carried to the front of the next block. After a short read
// every position with a whole probe behind it is a candidate and the search ends.
// positionLimit, when not 0, ends the search once the bytes read reach it.
inline constexpr std::uint32_t kCdMaxDescriptorBlock = 2352;
void CdSearchDescriptors(CdReadNext read, void* file, std::uint8_t* block, std::uint32_t blockSize,
                         std::uint64_t positionLimit, CdDescriptorVisitor visit, void* context);

// Where the sectors of a single-track image lie: the file offset of sector 16's user data
// and the distance from one sector's user data to the next.
struct CdSectorPlacement {
    std::uint64_t DataOffset;
    std::uint32_t Stride;
};

// The placement from the first two volume descriptors within the first 4 MiB, searched in
// 2352-byte blocks (`block` holds kCdPlacementBlock bytes): the first must be an accepted
// one, the next known one, whatever its type, gives the stride. A stride below 2048 would
// make sectors overlap and one above 2352 is a raw sector with subchannel: both are
// refused. False when the file has no such placement.
inline constexpr std::uint32_t kCdPlacementBlock = 2352;
inline constexpr std::uint64_t kCdPlacementSearchLimit = 4 * 1024 * 1024;
inline constexpr std::uint32_t kCdMinStride = 2048;
inline constexpr std::uint32_t kCdMaxStride = 2352;
[[nodiscard]] bool CdFindSectorPlacement(CdReadNext read, void* file, std::uint8_t* block,
                                         CdSectorPlacement* placement);

// File offset of byte p (at least 32768, the system area) of the 2048-byte-per-sector
// stream.
[[nodiscard]] std::uint64_t CdPlacedFileOffset(const CdSectorPlacement& placement, std::uint64_t p);
// Sectors from 16 on whose 2048 user-data bytes lie wholly in a file of fileSize bytes.
[[nodiscard]] std::uint64_t CdPlacedSectorCount(const CdSectorPlacement& placement,
                                                std::uint64_t fileSize);
