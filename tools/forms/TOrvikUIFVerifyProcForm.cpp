// The verify progress window (see TOrvikUIFVerifyProcForm.h).
#include "TOrvikUIFVerifyProcForm.h"

#include "ToolControls.h"

namespace orvik::tools {

// Turns a check's byte counts into gauge steps: the callback gets the form back from its context
// pointer and passes the counts on, and the form redraws only when the whole percentage moves.
TOrvikUIFVerifyProcForm::TOrvikUIFVerifyProcForm(TComponent* AOwner) : TForm(AOwner) {
    SetUpDialog(this, "OrvikUIFVerifyProcForm", "Verify UIF Image ...", TPosition::DesktopCenter);
    SetCaptionButtons(false);
    SetFormStyle(TFormStyle::StayOnTop);
    (void)SetClientSize(338, 41);
    CompressGauge = PlaceControl<TGauge>(this, this, "CompressGauge", "");
}

void TOrvikUIFVerifyProcForm::ShowProgress(std::uint64_t total, std::uint64_t done) {
    const std::uint64_t sectors = total / 2048;
    const std::uint64_t doneSectors = done / 2048;
    const int percent = sectors == 0 ? 0 : static_cast<int>(doneSectors * 100 / sectors);
    // With 300 sectors, 2 done give 0 percent and return here, while 3 done give 1 and redraw; a
    // zero total stays at 0.
    if (percent == LastPercent)
        return;
    LastPercent = percent;
    (void)CompressGauge->SetRange(0, static_cast<std::int64_t>(sectors));
    CompressGauge->SetProgress(static_cast<std::int64_t>(doneSectors));
    Application->ProcessMessages();
}

bool OnVerifyProgress(void* dialog, std::uint64_t total, std::uint64_t done) {
    static_cast<TOrvikUIFVerifyProcForm*>(dialog)->ShowProgress(total, done);
    return true;
}

} // namespace orvik::tools
