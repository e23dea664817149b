// The drivers this service loads: tvxbus, under its service key, through its entry point
// (the core loaded with the handlers of every part of the driver).
#include "Service.h"

// tvxbus's entry point, with C linkage as the platform enters a driver's image.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace orvik::service {

namespace {

const BuiltinDriver kDrivers[] = {
    {"tvxbus", DriverEntry},
};

} // namespace

const BuiltinDriver* BuiltinDrivers(size_t* count) {
    *count = sizeof(kDrivers) / sizeof(kDrivers[0]);
    return kDrivers;
}

} // namespace orvik::service
