// The MDS descriptor reader (see MdsReader.h).
#include "descriptors/MdsReader.h"

#include "BufferPtr.h"
#include "disccore/CdAddress.h"
#include "OrvikRAWFile.h"
#include "disccore/ByteOrder.h"
#include "descriptors/DescriptorFile.h"

#include <cstddef>
#include <cstring>
#include <strings.h>

namespace {

constexpr char kSignature[] = "MEDIA DESCRIPTOR";
constexpr std::size_t kSignatureSize = sizeof(kSignature) - 1;
// Header: number of sessions (one byte) and the offset of the first session block.
constexpr std::size_t kSessionCountField = 20;
constexpr std::size_t kSessionsField = 80;
constexpr std::size_t kHeaderSize = 84;
// Session block: its number, its count of entry blocks, the offset of the first one.
constexpr std::size_t kSessionBlockSize = 24;
constexpr std::size_t kSessionNumberField = 8;
constexpr std::size_t kSessionEntryCountField = 10;
constexpr std::size_t kSessionEntriesField = 20;
// Entry block: the table-of-contents bytes from ADR/CONTROL to PFRAME, and for a track the
// offsets of its extra and file-name blocks, its sector size and its file offset.
constexpr std::size_t kEntryBlockSize = 80;
constexpr std::size_t kEntryTocField = 2;
constexpr std::size_t kEntryTocBytes = 10; // entry bytes 1..10 of the layout
constexpr std::size_t kEntryExtraField = 12;
constexpr std::size_t kEntrySectorSizeField = 16;
constexpr std::size_t kEntryFileOffsetField = 40;
constexpr std::size_t kEntryNameBlockField = 52;
// Extra block: the track's pregap in sectors (read for conversion only), then its length.
constexpr std::size_t kExtraBlockSize = 8;
constexpr std::size_t kExtraPregapField = 0;
constexpr std::size_t kExtraLengthField = 4;
// File-name block: the offset of the name (the rest is not read).
constexpr std::size_t kNameBlockSize = 4;

constexpr char kOwnDataName[] = "*.mdf";
constexpr char kOwnDataExtension[] = ".mdf";

// A field of length bytes at offset lies inside the descriptor.
bool Inside(std::size_t size, std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
}

// The NUL-terminated name at offset, or null when it does not end inside the descriptor.
const char* NameAt(const std::uint8_t* bytes, std::size_t size, std::uint64_t offset) {
    if (offset >= size || std::memchr(bytes + offset, 0, size - offset) == nullptr)
        return nullptr;
    return reinterpret_cast<const char*>(bytes + offset);
}

// Appends text to out (holding length bytes) unless the whole would pass the longest name.
bool Append(char* out, std::size_t& length, const char* text, std::size_t textLength) {
    if (textLength > kVcdMaxNameLength - length)
        return false;
    std::memcpy(out + length, text, textLength);
    length += textLength;
    out[length] = 0;
    return true;
}

// The data file's path for the name a track gives.
bool ResolveDataName(const char* mdsPath, const char* name, char* out) {
    std::size_t length = 0;
    out[0] = 0;
    if (strcasecmp(name, kOwnDataName) == 0) {
        const char* dot = std::strrchr(mdsPath, '.');
        const std::size_t base = dot != nullptr ? dot - mdsPath : std::strlen(mdsPath);
        return Append(out, length, mdsPath, base) &&
               Append(out, length, kOwnDataExtension, sizeof(kOwnDataExtension) - 1);
    }
    const char* slash = std::strrchr(mdsPath, '/');
    const std::size_t folder = slash != nullptr ? slash + 1 - mdsPath : 0;
    const std::size_t start = length + folder;
    if (!Append(out, length, mdsPath, folder) || !Append(out, length, name, std::strlen(name)))
        return false;
    for (std::size_t i = start; i < length; ++i)
        if (out[i] == '\\')
            out[i] = '/';
    return true;
}

struct MdsParse {
    const std::uint8_t* Bytes;
    std::size_t Size;
    VcdDiscDescription& Disc;
    VcdReading Reading;
    unsigned LastTrack = 0;
    const char* DataName = nullptr; // named by the first track
};

// A track's length, file offset, sector size and data file from its blocks.
bool ReadTrackBlocks(MdsParse& p, const std::uint8_t* block, VcdDiscEntry& e) {
    const std::uint32_t extra = LoadLe32(block + kEntryExtraField);
    const std::uint32_t nameBlock = LoadLe32(block + kEntryNameBlockField);
    if (!Inside(p.Size, extra, kExtraBlockSize) || !Inside(p.Size, nameBlock, kNameBlockSize))
        return false;
    const char* name = NameAt(p.Bytes, p.Size, LoadLe32(p.Bytes + nameBlock));
    if (name == nullptr)
        return false;
    if (p.DataName == nullptr)
        p.DataName = name;
    else if (strcasecmp(p.DataName, name) != 0)
        return false;
    e.Toc.Length = LoadLe32(p.Bytes + extra + kExtraLengthField);
    if (p.Reading == VcdReading::Conversion)
        e.Pregap = LoadLe32(p.Bytes + extra + kExtraPregapField);
    e.Toc.FileOffset = LoadLe64(block + kEntryFileOffsetField);
    e.Toc.SectorSize = LoadLe16(block + kEntrySectorSizeField);
    e.Toc.SectorSizeNoSub = e.Toc.SectorSize;
    return true;
}

bool ReadEntry(MdsParse& p, std::uint8_t session, std::uint64_t offset) {
    if (!Inside(p.Size, offset, kEntryBlockSize))
        return false;
    const std::uint8_t* block = p.Bytes + offset;
    VcdDiscEntry* e = VcdAppendEntry(p.Disc, session);
    if (e == nullptr)
        return false;
    std::memcpy(reinterpret_cast<std::uint8_t*>(&e->Toc) +
                    offsetof(TVX_TRACK_STRUCTURE, AdrControl),
                block + kEntryTocField, kEntryTocBytes);
    if (e->Toc.Point == TVX_POINT_LEAD_OUT)
        e->Frames = VcdEntryFrames(e->Toc, p.Reading);
    if (!VcdIsTrackPoint(e->Toc.Point))
        return true;
    if (e->Toc.Point != p.LastTrack + 1)
        return false;
    p.LastTrack = e->Toc.Point;
    e->Frames = VcdEntryFrames(e->Toc, p.Reading);
    return ReadTrackBlocks(p, block, *e);
}

bool ReadSessions(MdsParse& p) {
    const unsigned sessions = p.Bytes[kSessionCountField];
    if (sessions > kVcdMaxSessions)
        return false;
    const std::uint64_t first = LoadLe32(p.Bytes + kSessionsField);
    for (unsigned s = 0; s < sessions; ++s) {
        const std::uint64_t at = first + std::uint64_t{s} * kSessionBlockSize;
        if (!Inside(p.Size, at, kSessionBlockSize))
            return false;
        const std::uint8_t* block = p.Bytes + at;
        if (block[kSessionNumberField] != s + 1)
            return false;
        const unsigned count = block[kSessionEntryCountField];
        const std::uint64_t entries = LoadLe32(block + kSessionEntriesField);
        for (unsigned i = 0; i < count; ++i)
            if (!ReadEntry(p, block[kSessionNumberField],
                           entries + std::uint64_t{i} * kEntryBlockSize))
                return false;
    }
    return true;
}

// The mode of a data track from its stored sector size; raw sectors tell it in the header
// of the track's first sector.
bool DataTrackMode(OrvikRAWFile& data, const TVX_TRACK_STRUCTURE& t, std::uint8_t* mode) {
    switch (t.SectorSize) {
    case 2048:
        *mode = TVX_TRACK_MODE1;
        return true;
    case 2324:
        *mode = TVX_TRACK_MODE2;
        return true;
    case kCdRawSectorSize: {
        std::uint8_t head[kCdSyncSize + kCdHeaderSize];
        if (t.FileOffset > static_cast<std::uint64_t>(INT64_MAX) ||
            data.Seek(static_cast<std::int64_t>(t.FileOffset), kSeekStart) != 0 ||
            data.Read(head, 1, sizeof(head)) != sizeof(head) ||
            std::memcmp(head, kCdSyncPattern, kCdSyncSize) != 0)
            return false;
        *mode = head[kCdSyncSize + 3];
        return *mode == TVX_TRACK_MODE1 || *mode == TVX_TRACK_MODE2;
    }
    default:
        return false;
    }
}

} // namespace

bool VcdParseMds(const char* path, const std::uint8_t* bytes, std::size_t size,
                 VcdDiscDescription& disc, VcdReading reading) {
    if (size < kHeaderSize || std::memcmp(bytes, kSignature, kSignatureSize) != 0)
        return false;
    MdsParse parse{bytes, size, disc, reading};
    if (!ReadSessions(parse) || parse.DataName == nullptr)
        return false;
    char dataName[kVcdMaxNameLength + 1];
    return ResolveDataName(path, parse.DataName, dataName) && VcdSetDiscNames(disc, dataName, path);
}

bool VcdDescribeMdsTracks(VcdDiscDescription& disc, OrvikRAWFile& data, std::uint64_t dataSize) {
    for (std::size_t i = 0; i < disc.Entries.Count(); ++i) {
        VcdDiscEntry& e = disc.Entries[i];
        TVX_TRACK_STRUCTURE& t = e.Toc;
        if (!VcdIsTrackPoint(t.Point))
            continue;
        if (e.Frames == 0 || t.FileOffset >= dataSize)
            return false;
        t.StartFrames = static_cast<std::int32_t>(e.Frames);
        std::uint8_t mode = TVX_TRACK_AUDIO;
        if ((t.AdrControl & 0x04) != 0 && !DataTrackMode(data, t, &mode))
            return false;
        t.Mode = mode;
        if (!VcdDescribeTrackSectors(t))
            return false;
    }
    return VcdCheckTracks(disc, dataSize);
}

TVX_MOUNT_REQUEST* VcdReadMds(const char* path) {
    _bufferPtr<std::uint8_t> bytes;
    std::size_t size = 0;
    VcdDiscDescription disc;
    if (path == nullptr || !VcdReadWholeFile(path, kVcdMaxMdsSize, bytes, &size) ||
        !VcdParseMds(path, bytes.Data(), size, disc))
        return nullptr;
    OrvikRAWFile* data = NewRAWFile(disc.DataName, "rb");
    if (data == nullptr)
        return nullptr;
    const bool described = VcdDescribeMdsTracks(disc, *data, VcdFileSize(*data));
    FreeRAWFile(data);
    return described ? VcdBuildLayoutRequest(disc) : nullptr;
}
