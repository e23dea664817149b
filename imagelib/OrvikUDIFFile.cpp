// UDIF (DMG) images (see OrvikUDIFFile.h).
#include "OrvikUDIFFile.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "disccore/ByteOrder.h"
#include "udif/UdifChunk.h"

namespace {

constexpr std::uint64_t kSector = kUdifSectorSize;
// Partitions followed by the HFS test before it gives up (a wrapper in a partition in a
// map is two), and map entries read.
constexpr int kMaxHfsHops = 8;
constexpr std::uint32_t kMaxMapEntries = 256;

// Leaves the file positioned at its end, and a failed seek counts as size 0.
std::uint64_t SizeOf(OrvikRAWFile& file) {
    if (file.Seek(0, kSeekEnd) != 0)
        return 0;
    return file.Tell();
}

// Offsets beyond the signed range are refused before the cast could turn them negative. A short
// read is a failure too, so a partial block at the end of the file is not used.
bool ReadBlock(OrvikRAWFile& file, std::uint64_t offset, std::uint8_t* out) {
    return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
           file.Seek(static_cast<std::int64_t>(offset), kSeekStart) == 0 &&
           file.Read(out, 1, kSector) == kSector;
}

bool SignatureIs(const std::uint8_t* p, const char* two) {
    return p[0] == two[0] && p[1] == two[1];
}

// Where a partition map in the block after b leads: the partition's first block, or false.
bool NextPartition(OrvikRAWFile& file, std::uint64_t b, std::uint64_t* next) {
    std::uint8_t block[kSector];
    if (!ReadBlock(file, (b + 1) * kSector, block))
        return false;
    // The 42 entries of 12 bytes after the two signature bytes end at byte 506, inside the block.
    if (SignatureIs(block, "TS")) {
        // Old-style table: 42 entries of start, count and file system id.
        bool found = false;
        for (std::size_t k = 0; k < 42; ++k) {
            const std::uint8_t* e = block + 2 + 12 * k;
            const std::uint32_t start = LoadBe32(e);
            // The loop goes on after a match, so with several fitting entries the last one
            // decides.
            if (start != 0 && LoadBe32(e + 4) != 0 && std::memcmp(e + 8, "TFS1", 4) == 0) {
                *next = b + start;
                found = true;
            }
        }
        return found;
    }
    if (!SignatureIs(block, "PM"))
        return false;
    // The count is taken from the first entry and kept, since the following reads overwrite block.
    // The first round uses the entry already read.
    const std::uint32_t entries = LoadBe32(block + 4);
    for (std::uint32_t k = 0; k < entries && k < kMaxMapEntries; ++k) {
        if (k != 0 && !ReadBlock(file, (b + 1 + k) * kSector, block))
            return false;
        if (!SignatureIs(block, "PM"))
            return false;
        // Only the first nine characters are compared, so a longer type name such as Apple_HFSX
        // matches as well. The start found is counted from b: with b at 0 and a start of 64, the
        // next hop reads its header at 1024 + 64 * 512 = 33792.
        if (std::memcmp(block + 48, "Apple_HFS", 9) == 0) {
            *next = b + LoadBe32(block + 8);
            return true;
        }
    }
    return false;
}

} // namespace

bool OrvikUdifTest(const char* path) {
    std::unique_ptr<OrvikRAWFile> file(NewRAWFile(path, "rb"));
    return file != nullptr && UdifCheckTrailer(*file, SizeOf(*file));
}

bool OrvikHfsTest(const char* path) {
    // Anything but a regular file is answered before an open is tried.
    if (path == nullptr || !RawIsRegularFile(path))
        return false;
    std::unique_ptr<OrvikRAWFile> file(NewRAWFile(path, "rb"));
    return file != nullptr && OrvikHfsTestFile(*file);
}

bool OrvikHfsTestFile(OrvikRAWFile& file) {
    std::uint64_t b = 0;
    for (int hop = 0; hop < kMaxHfsHops; ++hop) {
        std::uint8_t header[kSector];
        // The bound keeps 1024 + b * kSector from wrapping around. Once the read has succeeded,
        // the offset fits a signed 64-bit value, so b is small enough for the block arithmetic in
        // NextPartition.
        if (b > (UINT64_MAX / kSector) - 4 || !ReadBlock(file, 1024 + b * kSector, header))
            return false;
        if (SignatureIs(header, "H+") || SignatureIs(header, "HX"))
            return true;
        // A wrapper is decided here by the signature of its embedded volume, without following it;
        // an HFS volume that embeds no HFS Plus volume gives false.
        if (SignatureIs(header, "BD"))
            return SignatureIs(header + 124, "H+");
        // b goes in by value and comes back through the pointer, so the new start is still
        // reckoned from the old one.
        if (!NextPartition(file, b, &b))
            return false;
    }
    return false;
}

OrvikUDIFFile::~OrvikUDIFFile() {
    // Named with its class because virtual dispatch in a destructor reaches no derived override.
    OrvikUDIFFile::Close();
}

// Closes first and then stores the text, cut to the size of reason_. The constant false lets
// callers close, record and return in one statement.
bool OrvikUDIFFile::Fail(const char* reason) {
    Close();
    std::snprintf(reason_, sizeof reason_, "%s", reason);
    return false;
}

bool OrvikUDIFFile::Open(const char* path, const char*) {
    Close();
    OrvikRAWFile* raw = path != nullptr ? NewRAWFile(path, "rb") : nullptr;
    if (raw == nullptr)
        return Fail("the file cannot be opened");
    return OpenRaw(raw);
}

bool OrvikUDIFFile::OpenRaw(OrvikRAWFile* raw) {
    // Must come before raw is stored, so that it acts on the former file and not on the new one.
    Close();
    reason_[0] = 0;
    // Stored ahead of the checks, so that every later failure lets the file go through the Close
    // in Fail.
    RawFile = raw;
    if (RawFile == nullptr)
        return Fail("the file cannot be opened");
    FileSize = SizeOf(*RawFile);
    std::unique_ptr<UdifTable> table(new (std::nothrow) UdifTable);
    if (table == nullptr)
        return Fail("out of memory");
    // The reason text lies in the table, which stays alive until Fail has copied it.
    if (!UdifReadTable(*RawFile, FileSize, *table))
        return Fail(table->Reason);
    for (std::size_t i = 0; i < table->Blocks.Count(); ++i) {
        if (!Blocks.Add(table->Blocks[i]))
            return Fail("out of memory");
    }
    BaseOffset = table->BaseOffset;
    DataForkLength = table->DataForkLength;
    SectorCount = table->SectorCount;
    SectorSize = kUdifSectorSize;
    // Comes after Blocks is filled, because BlockCount and BlockExtent answer from it. The product
    // needs 64 bits: 8388608 sectors are already 4294967296 bytes.
    StartBlocks(std::uint64_t{SectorCount} * kSector, kUdifSectorSize);
    return true;
}

// Leaves reason_ alone, so LastError can still explain an open that failed and closed the object.
void OrvikUDIFFile::Close() {
    OrvikFile::Close();
    StopBlocks();
    Blocks.Clear();
    stored_.Release();
    BaseOffset = 0;
    FileSize = 0;
    DataForkLength = 0;
    SectorCount = 0;
    SectorSize = 0;
}

std::uint32_t OrvikUDIFFile::BlockCount() const {
    return static_cast<std::uint32_t>(Blocks.Count());
}

SortedBlockExtent OrvikUDIFFile::BlockExtent(std::uint32_t index) const {
    return {Blocks[index].FirstSector, Blocks[index].SectorCount};
}

bool OrvikUDIFFile::ProduceBlock(std::uint32_t index, _bufferPtr<char>* content) {
    const UDIF_BLOCK_CONTROL& chunk = Blocks[index];
    // The buffers only grow, so content may be larger than this chunk. The expander is therefore
    // given capacity, the chunk's own size, and not the size of the buffer: 512 sectors give
    // 262144 bytes.
    const std::size_t capacity = std::size_t{chunk.SectorCount} * kSector;
    // Buffers are kept from chunk to chunk: most chunks of an image are the same size.
    if ((stored_.Size() < chunk.StoredLength && !stored_.Allocate(chunk.StoredLength)) ||
        (content->Size() < capacity && !content->Allocate(capacity)))
        return false;
    // A compressed chunk without stored bytes has no stream to expand.
    const std::uint64_t at = BaseOffset + chunk.StoredOffset;
    if (chunk.StoredLength == 0 || RawFile->Seek(static_cast<std::int64_t>(at), kSeekStart) != 0 ||
        RawFile->Read(stored_.Data(), 1, chunk.StoredLength) != chunk.StoredLength)
        return false;
    return expander_.Expand(chunk.ChunkType, reinterpret_cast<const std::uint8_t*>(stored_.Data()),
                            chunk.StoredLength, reinterpret_cast<std::uint8_t*>(content->Data()),
                            capacity);
}

// Stored bytes of a raw chunk from offset on; past its stored length the chunk reads as
// zeros.
std::uint32_t OrvikUDIFFile::ReadRawChunk(const UDIF_BLOCK_CONTROL& chunk, std::uint64_t offset,
                                          std::uint8_t* out, std::uint32_t length) {
    std::uint32_t stored = 0;
    // For a chunk with 700 stored bytes, a read of 512 at offset 512 takes the remaining 188 from
    // the file and fills 324 with zeros. From offset 700 on, the file is not touched.
    if (offset < chunk.StoredLength) {
        const std::uint64_t left = chunk.StoredLength - offset;
        stored = static_cast<std::uint32_t>(left < length ? left : length);
        const std::uint64_t at = BaseOffset + chunk.StoredOffset + offset;
        // A short read here gives 0 instead of a partial count, which ReadUncached turns into
        // Failed.
        if (RawFile->Seek(static_cast<std::int64_t>(at), kSeekStart) != 0 ||
            RawFile->Read(out, 1, stored) != stored)
            return 0;
    }
    std::memset(out + stored, 0, length - stored);
    return length;
}

OrvikBlockStream::BlockRead OrvikUDIFFile::ReadUncached(std::uint32_t index, std::uint64_t offset,
                                                       std::uint8_t* out, std::uint32_t n) {
    const UDIF_BLOCK_CONTROL& chunk = Blocks[index];
    switch (UdifKindOf(chunk.ChunkType)) {
    case UdifChunkKind::Zeros:
        std::memset(out, 0, n);
        return BlockRead::Done;
    case UdifChunkKind::Raw:
        return ReadRawChunk(chunk, offset, out, n) == n ? BlockRead::Done : BlockRead::Failed;
    case UdifChunkKind::Compressed:
        // Nothing is written to out for this answer; the chunk has to be expanded as a whole by
        // ProduceBlock first.
        return BlockRead::Produce;
    case UdifChunkKind::Comment:
    case UdifChunkKind::End:
    case UdifChunkKind::Unsupported:
    case UdifChunkKind::Unknown:
        // The table never keeps these.
        return BlockRead::Failed;
    }
    return BlockRead::Failed;
}
