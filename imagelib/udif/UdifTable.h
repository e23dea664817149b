// The block table of a UDIF image: the "koly" trailer at the file's end, the first
// partition table ("mish") from the resource fork or, without one, from the XML property
// list, and the chunks of that table checked against the file and the partition.
//
// All numbers in the file are big-endian. Limits against hostile files are named in
// UdifTable.cpp; every offset and length read from the file is checked against the file
// before it is used, and no buffer is sized by an unchecked field.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector>

#include "Array.h"

class OrvikRAWFile;

inline constexpr std::uint32_t kUdifTrailerSize = 512;
inline constexpr std::size_t kUdifReasonSize = 160;
// Sectors of one compressed chunk at most (32 MiB expanded; real images use 1 MiB).
inline constexpr std::uint32_t kUdifMaxCompressedSectors = 65536;

#pragma pack(push, 1)

// One chunk of the table, in host byte order (24 bytes).
typedef struct _UDIF_BLOCK_CONTROL {
    std::uint32_t ChunkType;    // kUdifChunk... as stored
    std::uint32_t FirstSector;  // first 512-byte sector of the chunk in the partition
    std::uint32_t SectorCount;  // sectors in the chunk
    std::uint64_t StoredOffset; // offset of its data, from the table's data offset
    std::uint32_t StoredLength; // bytes of stored data
} UDIF_BLOCK_CONTROL;
static_assert(sizeof(UDIF_BLOCK_CONTROL) == 24 && offsetof(UDIF_BLOCK_CONTROL, StoredOffset) == 12 &&
              offsetof(UDIF_BLOCK_CONTROL, StoredLength) == 20);

#pragma pack(pop)

// Where the block table came from.
enum class UdifTableSource { ResourceFork, PropertyList };

struct UdifTable {
    _Array<UDIF_BLOCK_CONTROL> Blocks{85}; // sorted by first sector, none overlapping
    std::uint64_t BaseOffset = 0;          // the table's data offset
    std::uint64_t DataForkLength = 0;
    std::uint32_t SectorCount = 0; // of the partition
    UdifTableSource Source = UdifTableSource::ResourceFork;
    // Why the read failed, for the user ("" after a success).
    char Reason[kUdifReasonSize] = {};
};

// The trailer check: a file longer than 512 bytes whose last 512 start with "koly", whose
// data fork length is at most its size - 512 and whose resource fork offset lies below.
[[nodiscard]] bool UdifCheckTrailer(OrvikRAWFile& file, std::uint64_t fileSize);

// Reads the first partition table of an open UDIF file of fileSize bytes. False, with
// table.Reason set, for a file that fails the trailer check, has no table, a table whose
// first chunk is not the "+beg" comment, a chunk of a kind this reader cannot expand
// (named in the reason), a chunk that overlaps another, lies past the file or past the
// partition, or a property list that does not parse.
[[nodiscard]] bool UdifReadTable(OrvikRAWFile& file, std::uint64_t fileSize, UdifTable& table);

// The first partition table (the "Data" of the first "blkx" entry of "resource-fork") of a
// property list's text, base64-decoded into out. False for a text that is not well-formed
// XML, has no such entry, or whose data is not base64 or is larger than limit bytes.
[[nodiscard]] bool UdifPlistFirstTable(const char* xml, std::size_t size, std::size_t limit,
                                       std::vector<std::uint8_t>* out);
