// The control protocol between the manager and tvxbus: the six device-control request
// codes of the control device "\\.\tvxbus" and the records they carry, defined once for
// both deliverables.
//
// Every record is packed without alignment gaps; integers are little-endian (the byte
// order of every platform this builds for, asserted below); text is 8-bit, NUL-terminated.
// Records whose tail has a variable length are declared with their fixed head only; the
// constants next to them give where the variable part begins.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "control records are little-endian and are read in place");

// ---------------------------------------------------------------------------
// Request codes: device type 0x8000, buffered transfer, any access.

inline constexpr std::uint32_t TvxControlCode(std::uint32_t function) {
    return (0x8000u << 16) | (function << 2); // access 0, method 0 (buffered)
}

// No input; output _TVX_DRIVE_LIST.
inline constexpr std::uint32_t IOCTL_TVX_LIST_DRIVES = TvxControlCode(0x222);
// Input and output: a 32-bit drive count.
inline constexpr std::uint32_t IOCTL_TVX_SET_DRIVE_COUNT = TvxControlCode(0x223);
// Input: a 32-bit drive id; output _TVX_DRIVE_INFO.
inline constexpr std::uint32_t IOCTL_TVX_QUERY_DRIVE = TvxControlCode(0x224);
// Input: _TVX_MOUNT_REQUEST; no output.
inline constexpr std::uint32_t IOCTL_TVX_MOUNT = TvxControlCode(0x225);
// Input: a 32-bit drive id; no output.
inline constexpr std::uint32_t IOCTL_TVX_UNMOUNT = TvxControlCode(0x226);
// Input: _TVX_DRIVE_INFO with the new letter at offset 9; no output.
inline constexpr std::uint32_t IOCTL_TVX_SET_DRIVE_LETTER = TvxControlCode(0x228);

static_assert(IOCTL_TVX_LIST_DRIVES == 0x80000888 && IOCTL_TVX_SET_DRIVE_COUNT == 0x8000088c &&
              IOCTL_TVX_QUERY_DRIVE == 0x80000890 && IOCTL_TVX_MOUNT == 0x80000894 &&
              IOCTL_TVX_UNMOUNT == 0x80000898 && IOCTL_TVX_SET_DRIVE_LETTER == 0x800008a0);

// Slots of the driver's drive table (SCSI target ids 0..15); the control protocol creates
// at most TVX_MAX_DRIVE_COUNT drives.
inline constexpr std::uint32_t TVX_DRIVE_SLOTS = 16;
inline constexpr std::uint32_t TVX_MAX_DRIVE_COUNT = 15;

#pragma pack(push, 1)

// Reply of IOCTL_TVX_LIST_DRIVES: 8 + 4 x DriveCount bytes.
typedef struct _TVX_DRIVE_LIST {
    std::uint32_t SlotCount;                 // always TVX_DRIVE_SLOTS
    std::uint32_t DriveCount;                // n
    std::uint32_t DriveIds[TVX_DRIVE_SLOTS]; // the first n are used, in drive-list order
} TVX_DRIVE_LIST;
static_assert(offsetof(TVX_DRIVE_LIST, DriveCount) == 4 && offsetof(TVX_DRIVE_LIST, DriveIds) == 8);
inline constexpr std::uint32_t TVX_DRIVE_LIST_HEADER_SIZE = 8;

// Reply of IOCTL_TVX_QUERY_DRIVE and input of IOCTL_TVX_SET_DRIVE_LETTER. With an image
// the NUL-terminated image name follows at NameOffset (16) and Length is 16 + its length
// + 1; without one Length is 16 and NameOffset 0.
typedef struct _TVX_DRIVE_INFO {
    std::uint32_t Length;
    std::uint32_t DriveId;
    std::uint8_t PreventRemoval; // 1 while the system keeps the medium locked in
    std::uint8_t DriveLetter;    // 'A'..'Z' or 0; the new letter in IOCTL_TVX_SET_DRIVE_LETTER
    std::uint16_t Reserved;      // zero
    std::uint32_t NameOffset;
} TVX_DRIVE_INFO;
static_assert(sizeof(TVX_DRIVE_INFO) == 16 && offsetof(TVX_DRIVE_INFO, PreventRemoval) == 8 &&
              offsetof(TVX_DRIVE_INFO, DriveLetter) == 9 &&
              offsetof(TVX_DRIVE_INFO, NameOffset) == 12);
inline constexpr std::uint32_t TVX_DRIVE_INFO_NAME_OFFSET = 16;

// Input of IOCTL_TVX_MOUNT. From offset 9: form 0, the image file name and NUL, then for
// a protected image the password and NUL; any other form, a _TVX_DISC_LAYOUT. The manager
// sends every request TVX_MOUNT_REQUEST_SLACK bytes longer than its contents, zeroed.
typedef struct _TVX_MOUNT_REQUEST {
    std::uint32_t Length; // total length of the request in bytes
    std::uint32_t DriveId;
    std::uint8_t Form; // TVX_MOUNT_FORM_NAME, or a layout (the manager sends 1)
} TVX_MOUNT_REQUEST;
static_assert(sizeof(TVX_MOUNT_REQUEST) == 9 && offsetof(TVX_MOUNT_REQUEST, DriveId) == 4 &&
              offsetof(TVX_MOUNT_REQUEST, Form) == 8);
inline constexpr std::uint32_t TVX_MOUNT_DATA_OFFSET = 9;
inline constexpr std::uint32_t TVX_MOUNT_REQUEST_SLACK = 3;
inline constexpr std::uint8_t TVX_MOUNT_FORM_NAME = 0;
inline constexpr std::uint8_t TVX_MOUNT_FORM_LAYOUT = 1;
// Shortest mount request the driver examines.
inline constexpr std::uint32_t TVX_MOUNT_REQUEST_MIN = 12;
// Length of a name-form request without password: name length + 13.
inline constexpr std::uint32_t TVX_MOUNT_NAME_OVERHEAD = 13;

// A disc layout: the data file holding the sectors and a full table of contents, one
// _TVX_TRACK_STRUCTURE per entry. Offsets are from the start of the layout.
//
// Revisions. Revision 0 has zeros from offset 20 on and one data file; it is what every
// layout stored in a UIF image before revision 1 holds, and it keeps its meaning. Revision
// 1 adds a table of data files (TVX_DATA_FILE) and a table of track pieces
// (TVX_TRACK_PIECE) that say, per track, which sectors before its INDEX 01 are stored (its
// pregap, readable and part of the track), in which file each stretch of the track lies,
// and which stretches are stored nowhere (they read as zeros in an audio track and as
// built sectors with zero user data in a data track). disccore/DiscLayout.h checks both
// revisions and describes the rules; README.md beside it shows the record.
typedef struct _TVX_DISC_LAYOUT {
    std::uint32_t Length;               // bytes of the layout (request length - 12)
    std::uint32_t DataNameOffset;       // TVX_LAYOUT_HEADER_SIZE; revision 1: file 0's name
    std::uint32_t TrackCount;           // n
    std::uint32_t TrackOffset;          // offset of the first track entry
    std::uint32_t DescriptorNameOffset; // the image file the user chose
    std::uint32_t Revision;             // TVX_LAYOUT_REVISION_0 or _1
    std::uint32_t FileTableOffset;      // revision 1: the TVX_DATA_FILE records
    std::uint32_t FileCount;            // revision 1: at least 1
    std::uint32_t PieceTableOffset;     // revision 1: the TVX_TRACK_PIECE records
    std::uint32_t PieceCount;           // revision 1: may be 0
    std::uint8_t Reserved[24];          // zero
} TVX_DISC_LAYOUT;
static_assert(sizeof(TVX_DISC_LAYOUT) == 64 && offsetof(TVX_DISC_LAYOUT, TrackCount) == 8 &&
              offsetof(TVX_DISC_LAYOUT, TrackOffset) == 12 &&
              offsetof(TVX_DISC_LAYOUT, DescriptorNameOffset) == 16 &&
              offsetof(TVX_DISC_LAYOUT, Revision) == 20 &&
              offsetof(TVX_DISC_LAYOUT, FileTableOffset) == 24 &&
              offsetof(TVX_DISC_LAYOUT, FileCount) == 28 &&
              offsetof(TVX_DISC_LAYOUT, PieceTableOffset) == 32 &&
              offsetof(TVX_DISC_LAYOUT, PieceCount) == 36 &&
              offsetof(TVX_DISC_LAYOUT, Reserved) == 40);
inline constexpr std::uint32_t TVX_LAYOUT_HEADER_SIZE = 64;
inline constexpr std::uint32_t TVX_LAYOUT_REVISION_0 = 0;
inline constexpr std::uint32_t TVX_LAYOUT_REVISION_1 = 1;

// Revision 1: one data file of a layout. File 0 is the layout's data file (its name offset
// is the header's DataNameOffset).
typedef struct _TVX_DATA_FILE {
    std::uint32_t NameOffset; // full path, NUL-terminated, inside the layout
    std::uint32_t Flags;      // TVX_FILE_AUDIO_BIG_ENDIAN; other bits zero
    std::uint8_t Reserved[8]; // zero
} TVX_DATA_FILE;
static_assert(sizeof(TVX_DATA_FILE) == 16 && offsetof(TVX_DATA_FILE, Flags) == 4 &&
              offsetof(TVX_DATA_FILE, Reserved) == 8);
// Audio samples in the file are big-endian (a MOTOROLA CUE file, raw audio of a TOC file):
// the drive swaps the bytes of each 16-bit sample it serves from an audio track.
inline constexpr std::uint32_t TVX_FILE_AUDIO_BIG_ENDIAN = 1;

// Revision 1: a stretch of a track's sectors. A track without pieces lies, as in revision
// 0, wholly in file 0 from its entry's FileOffset. A track with pieces is made of them: in
// ascending Start, each beginning where the one before ends, the first at -pregap (a
// pregap of 0 or more sectors before INDEX 01), the last ending at the entry's Length.
// Sector k of a stored piece lies at FileOffset + k x the entry's SectorSize, with the
// entry's stored parts and templates.
typedef struct _TVX_TRACK_PIECE {
    std::uint8_t Point;       // the track (POINT 1..99) the piece belongs to
    std::uint8_t Reserved[3]; // zero
    std::int32_t Start;       // first sector, counted from the track's INDEX 01
    std::uint32_t Count;      // sectors, at least 1
    std::uint32_t File;       // index into the data files, or TVX_PIECE_NOT_STORED
    std::uint64_t FileOffset; // byte offset of the first sector in that file; 0 if not stored
} TVX_TRACK_PIECE;
static_assert(sizeof(TVX_TRACK_PIECE) == 24 && offsetof(TVX_TRACK_PIECE, Start) == 4 &&
              offsetof(TVX_TRACK_PIECE, Count) == 8 && offsetof(TVX_TRACK_PIECE, File) == 12 &&
              offsetof(TVX_TRACK_PIECE, FileOffset) == 16);
inline constexpr std::uint32_t TVX_PIECE_NOT_STORED = 0xFFFFFFFFu;
// A layout request is 78 + data name length + descriptor name length + 68 x n bytes:
// request head, layout head, both NULs and the slack.
inline constexpr std::uint32_t TVX_LAYOUT_REQUEST_OVERHEAD =
    TVX_MOUNT_DATA_OFFSET + TVX_LAYOUT_HEADER_SIZE + 2 + TVX_MOUNT_REQUEST_SLACK;
static_assert(TVX_LAYOUT_REQUEST_OVERHEAD == 78);

// Values of the part flags of a track entry.
inline constexpr std::int32_t TVX_PART_STORED = 1;
inline constexpr std::int32_t TVX_PART_NOT_STORED = -1;

// Track modes of a track entry (offset 11).
inline constexpr std::uint8_t TVX_TRACK_MODE1 = 1;
inline constexpr std::uint8_t TVX_TRACK_MODE2 = 2;
inline constexpr std::uint8_t TVX_TRACK_AUDIO = 15;

// Special POINT values.
inline constexpr std::uint8_t TVX_POINT_FIRST_TRACK = 0xA0;
inline constexpr std::uint8_t TVX_POINT_LAST_TRACK = 0xA1;
inline constexpr std::uint8_t TVX_POINT_LEAD_OUT = 0xA2;

// One table-of-contents entry and, for a track, where its sectors lie in the data file
// and which parts of a raw sector the file stores (68 bytes).
typedef struct _TVX_TRACK_STRUCTURE {
    std::uint8_t Session;    // from 1
    std::uint8_t AdrControl; // ADR high four bits, CONTROL low four (bit 2: data track)
    std::uint8_t Tno;        // 0
    std::uint8_t Point;      // track 1..99 (not BCD) or 0xA0, 0xA1, 0xA2
    std::uint8_t AMin;
    std::uint8_t ASec;
    std::uint8_t AFrame;
    std::uint8_t Zero;
    std::uint8_t PMin; // a track's start address, or the special point's values
    std::uint8_t PSec;
    std::uint8_t PFrame;
    std::uint8_t Mode;             // TVX_TRACK_MODE1, _MODE2, _AUDIO (non-tracks: 15)
    std::uint32_t Length;          // sectors of the track
    std::uint64_t FileOffset;      // byte offset of the track's first sector
    std::uint32_t SectorSize;      // bytes of one stored sector, subchannel included
    std::uint32_t SectorSizeNoSub; // the same without subchannel, at most 2352
    std::int32_t SyncStored;       // TVX_PART_STORED or TVX_PART_NOT_STORED
    std::int32_t HeaderStored;
    std::int32_t SubheaderStored;
    std::int32_t UserDataStored;
    std::int32_t EdcEccStored;
    std::uint8_t HeaderTemplate[4];    // MIN, SEC, FRAME, MODE
    std::uint8_t SubheaderTemplate[8]; // file, channel, submode, coding; twice
    std::int32_t StartFrames;          // set by the driver on mount
} TVX_TRACK_STRUCTURE;
static_assert(sizeof(TVX_TRACK_STRUCTURE) == 68 && offsetof(TVX_TRACK_STRUCTURE, Mode) == 11 &&
              offsetof(TVX_TRACK_STRUCTURE, Length) == 12 &&
              offsetof(TVX_TRACK_STRUCTURE, FileOffset) == 16 &&
              offsetof(TVX_TRACK_STRUCTURE, SectorSize) == 24 &&
              offsetof(TVX_TRACK_STRUCTURE, SectorSizeNoSub) == 28 &&
              offsetof(TVX_TRACK_STRUCTURE, SyncStored) == 32 &&
              offsetof(TVX_TRACK_STRUCTURE, EdcEccStored) == 48 &&
              offsetof(TVX_TRACK_STRUCTURE, HeaderTemplate) == 52 &&
              offsetof(TVX_TRACK_STRUCTURE, SubheaderTemplate) == 56 &&
              offsetof(TVX_TRACK_STRUCTURE, StartFrames) == 64);

#pragma pack(pop)
