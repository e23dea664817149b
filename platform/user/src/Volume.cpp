// Drive types and volume information, answered by the service.
#include "Client.h"

#include <cctype>
#include <cstring>
#include <string>

using namespace orvik;

namespace {

// "X:\", "X:" or "x:\" -> "X:"; empty for anything else.
std::string DriveOfRoot(const char* root) {
    if (root == nullptr || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':')
        return std::string();
    if (root[2] != '\0' && !(root[2] == '\\' && root[3] == '\0'))
        return std::string();
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])))) +
           ":";
}

template <typename Reply>
bool Ask(wire::Op op, const std::string& drive, Reply* reply, DWORD* error) {
    wire::Writer body;
    wire::Encode(body, wire::RootRequest{drive});
    std::vector<uint8_t> bytes;
    if (!user::detail::PooledCall(op, body, &bytes, error))
        return false;
    if (!user::detail::DecodeReply(bytes, reply)) {
        *error = ERROR_DEV_NOT_EXIST;
        return false;
    }
    return true;
}

bool PutText(const std::string& text, char* buffer, DWORD size) {
    if (buffer == nullptr)
        return true;
    if (text.size() + 1 > size)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

unsigned int GetDriveTypeA(LPCSTR rootPath) {
    std::string drive = DriveOfRoot(rootPath);
    if (drive.empty())
        return DRIVE_NO_ROOT_DIR;
    wire::DriveTypeReply reply;
    DWORD error = 0;
    if (!Ask(wire::Op::DriveType, drive, &reply, &error) || reply.status != 0)
        return DRIVE_NO_ROOT_DIR;
    return reply.driveType;
}

BOOL GetVolumeInformationA(LPCSTR rootPath, LPSTR volumeName, DWORD volumeNameSize,
                           LPDWORD serialNumber, LPDWORD maxComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemName,
                           DWORD fileSystemNameSize) {
    std::string drive = DriveOfRoot(rootPath);
    if (drive.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    wire::VolumeInfoReply reply;
    DWORD error = 0;
    if (!Ask(wire::Op::VolumeInfo, drive, &reply, &error)) {
        SetLastError(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
        return FALSE;
    }
    if (reply.status != 0) {
        SetLastError(user::detail::ErrorFromStatus(reply.status));
        return FALSE;
    }
    if (!PutText(reply.label, volumeName, volumeNameSize) ||
        !PutText(reply.fileSystem, fileSystemName, fileSystemNameSize)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (serialNumber != nullptr)
        *serialNumber = reply.serial;
    if (maxComponentLength != nullptr)
        *maxComponentLength = reply.maxComponentLength;
    if (fileSystemFlags != nullptr)
        *fileSystemFlags = reply.flags;
    return TRUE;
}
