// A disc description and its layout-form mount request (see DiscDescription.h).
#include "descriptors/DiscDescription.h"

#include "disccore/CdAddress.h"

#include <cstring>

namespace {

bool IsLeadOut(const TVX_TRACK_STRUCTURE& t) {
    return t.Point == TVX_POINT_LEAD_OUT;
}

bool IsRevision1(const VcdDiscDescription& disc) {
    return disc.MoreFiles.Count() != 0 || disc.Pieces.Count() != 0 || disc.DataFlags != 0;
}

// The stored bytes of `count` sectors of `sectorSize` from `offset` end inside a file of
// `size` bytes, and the first begins before its end.
bool StoredInside(std::uint64_t offset, std::uint32_t count, std::uint32_t sectorSize,
                  std::uint64_t size) {
    // At most 2^32 sectors of at most 2^32 bytes: the product fits 64 bits, the sum is
    // checked.
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sectorSize;
    std::uint64_t end = 0;
    return offset < size && !__builtin_add_overflow(offset, bytes, &end) && end <= size;
}

bool PiecesInside(const VcdDiscDescription& disc, const VcdDiscEntry& track,
                  const std::uint64_t* fileSizes) {
    for (std::size_t p = 0; p < disc.Pieces.Count(); ++p) {
        const TVX_TRACK_PIECE& piece = disc.Pieces[p];
        if (piece.Point != track.Toc.Point || piece.File == TVX_PIECE_NOT_STORED)
            continue;
        if (piece.File > disc.MoreFiles.Count() ||
            !StoredInside(piece.FileOffset, piece.Count, track.Toc.SectorSize,
                          fileSizes[piece.File]))
            return false;
    }
    return true;
}

bool HasPieces(const VcdDiscDescription& disc, std::uint8_t point) {
    for (std::size_t p = 0; p < disc.Pieces.Count(); ++p)
        if (disc.Pieces[p].Point == point)
            return true;
    return false;
}

// Revision 1's tables after the entries of a request built for them: the further files'
// names, the file table, the piece table. `tail` points just past the entries.
void WriteRevision1(const VcdDiscDescription& disc, std::uint8_t* layoutBytes, std::uint8_t* tail) {
    TVX_DISC_LAYOUT head;
    std::memcpy(&head, layoutBytes, sizeof(head));
    const std::size_t files = 1 + disc.MoreFiles.Count();
    TVX_DATA_FILE record{};
    record.NameOffset = head.DataNameOffset;
    record.Flags = disc.DataFlags;
    std::uint32_t at = static_cast<std::uint32_t>(tail - layoutBytes);
    head.Revision = TVX_LAYOUT_REVISION_1;
    head.FileCount = static_cast<std::uint32_t>(files);
    // Names first, so that the file table can point at them.
    std::uint32_t nameAt = at;
    for (std::size_t i = 0; i < disc.MoreFiles.Count(); ++i) {
        const std::size_t length = std::strlen(disc.MoreFiles[i].Name);
        std::memcpy(layoutBytes + nameAt, disc.MoreFiles[i].Name, length + 1);
        nameAt += static_cast<std::uint32_t>(length + 1);
    }
    head.FileTableOffset = nameAt;
    std::memcpy(layoutBytes + nameAt, &record, sizeof(record));
    for (std::size_t i = 0; i < disc.MoreFiles.Count(); ++i) {
        record.NameOffset = at;
        record.Flags = disc.MoreFiles[i].Flags;
        at += static_cast<std::uint32_t>(std::strlen(disc.MoreFiles[i].Name) + 1);
        std::memcpy(layoutBytes + nameAt + (i + 1) * sizeof(record), &record, sizeof(record));
    }
    head.PieceTableOffset = head.FileTableOffset + static_cast<std::uint32_t>(files * sizeof(record));
    head.PieceCount = static_cast<std::uint32_t>(disc.Pieces.Count());
    if (head.PieceCount != 0)
        std::memcpy(layoutBytes + head.PieceTableOffset, disc.Pieces.Items(),
                    head.PieceCount * sizeof(TVX_TRACK_PIECE));
    std::memcpy(layoutBytes, &head, sizeof(head));
}

// Bytes revision 1 adds after the entries.
std::size_t Revision1Bytes(const VcdDiscDescription& disc) {
    std::size_t bytes = (1 + disc.MoreFiles.Count()) * sizeof(TVX_DATA_FILE) +
                        disc.Pieces.Count() * sizeof(TVX_TRACK_PIECE);
    for (std::size_t i = 0; i < disc.MoreFiles.Count(); ++i)
        bytes += std::strlen(disc.MoreFiles[i].Name) + 1;
    return bytes;
}

} // namespace

std::uint32_t VcdEntryFrames(const TVX_TRACK_STRUCTURE& toc, VcdReading reading) {
    const std::uint32_t high = reading == VcdReading::Conversion ? toc.Zero : 0;
    return high * (256 * kCdFramesPerMinute) + CdMsfToFrames(toc.PMin, toc.PSec, toc.PFrame);
}

void VcdSetEntryStart(VcdDiscEntry& entry, std::uint32_t frames) {
    const CdMsf msf = CdFramesToMsf(frames);
    entry.Toc.PMin = msf.Minute;
    entry.Toc.PSec = msf.Second;
    entry.Toc.PFrame = msf.Frame;
    entry.Frames = frames;
}

bool VcdSetDiscNames(VcdDiscDescription& disc, const char* dataName, const char* descriptorName) {
    const std::size_t dataLength = std::strlen(dataName);
    const std::size_t descriptorLength = std::strlen(descriptorName);
    if (dataLength > kVcdMaxNameLength || descriptorLength > kVcdMaxNameLength)
        return false;
    std::memcpy(disc.DataName, dataName, dataLength + 1);
    std::memcpy(disc.DescriptorName, descriptorName, descriptorLength + 1);
    return true;
}

VcdDiscEntry* VcdAppendEntry(VcdDiscDescription& disc, std::uint8_t session) {
    if (disc.Entries.Count() >= kVcdMaxDiscEntries)
        return nullptr;
    VcdDiscEntry entry{};
    entry.Toc.Session = session;
    entry.Toc.Mode = TVX_TRACK_AUDIO;
    entry.Toc.SectorSize = kCdRawSectorSize;
    entry.Toc.SectorSizeNoSub = kCdRawSectorSize;
    entry.Pregap = kCdDefaultPregap;
    if (!disc.Entries.Add(entry))
        return nullptr;
    return &disc.Entries[disc.Entries.Count() - 1];
}

std::uint32_t VcdAddDataFile(VcdDiscDescription& disc, const char* name, std::uint32_t flags) {
    const std::size_t length = std::strlen(name);
    if (length > kVcdMaxNameLength || 1 + disc.MoreFiles.Count() >= kLayoutMaxFiles)
        return 0;
    VcdDataFile file{};
    std::memcpy(file.Name, name, length + 1);
    file.Flags = flags;
    if (!disc.MoreFiles.Add(file))
        return 0;
    return static_cast<std::uint32_t>(disc.MoreFiles.Count());
}

bool VcdAddPiece(VcdDiscDescription& disc, std::uint8_t point, std::int32_t start,
                 std::uint32_t count, std::uint32_t file, std::uint64_t fileOffset) {
    if (disc.Pieces.Count() >= kLayoutMaxPieces)
        return false;
    TVX_TRACK_PIECE piece{};
    piece.Point = point;
    piece.Start = start;
    piece.Count = count;
    piece.File = file;
    piece.FileOffset = file == TVX_PIECE_NOT_STORED ? 0 : fileOffset;
    return disc.Pieces.Add(piece);
}

bool VcdCheckTracks(const VcdDiscDescription& disc, std::uint64_t dataSize,
                    const std::uint64_t* fileSizes) {
    bool anyTrack = false;
    std::uint32_t previousStart = 0;
    for (std::size_t i = 0; i < disc.Entries.Count(); ++i) {
        const VcdDiscEntry& e = disc.Entries[i];
        if (!VcdIsTrackPoint(e.Toc.Point))
            continue;
        if (anyTrack && e.Frames <= previousStart)
            return false;
        anyTrack = true;
        previousStart = e.Frames;
        if (HasPieces(disc, e.Toc.Point)) {
            const std::uint64_t* sizes = fileSizes != nullptr ? fileSizes : &dataSize;
            if ((fileSizes == nullptr && disc.MoreFiles.Count() != 0) ||
                !PiecesInside(disc, e, sizes))
                return false;
        } else if (!StoredInside(e.Toc.FileOffset, e.Toc.Length, e.Toc.SectorSize, dataSize)) {
            return false;
        }
    }
    return anyTrack;
}

TVX_MOUNT_REQUEST* VcdBuildLayoutRequest(const VcdDiscDescription& disc, LayoutFault* fault) {
    const std::size_t count = disc.Entries.Count();
    if (count == 0 || count > kVcdMaxDiscEntries)
        return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const VcdDiscEntry& e = disc.Entries[i];
        if ((VcdIsTrackPoint(e.Toc.Point) || IsLeadOut(e.Toc)) && e.Frames > kVcdMaxLayoutFrames)
            return nullptr;
    }
    const bool revision1 = IsRevision1(disc);
    std::uint8_t* area = nullptr;
    TVX_MOUNT_REQUEST* request = VcdAllocLayoutRequest(
        disc.DataName, disc.DescriptorName, count, &area, revision1 ? Revision1Bytes(disc) : 0);
    if (request == nullptr)
        return nullptr;
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(area + i * sizeof(TVX_TRACK_STRUCTURE), &disc.Entries[i].Toc,
                    sizeof(TVX_TRACK_STRUCTURE));
    auto* layout = reinterpret_cast<std::uint8_t*>(request) + TVX_MOUNT_DATA_OFFSET;
    if (revision1)
        WriteRevision1(disc, layout, area + count * sizeof(TVX_TRACK_STRUCTURE));
    const LayoutFault found = CheckDiscLayout(
        layout, request->Length - TVX_MOUNT_DATA_OFFSET - TVX_MOUNT_REQUEST_SLACK, nullptr);
    if (fault != nullptr)
        *fault = found;
    if (found != LayoutFault::None) {
        VcdFreeMountRequest(request);
        return nullptr;
    }
    return request;
}
