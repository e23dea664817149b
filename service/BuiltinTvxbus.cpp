// The drivers this service loads: tvxbus, under its service key. Its entry installs the
// handlers of every part of the driver, then runs the core's DriverEntry.
#include "Service.h"

NTSTATUS TvxDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace orvik::service {

namespace {

const BuiltinDriver kDrivers[] = {
    {"tvxbus", TvxDriverEntry},
};

} // namespace

const BuiltinDriver* BuiltinDrivers(size_t* count) {
    *count = sizeof(kDrivers) / sizeof(kDrivers[0]);
    return kDrivers;
}

} // namespace orvik::service
