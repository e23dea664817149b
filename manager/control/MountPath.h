// Mounting a path into a drive: the step shared by the tray menu's "Mount ...   ", the
// shell-extension command line and the command-line client. It shows nothing itself; the
// caller turns the outcome into its message.
#pragma once

#include <cstddef>

// The manager's image path buffer: paths of this length or longer are refused.
inline constexpr std::size_t kVcdPathBufferSize = 1024;

enum class VcdMountOutcome {
    Mounted,
    // An image that is not UIF was not mounted: it could not be described, or the driver
    // refused it ("Fail to mount CD/DVD image!").
    ImageRefused,
    // The path does not fit the path buffer; nothing was sent.
    PathTooLong,
};

// Mounts path into drive id. A relative path is made absolute against the current folder
// first, because the driver opens the file from the service's folder, not the caller's.
// The caller has already unmounted the drive.
[[nodiscard]] VcdMountOutcome VcdMountPath(unsigned int id, const char* path);

// The absolute form of path in out (size kVcdPathBufferSize); false when it does not fit
// or the current folder cannot be read.
[[nodiscard]] bool VcdAbsolutePath(const char* path, char* out, std::size_t outSize);
