// Reader kind 2: opening a disc layout (its checks and the start of every entry), and the
// slots that answer from the layout's disc description.
#include "readers/LayoutReader.h"

#include "core/Core.h"
#include "disccore/CdAddress.h"
#include "disccore/DiscLayout.h"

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

// Fills every entry's start: tracks and lead-outs (ADR 1) get their frames, every other
// entry TVX_NO_START; keeps the facts of a layout the core's check found sound.
void FillStarts(PTVX_LAYOUT_READER r, const LayoutFacts& facts) {
    for (ULONG i = 0; i < r->Layout->TrackCount; i++) {
        TVX_TRACK_STRUCTURE* e = LayoutEntry(r, i);
        const bool started = LayoutEntryIsTrack(*e) || LayoutEntryIsLeadOut(*e);
        e->StartFrames = started ? (LONG)LayoutEntryFrames(*e) : TVX_NO_START;
    }
    r->LastTrackNumber = facts.LastTrackNumber;
    r->LastSessionNumber = facts.LastSessionNumber;
    r->LeadOutFrames = (LONG)facts.LeadOutFrames;
}

// Opens a revision-1 layout's data files after the first, which the file base holds.
TVX_READER_RESULT OpenMoreFiles(PTVX_LAYOUT_READER r) {
    const auto* bytes = (const UCHAR*)r->Layout;
    const ULONG more = LayoutFileCount(bytes) - 1;
    if (more == 0)
        return TvxReaderOk;
    r->MoreFiles =
        (PTVX_KFILE*)ExAllocatePoolZero(NonPagedPool, more * sizeof(PTVX_KFILE), TVX_POOL_TAG);
    if (!r->MoreFiles)
        return TvxReaderNoMemory;
    r->MoreFileCount = more;
    for (ULONG i = 0; i < more; i++) {
        r->MoreFiles[i] = KOpen(LayoutFileName(bytes, i + 1), "rb");
        if (!r->MoreFiles[i])
            return TvxReaderNotOpen;
    }
    return TvxReaderOk;
}

void CloseMoreFiles(PTVX_LAYOUT_READER r) {
    if (!r->MoreFiles)
        return;
    for (ULONG i = 0; i < r->MoreFileCount; i++)
        if (r->MoreFiles[i])
            KClose(r->MoreFiles[i]);
    ExFreePoolWithTag(r->MoreFiles, TVX_POOL_TAG);
    r->MoreFiles = nullptr;
    r->MoreFileCount = 0;
}

// Reads data file `file` (1 and up) of the layout: its handle's position moves.
ULONG ReadMoreFile(PTVX_IMAGE_READER reader, ULONG file, ULONGLONG position, PVOID into,
                   ULONG length) {
    PTVX_LAYOUT_READER r = AsLayout(reader);
    if (file == 0 || file > r->MoreFileCount || position > (ULONGLONG)MAXLONGLONG)
        return 0;
    PTVX_KFILE handle = r->MoreFiles[file - 1];
    if (KSeek(handle, (LONGLONG)position, TVX_SEEK_SET) != 0)
        return 0;
    return (ULONG)KRead(into, 1, length, handle);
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
    return {LayoutEntry(r, 0),
            r->Layout->TrackCount,
            (ULONG)r->LeadOutFrames,
            r->LastSessionNumber,
            r->Common.IsDvd,
            TvxDiscRulesLayout,
            (const UCHAR*)r->Layout,
            r->MoreFileCount ? ReadMoreFile : nullptr};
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
    LayoutFacts facts{};
    if (CheckDiscLayout((const UCHAR*)copy, copy->Length, &facts) != LayoutFault::None) {
        reader->Close(reader);
        return TvxReaderBadLayout;
    }
    FillStarts(r, facts);
    return TvxReaderOk;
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
    if (rc == TvxReaderOk)
        rc = OpenMoreFiles(r);
    if (rc != TvxReaderOk) {
        reader->Close(reader);
        return rc;
    }
    reader->IsDvd = DiscIsDvd((ULONG)r->LeadOutFrames);
    return TvxReaderOk;
}

void LayoutReaderClose(PTVX_IMAGE_READER reader) {
    PTVX_LAYOUT_READER r = AsLayout(reader);
    if (r->Layout) {
        ExFreePoolWithTag(r->Layout, TVX_POOL_TAG);
        r->Layout = nullptr;
    }
    CloseMoreFiles(r);
    r->LeadOutFrames = 0;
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
