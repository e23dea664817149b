// Reader kind 1, the flat view: the image as 2048-byte sectors, described as a one-track,
// one-session data disc (the disc description answers READ CD, with raw sectors built on
// the fly, and every disc-description reply).
#include "core/Core.h"
#include "readers/DiscDescription.h"

#include "disccore/CdSector.h"

namespace {

// Largest reply ReadCd produces in one call.
constexpr ULONG kMaxReadCdBytes = 0x10000;
constexpr UCHAR kDataTrackControl = 0x14; // ADR 1, data track, digital copy permitted

PTVX_FLAT_READER AsFlat(PTVX_IMAGE_READER reader) {
    return (PTVX_FLAT_READER)reader;
}

// The flat view's table of contents: first track 1, last track 1, the lead-out behind the
// last sector, and track 1 at 00:02:00 holding every sector as 2048 bytes of user data.
struct FlatDisc {
    TVX_TRACK_STRUCTURE Entries[4];
    TVX_DISC_DESCRIPTION Disc;
};

TVX_TRACK_STRUCTURE& PointEntry(TVX_TRACK_STRUCTURE& e, UCHAR point, ULONG frames, LONG start) {
    RtlZeroMemory(&e, sizeof(e));
    e.Session = 1;
    e.AdrControl = kDataTrackControl;
    e.Point = point;
    CdMsf msf = CdFramesToMsf(frames);
    e.PMin = msf.Minute;
    e.PSec = msf.Second;
    e.PFrame = msf.Frame;
    e.Mode = TVX_TRACK_AUDIO;
    e.SyncStored = e.HeaderStored = e.SubheaderStored = e.UserDataStored = e.EdcEccStored =
        TVX_PART_NOT_STORED;
    e.StartFrames = start;
    return e;
}

// Describes the open flat view; mode (1, or 2 for mode 2 form 1) is the form its sectors
// are built in.
void DescribeFlat(PTVX_FLAT_READER flat, UCHAR mode, FlatDisc* d) {
    const ULONG leadOut = flat->SectorCount + kCdLbaZeroFrames;
    // A0 and A1: PMIN names the first and the last track, 1.
    PointEntry(d->Entries[0], TVX_POINT_FIRST_TRACK, kCdFramesPerMinute, TVX_NO_START);
    PointEntry(d->Entries[1], TVX_POINT_LAST_TRACK, kCdFramesPerMinute, TVX_NO_START);
    PointEntry(d->Entries[2], TVX_POINT_LEAD_OUT, leadOut, (LONG)leadOut);
    TVX_TRACK_STRUCTURE& track =
        PointEntry(d->Entries[3], 1, kCdLbaZeroFrames, (LONG)kCdLbaZeroFrames);
    track.Mode = TVX_TRACK_MODE1;
    track.Length = flat->SectorCount;
    track.SectorSize = kCdUserDataSize;
    track.SectorSizeNoSub = kCdUserDataSize;
    track.UserDataStored = TVX_PART_STORED;
    track.HeaderTemplate[3] = mode;
    RtlCopyMemory(track.SubheaderTemplate, kCdForm1Subheader, sizeof(track.SubheaderTemplate));
    d->Disc = {d->Entries,
               4,
               leadOut,
               1,
               flat->Common.IsDvd,
               TvxDiscHeaderNamesDiscTracks | TvxDiscFullTocOfCdOnly,
               nullptr,
               nullptr};
}

TVX_READER_RESULT FlatReadCd(PTVX_IMAGE_READER reader, ULONG sectorType, ULONG cdFlags, ULONG lba,
                             ULONG count, PUCHAR buffer, ULONG length, PULONG outSectors,
                             PULONG outBytes) {
    PTVX_FLAT_READER flat = AsFlat(reader);
    *outSectors = 0;
    *outBytes = 0;
    if (!reader->IsOpen(reader))
        return TvxReaderNotOpen;
    if (sectorType != TVX_SECTOR_ANY && sectorType != TVX_SECTOR_DATA &&
        sectorType != TVX_SECTOR_MODE1 && sectorType != TVX_SECTOR_MODE2_FORM1)
        return TvxReaderBadSectorType;
    if (length > kMaxReadCdBytes)
        length = kMaxReadCdBytes;
    if ((ULONGLONG)lba + count > flat->SectorCount)
        return TvxReaderOutOfRange;
    FlatDisc d;
    DescribeFlat(flat, sectorType == TVX_SECTOR_MODE2_FORM1 ? 2 : 1, &d);
    return DiscReadCd(reader, d.Disc, sectorType, cdFlags, lba, count, buffer, buffer ? length : 0,
                      outSectors, outBytes);
}

TVX_READER_RESULT FlatReadToc(PTVX_IMAGE_READER reader, BOOLEAN msf, ULONG start, ULONG format,
                              PUCHAR buffer, ULONG length, PULONG outLength) {
    *outLength = 0;
    if (!reader->IsOpen(reader))
        return TvxReaderNotOpen;
    FlatDisc d;
    DescribeFlat(AsFlat(reader), 1, &d);
    return DiscReadToc(d.Disc, msf, start, format, buffer, length, outLength);
}

TVX_READER_RESULT FlatReadCapacity(PTVX_IMAGE_READER reader, PUCHAR buffer, ULONG length) {
    if (!reader->IsOpen(reader))
        return TvxReaderNotOpen;
    FlatDisc d;
    DescribeFlat(AsFlat(reader), 1, &d);
    return DiscReadCapacity(d.Disc, buffer, length);
}

TVX_READER_RESULT FlatReadDiscInfo(PTVX_IMAGE_READER reader, PUCHAR buffer, ULONG length,
                                   PULONG outLength) {
    *outLength = 0;
    if (!reader->IsOpen(reader))
        return TvxReaderNotOpen;
    FlatDisc d;
    DescribeFlat(AsFlat(reader), 1, &d);
    return DiscReadDiscInfo(d.Disc, buffer, length, outLength);
}

TVX_READER_RESULT FlatReadTrackInfo(PTVX_IMAGE_READER reader, ULONG addressType, ULONG address,
                                    PUCHAR buffer, ULONG length, PULONG outLength) {
    *outLength = 0;
    if (!reader->IsOpen(reader))
        return TvxReaderNotOpen;
    FlatDisc d;
    DescribeFlat(AsFlat(reader), 1, &d);
    return DiscReadTrackInfo(d.Disc, addressType, address, buffer, length, outLength);
}

} // namespace

TVX_READER_RESULT FlatReaderOpen(PTVX_IMAGE_READER reader, const char* path) {
    TVX_READER_RESULT rc = FileReaderOpen(reader, path);
    if (rc != TvxReaderOk)
        return rc;
    (void)FlatReaderSetSectors(reader, (ULONGLONG)reader->ImageSize / kCdUserDataSize);
    return TvxReaderOk;
}

ULONG FlatReaderSetSectors(PTVX_IMAGE_READER reader, ULONGLONG sectors) {
    PTVX_FLAT_READER flat = AsFlat(reader);
    flat->SectorCount = sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)sectors;
    reader->IsDvd = flat->SectorCount > kCdMaxSectors;
    return flat->SectorCount;
}

void FlatReaderClose(PTVX_IMAGE_READER reader) {
    FileReaderClose(reader);
    PTVX_FLAT_READER flat = AsFlat(reader);
    flat->SectorCount = 0;
    reader->IsDvd = 0;
}

TVX_READER_RESULT FlatReaderInit(PTVX_IMAGE_READER reader) {
    (void)FileReaderInit(reader);
    PTVX_FLAT_READER flat = AsFlat(reader);
    reader->Kind = TvxReaderFlatView;
    reader->Init = FlatReaderInit;
    reader->Open = FlatReaderOpen;
    reader->Close = FlatReaderClose;
    reader->ReadCd = FlatReadCd;
    reader->ReadToc = FlatReadToc;
    reader->ReadCapacity = FlatReadCapacity;
    reader->ReadDiscInfo = FlatReadDiscInfo;
    reader->ReadTrackInfo = FlatReadTrackInfo;
    flat->SectorSize = kCdUserDataSize;
    flat->SectorMask = kCdUserDataSize - 1;
    return TvxReaderOk;
}
