// Mounting a path (see MountPath.h).
#include "MountPath.h"

#include "OrvikUIFFile.h"
#include "Qvcdapi.h"
#include "disccore/TvxControl.h"
#include "wire/Wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

bool VcdAbsolutePath(const char* path, char* out, std::size_t outSize) {
    if (path == nullptr || outSize == 0)
        return false;
    const std::size_t length = std::strlen(path);
    if (path[0] == '/') {
        if (length >= outSize)
            return false;
        std::memcpy(out, path, length + 1);
        return true;
    }
    if (getcwd(out, outSize) == nullptr)
        return false;
    const std::size_t folder = std::strlen(out);
    const bool slash = folder > 0 && out[folder - 1] == '/';
    const std::size_t total = folder + (slash ? 0 : 1) + length;
    if (total >= outSize)
        return false;
    if (!slash)
        out[folder] = '/';
    std::memcpy(out + folder + (slash ? 0 : 1), path, length + 1);
    return true;
}

namespace {

// The caller's question, its answer kept in the password buffer.
std::optional<std::string> AskAndKeep(void* context, std::uint32_t attempt) {
    auto* password = static_cast<VcdUifPassword*>(context);
    password->Text[0] = '\0';
    const VcdUifSteps& steps = *password->Steps;
    std::optional<std::string> answer =
        steps.AskPassword != nullptr ? steps.AskPassword(steps.Context, attempt) : std::nullopt;
    if (answer)
        std::snprintf(password->Text, sizeof(password->Text), "%s", answer->c_str());
    return answer;
}

} // namespace

int OnUIFPassword(OrvikFile* file, std::uint32_t event, std::uint32_t argument, void*) {
    return UifAnswerPasswordRequest(file, event, argument, AskAndKeep, file->EventContext);
}

namespace {

// Opens the image once so that an enciphered one asks for its password and tries it (at
// most three times); the password that opened it is left in password->Text.
bool OpenUif(const char* path, VcdUifPassword* password) {
    OrvikUIFFile file;
    file.SetReadAheadThreads(1);
    file.EventHandler = OnUIFPassword;
    file.EventContext = password;
    const bool opened = file.Open(path, "rb");
    file.Close();
    return opened;
}

VcdMountOutcome MountUif(unsigned int id, const char* path, const VcdUifSteps& steps) {
    if (steps.Verify != nullptr && !steps.Verify(steps.Context, path))
        return VcdMountOutcome::UifVerifyFailed;
    VcdUifPassword password;
    password.Steps = &steps;
    if (!OpenUif(path, &password))
        return VcdMountOutcome::UifOpenFailed;
    const bool mounted = VcdMountProtected(id, path, password.Text);
    std::memset(password.Text, 0, sizeof(password.Text));
    return mounted ? VcdMountOutcome::Mounted : VcdMountOutcome::UifRefused;
}

// The drive's letter byte into *letter (0 when the query fails); false when it fails.
bool QueryLetter(unsigned int id, std::uint8_t* letter) {
    VcdDriveReply reply;
    *letter = 0;
    if (!VcdQueryDrive(id, reply.Words))
        return false;
    *letter = reply.Info()->DriveLetter;
    return true;
}

// Asks for the volume information of the letter's root, as the system does after a medium
// change; the answer is not used.
void TouchVolume(std::uint8_t letter) {
    if (letter == 0)
        return;
    char root[4];
    std::snprintf(root, sizeof(root), "%c:\\", static_cast<char>(letter));
    char volumeName[kVcdReplyBufferSize];
    char fileSystem[kVcdReplyBufferSize];
    DWORD serial = 0;
    DWORD maxComponent = 0;
    DWORD flags = 0;
    (void)GetVolumeInformationA(root, volumeName, sizeof(volumeName), &serial, &maxComponent,
                                &flags, fileSystem, sizeof(fileSystem));
}

} // namespace

VcdMountOutcome VcdMountPath(unsigned int id, const char* path, const VcdUifSteps& steps) {
    char buffer[kVcdPathBufferSize];
    if (path == nullptr || path[0] == '\0')
        return VcdMountOutcome::ImageRefused;
    if (!VcdAbsolutePath(path, buffer, sizeof(buffer)))
        return VcdMountOutcome::PathTooLong;
    if (UifCheckTrailer(buffer, nullptr))
        return MountUif(id, buffer, steps);
    if (!VcdMountImage(id, buffer))
        return VcdMountOutcome::ImageRefused;
    return VcdMountOutcome::Mounted;
}

VcdMountOutcome VcdMountIntoDrive(unsigned int id, const char* path, VcdEmptyOrder order,
                                  const VcdUifSteps& steps, std::uint8_t* letter) {
    std::uint8_t driveLetter = 0;
    if (order == VcdEmptyOrder::UnmountFirst) {
        (void)VcdUnmount(id);
        (void)QueryLetter(id, &driveLetter);
    } else {
        if (!QueryLetter(id, &driveLetter))
            return VcdMountOutcome::DriveGone;
        (void)VcdUnmount(id);
    }
    if (letter != nullptr)
        *letter = driveLetter;
    TouchVolume(driveLetter);
    return VcdMountPath(id, path, steps);
}

namespace {

// Whether the drive answers and holds no image.
bool IsEmptyDrive(unsigned int id) {
    VcdDriveReply reply;
    return VcdQueryDrive(id, reply.Words) && reply.Info()->NameOffset == 0;
}

bool Contains(const _Array<unsigned int>& ids, unsigned int id) {
    for (std::size_t i = 0; i < ids.Count(); ++i)
        if (ids[i] == id)
            return true;
    return false;
}

} // namespace

VcdEmptyDriveOutcome VcdFindEmptyDrive(unsigned int* id) {
    _Array<unsigned int> before(kVcdIdGrowStep);
    if (!VcdListDrivesOrNone(before))
        return VcdEmptyDriveOutcome::Failed;
    for (std::size_t i = 0; i < before.Count(); ++i) {
        if (IsEmptyDrive(before[i])) {
            *id = before[i];
            return VcdEmptyDriveOutcome::Found;
        }
    }
    if (before.Count() >= TVX_MAX_DRIVE_COUNT)
        return VcdEmptyDriveOutcome::NoRoom;
    // One drive more; the count request never removes drives when it raises the number.
    unsigned int count = static_cast<unsigned int>(before.Count()) + 1;
    _Array<unsigned int> after(kVcdIdGrowStep);
    if (!VcdSetDriveCount(count) || !VcdListDrivesOrNone(after))
        return VcdEmptyDriveOutcome::Failed;
    // The new drive is the one whose id was not listed before (ids are never reused).
    for (std::size_t i = 0; i < after.Count(); ++i) {
        if (!Contains(before, after[i]) && IsEmptyDrive(after[i])) {
            *id = after[i];
            return VcdEmptyDriveOutcome::Added;
        }
    }
    return VcdEmptyDriveOutcome::Failed;
}

VcdEmptyDriveLock::VcdEmptyDriveLock() {
    const std::string dir = orvik::wire::StateDirectory();
    if (dir.empty())
        return;
    const std::string path = dir + "/mount.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

VcdEmptyDriveLock::~VcdEmptyDriveLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}
