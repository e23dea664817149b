/*
 * Carries a stream of 2048-byte sectors to and from a raw file in which those sectors lie at a
 * fixed stride. FindSectorPlacement yields the placement that the length, read and write functions
 * use to turn stream positions into file offsets. The stream position belongs to the caller and
 * moves by the bytes handled; strided transfers seek before each file access, so they do not
 * depend on where the raw file stands. The descriptor searches and WriteZeros do depend on it, as
 * they work onward from the current file position.
 */
#include "SectorImage.h"

#include <cstring>

#include "OrvikFile.h"
#include "disccore/CdAddress.h"

namespace {

std::uint64_t Min64(std::uint64_t a, std::uint64_t b) {
    return a < b ? a : b;
}

// Reads length bytes at file offset into out; returns the bytes read.
std::uint32_t ReadAt(OrvikRAWFile* raw, std::uint64_t offset, std::uint8_t* out,
                     std::uint32_t length) {
    // An offset outside the signed range or a failed seek counts as 0 bytes read, which the
    // callers treat like the end of the file.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        raw->Seek(static_cast<std::int64_t>(offset), kSeekStart) != 0)
        return 0;
    return raw->Read(out, 1, length);
}

std::uint32_t WriteAt(OrvikRAWFile* raw, std::uint64_t offset, const std::uint8_t* in,
                      std::uint32_t length) {
    // A result of 0 looks like a short write to WriteStrided and ends its loop.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        raw->Seek(static_cast<std::int64_t>(offset), kSeekStart) != 0)
        return 0;
    return raw->Write(in, 1, length);
}

// One piece of a multi-sector read: where it lies in the bounce buffer and
// how many stream bytes it carries.
struct BouncePiece {
    // Counted from the first byte wanted, not from the start of its sector.
    std::uint64_t relative;
    std::uint32_t length;
};

BouncePiece PieceAt(std::uint32_t index, std::uint32_t stride, std::uint32_t firstByte,
                    std::uint32_t firstLength, std::uint32_t remaining) {
    if (index == 0)
        return {0, firstLength};
    // Only the first piece can begin inside a sector; later ones begin at a sector's user data,
    // hence the subtraction. With a stride of 2352 and firstByte 100, the first piece has up to
    // 1948 bytes and the second lies at 2352 - 100 = 2252.
    std::uint64_t relative = std::uint64_t{index} * stride - firstByte;
    std::uint32_t length = remaining < kCdUserDataSize ? remaining : kCdUserDataSize;
    return {relative, length};
}

// Reads several sectors' user data with one file read into bounce and copies
// the pieces out. Returns the bytes delivered; sets shortRead when the file
// ended (or failed) inside the span.
std::uint32_t ReadThroughBounce(OrvikRAWFile* raw, const CdSectorPlacement& layout,
                                std::uint64_t position, std::uint8_t* out, std::uint32_t wanted,
                                std::uint8_t* bounce, std::size_t bounceSize, bool& shortRead) {
    const std::uint32_t firstByte = static_cast<std::uint32_t>(position % kCdUserDataSize);
    const std::uint32_t firstLength =
        static_cast<std::uint32_t>(Min64(wanted, kCdUserDataSize - firstByte));
    std::uint32_t pieces = 0;
    std::uint32_t covered = 0;
    std::uint64_t spanLength = 0;
    // This pass only measures how many pieces fit. For 6144 bytes from a sector start at stride
    // 2352 the pieces lie at 0, 2352 and 4704; a bounce buffer of 5000 bytes cannot hold the
    // third, which ends at 6752, so two pieces and a span of 4400 remain.
    while (covered < wanted) {
        BouncePiece piece =
            PieceAt(pieces, layout.Stride, firstByte, firstLength, wanted - covered);
        if (piece.relative + piece.length > bounceSize)
            break;
        spanLength = piece.relative + piece.length;
        covered += piece.length;
        ++pieces;
    }
    shortRead = false;
    // Not even the first piece fitted. shortRead stays false, which tells ReadStrided to read
    // without the bounce buffer.
    if (pieces == 0)
        return 0;
    std::uint32_t got = ReadAt(raw, CdPlacedFileOffset(layout, position), bounce,
                               static_cast<std::uint32_t>(spanLength));
    std::uint32_t delivered = 0;
    for (std::uint32_t i = 0; i < pieces; ++i) {
        // Each earlier piece was delivered in full, so wanted - delivered repeats the value of the
        // measuring pass and gives the same pieces.
        BouncePiece piece = PieceAt(i, layout.Stride, firstByte, firstLength, wanted - delivered);
        // The file ended in the gap before this piece: with 2300 bytes read, a second piece at
        // 2352 has none.
        if (piece.relative >= got) {
            shortRead = true;
            break;
        }
        std::uint32_t available =
            static_cast<std::uint32_t>(Min64(piece.length, got - piece.relative));
        std::memcpy(out + delivered, bounce + piece.relative, available);
        delivered += available;
        if (available < piece.length) {
            shortRead = true;
            break;
        }
    }
    return delivered;
}

struct FirstDescriptor {
    bool found = false;
    std::uint64_t position = 0;
};

// Returning false stops the search at the first verdict. A refused candidate leaves found unset,
// just as if there had been none.
bool TakeFirstDescriptor(void* context, std::uint64_t position, CdDescriptorVerdict verdict) {
    auto* result = static_cast<FirstDescriptor*>(context);
    if (verdict == CdDescriptorVerdict::Accepted) {
        result->found = true;
        result->position = position;
    }
    return false;
}

// The search's reader: the raw file in order.
std::uint32_t ReadNext(void* file, std::uint8_t* into, std::uint32_t length) {
    // Reads from wherever the file stands, so a search has to begin with RewindForSearch.
    return static_cast<OrvikRAWFile*>(file)->Read(into, 1, length);
}

bool RewindForSearch(OrvikRAWFile* raw) {
    return raw != nullptr && raw->Seek(0, kSeekStart) == 0;
}

} // namespace

bool FindFirstDescriptor(OrvikRAWFile* raw, std::uint32_t blockSize, std::uint64_t positionLimit,
                         std::uint64_t& position) {
    FirstDescriptor first;
    std::uint8_t block[kCdMaxDescriptorBlock];
    if (!RewindForSearch(raw))
        return false;
    CdSearchDescriptors(ReadNext, raw, block, blockSize, positionLimit, TakeFirstDescriptor,
                        &first);
    if (!first.found)
        return false;
    position = first.position;
    return true;
}

bool FindSectorPlacement(OrvikRAWFile* raw, CdSectorPlacement& placement) {
    std::uint8_t block[kCdPlacementBlock];
    return RewindForSearch(raw) && CdFindSectorPlacement(ReadNext, raw, block, &placement);
}

std::uint64_t StridedStreamLength(const CdSectorPlacement& layout, std::uint64_t fileSize) {
    // Never less than the system area, even when no sector fits in the file.
    return kSystemAreaSize + CdPlacedSectorCount(layout, fileSize) * kCdUserDataSize;
}

int SeekStream(std::uint64_t& position, std::int64_t offset, int origin,
               std::uint64_t streamLength) {
    std::uint64_t base = 0;
    switch (origin) {
    case kSeekStart:
        base = 0;
        break;
    case kSeekCurrent:
        base = position;
        break;
    case kSeekEnd:
        base = streamLength;
        break;
    default:
        return 1;
    }
    // Without this check the subtraction from kMaxStreamPosition further down could wrap around.
    if (base > kMaxStreamPosition)
        return 1;
    std::uint64_t target = 0;
    if (offset < 0) {
        // Negated as an unsigned value, because the most negative offset has no positive signed
        // counterpart.
        const std::uint64_t back = 0 - static_cast<std::uint64_t>(offset);
        if (back > base)
            return 1;
        target = base - back;
    } else {
        // The bound is kMaxStreamPosition, not streamLength, so a position past the end of the
        // stream is accepted.
        if (static_cast<std::uint64_t>(offset) > kMaxStreamPosition - base)
            return 1;
        target = base + static_cast<std::uint64_t>(offset);
    }
    position = target;
    return 0;
}

std::uint32_t ReadStrided(OrvikRAWFile* raw, const CdSectorPlacement& layout,
                          std::uint64_t& position, void* buffer, std::uint32_t length,
                          std::uint8_t* bounce, std::size_t bounceSize) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (raw == nullptr || out == nullptr)
        return 0;
    std::uint32_t done = 0;
    if (position < kSystemAreaSize) {
        auto zeros = static_cast<std::uint32_t>(Min64(length, kSystemAreaSize - position));
        std::memset(out, 0, zeros);
        position += zeros;
        done = zeros;
    }
    while (done < length && position < kMaxStreamPosition) {
        const std::uint32_t rest = length - done;
        // At position 34000 the sector offset is 1232, which leaves 816 bytes in the sector.
        const std::uint32_t inSector = kCdUserDataSize - position % kCdUserDataSize;
        if (layout.Stride == kCdUserDataSize) {
            // Contiguous data area: the rest comes in one piece.
            std::uint32_t got = ReadAt(raw, CdPlacedFileOffset(layout, position), out + done, rest);
            // There are no gaps to skip, so one read settles the call, whether it was short or
            // not.
            position += got;
            done += got;
            break;
        }
        // The bounce buffer pays only when the request crosses into another sector; otherwise a
        // direct read does.
        if (bounce != nullptr && layout.Stride > kCdUserDataSize && rest > inSector) {
            bool shortRead = false;
            std::uint32_t got = ReadThroughBounce(raw, layout, position, out + done, rest, bounce,
                                                  bounceSize, shortRead);
            position += got;
            done += got;
            if (shortRead)
                break;
            // No bytes without a short read means the bounce buffer was too small for the first
            // piece. Falling through to the direct read keeps the loop moving.
            if (got > 0)
                continue;
        }
        const std::uint32_t piece = rest < inSector ? rest : inSector;
        std::uint32_t got = ReadAt(raw, CdPlacedFileOffset(layout, position), out + done, piece);
        position += got;
        done += got;
        if (got < piece)
            break;
    }
    return done;
}

std::uint32_t WriteStrided(OrvikRAWFile* raw, const CdSectorPlacement& layout,
                           std::uint64_t& position, const void* buffer, std::uint32_t length) {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    if (raw == nullptr || in == nullptr)
        return 0;
    std::uint32_t done = 0;
    if (position < kSystemAreaSize) {
        // A write of 3000 bytes at 32000 drops 768, then puts 2048 and 184 bytes into the first
        // two sectors.
        auto dropped = static_cast<std::uint32_t>(Min64(length, kSystemAreaSize - position));
        position += dropped;
        done = dropped;
    }
    while (done < length && position < kMaxStreamPosition) {
        const std::uint32_t rest = length - done;
        const std::uint32_t inSector = kCdUserDataSize - position % kCdUserDataSize;
        std::uint32_t piece = rest;
        // Stops at the end of the user data, so that the bytes between sectors are not
        // overwritten.
        if (layout.Stride != kCdUserDataSize && piece > inSector)
            piece = inSector;
        std::uint32_t put = WriteAt(raw, CdPlacedFileOffset(layout, position), in + done, piece);
        position += put;
        done += put;
        if (put < piece)
            break;
    }
    return done;
}

std::uint64_t RawFileSize(OrvikRAWFile* raw) {
    if (raw == nullptr || raw->Seek(0, kSeekEnd) != 0)
        return 0;
    return raw->Tell();
}

bool WriteZeros(OrvikRAWFile* raw, std::uint64_t count) {
    static const std::uint8_t kZeros[4096] = {};
    while (count > 0) {
        // 10000 zeros go out as 4096, 4096 and 1808.
        auto piece = static_cast<std::uint32_t>(Min64(count, sizeof kZeros));
        if (raw->Write(kZeros, 1, piece) != piece)
            return false;
        count -= piece;
    }
    return true;
}

bool PadRawFile(OrvikRAWFile* raw, std::uint32_t unit) {
    if (raw == nullptr || unit == 0)
        return false;
    // Also leaves the file at its end, which is where WriteZeros must start.
    const std::uint64_t size = RawFileSize(raw);
    const std::uint64_t tail = size % unit;
    if (tail == 0)
        return true;
    // A size of 5000 with unit 2048 has a tail of 904, so 1144 zeros bring it to 6144.
    return WriteZeros(raw, unit - tail);
}
