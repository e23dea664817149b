// The manager's main form (see TOrvikCDMainForm.h).
#include "TOrvikCDMainForm.h"

#include "Cdc.h"
#include "ImageEditor.h"
#include "MessagePort.h"
#include "MountPath.h"
#include "OrvikDiscSettings.h"
#include "OrvikDiscUsage.h"
#include "OrvikRawCDImageFile.h"
#include "OrvikUIFFile.h"
#include "Qvcdapi.h"
#include "TAboutForm.h"
#include "TISOCDRomProgressForm.h"
#include "TISOMakeFromCDRomForm.h"
#include "TOrvikCDLForm.h"
#include "TOrvikCompressForm.h"
#include "TOrvikDecompressForm.h"
#include "TOrvikInputPwdForm.h"
#include "TOrvikMoreDriverForm.h"
#include "TOrvikUIFVerifyProcForm.h"
#include "TextScan.h"
#include "WebLinks.h"
#include "disccore/TvxControl.h"
#include "wire/Wire.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <strings.h>
#include <utility>

namespace orvik::manager {

namespace {

// The manager's working text buffers.
constexpr std::size_t kTextBufferSize = 1024;

// The tray icons: index 1 is the one shown.
constexpr std::uint32_t kIdleIconColour = 0xFF808080;
constexpr std::uint32_t kTrayIconColour = 0xFF2A6FB0;
constexpr int kTrayIconSize = 32;
// The program's picture in the desktop's icon theme, installed with it; the drawn disc
// stands in where the theme lacks it.
constexpr const char* kTrayIconThemeName = "orvikdisc";

// The menu styling: Tahoma, 11-pixel characters, system colours, 24-pixel icon column.
const TMenuStyle kMenuStyle = {"Tahoma", 11, 24, true};

std::vector<std::string> gParams;

} // namespace

void SetCommandLine(int argc, char** argv) {
    gParams.clear();
    for (int i = 0; i < argc; ++i)
        gParams.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

int ParamCount() {
    return gParams.empty() ? 0 : static_cast<int>(gParams.size()) - 1;
}

std::string ParamStr(int index) {
    if (index < 0 || index >= static_cast<int>(gParams.size()))
        return std::string();
    return gParams[static_cast<std::size_t>(index)];
}

const char* ImageNameOf(const void* info, std::size_t replyBufferSize) {
    const auto* record = static_cast<const TVX_DRIVE_INFO*>(info);
    const char* text = static_cast<const char*>(info);
    // A reply that says otherwise is taken as an empty drive rather than read past its end.
    const std::size_t end = record->Length < replyBufferSize ? record->Length : replyBufferSize;
    if (record->NameOffset != 0 && record->NameOffset >= sizeof(TVX_DRIVE_INFO) &&
        record->NameOffset < end &&
        std::memchr(text + record->NameOffset, '\0', end - record->NameOffset) != nullptr)
        return text + record->NameOffset;
    return nullptr;
}

std::string DriveCaption(const void* info, std::size_t replyBufferSize) {
    const auto* record = static_cast<const TVX_DRIVE_INFO*>(info);
    const char* image = ImageNameOf(info, replyBufferSize);
    const char* name = image != nullptr ? image : kNoMediaText;
    char caption[kTextBufferSize];
    const std::uint8_t letter = record->DriveLetter;
    if (letter != 0)
        std::snprintf(caption, sizeof(caption), "%c: %s  ", static_cast<char>(letter), name);
    else
        std::snprintf(caption, sizeof(caption), "?: %s  ", name);
    return caption;
}

TOrvikDiscMainForm::TOrvikDiscMainForm(TComponent* AOwner) : TForm(AOwner) {
    SetName("OrvikDiscMainForm");
    SetCaption("OrvikDisc");
    SetWindowState(TWindowState::Minimized);

    TVXImageList = new TImageList(this);
    TVXImageList->SetName("TVXImageList");
    TVXImageList->Add(MakeDiscIcon(kTrayIconSize, kIdleIconColour));
    TIcon shown = MakeDiscIcon(kTrayIconSize, kTrayIconColour);
    shown.ThemeName = kTrayIconThemeName;
    TVXImageList->Add(std::move(shown));

    XPMenu1 = new TMenuStyler(this);
    XPMenu1->SetName("XPMenu1");
    XPMenu1->Style = kMenuStyle;

    TVXPopupMenu = new TPopupMenu(this);
    TVXPopupMenu->SetName("TVXPopupMenu");
    TVXPopupMenu->SetOwnerDraw(true);
    TVXPopupMenu->OnPopup = [this](TObject* sender) { TVXPopupMenuPopup(sender); };

    ImageOpenDialog = new TOpenDialog(this);
    ImageOpenDialog->SetName("ImageOpenDialog");
    ImageOpenDialog->Title = kOpenDialogTitle;
    ImageOpenDialog->DefaultExt = "ISO";
    ImageOpenDialog->Filter = kOpenDialogFilter;

    TMenuItem* root = TVXPopupMenu->Items();
    VirtualDVDROMItem = AddItem(root, "VirtualDVDROMItem", "Virtual CD/DVD-ROM");
    AddItem(root, "N1", "-");
    SetNumberOfDrives1 = AddItem(root, "SetNumberofDrives1", "Set Number of Drives   ");
    Disable1 =
        AddRadio(SetNumberOfDrives1, "Disable1", "Disable", &TOrvikDiscMainForm::Disable1Click);
    AddItem(SetNumberOfDrives1, "N2", "-");
    N1Drivers1 =
        AddRadio(SetNumberOfDrives1, "N1Drivers1", "1 Drive", &TOrvikDiscMainForm::N1Drivers1Click);
    N2Drivers1 = AddRadio(SetNumberOfDrives1, "N2Drivers1", "2 Drives",
                          &TOrvikDiscMainForm::N2Drivers1Click);
    N3Drivers1 = AddRadio(SetNumberOfDrives1, "N3Drivers1", "3 Drives",
                          &TOrvikDiscMainForm::N3Drivers1Click);
    N4Drivers1 = AddRadio(SetNumberOfDrives1, "N4Drivers1", "4 Drives",
                          &TOrvikDiscMainForm::N4Drivers1Click);
    AddItem(SetNumberOfDrives1, "N3", "-");
    More1 = AddRadio(SetNumberOfDrives1, "More1", "More ...", &TOrvikDiscMainForm::More1Click);
    UnmountAll1 =
        AddItem(root, "UnmountAll1", "Unmount All Drives", &TOrvikDiscMainForm::UnmountAll1Click);
    AddItem(root, "N4", "-");
    MakeISOImageFromCDDVD1 = AddItem(root, "MakeISOImageFromCDDVD1", "Make CD/DVD Image ...",
                                     &TOrvikDiscMainForm::MakeISOImageFromCDDVD1Click);
    CompressISOFiles1 = AddItem(root, "CompressISOFiles1", "Compress ISO Files ...",
                                &TOrvikDiscMainForm::CompressISOFiles1Click);
    DecompressISOFiles1 = AddItem(root, "DecompressISOFiles1", "Decompress ISO Files ...      ",
                                  &TOrvikDiscMainForm::DecompressISOFiles1Click);
    Options1 = AddItem(root, "Options1", "Options");
    Automount1 = AddItem(Options1, "Automount1", "Automount", &TOrvikDiscMainForm::Automount1Click);
    Autoverify1 =
        AddItem(Options1, "Autoverify1", "Autoverify", &TOrvikDiscMainForm::Autoverify1Click);
    AddItem(root, "N5", "-");
    Help1 = AddItem(root, "Help1", "Help", &TOrvikDiscMainForm::Help1Click);
    Homepage1 =
        AddItem(root, "Homepage1", "OrvikDisc Homepage", &TOrvikDiscMainForm::Homepage1Click);
    OrvikISOHomepage1 = AddItem(root, "OrvikISOHomepage1", "OrvikISO Homepage",
                                &TOrvikDiscMainForm::OrvikISOHomepage1Click);
    Support1 = AddItem(root, "Support1", "OrvikDisc Support", &TOrvikDiscMainForm::Support1Click);
    About1 = AddItem(root, "About1", "About", &TOrvikDiscMainForm::About1Click);
    AddItem(root, "N6", "-");
    Exit1 = AddItem(root, "Exit1", "Exit", &TOrvikDiscMainForm::Exit1Click);

    TrayIcon1 = new TTrayIcon(this);
    TrayIcon1->SetName("TrayIcon1");
    TrayIcon1->SetHint(kTrayHint);
    TrayIcon1->SetIcons(TVXImageList);
    TrayIcon1->SetIconIndex(1);
    TrayIcon1->SetPopupMenu(TVXPopupMenu);
    TrayIcon1->SetPopupMenuOn(TPopupMenuOn::RightButtonUp);
    TrayIcon1->SetHideTaskBarButton(true);

    OnCreate = [this](TObject* sender) { FormCreate(sender); };
}

TMenuItem* TOrvikDiscMainForm::AddItem(TMenuItem* parent, const char* name, const char* caption,
                                       void (TOrvikDiscMainForm::*handler)(TObject*)) {
    auto* item = new TMenuItem(this);
    item->SetName(name);
    item->SetCaption(caption);
    if (handler != nullptr)
        item->OnClick = [this, handler](TObject* sender) { (this->*handler)(sender); };
    parent->Add(item);
    return item;
}

TMenuItem* TOrvikDiscMainForm::AddRadio(TMenuItem* parent, const char* name, const char* caption,
                                        void (TOrvikDiscMainForm::*handler)(TObject*)) {
    TMenuItem* item = AddItem(parent, name, caption, handler);
    item->SetRadioItem(true);
    return item;
}

void TOrvikDiscMainForm::FormCreate(TObject*) {
    WindowProc = [this](TMessage& message) { MainWndProc(message); };
    SetVisible(false);
    SetWindowState(TWindowState::Minimized);
    if (ParamCount() >= 2 && strcasecmp(ParamStr(1).c_str(), "/shext") == 0) {
        TrayIcon1->SetVisible(false);
        ShellExtensionCommand();
        Application->Terminate();
        return;
    }
    if (ParamCount() >= 2 && ParamStr(1) == kMountOption) {
        TrayIcon1->SetVisible(false);
        MountIntoEmptyDrive(ParamStr(2));
        Application->Terminate();
        return;
    }
    TrayIcon1->SetVisible(true);
}

void TOrvikDiscMainForm::MainWndProc(TMessage& Message) {
    if (Message.Msg == kTerminateMessage) {
        Application->Terminate();
        return;
    }
    DefaultHandler(Message);
}

void TOrvikDiscMainForm::Exit1Click(TObject*) {
    Close();
}

void TOrvikDiscMainForm::AddDriveItem(std::uint32_t id, const std::string& caption) {
    struct TChild {
        const char* Caption;
        void (TOrvikDiscMainForm::*Handler)(TObject*);
    };
    static const TChild kChildren[] = {
        {"Mount ...   ", &TOrvikDiscMainForm::MntDriverClick},
        {"Unmount   ", &TOrvikDiscMainForm::UnmountDriveClick},
        {"-", nullptr},
        {"Edit CD/DVD Image", &TOrvikDiscMainForm::EditImageClick},
        {"Burn CD/DVD Image", &TOrvikDiscMainForm::BurnImageClick},
        {"-", nullptr},
        {"Change Drive Letter ...", &TOrvikDiscMainForm::ChangeDriveLetterClick},
    };
    auto* drive = new TQVCDMenuItem(this);
    drive->SetCaption(caption);
    drive->DriveId = id;
    for (const TChild& child : kChildren) {
        auto* item = new TQVCDMenuItem(this);
        item->SetCaption(child.Caption);
        item->DriveId = id;
        if (child.Handler != nullptr)
            item->OnClick = [this, handler = child.Handler](TObject* sender) {
                (this->*handler)(sender);
            };
        drive->Add(item);
    }
    VirtualDVDROMItem->Add(drive);
}

void TOrvikDiscMainForm::CheckDriveCount(std::size_t count) {
    TMenuItem* const kByCount[] = {Disable1, N1Drivers1, N2Drivers1, N3Drivers1, N4Drivers1};
    if (count < sizeof(kByCount) / sizeof(kByCount[0]))
        kByCount[count]->SetChecked(true);
    else
        More1->SetChecked(true);
}

void TOrvikDiscMainForm::TVXPopupMenuPopup(TObject*) {
    VirtualDVDROMItem->Clear();
    Disable1->SetChecked(true);
    _Array<unsigned int> ids(kVcdIdGrowStep);
    if (VcdListDrives(ids)) {
        for (std::size_t i = 0; i < ids.Count(); ++i) {
            VcdDriveReply info;
            if (!VcdQueryDrive(ids[i], info.Words))
                continue;
            AddDriveItem(ids[i], DriveCaption(info.Words, sizeof(info.Words)));
        }
        CheckDriveCount(ids.Count());
    }
    Automount1->SetChecked(VcdGetAutoMount());
    Autoverify1->SetChecked(VcdGetAutoVerify());
    XPMenu1->ApplyTo(*TVXPopupMenu);
}

namespace {

// The check before a UIF image is mounted, behind the verify progress window.
bool VerifyBeforeMount(void* context, const char* path) {
    auto* form =
        CreateOwnedForm<tools::TOrvikUIFVerifyProcForm>(static_cast<TOrvikDiscMainForm*>(context));
    form->Show();
    const bool verified = UifVerify(path, tools::OnVerifyProgress, form);
    delete form;
    return verified;
}

// The password question of a UIF image being mounted: the password form, owned by the
// main form. A cancelled form gives the empty password, which is tried as well.
std::optional<std::string> AskMountPassword(void* context, std::uint32_t) {
    return tools::AskPassword(static_cast<TOrvikDiscMainForm*>(context));
}

} // namespace

VcdMountOutcome TOrvikDiscMainForm::MountPath(std::uint32_t id, const char* path,
                                              VcdEmptyOrder order) {
    VcdUifSteps steps;
    steps.Verify = VcdGetAutoVerify() ? VerifyBeforeMount : nullptr;
    steps.AskPassword = AskMountPassword;
    steps.Context = this;
    const VcdMountOutcome outcome = VcdMountIntoDrive(id, path, order, steps);
    switch (outcome) {
    case VcdMountOutcome::Mounted:
    case VcdMountOutcome::UifOpenFailed:
    case VcdMountOutcome::DriveGone:
        break;
    case VcdMountOutcome::ImageRefused:
    case VcdMountOutcome::PathTooLong:
        MessageBox(this, kMountFailedText, kErrorTitle, MB_OK);
        break;
    case VcdMountOutcome::UifVerifyFailed:
        MessageBox(this, kUifVerifyFailedText, kErrorTitle, MB_OK);
        break;
    case VcdMountOutcome::UifRefused:
        MessageBox(this, kUifMountFailedText, kErrorTitle, MB_OK);
        break;
    }
    return outcome;
}

void TOrvikDiscMainForm::MntDriverClick(TObject* Sender) {
    auto* item = dynamic_cast<TQVCDMenuItem*>(Sender);
    if (item == nullptr)
        return;
    // The item may be rebuilt while the dialog is open: only its id is used from here on.
    const std::uint32_t id = item->DriveId;
    if (!ImageOpenDialog->Execute())
        return;
    (void)MountPath(id, ImageOpenDialog->FileName.c_str(), VcdEmptyOrder::UnmountFirst);
}

TQVCDMenuItem* TOrvikDiscMainForm::DriveItemOf(TObject* Sender) {
    auto* item = dynamic_cast<TQVCDMenuItem*>(Sender);
    if (item == nullptr)
        MessageBox(this, "error", "ok", MB_OK);
    return item;
}

void TOrvikDiscMainForm::UnmountDriveClick(TObject* Sender) {
    if (TQVCDMenuItem* item = DriveItemOf(Sender))
        (void)VcdUnmount(item->DriveId);
}

void TOrvikDiscMainForm::UnmountAll1Click(TObject*) {
    (void)VcdUnmountAll();
}

namespace {

// The drive-count items show no message: the next popup shows the driver's new count.
void SetDriveCount(unsigned int count) {
    unsigned int value = count;
    (void)VcdSetDriveCount(value);
}

} // namespace

void TOrvikDiscMainForm::Disable1Click(TObject*) {
    SetDriveCount(0);
}
void TOrvikDiscMainForm::N1Drivers1Click(TObject*) {
    SetDriveCount(1);
}
void TOrvikDiscMainForm::N2Drivers1Click(TObject*) {
    SetDriveCount(2);
}
void TOrvikDiscMainForm::N3Drivers1Click(TObject*) {
    SetDriveCount(3);
}
void TOrvikDiscMainForm::N4Drivers1Click(TObject*) {
    SetDriveCount(4);
}

void TOrvikDiscMainForm::More1Click(TObject*) {
    auto* dialog = CreateOwnedForm<TMoreDriverForm>(this);
    (void)dialog->ShowModal();
    TComponent::Free(dialog);
}

void TOrvikDiscMainForm::ChangeDriveLetterClick(TObject* Sender) {
    TQVCDMenuItem* item = DriveItemOf(Sender);
    if (item == nullptr)
        return;
    // The menu may be rebuilt while the dialog is open: only the id is used from here on.
    const std::uint32_t id = item->DriveId;
    auto* dialog = CreateOwnedForm<TOrvikCDLForm>(this, id);
    if (dialog->ShowModal() == mrOk) {
        VcdDriveReply info;
        if (VcdQueryDrive(id, info.Words)) {
            info.Info()->DriveLetter = static_cast<std::uint8_t>(dialog->ChosenLetter);
            // A letter the driver refuses shows at the next popup; no message.
            (void)VcdSetDriveLetter(id, info.Words);
        }
    }
    TComponent::Free(dialog);
}

void TOrvikDiscMainForm::Automount1Click(TObject*) {
    VcdSetAutoMount(!VcdGetAutoMount());
}

void TOrvikDiscMainForm::Autoverify1Click(TObject*) {
    VcdSetAutoVerify(!VcdGetAutoVerify());
}

namespace {

// Starts the companion image editor with the parameter text, never through a shell. A
// program that cannot start (missing, not executable) simply does not start.
void StartImageEditor(const std::string& editor, const char* parameters) {
    (void)ShellExecuteA(nullptr, "open", editor.c_str(), parameters, nullptr, SW_SHOWNORMAL);
}

} // namespace

void TOrvikDiscMainForm::EditImageClick(TObject* Sender) {
    TQVCDMenuItem* item = DriveItemOf(Sender);
    if (item == nullptr)
        return;
    const std::string editor = FindImageEditor();
    if (editor.empty()) {
        (void)OpenAddress(kDownloadAddress);
        return;
    }
    VcdDriveReply info;
    const char* image = nullptr;
    if (VcdQueryDrive(item->DriveId, info.Words))
        image = ImageNameOf(info.Words, sizeof(info.Words));
    StartImageEditor(editor, image != nullptr ? image : "");
}

void TOrvikDiscMainForm::BurnImageClick(TObject* Sender) {
    if (DriveItemOf(Sender) == nullptr)
        return;
    const std::string editor = FindImageEditor();
    if (editor.empty()) {
        (void)OpenAddress(kDownloadAddress);
        return;
    }
    StartImageEditor(editor, kEditorBurnParameter);
}

void TOrvikDiscMainForm::Help1Click(TObject*) {
    (void)OpenAddress(kHelpAddress);
}

void TOrvikDiscMainForm::Homepage1Click(TObject*) {
    (void)OpenAddress(kHomepageAddress);
}

void TOrvikDiscMainForm::OrvikISOHomepage1Click(TObject*) {
    (void)OpenAddress(kVendorHomepageAddress);
}

void TOrvikDiscMainForm::Support1Click(TObject*) {
    (void)OpenAddress(SupportMailAddress());
}

void TOrvikDiscMainForm::About1Click(TObject*) {
    auto* about = CreateOwnedForm<TAboutForm>(this);
    (void)about->ShowModal();
    TComponent::Free(about);
}

std::vector<std::string> VirtualDriveImages(const std::string& devicePath) {
    std::vector<std::string> images;
    if (devicePath.size() != 2 || devicePath[1] != ':')
        return images;
    _Array<unsigned int> ids;
    if (!VcdListDrives(ids))
        return images;
    for (std::size_t i = 0; i < ids.Count(); ++i) {
        VcdDriveReply info;
        if (!VcdQueryDrive(ids[i], info.Words) ||
            std::toupper(info.Info()->DriveLetter) !=
                std::toupper(static_cast<unsigned char>(devicePath[0])))
            continue;
        if (const char* image = ImageNameOf(info.Words, sizeof(info.Words)))
            images.emplace_back(image);
    }
    return images;
}

void TOrvikDiscMainForm::MakeISOImageFromCDDVD1Click(TObject*) {
    auto* setup = CreateOwnedForm<capture::TISOMakeFromCDRomForm>(this);
    if (setup->ShowModal() != mrOk) {
        TComponent::Free(setup);
        return;
    }
    const _CDC_CDROM_INFO* device = setup->SelectedDevice();
    auto* progress = CreateOwnedForm<capture::TISOCDRomProgressForm>(
        this, setup, VirtualDriveImages(device != nullptr ? cdcDevicePath(device->Handle) : ""));
    const TModalResult result = progress->ShowModal();
    if (result == mrCancel)
        MessageBox(this, CaptureResultText(progress->CaptureCode, progress->EngineCode),
                   kErrorTitle, MB_OK);
    else if (result == mrOk)
        MessageBox(this, capture::kCaptureSuccessText, "Success", MB_OK);
    // A cancelled run is no success and no failure: the user asked for it.
    TComponent::Free(progress);
    TComponent::Free(setup);
}

void TOrvikDiscMainForm::CompressISOFiles1Click(TObject*) {
    auto* dialog = CreateOwnedForm<tools::TOrvikISOCompressForm>(this);
    (void)dialog->ShowModal();
    TComponent::Free(dialog);
}

void TOrvikDiscMainForm::DecompressISOFiles1Click(TObject*) {
    auto* dialog = CreateOwnedForm<tools::TOrvikISODecompressForm>(this);
    (void)dialog->ShowModal();
    TComponent::Free(dialog);
}

void TOrvikDiscMainForm::ShellExtensionCommand() {
    if (ParamCount() < 4 || strcasecmp(ParamStr(2).c_str(), "MOUNT_FILES") != 0)
        return;
    std::uint32_t id = 0;
    if (!ParseHex(ParamStr(3).c_str(), id))
        return;
    std::string path = ParamStr(4);
    if (!path.empty() && path[0] == '"') {
        const std::size_t close = path.find('"', 1);
        path = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    // A drive that does not answer is left alone, without a message.
    (void)MountPath(id, path.c_str(), VcdEmptyOrder::QueryFirst);
}

void TOrvikDiscMainForm::MountIntoEmptyDrive(const std::string& path) {
    // Another program mounting into the first empty drive waits until this mount is sent.
    VcdEmptyDriveLock lock;
    unsigned int id = 0;
    switch (VcdFindEmptyDrive(&id)) {
    case VcdEmptyDriveOutcome::Found:
    case VcdEmptyDriveOutcome::Added:
        break;
    case VcdEmptyDriveOutcome::NoRoom:
        MessageBox(this, kNoEmptyDriveText, kErrorTitle, MB_OK);
        return;
    case VcdEmptyDriveOutcome::Failed:
        MessageBox(this, kMountFailedText, kErrorTitle, MB_OK);
        return;
    }
    if (MountPath(id, path.c_str(), VcdEmptyOrder::QueryFirst) == VcdMountOutcome::DriveGone)
        MessageBox(this, kMountFailedText, kErrorTitle, MB_OK);
}

std::string DefaultMessagePortPath() {
    const std::string state = orvik::wire::StateDirectory();
    return state.empty() ? std::string() : state + "/orvikdisc.sock";
}

int OrvikDiscMain(int argc, char** argv, const std::string& messagePortPath) {
    SetCommandLine(argc, argv);
    // The CD/DVD drives for capture: start-up opens them to list them; they stay closed
    // until a capture tool acquires them. Nothing below depends on the outcome.
    cdcStartup();
    cdcReleaseDevices();
    // From here the image library opens a drive path ("?*\" and a drive the device layer
    // lists while a tool holds the drives) as the disc in that drive.
    OrvikRegisterDriveImages();
    if (!VcdOpenControl()) {
        MessageBox(nullptr, kNoDriverText, kErrorTitle, MB_OK);
        return 0;
    }
    TMessagePort port;
    TOrvikDiscMainForm* form = nullptr;
    try {
        Application->Initialize();
        Application->CreateForm(form);
        const std::string portPath =
            messagePortPath.empty() ? DefaultMessagePortPath() : messagePortPath;
        std::string error;
        if (!Application->Terminated() && !portPath.empty() && !port.Open(portPath, error))
            std::fprintf(stderr, "orvikdisc: other programs cannot end this one: %s\n",
                         error.c_str());
        Application->Run();
    } catch (...) {
        Application->HandleException();
    }
    port.Close();
    TComponent::Free(form);
    VcdCloseControl();
    return 0;
}

} // namespace orvik::manager
