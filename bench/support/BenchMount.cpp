/*
 * Brings an image up in a single tvxbus drive through a request function the caller supplies, then
 * polls for the drive's letter. Each step feeds the next: the count is set before the list is
 * read, the list gives the id, and the id goes into the mount request and the queries.
 */
#include "BenchMount.h"

#include "disccore/TvxControl.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace orvik::bench {

char MountInOneDrive(const ControlCall& control, const std::string& image) {
    std::uint32_t count = 1;
    TVX_DRIVE_LIST list = {};
    if (!control(IOCTL_TVX_SET_DRIVE_COUNT, &count, sizeof(count), &count, sizeof(count)) ||
        !control(IOCTL_TVX_LIST_DRIVES, nullptr, 0, &list, sizeof(list)) || list.DriveCount != 1)
        return 0;
    std::uint32_t id = list.DriveIds[0];
    // Room for the header, the name with its terminating zero and the slack; head carries this
    // whole length.
    std::vector<std::uint8_t> mount(TVX_MOUNT_DATA_OFFSET + image.size() + 1 +
                                    TVX_MOUNT_REQUEST_SLACK);
    TVX_MOUNT_REQUEST head = {static_cast<std::uint32_t>(mount.size()), id, TVX_MOUNT_FORM_NAME};
    std::memcpy(mount.data(), &head, sizeof(head));
    std::memcpy(mount.data() + TVX_MOUNT_DATA_OFFSET, image.c_str(), image.size() + 1);
    if (!control(IOCTL_TVX_MOUNT, mount.data(), static_cast<std::uint32_t>(mount.size()), nullptr,
                 0))
        return 0;
    // The letter comes from the mount point manager once the drive's volume arrived.
    for (int i = 0; i < 500; i++) {
        std::uint8_t reply[1024] = {};
        std::uint32_t size = sizeof(reply);
        // The reply buffer states its own size in its first four bytes.
        std::memcpy(reply, &size, sizeof(size));
        TVX_DRIVE_INFO info;
        if (!control(IOCTL_TVX_QUERY_DRIVE, &id, sizeof(id), reply, sizeof(reply)))
            return 0;
        std::memcpy(&info, reply, sizeof(info));
        if (info.DriveLetter != 0)
            return static_cast<char>(info.DriveLetter);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

} // namespace orvik::bench
