// The tray menu picture (see TrayMenuPreview.h).
#include "TrayMenuPreview.h"

#include "Qvcdapi.h"
#include "TOrvikCDMainForm.h"
#include "TvxControl.h"
#include "qt/QtBackend.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPixmap>
#include <QWidget>

#include <cstring>

namespace {

using namespace orvik::forms;
using orvik::manager::TOrvikDiscMainForm;

// The drives the stand-in device reports: one with an image and a letter, one empty, one
// with an image but no letter.
struct TPreviewDrive {
    std::uint32_t Id;
    char Letter;
    const char* Image;
};
const TPreviewDrive kDrives[] = {
    {1, 'E', "/home/user/images/install-dvd.iso"},
    {2, 'F', nullptr},
    {3, 0, "/home/user/images/music-cd.nrg"},
};
constexpr int kDriveCount = sizeof(kDrives) / sizeof(kDrives[0]);
HANDLE const kPreviewHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x5eed));

HANDLE PreviewCreateFile(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    return kPreviewHandle;
}

BOOL PreviewCloseHandle(HANDLE) {
    return TRUE;
}

DWORD AnswerList(LPVOID output, DWORD outputLength) {
    std::uint32_t words[2 + kDriveCount] = {TVX_DRIVE_SLOTS, kDriveCount};
    for (int i = 0; i < kDriveCount; ++i)
        words[2 + i] = kDrives[i].Id;
    if (outputLength < sizeof(words))
        return 0;
    std::memcpy(output, words, sizeof(words));
    return sizeof(words);
}

DWORD AnswerQuery(std::uint32_t id, LPVOID output, DWORD outputLength) {
    for (const TPreviewDrive& drive : kDrives) {
        if (drive.Id != id)
            continue;
        const std::size_t name = drive.Image ? std::strlen(drive.Image) + 1 : 0;
        const DWORD length = static_cast<DWORD>(sizeof(TVX_DRIVE_INFO) + name);
        if (outputLength < length)
            return 0;
        TVX_DRIVE_INFO info = {};
        info.Length = length;
        info.DriveId = id;
        info.DriveLetter = static_cast<std::uint8_t>(drive.Letter);
        info.NameOffset = drive.Image ? TVX_DRIVE_INFO_NAME_OFFSET : 0;
        std::memcpy(output, &info, sizeof(info));
        if (drive.Image)
            std::memcpy(static_cast<char*>(output) + sizeof(info), drive.Image, name);
        return length;
    }
    return 0;
}

BOOL PreviewDeviceIoControl(HANDLE, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                            DWORD outputLength, LPDWORD returned, LPOVERLAPPED) {
    DWORD bytes = 0;
    if (code == IOCTL_TVX_LIST_DRIVES) {
        bytes = AnswerList(output, outputLength);
    } else if (code == IOCTL_TVX_QUERY_DRIVE && inputLength >= 4) {
        std::uint32_t id = 0;
        std::memcpy(&id, input, sizeof(id));
        bytes = AnswerQuery(id, output, outputLength);
    }
    *returned = bytes;
    return bytes != 0;
}

const VcdDeviceCalls kPreviewCalls = {PreviewCreateFile, PreviewDeviceIoControl,
                                      PreviewCloseHandle};

QMenu* SubMenu(QMenu* menu, int index) {
    const QList<QAction*> actions = menu->actions();
    if (index < 0 || index >= actions.size())
        return nullptr;
    return actions[index]->menu();
}

QMenu* SubMenu(QMenu* menu, const char* caption) {
    for (QAction* action : menu->actions())
        if (action->text() == QString::fromUtf8(caption))
            return action->menu();
    return nullptr;
}

// Shows a menu offscreen and answers its picture.
QPixmap Picture(QMenu* menu, const QPoint& where) {
    menu->popup(where);
    QApplication::processEvents();
    QPixmap picture = menu->grab();
    menu->hide();
    return picture;
}

class TTrayMenuPreviewForm : public TForm {
public:
    explicit TTrayMenuPreviewForm(TComponent* owner) : TForm(owner) {
        SetCaption("OrvikDisc tray menu");
    }
};

} // namespace

TForm* BuildTrayMenuPreview(TComponent* owner) {
    auto* preview = CreateOwnedForm<TTrayMenuPreviewForm>(owner);
    VcdSetDeviceCalls(&kPreviewCalls);
    (void)VcdOpenControl();
    auto* main = CreateOwnedForm<TOrvikDiscMainForm>(preview);
    main->TrayIcon1->SetVisible(false); // the picture is of the menu, not of a tray
    main->TVXPopupMenu->Popup(0, 0);
    VcdCloseControl();
    VcdSetDeviceCalls(nullptr);

    QWidget* window = QtRealizeForm(*preview);
    QMenu* menu = QtMenuOf(*main->TVXPopupMenu);
    if (window == nullptr || menu == nullptr)
        return preview;
    auto* row = new QWidget(window);
    auto* layout = new QHBoxLayout(row);
    layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    QMenu* drives = SubMenu(menu, 0);
    QMenu* firstDrive = drives ? SubMenu(drives, 0) : nullptr;
    QMenu* count = SubMenu(menu, "Set Number of Drives   ");
    QMenu* options = SubMenu(menu, "Options");
    for (QMenu* shown : {menu, drives, firstDrive, count, options}) {
        if (shown == nullptr)
            continue;
        auto* label = new QLabel(row);
        label->setPixmap(Picture(shown, QPoint(0, 0)));
        label->setAlignment(Qt::AlignTop);
        layout->addWidget(label, 0, Qt::AlignTop);
    }
    window->layout()->addWidget(row);
    return preview;
}
