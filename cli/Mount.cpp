// orvikctl mount: an image into a drive, the way the tray's "Mount ...   " does (the mount
// sequence is the tray's own, MountPath.h), or into the first empty drive.
#include "Cli.h"

#include "MountPath.h"
#include "OrvikUIFFile.h"
#include "descriptors/CueReader.h"
#include "descriptors/MountRequest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::cli {

namespace {

// The drive word that picks the first empty drive.
constexpr const char* kAutoDrive = "auto";

// Progress of the check before mounting: a percentage line on a terminal, nothing else.
bool ShowVerifyProgress(void*, std::uint64_t total, std::uint64_t done) {
    if (!::isatty(STDERR_FILENO) || total == 0)
        return true;
    std::fprintf(stderr, "\rverifying the UIF image: %3u%%",
                 static_cast<unsigned>(done * 100 / total));
    if (done >= total)
        std::fputc('\n', stderr);
    return true;
}

bool VerifyUif(void*, const char* path) {
    return UifVerify(path, ShowVerifyProgress, nullptr);
}

// The first empty drive, or a new one; reported when there is none.
int ChooseEmptyDrive(std::uint32_t* id) {
    unsigned int chosen = 0;
    switch (VcdFindEmptyDrive(&chosen)) {
    case VcdEmptyDriveOutcome::Found:
    case VcdEmptyDriveOutcome::Added:
        *id = chosen;
        return kExitOk;
    case VcdEmptyDriveOutcome::NoRoom:
        return Fail(kExitFailure, "every drive holds an image and there are already " +
                                      std::to_string(TVX_MAX_DRIVE_COUNT) +
                                      " drives (unmount one, or name the drive to replace its "
                                      "image)");
    case VcdEmptyDriveOutcome::Failed:
        break;
    }
    return Fail(kExitFailure, "the driver could not list or add drives");
}

// What the library can say about an image the mount refused: why a CUE sheet is refused,
// else that the driver cannot read the image.
std::string RefusalReason(const char* path) {
    bool descriptor = false;
    if (VcdLayoutReaderFor(path, &descriptor) == VcdReadCue) {
        CueError error{};
        TVX_MOUNT_REQUEST* request = VcdReadCueExplained(path, &error);
        VcdFreeMountRequest(request);
        if (request == nullptr) {
            char reason[256];
            CueDescribeError(error, reason, sizeof(reason));
            return std::string("is refused: ") + reason;
        }
    }
    return "is not an image the driver can read";
}

std::string PathTooLongText() {
    return "the path is too long (at most " + std::to_string(kVcdPathBufferSize - 1) +
           " bytes as an absolute path)";
}

// The message of a mount that did not happen; the drive is empty then.
int MountFailure(VcdMountOutcome outcome, std::uint32_t id, const char* path, const char* absolute,
                 const PasswordSource& password) {
    const std::string quoted = std::string("'") + path + "'";
    const std::string empty = "drive " + std::to_string(id) + " is empty)";
    switch (outcome) {
    case VcdMountOutcome::Mounted:
        return kExitOk;
    case VcdMountOutcome::ImageRefused:
        return Fail(kExitFailure, "Fail to mount CD/DVD image! (" + quoted + " " +
                                      RefusalReason(absolute) + "; " + empty);
    case VcdMountOutcome::PathTooLong:
        return Fail(kExitFailure, PathTooLongText());
    case VcdMountOutcome::UifVerifyFailed:
        return Fail(kExitFailure, "Failed to verify UIF image, The UIF image may be corrupt! (" +
                                      quoted + " does not match its digest; " + empty);
    case VcdMountOutcome::UifOpenFailed:
        if (password.asked > 0 && !password.have && !password.prompt)
            return Fail(kExitFailure, quoted +
                                          " is protected by a password: give it with "
                                          "--password-file or --password-stdin, or run on a "
                                          "terminal (" +
                                          empty);
        if (password.asked > 0)
            return Fail(kExitFailure, "wrong password for " + quoted + " (" + empty);
        return Fail(kExitFailure, quoted + " is a damaged UIF image and does not open (" + empty);
    case VcdMountOutcome::UifRefused:
        return Fail(kExitFailure,
                    "Failed to mount CD/DVD image! (the driver refused " + quoted + "; " + empty);
    case VcdMountOutcome::DriveGone:
        return Fail(kExitFailure, "drive " + std::to_string(id) + " went away");
    }
    return kExitFailure;
}

} // namespace

int RunMount(const Args& args) {
    if (args.words.size() != 2)
        return Usage("mount", "wants a drive and an image path");
    if (args.passwordStdin && args.passwordFile)
        return Usage("mount", "--password-file and --password-stdin exclude each other");
    const bool automatic = std::strcmp(args.words[0], kAutoDrive) == 0;
    const char* path = args.words[1];
    // Checks that change nothing come before a drive is emptied or added.
    struct stat st;
    if (::access(path, R_OK) != 0 || ::stat(path, &st) != 0)
        return Fail(kExitFailure,
                    std::string("cannot read the image '") + path + "': " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return Fail(kExitFailure, std::string("'") + path + "' is a folder, not an image file");
    char absolute[kVcdPathBufferSize];
    if (!VcdAbsolutePath(path, absolute, sizeof(absolute)))
        return Fail(kExitFailure, PathTooLongText());
    PasswordSource password;
    password.have = args.passwordStdin || args.passwordFile;
    // Without a password option the terminal is asked, when there is one.
    password.prompt = !password.have && ::isatty(STDIN_FILENO);
    if (password.have) {
        if (int code = ReadPasswordOption(args.passwordFile, &password.given); code != kExitOk)
            return code;
    }
    if (int code = OpenControl(); code != kExitOk)
        return code;
    // Another program mounting into the first empty drive waits until this mount is sent.
    std::optional<VcdEmptyDriveLock> lock;
    std::uint32_t id = 0;
    if (automatic) {
        lock.emplace();
        if (int code = ChooseEmptyDrive(&id); code != kExitOk)
            return code;
    } else if (int code = ResolveDrive(args.words[0], &id); code != kExitOk) {
        return code;
    }
    VcdUifSteps steps;
    steps.Verify = VcdGetAutoVerify() ? VerifyUif : nullptr;
    steps.AskPassword = AnswerPassword;
    steps.Context = &password;
    std::uint8_t letter = 0;
    const VcdMountOutcome outcome =
        VcdMountIntoDrive(id, path, VcdEmptyOrder::QueryFirst, steps, &letter);
    std::fill(password.given.begin(), password.given.end(), '\0');
    if (outcome != VcdMountOutcome::Mounted)
        return MountFailure(outcome, id, path, absolute, password);
    if (automatic)
        std::printf("mounted in drive %u%s\n", id,
                    letter ? (std::string(" (") + static_cast<char>(letter) + ":)").c_str() : "");
    return kExitOk;
}

const char kMountUsage[] =
    "Usage: orvikctl mount DRIVE PATH [--password-file FILE | --password-stdin]\n"
    "       orvikctl mount auto PATH [--password-file FILE | --password-stdin]\n"
    "\n"
    "Mounts an image file into a drive the way the tray menu does: the drive is emptied\n"
    "first, so if the image is refused the drive stays empty. DRIVE is a drive id (see\n"
    "'orvikctl drives') or a letter such as E:. With auto the image goes into the first\n"
    "drive that holds none, or into a new drive when every drive holds one, and the drive\n"
    "is printed; this is what the desktop's \"Mount in a virtual drive\" does. A password\n"
    "for an enciphered image is read from the first line of FILE or of stdin; it is never\n"
    "an argument, where other users could read it. A UIF image is checked against its\n"
    "digest first while Autoverify is on (a progress line on a terminal), and without a\n"
    "password option its password is asked on the terminal, three times at most.\n"
    "\n"
    "Example: orvikctl mount 1 ~/images/disc.iso\n"
    "Example: orvikctl mount auto ~/images/disc.iso\n";

} // namespace orvik::cli
