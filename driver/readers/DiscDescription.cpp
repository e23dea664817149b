// The replies built from a disc description: READ CD with raw sectors assembled per track
// from the stored parts and the templates, and the table of contents, capacity, disc and
// track information.
#include "readers/DiscDescription.h"

#include "core/Core.h"

#include "disccore/CdSectorAssembly.h"
#include "disccore/DiscLayout.h"

namespace {

// Tracks of a table of contents (POINT 1..99); READ TOC format 0 lists at most these and
// the lead-out.
constexpr ULONG kMaxTocTracks = 99;
// READ TOC format 2 carries a 16-bit data length: at most this many 11-byte descriptors.
constexpr ULONG kMaxFullTocDescriptors = (0xFFFF - 2) / 11;
constexpr UCHAR kLeadOutTrack = 0xAA;
constexpr UCHAR kDataTrackControl = 0x14; // ADR 1, data track, digital copy permitted
// Replies of READ DISC INFORMATION and READ TRACK INFORMATION.
constexpr ULONG kInfoReplySize = 34;

// READ CD reads up to this many stored sectors ahead in one piece.
constexpr ULONG kReadAheadSectors = 16;
constexpr ULONG kScratchSize = kCdRawSectorSize + kReadAheadSectors * kCdReadAheadSectorLimit;

const TVX_TRACK_STRUCTURE* Entry(const TVX_DISC_DESCRIPTION& d, ULONG index) {
    return d.Entries + index;
}

ULONG EntryAdr(const TVX_TRACK_STRUCTURE* e) {
    return e->AdrControl >> 4;
}

bool HasStart(const TVX_TRACK_STRUCTURE* e) {
    return e->StartFrames != TVX_NO_START;
}

ULONG StartOf(const TVX_TRACK_STRUCTURE* e) {
    return (ULONG)e->StartFrames;
}

// The host's address of an entry: its frames less the 150 before LBA 0.
LONGLONG EntryLba(const TVX_TRACK_STRUCTURE* e) {
    return (LONGLONG)StartOf(e) - (LONGLONG)kCdLbaZeroFrames;
}

// Sectors of a track before its INDEX 01 that the disc holds (its layout's pregap).
ULONG PregapOf(const TVX_DISC_DESCRIPTION& d, const TVX_TRACK_STRUCTURE* e) {
    return d.Layout ? LayoutTrackPregap(d.Layout, *e) : 0;
}

// ---------------------------------------------------------------------------
// READ CD: the description says where each sector lies, the reader's ReadBytes slot reads
// the stored bytes, the pool gives the scratch, and the shared sector assembly does the
// rest.

struct ReadCdSource {
    PTVX_IMAGE_READER Reader;
    const TVX_DISC_DESCRIPTION* Disc;
    ULONG TrackIndex; // where the next search starts: reads move forward
    PUCHAR Scratch;   // allocated on first use, freed by DiscReadCd
};

// The track piece holding sector k (from INDEX 01) of a track: the layout's, or the whole
// track in the reader's file.
bool FindPiece(const TVX_DISC_DESCRIPTION& d, const TVX_TRACK_STRUCTURE* e, LONGLONG k,
               LayoutPiece* piece) {
    if (d.Layout)
        return LayoutFindPiece(d.Layout, *e, (std::int32_t)k, piece);
    if (k < 0 || k >= (LONGLONG)e->Length)
        return false;
    *piece = {0, e->Length, 0, e->FileOffset};
    return true;
}

// The track holding the sector (from its pregap to its end), searching on from the last
// one found, and the piece of it the sector lies in; out of range for a gap or no track.
CdReadStatus LocateSector(void* context, std::uint64_t sector, CdSectorRun* run) {
    auto* s = (ReadCdSource*)context;
    const TVX_DISC_DESCRIPTION& d = *s->Disc;
    const auto lba = (LONGLONG)sector;
    for (ULONG i = s->TrackIndex; i < d.EntryCount; i++) {
        const TVX_TRACK_STRUCTURE* e = Entry(d, i);
        if (!DiscEntryIsTrack(e))
            continue;
        const LONGLONG first = EntryLba(e);
        if (first - (LONGLONG)PregapOf(d, e) > lba)
            return CdReadStatus::OutOfRange;
        if (lba >= first + (LONGLONG)e->Length)
            continue;
        s->TrackIndex = i;
        const LONGLONG k = lba - first;
        LayoutPiece piece{};
        if (!FindPiece(d, e, k, &piece))
            return CdReadStatus::OutOfRange;
        run->Track = e;
        run->Count = (ULONG)((LONGLONG)piece.Start + piece.Count - k);
        run->HeaderFrames = sector + kCdLbaZeroFrames;
        if (piece.File == TVX_PIECE_NOT_STORED) {
            run->Holding = CdSectorHolding::Built;
            return CdReadStatus::Ok;
        }
        ULONGLONG position = 0;
        if (__builtin_mul_overflow((ULONGLONG)(k - piece.Start), (ULONGLONG)e->SectorSize,
                                   &position) ||
            __builtin_add_overflow(position, piece.FileOffset, &position))
            return CdReadStatus::ShortRead;
        run->Holding = CdSectorHolding::Stored;
        run->Position = position;
        run->File = piece.File;
        return CdReadStatus::Ok;
    }
    return CdReadStatus::OutOfRange;
}

// Swaps the bytes of each 16-bit sample: audio stored big-endian is served little-endian.
// `from` is 1 when the bytes begin in the middle of a sample.
void SwapSamples(PUCHAR bytes, ULONG length, ULONG from) {
    for (ULONG i = from; i + 1 < length; i += 2) {
        const UCHAR b = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = b;
    }
}

std::uint32_t ReadImageBytes(void* context, const CdSectorRun& run, std::uint64_t position,
                             void* into, std::uint32_t length) {
    auto* s = (ReadCdSource*)context;
    PTVX_IMAGE_READER reader = s->Reader;
    const TVX_DISC_DESCRIPTION& d = *s->Disc;
    ULONG got = 0;
    if (run.File == 0) {
        if (reader->ReadBytes(reader, position, into, length, &got) != TvxReaderOk)
            return 0;
    } else if (d.ReadFile) {
        got = d.ReadFile(reader, run.File, position, into, length);
    }
    const bool audio = (run.Track->AdrControl & 0x04) == 0;
    if (audio && d.Layout && (LayoutFileFlags(d.Layout, run.File) & TVX_FILE_AUDIO_BIG_ENDIAN))
        SwapSamples((PUCHAR)into, got, (ULONG)((position - run.Position) & 1));
    return got;
}

std::uint8_t* PoolScratch(void* context, std::uint32_t* size) {
    auto* s = (ReadCdSource*)context;
    if (!s->Scratch)
        s->Scratch = (PUCHAR)ExAllocatePoolZero(NonPagedPool, kScratchSize, TVX_POOL_TAG);
    *size = kScratchSize;
    return s->Scratch;
}

// The reader results of the sector assembly's answers, in the order of CdReadStatus.
constexpr TVX_READER_RESULT kReadCdResults[] = {
    TvxReaderOk,          TvxReaderOutOfRange, TvxReaderBadSectorType,
    TvxReaderPartMissing, TvxReaderShortRead,  TvxReaderNoMemory};
static_assert(sizeof(kReadCdResults) / sizeof(kReadCdResults[0]) ==
              (size_t)CdReadStatus::NoMemory + 1);

// ---------------------------------------------------------------------------
// READ TOC, written straight into the caller's buffer: every byte is counted, and those
// that lie within the buffer are stored.

struct TocWriter {
    PUCHAR Buffer;
    ULONG Length;
    ULONG Total;
};

void PutByte(TocWriter& w, UCHAR b) {
    if (w.Total < w.Length)
        w.Buffer[w.Total] = b;
    w.Total++;
}

void PutBe32(TocWriter& w, ULONG v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        PutByte(w, (UCHAR)(v >> shift));
}

void PatchByte(TocWriter& w, ULONG at, UCHAR b) {
    if (at < w.Length)
        w.Buffer[at] = b;
}

// The header's data length (total - 2), big-endian in bytes 0 and 1.
void PatchDataLength(TocWriter& w) {
    ULONG n = w.Total - 2;
    PatchByte(w, 0, (UCHAR)(n >> 8));
    PatchByte(w, 1, (UCHAR)n);
}

TVX_READER_RESULT Finish(TocWriter& w, PULONG outLength) {
    *outLength = w.Total < w.Length ? w.Total : w.Length;
    return TvxReaderOk;
}

// A track address: MSF 00 M S F (plain numbers, from the disc's start) or the big-endian
// LBA.
void PutAddress(TocWriter& w, ULONG frames, BOOLEAN msf) {
    if (!msf) {
        PutBe32(w, frames - kCdLbaZeroFrames);
        return;
    }
    CdMsf a = CdFramesToMsf(frames);
    PutByte(w, 0);
    PutByte(w, a.Minute);
    PutByte(w, a.Second);
    PutByte(w, a.Frame);
}

void PutTrackDescriptor(TocWriter& w, const TVX_TRACK_STRUCTURE* e, BOOLEAN msf) {
    PutByte(w, 0);
    PutByte(w, e->AdrControl);
    PutByte(w, e->Point);
    PutByte(w, 0);
    PutAddress(w, StartOf(e), msf);
}

// Format 0: the tracks from `start` on and the lead-out.
TVX_READER_RESULT TocFormat0(const TVX_DISC_DESCRIPTION& d, BOOLEAN msf, ULONG start, TocWriter& w,
                             PULONG outLength) {
    w.Total = 4;
    UCHAR first = 0, last = 0;
    UCHAR discFirst = 0, discLast = 0;
    UCHAR leadOutControl = kDataTrackControl;
    ULONG emitted = 0;
    for (ULONG i = 0; i < d.EntryCount; i++) {
        const TVX_TRACK_STRUCTURE* e = Entry(d, i);
        if (!DiscEntryIsTrack(e))
            continue;
        if (discFirst == 0)
            discFirst = e->Point;
        discLast = e->Point;
        if (e->Point < start)
            leadOutControl = e->AdrControl;
        if (e->Point < start || emitted == kMaxTocTracks)
            continue;
        if (emitted++ == 0)
            first = e->Point;
        last = e->Point;
        PutTrackDescriptor(w, e, msf);
    }
    if (start <= kLeadOutTrack) {
        PutByte(w, 0);
        PutByte(w, leadOutControl);
        PutByte(w, kLeadOutTrack);
        PutByte(w, 0);
        PutAddress(w, d.LeadOutFrames, msf);
    }
    if (d.Rules & TvxDiscHeaderNamesDiscTracks) {
        first = discFirst;
        last = discLast;
    }
    PatchDataLength(w);
    PatchByte(w, 2, first);
    PatchByte(w, 3, last);
    return Finish(w, outLength);
}

// Format 1: first and last complete session, and the first track of the last one.
TVX_READER_RESULT TocFormat1(const TVX_DISC_DESCRIPTION& d, BOOLEAN msf, TocWriter& w,
                             PULONG outLength) {
    PutByte(w, 0x00);
    PutByte(w, 0x0A);
    PutByte(w, 0x01);
    PutByte(w, (UCHAR)d.LastSessionNumber);
    for (ULONG i = 0; i < d.EntryCount; i++) {
        const TVX_TRACK_STRUCTURE* e = Entry(d, i);
        if (DiscEntryIsTrack(e) && e->Session == d.LastSessionNumber) {
            PutTrackDescriptor(w, e, msf);
            return Finish(w, outLength);
        }
    }
    for (int i = 0; i < 8; i++)
        PutByte(w, 0);
    return Finish(w, outLength);
}

// Format 2: the full table of contents, one 11-byte descriptor per entry of the sessions
// from `start` on.
TVX_READER_RESULT TocFormat2(const TVX_DISC_DESCRIPTION& d, ULONG start, TocWriter& w,
                             PULONG outLength) {
    if ((d.Rules & TvxDiscFullTocOfCdOnly) && d.IsDvd)
        return TvxReaderNotOffered;
    if (d.Rules & TvxDiscFullTocOfCdOnly)
        start = 0;
    w.Total = 4;
    UCHAR firstSession = 0, lastSession = 0;
    ULONG emitted = 0;
    for (ULONG i = 0; i < d.EntryCount && emitted < kMaxFullTocDescriptors; i++) {
        const TVX_TRACK_STRUCTURE* e = Entry(d, i);
        if (e->Session < start)
            continue;
        if (emitted++ == 0)
            firstSession = e->Session;
        lastSession = e->Session;
        PutByte(w, e->Session);
        const UCHAR* fields = &e->AdrControl; // ADR/CONTROL .. PFRAME
        for (int k = 0; k < 10; k++)
            PutByte(w, fields[k]);
    }
    PatchDataLength(w);
    PatchByte(w, 2, firstSession);
    PatchByte(w, 3, lastSession);
    return Finish(w, outLength);
}

// The entry READ TRACK INFORMATION describes, or null.
const TVX_TRACK_STRUCTURE* FindTrackInfoEntry(const TVX_DISC_DESCRIPTION& d, ULONG type,
                                              ULONG value) {
    const TVX_TRACK_STRUCTURE* best = nullptr;
    for (ULONG i = 0; i < d.EntryCount; i++) {
        const TVX_TRACK_STRUCTURE* e = Entry(d, i);
        switch (type) {
        case 0: // LBA: the entry with the greatest start at or before it (a track from
                // its pregap on)
            if (!HasStart(e))
                break;
            if ((ULONGLONG)StartOf(e) - (DiscEntryIsTrack(e) ? PregapOf(d, e) : 0) >
                (ULONGLONG)value + kCdLbaZeroFrames)
                break;
            if (!best || StartOf(e) > StartOf(best))
                best = e;
            break;
        case 1: // track number
            if (DiscEntryIsTrack(e) && e->Point == value && value != 0 && value != 255)
                return e;
            break;
        case 2: // session
            if (DiscEntryIsTrack(e) && e->Session == value)
                return e;
            break;
        }
    }
    if (best && best->Point == TVX_POINT_LEAD_OUT)
        return nullptr;
    return best;
}

} // namespace

bool DiscEntryIsTrack(const TVX_TRACK_STRUCTURE* e) {
    return EntryAdr(e) == 1 && e->Point >= 1 && e->Point <= 99;
}

LONG DiscEntryFrames(const TVX_TRACK_STRUCTURE* e) {
    return (LONG)CdMsfToFrames(e->PMin, e->PSec, e->PFrame);
}

TVX_READER_RESULT DiscReadCd(PTVX_IMAGE_READER reader, const TVX_DISC_DESCRIPTION& disc,
                             ULONG sectorType, ULONG cdFlags, ULONG lba, ULONG count, PUCHAR buffer,
                             ULONG length, PULONG outSectors, PULONG outBytes) {
    *outSectors = 0;
    *outBytes = 0;
    if (cdFlags == 0)
        return TvxReaderOk;
    ReadCdSource context{reader, &disc, 0, nullptr};
    const CdSectorSource source{&context, LocateSector, ReadImageBytes, PoolScratch};
    CdSectorOutput out{buffer, length, 0, false, false};
    std::uint32_t done = 0;
    TVX_READER_RESULT rc = kReadCdResults[(size_t)CdReadSectors(source, lba, count, sectorType,
                                                                cdFlags, &out, &done)];
    *outSectors = done;
    if (context.Scratch)
        ExFreePoolWithTag(context.Scratch, TVX_POOL_TAG);
    if (rc == TvxReaderOk)
        *outBytes = out.Written;
    return rc;
}

TVX_READER_RESULT DiscReadToc(const TVX_DISC_DESCRIPTION& disc, BOOLEAN msf, ULONG start,
                              ULONG format, PUCHAR buffer, ULONG length, PULONG outLength) {
    *outLength = 0;
    TocWriter w{buffer, buffer ? length : 0, 0};
    switch (format) {
    case 0:
        return TocFormat0(disc, msf, start, w, outLength);
    case 1:
        return TocFormat1(disc, msf, w, outLength);
    case 2:
        return TocFormat2(disc, start, w, outLength);
    case 5: {
        // Data length 2, first and last session 1: nothing in CD-TEXT.
        constexpr UCHAR kFormat5[4] = {0x00, 0x02, 0x01, 0x01};
        for (UCHAR b : kFormat5)
            PutByte(w, b);
        return Finish(w, outLength);
    }
    }
    return TvxReaderNotOffered;
}

TVX_READER_RESULT DiscReadCapacity(const TVX_DISC_DESCRIPTION& disc, PUCHAR buffer, ULONG length) {
    if (length < 8)
        return TvxReaderBufferTooSmall;
    StoreBe32(buffer, disc.LeadOutFrames - kCdLbaZeroFrames - 1); // last LBA
    StoreBe32(buffer + 4, kCdUserDataSize);
    return TvxReaderOk;
}

TVX_READER_RESULT DiscReadDiscInfo(const TVX_DISC_DESCRIPTION& disc, PUCHAR buffer, ULONG length,
                                   PULONG outLength) {
    *outLength = 0;
    if (length < kInfoReplySize)
        return TvxReaderBufferTooSmall;
    UCHAR firstInLast = 0, lastInLast = 0;
    for (ULONG i = 0; i < disc.EntryCount; i++) {
        const TVX_TRACK_STRUCTURE* e = Entry(disc, i);
        if (!DiscEntryIsTrack(e) || e->Session != disc.LastSessionNumber)
            continue;
        if (firstInLast == 0)
            firstInLast = e->Point;
        lastInLast = e->Point;
    }
    bool dvd = disc.IsDvd != 0;
    RtlZeroMemory(buffer, kInfoReplySize);
    StoreBe16(buffer, 0x0020);                    // data length
    buffer[2] = 0x0E;                             // complete disc, last session complete
    buffer[3] = 1;                                // first track on the disc
    buffer[4] = (UCHAR)disc.LastSessionNumber;    // sessions
    buffer[5] = firstInLast;                      // first track of the last session
    buffer[6] = lastInLast;                       // last track of the last session
    buffer[7] = 0x20;                             // unrestricted use; no disc id, no bar code
    buffer[8] = dvd ? 0xFF : 0x00;                // disc type
    StoreBe32(buffer + 16, dvd ? 0 : 0xFFFFFFFF); // last session lead-in start
    StoreBe32(buffer + 20, dvd ? 0 : 0xFFFFFFFF); // last possible lead-out start
    // byte 33: OPC table entries 0
    *outLength = kInfoReplySize;
    return TvxReaderOk;
}

TVX_READER_RESULT DiscReadTrackInfo(const TVX_DISC_DESCRIPTION& disc, ULONG addressType,
                                    ULONG address, PUCHAR buffer, ULONG length, PULONG outLength) {
    *outLength = 0;
    if (length < kInfoReplySize)
        return TvxReaderBufferTooSmall;
    const TVX_TRACK_STRUCTURE* e =
        addressType > 2 ? nullptr : FindTrackInfoEntry(disc, addressType, address);
    if (!e)
        return TvxReaderNotOffered;
    RtlZeroMemory(buffer, kInfoReplySize);
    StoreBe16(buffer, 0x0020);                       // data length
    buffer[2] = e->Point;                            // track number
    buffer[3] = e->Session;                          // session number
    buffer[5] = e->AdrControl & 0x0F;                // track mode; no copy or damage bits
    buffer[6] = e->Mode & 0x0F;                      // data mode
    StoreBe32(buffer + 8, (ULONG)EntryLba(e));       // track start
    StoreBe32(buffer + 24, e->Length);               // track size
    *outLength = kInfoReplySize;
    return TvxReaderOk;
}
