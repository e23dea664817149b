// A disc as a descriptor file (NRG, MDS, CCD) describes it: its full table of contents,
// entry by entry, and for every track where its sectors lie in the data file and which
// parts of a raw sector the file stores. A descriptor reader fills one description; the
// description then becomes a layout-form mount request (68-byte entries) here, and the
// image library's layout (120-byte entries, start minutes past 255 and pregaps) can be
// made from the same description.
//
// Limits against hostile descriptors are named here and shared by every reader.
#pragma once

#include "Array.h"
#include "disccore/DiscLayout.h"
#include "disccore/TvxControl.h"
#include "descriptors/LayoutRequest.h"
#include "descriptors/MountRequest.h"

#include <cstddef>
#include <cstdint>

// A CD holds at most 99 tracks, and every session at least one.
inline constexpr unsigned kVcdMaxTrackNumber = 99;
inline constexpr unsigned kVcdMaxSessions = 99;
// Entries of one table of contents: every track and, per session, its special points
// (first and last track, lead-out, and the few others a full table carries), with room.
inline constexpr std::size_t kVcdMaxDiscEntries = 1024;
// Grow step of the entry array.
inline constexpr std::size_t kVcdEntryGrowStep = 30;
// The last address a 68-byte entry can carry: its minute is one byte (255:59:74).
inline constexpr std::uint32_t kVcdMaxLayoutFrames = 255 * 4500 + 59 * 75 + 74;

struct VcdDiscEntry {
    // The entry as a mount layout carries it: the table-of-contents bytes as the
    // descriptor gave them (a minute computed past 255 keeps its low 8 bits here), the
    // track mode, and for a track its length, file offset, sector sizes and stored parts.
    TVX_TRACK_STRUCTURE Toc;
    // For a track (POINT 1..99) and a lead-out (POINT 0xA2): its start in frames at full
    // width; 0 for other entries.
    std::uint32_t Frames;
    // For a track: how many sectors before its start belong to its pregap.
    std::uint32_t Pregap;
};

// A data file after the first (DataName) of a disc whose tracks lie in several files.
struct VcdDataFile {
    char Name[kVcdMaxNameLength + 1];
    std::uint32_t Flags; // TVX_FILE_AUDIO_BIG_ENDIAN
};

struct VcdDiscDescription {
    // Full path of the file holding the sectors (file 0), and of the descriptor the user
    // chose.
    char DataName[kVcdMaxNameLength + 1] = {};
    char DescriptorName[kVcdMaxNameLength + 1] = {};
    std::uint32_t DataFlags = 0; // file 0's TVX_FILE_AUDIO_BIG_ENDIAN
    // In table-of-contents order.
    _Array<VcdDiscEntry> Entries{kVcdEntryGrowStep};
    // Files 1, 2, ... and the track pieces (TvxControl.h): with either, or a DataFlags,
    // the disc's layout is of revision 1. Pieces track by track in table order.
    _Array<VcdDataFile> MoreFiles{4};
    _Array<TVX_TRACK_PIECE> Pieces{kVcdEntryGrowStep};
};

// What a descriptor is read for. The mount-time readers build the driver's layout; the
// conversion readers (the image library's descriptor images) build the library's layout,
// whose entries carry a start minute past 255 and a pregap, and read a few things more from
// the same descriptor. Each reader marks where the two readings part:
// - start addresses take the ZERO byte (offset 7) as the high byte of their minute;
// - a track's pregap comes from the descriptor (CCD "INDEX 0" lines, the first word of an
//   MDS extra block, NRG index 0 cue points), and a CCD track ends where the next one's
//   pregap begins.
enum class VcdReading : std::uint8_t { Mount, Conversion };

// POINT 1..99: the entry is a track.
[[nodiscard]] inline bool VcdIsTrackPoint(std::uint8_t point) {
    return point >= 1 && point <= kVcdMaxTrackNumber;
}
// PMIN:PSEC:PFRAME of an entry in frames; read for conversion, ZERO is the minute's high
// byte.
[[nodiscard]] std::uint32_t VcdEntryFrames(const TVX_TRACK_STRUCTURE& toc,
                                           VcdReading reading = VcdReading::Mount);
// Writes a start in frames into PMIN, PSEC, PFRAME (the minute cut to its low 8 bits)
// and into Frames.
void VcdSetEntryStart(VcdDiscEntry& entry, std::uint32_t frames);

// Sets both names; false when one is longer than kVcdMaxNameLength.
[[nodiscard]] bool VcdSetDiscNames(VcdDiscDescription& disc, const char* dataName,
                                   const char* descriptorName);
// Appends a new entry of a session: all bytes 0, mode audio, both sector sizes 2352,
// the default pregap. Null when memory runs out or the table is full.
[[nodiscard]] VcdDiscEntry* VcdAppendEntry(VcdDiscDescription& disc, std::uint8_t session);

// A track's stored-part flags and templates come from VcdDescribeTrackSectors
// (LayoutRequest.h), shared with the CUE reader.

// Adds a data file after the first: its index (1, 2, ...), or 0 when its name is too long,
// the disc has kLayoutMaxFiles already or memory runs out.
[[nodiscard]] std::uint32_t VcdAddDataFile(VcdDiscDescription& disc, const char* name,
                                           std::uint32_t flags);
// Adds a piece of track `point`: sectors [start, start + count) from its INDEX 01, stored
// in data file `file` from byte `fileOffset`, or stored nowhere (TVX_PIECE_NOT_STORED).
// False when the disc has kLayoutMaxPieces already or memory runs out.
[[nodiscard]] bool VcdAddPiece(VcdDiscDescription& disc, std::uint8_t point, std::int32_t start,
                               std::uint32_t count, std::uint32_t file, std::uint64_t fileOffset);

// The checks every reader makes once the data file's size is known: the disc has a track;
// track starts ascend through the disc; every track's first sector lies before the end of
// the data file and its last sector ends inside it, so that no sector the disc claims
// lies beyond the file. A track described by pieces is checked piece by piece against
// the file each names: fileSizes holds the size of every data file (file 0 first) and
// may be null for a disc of one file, whose size is dataSize.
[[nodiscard]] bool VcdCheckTracks(const VcdDiscDescription& disc, std::uint64_t dataSize,
                                  const std::uint64_t* fileSizes = nullptr);

// The layout-form mount request of a description (drive id 0): revision 0, or revision 1
// when the disc has more than one data file, track pieces or file flags. None when the
// layout would not be sound (its reason in *fault when fault is not null: see
// disccore/DiscLayout.h), for more than kVcdMaxDiscEntries entries, a track or lead-out
// address beyond what a one-byte minute carries, a name too long, no memory. Free it with
// VcdFreeMountRequest.
[[nodiscard]] TVX_MOUNT_REQUEST* VcdBuildLayoutRequest(const VcdDiscDescription& disc,
                                                       LayoutFault* fault = nullptr);
