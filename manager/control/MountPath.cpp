// Mounting a path (see MountPath.h).
#include "MountPath.h"

#include "Qvcdapi.h"

#include <cstring>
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

VcdMountOutcome VcdMountPath(unsigned int id, const char* path) {
    char buffer[kVcdPathBufferSize];
    if (path == nullptr || path[0] == '\0')
        return VcdMountOutcome::ImageRefused;
    if (!VcdAbsolutePath(path, buffer, sizeof(buffer)))
        return VcdMountOutcome::PathTooLong;
    // A UIF image takes its own way (verify, password, protected request) once the UIF
    // container joins; until then it goes to the driver like every other image.
    if (!VcdMountImage(id, buffer))
        return VcdMountOutcome::ImageRefused;
    return VcdMountOutcome::Mounted;
}
