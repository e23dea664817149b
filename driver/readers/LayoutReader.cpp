// Reader kind 2: opening a disc layout (its checks and the start of every entry), and the
// slots that answer from the layout's disc description.
#include "readers/LayoutReader.h"

#include "core/Core.h"
#include "disccore/CdAddress.h"

namespace {

PTVX_LAYOUT_READER AsLayout(PTVX_IMAGE_READER reader) {
    return (PTVX_LAYOUT_READER)reader;
}

TVX_TRACK_STRUCTURE* LayoutEntry(PTVX_LAYOUT_READER r, ULONG index) {
    // The table lies inside the copy (checked at open); entries are packed records, so
    // any byte position is a valid place for one.
    return (TVX_TRACK_STRUCTURE*)((PUCHAR)r->Layout + r->Layout->TrackOffset +
                                  (SIZE_T)index * sizeof(TVX_TRACK_STRUCTURE));
}

ULONG EntryAdr(const TVX_TRACK_STRUCTURE* e) {
    return e->AdrControl >> 4;
}
bool IsTrackPoint(ULONG point) {
    return point >= 1 && point <= 99;
}

ULONG TextLengthWithin(const UCHAR* text, ULONG room, bool* terminated) {
    ULONG n = 0;
    while (n < room && text[n] != 0)
        n++;
    *terminated = n < room;
    return n;
}

// A name at `offset` (0: no name) starts inside the layout and ends with its NUL inside it.
bool NameInside(const UCHAR* layout, ULONG length, ULONG offset) {
    if (offset == 0)
        return true;
    if (offset >= length)
        return false;
    bool terminated = false;
    (void)TextLengthWithin(layout + offset, length - offset, &terminated);
    return terminated;
}

bool TableInside(const TVX_DISC_LAYOUT* layout) {
    ULONGLONG end = (ULONGLONG)layout->TrackOffset +
                    (ULONGLONG)sizeof(TVX_TRACK_STRUCTURE) * layout->TrackCount;
    return end <= layout->Length;
}

// Sessions and track numbers never go down; every entry gets its start (tracks and the
// lead-out) or TVX_NO_START; the disc has a session, a track, and a lead-out behind track 1.
TVX_READER_RESULT WalkEntries(PTVX_LAYOUT_READER r) {
    ULONG previousSession = 0;
    ULONG lastTrack = 0;
    LONG leadOut = 0;
    LONG firstTrack = 0;
    for (ULONG i = 0; i < r->Layout->TrackCount; i++) {
        TVX_TRACK_STRUCTURE* e = LayoutEntry(r, i);
        if (e->Session < previousSession)
            return TvxReaderBadLayout;
        previousSession = e->Session;
        e->StartFrames = TVX_NO_START;
        if (EntryAdr(e) != 1)
            continue;
        if (e->Point == TVX_POINT_LEAD_OUT) {
            e->StartFrames = DiscEntryFrames(e);
            leadOut = e->StartFrames;
        } else if (IsTrackPoint(e->Point)) {
            if (e->Point < lastTrack)
                return TvxReaderBadLayout;
            e->StartFrames = DiscEntryFrames(e);
            if (e->Point == 1)
                firstTrack = e->StartFrames;
            lastTrack = e->Point;
        }
    }
    if (previousSession == 0 || lastTrack == 0)
        return TvxReaderBadLayout;
    // A disc whose lead-out does not lie behind its first track has no size: READ
    // CAPACITY would report a wrapped sector count.
    if (leadOut <= firstTrack)
        return TvxReaderBadLayout;
    r->LastTrackNumber = lastTrack;
    r->LastSessionNumber = previousSession;
    r->LeadOutFrames = leadOut;
    r->FirstTrackFrames = firstTrack;
    return TvxReaderOk;
}

TVX_READER_RESULT LayoutOpen(PTVX_IMAGE_READER, const char*) {
    return TvxReaderNotOffered;
}

BOOLEAN LayoutIsOpen(PTVX_IMAGE_READER reader) {
    return AsLayout(reader)->Layout != nullptr;
}

void LayoutDestroy(PTVX_IMAGE_READER reader) {
    if (AsLayout(reader)->Layout || reader->File)
        reader->Close(reader);
}

// The open layout as a disc description.
TVX_DISC_DESCRIPTION DescribeLayout(PTVX_LAYOUT_READER r) {
    return {LayoutEntry(r, 0),          r->Layout->TrackCount, (ULONG)r->LeadOutFrames,
            (ULONG)r->FirstTrackFrames, r->LastSessionNumber,  r->Common.IsDvd,
            TvxDiscRulesLayout};
}

TVX_READER_RESULT LayoutReadCd(PTVX_IMAGE_READER reader, ULONG sectorType, ULONG cdFlags, ULONG lba,
                               ULONG count, PUCHAR buffer, ULONG length, PULONG outSectors,
                               PULONG outBytes) {
    *outSectors = 0;
    *outBytes = 0;
    PTVX_LAYOUT_READER r = AsLayout(reader);
    if (!r->Layout)
        return TvxReaderNotOpen;
    return DiscReadCd(reader, DescribeLayout(r), sectorType, cdFlags, lba, count, buffer, length,
                      outSectors, outBytes);
}

TVX_READER_RESULT LayoutReadToc(PTVX_IMAGE_READER reader, BOOLEAN msf, ULONG start, ULONG format,
                                PUCHAR buffer, ULONG length, PULONG outLength) {
    *outLength = 0;
    PTVX_LAYOUT_READER r = AsLayout(reader);
    if (!r->Layout)
        return TvxReaderNotOpen;
    return DiscReadToc(DescribeLayout(r), msf, start, format, buffer, length, outLength);
}

TVX_READER_RESULT LayoutReadCapacity(PTVX_IMAGE_READER reader, PUCHAR buffer, ULONG length) {
    PTVX_LAYOUT_READER r = AsLayout(reader);
    if (!r->Layout)
        return TvxReaderNotOpen;
    return DiscReadCapacity(DescribeLayout(r), buffer, length);
}

TVX_READER_RESULT LayoutReadDiscInfo(PTVX_IMAGE_READER reader, PUCHAR buffer, ULONG length,
                                     PULONG outLength) {
    *outLength = 0;
    PTVX_LAYOUT_READER r = AsLayout(reader);
    if (!r->Layout)
        return TvxReaderNotOpen;
    return DiscReadDiscInfo(DescribeLayout(r), buffer, length, outLength);
}

TVX_READER_RESULT LayoutReadTrackInfo(PTVX_IMAGE_READER reader, ULONG addressType, ULONG address,
                                      PUCHAR buffer, ULONG length, PULONG outLength) {
    *outLength = 0;
    PTVX_LAYOUT_READER r = AsLayout(reader);
    if (!r->Layout)
        return TvxReaderNotOpen;
    return DiscReadTrackInfo(DescribeLayout(r), addressType, address, buffer, length, outLength);
}

PCHAR LayoutName(PTVX_LAYOUT_READER r, ULONG offset) {
    if (!r->Layout || offset == 0)
        return nullptr;
    return (PCHAR)r->Layout + offset;
}

} // namespace

TVX_READER_RESULT LayoutReaderLoad(PTVX_IMAGE_READER reader, const TVX_DISC_LAYOUT* layout) {
    PTVX_LAYOUT_READER r = AsLayout(reader);
    if (!layout || layout->Length < TVX_LAYOUT_HEADER_SIZE)
        return TvxReaderBadLayout;
    if (reader->IsOpen(reader) || reader->File)
        reader->Close(reader);
    auto* copy = (TVX_DISC_LAYOUT*)ExAllocatePoolZero(NonPagedPool, layout->Length, TVX_POOL_TAG);
    if (!copy)
        return TvxReaderNoMemory;
    RtlCopyMemory(copy, layout, layout->Length);
    r->Layout = copy;
    TVX_READER_RESULT rc = TvxReaderOk;
    const auto* bytes = (const UCHAR*)copy;
    if (!TableInside(copy) || !NameInside(bytes, copy->Length, copy->DataNameOffset) ||
        !NameInside(bytes, copy->Length, copy->DescriptorNameOffset))
        rc = TvxReaderBadLayout;
    if (rc == TvxReaderOk)
        rc = WalkEntries(r);
    if (rc != TvxReaderOk)
        reader->Close(reader);
    return rc;
}

TVX_READER_RESULT LayoutReaderOpenLayout(PTVX_IMAGE_READER reader, const TVX_DISC_LAYOUT* layout) {
    TVX_READER_RESULT rc = LayoutReaderLoad(reader, layout);
    if (rc != TvxReaderOk)
        return rc;
    PTVX_LAYOUT_READER r = AsLayout(reader);
    // The file base's Open closes an open reader first: hide the layout while it runs so
    // that the reader does not close (and free) itself.
    TVX_DISC_LAYOUT* copy = r->Layout;
    r->Layout = nullptr;
    PCHAR dataName = copy->DataNameOffset ? (PCHAR)copy + copy->DataNameOffset : nullptr;
    rc = FileReaderOpen(reader, dataName);
    r->Layout = copy;
    if (rc != TvxReaderOk) {
        reader->Close(reader);
        return rc;
    }
    reader->IsDvd = (r->LeadOutFrames - r->FirstTrackFrames) > (LONG)kCdMaxSectors;
    return TvxReaderOk;
}

void LayoutReaderClose(PTVX_IMAGE_READER reader) {
    PTVX_LAYOUT_READER r = AsLayout(reader);
    if (r->Layout) {
        ExFreePoolWithTag(r->Layout, TVX_POOL_TAG);
        r->Layout = nullptr;
    }
    r->LeadOutFrames = 0;
    r->FirstTrackFrames = 0;
    r->LastTrackNumber = 0;
    r->LastSessionNumber = 0;
    reader->IsDvd = 0;
    FileReaderClose(reader);
}

TVX_READER_RESULT LayoutReaderInit(PTVX_IMAGE_READER reader) {
    (void)FileReaderInit(reader);
    reader->Kind = TvxReaderLayout;
    reader->Init = LayoutReaderInit;
    reader->Destroy = LayoutDestroy;
    reader->Open = LayoutOpen;
    reader->Close = LayoutReaderClose;
    reader->ReadCd = LayoutReadCd;
    reader->ReadToc = LayoutReadToc;
    reader->IsOpen = LayoutIsOpen;
    reader->ReadCapacity = LayoutReadCapacity;
    reader->ReadDiscInfo = LayoutReadDiscInfo;
    reader->ReadTrackInfo = LayoutReadTrackInfo;
    reader->OpenLayout = LayoutReaderOpenLayout;
    return TvxReaderOk;
}

const char* LayoutReaderImageName(PTVX_IMAGE_READER reader) {
    PTVX_LAYOUT_READER r = AsLayout(reader);
    if (!r->Layout)
        return "";
    if (PCHAR name = LayoutName(r, r->Layout->DescriptorNameOffset))
        return name;
    if (PCHAR name = LayoutName(r, r->Layout->DataNameOffset))
        return name;
    return "";
}

const TVX_DISC_LAYOUT* LayoutReaderLayout(PTVX_IMAGE_READER reader) {
    return AsLayout(reader)->Layout;
}
