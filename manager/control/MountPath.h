// Mounting a path into a drive: the step shared by the tray menu's "Mount ...   ", the
// shell-extension command line and the command-line client. It shows nothing itself; the
// caller turns the outcome into its message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "OrvikFile.h"
#include "OrvikUIFFile.h"

// The manager's image path buffer: paths of this length or longer are refused.
inline constexpr std::size_t kVcdPathBufferSize = 1024;

enum class VcdMountOutcome {
    Mounted,
    // An image that is not UIF was not mounted: it could not be described, or the driver
    // refused it ("Fail to mount CD/DVD image!").
    ImageRefused,
    // The path does not fit the path buffer; nothing was sent.
    PathTooLong,
    // A UIF image whose check before mounting failed; nothing was sent.
    UifVerifyFailed,
    // A UIF image that did not open (damaged, wrong or no password); nothing was sent.
    UifOpenFailed,
    // A UIF image that opened, but the driver refused it ("Failed to mount CD/DVD image!").
    UifRefused,
    // VcdEmptyOrder::QueryFirst: the drive did not answer its query; nothing was sent.
    DriveGone,
};

// What the caller does around a UIF image: the check before mounting and the password.
struct VcdUifSteps {
    // Checks the image (UifVerify with the caller's progress); null when Autoverify is off.
    bool (*Verify)(void* context, const char* path) = nullptr;
    // Asked for the password of an enciphered image (attempt 0, 1, 2: the image asks again
    // while the answer is wrong); no answer, or null: the image does not open.
    UifPasswordQuestion AskPassword = nullptr;
    void* Context = nullptr;
};

// The password of a UIF image as its open asks for it: the image object's EventContext.
// OnUIFPassword leaves the text it gave the image in Text (empty for none).
struct VcdUifPassword {
    char Text[kVcdPathBufferSize] = {};
    const VcdUifSteps* Steps = nullptr; // whose question answers
};

// The EventHandler of the UIF image opened before a mount (its EventContext is a
// VcdUifPassword): on PasswordRequest it asks the steps' question, keeps the answer in
// Text and gives it to the image; no answer makes the image give up. Other events answer 0.
int OnUIFPassword(OrvikFile* file, std::uint32_t event, std::uint32_t argument, void* pointer);

// Mounts path into drive id. A relative path is made absolute against the current folder
// first, because the driver opens the file from the service's folder, not the caller's.
// A UIF image (its trailer checks) is checked first when steps has Verify, opened once
// here so that its password is asked and tried, and sent with that password; any other
// file as its kind of image. The caller has already unmounted the drive.
[[nodiscard]] VcdMountOutcome VcdMountPath(unsigned int id, const char* path,
                                           const VcdUifSteps& steps = VcdUifSteps{});

// Which comes first when a drive is emptied for a mount.
enum class VcdEmptyOrder {
    // The drive is unmounted, then queried for its letter; a failed query only skips the
    // look at the volume (the tray menu's "Mount ...   ").
    UnmountFirst,
    // The drive is queried first; one that does not answer is left alone (DriveGone).
    QueryFirst,
};

// The whole mount of a path into drive id, as every mount command runs it: the drive is
// queried and unmounted (whatever the unmount answers) in the given order; when it has a
// letter, the system is asked for the volume information of its root ("%c:\"), as after
// a medium change; then the path is mounted (VcdMountPath). letter, when given, receives
// the drive's letter byte from the query (0 for none or a failed query).
[[nodiscard]] VcdMountOutcome VcdMountIntoDrive(unsigned int id, const char* path,
                                                VcdEmptyOrder order, const VcdUifSteps& steps,
                                                std::uint8_t* letter = nullptr);

// The absolute form of path in out (size kVcdPathBufferSize); false when it does not fit
// or the current folder cannot be read.
[[nodiscard]] bool VcdAbsolutePath(const char* path, char* out, std::size_t outSize);

enum class VcdEmptyDriveOutcome {
    Found,  // a drive that holds no image
    Added,  // every drive held an image, and one more drive was added
    NoRoom, // every drive holds an image and the driver has its largest number of drives
    Failed, // a request to the driver failed
};

// The first drive, in the driver's order, that holds no image; when every drive holds one,
// a new drive made by raising the number of drives by one. Existing drives and their
// images are never touched.
[[nodiscard]] VcdEmptyDriveOutcome VcdFindEmptyDrive(unsigned int* id);

// Held from choosing "the first empty drive" until the mount into it has been sent, so
// that programs doing so at the same moment (a file manager starts one per selected file)
// never choose the same drive. An exclusive lock on a file in the state directory; when the
// file cannot be opened the program goes on without it.
class VcdEmptyDriveLock {
public:
    VcdEmptyDriveLock();
    ~VcdEmptyDriveLock();
    VcdEmptyDriveLock(const VcdEmptyDriveLock&) = delete;
    VcdEmptyDriveLock& operator=(const VcdEmptyDriveLock&) = delete;

private:
    int fd_ = -1;
};
