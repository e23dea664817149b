// The progress window of the integrity check made before a UIF image is mounted ("Verify
// UIF Image ..."): a gauge and nothing to click, on top, shown without being modal while
// the check runs on the GUI thread. The check cannot be cancelled.
#pragma once

#include "Forms.h"
#include "StdCtrls.h"

#include <cstdint>

namespace orvik::tools {

using namespace orvik::forms;

class TOrvikUIFVerifyProcForm : public TForm {
public:
    explicit TOrvikUIFVerifyProcForm(TComponent* AOwner);

    TGauge* CompressGauge = nullptr;
    // The whole percentage shown last; 0 when the form is created.
    int LastPercent = 0;

    // Moves the gauge to done of total bytes (in whole 2048-byte sectors) when the whole
    // percentage changed, and lets the application process its messages then.
    void ShowProgress(std::uint64_t total, std::uint64_t done);
};

// The progress callback of the check (UifProgress): context is the form. Never asks the
// check to stop.
bool OnVerifyProgress(void* dialog, std::uint64_t total, std::uint64_t done);

} // namespace orvik::tools
