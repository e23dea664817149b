// The "More Drives" dialog (see TOrvikMoreDriverForm.h).
#include "TOrvikMoreDriverForm.h"

#include "Qvcdapi.h"
#include "ToolControls.h"

#include <cstdio>

namespace orvik::manager {

using orvik::tools::PlaceButton;
using orvik::tools::PlaceControl;
using orvik::tools::SetUpDialog;

TMoreDriverForm::TMoreDriverForm(TComponent* AOwner) : TForm(AOwner) {
    SetUpDialog(this, "MoreDriverForm", "More Drives", TPosition::ScreenCenter);
    (void)SetClientSize(271, 107);

    Label1 = PlaceControl<TLabel>(this, this, "Label1", "Drives Count");
    DriveComboBox = PlaceControl<TComboBox>(this, this, "DriveComboBox", "", true);
    DriveComboBox->SetStyle(TComboBoxStyle::DropDownList);
    DriveComboBox->OnChange = [this](TObject* sender) { DriveComboBoxChange(sender); };
    BitBtn2 = PlaceButton(this, this, "BitBtn2", TBitBtnKind::OK);
    BitBtn2->SetEnabled(false);
    BitBtn2->OnClick = [this](TObject* sender) { BitBtn2Click(sender); };
    BitBtn1 = PlaceButton(this, this, "BitBtn1", TBitBtnKind::Cancel, true);

    OnCreate = [this](TObject* sender) { FormCreate(sender); };
}

void TMoreDriverForm::FormCreate(TObject*) {
    _Array<unsigned int> ids(kVcdIdGrowStep);
    const std::size_t current = VcdListDrives(ids) ? ids.Count() : 0;
    DriveComboBox->ClearItems();
    (void)DriveComboBox->SetItemIndex(-1);
    const int disable = DriveComboBox->AddItem("Disable", 0);
    if (current == 0)
        (void)DriveComboBox->SetItemIndex(disable);
    for (int count = 1; count <= kMoreDrivesMaxCount; ++count) {
        char text[16];
        std::snprintf(text, sizeof(text), "%d", count);
        const int index = DriveComboBox->AddItem(text, static_cast<uintptr_t>(count));
        if (static_cast<std::size_t>(count) == current)
            (void)DriveComboBox->SetItemIndex(index);
    }
    DriveComboBoxChange(DriveComboBox);
}

void TMoreDriverForm::DriveComboBoxChange(TObject*) {
    BitBtn2->SetEnabled(DriveComboBox->ItemIndex() >= 0);
}

void TMoreDriverForm::BitBtn2Click(TObject*) {
    const TComboItem* item = DriveComboBox->Item(DriveComboBox->ItemIndex());
    if (item == nullptr)
        return;
    // The driver's answer is not shown: the next popup shows the true number of drives.
    unsigned int count = static_cast<unsigned int>(item->Value);
    (void)VcdSetDriveCount(count);
}

} // namespace orvik::manager
