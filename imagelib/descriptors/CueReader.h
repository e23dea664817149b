// The layout reader of CUE sheets: a sheet (CueSheet.h, mount dialect) and its data file
// become a layout-form mount request that the driver serves straight from the data file.
//
// The table of contents holds the lead-in entries 0xA0 (first track), 0xA1 (last track)
// and 0xA2 (lead-out), then one entry per track, every entry in session 1. A track starts
// at the time of its first INDEX line (INDEX 00 when it has one) plus 150 frames, and its
// sectors follow those of the track before it in the data file, the first track's at its
// first INDEX time; each track runs to the next one's start, the last to the end of the
// data file. AUDIO and MODE0 tracks are audio of 2352-byte sectors; MODE1 and MODE2 tracks
// may be stored in smaller sectors (the sizes the sector description takes).
#pragma once

#include "CueSheet.h"
#include "disccore/TvxControl.h"

// The request for the sheet at path, drive id 0, or none when the sheet is refused (the
// grammar, a data file that is missing or is the sheet, a track at or beyond the end of
// the data file, an empty last track, a mode and size the layout cannot describe, an
// address beyond 255:59:74). The caller frees it with VcdFreeMountRequest.
[[nodiscard]] TVX_MOUNT_REQUEST* VcdReadCue(const char* path);

// The same, and why a sheet is refused in *error (CueProblem::None when a request is
// made); error may be null.
[[nodiscard]] TVX_MOUNT_REQUEST* VcdReadCueExplained(const char* path, CueError* error);
