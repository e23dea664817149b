// Sizes and offsets of the records that cross a boundary of the driver: what a caller of
// pass-through, the class driver above each drive and the mount point manager exchange
// with it. The same checks are compiled against our kernel layer (tests/driver) and
// against the platform's own kernel headers (the build of tvxbus.sys), so the two agree.
// The control records between the manager and the driver carry their checks in
// disccore/TvxControl.h, which both builds compile with the driver.
#include "kernel/Kernel.h"

#include <cstddef>

#define LAYOUT(type, size) static_assert(sizeof(type) == (size), #type)
#define AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

// Pass-through from a 64-bit caller and from a 32-bit one.
LAYOUT(SCSI_PASS_THROUGH, 56);
AT(SCSI_PASS_THROUGH, ScsiStatus, 2);
AT(SCSI_PASS_THROUGH, CdbLength, 6);
AT(SCSI_PASS_THROUGH, SenseInfoLength, 7);
AT(SCSI_PASS_THROUGH, DataIn, 8);
AT(SCSI_PASS_THROUGH, DataTransferLength, 12);
AT(SCSI_PASS_THROUGH, TimeOutValue, 16);
AT(SCSI_PASS_THROUGH, DataBufferOffset, 24);
AT(SCSI_PASS_THROUGH, SenseInfoOffset, 32);
AT(SCSI_PASS_THROUGH, Cdb, 36);
LAYOUT(SCSI_PASS_THROUGH_DIRECT, 56);
AT(SCSI_PASS_THROUGH_DIRECT, DataTransferLength, 12);
AT(SCSI_PASS_THROUGH_DIRECT, DataBuffer, 24);
AT(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset, 32);
AT(SCSI_PASS_THROUGH_DIRECT, Cdb, 36);
LAYOUT(SCSI_PASS_THROUGH32, 44);
AT(SCSI_PASS_THROUGH32, DataBufferOffset, 20);
AT(SCSI_PASS_THROUGH32, SenseInfoOffset, 24);
AT(SCSI_PASS_THROUGH32, Cdb, 28);
// The driver reads both 32-bit forms through SCSI_PASS_THROUGH32: the direct form differs
// only in the meaning of its fifth word (a 32-bit address), and the toolchain's headers
// declare that word as a full pointer (the compiler has no 32-bit pointer qualifier).

// Fixed-format sense data.
LAYOUT(SENSE_DATA, 18);
AT(SENSE_DATA, SegmentNumber, 1);
AT(SENSE_DATA, Information, 3);
AT(SENSE_DATA, AdditionalSenseLength, 7);
AT(SENSE_DATA, CommandSpecificInformation, 8);
AT(SENSE_DATA, AdditionalSenseCode, 12);
AT(SENSE_DATA, AdditionalSenseCodeQualifier, 13);
AT(SENSE_DATA, FieldReplaceableUnitCode, 14);
AT(SENSE_DATA, SenseKeySpecific, 15);

// The request block the class driver sends each drive.
LAYOUT(SCSI_REQUEST_BLOCK, 88);
AT(SCSI_REQUEST_BLOCK, Function, 2);
AT(SCSI_REQUEST_BLOCK, SrbStatus, 3);
AT(SCSI_REQUEST_BLOCK, ScsiStatus, 4);
AT(SCSI_REQUEST_BLOCK, CdbLength, 10);
AT(SCSI_REQUEST_BLOCK, SenseInfoBufferLength, 11);
AT(SCSI_REQUEST_BLOCK, SrbFlags, 12);
AT(SCSI_REQUEST_BLOCK, DataTransferLength, 16);
AT(SCSI_REQUEST_BLOCK, TimeOutValue, 20);
AT(SCSI_REQUEST_BLOCK, DataBuffer, 24);
AT(SCSI_REQUEST_BLOCK, SenseInfoBuffer, 32);
AT(SCSI_REQUEST_BLOCK, OriginalRequest, 48);
AT(SCSI_REQUEST_BLOCK, Cdb, 72);

// Adapter requests' replies.
LAYOUT(IO_SCSI_CAPABILITIES, 24);
AT(IO_SCSI_CAPABILITIES, AlignmentMask, 16);
AT(IO_SCSI_CAPABILITIES, TaggedQueuing, 20);
LAYOUT(SCSI_ADDRESS, 8);
AT(SCSI_ADDRESS, PortNumber, 4);
AT(SCSI_ADDRESS, Lun, 7);
LAYOUT(SCSI_ADAPTER_BUS_INFO, 12);
AT(SCSI_ADAPTER_BUS_INFO, BusData, 4);
AT(SCSI_INQUIRY_DATA, InquiryDataLength, 4);
AT(SCSI_INQUIRY_DATA, NextInquiryDataOffset, 8);
AT(SCSI_INQUIRY_DATA, InquiryData, 12);
LAYOUT(STORAGE_PROPERTY_QUERY, 12);
AT(STORAGE_PROPERTY_QUERY, QueryType, 4);
LAYOUT(STORAGE_DESCRIPTOR_HEADER, 8);
LAYOUT(STORAGE_ADAPTER_DESCRIPTOR, 32);
AT(STORAGE_ADAPTER_DESCRIPTOR, AdapterUsesPio, 20);
AT(STORAGE_ADAPTER_DESCRIPTOR, BusType, 24);
AT(STORAGE_ADAPTER_DESCRIPTOR, BusMajorVersion, 26);
LAYOUT(STORAGE_DEVICE_DESCRIPTOR, 40);
AT(STORAGE_DEVICE_DESCRIPTOR, RemovableMedia, 10);
AT(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset, 12);
AT(STORAGE_DEVICE_DESCRIPTOR, BusType, 28);
AT(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties, 36);
LAYOUT(STORAGE_HOTPLUG_INFO, 8);
AT(STORAGE_HOTPLUG_INFO, MediaRemovable, 4);
AT(STORAGE_HOTPLUG_INFO, DeviceHotplug, 6);

// The mount point manager's requests.
LAYOUT(MOUNTMGR_CREATE_POINT_INPUT, 8);
AT(MOUNTMGR_CREATE_POINT_INPUT, SymbolicLinkNameLength, 2);
AT(MOUNTMGR_CREATE_POINT_INPUT, DeviceNameOffset, 4);
AT(MOUNTMGR_CREATE_POINT_INPUT, DeviceNameLength, 6);
LAYOUT(MOUNTMGR_MOUNT_POINT, 24);
AT(MOUNTMGR_MOUNT_POINT, SymbolicLinkNameLength, 4);
AT(MOUNTMGR_MOUNT_POINT, UniqueIdOffset, 8);
AT(MOUNTMGR_MOUNT_POINT, UniqueIdLength, 12);
AT(MOUNTMGR_MOUNT_POINT, DeviceNameOffset, 16);
AT(MOUNTMGR_MOUNT_POINT, DeviceNameLength, 20);
LAYOUT(MOUNTMGR_MOUNT_POINTS, 32);
AT(MOUNTMGR_MOUNT_POINTS, NumberOfMountPoints, 4);
AT(MOUNTMGR_MOUNT_POINTS, MountPoints, 8);

// Counted strings and registry value replies, as the driver reads and writes them.
LAYOUT(UNICODE_STRING, 16);
AT(UNICODE_STRING, MaximumLength, 2);
AT(UNICODE_STRING, Buffer, 8);
LAYOUT(WCHAR, 2);
AT(KEY_VALUE_PARTIAL_INFORMATION, Type, 4);
AT(KEY_VALUE_PARTIAL_INFORMATION, DataLength, 8);
AT(KEY_VALUE_PARTIAL_INFORMATION, Data, 12);
