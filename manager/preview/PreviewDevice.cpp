// The stand-in control device (see PreviewDevice.h).
#include "PreviewDevice.h"

#include "Qvcdapi.h"
#include "disccore/TvxControl.h"

#include <cstring>

namespace orvik::manager::preview {

namespace {

// The drives the stand-in device reports: one with an image and a letter, one empty, one
// with an image but no letter.
struct TPreviewDrive {
    std::uint32_t Id;
    char Letter;
    const char* Image;
};
const TPreviewDrive kDrives[] = {
    {kPreviewMountedDrive, 'E', "/home/user/images/install-dvd.iso"},
    {kPreviewEmptyDrive, 'F', nullptr},
    {kPreviewUnletteredDrive, 0, "/home/user/images/music-cd.nrg"},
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

} // namespace

TPreviewDevice::TPreviewDevice() {
    VcdSetDeviceCalls(&kPreviewCalls);
    (void)VcdOpenControl();
}

TPreviewDevice::~TPreviewDevice() {
    VcdCloseControl();
    VcdSetDeviceCalls(nullptr);
}

} // namespace orvik::manager::preview
