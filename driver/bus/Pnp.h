// Plug and Play: the bus device the system adds (the virtual SCSI adapter), the child
// device of each drive reported as the bus's relations, and the requests of both. The
// system's CD-ROM class driver attaches to each child as to a SCSI CD-ROM.
#pragma once

#include "core/Core.h"

// Creates the bus device "\Device\tvxbus" with its control link "\DosDevices\tvxbus", the
// first free "\Device\ScsiPort%d" and "\??\Scsi%d:" links, and attaches it to the physical
// device's stack.
DRIVER_ADD_DEVICE AddDevice;
// The Plug and Play dispatch of the bus device and of a drive device.
DRIVER_DISPATCH BusPnp;
DRIVER_DISPATCH DrivePnp;
// Identifiers and texts a drive reports.
inline constexpr WCHAR TVX_DRIVE_DEVICE_ID[] =
    ORVIK_WIDE("SCSI\\CdRom&Ven_OrvikISO&Prod_Virtual_DVD-ROM&Rev_1.0A");
inline constexpr WCHAR TVX_DRIVE_DESCRIPTION[] = ORVIK_WIDE("OrvikISO Virtual DVD-ROM");
