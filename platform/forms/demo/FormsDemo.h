// A form that carries every control of the layer, with small handlers that
// tie them together. The render tool shows it until the program's own forms
// exist, and the tests drive it through both backends.
#pragma once

#include "Dialogs.h"
#include "Forms.h"

namespace orvik::forms {

class TFormsDemoForm : public TForm {
public:
    explicit TFormsDemoForm(TComponent* AOwner);

    TGroupBox* SourceGroupBox;
    TLabel* SrcLabel;
    TEdit* SrcFileEdit;
    TSpeedButton* SrcSpeedButton;
    TGroupBox* OutputGroupBox;
    TComboBox* FormatComboBox;
    TComboBox* DstFileEdit;
    TLabel* LinkLabel;
    TGroupBox* PasswordGroupBox;
    TCheckBox* PwdCheckBox;
    TLabel* PwdLabel;
    TEdit* PwdEdit;
    TLabel* CPwdLabel;
    TEdit* CPwdEdit;
    TGroupBox* OptionGroupBox;
    TRadioButton* CDImageRadioButton;
    TRadioButton* BootRadioButton;
    TLabel* NoteLabel;
    TListView* TrackListView;
    TGauge* DemoGauge;
    TAnimate* CopyAnimate;
    TLabel* StatusLabel;
    TBitBtn* StepBitBtn;
    TBitBtn* OKBitBtn;
    TBitBtn* CancelBitBtn;
    TBitBtn* CloseBitBtn;
    TOpenDialog* SrcOpenDialog;
    TPopupMenu* DemoPopupMenu;
    TMenuItem* OneItem;
    TMenuItem* TwoItem;
    TMenuItem* ThreeItem;
    TMenuItem* VerboseItem;
    TMenuItem* MoreItem;
    TMenuItem* ResetItem;
    TImageList* DemoImageList;
    TTrayIcon* DemoTrayIcon;
    int PopupCount = 0;

private:
    void BuildSource();
    void BuildOutput();
    void BuildPassword();
    void BuildOptions();
    void BuildRest();
    void BuildMenu();
    void UpdateOk();
};

} // namespace orvik::forms
