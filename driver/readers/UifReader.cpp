// Reader kinds 4 and 5, the UIF readers (see UifReader.h).
#include "readers/UifReader.h"

#include "core/Core.h"
#include "disccore/CdAddress.h"
#include "disccore/DiscLayout.h"

namespace {

// A password gives its key from at most this many bytes.
constexpr ULONG kPasswordBytes = 32;
// Stored tables and the stored layout are read and expanded through a buffer of at most
// this size, so that no allocation follows a record's claimed length before the record
// has expanded to it.
constexpr ULONG kPieceBytes = 64 * 1024;

PTVX_UIF_STATE StateOf(PTVX_IMAGE_READER reader) {
    if (reader->Kind == TvxReaderUifLayout)
        return &((PTVX_UIF_LAYOUT_READER)reader)->Uif;
    return &((PTVX_UIF_READER)reader)->Uif;
}

PVOID PoolAllocate(SIZE_T bytes) {
    return bytes ? ExAllocatePoolZero(NonPagedPool, bytes, TVX_POOL_TAG) : nullptr;
}

template <typename T> void PoolFree(T*& p) {
    if (p) {
        ExFreePoolWithTag(p, TVX_POOL_TAG);
        p = nullptr;
    }
}

// zlib's allocator hooks: the inflate state and its window come from the pool, under the
// driver's tag and its accounting.
voidpf ZlibAlloc(voidpf, uInt items, uInt size) {
    const ULONGLONG bytes = (ULONGLONG)items * size;
    if (bytes == 0 || bytes > 0xFFFFFFFFull)
        return Z_NULL;
    return PoolAllocate((SIZE_T)bytes);
}

void ZlibFree(voidpf, voidpf address) {
    if (address)
        ExFreePoolWithTag(address, TVX_POOL_TAG);
}

// The open file as the format code reads it.
std::uint32_t KFileReadAt(void* context, std::uint64_t offset, void* buffer, std::uint32_t length) {
    auto file = (PTVX_KFILE)context;
    if (offset > (ULONGLONG)INT64_MAX || KSeek(file, (LONGLONG)offset, TVX_SEEK_SET) != 0)
        return 0;
    return (std::uint32_t)KRead(buffer, 1, length, file);
}

UifSource SourceOf(PTVX_KFILE file) {
    return {file, KFileReadAt};
}

// Frees everything the UIF part holds and forgets the key.
void ClearUif(PTVX_UIF_STATE s) {
    PoolFree(s->Blocks);
    PoolFree(s->CachedData);
    PoolFree(s->Stored);
    if (s->StreamReady)
        (void)inflateEnd(&s->Stream);
    RtlZeroMemory(s, sizeof(*s));
}

TVX_READER_RESULT FromStatus(UifStatus status) {
    switch (status) {
    case UifStatus::Ok:
        return TvxReaderOk;
    case UifStatus::NotUif:
    case UifStatus::BadTrailer:
    case UifStatus::BadRecord:
    case UifStatus::NoCheckRecord:
    case UifStatus::WrongPassword:
    case UifStatus::NoTable:
    case UifStatus::BadTable:
    case UifStatus::TooLarge:
    case UifStatus::BadStream:
    case UifStatus::NoStream:
    case UifStatus::BufferTooSmall:
        return TvxReaderUnknownFormat;
    case UifStatus::ReadFailed:
        return TvxReaderShortRead;
    }
    return TvxReaderUnknownFormat;
}

// The password check of an enciphered image.
TVX_READER_RESULT CheckPassword(PTVX_UIF_STATE s, const UifSource& source,
                                const UIF_TRAILER& trailer, const UifGeometry& geometry) {
    if (!s->KeySet)
        return TvxReaderUnknownFormat;
    UCHAR check[kUifCheckRecordSize];
    if (UifReadCheckRecord(source, geometry, check) != UifStatus::Ok)
        return TvxReaderUnknownFormat;
    return UifPasswordMatches(&s->Key, check, trailer) ? TvxReaderOk : TvxReaderUnknownFormat;
}

// The block table: sized by a scan, measured by expanding it once (so that the count the
// records claim is backed by the file), then loaded, sorted and checked.
TVX_READER_RESULT LoadTable(PTVX_UIF_STATE s, const UifSource& source,
                            const UifGeometry& geometry, PUCHAR piece, ULONG pieceSize) {
    UifTableScan scan;
    UifStatus status = UifScanTables(source, geometry, &scan);
    const DesSchedule* key = (s->UifFlags & kUifFlagEnciphered) ? &s->Key : nullptr;
    if (status == UifStatus::Ok)
        status = UifReadTables(source, geometry, scan, &s->Stream, key, piece, pieceSize, nullptr);
    if (status != UifStatus::Ok)
        return FromStatus(status);
    s->Blocks = (ISO_COMPRESS_BLOCK_ITEM*)PoolAllocate((SIZE_T)scan.Count *
                                                       sizeof(ISO_COMPRESS_BLOCK_ITEM));
    if (!s->Blocks)
        return TvxReaderNoMemory;
    status = UifReadTables(source, geometry, scan, &s->Stream, key, piece, pieceSize, s->Blocks);
    if (status != UifStatus::Ok)
        return FromStatus(status);
    s->BlockCount = scan.Count;
    // The buffers of the largest block, allocated at the first block read.
    for (ULONG i = 0; i < s->BlockCount; i++) {
        const ISO_COMPRESS_BLOCK_ITEM& item = s->Blocks[i];
        if (item.Flags & kUifBlockZero)
            continue;
        const ULONG capacity = UifBlockBufferBytes(item, s->UifSectorSize);
        if (capacity > s->CachedCapacity)
            s->CachedCapacity = capacity;
        if (item.StoredLength > s->StoredCapacity)
            s->StoredCapacity = item.StoredLength;
    }
    return TvxReaderOk;
}

// The stored layout of a type-9 image, handed to the layout reader's checks; the layout
// reader keeps its own copy.
TVX_READER_RESULT LoadStoredLayout(PTVX_IMAGE_READER reader, PTVX_UIF_STATE s,
                                   const UifSource& source, const UifGeometry& geometry,
                                   PUCHAR piece, ULONG pieceSize) {
    UifRecord record;
    UIF_LAYOUT_HEADER header;
    bool found = false;
    const UifStatus status = UifFindLayout(source, geometry, &record, &header, &found);
    if (status != UifStatus::Ok)
        return FromStatus(status);
    if (!found || header.ExpandedLength < TVX_LAYOUT_HEADER_SIZE)
        return TvxReaderBadLayout;
    auto layout = (PUCHAR)PoolAllocate(header.ExpandedLength);
    if (!layout)
        return TvxReaderNoMemory;
    const DesSchedule* key = (s->UifFlags & kUifFlagEnciphered) ? &s->Key : nullptr;
    TVX_READER_RESULT rc = FromStatus(
        UifReadLayout(source, record, header, &s->Stream, key, piece, pieceSize, layout));
    // The layout's own length must lie inside what the record expanded to.
    if (rc == TvxReaderOk && ((const TVX_DISC_LAYOUT*)layout)->Length > header.ExpandedLength)
        rc = TvxReaderBadLayout;
    if (rc == TvxReaderOk) {
        // The layout reader closes a reader that holds a file before it loads: hide the
        // file (and the name the file base took) while it runs.
        PTVX_KFILE file = reader->File;
        PCHAR name = reader->Name;
        reader->File = nullptr;
        reader->Name = nullptr;
        rc = LayoutReaderLoad(reader, (const TVX_DISC_LAYOUT*)layout);
        reader->File = file;
        reader->Name = name;
    }
    PoolFree(layout);
    if (rc != TvxReaderOk)
        return rc;
    PTVX_LAYOUT_READER r = (PTVX_LAYOUT_READER)reader;
    // The expanded image is the only file a UIF holds.
    if (LayoutFileCount((const UCHAR*)r->Layout) != 1)
        return TvxReaderBadLayout;
    reader->IsDvd = DiscIsDvd((ULONG)r->LeadOutFrames);
    return TvxReaderOk;
}

// Everything of Open after the file base has opened the file; the caller closes the
// reader on failure.
TVX_READER_RESULT OpenContainer(PTVX_IMAGE_READER reader, USHORT imageType) {
    PTVX_UIF_STATE s = StateOf(reader);
    const UifSource source = SourceOf(reader->File);
    s->FileSize = reader->File->Size;
    UIF_TRAILER trailer;
    UifGeometry geometry;
    UifStatus status = UifReadTrailer(source, (ULONGLONG)s->FileSize, &trailer, &geometry);
    if (status != UifStatus::Ok)
        return FromStatus(status);
    if (geometry.ImageType != imageType)
        return TvxReaderUnknownFormat;
    s->RecordAreaOffset = trailer.RecordAreaOffset;
    s->UifSectorCount = trailer.SectorCount;
    s->UifSectorSize = trailer.SectorSize;
    s->UifFlags = trailer.Flags;
    s->DataBase = 0;
    if (s->UifFlags & kUifFlagEnciphered) {
        TVX_READER_RESULT rc = CheckPassword(s, source, trailer, geometry);
        if (rc != TvxReaderOk)
            return rc;
    }
    RtlZeroMemory(&s->Stream, sizeof(s->Stream));
    s->Stream.zalloc = ZlibAlloc;
    s->Stream.zfree = ZlibFree;
    if (inflateInit(&s->Stream) != Z_OK)
        return TvxReaderNoMemory;
    s->StreamReady = 1;
    auto piece = (PUCHAR)PoolAllocate(kPieceBytes);
    if (!piece)
        return TvxReaderNoMemory;
    TVX_READER_RESULT rc = LoadTable(s, source, geometry, piece, kPieceBytes);
    if (rc == TvxReaderOk && imageType == kUifImageLayout)
        rc = LoadStoredLayout(reader, s, source, geometry, piece, kPieceBytes);
    PoolFree(piece);
    if (rc != TvxReaderOk)
        return rc;
    reader->ImageSize = (LONGLONG)geometry.ImageSize;
    return TvxReaderOk;
}

// Decodes block index into the cache; false when it cannot be read or expanded.
bool LoadBlock(PTVX_IMAGE_READER reader, PTVX_UIF_STATE s, ULONG index) {
    if (index >= s->BlockCount)
        return false;
    const ISO_COMPRESS_BLOCK_ITEM& item = s->Blocks[index];
    if (!s->CachedData)
        s->CachedData = (PUCHAR)PoolAllocate(s->CachedCapacity);
    if (!s->Stored)
        s->Stored = (PUCHAR)PoolAllocate(s->StoredCapacity);
    if (!s->CachedData || (item.StoredLength && !s->Stored))
        return false;
    // The content buffer is about to change: it holds no block until this one is in.
    s->CachedLength = 0;
    ISO_COMPRESS_BLOCK_ITEM at = item;
    at.Offset += s->DataBase;
    const UifSource source = SourceOf(reader->File);
    if (UifReadStored(source, at, s->Stored) != UifStatus::Ok)
        return false;
    const DesSchedule* key = (s->UifFlags & kUifFlagEnciphered) ? &s->Key : nullptr;
    std::uint32_t length = 0;
    if (UifExpandBlock(item, s->UifSectorSize, &s->Stream, key, s->Stored, s->CachedData,
                       s->CachedCapacity, &length) != UifStatus::Ok)
        return false;
    s->CachedIndex = index;
    s->CachedLength = length;
    return true;
}

TVX_READER_RESULT UifReadBytes(PTVX_IMAGE_READER reader, ULONGLONG offset, PVOID buffer,
                               ULONG length, PULONG outCount) {
    *outCount = 0;
    PTVX_UIF_STATE s = StateOf(reader);
    if (!reader->File || !s->Blocks)
        return TvxReaderNotOpen;
    const ULONGLONG size = (ULONGLONG)reader->ImageSize;
    if (offset >= size || length == 0)
        return TvxReaderOk;
    if (length > size - offset)
        length = (ULONG)(size - offset);
    auto out = (PUCHAR)buffer;
    ULONG done = 0;
    while (done < length) {
        const ULONGLONG at = offset + done;
        const std::int32_t index =
            UifFindBlock(s->Blocks, s->BlockCount, s->LookupHint, at / s->UifSectorSize);
        if (index < 0)
            break;
        const ISO_COMPRESS_BLOCK_ITEM& item = s->Blocks[index];
        const ULONGLONG position = at - (ULONGLONG)item.FirstSector * s->UifSectorSize;
        const ULONG content = UifBlockBytes(item, s->UifSectorSize);
        if (position >= content)
            break;
        ULONG n = content - (ULONG)position;
        if (n > length - done)
            n = length - done;
        if (item.Flags & kUifBlockZero) {
            // Zeros, without the file or the cache.
            RtlZeroMemory(out + done, n);
        } else {
            const bool cached = s->CachedLength != 0 && s->CachedIndex == (ULONG)index;
            if (!cached && !LoadBlock(reader, s, (ULONG)index))
                break;
            RtlCopyMemory(out + done, s->CachedData + position, n);
        }
        s->LookupHint = (ULONG)index;
        done += n;
    }
    *outCount = done;
    return TvxReaderOk;
}

TVX_READER_RESULT UifOpen(PTVX_IMAGE_READER reader, const char* path, USHORT imageType) {
    TVX_READER_RESULT rc = FileReaderOpen(reader, path);
    if (rc != TvxReaderOk)
        return rc;
    rc = OpenContainer(reader, imageType);
    if (rc != TvxReaderOk)
        reader->Close(reader);
    return rc;
}

TVX_READER_RESULT UifPlainOpen(PTVX_IMAGE_READER reader, const char* path) {
    TVX_READER_RESULT rc = UifOpen(reader, path, kUifImagePlain);
    if (rc != TvxReaderOk)
        return rc;
    PTVX_FLAT_READER flat = (PTVX_FLAT_READER)reader;
    const ULONGLONG sectors = (ULONGLONG)reader->ImageSize / kCdUserDataSize;
    flat->SectorCount = sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)sectors;
    reader->IsDvd = flat->SectorCount > kCdMaxSectors;
    return TvxReaderOk;
}

TVX_READER_RESULT UifLayoutOpen(PTVX_IMAGE_READER reader, const char* path) {
    return UifOpen(reader, path, kUifImageLayout);
}

void UifPlainClose(PTVX_IMAGE_READER reader) {
    ClearUif(StateOf(reader));
    FlatReaderClose(reader);
}

void UifLayoutClose(PTVX_IMAGE_READER reader) {
    ClearUif(StateOf(reader));
    LayoutReaderClose(reader);
}

void UifDestroy(PTVX_IMAGE_READER reader) {
    reader->Close(reader);
}

// A UIF layout reader takes its layout from its file only.
TVX_READER_RESULT UifOpenLayout(PTVX_IMAGE_READER, const TVX_DISC_LAYOUT*) {
    return TvxReaderNotOffered;
}

} // namespace

ULONG ProbeUif(PTVX_KFILE file) {
    if (!file || file->Size <= (LONGLONG)kUifTrailerSize)
        return 0;
    UIF_TRAILER trailer;
    if (KFileReadAt(file, (ULONGLONG)file->Size - kUifTrailerSize, &trailer, sizeof(trailer)) !=
        sizeof(trailer))
        return 0;
    if (UifCheckTrailerBytes(&trailer, (ULONGLONG)file->Size) != UifStatus::Ok)
        return 0;
    return trailer.ImageType;
}

BOOLEAN UifClaimsPlain(PTVX_KFILE file) {
    return ProbeUif(file) == kUifImagePlain;
}

BOOLEAN UifClaimsLayout(PTVX_KFILE file) {
    return ProbeUif(file) == kUifImageLayout;
}

TVX_READER_RESULT SetUifPassword(PTVX_IMAGE_READER reader, const char* password) {
    PTVX_UIF_STATE s = StateOf(reader);
    char text[kPasswordBytes + 1] = {};
    for (ULONG i = 0; password && i < kPasswordBytes && password[i]; i++)
        text[i] = password[i];
    UCHAR key[kDesKeySize];
    DesKeyFromPassword(text, key);
    DesSetupKey(key, &s->Key);
    RtlZeroMemory(text, sizeof(text));
    RtlZeroMemory(key, sizeof(key));
    s->KeySet = 1;
    return TvxReaderOk;
}

TVX_READER_RESULT UifReaderInit(PTVX_IMAGE_READER reader) {
    (void)FlatReaderInit(reader);
    reader->Kind = TvxReaderUif;
    reader->Init = UifReaderInit;
    reader->Destroy = UifDestroy;
    reader->Open = UifPlainOpen;
    reader->Close = UifPlainClose;
    reader->ReadBytes = UifReadBytes;
    return TvxReaderOk;
}

TVX_READER_RESULT UifLayoutReaderInit(PTVX_IMAGE_READER reader) {
    (void)LayoutReaderInit(reader);
    reader->Kind = TvxReaderUifLayout;
    reader->Init = UifLayoutReaderInit;
    reader->Destroy = UifDestroy;
    reader->Open = UifLayoutOpen;
    reader->Close = UifLayoutClose;
    reader->ReadBytes = UifReadBytes;
    reader->OpenLayout = UifOpenLayout;
    return TvxReaderOk;
}
