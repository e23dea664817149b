// The UIF container as stored, and the steps every reader and writer of it
// shares: the trailer and its checks, the record walk, the password check and
// the check record, enciphering of stored parts, the block table (loading,
// sorting, checking, lookup) and the expansion of a block.
//
// Kernel-safe: no heap, no exceptions, no static constructors. Files are read
// through the caller's UifSource; buffers come from the caller; zlib is used
// only through a z_stream the caller has set up with inflateInit and its own
// allocator, so that the driver can give it its pool.
//
// File layout: the data area (stored blocks back to back) from offset 0, then
// the record area (tagged records), then the 64-byte trailer. All integers are
// little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "disccore/Des.h"

static_assert(std::endian::native == std::endian::little,
              "UIF records are little-endian and are read in place");

// ---------------------------------------------------------------------------
// Constants of the format.

inline constexpr std::uint32_t kUifTrailerSize = 64;
inline constexpr std::uint32_t kUifRecordHeaderSize = 8;
inline constexpr std::uint32_t kUifCheckRecordSize = 64;
inline constexpr std::uint16_t kUifVersion = 1;

// Image types (trailer offset 10).
inline constexpr std::uint16_t kUifImagePlain = 8;  // the expanded image only
inline constexpr std::uint16_t kUifImageLayout = 9; // also a disc layout ("blms")

// Trailer flag bit 0: every stored part is enciphered.
inline constexpr std::uint32_t kUifFlagEnciphered = 1;

// Block record flags.
inline constexpr std::uint32_t kUifBlockData = 1;     // a real block (readers refuse others)
inline constexpr std::uint32_t kUifBlockZero = 2;     // all sectors zero, nothing stored
inline constexpr std::uint32_t kUifBlockDeflated = 4; // stored data is a zlib stream
inline constexpr std::uint32_t kUifBlockStored = kUifBlockData;
inline constexpr std::uint32_t kUifBlockCompressed = kUifBlockData | kUifBlockDeflated;
inline constexpr std::uint32_t kUifBlockZeros = kUifBlockData | kUifBlockZero;

// Descriptor kinds of a "blss" record.
inline constexpr std::int32_t kUifDescriptorCue = 1;
inline constexpr std::int32_t kUifDescriptorMds = 2;
inline constexpr std::int32_t kUifDescriptorCcd = 3;
inline constexpr std::int32_t kUifDescriptorNrg = 4;

// Record tags as the 32-bit word their four characters form in the file.
inline constexpr std::uint32_t UifTag(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[0])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[3])) << 24;
}
inline constexpr std::uint32_t kUifTagTrailer = UifTag("bbis");
inline constexpr std::uint32_t kUifTagCheck = UifTag("bsdr");
inline constexpr std::uint32_t kUifTagTable = UifTag("blhr");
inline constexpr std::uint32_t kUifTagLayout = UifTag("blms");
inline constexpr std::uint32_t kUifTagDescriptor = UifTag("blss");

// ---------------------------------------------------------------------------
// Limits against hostile files. Nothing a reader allocates is sized by a
// field that these (or the file's own size) have not bounded first.

// Largest expanded block: the writers' chunk (256 KiB by default) may be
// raised up to this. Readers hold a block or two of this size at a time.
inline constexpr std::uint32_t kUifMaxBlockBytes = 4u << 20;
// A deflate stream expands at most this many times its own length.
inline constexpr std::uint64_t kUifMaxInflateRatio = 1032;
// Largest stored disc layout and descriptor data once expanded.
inline constexpr std::uint32_t kUifMaxLayoutBytes = 1u << 20;
inline constexpr std::uint32_t kUifMaxDescriptorBytes = 41943040;

#pragma pack(push, 1)

// The last 64 bytes of every UIF file.
typedef struct _UIF_TRAILER {
    std::uint8_t Tag[4];            // "bbis"
    std::uint32_t Length;           // 64
    std::uint16_t Version;          // 1; readers accept 0 and 1
    std::uint16_t ImageType;        // kUifImagePlain or kUifImageLayout
    std::uint32_t Flags;            // bit 0: enciphered; the rest copied from the writer
    std::uint32_t SectorCount;      // image length / sector size, rounded up
    std::uint32_t SectorSize;       // bytes
    std::uint32_t LastSectorLength; // image length mod sector size
    std::uint64_t RecordAreaOffset; // end of the data area
    std::uint32_t TailLength;       // file size - record area offset (records + trailer)
    std::uint8_t Digest[16];        // MD5 of the file's bytes before the trailer
    std::uint8_t Zero[8];
} UIF_TRAILER;
static_assert(sizeof(UIF_TRAILER) == kUifTrailerSize);
static_assert(offsetof(UIF_TRAILER, Version) == 8 && offsetof(UIF_TRAILER, ImageType) == 10 &&
              offsetof(UIF_TRAILER, Flags) == 12 && offsetof(UIF_TRAILER, SectorCount) == 16 &&
              offsetof(UIF_TRAILER, SectorSize) == 20 &&
              offsetof(UIF_TRAILER, LastSectorLength) == 24 &&
              offsetof(UIF_TRAILER, RecordAreaOffset) == 28 &&
              offsetof(UIF_TRAILER, TailLength) == 36 && offsetof(UIF_TRAILER, Digest) == 40 &&
              offsetof(UIF_TRAILER, Zero) == 56);
// The part of the trailer a check record does not cover: tail length and digest.
inline constexpr std::size_t kUifCheckGapOffset = 36;
inline constexpr std::size_t kUifCheckGapLength = 20;

// Head of every record; the payload of Length bytes follows.
typedef struct _UIF_RECORD_HEADER {
    std::uint32_t Tag;
    std::uint32_t Length;
} UIF_RECORD_HEADER;
static_assert(sizeof(UIF_RECORD_HEADER) == kUifRecordHeaderSize);

// One block of the expanded image ("blhr" table entry).
typedef struct _ISO_COMPRESS_BLOCK_ITEM {
    std::uint64_t Offset;       // of the stored data in the file; 0 for a zero block
    std::uint32_t StoredLength; // bytes stored; 0 for a zero block
    std::uint32_t FirstSector;
    std::uint32_t SectorCount;
    std::uint32_t Flags; // kUifBlockStored, kUifBlockCompressed or kUifBlockZeros
} ISO_COMPRESS_BLOCK_ITEM;
static_assert(sizeof(ISO_COMPRESS_BLOCK_ITEM) == 24 &&
              offsetof(ISO_COMPRESS_BLOCK_ITEM, StoredLength) == 8 &&
              offsetof(ISO_COMPRESS_BLOCK_ITEM, FirstSector) == 12 &&
              offsetof(ISO_COMPRESS_BLOCK_ITEM, SectorCount) == 16 &&
              offsetof(ISO_COMPRESS_BLOCK_ITEM, Flags) == 20);

// Fixed head of a "blhr" payload; the table (raw or a zlib stream) follows.
typedef struct _UIF_TABLE_HEADER {
    std::uint32_t Compressed; // 1: the table is a zlib stream
    std::uint32_t Count;      // block records in the table
} UIF_TABLE_HEADER;
static_assert(sizeof(UIF_TABLE_HEADER) == 8 && offsetof(UIF_TABLE_HEADER, Count) == 4);

// Fixed head of a "blms" payload; the disc layout follows.
typedef struct _UIF_LAYOUT_HEADER {
    std::uint32_t Compressed;     // 1: the layout is a zlib stream
    std::uint32_t ExpandedLength; // bytes of the layout
} UIF_LAYOUT_HEADER;
static_assert(sizeof(UIF_LAYOUT_HEADER) == 8 && offsetof(UIF_LAYOUT_HEADER, ExpandedLength) == 4);

// Fixed head of a "blss" payload; the descriptor data follows.
typedef struct _UIF_DESCRIPTOR_HEADER {
    std::uint32_t Compressed;     // 1: the data is a zlib stream; not read when empty
    std::uint32_t ExpandedLength; // bytes of the data; 0 for none
    std::int32_t Kind;            // kUifDescriptorCue .. kUifDescriptorNrg
} UIF_DESCRIPTOR_HEADER;
static_assert(sizeof(UIF_DESCRIPTOR_HEADER) == 12 &&
              offsetof(UIF_DESCRIPTOR_HEADER, ExpandedLength) == 4 &&
              offsetof(UIF_DESCRIPTOR_HEADER, Kind) == 8);

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Results.

enum class UifStatus : std::uint32_t {
    Ok = 0,
    NotUif,         // the trailer check failed
    BadTrailer,     // a UIF trailer whose fields contradict the file
    BadRecord,      // a record that runs past the trailer or whose fields contradict it
    NoCheckRecord,  // enciphered, but no 64-byte "bsdr" record
    WrongPassword,  // the check record does not decipher to the trailer
    NoTable,        // no block table, or an empty one
    BadTable,       // blocks overlap, leave gaps, lie outside the data area, bad flags
    TooLarge,       // a size beyond the limits above
    BadStream,      // a zlib stream that does not expand as it must
    ReadFailed,     // the file gave fewer bytes than asked
    BufferTooSmall, // the caller's buffer cannot hold the result
    NoStream,       // a compressed part and no z_stream to expand it
};

// A short English reason for messages and logs.
[[nodiscard]] const char* UifStatusText(UifStatus status);

// ---------------------------------------------------------------------------
// Reading the file.

// The caller's file: ReadAt answers the number of bytes it put into buffer
// from offset (fewer at the end of the file or on an error).
struct UifSource {
    void* Context;
    std::uint32_t (*ReadAt)(void* context, std::uint64_t offset, void* buffer,
                            std::uint32_t length);
};

// What the trailer says about the file, once it has passed both checks.
struct UifGeometry {
    std::uint64_t FileSize;
    std::uint64_t TrailerOffset;   // FileSize - 64
    std::uint64_t RecordAreaStart; // FileSize - tail length: where records are scanned
    std::uint64_t DataEnd;         // trailer's record-area offset: blocks lie below it
    std::uint64_t ImageSize;       // bytes of the expanded image
    std::uint32_t SectorCount;
    std::uint32_t SectorSize;
    std::uint32_t LastSectorLength;
    std::uint32_t Flags;
    std::uint16_t ImageType;
};

// The trailer check every reader applies first: a file longer than 64 bytes
// whose last 64 bytes start with "bbis", version below 2, image type 8 or 9,
// sector size >= last-sector length, record-area offset <= size - 64.
// trailer: the file's last 64 bytes. NotUif when any step fails.
[[nodiscard]] UifStatus UifCheckTrailerBytes(const void* trailer, std::uint64_t fileSize);

// For readers that go on to the records and blocks: the record area starts
// before the trailer (64 < tail length <= file size), the sector size is not
// 0, and a last-sector length needs a sector to belong to. Fills geometry.
[[nodiscard]] UifStatus UifGetGeometry(const UIF_TRAILER& trailer, std::uint64_t fileSize,
                                       UifGeometry* geometry);

// Reads the last 64 bytes through source and applies both checks.
[[nodiscard]] UifStatus UifReadTrailer(const UifSource& source, std::uint64_t fileSize,
                                       UIF_TRAILER* trailer, UifGeometry* geometry);

// Image length of a trailer: sector count x sector size, less the unused end
// of a partial last sector.
[[nodiscard]] std::uint64_t UifImageSize(const UIF_TRAILER& trailer);

// One record of the record area.
struct UifRecord {
    std::uint32_t Tag;
    std::uint32_t Length;
    std::uint64_t PayloadOffset;
};

enum class UifWalk {
    Record, // *record holds the next record
    End,    // "bbis" or an unreadable header: the walk is over
    Broken, // a record whose payload runs past the trailer
};

// Walks the records from *cursor (start at geometry.RecordAreaStart); each
// Record moves *cursor past the record's payload.
[[nodiscard]] UifWalk UifNextRecord(const UifSource& source, const UifGeometry& geometry,
                                    std::uint64_t* cursor, UifRecord* record);

// ---------------------------------------------------------------------------
// Enciphering. Each stored part is enciphered on its own: its first
// length / 8 blocks of 8 bytes; the last length mod 8 bytes stay plain.

void UifEncipher(const DesSchedule* schedule, void* data, std::size_t length);
void UifDecipher(const DesSchedule* schedule, void* data, std::size_t length);

// The password check record: a copy of the trailer with its tail length and
// digest zeroed, enciphered as 8 blocks.
void UifMakeCheckRecord(const DesSchedule* schedule, const UIF_TRAILER& trailer,
                        std::uint8_t record[kUifCheckRecordSize]);
// True when record, deciphered with schedule and given the trailer's tail
// length and digest, equals the trailer. record is not changed.
[[nodiscard]] bool UifPasswordMatches(const DesSchedule* schedule,
                                      const std::uint8_t record[kUifCheckRecordSize],
                                      const UIF_TRAILER& trailer);
// Finds the first "bsdr" record of length 64 and reads it.
[[nodiscard]] UifStatus UifReadCheckRecord(const UifSource& source, const UifGeometry& geometry,
                                           std::uint8_t record[kUifCheckRecordSize]);

// ---------------------------------------------------------------------------
// zlib through the caller's stream.

// Expands one zlib stream of inLength bytes into out (capacity outCapacity)
// on a stream set up by inflateInit. Ok only when the stream ends within the
// capacity; *produced is then its expanded length.
[[nodiscard]] UifStatus UifInflate(z_stream* stream, const void* in, std::uint32_t inLength,
                                   void* out, std::uint32_t outCapacity, std::uint32_t* produced);

// Deciphers (schedule not null) a stored record part in place and expands
// it: compressed, the stream must end within expandedLength bytes (the rest
// of out is zeroed); plain, storedLength must equal expandedLength.
[[nodiscard]] UifStatus UifDecodeStored(z_stream* stream, const DesSchedule* schedule, void* stored,
                                        std::uint32_t storedLength, bool compressed, void* out,
                                        std::uint32_t expandedLength);

// Expands a zlib stream of storedLength bytes stored at offset, read through
// the caller's buffer: in one piece when it holds the whole stream, else in
// pieces of whole cipher blocks (pieceSize rounded down to a multiple of 8),
// each deciphered (schedule not null) before it is expanded. With out, the
// expansion goes there; without, it is only measured. Ok only when the stream
// ends within outCapacity bytes; *produced is then its expanded length.
[[nodiscard]] UifStatus UifInflateFrom(const UifSource& source, std::uint64_t offset,
                                       std::uint32_t storedLength, z_stream* stream,
                                       const DesSchedule* schedule, void* piece,
                                       std::uint32_t pieceSize, void* out,
                                       std::uint32_t outCapacity, std::uint32_t* produced);

// Largest stored part a zlib stream of `length` bytes of content can need.
[[nodiscard]] std::uint64_t UifStoredBound(std::uint64_t length);
// Largest expansion of `stored` bytes of zlib stream.
[[nodiscard]] std::uint64_t UifInflateBound(std::uint64_t stored);

// ---------------------------------------------------------------------------
// The block table.

// What the "blhr" records of a file hold, before any of them is loaded.
struct UifTableScan {
    std::uint32_t Records;       // "blhr" records of length above 8
    std::uint32_t Count;         // block records in all of them
    std::uint32_t LargestStored; // the longest table part of a compressed record
};

// Walks the records and sizes the tables: every count must match its payload
// (raw: exactly count x 24 bytes; compressed: at most what the stream can
// expand to), and the whole no more blocks than sectors. NoTable when there
// are no blocks. A broken record is BadRecord.
[[nodiscard]] UifStatus UifScanTables(const UifSource& source, const UifGeometry& geometry,
                                      UifTableScan* scan);

// Loads every "blhr" record (deciphering with schedule when not null) into
// items, which holds scan.Count records; scratch holds scan.LargestStored
// bytes (may be null when that is 0). Then sorts the items by first sector
// and checks them (UifCheckTable).
[[nodiscard]] UifStatus UifLoadTables(const UifSource& source, const UifGeometry& geometry,
                                      const UifTableScan& scan, z_stream* stream,
                                      const DesSchedule* schedule, void* scratch,
                                      ISO_COMPRESS_BLOCK_ITEM* items);

// UifLoadTables with the stored tables read in pieces through the caller's
// buffer (pieceSize bytes) instead of whole. Without items, the tables are
// only measured: Ok when every compressed table expands to exactly its count
// of records, so that the caller may then allocate scan.Count of them knowing
// the file holds them.
[[nodiscard]] UifStatus UifReadTables(const UifSource& source, const UifGeometry& geometry,
                                      const UifTableScan& scan, z_stream* stream,
                                      const DesSchedule* schedule, void* piece,
                                      std::uint32_t pieceSize, ISO_COMPRESS_BLOCK_ITEM* items);

// Sorts by first sector (in place, without memory of its own).
void UifSortTable(ISO_COMPRESS_BLOCK_ITEM* items, std::uint32_t count);

// Checks a sorted table: every record has flag bit 0, at least one sector and
// at most kUifMaxBlockBytes of content; the blocks follow each other without
// gap or overlap from sector 0 to the sector count; stored data lies inside
// the data area and is no longer than a stream of its content can be.
[[nodiscard]] UifStatus UifCheckTable(const ISO_COMPRESS_BLOCK_ITEM* items, std::uint32_t count,
                                      const UifGeometry& geometry);

// Index of the block holding sector in a checked table, or -1. hint (the
// cached block) is tried first, then the block after it, then a binary search.
[[nodiscard]] std::int32_t UifFindBlock(const ISO_COMPRESS_BLOCK_ITEM* items, std::uint32_t count,
                                        std::uint32_t hint, std::uint64_t sector);

// Bytes of a block's expanded content; and the capacity its expansion buffer
// needs (one sector more, the most a stream may overshoot).
[[nodiscard]] std::uint32_t UifBlockBytes(const ISO_COMPRESS_BLOCK_ITEM& item,
                                          std::uint32_t sectorSize);
[[nodiscard]] std::uint32_t UifBlockBufferBytes(const ISO_COMPRESS_BLOCK_ITEM& item,
                                                std::uint32_t sectorSize);

// Reads a block's stored data (item.StoredLength bytes) into stored.
[[nodiscard]] UifStatus UifReadStored(const UifSource& source, const ISO_COMPRESS_BLOCK_ITEM& item,
                                      void* stored);

// Turns stored data into content: zeros for a zero block; otherwise
// deciphers stored in place (schedule not null) and expands it (compressed)
// or copies it, cut or zero-padded to the content length. content holds
// UifBlockBufferBytes bytes. *length is the content length.
[[nodiscard]] UifStatus UifExpandBlock(const ISO_COMPRESS_BLOCK_ITEM& item,
                                       std::uint32_t sectorSize, z_stream* stream,
                                       const DesSchedule* schedule, void* stored, void* content,
                                       std::uint32_t capacity, std::uint32_t* length);

// ---------------------------------------------------------------------------
// The stored disc layout ("blms").

// Finds the last "blms" record long enough for its fixed fields and reads
// them; *found stays false (Ok) when there is none. Every such record must
// be sound: an expanded length of at most kUifMaxLayoutBytes, a stored part
// of exactly that length when stored as is, and when compressed one that
// can expand to it and is no longer than a stream of it can be.
[[nodiscard]] UifStatus UifFindLayout(const UifSource& source, const UifGeometry& geometry,
                                      UifRecord* record, UIF_LAYOUT_HEADER* header, bool* found);

// Reads the layout of a record UifFindLayout found into out, which holds
// header.ExpandedLength bytes: deciphered (schedule not null), and expanded
// through the caller's piece buffer as UifInflateFrom does; the stream must
// end within out, whose rest is zeroed.
[[nodiscard]] UifStatus UifReadLayout(const UifSource& source, const UifRecord& record,
                                      const UIF_LAYOUT_HEADER& header, z_stream* stream,
                                      const DesSchedule* schedule, void* piece,
                                      std::uint32_t pieceSize, void* out);

// ---------------------------------------------------------------------------
// Writing.

// A trailer as the writer builds it before the records: tag, length 64,
// version 1, the given fields; tail length and digest still zero.
void UifBuildTrailer(UIF_TRAILER* trailer, std::uint16_t imageType, std::uint32_t flags,
                     std::uint32_t sectorCount, std::uint32_t sectorSize,
                     std::uint32_t lastSectorLength, std::uint64_t recordAreaOffset);
