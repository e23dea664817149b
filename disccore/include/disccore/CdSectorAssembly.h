// The fields of READ CD assembled from what an image stores of each sector, for the driver's
// readers and the image library's raw image alike. The caller describes its disc: for a
// sector asked, which track entry it belongs to (data or audio, the stored sector size,
// which parts of a raw sector the storage holds, the header and subheader templates) and
// where its stored bytes lie, or that it is not stored at all. This code reads the stored
// parts through the caller's callback, builds the rest (sync pattern, header from the
// sector's address, subheader from the template, EDC/ECC computed over a sector that has
// built parts) and writes the asked fields one after another.
//
// A stored data sector holds its parts in this order, each only when its flag in the
// track entry says stored: sync (12), header (4), subheader (8, mode 2 only), user data
// (2048, or 2324 in mode 2 form 2), EDC/ECC (288 mode 1, 280 form 1, 4 form 2); subchannel
// bytes may follow up to the stored sector size. A stored audio sector holds 2352 bytes.
// The sector's mode is the header's mode byte (stored or from the template), its form the
// subheader's submode bit.
//
// Kernel-style: no heap, no exceptions. The memory for assembling and reading ahead comes
// from the caller.
#pragma once

#include <cstdint>

#include "disccore/CdAddress.h"
#include "disccore/TvxControl.h"

// Expected sector types of READ CD (CDB byte 1, bits 2 to 4), and TVX_SECTOR_DATA, which
// is not a READ CD value (that field has three bits): the user data of a data sector of
// any mode, as READ(10) and READ(12) ask for it. A sector of an audio track has no user
// data in that sense and is refused as a wrong sector type.
enum : std::uint32_t {
    TVX_SECTOR_ANY = 0,
    TVX_SECTOR_CDDA = 1,
    TVX_SECTOR_MODE1 = 2,
    TVX_SECTOR_MODE2 = 3,
    TVX_SECTOR_MODE2_FORM1 = 4,
    TVX_SECTOR_MODE2_FORM2 = 5,
    TVX_SECTOR_DATA = 8,
};

// Field selection: READ CD byte 9 in the low byte, byte 10 in the next (not used here).
// The C2 error field is 294 zero bytes after a sector when exactly one of its two bits is
// set.
enum : std::uint32_t {
    TVX_CD_SYNC = 0x80,
    TVX_CD_SUBHEADER = 0x40,
    TVX_CD_HEADER = 0x20,
    TVX_CD_USER_DATA = 0x10,
    TVX_CD_EDC_ECC = 0x08,
    TVX_CD_ERROR_FIELD = 0x06,
    // Every field of a raw sector: sync, subheader, header, user data and EDC/ECC.
    TVX_CD_ALL_FIELDS = 0xF8,
};
inline constexpr std::uint32_t kCdErrorFieldSize = 294;

// Stored sectors up to this size (a raw sector with its subchannel) are read ahead several
// at a time; larger ones are read part by part.
inline constexpr std::uint32_t kCdReadAheadSectorLimit = kCdRawSubSectorSize;
// The least scratch memory a source gives: one raw sector to assemble in, and room to read
// one stored sector ahead.
inline constexpr std::uint32_t kCdLeastScratch = kCdRawSectorSize + kCdReadAheadSectorLimit;

enum class [[nodiscard]] CdReadStatus{
    Ok,
    OutOfRange,    // a sector that no track holds (the caller's Locate says so)
    BadSectorType, // the sector is not of the type asked
    PartMissing,   // a part asked (or needed to build one) is neither stored nor built
    ShortRead,     // the storage holds fewer bytes than the track entry describes
    NoMemory,      // the source had no scratch memory to give
};

// How the sectors of a run are held.
enum class CdSectorHolding {
    // Stored from Position on, one stored sector of the track's SectorSize after another.
    Stored,
    // Not stored; every field asked reads as zeros (the pregap of a descriptor image). An
    // audio sector is 2352 zero bytes; a data sector has the track's Mode, and its fields
    // are sync 12, header 4, subheader 8 (mode 2), user data 2048 (mode 1) or 2328
    // (mode 2), and EDC/ECC 288 (mode 1 only).
    Zeros,
    // Not stored, and read as the sector a disc would hold there: an audio sector is 2352
    // zero bytes (silence); a data sector is built whole in the track's Mode (mode 2:
    // the subheader template when it names a submode, else form 1's), with sync, its
    // header, zero user data and its error codes computed.
    Built,
};

// The caller's answer for a sector: the sectors from it on that are held alike.
struct CdSectorRun {
    // The track entry: CONTROL bit 2 (data or audio), Mode, SectorSize, the Stored flags
    // and the templates. Only read, and only during the call.
    const TVX_TRACK_STRUCTURE* Track;
    CdSectorHolding Holding;
    // Where the stored bytes of the asked sector begin, in the storage that Place and File
    // name (both the caller's: a pointer to its storage, a number of one of its files).
    std::uint64_t Position;
    const void* Place;
    // Sectors from the asked one on that this run holds (at least 1).
    std::uint32_t Count;
    // Frames of the asked sector's address, written in BCD into a header built for it; the
    // next sectors count on from it.
    std::uint64_t HeaderFrames;
    std::uint32_t File;
};

// Where the sectors come from.
struct CdSectorSource {
    void* Context;
    // The run holding `sector` (numbered as the caller numbers its sectors), or the status
    // to end the read with (OutOfRange for a gap or past the last track).
    CdReadStatus (*Locate)(void* context, std::uint64_t sector, CdSectorRun* run);
    // Reads up to `length` bytes of the run's storage at `position` into `into`; answers
    // the bytes read, fewer at the end of the storage or on an error.
    std::uint32_t (*Read)(void* context, const CdSectorRun& run, std::uint64_t position, void* into,
                          std::uint32_t length);
    // Scratch memory of at least kCdLeastScratch bytes (*size says how many), kept until
    // the call returns; null when there is none. Asked at most once a call, and only when
    // a sector is read field by field rather than as one piece of storage.
    std::uint8_t* (*Scratch)(void* context, std::uint32_t* size);
};

// The caller's buffer. Fields are written one after another; a field that does not fit
// ends the call (Full). With WholeSectors, a sector that does not fit whole is left out
// entirely instead.
struct CdSectorOutput {
    std::uint8_t* Buffer;
    std::uint32_t Length;
    std::uint32_t Written;
    bool WholeSectors;
    bool Full;
};

// Reads up to `count` sectors from `first` on: the fields of `fields` (TVX_CD_...) of each
// sector, which must be of `type` (TVX_SECTOR_...). *done counts the sectors written whole.
// Running out of room in the output ends the call with Ok. Runs whose stored bytes are
// exactly the bytes asked (user data of a track that stores only that, raw sectors stored
// whole and asked whole, audio) are read straight into the output.
[[nodiscard]] CdReadStatus CdReadSectors(const CdSectorSource& source, std::uint64_t first,
                                         std::uint32_t count, std::uint32_t type,
                                         std::uint32_t fields, CdSectorOutput* output,
                                         std::uint32_t* done);
