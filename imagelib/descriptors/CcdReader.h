// CCD images: a text descriptor (.ccd) listing the disc's full table of contents entry by
// entry, beside a data file (.img, the descriptor's path with ".img" in place of its
// extension) holding every sector of the disc raw (2352 bytes), from the first sector of
// track 1 on. A SUB file of subchannel data may lie beside them; mounting never reads it.
//
// The text is lines of sections ("[Disc]", "[Entry N]", "[TRACK N]", others ignored) and
// key=value lines; names compare without regard to case; numbers are decimal or 0x hex.
// A line ends at CR, LF or CR LF. Track N runs from its start to the next track's start
// in its session; a session's last track runs to the session's lead-out.
#pragma once

#include "descriptors/DiscDescription.h"

#include <cstddef>

// Largest descriptor read (real ones are a few kilobytes) and longest line.
inline constexpr std::uint64_t kVcdMaxCcdSize = 4u << 20;
inline constexpr std::size_t kVcdMaxCcdLine = 4095;

// The disc of a descriptor's text, with an .img file of imageSize bytes beside it (names:
// the .img path and path). False, with disc left partly filled, for a text the disc cannot
// be built from. Read for conversion, a Track section's "INDEX 0=p" line sets the track's
// pregap (start - 150 - p; a start below p + 150 fails), every "INDEX n" line must name
// its index, and a track ends where the next track of its session has its pregap.
[[nodiscard]] bool VcdParseCcd(const char* path, const char* text, std::size_t size,
                               std::uint64_t imageSize, VcdDiscDescription& disc,
                               VcdReading reading = VcdReading::Mount);

// The .img path of a descriptor (out holds kVcdMaxNameLength + 1 bytes): the path cut at
// its last '.', with ".img". False when it would be too long.
[[nodiscard]] bool VcdCcdImagePath(const char* path, char* out);

// The layout-form mount request of a CCD descriptor and its .img file, or none.
[[nodiscard]] TVX_MOUNT_REQUEST* VcdReadCcd(const char* path);
