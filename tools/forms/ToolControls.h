// Building the dialogs of the tools, the capture and the manager: the dialog's frame, and
// controls owned by the form, placed in a container in order.
#pragma once

#include "Forms.h"

#include <string>

namespace orvik::tools {

// The frame of a dialog: its name, its caption, the dialog border and where it shows.
inline void SetUpDialog(orvik::forms::TForm* form, const char* name, const std::string& caption,
                        orvik::forms::TPosition position) {
    form->SetName(name);
    form->SetCaption(caption);
    form->SetBorderStyle(orvik::forms::TBorderStyle::Dialog);
    form->SetPosition(position);
}

// A new control of class T owned by form, shown in parent after the controls already
// there; inline, it shares the row of the control before it.
template <class T>
T* PlaceControl(orvik::forms::TForm* form, orvik::forms::TWinControl* parent, const char* name,
                const std::string& caption, bool inlineWithPrevious = false) {
    T* control = new T(form);
    control->SetName(name);
    control->SetCaption(caption);
    control->SetInlineWithPrevious(inlineWithPrevious);
    control->SetParent(parent);
    return control;
}

// A button of one of the standard kinds (OK, Cancel) in parent, sharing the row of the
// control before it when inline.
inline orvik::forms::TBitBtn* PlaceButton(orvik::forms::TForm* form,
                                          orvik::forms::TWinControl* parent, const char* name,
                                          orvik::forms::TBitBtnKind kind,
                                          bool inlineWithPrevious = false) {
    auto* button = PlaceControl<orvik::forms::TBitBtn>(form, parent, name, "", inlineWithPrevious);
    button->SetKind(kind);
    return button;
}

// The percentage a gauge of done / 2048 out of total / 2048 shows: 0 under one unit.
inline int WholePercent(std::uint64_t total, std::uint64_t done) {
    const std::uint64_t units = total / 2048;
    return units == 0 ? 0 : static_cast<int>((done / 2048) * 100 / units);
}

} // namespace orvik::tools
