// Reader kind 3, the detecting reader: finds where the user data of sector 16 lies and
// the stride from one sector to the next by looking for the volume descriptors of ISO
// 9660 and UDF (the search the image library uses too), then presents the file as a flat
// image of 2048-byte sectors.
#include "core/Core.h"
#include "disccore/CdAddress.h"
#include "readers/ImageReader.h"

#include "disccore/VolumeDescriptors.h"

namespace {

constexpr ULONG kSystemAreaBytes = 16 * kCdUserDataSize; // sectors 0-15 read as zeros

PTVX_FLAT_READER AsFlat(PTVX_IMAGE_READER reader) {
    return (PTVX_FLAT_READER)reader;
}

CdSectorPlacement PlacementOf(PTVX_FLAT_READER flat) {
    return {(std::uint64_t)flat->FirstDescriptorOffset, flat->Stride};
}

// File offset of logical byte o (o at or above the system area).
LONGLONG MapOffset(PTVX_FLAT_READER flat, ULONGLONG o) {
    return (LONGLONG)CdPlacedFileOffset(PlacementOf(flat), o);
}

// The search's reader: the image file in order from its start.
std::uint32_t ReadNext(void* file, std::uint8_t* into, std::uint32_t length) {
    return (std::uint32_t)KRead(into, 1, length, (PTVX_KFILE)file);
}

// Reads n bytes at file offset `at`; answers the bytes read.
ULONG ReadAt(PTVX_IMAGE_READER reader, LONGLONG at, PUCHAR to, ULONG n) {
    if (KSeek(reader->File, at, TVX_SEEK_SET) != 0)
        return 0;
    return (ULONG)KRead(to, 1, n, reader->File);
}

TVX_READER_RESULT DetectReadBytes(PTVX_IMAGE_READER reader, ULONGLONG offset, PVOID buffer,
                                  ULONG length, PULONG outCount) {
    PTVX_FLAT_READER flat = AsFlat(reader);
    *outCount = 0;
    if (!reader->File)
        return TvxReaderNotOpen;
    auto* to = (PUCHAR)buffer;
    ULONG done = 0;
    if (offset < kSystemAreaBytes) {
        ULONG zeros = (ULONG)(kSystemAreaBytes - offset);
        if (zeros > length)
            zeros = length;
        RtlZeroMemory(to, zeros);
        done = zeros;
        offset += zeros;
    }
    // Sectors lie back to back: the whole range is one read.
    if (flat->Stride == kCdUserDataSize && done < length) {
        done += ReadAt(reader, MapOffset(flat, offset), to + done, length - done);
        *outCount = done;
        return TvxReaderOk;
    }
    while (done < length) {
        ULONG inSector = kCdUserDataSize - (ULONG)(offset % kCdUserDataSize);
        ULONG piece = length - done < inSector ? length - done : inSector;
        ULONG got = ReadAt(reader, MapOffset(flat, offset), to + done, piece);
        done += got;
        offset += got;
        if (got < piece)
            break;
    }
    *outCount = done;
    return TvxReaderOk;
}

TVX_READER_RESULT DetectOpen(PTVX_IMAGE_READER reader, const char* path) {
    PTVX_FLAT_READER flat = AsFlat(reader);
    TVX_READER_RESULT rc = FileReaderOpen(reader, path);
    if (rc != TvxReaderOk)
        return rc;
    auto* block = (PUCHAR)ExAllocatePoolZero(NonPagedPool, kCdPlacementBlock, TVX_POOL_TAG);
    if (!block) {
        FlatReaderClose(reader);
        return TvxReaderNoMemory;
    }
    CdSectorPlacement placement = {};
    bool found = CdFindSectorPlacement(ReadNext, reader->File, block, &placement);
    ExFreePoolWithTag(block, TVX_POOL_TAG);
    if (!found) {
        FlatReaderClose(reader);
        return TvxReaderUnknownFormat;
    }
    flat->FirstDescriptorOffset = (LONGLONG)placement.DataOffset;
    flat->Stride = placement.Stride;
    // Sectors from 16 on whose 2048 user bytes lie wholly inside the file.
    ULONG sectors = FlatReaderSetSectors(
        reader, 16 + CdPlacedSectorCount(placement, (ULONGLONG)reader->ImageSize));
    reader->ImageSize = (LONGLONG)sectors * kCdUserDataSize;
    (void)KSeek(reader->File, 0, TVX_SEEK_SET);
    return TvxReaderOk;
}

void DetectClose(PTVX_IMAGE_READER reader) {
    FlatReaderClose(reader);
    PTVX_FLAT_READER flat = AsFlat(reader);
    flat->FirstDescriptorOffset = 0;
    flat->Stride = 0;
}

} // namespace

TVX_READER_RESULT DetectReaderInit(PTVX_IMAGE_READER reader) {
    (void)FlatReaderInit(reader);
    reader->Kind = TvxReaderDetecting;
    reader->Init = DetectReaderInit;
    reader->Open = DetectOpen;
    reader->Close = DetectClose;
    reader->ReadBytes = DetectReadBytes;
    return TvxReaderOk;
}
