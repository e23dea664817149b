// Mount point manager records and requests, as published. Names inside the records are
// 16-bit characters without terminators; offsets count bytes from the start of the record.
#pragma once

#include "kernel/Io.h"

#define MOUNTMGRCONTROLTYPE 0x0000006D
#define IOCTL_MOUNTMGR_CREATE_POINT 0x006DC000
#define IOCTL_MOUNTMGR_DELETE_POINTS 0x006DC004
#define IOCTL_MOUNTMGR_QUERY_POINTS 0x006D0008
#define MOUNTMGR_DEVICE_NAME u"\\Device\\MountPointManager"

typedef struct _MOUNTMGR_CREATE_POINT_INPUT {
    USHORT SymbolicLinkNameOffset;
    USHORT SymbolicLinkNameLength;
    USHORT DeviceNameOffset;
    USHORT DeviceNameLength;
} MOUNTMGR_CREATE_POINT_INPUT, *PMOUNTMGR_CREATE_POINT_INPUT;
static_assert(sizeof(MOUNTMGR_CREATE_POINT_INPUT) == 8);

typedef struct _MOUNTMGR_MOUNT_POINT {
    ULONG SymbolicLinkNameOffset;
    USHORT SymbolicLinkNameLength;
    USHORT Reserved1;
    ULONG UniqueIdOffset;
    USHORT UniqueIdLength;
    USHORT Reserved2;
    ULONG DeviceNameOffset;
    USHORT DeviceNameLength;
    USHORT Reserved3;
} MOUNTMGR_MOUNT_POINT, *PMOUNTMGR_MOUNT_POINT;
static_assert(sizeof(MOUNTMGR_MOUNT_POINT) == 24 &&
              offsetof(MOUNTMGR_MOUNT_POINT, UniqueIdOffset) == 8 &&
              offsetof(MOUNTMGR_MOUNT_POINT, DeviceNameOffset) == 16);

typedef struct _MOUNTMGR_MOUNT_POINTS {
    ULONG Size; // bytes needed for the whole answer
    ULONG NumberOfMountPoints;
    MOUNTMGR_MOUNT_POINT MountPoints[1];
} MOUNTMGR_MOUNT_POINTS, *PMOUNTMGR_MOUNT_POINTS;
static_assert(offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) == 8);

static_assert(IOCTL_MOUNTMGR_CREATE_POINT == CTL_CODE(MOUNTMGRCONTROLTYPE, 0, METHOD_BUFFERED,
                                                      FILE_READ_ACCESS | FILE_WRITE_ACCESS));
static_assert(IOCTL_MOUNTMGR_DELETE_POINTS == CTL_CODE(MOUNTMGRCONTROLTYPE, 1, METHOD_BUFFERED,
                                                       FILE_READ_ACCESS | FILE_WRITE_ACCESS));
static_assert(IOCTL_MOUNTMGR_QUERY_POINTS ==
              CTL_CODE(MOUNTMGRCONTROLTYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS));
