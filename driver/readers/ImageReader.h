// Image readers: an object that hides a mounted image's format behind twelve operation
// slots. The command emulation only calls the slots. Each kind's Init fills the slots;
// a derived kind runs its base kind's Init first and then overwrites what it changes.
// The kinds and what a drive does with each are listed once, in ReaderKinds.cpp.
//
//   kind 0 file base     all slots; no disc description
//   kind 1 flat view     2048-byte sectors described as a one-track disc (base 0)
//   kind 2 layout        track-mapped images of a disc layout (base 0)
//   kind 3 detecting     plain images whose stride is found by content (base 1)
//   kind 4 UIF           UIF image of type 8 (base 1)
//   kind 5 UIF layout    UIF image of type 9 carrying a layout (base 2)
//
// A drive holds a reader of kind 2, 3, 4 or 5; kinds 0 and 1 are only bases.
#pragma once

#include "disccore/ByteOrder.h"
#include "disccore/CdSectorAssembly.h"
#include "core/KFile.h"

struct _TVX_DISC_LAYOUT;

enum TVX_READER_KIND : ULONG {
    TvxReaderFileBase = 0,
    TvxReaderFlatView = 1,
    TvxReaderLayout = 2,
    TvxReaderDetecting = 3,
    TvxReaderUif = 4,
    TvxReaderUifLayout = 5,
};

// What every operation of every kind answers. The SCSI commands turn a result into
// their outcome in one place (scsi/ScsiOutcome.h); a mount turns any failure into
// STATUS_OPEN_FAILED.
enum [[nodiscard]] TVX_READER_RESULT : int{
    TvxReaderOk = 0,
    TvxReaderNotOpen,        // no image is open, or the image file does not open
    TvxReaderBufferTooSmall, // the reply needs more room than the caller gave
    TvxReaderNotOffered,     // a request this kind does not answer (a format, a track)
    TvxReaderNoMemory,       // a pool allocation failed
    TvxReaderUnknownFormat,  // the file's content is not an image this kind reads
    TvxReaderBadLayout,      // a disc layout that does not describe a disc
    TvxReaderOutOfRange,     // an address outside the image or outside every track
    TvxReaderBadSectorType,  // the sector type asked for is not one the image holds
    TvxReaderShortRead,      // the file holds fewer bytes than the image describes
    TvxReaderPartMissing,    // a part of a sector asked for is neither stored nor built
};

// Sector types (TVX_SECTOR_...) and field flags (TVX_CD_...) of ReadCd are those of the
// shared sector assembly.

typedef struct _TVX_IMAGE_READER TVX_IMAGE_READER, *PTVX_IMAGE_READER;

typedef TVX_READER_RESULT TVX_READER_INIT(PTVX_IMAGE_READER reader);
typedef void TVX_READER_DESTROY(PTVX_IMAGE_READER reader);
typedef TVX_READER_RESULT TVX_READER_OPEN(PTVX_IMAGE_READER reader, const char* path);
typedef void TVX_READER_CLOSE(PTVX_IMAGE_READER reader);
typedef TVX_READER_RESULT TVX_READER_READ_CD(PTVX_IMAGE_READER reader, ULONG sectorType,
                                             ULONG cdFlags, ULONG lba, ULONG count, PUCHAR buffer,
                                             ULONG length, PULONG outSectors, PULONG outBytes);
typedef TVX_READER_RESULT TVX_READER_READ_TOC(PTVX_IMAGE_READER reader, BOOLEAN msf, ULONG start,
                                              ULONG format, PUCHAR buffer, ULONG length,
                                              PULONG outLength);
typedef BOOLEAN TVX_READER_IS_OPEN(PTVX_IMAGE_READER reader);
typedef TVX_READER_RESULT TVX_READER_READ_BYTES(PTVX_IMAGE_READER reader, ULONGLONG offset,
                                                PVOID buffer, ULONG length, PULONG outCount);
typedef TVX_READER_RESULT TVX_READER_READ_CAPACITY(PTVX_IMAGE_READER reader, PUCHAR buffer,
                                                   ULONG length);
typedef TVX_READER_RESULT TVX_READER_READ_DISC_INFO(PTVX_IMAGE_READER reader, PUCHAR buffer,
                                                    ULONG length, PULONG outLength);
typedef TVX_READER_RESULT TVX_READER_READ_TRACK_INFO(PTVX_IMAGE_READER reader, ULONG addressType,
                                                     ULONG address, PUCHAR buffer, ULONG length,
                                                     PULONG outLength);
typedef TVX_READER_RESULT TVX_READER_OPEN_LAYOUT(PTVX_IMAGE_READER reader,
                                                 const struct _TVX_DISC_LAYOUT* layout);

// Common part of every reader (allocated from non-paged pool, zeroed, then Init).
struct _TVX_IMAGE_READER {
    ULONG Kind;
    PTVX_KFILE File; // null while closed
    PCHAR Name;      // copy of the path the reader was opened with
    LONGLONG ImageSize;
    UCHAR IsDvd;
    // Operation slots, in this order.
    TVX_READER_INIT* Init;
    TVX_READER_DESTROY* Destroy;
    TVX_READER_OPEN* Open;
    TVX_READER_CLOSE* Close;
    TVX_READER_READ_CD* ReadCd;
    TVX_READER_READ_TOC* ReadToc;
    TVX_READER_IS_OPEN* IsOpen;
    TVX_READER_READ_BYTES* ReadBytes;
    TVX_READER_READ_CAPACITY* ReadCapacity;
    TVX_READER_READ_DISC_INFO* ReadDiscInfo;
    TVX_READER_READ_TRACK_INFO* ReadTrackInfo;
    TVX_READER_OPEN_LAYOUT* OpenLayout;
};

// The flat view of 2048-byte sectors (kinds 1, 3, 4).
typedef struct _TVX_FLAT_READER {
    TVX_IMAGE_READER Common;
    ULONG SectorCount; // ImageSize / 2048
    // Kind-specific: the detecting reader keeps the file offset of the first volume
    // descriptor here (where the user data of logical sector 16 begins).
    LONGLONG FirstDescriptorOffset;
    ULONG SectorSize; // 2048
    ULONG SectorMask; // 2047
    ULONG Stride;     // detecting reader: distance from one sector's user data to the next
} TVX_FLAT_READER, *PTVX_FLAT_READER;

// Slots of the bases that derived kinds call, and the kinds' initialisers.
TVX_READER_INIT FileReaderInit;
TVX_READER_OPEN FileReaderOpen;
TVX_READER_CLOSE FileReaderClose;
TVX_READER_DESTROY FileReaderDestroy;
TVX_READER_READ_BYTES FileReaderReadBytes;
TVX_READER_INIT FlatReaderInit;
TVX_READER_OPEN FlatReaderOpen;
TVX_READER_CLOSE FlatReaderClose;
// The flat view's sector count (cut to 32 bits) and whether that makes a DVD; answers the
// count.
ULONG FlatReaderSetSectors(PTVX_IMAGE_READER reader, ULONGLONG sectors);
TVX_READER_INIT DetectReaderInit;

