// "Select Track": the capture asks which track's file system an ISO image of a disc with
// two or more tracks shows, or whether the whole disc is exported.
#pragma once

#include "Array.h"
#include "CdcCommands.h"
#include "Forms.h"

#include <cstdint>
#include <string>

namespace orvik::capture {

using namespace orvik::forms;

class TISOSelSessionForm : public TForm {
public:
    explicit TISOSelSessionForm(TComponent* AOwner);

    TListView* TrkListView = nullptr;
    TCheckBox* ExportAllCheckBox = nullptr;
    TBitBtn* OkBtn = nullptr;
    TBitBtn* CancelBitBtn = nullptr;

    // Filled by the capture before FillTracks.
    _Array<_CDC_TOC_DESC> Toc{kCdcTocGrowStep};
    std::uint32_t LastAddress = 0;
    // The track chosen with OK: an index into Toc.
    std::uint32_t ChosenIndex = 0;

    // One row per entry of Toc, then the enabling rule.
    void FillTracks();
    void UpdateOk(TObject* Sender);
    void OkBtnClick(TObject* Sender);
};

// The size column of a track from start to end: whole MiB, empty when end lies before start.
[[nodiscard]] std::string TrackSizeText(std::uint32_t start, std::uint32_t end);

inline constexpr const char* kSelectTrackCaption = "Select Track";

} // namespace orvik::capture
