/*
 * Reads a UIF disc image from its end backwards and supplies the pieces needed to write one. The
 * trailer in the last bytes yields a UifGeometry, which bounds the record walk done by
 * UifNextRecord. From those records come the password check, the optional layout and the block
 * table. A table is sized with UifScanTables, then loaded, sorted and checked by UifReadTables;
 * after that UifFindBlock, UifReadStored and UifExpandBlock turn a sector into content. Data is
 * compressed first and enciphered second, so reading deciphers before it inflates, and a null
 * DesSchedule means the data is in the clear. Buffers and the z_stream belong to the caller.
 */
#include "disccore/UifFormat.h"

#include <cstring>

#include "disccore/BlockSearch.h"

namespace {

bool HasTrailerTag(const std::uint8_t* tag) {
    return std::memcmp(tag, "bbis", 4) == 0;
}

// a + b <= limit without overflowing.
bool FitsBelow(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
    // The first test keeps limit - a from wrapping. With limit 100 and a 90, b may be at most 10;
    // with a 101 the answer is false whatever b is.
    return a <= limit && b <= limit - a;
}

// A short read counts as failure. A zero length succeeds without calling the source, so an empty
// payload needs no special case in the callers.
bool ReadExactly(const UifSource& source, std::uint64_t offset, void* buffer,
                 std::uint32_t length) {
    return length == 0 || source.ReadAt(source.Context, offset, buffer, length) == length;
}

} // namespace

const char* UifStatusText(UifStatus status) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a status is added. A value outside the enumeration falls through to the last
    // return.
    switch (status) {
    case UifStatus::Ok:
        return "no error";
    case UifStatus::NotUif:
        return "not a UIF image (no valid trailer)";
    case UifStatus::BadTrailer:
        return "the UIF trailer contradicts the file";
    case UifStatus::BadRecord:
        return "a UIF record runs past the trailer or contradicts it";
    case UifStatus::NoCheckRecord:
        return "the image is enciphered but has no password check record";
    case UifStatus::WrongPassword:
        return "wrong password";
    case UifStatus::NoTable:
        return "the image has no block table";
    case UifStatus::BadTable:
        return "the block table is damaged (blocks overlap, leave gaps or lie outside the data)";
    case UifStatus::TooLarge:
        return "a UIF block or record is larger than any writer makes";
    case UifStatus::BadStream:
        return "a compressed part of the image does not expand";
    case UifStatus::ReadFailed:
        return "the file is shorter than its records say";
    case UifStatus::BufferTooSmall:
        return "buffer too small";
    case UifStatus::NoStream:
        return "no decompressor was given";
    }
    return "unknown error";
}

// Decides whether the bytes are a trailer at all, hence the single NotUif answer for each failed
// test. The caller must supply a full UIF_TRAILER; it is copied out first, so the bytes need no
// alignment.
UifStatus UifCheckTrailerBytes(const void* bytes, std::uint64_t fileSize) {
    // Must come first: the record area test below subtracts the trailer size from fileSize, which
    // would wrap for a smaller file.
    if (fileSize <= kUifTrailerSize)
        return UifStatus::NotUif;
    UIF_TRAILER trailer;
    std::memcpy(&trailer, bytes, sizeof trailer);
    if (!HasTrailerTag(trailer.Tag) || trailer.Version >= 2)
        return UifStatus::NotUif;
    if (trailer.ImageType != kUifImagePlain && trailer.ImageType != kUifImageLayout)
        return UifStatus::NotUif;
    // UifImageSize relies on this: it subtracts the last sector's length from the sector size, and
    // the difference would wrap if the last sector were longer.
    if (trailer.SectorSize < trailer.LastSectorLength)
        return UifStatus::NotUif;
    if (trailer.RecordAreaOffset > fileSize - kUifTrailerSize)
        return UifStatus::NotUif;
    return UifStatus::Ok;
}

// Counts the last sector at its partial length, where zero means it is full. Ten sectors of 2048
// bytes with a last length of 100 give 20480 - 1948 = 18532.
std::uint64_t UifImageSize(const UIF_TRAILER& trailer) {
    std::uint64_t size = static_cast<std::uint64_t>(trailer.SectorCount) * trailer.SectorSize;
    // The size comparison covers an image of no sectors, where the subtraction would wrap below
    // zero.
    if (trailer.LastSectorLength != 0 && size >= trailer.SectorSize)
        size -= trailer.SectorSize - trailer.LastSectorLength;
    return size;
}

// Adds the checks that need a real UIF file, answering BadTrailer where the tag fits but the
// numbers do not. The geometry is written only after the last check, so a failure leaves it
// untouched.
UifStatus UifGetGeometry(const UIF_TRAILER& trailer, std::uint64_t fileSize,
                         UifGeometry* geometry) {
    const UifStatus check = UifCheckTrailerBytes(&trailer, fileSize);
    if (check != UifStatus::Ok)
        return check;
    // The record area must start before the trailer and inside the file.
    if (trailer.TailLength <= kUifTrailerSize || trailer.TailLength > fileSize)
        return UifStatus::BadTrailer;
    // A zero sector size gets past the earlier check when the last sector length is zero too, so
    // it has to be refused here.
    if (trailer.SectorSize == 0)
        return UifStatus::BadTrailer;
    if (trailer.SectorCount == 0 && trailer.LastSectorLength != 0)
        return UifStatus::BadTrailer;
    geometry->FileSize = fileSize;
    geometry->TrailerOffset = fileSize - kUifTrailerSize;
    // The walk starts where TailLength, counted back from the file end, points. DataEnd comes from
    // a separate field, RecordAreaOffset, and limits where block data may lie.
    geometry->RecordAreaStart = fileSize - trailer.TailLength;
    geometry->DataEnd = trailer.RecordAreaOffset;
    geometry->ImageSize = UifImageSize(trailer);
    geometry->SectorCount = trailer.SectorCount;
    geometry->SectorSize = trailer.SectorSize;
    geometry->LastSectorLength = trailer.LastSectorLength;
    geometry->Flags = trailer.Flags;
    geometry->ImageType = trailer.ImageType;
    return UifStatus::Ok;
}

// The trailer buffer is filled before it is checked, so its contents count only when the status is
// Ok.
UifStatus UifReadTrailer(const UifSource& source, std::uint64_t fileSize, UIF_TRAILER* trailer,
                         UifGeometry* geometry) {
    if (fileSize <= kUifTrailerSize)
        return UifStatus::NotUif;
    if (!ReadExactly(source, fileSize - kUifTrailerSize, trailer, kUifTrailerSize))
        return UifStatus::ReadFailed;
    return UifGetGeometry(*trailer, fileSize, geometry);
}

// Steps over one record and leaves the cursor behind its payload. The cursor and the record change
// only when Record is returned. Even an empty record moves the cursor by a header, so a loop over
// this call comes to an end.
UifWalk UifNextRecord(const UifSource& source, const UifGeometry& geometry, std::uint64_t* cursor,
                      UifRecord* record) {
    const std::uint64_t at = *cursor;
    // The limit is the file size, not the trailer offset, so that a cursor standing at the trailer
    // can still read the tag that ends the walk.
    if (!FitsBelow(at, kUifRecordHeaderSize, geometry.FileSize))
        return UifWalk::End;
    UIF_RECORD_HEADER header;
    // A header that cannot be read ends the walk as End, not as an error, so callers report it as
    // a missing record.
    if (!ReadExactly(source, at, &header, sizeof header))
        return UifWalk::End;
    if (header.Tag == kUifTagTrailer)
        return UifWalk::End;
    const std::uint64_t payload = at + kUifRecordHeaderSize;
    // A payload may end exactly where the trailer begins but not reach into it. The check precedes
    // the cursor update, so a huge Length cannot carry the cursor out of the file.
    if (!FitsBelow(payload, header.Length, geometry.TrailerOffset))
        return UifWalk::Broken;
    record->Tag = header.Tag;
    record->Length = header.Length;
    record->PayloadOffset = payload;
    *cursor = payload + header.Length;
    return UifWalk::Record;
}

// Works on whole cipher blocks and leaves the remainder in the clear: with 8-byte DES blocks, a
// 20-byte buffer has 16 bytes enciphered and its last 4 unchanged. Readers depend on the same
// rule.
void UifEncipher(const DesSchedule* schedule, void* data, std::size_t length) {
    DesEncipher(schedule, data, length / kDesBlockSize);
}

void UifDecipher(const DesSchedule* schedule, void* data, std::size_t length) {
    DesDecipher(schedule, data, length / kDesBlockSize);
}

// The check record is the start of the trailer itself, with a gap zeroed, enciphered under the
// password's schedule. The trailer bytes outside the gap must be final by now, or
// UifPasswordMatches will refuse the right password.
void UifMakeCheckRecord(const DesSchedule* schedule, const UIF_TRAILER& trailer,
                        std::uint8_t record[kUifCheckRecordSize]) {
    std::memcpy(record, &trailer, kUifCheckRecordSize);
    std::memset(record + kUifCheckGapOffset, 0, kUifCheckGapLength);
    UifEncipher(schedule, record, kUifCheckRecordSize);
}

bool UifPasswordMatches(const DesSchedule* schedule, const std::uint8_t record[kUifCheckRecordSize],
                        const UIF_TRAILER& trailer) {
    // Deciphering happens in place, so it runs on a copy. The caller's record stays enciphered and
    // can be tried again with another schedule.
    std::uint8_t copy[kUifCheckRecordSize];
    std::memcpy(copy, record, sizeof copy);
    UifDecipher(schedule, copy, sizeof copy);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&trailer);
    // The gap is overwritten with the trailer's own bytes, which takes it out of the comparison:
    // the record holds zeros there while the trailer may hold something else.
    std::memcpy(copy + kUifCheckGapOffset, bytes + kUifCheckGapOffset, kUifCheckGapLength);
    return std::memcmp(copy, bytes, sizeof copy) == 0;
}

// Returns the first check record of the exact size, still enciphered, ready for
// UifPasswordMatches.
UifStatus UifReadCheckRecord(const UifSource& source, const UifGeometry& geometry,
                             std::uint8_t record[kUifCheckRecordSize]) {
    std::uint64_t cursor = geometry.RecordAreaStart;
    UifRecord r;
    for (;;) {
        switch (UifNextRecord(source, geometry, &cursor, &r)) {
        case UifWalk::End:
            return UifStatus::NoCheckRecord;
        case UifWalk::Broken:
            return UifStatus::BadRecord;
        case UifWalk::Record:
            break;
        }
        // This continue belongs to the for loop, so records of other kinds, and check records of
        // another length, are passed over and not treated as damage.
        if (r.Tag != kUifTagCheck || r.Length != kUifCheckRecordSize)
            continue;
        return ReadExactly(source, r.PayloadOffset, record, kUifCheckRecordSize)
                   ? UifStatus::Ok
                   : UifStatus::ReadFailed;
    }
}

// Expands a stream that is wholly in memory in one call. The stream must already be initialised
// for inflating; it is reset here, so one z_stream serves many blocks. On failure *produced is
// zero, though out may be partly written.
UifStatus UifInflate(z_stream* stream, const void* in, std::uint32_t inLength, void* out,
                     std::uint32_t outCapacity, std::uint32_t* produced) {
    *produced = 0;
    if (stream == nullptr)
        return UifStatus::NoStream;
    if (inflateReset(stream) != Z_OK)
        return UifStatus::BadStream;
    // zlib does not write through next_in; its type predates const.
    stream->next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream->avail_in = inLength;
    stream->next_out = static_cast<Bytef*>(out);
    stream->avail_out = outCapacity;
    // Z_FINISH asks for the whole expansion at once, so out must have room for all of it. Input
    // cut short and output that does not fit both end as BadStream.
    const int result = inflate(stream, Z_FINISH);
    if (result != Z_STREAM_END)
        return UifStatus::BadStream;
    *produced = outCapacity - stream->avail_out;
    return UifStatus::Ok;
}

// Deciphers in place and so alters the stored buffer, even when the call then fails. Running it
// twice over the same enciphered bytes would garble them.
UifStatus UifDecodeStored(z_stream* stream, const DesSchedule* schedule, void* stored,
                          std::uint32_t storedLength, bool compressed, void* out,
                          std::uint32_t expandedLength) {
    if (schedule != nullptr)
        UifDecipher(schedule, stored, storedLength);
    if (!compressed) {
        // Without compression the two lengths describe the same bytes, so a difference means the
        // record is wrong, not that it needs filling.
        if (storedLength != expandedLength)
            return UifStatus::BadRecord;
        if (storedLength != 0)
            std::memcpy(out, stored, storedLength);
        return UifStatus::Ok;
    }
    std::uint32_t produced = 0;
    const UifStatus status =
        UifInflate(stream, stored, storedLength, out, expandedLength, &produced);
    if (status != UifStatus::Ok)
        return status;
    // A stream may expand to less than was declared; the rest becomes zeros. With 4096 expected
    // and 4000 produced, the last 96 bytes are cleared.
    std::memset(static_cast<std::uint8_t*>(out) + produced, 0, expandedLength - produced);
    return UifStatus::Ok;
}

// Expands a stream read from the file in pieces, so the piece buffer may be much smaller than the
// stored data. With a null out it only measures: the length is reported and the bytes are dropped,
// with outCapacity still the upper limit.
UifStatus UifInflateFrom(const UifSource& source, std::uint64_t offset, std::uint32_t storedLength,
                         z_stream* stream, const DesSchedule* schedule, void* piece,
                         std::uint32_t pieceSize, void* out, std::uint32_t outCapacity,
                         std::uint32_t* produced) {
    *produced = 0;
    if (stream == nullptr)
        return UifStatus::NoStream;
    // Pieces after the first start on a cipher block boundary.
    const std::uint32_t step =
        storedLength <= pieceSize ? storedLength
                                  : pieceSize & ~static_cast<std::uint32_t>(kDesBlockSize - 1);
    // The step is zero when the piece is smaller than a cipher block and the data does not fit in
    // it; the read loop could then never advance.
    if (storedLength != 0 && (piece == nullptr || step == 0))
        return UifStatus::BufferTooSmall;
    if (inflateReset(stream) != Z_OK)
        return UifStatus::BadStream;
    // Measuring: the expansion passes through this window and is dropped.
    std::uint8_t window[1024];
    auto* const first = static_cast<Bytef*>(out != nullptr ? out : window);
    // Hands out the window no further than the capacity allows. With a capacity of 1500 the fills
    // are 1024, then 476, then 0, so measuring stops at the same limit as real output.
    const auto windowRoom = [&](std::uint64_t measured) {
        const std::uint64_t left = outCapacity - measured;
        return static_cast<uInt>(left < sizeof window ? left : sizeof window);
    };
    std::uint64_t measured = 0; // bytes that went through the window before the present fill
    stream->next_out = first;
    stream->avail_out = out != nullptr ? outCapacity : windowRoom(0);
    stream->next_in = nullptr;
    stream->avail_in = 0;
    std::uint32_t read = 0;
    for (;;) {
        // The piece is refilled only once zlib has taken all of it, since next_in still points
        // into the buffer until then.
        if (stream->avail_in == 0 && read < storedLength) {
            const std::uint32_t n = storedLength - read < step ? storedLength - read : step;
            if (!ReadExactly(source, offset + read, piece, n))
                return UifStatus::ReadFailed;
            // Each piece is deciphered alone. Only the last can have a length that is not a
            // multiple of the cipher block, so the same tail stays in the clear as if all were
            // read at once.
            if (schedule != nullptr)
                UifDecipher(schedule, piece, n);
            stream->next_in = static_cast<Bytef*>(piece);
            stream->avail_in = n;
            read += n;
        }
        const uInt inBefore = stream->avail_in;
        const uInt outBefore = stream->avail_out;
        // Z_FINISH is passed only once the last piece has been handed over; before that more input
        // follows.
        const int result = inflate(stream, read == storedLength ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_END)
            break;
        // Z_BUF_ERROR is no failure here: with Z_FINISH zlib returns it when the window fills
        // before the stream ends. The progress test below keeps the loop from spinning on it.
        if (result != Z_OK && result != Z_BUF_ERROR)
            return UifStatus::BadStream;
        // Nothing taken and nothing given: the stream stops short of its end, or
        // expands beyond the capacity.
        if (stream->avail_in == inBefore && stream->avail_out == outBefore)
            return UifStatus::BadStream;
        // Empties the full window by counting its bytes and starting over at its first byte. The
        // room can become zero, and zlib may still reach the stream's end without writing more.
        if (out == nullptr && stream->avail_out == 0) {
            measured += static_cast<std::uint64_t>(stream->next_out - first);
            stream->next_out = first;
            stream->avail_out = windowRoom(measured);
        }
    }
    // Neither way can the total exceed outCapacity, so the narrowing to 32 bits below loses
    // nothing.
    const std::uint64_t total = out != nullptr
                                    ? outCapacity - stream->avail_out
                                    : measured + static_cast<std::uint64_t>(stream->next_out - first);
    *produced = static_cast<std::uint32_t>(total);
    return UifStatus::Ok;
}

// Serves as a ceiling on stored lengths. For 65536 bytes of content it is 65536 + 16 + 4 + 0 + 13
// = 65569.
std::uint64_t UifStoredBound(std::uint64_t length) {
    // zlib's own bound for a stream made by its compress call at any level.
    return length + (length >> 12) + (length >> 14) + (length >> 25) + 13;
}

// Ceiling on what a stored length may claim to expand to. It lets a header with a few stored bytes
// and an enormous size be refused before any memory is set aside for it.
std::uint64_t UifInflateBound(std::uint64_t stored) {
    return stored * kUifMaxInflateRatio + 258;
}

namespace {

// Moves to the next "blhr" record holding more than its fixed fields and
// reads them; *found stays false at the end of the records.
UifStatus NextTable(const UifSource& source, const UifGeometry& geometry, std::uint64_t* cursor,
                    UifRecord* record, UIF_TABLE_HEADER* header, bool* found) {
    *found = false;
    for (;;) {
        const UifWalk walk = UifNextRecord(source, geometry, cursor, record);
        if (walk == UifWalk::End)
            return UifStatus::Ok;
        if (walk == UifWalk::Broken)
            return UifStatus::BadRecord;
        // Skipping a record that holds just the header, or less, guarantees that Length minus the
        // header size is above zero in both callers.
        if (record->Tag != kUifTagTable || record->Length <= sizeof *header)
            continue;
        if (!ReadExactly(source, record->PayloadOffset, header, sizeof *header))
            return UifStatus::ReadFailed;
        *found = true;
        return UifStatus::Ok;
    }
}

} // namespace

// First pass over the tables: reads the headers alone, so it needs neither a password nor a
// decompressor. Its result tells the caller how many items to allocate and how large a scratch
// buffer to bring.
UifStatus UifScanTables(const UifSource& source, const UifGeometry& geometry, UifTableScan* scan) {
    *scan = UifTableScan{};
    std::uint64_t total = 0;
    std::uint64_t cursor = geometry.RecordAreaStart;
    UifRecord r;
    UIF_TABLE_HEADER header;
    for (;;) {
        bool found = false;
        if (const UifStatus status = NextTable(source, geometry, &cursor, &r, &header, &found);
            status != UifStatus::Ok)
            return status;
        if (!found)
            break;
        const std::uint64_t stored = r.Length - sizeof header;
        const std::uint64_t bytes = std::uint64_t{header.Count} * sizeof(ISO_COMPRESS_BLOCK_ITEM);
        if (header.Compressed != 0) {
            // Count is a mere claim until the table has been expanded, so it is held against what
            // the stored bytes could yield at most.
            if (bytes > UifInflateBound(stored))
                return UifStatus::BadRecord;
            // Only compressed tables matter for the scratch size; the others are read straight
            // into the item array. With no compressed table this stays zero.
            if (stored > scan->LargestStored)
                scan->LargestStored = static_cast<std::uint32_t>(stored);
        } else if (bytes != stored) {
            return UifStatus::BadRecord;
        }
        total += header.Count;
        // Every block covers a sector at least.
        if (total > geometry.SectorCount)
            return UifStatus::BadTable;
        // Table sizes are 32-bit byte counts.
        if (total * sizeof(ISO_COMPRESS_BLOCK_ITEM) > UINT32_MAX)
            return UifStatus::TooLarge;
        ++scan->Records;
    }
    if (total == 0)
        return UifStatus::NoTable;
    scan->Count = static_cast<std::uint32_t>(total);
    return UifStatus::Ok;
}

// Second pass: appends the tables to items in record order, then sorts and checks the whole. The
// array needs room for scan.Count items. With items null, nothing is kept: compressed tables are
// expanded just to prove their size, and sorting and checking are left out.
UifStatus UifReadTables(const UifSource& source, const UifGeometry& geometry,
                        const UifTableScan& scan, z_stream* stream, const DesSchedule* schedule,
                        void* piece, std::uint32_t pieceSize, ISO_COMPRESS_BLOCK_ITEM* items) {
    std::uint32_t loaded = 0;
    std::uint64_t cursor = geometry.RecordAreaStart;
    UifRecord r;
    UIF_TABLE_HEADER header;
    for (;;) {
        bool found = false;
        if (const UifStatus status = NextTable(source, geometry, &cursor, &r, &header, &found);
            status != UifStatus::Ok)
            return status;
        if (!found)
            break;
        const std::uint32_t stored = r.Length - sizeof header;
        // The file may have changed since the scan: hold to its sizes.
        if (header.Count > scan.Count - loaded)
            return UifStatus::BadTable;
        // Fits in 32 bits because Count is at most scan.Count here, and UifScanTables refused a
        // total whose byte size would not fit.
        const std::uint32_t bytes = header.Count * sizeof(ISO_COMPRESS_BLOCK_ITEM);
        const std::uint64_t at = r.PayloadOffset + sizeof header;
        ISO_COMPRESS_BLOCK_ITEM* into = items != nullptr ? items + loaded : nullptr;
        if (header.Compressed != 0) {
            std::uint32_t produced = 0;
            const UifStatus status = UifInflateFrom(source, at, stored, stream, schedule, piece,
                                                    pieceSize, into, bytes, &produced);
            if (status != UifStatus::Ok)
                return status;
            // Unlike a block or a layout, a table that expands short is not filled up with zeros:
            // missing entries would be lost blocks.
            if (produced != bytes)
                return UifStatus::BadRecord;
        } else {
            if (stored != bytes)
                return UifStatus::BadRecord;
            if (into != nullptr) {
                if (!ReadExactly(source, at, into, bytes))
                    return UifStatus::ReadFailed;
                // Each table is deciphered from its own first byte, so cipher blocks never run on
                // from one table into the next.
                if (schedule != nullptr)
                    UifDecipher(schedule, into, bytes);
            }
        }
        loaded += header.Count;
    }
    if (loaded != scan.Count)
        return UifStatus::BadTable;
    if (items == nullptr)
        return UifStatus::Ok;
    // The order matters: UifCheckTable expects each entry to start where the one before it ended,
    // so unsorted entries would look like gaps.
    UifSortTable(items, loaded);
    return UifCheckTable(items, loaded, geometry);
}

// The scratch buffer must hold at least scan.LargestStored bytes.
UifStatus UifLoadTables(const UifSource& source, const UifGeometry& geometry,
                        const UifTableScan& scan, z_stream* stream, const DesSchedule* schedule,
                        void* scratch, ISO_COMPRESS_BLOCK_ITEM* items) {
    // A scratch of the longest stored table reads every table in one piece.
    return UifReadTables(source, geometry, scan, stream, schedule, scratch, scan.LargestStored,
                         items);
}

namespace {

// Restores the heap with the largest FirstSector on top, provided both subtrees under root are
// already heaps. The children of index 1 are 3 and 4; the larger one moves up until the item fits.
void SiftDown(ISO_COMPRESS_BLOCK_ITEM* items, std::uint32_t root, std::uint32_t count) {
    for (;;) {
        // Computed in 64 bits, as twice a large root index plus one may not fit in 32.
        std::uint64_t child = std::uint64_t{root} * 2 + 1;
        if (child >= count)
            return;
        if (child + 1 < count && items[child + 1].FirstSector > items[child].FirstSector)
            ++child;
        if (items[root].FirstSector >= items[child].FirstSector)
            return;
        const ISO_COMPRESS_BLOCK_ITEM swap = items[root];
        items[root] = items[child];
        items[child] = swap;
        root = static_cast<std::uint32_t>(child);
    }
}

// Equal neighbours count as sorted; UifCheckTable refuses them afterwards as overlapping.
bool IsSorted(const ISO_COMPRESS_BLOCK_ITEM* items, std::uint32_t count) {
    for (std::uint32_t i = 1; i < count; ++i) {
        if (items[i].FirstSector < items[i - 1].FirstSector)
            return false;
    }
    return true;
}

} // namespace

void UifSortTable(ISO_COMPRESS_BLOCK_ITEM* items, std::uint32_t count) {
    // Writers store the table sorted; only a table out of order pays for a
    // heap sort, which needs no memory and stays n log n on any input.
    if (IsSorted(items, count))
        return;
    // Builds the heap from the last parent upwards, because SiftDown needs finished subtrees. With
    // five items it starts at index 1, then does 0; the others have no children.
    for (std::uint32_t i = count / 2; i-- > 0;)
        SiftDown(items, i, count);
    // Moves the largest remaining item to the end of a shrinking range. First sectors 20, 0, 10
    // become 10, 0, 20 and then 0, 10, 20.
    for (std::uint32_t end = count; end-- > 1;) {
        const ISO_COMPRESS_BLOCK_ITEM swap = items[0];
        items[0] = items[end];
        items[end] = swap;
        SiftDown(items, 0, end);
    }
}

// Proves that the sorted blocks cover the image from sector 0 to its end. Entries starting at 0,
// 16 and 32 with 16, 16 and 8 sectors pass for an image of 40. The 32-bit arithmetic in
// UifBlockBytes rests on the size limit checked here.
UifStatus UifCheckTable(const ISO_COMPRESS_BLOCK_ITEM* items, std::uint32_t count,
                        const UifGeometry& geometry) {
    if (count == 0)
        return UifStatus::NoTable;
    std::uint64_t next = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const ISO_COMPRESS_BLOCK_ITEM& item = items[i];
        if ((item.Flags & kUifBlockData) == 0 || item.SectorCount == 0)
            return UifStatus::BadTable;
        if (item.FirstSector != next)
            return UifStatus::BadTable;
        next = std::uint64_t{item.FirstSector} + item.SectorCount;
        if (next > geometry.SectorCount)
            return UifStatus::BadTable;
        const std::uint64_t content = std::uint64_t{item.SectorCount} * geometry.SectorSize;
        if (content > kUifMaxBlockBytes)
            return UifStatus::TooLarge;
        // A zero block is expanded without its stored bytes, so its offset and length are not
        // examined.
        if ((item.Flags & kUifBlockZero) != 0)
            continue;
        if (!FitsBelow(item.Offset, item.StoredLength, geometry.DataEnd))
            return UifStatus::BadTable;
        // Applies to blocks stored plain as well, and so limits the buffer a caller needs for
        // UifReadStored.
        if (item.StoredLength > UifStoredBound(content))
            return UifStatus::TooLarge;
    }
    return next == geometry.SectorCount ? UifStatus::Ok : UifStatus::BadTable;
}

// The lambda shows FindSortedBlock just the first sector and length of an entry, so the table must
// be in the order UifSortTable leaves.
std::int32_t UifFindBlock(const ISO_COMPRESS_BLOCK_ITEM* items, std::uint32_t count,
                          std::uint32_t hint, std::uint64_t sector) {
    return FindSortedBlock(count, hint, sector, [items](std::uint32_t i) {
        return SortedBlockExtent{items[i].FirstSector, items[i].SectorCount};
    });
}

std::uint32_t UifBlockBytes(const ISO_COMPRESS_BLOCK_ITEM& item, std::uint32_t sectorSize) {
    return item.SectorCount * sectorSize;
}

// One sector more than the content, which is the least capacity UifExpandBlock accepts: 32 sectors
// of 2048 bytes need 67584.
std::uint32_t UifBlockBufferBytes(const ISO_COMPRESS_BLOCK_ITEM& item, std::uint32_t sectorSize) {
    return (item.SectorCount + 1) * sectorSize;
}

// Fetches the bytes as they lie in the file; deciphering and inflating are left to UifExpandBlock.
UifStatus UifReadStored(const UifSource& source, const ISO_COMPRESS_BLOCK_ITEM& item,
                        void* stored) {
    return ReadExactly(source, item.Offset, stored, item.StoredLength) ? UifStatus::Ok
                                                                       : UifStatus::ReadFailed;
}

// On success *length is the full block size, whatever the stored data yielded. Enciphered stored
// bytes are deciphered in place, so they must be read again before a second call.
UifStatus UifExpandBlock(const ISO_COMPRESS_BLOCK_ITEM& item, std::uint32_t sectorSize,
                         z_stream* stream, const DesSchedule* schedule, void* stored, void* content,
                         std::uint32_t capacity, std::uint32_t* length) {
    *length = 0;
    const std::uint64_t bytes = std::uint64_t{item.SectorCount} * sectorSize;
    if (bytes > kUifMaxBlockBytes)
        return UifStatus::TooLarge;
    // The spare sector gives inflate room to reach its end when a stream runs slightly past the
    // block; without it such a block would fail as BadStream. The surplus is not counted in
    // *length.
    if (capacity < bytes + sectorSize)
        return UifStatus::BufferTooSmall;
    const auto contentBytes = static_cast<std::uint32_t>(bytes);
    auto* out = static_cast<std::uint8_t*>(content);
    // Tested before the decipher step, so stored is not touched for a zero block.
    if ((item.Flags & kUifBlockZero) != 0) {
        std::memset(out, 0, contentBytes);
        *length = contentBytes;
        return UifStatus::Ok;
    }
    if ((item.Flags & kUifBlockData) == 0)
        return UifStatus::BadTable;
    if (schedule != nullptr)
        UifDecipher(schedule, stored, item.StoredLength);
    if ((item.Flags & kUifBlockDeflated) != 0) {
        std::uint32_t produced = 0;
        const UifStatus status = UifInflate(stream, stored, item.StoredLength, out,
                                            contentBytes + sectorSize, &produced);
        if (status != UifStatus::Ok)
            return status;
        if (produced < contentBytes)
            std::memset(out + produced, 0, contentBytes - produced);
    } else {
        // Plain data is cut to the block or filled up with zeros: 3000 stored bytes in a 4096-byte
        // block leave 1096 cleared.
        const std::uint32_t copy =
            item.StoredLength < contentBytes ? item.StoredLength : contentBytes;
        if (copy != 0)
            std::memcpy(out, stored, copy);
        std::memset(out + copy, 0, contentBytes - copy);
    }
    *length = contentBytes;
    return UifStatus::Ok;
}

// Walks all records without stopping at the first match, so the last layout wins. The outputs are
// filled along the way and count only when the status is Ok; Ok with *found false means the image
// has no layout.
UifStatus UifFindLayout(const UifSource& source, const UifGeometry& geometry, UifRecord* record,
                        UIF_LAYOUT_HEADER* header, bool* found) {
    *found = false;
    std::uint64_t cursor = geometry.RecordAreaStart;
    UifRecord r;
    for (;;) {
        switch (UifNextRecord(source, geometry, &cursor, &r)) {
        case UifWalk::End:
            return UifStatus::Ok;
        case UifWalk::Broken:
            return UifStatus::BadRecord;
        case UifWalk::Record:
            break;
        }
        if (r.Tag != kUifTagLayout || r.Length < sizeof(UIF_LAYOUT_HEADER))
            continue;
        UIF_LAYOUT_HEADER h;
        if (!ReadExactly(source, r.PayloadOffset, &h, sizeof h))
            return UifStatus::ReadFailed;
        const std::uint32_t stored = r.Length - static_cast<std::uint32_t>(sizeof h);
        if (h.ExpandedLength > kUifMaxLayoutBytes)
            return UifStatus::TooLarge;
        // Compressed sizes are tested in both directions: too many stored bytes for the content,
        // and too much content for the stored bytes. Plain data must match exactly.
        if (h.Compressed != 0 ? stored > UifStoredBound(h.ExpandedLength) ||
                                    h.ExpandedLength > UifInflateBound(stored)
                              : stored != h.ExpandedLength)
            return UifStatus::BadRecord;
        *record = r;
        *header = h;
        *found = true;
    }
}

// Takes the record and header that UifFindLayout returned; out needs room for ExpandedLength
// bytes. The piece buffer is used only when the layout is compressed.
UifStatus UifReadLayout(const UifSource& source, const UifRecord& record,
                        const UIF_LAYOUT_HEADER& header, z_stream* stream,
                        const DesSchedule* schedule, void* piece, std::uint32_t pieceSize,
                        void* out) {
    const std::uint64_t at = record.PayloadOffset + sizeof header;
    const std::uint32_t stored = record.Length - static_cast<std::uint32_t>(sizeof header);
    if (header.Compressed == 0) {
        if (stored != header.ExpandedLength)
            return UifStatus::BadRecord;
        if (!ReadExactly(source, at, out, stored))
            return UifStatus::ReadFailed;
        if (schedule != nullptr)
            UifDecipher(schedule, out, stored);
        return UifStatus::Ok;
    }
    std::uint32_t produced = 0;
    const UifStatus status = UifInflateFrom(source, at, stored, stream, schedule, piece, pieceSize,
                                            out, header.ExpandedLength, &produced);
    if (status != UifStatus::Ok)
        return status;
    std::memset(static_cast<std::uint8_t*>(out) + produced, 0, header.ExpandedLength - produced);
    return UifStatus::Ok;
}

void UifBuildTrailer(UIF_TRAILER* trailer, std::uint16_t imageType, std::uint32_t flags,
                     std::uint32_t sectorCount, std::uint32_t sectorSize,
                     std::uint32_t lastSectorLength, std::uint64_t recordAreaOffset) {
    // Clears the fields not set below. TailLength is one of them, and UifGetGeometry refuses zero
    // there, so the caller fills it in once the size of the tail is known.
    std::memset(trailer, 0, sizeof *trailer);
    std::memcpy(trailer->Tag, "bbis", 4);
    trailer->Length = kUifTrailerSize;
    trailer->Version = kUifVersion;
    trailer->ImageType = imageType;
    trailer->Flags = flags;
    trailer->SectorCount = sectorCount;
    trailer->SectorSize = sectorSize;
    trailer->LastSectorLength = lastSectorLength;
    trailer->RecordAreaOffset = recordAreaOffset;
}
