// The NRG and UIF capture outputs: the disc layout they work from, the NRG chunk chain, and
// the two outputs themselves.
#pragma once

#include "DiscCapture.h"
#include "DiscLayoutReader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace capture_detail {

// The disc's layout (ReadDriveLayout); false with code 1 (not ready) or 2 (unusable, the
// reason in the job).
[[nodiscard]] bool TakeDiscLayout(CaptureJob& job, DriveLayout* layout);

// The NRG chunks after the data area: CUEX and DAOX of each session with tracks and a
// lead-out, one SINF per such session, MTYP, END!, and the "NER5" footer with `footer`.
[[nodiscard]] std::vector<std::uint8_t> NrgChunkChain(const DriveLayout& layout,
                                                      std::uint32_t sectorSize,
                                                      std::uint64_t footer);

void MakeNrg(CaptureJob& job, const std::vector<std::string>& sources);
void MakeUif(CaptureJob& job, const std::vector<std::string>& sources);

} // namespace capture_detail
