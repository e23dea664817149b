// The layout of the disc in a CD/DVD drive: its table of contents as the image library's
// 120-byte layout entries, each track with its length, mode, pregap, sector form and place
// on the disc (byte offset (start - 150) x 2352 of a raw stream). The disc in a drive as a
// layout image and the NRG and UIF capture outputs all take the disc's layout from here.
//
// A drive that lists the CD Read feature and answers the full table of contents gives its
// entries in reply order, multi-session pointers (ADR 5) left out. Any other drive gives
// them from the disc and track information: session after session, each with its first
// track, last track and lead-out entries (ADR/CONTROL 0x14), ending at the first blank
// track.
//
// The table of contents is held against the disc: the disc holds READ CAPACITY's last
// address + 1 sectors, a track ends no later than the next track of its session, its
// session's lead-out and the disc's end, and a layout that cannot be right is refused with
// the reason: a track before the first sector or beyond the disc's end, a track outside a
// session, a session without tracks or without lead-out, no tracks at all.
#pragma once

#include "Cdc.h"
#include "OrvikLayout.h"
#include "OrvikRAWCD.h"

#include <cstdint>
#include <string>
#include <vector>

enum class DriveLayoutResult {
    Ok,
    NotReady, // no drive, no disc, or the drive is not ready
    Unusable, // a command failed or the table of contents cannot be right: see Reason
};

struct DriveLayout {
    std::vector<ORVIK_TRACK_STRUCTURE> Entries; // in disc order
    std::uint32_t Sectors = 0;                  // READ CAPACITY's last address + 1
    bool CdRead = false;                        // the drive lists the CD Read feature
    std::string Reason;                         // why the layout was refused
};

// A layout entry that is a track (POINT 1 to 99).
[[nodiscard]] inline bool DriveLayoutIsTrack(const ORVIK_TRACK_STRUCTURE& e) {
    return e.Toc.Point >= 1 && e.Toc.Point <= 99;
}

// Reads the layout of the disc in drive. Anything but Ok leaves no entries.
[[nodiscard]] DriveLayoutResult ReadDriveLayout(_CDC_HANDLE1* drive, DriveLayout* layout);

// The sectors a layout's sessions cover: from each session's first track to its first
// lead-out entry, cut at the disc's end. Empty for a layout without them.
[[nodiscard]] SectorCoverage DriveLayoutCoverage(const DriveLayout& layout);
