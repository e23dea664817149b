// The manager's main form: never shown, it lives as a tray icon whose popup menu is
// rebuilt from the driver at every popup, and holds the mount and unmount commands.
#pragma once

#include "Backend.h"
#include "Dialogs.h"
#include "Forms.h"
#include "Menus.h"
#include "MountPath.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::manager {

using namespace orvik::forms;

// A menu item that acts on one drive: the driver's id of that drive.
class TQVCDMenuItem : public TMenuItem {
public:
    explicit TQVCDMenuItem(TComponent* AOwner) : TMenuItem(AOwner) {}
    std::uint32_t DriveId = 0;
};

// Window message that ends the manager when another program posts it to the main form.
inline constexpr std::uint32_t kTerminateMessage = WM_USER + 1107;
static_assert(kTerminateMessage == 0x0853);

// Texts of the main form.
inline constexpr const char* kTrayHint = "OrvikISO Virtual CD/DVD Manager";
inline constexpr const char* kOpenDialogTitle = "Mount CD/DVD image ";
inline constexpr const char* kOpenDialogFilter =
    "CD/DVD image "
    "file(*.iso;*.uif;*.bin;*.cue;*.IMG;*.nrg;*.cif;*.ccd;*.vcd;*.fcd;*.mdf;*.bwt;*.mds;*.tao;*."
    "dao;*.cdi;*.vcd;*.lcd;*.vaporCD;*.VC4;*.NCD;*.GCD;*.GI;*.P01;*.MD1;*.xa;*.C2D;*.pdi;*.ima;*."
    "dmg)|*.iso;*.uif;*.bin;*.cue;*.IMG;*.nrg;*.cif;*.ccd;*.vcd;*.fcd;*.mdf;*.bwt;*.mds;*.tao;*."
    "dao;*.cdi;*.vcd;*.lcd;*.vaporCD;*.VC4;*.NCD;*.GCD;*.GI;*.P01;*.MD1;*.xa;*.C2D;*.pdi;*.ima;*."
    "dmg|All Files(*.*)|*.*";
inline constexpr const char* kNoMediaText = "No Media  ";
inline constexpr const char* kMountFailedText = "Fail to mount CD/DVD image!";
inline constexpr const char* kErrorTitle = "ERROR";
inline constexpr const char* kUifMountFailedText = "Failed to mount CD/DVD image!";
inline constexpr const char* kUifVerifyFailedText =
    "Failed to verify UIF image, The UIF image may be corrupt!";
inline constexpr const char* kNoEmptyDriveText =
    "Every virtual drive holds an image and no drive can be added. Unmount one first.";

// The program's command line as the form sees it (argument 0 is the program).
void SetCommandLine(int argc, char** argv);
[[nodiscard]] int ParamCount();
[[nodiscard]] std::string ParamStr(int index);

class TOrvikDiscMainForm : public TForm {
public:
    explicit TOrvikDiscMainForm(TComponent* AOwner);

    TTrayIcon* TrayIcon1 = nullptr;
    TImageList* TVXImageList = nullptr;
    TPopupMenu* TVXPopupMenu = nullptr;
    TMenuStyler* XPMenu1 = nullptr;
    TOpenDialog* ImageOpenDialog = nullptr;

    TMenuItem* VirtualDVDROMItem = nullptr;
    TMenuItem* SetNumberOfDrives1 = nullptr;
    TMenuItem* Disable1 = nullptr;
    TMenuItem* N1Drivers1 = nullptr;
    TMenuItem* N2Drivers1 = nullptr;
    TMenuItem* N3Drivers1 = nullptr;
    TMenuItem* N4Drivers1 = nullptr;
    TMenuItem* More1 = nullptr;
    TMenuItem* UnmountAll1 = nullptr;
    TMenuItem* MakeISOImageFromCDDVD1 = nullptr;
    TMenuItem* CompressISOFiles1 = nullptr;
    TMenuItem* DecompressISOFiles1 = nullptr;
    TMenuItem* Options1 = nullptr;
    TMenuItem* Automount1 = nullptr;
    TMenuItem* Autoverify1 = nullptr;
    TMenuItem* Help1 = nullptr;
    TMenuItem* Homepage1 = nullptr;
    TMenuItem* OrvikISOHomepage1 = nullptr;
    TMenuItem* Support1 = nullptr;
    TMenuItem* About1 = nullptr;
    TMenuItem* Exit1 = nullptr;

    void FormCreate(TObject* Sender);
    void TVXPopupMenuPopup(TObject* Sender);
    void MainWndProc(TMessage& Message);
    void Exit1Click(TObject* Sender);
    void MntDriverClick(TObject* Sender);
    void UnmountDriveClick(TObject* Sender);
    void UnmountAll1Click(TObject* Sender);
    void Disable1Click(TObject* Sender);
    void N1Drivers1Click(TObject* Sender);
    void N2Drivers1Click(TObject* Sender);
    void N3Drivers1Click(TObject* Sender);
    void N4Drivers1Click(TObject* Sender);
    void More1Click(TObject* Sender);
    void ChangeDriveLetterClick(TObject* Sender);
    void Automount1Click(TObject* Sender);
    void Autoverify1Click(TObject* Sender);
    void EditImageClick(TObject* Sender);
    void BurnImageClick(TObject* Sender);
    void Help1Click(TObject* Sender);
    void Homepage1Click(TObject* Sender);
    void OrvikISOHomepage1Click(TObject* Sender);
    void Support1Click(TObject* Sender);
    void About1Click(TObject* Sender);
    void MakeISOImageFromCDDVD1Click(TObject* Sender);
    void CompressISOFiles1Click(TObject* Sender);
    void DecompressISOFiles1Click(TObject* Sender);

    // The shell-extension command: "/shext" "MOUNT_FILES" drive-id-in-hex image-path.
    void ShellExtensionCommand();
    // "--mount" image-path, the desktop's mount action: the shell-extension command with the
    // drive chosen here, the first empty one (a new one when every drive holds an image).
    void MountIntoEmptyDrive(const std::string& path);

private:
    TMenuItem* AddItem(TMenuItem* parent, const char* name, const char* caption,
                       void (TOrvikDiscMainForm::*handler)(TObject*) = nullptr);
    TMenuItem* AddRadio(TMenuItem* parent, const char* name, const char* caption,
                        void (TOrvikDiscMainForm::*handler)(TObject*));
    void AddDriveItem(std::uint32_t id, const std::string& caption);
    void CheckDriveCount(std::size_t count);
    // Empties the drive in that order, mounts the path into it and shows the message of a
    // failure; a drive that did not answer (DriveGone) is left to the caller.
    VcdMountOutcome MountPath(std::uint32_t id, const char* path, VcdEmptyOrder order);
    // The drive item that sent a per-drive command; nullptr, after the "error" box, for
    // any other sender.
    TQVCDMenuItem* DriveItemOf(TObject* Sender);
};

// The image files a virtual drive with that place ("E:") reads its disc from; none for any
// other drive or when the driver cannot be asked.
std::vector<std::string> VirtualDriveImages(const std::string& devicePath);

// The image name that a _TVX_DRIVE_INFO reply carries, or nullptr when it carries none or
// the name does not end, NUL included, inside both the reply and the buffer.
const char* ImageNameOf(const void* info, std::size_t replyBufferSize);

// The caption of a drive's item from its _TVX_DRIVE_INFO reply ("%c: %s  ", "?: %s  ").
std::string DriveCaption(const void* info, std::size_t replyBufferSize);

// The program entry, in its order: control device, main form, message loop, control
// device closed. Uses the backend the application has. messagePortPath: where other
// programs of the user post 0x0853 ("" for the default in the state directory).
int OrvikDiscMain(int argc, char** argv, const std::string& messagePortPath = std::string());

// <state directory>/orvikdisc.sock, "" without a state directory.
std::string DefaultMessagePortPath();

inline constexpr const char* kNoDriverText =
    "OrvikDisc doesn't detect driver(tvxbus), Please re-install OrvikDisc to re-install "
    "OrvikDisc Virtual CD/DVD-Rom";

} // namespace orvik::manager
