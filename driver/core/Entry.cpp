// The driver's entry: the one place that names the handlers of every layer. The core
// dispatches to them and the drive table calls them through this table (see TVX_HANDLERS).
#include "core/Core.h"

#include "bus/DeviceMap.h"
#include "bus/Letters.h"
#include "bus/Pnp.h"
#include "bus/Power.h"
#include "bus/SavedMounts.h"
#include "control/Control.h"

namespace {

constexpr TVX_HANDLERS kTvxbusHandlers = {
    AddDevice,                // bus/Pnp
    BusDeviceControl,         // control/
    DriveDeviceControl,       // control/
    BusPnp,                   // bus/Pnp
    DrivePnp,                 // bus/Pnp
    BusPower,                 // bus/Power
    DrivePower,               // bus/Power
    RegisterDriveInDeviceMap, // bus/DeviceMap
    SaveMountRecord,          // bus/SavedMounts
    QueryDriveLetter,         // bus/Letters
    FindCdRomNumber,          // bus/Letters
    ChangeLetterOfDrive,      // bus/Letters
};

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return TvxLoadDriver(driver, registryPath, &kTvxbusHandlers);
}
