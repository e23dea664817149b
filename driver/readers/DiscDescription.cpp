// The replies built from a disc description: READ CD with raw sectors assembled per track
// from the stored parts and the templates, and the table of contents, capacity, disc and
// track information.
#include "readers/DiscDescription.h"

#include "core/Core.h"

#include "disccore/CdSector.h"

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

constexpr ULONG kSyncSize = kCdSyncSize;
constexpr ULONG kHeaderSize = kCdHeaderSize;
constexpr ULONG kSubheaderSize = kCdSubheaderSize;
constexpr ULONG kErrorFieldSize = 294;
// Raw sector assembly reads up to this many stored sectors of a track ahead in one piece,
// when a stored sector is no larger than kMaxWindowSectorSize.
constexpr ULONG kWindowSectors = 16;
constexpr ULONG kMaxWindowSectorSize = 2448;

const TVX_TRACK_STRUCTURE* Entry(const TVX_DISC_DESCRIPTION& d, ULONG index) {
    return d.Entries + index;
}

ULONG EntryAdr(const TVX_TRACK_STRUCTURE* e) {
    return e->AdrControl >> 4;
}

bool IsDataTrack(const TVX_TRACK_STRUCTURE* e) {
    return (e->AdrControl & 0x04) != 0;
}

bool HasStart(const TVX_TRACK_STRUCTURE* e) {
    return e->StartFrames != TVX_NO_START;
}

ULONG StartOf(const TVX_TRACK_STRUCTURE* e) {
    return (ULONG)e->StartFrames;
}

// The host's address of an entry: frames from the start of track 1.
LONGLONG EntryLba(const TVX_DISC_DESCRIPTION& d, const TVX_TRACK_STRUCTURE* e) {
    return (LONGLONG)StartOf(e) - (LONGLONG)d.FirstTrackFrames;
}

// ---------------------------------------------------------------------------
// READ CD

// The caller's buffer, filled part by part. A part that does not fit ends the read.
struct ReadOut {
    PUCHAR Buffer;
    ULONG Length;
    ULONG Written;
    bool Full;
};

bool Fits(ReadOut& out, ULONG n) {
    if (out.Length - out.Written >= n)
        return true;
    out.Full = true;
    return false;
}

void Put(ReadOut& out, const void* bytes, ULONG n) {
    if (!Fits(out, n))
        return;
    RtlCopyMemory(out.Buffer + out.Written, bytes, n);
    out.Written += n;
}

void PutZeros(ReadOut& out, ULONG n) {
    if (!Fits(out, n))
        return;
    RtlZeroMemory(out.Buffer + out.Written, n);
    out.Written += n;
}

// State of one READ CD call.
struct ReadCdCall {
    PTVX_IMAGE_READER Reader;
    const TVX_DISC_DESCRIPTION* Disc;
    ULONG Type;
    ULONG Flags;
    ReadOut Out;
    // One raw sector to assemble in, followed by the read-ahead window; allocated on first
    // use.
    PUCHAR Work;
    // Stored sectors read ahead: file bytes [WindowStart, WindowStart + WindowBytes).
    ULONGLONG WindowStart;
    ULONG WindowBytes;
};

PUCHAR WindowOf(ReadCdCall& c) {
    return c.Work + kCdRawSectorSize;
}

// Reads exactly n bytes of the image at position + offset (from the read-ahead window when
// it holds them, else through the ReadBytes slot); anything less is a short read.
TVX_READER_RESULT ReadExact(ReadCdCall& c, ULONGLONG position, ULONG offset, PVOID into, ULONG n) {
    ULONGLONG at = 0;
    if (__builtin_add_overflow(position, (ULONGLONG)offset, &at))
        return TvxReaderShortRead;
    if (c.WindowBytes && at >= c.WindowStart && at - c.WindowStart <= c.WindowBytes &&
        n <= c.WindowBytes - (at - c.WindowStart)) {
        RtlCopyMemory(into, WindowOf(c) + (at - c.WindowStart), n);
        return TvxReaderOk;
    }
    ULONG got = 0;
    TVX_READER_RESULT rc = c.Reader->ReadBytes(c.Reader, at, into, n, &got);
    if (rc != TvxReaderOk || got != n)
        return TvxReaderShortRead;
    return TvxReaderOk;
}

TVX_READER_RESULT PutFromFile(ReadCdCall& c, ULONGLONG position, ULONG offset, ULONG n) {
    if (!Fits(c.Out, n))
        return TvxReaderOk;
    TVX_READER_RESULT rc = ReadExact(c, position, offset, c.Out.Buffer + c.Out.Written, n);
    if (rc == TvxReaderOk)
        c.Out.Written += n;
    return rc;
}

// Where the stored parts of one sector lie, and what the sector is.
struct SectorPlan {
    bool SyncStored, HeaderStored, SubheaderStored, UserStored, EdcStored;
    ULONG SyncOffset, HeaderOffset, SubheaderOffset, UserOffset, EdcOffset;
    UCHAR Header[kHeaderSize];
    UCHAR Subheader[kSubheaderSize];
    bool Mode2;
    bool Form2;
    bool Built; // header or subheader built from the templates
    ULONG UserSize;
    ULONG EdcSize;
    bool EdcAsked;
};

bool Stored(LONG flag) {
    return flag != TVX_PART_NOT_STORED;
}

// Header and subheader (read or built), the sector's form, the type check and the part
// offsets.
TVX_READER_RESULT PlanSector(ReadCdCall& c, const TVX_TRACK_STRUCTURE* t, ULONG lba,
                             ULONGLONG position, SectorPlan& s) {
    s = SectorPlan{};
    s.SyncStored = Stored(t->SyncStored);
    s.HeaderStored = Stored(t->HeaderStored);
    s.SubheaderStored = Stored(t->SubheaderStored);
    s.UserStored = Stored(t->UserDataStored);
    s.EdcStored = Stored(t->EdcEccStored);
    ULONG offset = 0;
    s.SyncOffset = offset;
    offset += s.SyncStored ? kSyncSize : 0;
    s.HeaderOffset = offset;
    offset += s.HeaderStored ? kHeaderSize : 0;
    if (s.HeaderStored) {
        TVX_READER_RESULT rc = ReadExact(c, position, s.HeaderOffset, s.Header, kHeaderSize);
        if (rc != TvxReaderOk)
            return rc;
    } else {
        CdWriteHeader(s.Header, lba, t->HeaderTemplate[3]);
        s.Built = true;
    }
    s.Mode2 = s.Header[3] == 2;
    s.SubheaderOffset = offset;
    if (s.Mode2) {
        offset += s.SubheaderStored ? kSubheaderSize : 0;
        if (s.SubheaderStored) {
            TVX_READER_RESULT rc =
                ReadExact(c, position, s.SubheaderOffset, s.Subheader, kSubheaderSize);
            if (rc != TvxReaderOk)
                return rc;
        } else {
            RtlCopyMemory(s.Subheader, t->SubheaderTemplate, kSubheaderSize);
            s.Built = true;
        }
        s.Form2 = (s.Subheader[2] & kCdSubmodeForm2) != 0;
        bool typeOk = c.Type == TVX_SECTOR_ANY || c.Type == TVX_SECTOR_DATA ||
                      c.Type == TVX_SECTOR_MODE2 ||
                      c.Type == (s.Form2 ? TVX_SECTOR_MODE2_FORM2 : TVX_SECTOR_MODE2_FORM1);
        if (!typeOk)
            return TvxReaderBadSectorType;
        s.UserSize = s.Form2 ? 2324 : 2048;
        s.EdcSize = s.Form2 ? 4 : 280;
    } else {
        if (c.Type != TVX_SECTOR_ANY && c.Type != TVX_SECTOR_DATA && c.Type != TVX_SECTOR_MODE1)
            return TvxReaderBadSectorType;
        s.UserSize = 2048;
        s.EdcSize = 288;
    }
    s.UserOffset = offset;
    offset += s.UserStored ? s.UserSize : 0;
    s.EdcOffset = offset;
    s.EdcAsked = (c.Flags & TVX_CD_EDC_ECC) != 0 || (s.Form2 && (c.Flags & TVX_CD_USER_DATA) != 0);
    return TvxReaderOk;
}

// The asked parts copied as stored (or, for sync, header and subheader, as built).
TVX_READER_RESULT CopyStoredParts(ReadCdCall& c, ULONGLONG position, const SectorPlan& s) {
    ReadOut& out = c.Out;
    TVX_READER_RESULT rc = TvxReaderOk;
    if (c.Flags & TVX_CD_SYNC) {
        if (s.SyncStored)
            rc = PutFromFile(c, position, s.SyncOffset, kSyncSize);
        else
            Put(out, kCdSyncPattern, kSyncSize);
    }
    if (rc == TvxReaderOk && !out.Full && (c.Flags & TVX_CD_HEADER))
        Put(out, s.Header, kHeaderSize);
    if (rc == TvxReaderOk && !out.Full && (c.Flags & TVX_CD_SUBHEADER) && s.Mode2)
        Put(out, s.Subheader, kSubheaderSize);
    if (rc == TvxReaderOk && !out.Full && (c.Flags & TVX_CD_USER_DATA)) {
        if (!s.UserStored)
            return TvxReaderPartMissing;
        rc = PutFromFile(c, position, s.UserOffset, s.UserSize);
    }
    if (rc == TvxReaderOk && !out.Full && s.EdcAsked) {
        if (!s.EdcStored)
            return TvxReaderPartMissing;
        rc = PutFromFile(c, position, s.EdcOffset, s.EdcSize);
    }
    return rc;
}

// Reads the stored sectors from `position` on ahead into the window (at most
// kWindowSectors, at most `sectorsLeft`), unless the window already holds the sector. A
// window that comes short holds what was read; the parts beyond it are read directly.
void FillWindow(ReadCdCall& c, ULONGLONG position, ULONG sectorSize, ULONG sectorsLeft) {
    if (sectorSize == 0 || sectorSize > kMaxWindowSectorSize)
        return;
    if (c.WindowBytes && position >= c.WindowStart &&
        position - c.WindowStart + sectorSize <= c.WindowBytes)
        return;
    ULONG sectors = sectorsLeft < kWindowSectors ? sectorsLeft : kWindowSectors;
    ULONG got = 0;
    TVX_READER_RESULT rc =
        c.Reader->ReadBytes(c.Reader, position, WindowOf(c), sectors * sectorSize, &got);
    c.WindowStart = position;
    c.WindowBytes = rc == TvxReaderOk ? got : 0;
}

// A whole raw sector assembled in the work sector, then the asked parts and the EDC/ECC
// area.
TVX_READER_RESULT AssembleParts(ReadCdCall& c, ULONGLONG position, const SectorPlan& s) {
    PUCHAR raw = c.Work;
    ReadOut& out = c.Out;
    RtlZeroMemory(raw, kCdRawSectorSize);
    TVX_READER_RESULT rc = TvxReaderOk;
    if (s.SyncStored)
        rc = ReadExact(c, position, s.SyncOffset, raw, kSyncSize);
    else
        RtlCopyMemory(raw, kCdSyncPattern, kSyncSize);
    if (rc != TvxReaderOk)
        return rc;
    RtlCopyMemory(raw + kSectorHeaderOffset, s.Header, kHeaderSize);
    ULONG userRaw = 16;
    if (s.Mode2) {
        RtlCopyMemory(raw + 16, s.Subheader, kSubheaderSize);
        userRaw = 24;
    }
    if (!s.UserStored)
        return TvxReaderPartMissing;
    rc = ReadExact(c, position, s.UserOffset, raw + userRaw, s.UserSize);
    if (rc != TvxReaderOk)
        return rc;
    CdFinishCodes(raw, !s.Mode2  ? CdSectorForm::Mode1
                       : s.Form2 ? CdSectorForm::Mode2Form2
                                 : CdSectorForm::Mode2Form1);
    if (c.Flags & TVX_CD_SYNC)
        Put(out, raw, kSyncSize);
    if (!out.Full && (c.Flags & TVX_CD_HEADER))
        Put(out, raw + kSectorHeaderOffset, kHeaderSize);
    if (!out.Full && (c.Flags & TVX_CD_SUBHEADER) && s.Mode2)
        Put(out, raw + 16, kSubheaderSize);
    if (!out.Full && (c.Flags & TVX_CD_USER_DATA))
        Put(out, raw + userRaw, s.UserSize);
    ULONG rest = userRaw + s.UserSize;
    if (!out.Full)
        Put(out, raw + rest, kCdRawSectorSize - rest);
    return TvxReaderOk;
}

TVX_READER_RESULT ReadDataSector(ReadCdCall& c, const TVX_TRACK_STRUCTURE* t, ULONG lba,
                                 ULONGLONG position, ULONG sectorsLeft) {
    SectorPlan s;
    TVX_READER_RESULT rc = PlanSector(c, t, lba, position, s);
    if (rc != TvxReaderOk)
        return rc;
    if (!s.EdcAsked || (!s.Built && s.EdcStored))
        return CopyStoredParts(c, position, s);
    if (!c.Work) {
        c.Work = (PUCHAR)ExAllocatePoolZero(
            NonPagedPool, kCdRawSectorSize + kWindowSectors * kMaxWindowSectorSize,
            TVX_POOL_TAG);
        if (!c.Work)
            return TvxReaderNoMemory;
    }
    FillWindow(c, position, t->SectorSize, sectorsLeft);
    return AssembleParts(c, position, s);
}

TVX_READER_RESULT ReadOneSector(ReadCdCall& c, const TVX_TRACK_STRUCTURE* t, ULONG lba,
                                ULONGLONG position, ULONG sectorsLeft) {
    TVX_READER_RESULT rc = IsDataTrack(t) ? ReadDataSector(c, t, lba, position, sectorsLeft)
                                          : PutFromFile(c, position, 0, kCdRawSectorSize);
    if (rc != TvxReaderOk || c.Out.Full)
        return rc;
    ULONG errorField = c.Flags & TVX_CD_ERROR_FIELD;
    if (errorField == 2 || errorField == 4)
        PutZeros(c.Out, kErrorFieldSize);
    return TvxReaderOk;
}

// A run of sectors of which only the user data is asked, on a track that stores nothing
// else: every sector of the run is the same plan, and the sectors that fit come in one
// read. Answers false when the run is not of that kind.
bool ReadUserDataRun(ReadCdCall& c, const TVX_TRACK_STRUCTURE* t, ULONG lba, ULONGLONG position,
                     ULONG run, PULONG outSectors, TVX_READER_RESULT* rc) {
    if ((c.Flags & 0xFE) != TVX_CD_USER_DATA || !IsDataTrack(t) || Stored(t->SyncStored) ||
        Stored(t->HeaderStored) || Stored(t->SubheaderStored) || Stored(t->EdcEccStored) ||
        !Stored(t->UserDataStored))
        return false;
    SectorPlan s;
    *rc = PlanSector(c, t, lba, position, s);
    if (*rc != TvxReaderOk)
        return true;
    if (s.EdcAsked || t->SectorSize != s.UserSize)
        return false;
    ULONG fit = (c.Out.Length - c.Out.Written) / s.UserSize;
    ULONG n = run < fit ? run : fit;
    if (n < run)
        c.Out.Full = true;
    if (n == 0)
        return true;
    ULONG bytes = n * s.UserSize;
    ULONG got = 0;
    *rc = c.Reader->ReadBytes(c.Reader, position, c.Out.Buffer + c.Out.Written, bytes, &got);
    if (*rc != TvxReaderOk || got != bytes) {
        *rc = TvxReaderShortRead;
        return true;
    }
    c.Out.Written += bytes;
    *outSectors += n;
    return true;
}

// The track entry holding lba, searching from entry *index on; out of range for a gap or
// no track.
TVX_READER_RESULT FindTrack(const TVX_DISC_DESCRIPTION& d, LONGLONG lba, ULONG* index) {
    for (ULONG i = *index; i < d.EntryCount; i++) {
        const TVX_TRACK_STRUCTURE* e = Entry(d, i);
        if (!DiscEntryIsTrack(e))
            continue;
        LONGLONG first = EntryLba(d, e);
        if (first > lba)
            return TvxReaderOutOfRange;
        if (lba < first + (LONGLONG)e->Length) {
            *index = i;
            return TvxReaderOk;
        }
    }
    return TvxReaderOutOfRange;
}

bool TypeFitsTrack(const TVX_TRACK_STRUCTURE* t, ULONG type) {
    if (IsDataTrack(t))
        return type != TVX_SECTOR_CDDA;
    return type == TVX_SECTOR_ANY || type == TVX_SECTOR_CDDA;
}

TVX_READER_RESULT ReadSectors(ReadCdCall& c, ULONG lba, ULONG count, PULONG outSectors) {
    const TVX_DISC_DESCRIPTION& d = *c.Disc;
    ULONG index = 0;
    LONGLONG at = lba;
    ULONG remaining = count;
    while (remaining > 0) {
        TVX_READER_RESULT rc = FindTrack(d, at, &index);
        if (rc != TvxReaderOk)
            return rc;
        const TVX_TRACK_STRUCTURE* t = Entry(d, index);
        if (!TypeFitsTrack(t, c.Type))
            return TvxReaderBadSectorType;
        LONGLONG inTrack = at - EntryLba(d, t);
        LONGLONG left = (LONGLONG)t->Length - inTrack;
        ULONG run = left < (LONGLONG)remaining ? (ULONG)left : remaining;
        ULONGLONG position = 0;
        if (__builtin_mul_overflow((ULONGLONG)inTrack, (ULONGLONG)t->SectorSize, &position) ||
            __builtin_add_overflow(position, t->FileOffset, &position))
            return TvxReaderShortRead;
        if (ReadUserDataRun(c, t, (ULONG)at, position, run, outSectors, &rc)) {
            if (rc != TvxReaderOk || c.Out.Full)
                return rc;
            remaining -= run;
            at += run;
            continue;
        }
        for (ULONG k = 0; k < run; k++) {
            rc = ReadOneSector(c, t, (ULONG)at, position, run - k);
            if (rc != TvxReaderOk)
                return rc;
            if (c.Out.Full)
                return TvxReaderOk;
            (*outSectors)++;
            at++;
            if (__builtin_add_overflow(position, (ULONGLONG)t->SectorSize, &position))
                return TvxReaderShortRead;
        }
        remaining -= run;
    }
    return TvxReaderOk;
}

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
void PutAddress(TocWriter& w, const TVX_DISC_DESCRIPTION& d, ULONG frames, BOOLEAN msf) {
    if (!msf) {
        PutBe32(w, frames - d.FirstTrackFrames);
        return;
    }
    CdMsf a = CdFramesToMsf(frames);
    PutByte(w, 0);
    PutByte(w, a.Minute);
    PutByte(w, a.Second);
    PutByte(w, a.Frame);
}

void PutTrackDescriptor(TocWriter& w, const TVX_DISC_DESCRIPTION& d, const TVX_TRACK_STRUCTURE* e,
                        BOOLEAN msf) {
    PutByte(w, 0);
    PutByte(w, e->AdrControl);
    PutByte(w, e->Point);
    PutByte(w, 0);
    PutAddress(w, d, StartOf(e), msf);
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
        PutTrackDescriptor(w, d, e, msf);
    }
    if (start <= kLeadOutTrack) {
        PutByte(w, 0);
        PutByte(w, leadOutControl);
        PutByte(w, kLeadOutTrack);
        PutByte(w, 0);
        PutAddress(w, d, d.LeadOutFrames, msf);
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
            PutTrackDescriptor(w, d, e, msf);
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
        case 0: // LBA: the entry with the greatest start at or before it
            if (!HasStart(e))
                break;
            if ((ULONGLONG)StartOf(e) > (ULONGLONG)value + d.FirstTrackFrames)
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
    ReadCdCall call{reader,  &disc, sectorType, cdFlags, ReadOut{buffer, length, 0, false},
                    nullptr, 0,     0};
    TVX_READER_RESULT rc = ReadSectors(call, lba, count, outSectors);
    if (call.Work)
        ExFreePoolWithTag(call.Work, TVX_POOL_TAG);
    if (rc == TvxReaderOk)
        *outBytes = call.Out.Written;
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
    StoreBe32(buffer, disc.LeadOutFrames - disc.FirstTrackFrames - 1); // last LBA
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
    StoreBe32(buffer + 8, (ULONG)EntryLba(disc, e)); // track start
    StoreBe32(buffer + 24, e->Length);               // track size
    *outLength = kInfoReplySize;
    return TvxReaderOk;
}
