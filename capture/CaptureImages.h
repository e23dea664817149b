// The disc layout the NRG and UIF capture outputs work from, the NRG chunk chain, and the
// two outputs themselves.
#pragma once

#include "DiscCapture.h"
#include "TvxControl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace capture_detail {

// One table-of-contents entry: the 11 bytes of a full-TOC descriptor (session, ADR/CONTROL,
// TNO, POINT, ATIME, 0, PTIME) and, for a track, what the outputs need of it.
struct DiscEntry {
    std::uint8_t Raw[11] = {};
    std::uint32_t Start = 0;  // PTIME in frames: logical block address + 150
    std::uint32_t Count = 0;  // sectors of a track
    std::uint32_t Pregap = 0; // sectors before Start that belong to the track
    std::uint8_t Mode = TVX_TRACK_AUDIO;
    [[nodiscard]] bool IsTrack() const { return Raw[3] >= 1 && Raw[3] <= 99; }
};

struct DiscLayout {
    std::vector<DiscEntry> Entries; // in disc order
    std::uint32_t Sectors = 0;      // READ CAPACITY's last address + 1
    bool Raw = false;               // the drive reads whole 2352-byte sectors
};

// TEST UNIT READY, the capacity and the full table of contents (without ADR 5 entries), or
// one session from READ TOC when the drive lists no CD reading. Every track gets its length
// (never past the next track, its session's lead-out or the disc's end), mode and pregap.
// False with code 1 (not ready) or 2 (no tracks, a track beyond the disc, a track without
// lead-out, no capacity).
[[nodiscard]] bool ReadDiscLayout(CaptureJob& job, DiscLayout* layout);

// The NRG chunks after the data area: CUEX and DAOX of each session with tracks and a
// lead-out, one SINF per such session, MTYP, END!, and the "NER5" footer with `footer`.
[[nodiscard]] std::vector<std::uint8_t> NrgChunkChain(const DiscLayout& layout,
                                                      std::uint32_t sectorSize,
                                                      std::uint64_t footer);

void MakeNrg(CaptureJob& job, const std::vector<std::string>& sources);
void MakeUif(CaptureJob& job, const std::vector<std::string>& sources);

} // namespace capture_detail
