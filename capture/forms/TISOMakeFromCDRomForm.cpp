// The make-image dialog (see TISOMakeFromCDRomForm.h).
#include "TISOMakeFromCDRomForm.h"

#include "OrvikDiscSettings.h"
#include "ToolControls.h"
#include "user/User.h"

namespace orvik::capture {

using orvik::tools::PlaceControl;
using orvik::tools::SetUpDialog;

namespace {

// The position in this table is the format number used throughout: kUifIndex,
// CaptureFormatExtension and the switch in SpeedButton1Click follow the same order, and the
// progress dialog takes the combo box index as its OutputKind. Adding or moving an entry means
// changing all of them together.
constexpr const char* kFormats[] = {"Standard ISO image file(.ISO)", "BIN image file(.BIN/.CUE)",
                                    "Nero image file(.NRG)", "Universal Image Format(*.UIF)"};
constexpr int kUifIndex = 3;

} // namespace

// Index 0 and the -1 of an empty selection both take the default.
const char* CaptureFormatExtension(int index) {
    switch (index) {
    case 1:
        return ".bin";
    case 2:
        return ".nrg";
    case 3:
        return ".uif";
    default:
        return ".iso";
    }
}

std::string ReplaceOutputExtension(const std::string& text, const char* extension) {
    if (text.empty())
        return text;
    const std::size_t slash = text.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = text.rfind('.');
    // A dot counts only at or after the start of the file name. For "/img.d/disc" the name starts
    // at 7 and the last dot is at 4, so the cut is at the end, 11, and ".uif" gives
    // "/img.d/disc.uif". For "/img.d/disc.iso" the dot is at 11, and the old extension is dropped.
    const std::size_t cut = dot != std::string::npos && dot >= nameStart ? dot : text.size();
    return text.substr(0, cut) + extension;
}

// Builds the controls first and connects the handlers last, so that setting initial values cannot
// run a handler that uses a control not yet created. Drives are not touched here: FormCreate
// acquires and lists them.
TISOMakeFromCDRomForm::TISOMakeFromCDRomForm(TComponent* AOwner) : TForm(AOwner) {
    SetUpDialog(this, "ISOMakeFromCDRomForm", kMakeImageCaption, TPosition::ScreenCenter);

    GroupBox1 = PlaceControl<TGroupBox>(this, this, "GroupBox1", "Source CD/DVD-ROM");
    Label1 = PlaceControl<TLabel>(this, GroupBox1, "Label1", "CD/DVD-Driver:");
    DriverComboBox = PlaceControl<TComboBox>(this, GroupBox1, "DriverComboBox", "", true);
    DriverComboBox->SetStyle(TComboBoxStyle::DropDownList);
    DriverComboBox->SetWidth(300);
    GroupBox2 = PlaceControl<TGroupBox>(this, this, "GroupBox2", "Output File");
    ISONameEdit = PlaceControl<TEdit>(this, GroupBox2, "ISONameEdit", "");
    ISONameEdit->SetWidth(360);
    SpeedButton1 = PlaceControl<TSpeedButton>(this, GroupBox2, "SpeedButton1", "...", true);
    GroupBox4 = PlaceControl<TGroupBox>(this, this, "GroupBox4", "Output format");
    FormatComboBox = PlaceControl<TComboBox>(this, GroupBox4, "FormatComboBox", "");
    FormatComboBox->SetStyle(TComboBoxStyle::DropDownList);
    FormatComboBox->SetWidth(300);
    for (const char* format : kFormats)
        (void)FormatComboBox->AddItem(format);
    (void)FormatComboBox->SetItemIndex(kUifIndex);
    SpeedButton2 = PlaceControl<TSpeedButton>(this, GroupBox4, "SpeedButton2", "?", true);
    RegLabel = PlaceControl<TLabel>(this, GroupBox4, "RegLabel",
                             "Why to create UIF image instead of ISO and ZIP?");
    RegLabel->SetLink(true);
    GroupBox5 = PlaceControl<TGroupBox>(this, this, "GroupBox5", "");
    PwdCheckBox = PlaceControl<TCheckBox>(this, GroupBox5, "PwdCheckBox", "Enable Password Protection");
    Label2 = PlaceControl<TLabel>(this, GroupBox5, "Label2", "Password(Max 31):");
    PwdEdit = PlaceControl<TEdit>(this, GroupBox5, "PwdEdit", "", true);
    Label3 = PlaceControl<TLabel>(this, GroupBox5, "Label3", "Confirm Password: ");
    CPwdEdit = PlaceControl<TEdit>(this, GroupBox5, "CPwdEdit", "", true);
    // Both fields start disabled; FormCreate calls FormatComboBoxChange, which enables them
    // because UIF is the preselected format.
    for (TEdit* edit : {PwdEdit, CPwdEdit}) {
        edit->SetMaxLength(kCapturePasswordMax);
        edit->SetPasswordChar('*');
        edit->SetEnabled(false);
    }
    GroupBox3 = PlaceControl<TGroupBox>(this, this, "GroupBox3", "Option");
    CDImageRadioButton = PlaceControl<TRadioButton>(this, GroupBox3, "CDImageRadioButton",
                                             "Make CD Image");
    CDImageRadioButton->SetChecked(true);
    RadioButton2 = PlaceControl<TRadioButton>(this, GroupBox3, "RadioButton2", "Export Boot Image", true);
    OKBitBtn = PlaceControl<TBitBtn>(this, this, "OKBitBtn", "");
    OKBitBtn->SetKind(TBitBtnKind::OK);
    // Stays disabled until ISONameEditChange finds both an output name and a selected drive.
    OKBitBtn->SetEnabled(false);
    BitBtn3 = PlaceControl<TBitBtn>(this, this, "BitBtn3", "", true);
    BitBtn3->SetKind(TBitBtnKind::Cancel);

    ISOSaveDialog = new TSaveDialog(this);
    ISOSaveDialog->SetName("ISOSaveDialog");
    ISOSaveDialog->Filter = "ISO Image(*.iso)|*.iso";
    ISOSaveDialog->DefaultExt = "iso";
    ISOSaveDialog->Options = ofOverwritePrompt;

    // Shares the name field's handler, since the OK button depends on the drive as well as on the
    // name.
    DriverComboBox->OnChange = [this](TObject* sender) { ISONameEditChange(sender); };
    ISONameEdit->OnChange = [this](TObject* sender) { ISONameEditChange(sender); };
    SpeedButton1->OnClick = [this](TObject* sender) { SpeedButton1Click(sender); };
    SpeedButton2->OnClick = [this](TObject* sender) { SpeedButton2Click(sender); };
    FormatComboBox->OnChange = [this](TObject* sender) { FormatComboBoxChange(sender); };
    RegLabel->OnClick = [this](TObject* sender) { RegLabelClick(sender); };
    CDImageRadioButton->OnClick = [this](TObject* sender) { CDImageRadioButtonClick(sender); };
    RadioButton2->OnClick = [this](TObject* sender) { RadioButton2Click(sender); };
    OKBitBtn->OnClick = [this](TObject* sender) { OKBitBtnClick(sender); };
    OnCreate = [this](TObject* sender) { FormCreate(sender); };
    OnDestroy = [this](TObject* sender) { FormDestroy(sender); };
}

void TISOMakeFromCDRomForm::FormCreate(TObject* Sender) {
    // Acquired before the list is filled and held until FormDestroy, so the handles copied into
    // Devices are used while the drives are held.
    cdcAcquireDevices();
    FAcquired = true;
    FillDriveList();
    // Brings the password controls into line with the preselected format; the name is still empty,
    // so no extension is added.
    FormatComboBoxChange(Sender);
}

void TISOMakeFromCDRomForm::FormDestroy(TObject*) {
    // Balances the acquire in FormCreate. The flag keeps a form that never acquired from
    // releasing, and a second call from releasing twice.
    if (FAcquired)
        cdcReleaseDevices();
    FAcquired = false;
}

void TISOMakeFromCDRomForm::FillDriveList() {
    DriverComboBox->ClearItems();
    // A failed copy counts as no drives, so no entries from an earlier list remain.
    if (!cdcCopyDeviceList(Devices))
        Devices.Clear();
    for (std::size_t i = 0; i < Devices.Count(); ++i)
        (void)DriverComboBox->AddItem(Devices[i].Name, i);
    (void)DriverComboBox->SetItemIndex(Devices.Count() == 0 ? -1 : 0);
    // Called directly so that the OK button follows the new selection: without drives the index is
    // -1 and the button is disabled.
    ISONameEditChange(this);
}

// Maps the selected entry to its record through the index that FillDriveList stored with it. The
// pointer refers into Devices, so it holds only until the list is filled again or the form is
// destroyed; the progress dialog copies what it needs from it at once.
const _CDC_CDROM_INFO* TISOMakeFromCDRomForm::SelectedDevice() const {
    const TComboItem* item = DriverComboBox->Item(DriverComboBox->ItemIndex());
    if (item == nullptr || item->Value >= Devices.Count())
        return nullptr;
    return &Devices[item->Value];
}

void TISOMakeFromCDRomForm::ReplaceExtension(const char* extension) {
    // An empty name is left alone, so that changing the format does not raise a change on a field
    // the user has not filled.
    if (!ISONameEdit->Text().empty())
        ISONameEdit->SetText(ReplaceOutputExtension(ISONameEdit->Text(), extension));
}

void TISOMakeFromCDRomForm::SpeedButton1Click(TObject*) {
    // The boot image choice comes before the format, because the combo box keeps its index while
    // it is disabled.
    if (RadioButton2->Checked()) {
        ISOSaveDialog->Filter = "Bootable Image File(*.bif)|*.bif";
        ISOSaveDialog->DefaultExt = "bif";
    } else {
        switch (FormatComboBox->ItemIndex()) {
        case 1:
            ISOSaveDialog->Filter = "CUE/BIN image file(Cue/Bin File)|*.BIN";
            ISOSaveDialog->DefaultExt = "bin";
            break;
        case 2:
            ISOSaveDialog->Filter = "Nero image file(NRG)|*.NRG";
            ISOSaveDialog->DefaultExt = "nrg";
            break;
        case 3:
            ISOSaveDialog->Filter = "UIF image file(*.uif)|*.UIF";
            ISOSaveDialog->DefaultExt = "uif";
            break;
        default:
            ISOSaveDialog->Filter = "ISO Image(*.iso)|*.iso";
            ISOSaveDialog->DefaultExt = "iso";
            break;
        }
    }
    // When the save dialog is cancelled, the name typed so far is kept.
    if (ISOSaveDialog->Execute())
        ISONameEdit->SetText(ISOSaveDialog->FileName);
}

void TISOMakeFromCDRomForm::ISONameEditChange(TObject*) {
    OKBitBtn->SetEnabled(!ISONameEdit->Text().empty() && DriverComboBox->ItemIndex() >= 0);
}

void TISOMakeFromCDRomForm::OKBitBtnClick(TObject*) {
    // The two fields are compared only when the password will be used: UIF selected and protection
    // ticked. Leftover text that differs does not block another format.
    if (FormatComboBox->ItemIndex() == kUifIndex && PwdCheckBox->Checked() &&
        PwdEdit->Text() != CPwdEdit->Text()) {
        (void)MessageBox(this, kPasswordMismatchText, "Error", MB_OK);
        // mrNone keeps the dialog open, so the user can correct the fields.
        SetModalResult(mrNone);
        return;
    }
    SetModalResult(mrOk);
}

void TISOMakeFromCDRomForm::CDImageRadioButtonClick(TObject*) {
    FormatComboBox->SetEnabled(CDImageRadioButton->Checked());
    // Coming back from the boot image, the extension follows the format the combo box kept: with
    // index 3, "disc.bif" becomes "disc.uif".
    ReplaceExtension(CaptureFormatExtension(FormatComboBox->ItemIndex()));
}

void TISOMakeFromCDRomForm::RadioButton2Click(TObject*) {
    // A boot image has no format choice, so the combo box is disabled here and enabled again by
    // CDImageRadioButtonClick.
    FormatComboBox->SetEnabled(CDImageRadioButton->Checked());
    ReplaceExtension(".bif");
}

// Runs on a change of format and once from FormCreate. The password controls are usable for UIF
// only, but the tick itself is not cleared for other formats, which is why OKBitBtnClick and the
// progress dialog's FormCreate test the format along with the tick.
void TISOMakeFromCDRomForm::FormatComboBoxChange(TObject*) {
    const bool uif = FormatComboBox->ItemIndex() == kUifIndex;
    for (TControl* control :
         {static_cast<TControl*>(PwdCheckBox), static_cast<TControl*>(PwdEdit),
          static_cast<TControl*>(CPwdEdit), static_cast<TControl*>(Label2),
          static_cast<TControl*>(Label3)})
        control->SetEnabled(uif);
    ReplaceExtension(CaptureFormatExtension(FormatComboBox->ItemIndex()));
}

void TISOMakeFromCDRomForm::SpeedButton2Click(TObject*) {
    (void)MessageBox(this, kFormatTipsText, "Tips", MB_OK);
}

void TISOMakeFromCDRomForm::RegLabelClick(TObject*) {
    (void)ShellExecuteA(nullptr, "open", kUifInfoAddress, nullptr, nullptr, SW_SHOWNORMAL);
}

} // namespace orvik::capture
