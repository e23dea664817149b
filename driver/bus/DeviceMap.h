// The SCSI device map entries of the bus and its drives (volatile keys under the machine's
// hardware device map).
#pragma once

#include "core/Core.h"

// Enters the drive in the device map: the target key and its logical-unit key with the
// Type, DeviceType, Identifier and InquiryData values. With isNew also writes the drive's
// empty saved mount. Registry failures are ignored.
void RegisterDriveInDeviceMap(PTVX_DRIVE_EXTENSION drive, BOOLEAN isNew);
// Deletes the drive's logical-unit key, its target key and its saved mount value.
void UnregisterDrive(PTVX_DRIVE_EXTENSION drive);
// The adapter's port key (with its Driver value), bus key and initiator key; any earlier
// entries of the same port are removed first.
void RegisterAdapter(PTVX_BUS_EXTENSION bus);
void UnregisterAdapter(PTVX_BUS_EXTENSION bus);
