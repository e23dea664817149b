// Reader kinds 4 and 5, the UIF readers: a drive reads a UIF image itself, deciphering and
// expanding one block at a time while the system reads the drive.
//
//   kind 4 UIF         a UIF image of type 8, presented through the flat view as 2048-byte
//                      sectors of the expanded image
//   kind 5 UIF layout  a UIF image of type 9, presented through the layout reader by the
//                      disc layout stored in the file ("blms"); the track offsets of the
//                      layout address the expanded image, which takes the place of a data
//                      file
//
// The container itself (trailer, records, password check, block table, block expansion) is
// the format code shared with the image library (UifFormat.h). The probe decides the kind:
// a file whose trailer says type 9 never goes to kind 4, nor the reverse.
//
// Memory: the block table and, once the first block is read, one content buffer of the
// largest block and one buffer of its stored bytes, from the pool; the inflate state lives
// on the pool too. The content buffer is the one-block cache: sequential reads of a block
// expand it once. A zero block reads as zeros without touching the file or the cache.
#pragma once

#include "readers/LayoutReader.h"

#include "disccore/Des.h"
#include "disccore/UifFormat.h"

// What both UIF readers keep after the fields of their base.
typedef struct _TVX_UIF_STATE {
    ISO_COMPRESS_BLOCK_ITEM* Blocks; // the block table, sorted by first sector; null closed
    ULONG BlockCount;
    ULONG CachedIndex;  // block whose content CachedData holds, while CachedLength is not 0
    ULONG LookupHint;   // the block the last read ended in: where the next lookup starts
    ULONGLONG DataBase; // added to every block offset; 0
    LONGLONG FileSize;
    ULONGLONG RecordAreaOffset;
    ULONG UifSectorCount;
    ULONG UifSectorSize;
    PUCHAR CachedData; // content buffer of CachedCapacity bytes, or null before the first load
    ULONG CachedLength;
    ULONG CachedCapacity; // the largest block's content plus one sector
    PUCHAR Stored;        // a block's stored bytes while it is expanded
    ULONG StoredCapacity; // the longest stored block
    ULONG UifFlags;       // trailer flags; bit 0: enciphered
    UCHAR KeySet;         // 1 when a password was given before Open
    DesSchedule Key;
    UCHAR StreamReady; // Stream holds an inflate state
    z_stream Stream;
} TVX_UIF_STATE, *PTVX_UIF_STATE;

typedef struct _TVX_UIF_READER {
    TVX_FLAT_READER Flat;
    TVX_UIF_STATE Uif;
} TVX_UIF_READER, *PTVX_UIF_READER;

typedef struct _TVX_UIF_LAYOUT_READER {
    TVX_LAYOUT_READER Layout;
    TVX_UIF_STATE Uif;
} TVX_UIF_LAYOUT_READER, *PTVX_UIF_LAYOUT_READER;

TVX_READER_INIT UifReaderInit;
TVX_READER_INIT UifLayoutReaderInit;

// The image type a file's UIF trailer names (8 or 9), or 0 when the trailer check fails
// or the file cannot be read. The file is open for reading; its position moves.
[[nodiscard]] ULONG ProbeUif(PTVX_KFILE file);
// The probes of the kinds table: the trailer names type 8, or type 9.
BOOLEAN UifClaimsPlain(PTVX_KFILE file);
BOOLEAN UifClaimsLayout(PTVX_KFILE file);

// Keys a UIF reader (either kind) before its Open: the password's first 32 bytes give the
// DES key. Used only when the image turns out to be enciphered.
TVX_READER_RESULT SetUifPassword(PTVX_IMAGE_READER reader, const char* password);

