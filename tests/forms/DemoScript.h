// The same clicks on the demo form, for any backend: a driver says how a
// person's action reaches the form (headless: the model's user calls; Qt:
// the widgets).
#pragma once

#include "demo/FormsDemo.h"

namespace orvik::forms::test {

struct TDemoDriver {
    virtual ~TDemoDriver() = default;
    virtual void Click(TControl& control) = 0;
    virtual void Type(TEdit& edit, const std::string& text) = 0;
    virtual void Type(TComboBox& box, const std::string& text) = 0;
    virtual void Select(TComboBox& box, int index) = 0;
    virtual void SelectRow(TListView& view, int row) = 0;
    virtual void ClickMenu(TPopupMenu& menu, TMenuItem& item) = 0;
};

inline void RunDemoScript(TFormsDemoForm& f, TDemoDriver& d) {
    d.Type(*f.SrcFileEdit, "/tmp/source.iso");
    d.Click(*f.PwdCheckBox);
    d.Type(*f.PwdEdit, "a-password-far-longer-than-thirty-one-characters");
    d.Type(*f.CPwdEdit, "short");
    d.Select(*f.FormatComboBox, 1);
    d.Click(*f.PwdCheckBox); // inside a disabled group: no effect
    d.Select(*f.FormatComboBox, 3);
    d.Click(*f.BootRadioButton);
    d.Select(*f.FormatComboBox, 0); // disabled by the radio button: no effect
    d.Click(*f.CDImageRadioButton);
    d.Type(*f.DstFileEdit, "/tmp/out.uif");
    for (int i = 0; i < 3; ++i)
        d.Click(*f.StepBitBtn);
    d.Click(*f.LinkLabel);
    d.SelectRow(*f.TrackListView, 2);
    d.ClickMenu(*f.DemoPopupMenu, *f.ThreeItem);
    d.ClickMenu(*f.DemoPopupMenu, *f.VerboseItem);
    d.Click(*f.StepBitBtn);
    d.ClickMenu(*f.DemoPopupMenu, *f.ResetItem);
    d.Click(*f.StepBitBtn);
}

// What the script leaves, whatever the backend.
struct TDemoExpectation {
    const char* What;
    std::string (*Read)(const TFormsDemoForm& f);
    const char* Expected;
};

inline const TDemoExpectation kDemoExpectations[] = {
    {"source text", [](const TFormsDemoForm& f) { return f.SrcFileEdit->Text(); },
     "/tmp/source.iso"},
    {"OK enabled",
     [](const TFormsDemoForm& f) { return std::string(f.OKBitBtn->Enabled() ? "1" : "0"); }, "1"},
    {"password cut to 31", [](const TFormsDemoForm& f) { return f.PwdEdit->Text(); },
     "a-password-far-longer-than-thir"},
    {"password box still checked",
     [](const TFormsDemoForm& f) { return std::string(f.PwdCheckBox->Checked() ? "1" : "0"); },
     "1"},
    {"format",
     [](const TFormsDemoForm& f) { return std::to_string(f.FormatComboBox->ItemIndex()); }, "3"},
    {"format enabled",
     [](const TFormsDemoForm& f) { return std::string(f.FormatComboBox->Enabled() ? "1" : "0"); },
     "1"},
    {"radio",
     [](const TFormsDemoForm& f) {
         return std::string(f.CDImageRadioButton->Checked() ? "cd" : "") +
                (f.BootRadioButton->Checked() ? "boot" : "");
     },
     "cd"},
    {"output", [](const TFormsDemoForm& f) { return f.DstFileEdit->Text(); }, "/tmp/out.uif"},
    {"gauge", [](const TFormsDemoForm& f) { return std::to_string(f.DemoGauge->Progress()); },
     "25"},
    {"status", [](const TFormsDemoForm& f) { return f.StatusLabel->Caption(); }, "Track 3"},
    {"menu radio",
     [](const TFormsDemoForm& f) {
         return std::string(f.OneItem->Checked() ? "1" : "") + (f.TwoItem->Checked() ? "2" : "") +
                (f.ThreeItem->Checked() ? "3" : "");
     },
     "3"},
    {"verbose",
     [](const TFormsDemoForm& f) { return std::string(f.VerboseItem->Checked() ? "1" : "0"); },
     "1"},
    {"popups", [](const TFormsDemoForm& f) { return std::to_string(f.PopupCount); }, "3"},
};

} // namespace orvik::forms::test
