// The image library's disc layout: the table of contents of a disc with, per track, where
// its sectors lie in a data file and which parts of a raw sector the file stores. It is the
// mount layout (68-byte entries, TvxControl.h) widened to 120-byte entries that carry a
// start minute past 255 and a pregap length, and it can hand over an open data file in
// place of a name. The descriptor images build one and give it to OrvikRAWImage, which
// presents the whole disc as raw sectors.
//
// Layout (integers little-endian, offsets from its start):
//   0 length in bytes; 4 offset of the data file name, or 0 when offset 20 holds an open
//   data file; 8 entry count n; 12 offset of the first entry; 16 offset of the descriptor
//   file name, or 0; 20 the open data file (an in-memory hand-over only); 64 the names,
//   each NUL-terminated, when present; then n entries of 120 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BufferPtr.h"
#include "disccore/TvxControl.h"

class OrvikRAWFile;
struct VcdDiscDescription;

// Frames in 256 minutes: the unit of the high minute byte of a wide start address.
inline constexpr std::uint32_t kOrvikFramesPer256Minutes = 256 * 60 * 75;
// Most entries a layout may carry: every track and special point of a disc, with room.
inline constexpr std::uint32_t kOrvikMaxLayoutEntries = 4096;
// Longest name a layout carries, without its NUL.
inline constexpr std::size_t kOrvikMaxLayoutName = 4095;

#pragma pack(push, 1)

// One table-of-contents entry (120 bytes). Toc holds the fields of the mount layout's
// entry with the same meanings, except that its ZERO byte (offset 7) is the high byte of
// the start minute and its StartFrames (offset 64) is set by the raw image.
typedef struct _ORVIK_TRACK_STRUCTURE {
    TVX_TRACK_STRUCTURE Toc;
    std::uint32_t Pregap; // sectors before the track's start that belong to its pregap
    std::uint8_t Reserved[48];
} ORVIK_TRACK_STRUCTURE;
static_assert(sizeof(ORVIK_TRACK_STRUCTURE) == 120 &&
              offsetof(ORVIK_TRACK_STRUCTURE, Toc) + offsetof(TVX_TRACK_STRUCTURE, Zero) == 7 &&
              offsetof(ORVIK_TRACK_STRUCTURE, Pregap) == 68 &&
              offsetof(ORVIK_TRACK_STRUCTURE, Reserved) == 72);

// The head of a layout (64 bytes).
typedef struct _ORVIK_DISC_LAYOUT {
    std::uint32_t Length;
    std::uint32_t DataNameOffset; // 0: DataFile holds the data file
    std::uint32_t EntryCount;
    std::uint32_t EntryOffset;
    std::uint32_t DescriptorNameOffset; // 0: none
    // The open data file when DataNameOffset is 0; whoever takes the layout owns it. A
    // native pointer: the 32-bit field of the record it stands for widens into the zero
    // bytes after it.
    OrvikRAWFile* DataFile;
    std::uint8_t Reserved[64 - 20 - sizeof(OrvikRAWFile*)];
} ORVIK_DISC_LAYOUT;
static_assert(sizeof(ORVIK_DISC_LAYOUT) == 64 && offsetof(ORVIK_DISC_LAYOUT, EntryCount) == 8 &&
              offsetof(ORVIK_DISC_LAYOUT, EntryOffset) == 12 &&
              offsetof(ORVIK_DISC_LAYOUT, DescriptorNameOffset) == 16 &&
              offsetof(ORVIK_DISC_LAYOUT, DataFile) == 20);
inline constexpr std::uint32_t kOrvikLayoutHeaderSize = sizeof(ORVIK_DISC_LAYOUT);

#pragma pack(pop)

// The start of an entry in frames, its minute widened by the high byte at offset 7.
[[nodiscard]] std::uint32_t OrvikEntryFrames(const TVX_TRACK_STRUCTURE& toc);
// Writes a start in frames: offset 7 = frames / 1152000, PMIN = (frames / 4500) mod 256,
// then seconds and frames.
void OrvikSetEntryFrames(TVX_TRACK_STRUCTURE& toc, std::uint32_t frames);

// A layout read in place, its parts checked against its length.
struct OrvikLayoutView {
    const ORVIK_DISC_LAYOUT* Head;
    const ORVIK_TRACK_STRUCTURE* Entries; // may be unaligned: copy before use
    std::uint32_t Count;
    const char* DataName;       // null when the layout hands over an open file
    const char* DescriptorName; // null when there is none
};

// Checks a layout of `available` bytes: its length lies between 64 and `available`, its
// entries (at most kOrvikMaxLayoutEntries) lie inside it, and each name it points to ends
// inside it. A layout with neither a data file name nor an open data file is refused.
[[nodiscard]] bool OrvikReadLayout(const void* layout, std::size_t available,
                                   OrvikLayoutView* view);

// The layout of a description read by a conversion reader: both names, every entry
// widened with its full-width start (tracks and lead-outs) and its pregap. False when a
// name is too long, the table too large, or memory runs out.
[[nodiscard]] bool OrvikLayoutOfDisc(const VcdDiscDescription& disc,
                                     _bufferPtr<std::uint8_t>* layout);
// The same without names, handing over dataFile (owned by whoever takes the layout).
[[nodiscard]] bool OrvikLayoutOfDiscWithFile(const VcdDiscDescription& disc,
                                             OrvikRAWFile* dataFile,
                                             _bufferPtr<std::uint8_t>* layout);

// A layout without names over ready entries, handing over dataFile (owned by whoever takes
// the layout). False when there are too many entries or memory runs out.
[[nodiscard]] bool OrvikLayoutOfEntries(const ORVIK_TRACK_STRUCTURE* entries, std::size_t count,
                                        OrvikRAWFile* dataFile,
                                        _bufferPtr<std::uint8_t>* layout);

// A mount layout (TVX_DISC_LAYOUT and its 68-byte entries, as a UIF image stores it)
// widened to the library's layout without names: each entry's 68 bytes, pregap 150, the
// rest zero; dataFile is handed over. False when the mount layout's entries do not lie
// within its `available` bytes, or there are too many.
[[nodiscard]] bool OrvikWidenMountLayout(const void* mountLayout, std::size_t available,
                                         OrvikRAWFile* dataFile,
                                         _bufferPtr<std::uint8_t>* layout);

// The mount layout of a library layout, as a UIF image stores it: a 64-byte head without
// names and each entry's first 68 bytes, the high minute byte and the raw image's start
// cleared (a mount layout's ZERO byte and its StartFrames, which the driver sets). False
// when `layout` is not a valid layout of `available` bytes or memory runs out.
[[nodiscard]] bool OrvikNarrowLayout(const void* layout, std::size_t available,
                                     _bufferPtr<char>* mountLayout);
