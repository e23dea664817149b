#include "FormsDemo.h"

namespace orvik::forms {

namespace {

template <class T> T* Make(TComponent* owner, TWinControl* parent, const char* name) {
    T* c = new T(owner);
    c->SetName(name);
    c->SetParent(parent);
    return c;
}

TMenuItem* MakeItem(TComponent* owner, TMenuItem* parent, const char* name, const char* caption) {
    auto* item = new TMenuItem(owner);
    item->SetName(name);
    item->SetCaption(caption);
    parent->Add(item);
    return item;
}

struct TDemoFormat {
    const char* Text;
    uintptr_t Value;
};
constexpr TDemoFormat kFormats[] = {
    {"Standard ISO image file(.ISO)", 2048},
    {"BIN image file(.BIN/.CUE)", 2352},
    {"Nero image file(.NRG)", 2352},
    {"Universal Image Format(*.UIF)", 4096},
};

struct TDemoTrack {
    const char* No;
    const char* Lba;
    const char* Size;
    const char* Mode;
};
constexpr TDemoTrack kTracks[] = {
    {"1", "0", "512M", "Data Mode"},
    {"2", "262144", "40M", "Audio Mode"},
    {"3", "282624", "38M", "Audio Mode"},
};

} // namespace

TFormsDemoForm::TFormsDemoForm(TComponent* AOwner) : TForm(AOwner) {
    SetName("FormsDemoForm");
    SetCaption("Forms demo");
    SetBorderStyle(TBorderStyle::Dialog);
    SetPosition(TPosition::ScreenCenter);
    (void)SetClientSize(420, 560);
    BuildSource();
    BuildOutput();
    BuildPassword();
    BuildOptions();
    BuildRest();
    BuildMenu();
    UpdateOk();
}

void TFormsDemoForm::BuildSource() {
    SourceGroupBox = Make<TGroupBox>(this, this, "SourceGroupBox");
    SourceGroupBox->SetCaption("Choose source file: ");
    SrcLabel = Make<TLabel>(this, SourceGroupBox, "SrcLabel");
    SrcLabel->SetCaption("File:");
    SrcFileEdit = Make<TEdit>(this, SourceGroupBox, "SrcFileEdit");
    SrcFileEdit->SetInlineWithPrevious(true);
    SrcFileEdit->OnChange = [this](TObject*) { UpdateOk(); };
    SrcSpeedButton = Make<TSpeedButton>(this, SourceGroupBox, "SrcSpeedButton");
    SrcSpeedButton->SetCaption("...");
    SrcSpeedButton->SetInlineWithPrevious(true);
    SrcOpenDialog = new TOpenDialog(this);
    SrcOpenDialog->SetName("SrcOpenDialog");
    SrcOpenDialog->Title = "Choose a source image";
    SrcOpenDialog->Filter = "CD/DVD image file(*.iso;*.uif)|*.iso;*.uif|All Files(*.*)|*.*";
    SrcOpenDialog->DefaultExt = "iso";
    SrcOpenDialog->Options = ofFileMustExist | ofPathMustExist;
    SrcSpeedButton->OnClick = [this](TObject*) {
        if (SrcOpenDialog->Execute())
            SrcFileEdit->SetText(SrcOpenDialog->FileName);
    };
}

void TFormsDemoForm::BuildOutput() {
    OutputGroupBox = Make<TGroupBox>(this, this, "OutputGroupBox");
    OutputGroupBox->SetCaption("Output format");
    FormatComboBox = Make<TComboBox>(this, OutputGroupBox, "FormatComboBox");
    FormatComboBox->SetStyle(TComboBoxStyle::DropDownList);
    for (const TDemoFormat& f : kFormats)
        FormatComboBox->AddItem(f.Text, f.Value);
    (void)FormatComboBox->SetItemIndex(3);
    FormatComboBox->OnChange = [this](TObject*) {
        const TComboItem* item = FormatComboBox->Item(FormatComboBox->ItemIndex());
        StatusLabel->SetCaption("Format " + std::to_string(FormatComboBox->ItemIndex()) +
                                ", value " + std::to_string(item ? item->Value : 0));
        PasswordGroupBox->SetEnabled(FormatComboBox->ItemIndex() == 3);
    };
    DstFileEdit = Make<TComboBox>(this, OutputGroupBox, "DstFileEdit");
    DstFileEdit->SetStyle(TComboBoxStyle::DropDown);
    LinkLabel = Make<TLabel>(this, OutputGroupBox, "LinkLabel");
    LinkLabel->SetCaption("Why to create UIF image instead of ISO and ZIP?");
    LinkLabel->SetLink(true);
    LinkLabel->OnClick = [this](TObject*) { StatusLabel->SetCaption("Link clicked"); };
}

void TFormsDemoForm::BuildPassword() {
    PasswordGroupBox = Make<TGroupBox>(this, this, "PasswordGroupBox");
    PwdCheckBox = Make<TCheckBox>(this, PasswordGroupBox, "PwdCheckBox");
    PwdCheckBox->SetCaption("Enable Password Protection");
    PwdLabel = Make<TLabel>(this, PasswordGroupBox, "PwdLabel");
    PwdLabel->SetCaption("Password(Max 31):");
    PwdEdit = Make<TEdit>(this, PasswordGroupBox, "PwdEdit");
    PwdEdit->SetInlineWithPrevious(true);
    CPwdLabel = Make<TLabel>(this, PasswordGroupBox, "CPwdLabel");
    CPwdLabel->SetCaption("Confirm Password: ");
    CPwdEdit = Make<TEdit>(this, PasswordGroupBox, "CPwdEdit");
    CPwdEdit->SetInlineWithPrevious(true);
    for (TEdit* edit : {PwdEdit, CPwdEdit}) {
        edit->SetMaxLength(31);
        edit->SetPasswordChar('*');
        edit->SetEnabled(false);
    }
    PwdCheckBox->OnClick = [this](TObject*) {
        PwdEdit->SetEnabled(PwdCheckBox->Checked());
        CPwdEdit->SetEnabled(PwdCheckBox->Checked());
    };
}

void TFormsDemoForm::BuildOptions() {
    OptionGroupBox = Make<TGroupBox>(this, this, "OptionGroupBox");
    OptionGroupBox->SetCaption("Option");
    CDImageRadioButton = Make<TRadioButton>(this, OptionGroupBox, "CDImageRadioButton");
    CDImageRadioButton->SetCaption("Make CD Image");
    CDImageRadioButton->SetChecked(true);
    BootRadioButton = Make<TRadioButton>(this, OptionGroupBox, "BootRadioButton");
    BootRadioButton->SetCaption("Export Boot Image");
    BootRadioButton->SetInlineWithPrevious(true);
    auto follow = [this](TObject*) { FormatComboBox->SetEnabled(CDImageRadioButton->Checked()); };
    CDImageRadioButton->OnClick = follow;
    BootRadioButton->OnClick = follow;
}

void TFormsDemoForm::BuildRest() {
    NoteLabel = Make<TLabel>(this, this, "NoteLabel");
    NoteLabel->SetWordWrap(true);
    NoteLabel->SetCaption("Warning: Please ignore the file extension, OrvikDisc will "
                          "automatically append the extension to the output filename.");
    TrackListView = Make<TListView>(this, this, "TrackListView");
    TrackListView->SetViewStyle(TViewStyle::Report);
    TrackListView->SetRowSelect(true);
    TrackListView->SetReadOnly(true);
    for (const char* caption : {"Track No", "LBA", "Size", "Mode"})
        TrackListView->AddColumn(caption, 90);
    for (const TDemoTrack& t : kTracks)
        TrackListView->AddItem({t.No, {t.Lba, t.Size, t.Mode}, 0});
    TrackListView->OnSelectItem = [this](TObject*) {
        const TListItem* row = TrackListView->Item(TrackListView->ItemIndex());
        StatusLabel->SetCaption(row ? "Track " + row->Caption : "No track");
    };
    DemoGauge = Make<TGauge>(this, this, "DemoGauge");
    CopyAnimate = Make<TAnimate>(this, this, "CopyAnimate");
    CopyAnimate->SetCommonAVI(TCommonAVI::CopyFile);
    CopyAnimate->SetActive(true);
    StatusLabel = Make<TLabel>(this, this, "StatusLabel");
    StatusLabel->SetCaption("Ready");
    StepBitBtn = Make<TBitBtn>(this, this, "StepBitBtn");
    StepBitBtn->SetCaption("Step");
    StepBitBtn->OnClick = [this](TObject*) {
        DemoGauge->SetProgress(DemoGauge->Progress() + 25);
        CopyAnimate->SetActive(DemoGauge->Progress() < DemoGauge->MaxValue());
    };
    OKBitBtn = Make<TBitBtn>(this, this, "OKBitBtn");
    OKBitBtn->SetKind(TBitBtnKind::OK);
    OKBitBtn->SetInlineWithPrevious(true);
    OKBitBtn->OnClick = [this](TObject*) {
        if (PwdCheckBox->Checked() && PwdEdit->Text() != CPwdEdit->Text()) {
            MessageBox(this, "Can not match \"Password\" and \"Confirm Password\"", "Error", MB_OK);
            SetModalResult(mrNone);
        }
    };
    CancelBitBtn = Make<TBitBtn>(this, this, "CancelBitBtn");
    CancelBitBtn->SetKind(TBitBtnKind::Cancel);
    CancelBitBtn->SetInlineWithPrevious(true);
    CloseBitBtn = Make<TBitBtn>(this, this, "CloseBitBtn");
    CloseBitBtn->SetKind(TBitBtnKind::Close);
    CloseBitBtn->SetInlineWithPrevious(true);
}

void TFormsDemoForm::BuildMenu() {
    DemoPopupMenu = new TPopupMenu(this);
    DemoPopupMenu->SetName("DemoPopupMenu");
    TMenuItem* root = DemoPopupMenu->Items();
    OneItem = MakeItem(this, root, "OneItem", "One");
    MakeItem(this, root, "", "-");
    TwoItem = MakeItem(this, root, "TwoItem", "Two");
    ThreeItem = MakeItem(this, root, "ThreeItem", "Three");
    for (TMenuItem* item : {OneItem, TwoItem, ThreeItem}) {
        item->SetRadioItem(true);
        item->SetGroupIndex(1);
        item->OnClick = [item](TObject*) { item->SetChecked(true); };
    }
    OneItem->SetChecked(true);
    VerboseItem = MakeItem(this, root, "VerboseItem", "Verbose");
    VerboseItem->SetAutoCheck(true);
    MoreItem = MakeItem(this, root, "MoreItem", "More");
    ResetItem = MakeItem(this, MoreItem, "ResetItem", "Reset progress");
    ResetItem->OnClick = [this](TObject*) {
        DemoGauge->SetProgress(DemoGauge->MinValue());
        CopyAnimate->SetActive(true);
    };
    DemoPopupMenu->OnPopup = [this](TObject*) { ++PopupCount; };
    DemoImageList = new TImageList(this);
    DemoImageList->SetName("DemoImageList");
    DemoImageList->Add(MakeDiscIcon(16, 0xFF2060C0u));
    DemoImageList->Add(MakeDiscIcon(16, 0xFFC06020u));
    DemoTrayIcon = new TTrayIcon(this);
    DemoTrayIcon->SetName("DemoTrayIcon");
    DemoTrayIcon->SetHint("Forms demo");
    DemoTrayIcon->SetIcons(DemoImageList);
    DemoTrayIcon->SetIconIndex(1);
    DemoTrayIcon->SetPopupMenu(DemoPopupMenu);
}

void TFormsDemoForm::UpdateOk() {
    OKBitBtn->SetEnabled(!SrcFileEdit->Text().empty());
}

} // namespace orvik::forms
