// tvxbus core: the driver's global state, the bus and drive device extensions, the
// queue of SCSI requests drained one at a time, the work-item queue of the worker
// thread, and the per-drive gate that keeps a reader from being replaced while a
// command uses it.
#pragma once

#include "kernel/Kernel.h"

struct _TVX_IMAGE_READER;

// Every pool allocation of the driver carries this tag and is zeroed.
inline constexpr ULONG TVX_POOL_TAG = ORVIK_POOL_TAG("tvxb");

// Drives on the one bus (SCSI target ids 0..15).
inline constexpr ULONG TVX_MAX_DRIVES = 16;
// Length of a drive's feature-descriptor block (GET CONFIGURATION).
inline constexpr ULONG TVX_FEATURES_LENGTH = 96;

// Plug and Play states of a device (the state machine lives with the Plug and Play code).
enum TVX_PNP_STATE : ULONG {
    TvxPnpNotStarted = 0,
    TvxPnpStarted = 1,
    TvxPnpStopPending = 2,
    TvxPnpStopped = 3,
    TvxPnpRemovePending = 4,
    TvxPnpDeleted = 5,
    TvxPnpSurpriseRemovePending = 6,
};

// Medium states of a drive.
enum TVX_MEDIA_STATE : UCHAR {
    TvxMediaNone = 0,
    TvxMediaPresent = 1,
    TvxMediaTrayOpen = 2,
};

// Pending media events of a drive (GET EVENT STATUS NOTIFICATION event codes).
enum TVX_MEDIA_EVENT : UCHAR {
    TvxMediaEventNone = 0,
    TvxMediaEventNewMedium = 2,
    TvxMediaEventRemoval = 3,
};

// Extension of the bus device. Starts with IsDrive like the drive extension, so that
// every dispatch routine can tell the two apart by the first byte.
typedef struct _TVX_BUS_EXTENSION {
    UCHAR IsDrive; // always 0
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT PhysicalDevice;
    PDEVICE_OBJECT LowerDevice;
    LIST_ENTRY DriveList; // _TVX_DRIVE_EXTENSION.Link, in creation order
    FAST_MUTEX DriveListLock;
    LONG OutstandingIo; // remove count, starts at 1
    KEVENT RemoveEvent; // notification event, set when OutstandingIo reaches 0
    ULONG PnpState;
    ULONG PreviousPnpState;
    LONG SystemPowerState;
    ULONG DevicePowerState;
    DEVICE_CAPABILITIES Capabilities;
    PIRP PendingSystemPowerIrp;
    PIRP PendingDevicePowerIrp;
    UCHAR PowerDownHeld;
    LONG OpenCount;
    UCHAR ScsiPortNumber;
    UCHAR ScsiAliasNumber;
    UNICODE_STRING ControlLinkName;
    struct _TVX_DRIVE_EXTENSION* DriveTable[TVX_MAX_DRIVES];
} TVX_BUS_EXTENSION, *PTVX_BUS_EXTENSION;
static_assert(offsetof(TVX_BUS_EXTENSION, IsDrive) == 0);

// Extension of one drive device.
typedef struct _TVX_DRIVE_EXTENSION {
    UCHAR IsDrive; // always 1
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Bus;
    ULONG PnpState;
    ULONG PreviousPnpState;
    LONG SystemPowerState;
    ULONG DevicePowerState;
    LIST_ENTRY Link;
    UCHAR Present;
    UCHAR ReportedMissing;
    ULONG DriveId;
    UCHAR Features[TVX_FEATURES_LENGTH];
    ULONG FeaturesLength;
    UCHAR PreventRemoval;
    UCHAR PreventPersistent;
    UCHAR MediaState;
    UCHAR MediaEvent;
    UCHAR PowerEventPending;
    UCHAR PowerStatus;
    UCHAR RecoveryFlags;
    UCHAR RecoveryByte7;
    UCHAR ReadRetryCount;
    UCHAR WriteRetryCount;
    UCHAR IdleEnabled;
    UCHAR StandbyEnabled;
    ULONG IdleTimer;
    ULONG StandbyTimer;
    FAST_MUTEX DriveLock;
    struct _TVX_IMAGE_READER* Reader;
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR Claimed;
    LONG CommandsInProgress; // interlocked
    LONG ExclusiveHolders;   // interlocked
} TVX_DRIVE_EXTENSION, *PTVX_DRIVE_EXTENSION;
static_assert(offsetof(TVX_DRIVE_EXTENSION, IsDrive) == 0);

// One queued SCSI request (non-paged, tag "tvxb", zeroed).
typedef struct _TVX_SRB_ENTRY {
    PTVX_DRIVE_EXTENSION Drive;
    PIRP Irp;
    LIST_ENTRY Link;
} TVX_SRB_ENTRY, *PTVX_SRB_ENTRY;

typedef void TVX_WORK_ROUTINE(PDEVICE_OBJECT busDevice, PVOID context);
typedef TVX_WORK_ROUTINE* PTVX_WORK_ROUTINE;

// One piece of deferred work for the worker thread (non-paged, tag "tvxb", zeroed).
typedef struct _TVX_WORK_ITEM {
    PTVX_BUS_EXTENSION Bus;
    LIST_ENTRY Link;
    PTVX_WORK_ROUTINE Routine;
    PVOID Context;
    ULONG Value; // stored, not used by the routines
} TVX_WORK_ITEM, *PTVX_WORK_ITEM;

// The driver's global state: one instance, zero at load.
typedef struct _TVX_GLOBALS {
    UNICODE_STRING ServiceKeyPath;
    LONG NextDriveNumber;
    USHORT WdmVersion;
    UCHAR LegacyPlatform;
    KSPIN_LOCK SrbQueueLock;
    KEVENT WorkerEvent; // synchronization event
    LIST_ENTRY SrbQueue;
    KSPIN_LOCK WorkQueueLock;
    LIST_ENTRY WorkQueue;
    LONG StopWorker;
    PVOID WorkerThread;
    // 1 while some thread drains SrbQueue. A LONG so that test-and-set is one
    // interlocked step.
    LONG DrainBusy;
    // Set whenever DrainBusy is cleared (synchronization event): a pass-through waiting for
    // the exclusion starts at once instead of at its next 1 ms step.
    KEVENT DrainEnded;
    // The handlers of the other layers (TVX_HANDLERS below); null: the core alone.
    const struct _TVX_HANDLERS* Handlers;
} TVX_GLOBALS;

extern TVX_GLOBALS TvxGlobals;

// ---------------------------------------------------------------------------
// Load and unload

// The handlers of the other layers that the core dispatches to, and the services that the
// drive table and the control requests call: one constant table per driver, named in the
// driver's entry (core/Entry.cpp) and handed to TvxLoadDriver, so that no part fills
// another part's hooks at run time. Tests and fuzz targets load the core with tables of
// their own.
//
// A null entry leaves that part out. Dispatch: device control is refused with
// STATUS_INVALID_DEVICE_REQUEST; Plug and Play and power requests are passed down by the
// bus and completed as they stand by a drive. Services: a drive then has no saved mount, no
// device-map entry, no letter and no CD-ROM device number.
typedef struct _TVX_HANDLERS {
    PDRIVER_ADD_DEVICE AddDevice;
    PDRIVER_DISPATCH BusDeviceControl;
    PDRIVER_DISPATCH DriveDeviceControl;
    PDRIVER_DISPATCH BusPnp;
    PDRIVER_DISPATCH DrivePnp;
    PDRIVER_DISPATCH BusPower;
    PDRIVER_DISPATCH DrivePower;
    // Enters a new drive in the SCSI device map; with isNew also writes its empty saved
    // mount.
    void (*RegisterDriveInDeviceMap)(PTVX_DRIVE_EXTENSION drive, BOOLEAN isNew);
    // Records the drive's image (or none) for automount after every change of image.
    void (*SaveMountRecord)(PTVX_DRIVE_EXTENSION drive);
    // The drive's letter, 'A'..'Z', or 0 without one.
    UCHAR (*QueryDriveLetter)(PTVX_DRIVE_EXTENSION drive);
    // N of the drive's "\Device\CdRom%d", or -1 before the CD-ROM driver named it.
    LONG (*FindCdRomNumber)(PTVX_DRIVE_EXTENSION drive);
    // Removes the drive's current letter and assigns `letter` unless it is 0.
    NTSTATUS (*ChangeDriveLetter)(PTVX_DRIVE_EXTENSION drive, UCHAR letter);
} TVX_HANDLERS;

// The system's entry point: the core loaded with the handlers of every part of tvxbus.
extern "C" DRIVER_INITIALIZE DriverEntry;
// The core's part of loading: global state, the worker thread and the dispatch table
// routed to `handlers` (null: the core alone). The table must outlive the driver.
[[nodiscard]] NTSTATUS TvxLoadDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                                     const TVX_HANDLERS* handlers);
DRIVER_UNLOAD TvxUnload;
// The table the driver was loaded with (every entry null before a load).
const TVX_HANDLERS& TvxHandlers();

// Initial field values of the two extensions (the device objects exist already).
void TvxInitBusExtension(PTVX_BUS_EXTENSION bus, PDEVICE_OBJECT self, PDEVICE_OBJECT physical,
                         PDEVICE_OBJECT lower);
void TvxInitDriveExtension(PTVX_DRIVE_EXTENSION drive, PDEVICE_OBJECT self,
                           PDEVICE_OBJECT busDevice, ULONG driveId, UCHAR targetId);

// Completes a request with `status` (and `information`, where given) and answers the
// status.
NTSTATUS TvxCompleteRequest(PIRP irp, NTSTATUS status);
NTSTATUS TvxCompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// Remove count of the bus.
[[nodiscard]] BOOLEAN TvxAcquireRemoveLock(PTVX_BUS_EXTENSION bus);
void TvxReleaseRemoveLock(PTVX_BUS_EXTENSION bus);
void TvxReleaseRemoveLockAndWait(PTVX_BUS_EXTENSION bus);

// ---------------------------------------------------------------------------
// Queues

NTSTATUS QueueScsiRequest(PTVX_DRIVE_EXTENSION drive, PIRP irp);
void DrainScsiQueue();
DRIVER_CANCEL CancelQueuedRequest;
void CancelDriveRequests(PTVX_DRIVE_EXTENSION drive); // null: every drive
void QueueWorkItem(PTVX_BUS_EXTENSION bus, PTVX_WORK_ROUTINE routine, ULONG value, PVOID context);
void FlushWorkItems(PTVX_BUS_EXTENSION bus); // null: every bus
// Runs and frees every queued work item (the worker thread).
void TvxRunWorkItems();

// Exclusion with the drain for commands run outside the queue (pass-through): waits until
// no drain runs (woken when one ends, and looking again at least every 1 ms) and holds it
// off; the release wakes the worker when requests were queued meanwhile.
void TvxAcquireDrainExclusion();
void TvxReleaseDrainExclusion();

// ---------------------------------------------------------------------------
// Per-drive gate

void BeginExclusive(PTVX_DRIVE_EXTENSION drive);
void EndExclusive(PTVX_DRIVE_EXTENSION drive);
void TvxCommandEnter(PTVX_DRIVE_EXTENSION drive);
void TvxCommandExit(PTVX_DRIVE_EXTENSION drive);
