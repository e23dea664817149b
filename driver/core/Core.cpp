// Load and unload, the dispatch table, the worker thread, the two device extensions'
// initial state and the bus's remove count.
#include "core/Core.h"
#include "scsi/Scsi.h"

TVX_GLOBALS TvxGlobals;

namespace {

// The table of a driver loaded without the other layers.
constexpr TVX_HANDLERS kCoreAlone = {};

BOOLEAN IsDriveDevice(PDEVICE_OBJECT device) {
    return *(const UCHAR*)device->DeviceExtension != 0;
}

PTVX_BUS_EXTENSION BusOf(PDEVICE_OBJECT device) {
    return (PTVX_BUS_EXTENSION)device->DeviceExtension;
}

PTVX_DRIVE_EXTENSION DriveOf(PDEVICE_OBJECT device) {
    return (PTVX_DRIVE_EXTENSION)device->DeviceExtension;
}

// Completes with the status already in the request.
NTSTATUS CompleteAsIs(PIRP irp) {
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(PTVX_BUS_EXTENSION bus, PIRP irp) {
    if (!bus->LowerDevice)
        return CompleteAsIs(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->LowerDevice, irp);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    if (IsDriveDevice(device))
        return TvxCompleteRequest(irp, STATUS_SUCCESS, 0);
    PTVX_BUS_EXTENSION bus = BusOf(device);
    if (!TvxAcquireRemoveLock(bus))
        return TvxCompleteRequest(irp, STATUS_NO_SUCH_DEVICE, 0);
    InterlockedIncrement(&bus->OpenCount);
    NTSTATUS status = TvxCompleteRequest(irp, STATUS_SUCCESS, 0);
    TvxReleaseRemoveLock(bus);
    return status;
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    if (!IsDriveDevice(device))
        InterlockedDecrement(&BusOf(device)->OpenCount);
    return TvxCompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    if (IsDriveDevice(device))
        CancelDriveRequests(DriveOf(device));
    return TvxCompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    const TVX_HANDLERS& h = TvxHandlers();
    PDRIVER_DISPATCH handler = IsDriveDevice(device) ? h.DriveDeviceControl : h.BusDeviceControl;
    if (handler)
        return handler(device, irp);
    return TvxCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS DispatchScsi(PDEVICE_OBJECT device, PIRP irp) {
    if (IsDriveDevice(device))
        return QueueScsiRequest(DriveOf(device), irp);
    PTVX_BUS_EXTENSION bus = BusOf(device);
    if (!TvxAcquireRemoveLock(bus))
        return TvxCompleteRequest(irp, STATUS_NO_SUCH_DEVICE, 0);
    NTSTATUS status = TvxCompleteRequest(irp, STATUS_NOT_IMPLEMENTED, 0);
    TvxReleaseRemoveLock(bus);
    return status;
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    if (IsDriveDevice(device))
        return CompleteAsIs(irp);
    PTVX_BUS_EXTENSION bus = BusOf(device);
    if (!TvxAcquireRemoveLock(bus))
        return TvxCompleteRequest(irp, STATUS_DELETE_PENDING, 0);
    NTSTATUS status = PassDown(bus, irp);
    TvxReleaseRemoveLock(bus);
    return status;
}

// Power and Plug and Play go to the bus's or the drive's handler; without one the bus
// passes the request down and a drive completes it unchanged.
NTSTATUS DispatchTo(PDRIVER_DISPATCH busHandler, PDRIVER_DISPATCH driveHandler,
                    PDEVICE_OBJECT device, PIRP irp) {
    bool drive = IsDriveDevice(device);
    PDRIVER_DISPATCH handler = drive ? driveHandler : busHandler;
    if (handler)
        return handler(device, irp);
    if (drive)
        return CompleteAsIs(irp);
    return PassDown(BusOf(device), irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    return DispatchTo(TvxHandlers().BusPower, TvxHandlers().DrivePower, device, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    return DispatchTo(TvxHandlers().BusPnp, TvxHandlers().DrivePnp, device, irp);
}

void WorkerThread(PVOID) {
    for (;;) {
        KeWaitForSingleObject(&TvxGlobals.WorkerEvent, Executive, KernelMode, FALSE, nullptr);
        DrainScsiQueue();
        TvxRunWorkItems();
        if (ReadNoFence(&TvxGlobals.StopWorker))
            break;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

struct WdmLevel {
    UCHAR Minor;
    USHORT Version;
};

// Asked from the highest down; below 1.05 the version is 1.00.
constexpr WdmLevel kWdmLevels[] = {{0x30, 0x130}, {0x20, 0x120}, {0x10, 0x110}, {0x05, 0x105}};
constexpr USHORT kLegacyBelow = 0x110;

USHORT QueryWdmVersion() {
    for (const WdmLevel& level : kWdmLevels)
        if (IoIsWdmVersionAvailable(1, level.Minor))
            return level.Version;
    return 0x100;
}

[[nodiscard]] NTSTATUS CopyServiceKeyPath(PUNICODE_STRING registryPath) {
    if (!registryPath)
        return STATUS_SUCCESS;
    USHORT bytes = (USHORT)(registryPath->Length + 2);
    auto* buffer = (PWSTR)ExAllocatePoolZero(PagedPool, bytes, TVX_POOL_TAG);
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    TvxGlobals.ServiceKeyPath.Buffer = buffer;
    TvxGlobals.ServiceKeyPath.Length = 0;
    TvxGlobals.ServiceKeyPath.MaximumLength = bytes;
    RtlCopyUnicodeString(&TvxGlobals.ServiceKeyPath, registryPath);
    return STATUS_SUCCESS;
}

void FreeServiceKeyPath() {
    if (TvxGlobals.ServiceKeyPath.Buffer)
        ExFreePoolWithTag(TvxGlobals.ServiceKeyPath.Buffer, TVX_POOL_TAG);
    TvxGlobals.ServiceKeyPath.Buffer = nullptr;
    TvxGlobals.ServiceKeyPath.Length = 0;
    TvxGlobals.ServiceKeyPath.MaximumLength = 0;
}

[[nodiscard]] NTSTATUS StartWorker() {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS,
                                           TvxGlobals.LegacyPlatform ? nullptr : &attributes,
                                           nullptr, nullptr, WorkerThread, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&TvxGlobals.StopWorker, 1);
        KeSetEvent(&TvxGlobals.WorkerEvent, 0, FALSE);
        return status;
    }
    TvxGlobals.WorkerThread = thread;
    return STATUS_SUCCESS;
}

void InstallDispatchTable(PDRIVER_OBJECT driver) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchScsi;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    if (driver->DriverExtension)
        driver->DriverExtension->AddDevice = TvxHandlers().AddDevice;
    driver->DriverUnload = TvxUnload;
}

} // namespace

NTSTATUS TvxCompleteRequest(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS TvxCompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Information = information;
    return TvxCompleteRequest(irp, status);
}

NTSTATUS TvxLoadDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                       const TVX_HANDLERS* handlers) {
    RtlZeroMemory(&TvxGlobals, sizeof(TvxGlobals));
    TvxGlobals.Handlers = handlers;
    TvxGlobals.WdmVersion = QueryWdmVersion();
    TvxGlobals.LegacyPlatform = TvxGlobals.WdmVersion < kLegacyBelow;
    if (!TvxGlobals.LegacyPlatform) {
        NTSTATUS status = CopyServiceKeyPath(registryPath);
        if (!NT_SUCCESS(status))
            return status;
    }
    KeInitializeSpinLock(&TvxGlobals.SrbQueueLock);
    KeInitializeSpinLock(&TvxGlobals.WorkQueueLock);
    KeInitializeEvent(&TvxGlobals.WorkerEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&TvxGlobals.DrainEnded, SynchronizationEvent, FALSE);
    InitializeListHead(&TvxGlobals.SrbQueue);
    InitializeListHead(&TvxGlobals.WorkQueue);
    TvxGlobals.StopWorker = 0;
    NTSTATUS status = StartWorker();
    if (!NT_SUCCESS(status)) {
        FreeServiceKeyPath();
        return status;
    }
    InstallDispatchTable(driver);
    return STATUS_SUCCESS;
}

void TvxUnload(PDRIVER_OBJECT) {
    if (TvxGlobals.WorkerThread) {
        InterlockedExchange(&TvxGlobals.StopWorker, 1);
        KeSetEvent(&TvxGlobals.WorkerEvent, 0, FALSE);
        KeWaitForSingleObject(TvxGlobals.WorkerThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(TvxGlobals.WorkerThread);
        TvxGlobals.WorkerThread = nullptr;
    }
    // Nothing may stay behind: requests still queued are cancelled, work not run.
    CancelDriveRequests(nullptr);
    FlushWorkItems(nullptr);
    FreeServiceKeyPath();
}

const TVX_HANDLERS& TvxHandlers() {
    return TvxGlobals.Handlers ? *TvxGlobals.Handlers : kCoreAlone;
}

// ---------------------------------------------------------------------------
// Extensions

void TvxInitBusExtension(PTVX_BUS_EXTENSION bus, PDEVICE_OBJECT self, PDEVICE_OBJECT physical,
                         PDEVICE_OBJECT lower) {
    RtlZeroMemory(bus, sizeof(*bus));
    bus->IsDrive = 0;
    bus->Self = self;
    bus->PhysicalDevice = physical;
    bus->LowerDevice = lower;
    InitializeListHead(&bus->DriveList);
    ExInitializeFastMutex(&bus->DriveListLock);
    bus->OutstandingIo = 1;
    KeInitializeEvent(&bus->RemoveEvent, NotificationEvent, FALSE);
    bus->PnpState = TvxPnpNotStarted;
    bus->PreviousPnpState = TvxPnpNotStarted;
    bus->SystemPowerState = PowerSystemWorking;
    bus->DevicePowerState = PowerDeviceD3;
    bus->Capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    bus->Capabilities.Version = 1;
    RtlInitUnicodeString(&bus->ControlLinkName, ORVIK_WIDE("\\DosDevices\\tvxbus"));
}

void TvxInitDriveExtension(PTVX_DRIVE_EXTENSION drive, PDEVICE_OBJECT self,
                           PDEVICE_OBJECT busDevice, ULONG driveId, UCHAR targetId) {
    RtlZeroMemory(drive, sizeof(*drive));
    drive->IsDrive = 1;
    drive->Self = self;
    drive->Bus = busDevice;
    drive->PnpState = TvxPnpNotStarted;
    drive->PreviousPnpState = TvxPnpNotStarted;
    drive->SystemPowerState = PowerSystemWorking;
    drive->DevicePowerState = PowerDeviceD3;
    InitializeListHead(&drive->Link);
    drive->Present = 1;
    drive->DriveId = driveId;
    if (busDevice)
        drive->PortNumber = BusOf(busDevice)->ScsiPortNumber;
    drive->PathId = 0;
    drive->TargetId = targetId;
    drive->Lun = 0;
    InitEmulation(drive);
}

BOOLEAN TvxAcquireRemoveLock(PTVX_BUS_EXTENSION bus) {
    InterlockedIncrement(&bus->OutstandingIo);
    if (bus->PnpState == TvxPnpDeleted) {
        TvxReleaseRemoveLock(bus);
        return FALSE;
    }
    return TRUE;
}

void TvxReleaseRemoveLock(PTVX_BUS_EXTENSION bus) {
    if (InterlockedDecrement(&bus->OutstandingIo) == 0)
        KeSetEvent(&bus->RemoveEvent, 0, FALSE);
}

void TvxReleaseRemoveLockAndWait(PTVX_BUS_EXTENSION bus) {
    TvxReleaseRemoveLock(bus);
    KeWaitForSingleObject(&bus->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
