// What every layout reader does once it has read its descriptor: describe the sectors of
// each track entry, and build the layout-form mount request around the entries.
#pragma once

#include "disccore/TvxControl.h"

#include <cstddef>
#include <cstdint>

// The sector description of a track entry from its mode (offset 11) and its sector size
// without subchannel (offset 28): which parts of a raw sector the data file stores, and
// the header and subheader templates of the parts the driver builds. The pairs described:
//   audio 2352; mode 1 2352 or 2048; mode 2 2352, 2336, 2048 or 2324.
// False, with the entry unchanged, for any other pair. Every one of the five part flags is
// set (TVX_PART_STORED or TVX_PART_NOT_STORED, never 0); templates the table does not name
// keep what the reader put there.
[[nodiscard]] bool VcdDescribeTrackSectors(TVX_TRACK_STRUCTURE& track);

// A layout-form request with drive id 0 for `count` entries, with its layout header and both
// names written and the entry area (68 x count bytes, zero) returned in entryArea for the
// caller to fill, followed by `extra` zero bytes inside the layout (the tables of a
// revision-1 layout). None as for VcdBuildLayoutRequest.
[[nodiscard]] TVX_MOUNT_REQUEST* VcdAllocLayoutRequest(const char* dataPath,
                                                       const char* descriptorPath,
                                                       std::size_t count, std::uint8_t** entryArea,
                                                       std::size_t extra = 0);

// A layout-form request with drive id 0: the data file that holds the sectors, the
// descriptor file the user chose (what the drive query reports) and the entries in
// table-of-contents order. 78 + both name lengths + 68 x count bytes; the layout starts at
// offset 9 with the data name at 64, the descriptor name right after it and the entries
// right after that. None for a name longer than kVcdMaxNameLength or when memory runs out.
[[nodiscard]] TVX_MOUNT_REQUEST* VcdBuildLayoutRequest(const char* dataPath,
                                                       const char* descriptorPath,
                                                       const TVX_TRACK_STRUCTURE* entries,
                                                       std::size_t count);
