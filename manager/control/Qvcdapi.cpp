// Qvcdapi: the control client (see Qvcdapi.h).
#include "Qvcdapi.h"

#include "descriptors/MountRequest.h"
#include "disccore/TvxControl.h"

#include <atomic>
#include <cstring>

namespace {

// Shortest successful replies: a list with at least one id, a count, a drive record.
constexpr DWORD kListReplyMin = 12;
constexpr DWORD kCountReplyMin = 4;
constexpr DWORD kQueryReplyMin = 16;
// The size field of the version record the platform check asks with.
constexpr DWORD kVersionInfoSize = 148;

constexpr const char* kControlDevice = "\\\\.\\tvxbus";

const VcdDeviceCalls kSystemCalls = {CreateFileA, DeviceIoControl, CloseHandle};

struct TClientState {
    const VcdDeviceCalls* Calls = &kSystemCalls;
    bool NtFamily = false;
    HANDLE Control = INVALID_HANDLE_VALUE;
    // Atomic so that another thread (a test watching the program) may ask whether the
    // control device is open while the GUI thread opens or closes it.
    std::atomic<bool> Open{false};
};
TClientState gClient;

// Sends one request on the open control device; *returned receives the reply's length.
bool Send(DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength,
          DWORD* returned) {
    DWORD bytes = 0;
    const BOOL ok = gClient.Calls->DeviceIoControl(gClient.Control, code, input, inputLength,
                                                   output, outputLength, &bytes, nullptr);
    if (returned != nullptr)
        *returned = bytes;
    return ok != FALSE;
}

bool SendDriveId(DWORD code, unsigned int id) {
    std::uint32_t input = id;
    return Send(code, &input, sizeof(input), nullptr, 0, nullptr);
}

bool SendMountRequest(unsigned int id, TVX_MOUNT_REQUEST* request) {
    request->DriveId = id;
    const bool ok = Send(IOCTL_TVX_MOUNT, request, request->Length, nullptr, 0, nullptr);
    VcdFreeMountRequest(request);
    return ok;
}

bool ReadOption(HKEY root, const char* subKey, const char* valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return true;
    DWORD value = 1;
    DWORD type = 0;
    DWORD size = sizeof(value);
    const LSTATUS status =
        RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return true;
    return value != 0;
}

void WriteOption(HKEY root, const char* subKey, const char* valueName, bool on) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS &&
        RegCreateKeyExA(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    const DWORD value = on ? 1 : 0;
    (void)RegSetValueExA(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof(value));
    RegCloseKey(key);
}

} // namespace

void VcdSetDeviceCalls(const VcdDeviceCalls* calls) {
    gClient.Calls = calls == nullptr ? &kSystemCalls : calls;
}

bool VcdOpenControl() {
    OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = kVersionInfoSize;
    if (!GetVersionExA(&version))
        return false;
    // Only the NT family has the tvxbus control device; the other family's legacy helper
    // driver is not part of this system.
    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT)
        return false;
    gClient.NtFamily = true;
    if (gClient.Open)
        return true;
    gClient.Control = gClient.Calls->CreateFile(kControlDevice, GENERIC_READ, FILE_SHARE_READ,
                                                nullptr, OPEN_EXISTING, 0, nullptr);
    gClient.Open = gClient.Control != INVALID_HANDLE_VALUE && gClient.Control != nullptr;
    if (!gClient.Open)
        gClient.Control = INVALID_HANDLE_VALUE;
    return gClient.Open;
}

void VcdCloseControl() {
    if (gClient.Control != INVALID_HANDLE_VALUE)
        gClient.Calls->CloseHandle(gClient.Control);
    gClient.Control = INVALID_HANDLE_VALUE;
    gClient.Open = false;
}

bool VcdIsControlOpen() {
    return gClient.Open;
}

namespace {

// The list request; a reply shorter than minimum counts as a failure.
bool ListDrives(_Array<unsigned int>& ids, unsigned int* first, DWORD minimum) {
    if (!gClient.Open)
        return false;
    std::uint32_t reply[kVcdReplyBufferSize / sizeof(std::uint32_t)] = {};
    DWORD returned = 0;
    if (!Send(IOCTL_TVX_LIST_DRIVES, nullptr, 0, reply, sizeof(reply), &returned) ||
        returned < minimum)
        return false;
    ids.Clear();
    // Only the ids that the reply really holds: never more than its byte count carries.
    const std::uint32_t carried = (returned - TVX_DRIVE_LIST_HEADER_SIZE) / sizeof(std::uint32_t);
    const std::uint32_t count = reply[1] < carried ? reply[1] : carried;
    for (std::uint32_t i = 0; i < count; ++i)
        if (!ids.Add(reply[2 + i]))
            return false;
    if (first != nullptr)
        *first = reply[0];
    return true;
}

} // namespace

bool VcdListDrives(_Array<unsigned int>& ids, unsigned int* first) {
    return ListDrives(ids, first, kListReplyMin);
}

bool VcdListDrivesOrNone(_Array<unsigned int>& ids) {
    return ListDrives(ids, nullptr, TVX_DRIVE_LIST_HEADER_SIZE);
}

bool VcdSetDriveCount(unsigned int& count) {
    if (!gClient.Open)
        return false;
    std::uint32_t value = count;
    DWORD returned = 0;
    if (!Send(IOCTL_TVX_SET_DRIVE_COUNT, &value, sizeof(value), &value, sizeof(value), &returned) ||
        returned < kCountReplyMin)
        return false;
    count = value;
    return true;
}

bool VcdQueryDrive(unsigned int id, void* info) {
    if (!gClient.Open || info == nullptr)
        return false;
    std::uint32_t size = 0;
    std::memcpy(&size, info, sizeof(size));
    std::uint32_t input = id;
    DWORD returned = 0;
    return Send(IOCTL_TVX_QUERY_DRIVE, &input, sizeof(input), info, size, &returned) &&
           returned >= kQueryReplyMin;
}

bool VcdMountImage(unsigned int id, const char* path) {
    if (!gClient.Open)
        return false;
    TVX_MOUNT_REQUEST* request = VcdBuildMountRequest(path);
    if (request == nullptr)
        return false;
    return SendMountRequest(id, request);
}

bool VcdMountProtected(unsigned int id, const char* path, const char* password) {
    if (!gClient.Open)
        return false;
    TVX_MOUNT_REQUEST* request = VcdBuildNameRequest(path, password == nullptr ? "" : password);
    if (request == nullptr)
        return false;
    return SendMountRequest(id, request);
}

bool VcdUnmount(unsigned int id) {
    if (!gClient.Open)
        return false;
    return SendDriveId(IOCTL_TVX_UNMOUNT, id);
}

bool VcdUnmountAll() {
    _Array<unsigned int> ids(kVcdIdGrowStep);
    if (!VcdListDrives(ids))
        return false;
    bool all = true;
    for (std::size_t i = 0; i < ids.Count(); ++i)
        all = VcdUnmount(ids[i]) && all;
    return all;
}

bool VcdSetDriveLetter(unsigned int id, void* info) {
    if (!gClient.Open || info == nullptr)
        return false;
    auto* record = static_cast<TVX_DRIVE_INFO*>(info);
    record->DriveId = id;
    return Send(IOCTL_TVX_SET_DRIVE_LETTER, info, record->Length, nullptr, 0, nullptr);
}

bool VcdGetAutoMount() {
    return ReadOption(HKEY_LOCAL_MACHINE, kVcdAutoMountKey, kVcdAutoMountValue);
}

void VcdSetAutoMount(bool on) {
    WriteOption(HKEY_LOCAL_MACHINE, kVcdAutoMountKey, kVcdAutoMountValue, on);
}

bool VcdGetAutoVerify() {
    return ReadOption(HKEY_CURRENT_USER, kVcdAutoVerifyKey, kVcdAutoVerifyValue);
}

void VcdSetAutoVerify(bool on) {
    WriteOption(HKEY_CURRENT_USER, kVcdAutoVerifyKey, kVcdAutoVerifyValue, on);
}
