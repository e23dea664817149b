// The "Change Drive Letter" dialog (see TOrvikCDLForm.h).
#include "TOrvikCDLForm.h"

#include "Qvcdapi.h"
#include "ToolControls.h"
#include "disccore/TvxControl.h"

#include <cctype>
#include <cstdio>

namespace orvik::manager {

using orvik::tools::PlaceButton;
using orvik::tools::PlaceControl;
using orvik::tools::SetUpDialog;

TOrvikCDLForm::TOrvikCDLForm(TComponent* AOwner, std::uint32_t driveId)
    : TForm(AOwner), DriveId(driveId) {
    SetUpDialog(this, "OrvikCDLForm", "Change Drive Letter", TPosition::ScreenCenter);
    (void)SetClientSize(277, 106);

    Label1 = PlaceControl<TLabel>(this, this, "Label1", "Drive Letter:");
    DLComboBox = PlaceControl<TComboBox>(this, this, "DLComboBox", "", true);
    DLComboBox->SetStyle(TComboBoxStyle::DropDownList);
    DLComboBox->OnChange = [this](TObject* sender) { DLComboBoxChange(sender); };
    OkBitBtn = PlaceButton(this, this, "OkBitBtn", TBitBtnKind::OK);
    OkBitBtn->SetEnabled(false);
    OkBitBtn->OnClick = [this](TObject* sender) { OkBitBtnClick(sender); };
    BitBtn2 = PlaceButton(this, this, "BitBtn2", TBitBtnKind::Cancel, true);

    OnCreate = [this](TObject* sender) { FormCreate(sender); };
}

void TOrvikCDLForm::FormCreate(TObject*) {
    if (DriveId == 0)
        return;
    std::uint32_t info[kVcdReplyBufferSize / sizeof(std::uint32_t)] = {kVcdReplyBufferSize};
    if (VcdQueryDrive(DriveId, info)) {
        const auto* record = reinterpret_cast<const TVX_DRIVE_INFO*>(info);
        const int current = std::toupper(static_cast<unsigned char>(record->DriveLetter));
        for (char letter = 'D'; letter <= 'Z'; ++letter) {
            char root[4];
            std::snprintf(root, sizeof(root), "%c:\\", letter);
            const std::string text(root, 2); // the root without its backslash, as "F:"
            if (letter == current) {
                const int index = DLComboBox->AddItem(text, static_cast<uintptr_t>(letter));
                (void)DLComboBox->SetItemIndex(index);
            } else if (GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR) {
                DLComboBox->AddItem(text, static_cast<uintptr_t>(letter));
            }
        }
    }
    DLComboBoxChange(DLComboBox);
}

void TOrvikCDLForm::DLComboBoxChange(TObject*) {
    OkBitBtn->SetEnabled(DLComboBox->ItemIndex() >= 0);
}

void TOrvikCDLForm::OkBitBtnClick(TObject*) {
    const TComboItem* item = DLComboBox->Item(DLComboBox->ItemIndex());
    if (item != nullptr)
        ChosenLetter = static_cast<char>(item->Value);
}

} // namespace orvik::manager
