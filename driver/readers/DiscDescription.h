// One description of a disc for every reader: its table-of-contents entries (the 68-byte
// entries of a disc layout, each track saying where its sectors lie and which parts of a
// raw sector are stored) with every entry's start in frames filled in, and the replies
// built from it: READ CD with raw sectors assembled per track, READ TOC formats 0, 1, 2
// and 5, READ CAPACITY, READ DISC INFORMATION and READ TRACK INFORMATION. The layout
// reader describes the layout it was given; the flat view describes itself as a
// one-track, one-session data disc of 2048-byte sectors. Sector bytes come through the
// reader's ReadBytes slot, so a derived kind supplies its own.
//
// Addresses: a track's start in frames is PMIN x 4500 + PSEC x 75 + PFRAME, its INDEX 01;
// the host sees LBA = frames - 150 on every disc (LBA 0 is 00:02:00, whatever the first
// track's start). A track reaches from its pregap (the sectors a revision-1 layout puts
// before INDEX 01; none otherwise) to INDEX 01 + its length. Sector k of a track lies at
// the entry's file offset + k x the entry's stored sector size, or, in a revision-1
// layout, where the track piece holding it says (disccore/DiscLayout.h): in one of the
// layout's data files, or stored nowhere (silence in an audio track, a built sector with
// zero user data in a data track). The stored parts of a sector follow one another in
// the order sync (12), header (4), subheader (8, mode 2 only), user data (2048, or 2324
// in mode 2 form 2; 2352 audio), EDC/ECC (288 mode 1, 280 form 1, 4 form 2), then
// subchannel bytes up to the stored sector size.
#pragma once

#include "readers/ImageReader.h"

#include "disccore/TvxControl.h"

// Start field of every entry that is neither a track nor the lead-out.
inline constexpr LONG TVX_NO_START = -1;

// Replies in which the flat view's one-track disc differs from a layout.
enum TVX_DISC_RULES : ULONG {
    TvxDiscRulesLayout = 0,
    // READ TOC format 0 names the disc's first and last track in its header even when
    // the starting track leaves them out of the list.
    TvxDiscHeaderNamesDiscTracks = 1,
    // READ TOC format 2 lists every entry whatever the starting session, and a DVD has
    // none.
    TvxDiscFullTocOfCdOnly = 2,
};

// Reads up to `length` bytes of the layout's data file `file` (1 and up: the files after the
// reader's own) at `position`; answers the bytes read, 0 on an error.
typedef ULONG TVX_DISC_READ_FILE(PTVX_IMAGE_READER reader, ULONG file, ULONGLONG position,
                                 PVOID into, ULONG length);

typedef struct _TVX_DISC_DESCRIPTION {
    // The entries in table order; StartFrames filled in (TVX_NO_START for entries that are
    // neither a track, ADR 1 and POINT 1..99, nor the lead-out, ADR 1 and POINT 0xA2).
    // Packed records: any byte position is a valid place for one.
    const TVX_TRACK_STRUCTURE* Entries;
    ULONG EntryCount;
    // Frames are taken modulo 2^32, as the replies carry them.
    ULONG LeadOutFrames; // start of the lead-out
    ULONG LastSessionNumber;
    UCHAR IsDvd;
    ULONG Rules; // TVX_DISC_RULES
    // The checked layout the entries belong to, for its track pieces and data files; null
    // for a disc without one (every track wholly in the reader's file).
    const UCHAR* Layout;
    // Reads the data files after the reader's own (file 0, read through its ReadBytes
    // slot); null when the disc has no other.
    TVX_DISC_READ_FILE* ReadFile;
} TVX_DISC_DESCRIPTION;

// A disc of more sectors than 80 minutes of CD (from LBA 0 to the lead-out) is a DVD.
[[nodiscard]] inline bool DiscIsDvd(ULONG leadOutFrames) {
    return leadOutFrames > kCdMaxSectors + kCdLbaZeroFrames;
}

// A track entry: ADR 1 and POINT 1..99. Only these describe sectors.
[[nodiscard]] bool DiscEntryIsTrack(const TVX_TRACK_STRUCTURE* e);
// Start of an entry in frames (from PMIN, PSEC, PFRAME).
[[nodiscard]] LONG DiscEntryFrames(const TVX_TRACK_STRUCTURE* e);

// The slots' work over a description of an open reader (the caller checks IsOpen).
[[nodiscard]] TVX_READER_RESULT DiscReadCd(PTVX_IMAGE_READER reader,
                                           const TVX_DISC_DESCRIPTION& disc, ULONG sectorType,
                                           ULONG cdFlags, ULONG lba, ULONG count, PUCHAR buffer,
                                           ULONG length, PULONG outSectors, PULONG outBytes);
[[nodiscard]] TVX_READER_RESULT DiscReadToc(const TVX_DISC_DESCRIPTION& disc, BOOLEAN msf,
                                            ULONG start, ULONG format, PUCHAR buffer, ULONG length,
                                            PULONG outLength);
[[nodiscard]] TVX_READER_RESULT DiscReadCapacity(const TVX_DISC_DESCRIPTION& disc, PUCHAR buffer,
                                                 ULONG length);
[[nodiscard]] TVX_READER_RESULT DiscReadDiscInfo(const TVX_DISC_DESCRIPTION& disc, PUCHAR buffer,
                                                 ULONG length, PULONG outLength);
[[nodiscard]] TVX_READER_RESULT DiscReadTrackInfo(const TVX_DISC_DESCRIPTION& disc,
                                                  ULONG addressType, ULONG address, PUCHAR buffer,
                                                  ULONG length, PULONG outLength);
