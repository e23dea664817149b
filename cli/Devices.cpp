// orvikctl devices: the CD/DVD drives a capture can read, as the capture's device layer
// lists them: the service's virtual drives by letter, then the computer's own drives.
#include "Cli.h"

#include "Cdc.h"
#include "user/User.h"
#include "wire/Wire.h"

#include <cstdio>

namespace orvik::cli {

// Lists the drives on stdout, as tab-separated lines or a JSON array, and keeps every notice on
// stderr. RunDevices first asks whether the service answers, then starts the device layer, reports
// the devices it skipped, copies its list and prints it. The layer is shut down only after the
// last path and name have been printed.
const char kDevicesUsage[] =
    "Usage: orvikctl devices [--json]\n"
    "\n"
    "Lists the CD/DVD drives a disc capture can read, one line each, fields separated\n"
    "by a tab: where the drive is (E: for a virtual drive of the service, the device\n"
    "file such as /dev/sr0 for a drive of this computer) and its name from the drive's\n"
    "identification. Virtual drives come first, in letter order. A drive of this\n"
    "computer that cannot be opened is named on stderr with the reason; reading one\n"
    "usually needs membership of the group that owns /dev/srN (often cdrom).\n"
    "Without the service only the computer's own drives are listed.\n"
    "\n"
    "Example: orvikctl devices --json\n";

int RunDevices(const Args& args) {
    const bool json = args.json;
    char version[64];
    std::uint16_t protocol = 0;
    // A service that does not answer is no failure: the notice goes out and the listing continues
    // with the computer's own drives. The version and protocol received are not used.
    if (!user::QueryServiceVersion(version, sizeof(version), &protocol))
        std::fprintf(stderr,
                     "orvikctl: the tvxbus service does not run for %s: its virtual drives are "
                     "not listed\n",
                     wire::StateDirectory().c_str());
    cdcStartup();
    for (const std::string& skipped : cdcSkippedDevices())
        std::fprintf(stderr, "orvikctl: %s\n", skipped.c_str());
    _Array<_CDC_CDROM_INFO> list;
    const bool copied = cdcCopyDeviceList(list);
    if (json)
        std::printf("[");
    // Each entry brings the line break before it, with a comma from the second on, so no comma
    // trails; an empty list prints "[]".
    for (std::size_t i = 0; i < list.Count(); ++i) {
        const std::string path = cdcDevicePath(list[i].Handle);
        if (json)
            std::printf("%s\n  {\"path\": %s, \"name\": %s}", i == 0 ? "" : ",",
                        JsonString(path.c_str()).c_str(), JsonString(list[i].Name).c_str());
        else
            std::printf("%s\t%s\n", path.c_str(), list[i].Name);
    }
    if (json)
        std::printf("%s]\n", list.Count() == 0 ? "" : "\n");
    cdcShutdown();
    // Tested last, so that the JSON array is closed and the device layer shut down on this path
    // too.
    if (!copied)
        return Fail(kExitFailure, "out of memory while listing the drives");
    return kExitOk;
}

} // namespace orvik::cli
