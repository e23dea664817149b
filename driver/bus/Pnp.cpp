// Plug and Play of the bus and its drives: adding the bus device, starting it (the saved
// drives come back then), bus relations, the drives' identifiers, forwarding of a drive's
// requests to the bus's stack, and removal of either.
#include "bus/Pnp.h"

#include "bus/DeviceMap.h"
#include "bus/DriveTable.h"
#include "bus/Letters.h"
#include "bus/Power.h"
#include "bus/SavedMounts.h"

namespace {

constexpr WCHAR kBusDeviceName[] = ORVIK_WIDE("\\Device\\tvxbus");
constexpr WCHAR kScsiPortFormat[] = ORVIK_WIDE("\\Device\\ScsiPort%d");
constexpr WCHAR kScsiAliasFormat[] = ORVIK_WIDE("\\??\\Scsi%d:");
// Link numbers tried before giving up (the numbers are kept in a byte).
constexpr ULONG kMaxLinkNumber = 255;
constexpr ULONG kLinkChars = 32;
constexpr ULONG kTextChars = 64;

constexpr PCWSTR kHardwareIds[] = {
    ORVIK_WIDE("SCSI\\CdRom&Ven_OrvikISO&Prod_Virtual_DVD-ROM&Rev_1.0A"),
    ORVIK_WIDE("SCSI\\CdRom&Ven_OrvikISO&Prod_Virtual_DVD-ROM"),
    ORVIK_WIDE("SCSI\\CdRom&Ven_OrvikISO"),
    ORVIK_WIDE("Ven_OrvikISO&Prod_Virtual_DVD-ROM&Rev_1.0A"),
    ORVIK_WIDE("GenCdRom"),
};
constexpr PCWSTR kCompatibleIds[] = {ORVIK_WIDE("SCSI\\CdRom"), ORVIK_WIDE("SCSI\\RAW")};
constexpr PCWSTR kDeviceId[] = {TVX_DRIVE_DEVICE_ID};

PTVX_BUS_EXTENSION BusOf(PDEVICE_OBJECT device) {
    return (PTVX_BUS_EXTENSION)device->DeviceExtension;
}

PTVX_DRIVE_EXTENSION DriveOfLink(PLIST_ENTRY link) {
    return CONTAINING_RECORD(link, TVX_DRIVE_EXTENSION, Link);
}

NTSTATUS CompleteAndRelease(PTVX_BUS_EXTENSION bus, PIRP irp, NTSTATUS status) {
    TvxCompleteRequest(irp, status);
    TvxReleaseRemoveLock(bus);
    return status;
}

NTSTATUS PassDownAndRelease(PTVX_BUS_EXTENSION bus, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(bus->LowerDevice, irp);
    TvxReleaseRemoveLock(bus);
    return status;
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down the bus's stack and waits until it comes back; answers its status.
NTSTATUS PassDownAndWait(PTVX_BUS_EXTENSION bus, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(bus->LowerDevice, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

void ReportDeviceState(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    PoSetPowerState(device, DevicePowerState, power);
}

ULONG NextDriveId() {
    return (ULONG)InterlockedIncrement(&TvxGlobals.NextDriveNumber) - 1;
}

// ---------------------------------------------------------------------------
// Links of the bus device

struct LinkName {
    WCHAR Text[kLinkChars];
    UNICODE_STRING Name;
};

void MakeLinkName(PCWSTR format, ULONG number, LinkName* link) {
    if (!NT_SUCCESS(RtlStringCbPrintfW(link->Text, sizeof(link->Text), format, (int)number)))
        link->Text[0] = 0;
    RtlInitUnicodeString(&link->Name, link->Text);
}

// The first number whose link can be made, counting up past names already taken. Another
// failure leaves the link out; the number reached is answered all the same.
UCHAR CreateNumberedLink(PCWSTR format, PUNICODE_STRING target) {
    ULONG n = 0;
    for (; n <= kMaxLinkNumber; n++) {
        LinkName link;
        MakeLinkName(format, n, &link);
        NTSTATUS status = IoCreateSymbolicLink(&link.Name, target);
        if (NT_SUCCESS(status))
            break;
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            n++;
            break;
        }
    }
    return (UCHAR)(n > kMaxLinkNumber ? kMaxLinkNumber : n);
}

void DeleteNumberedLink(PCWSTR format, ULONG number) {
    LinkName link;
    MakeLinkName(format, number, &link);
    (void)IoDeleteSymbolicLink(&link.Name);
}

LONG volatile* ScsiPortCount() {
    return (LONG volatile*)&IoGetConfigurationInformation()->ScsiPortCount;
}

// ---------------------------------------------------------------------------
// Bus start

// Asks the bus's own stack for its capabilities into bus->Capabilities.
NTSTATUS QueryBusCapabilities(PTVX_BUS_EXTENSION bus) {
    PDEVICE_CAPABILITIES caps = &bus->Capabilities;
    RtlZeroMemory(caps, sizeof(*caps));
    caps->Size = sizeof(DEVICE_CAPABILITIES);
    caps->Version = 1;
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(bus->Self);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &ioStatus);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    s->Parameters.DeviceCapabilities.Capabilities = caps;
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    ObDereferenceObject(top);
    return status;
}

NTSTATUS StartBus(PTVX_BUS_EXTENSION bus, PIRP irp) {
    NTSTATUS status = PassDownAndWait(bus, irp);
    if (!NT_SUCCESS(status))
        return CompleteAndRelease(bus, irp, status);
    bus->DevicePowerState = PowerDeviceD0;
    ReportDeviceState(bus->Self, PowerDeviceD0);
    status = QueryBusCapabilities(bus);
    if (!NT_SUCCESS(status))
        return CompleteAndRelease(bus, irp, status);
    bus->PnpState = TvxPnpStarted;
    RegisterAdapter(bus);
    if (!RestoreSavedDrives(bus))
        (void)CreateDrive(bus, NextDriveId());
    return CompleteAndRelease(bus, irp, STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Bus requests

NTSTATUS CancelQuery(PTVX_BUS_EXTENSION bus, PIRP irp, ULONG pendingState) {
    NTSTATUS status = STATUS_SUCCESS;
    if (bus->PnpState == pendingState) {
        status = PassDownAndWait(bus, irp);
        bus->PnpState = bus->PreviousPnpState;
    }
    return CompleteAndRelease(bus, irp, status);
}

NTSTATUS EnterState(PTVX_BUS_EXTENSION bus, PIRP irp, ULONG state, BOOLEAN remember) {
    if (remember)
        bus->PreviousPnpState = bus->PnpState;
    bus->PnpState = state;
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDownAndRelease(bus, irp);
}

NTSTATUS BusCapabilities(PTVX_BUS_EXTENSION bus, PIRP irp) {
    PDEVICE_CAPABILITIES caps =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (!caps || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
        return CompleteAndRelease(bus, irp, STATUS_SUCCESS);
    NTSTATUS status = PassDownAndWait(bus, irp);
    caps->UINumber = 0xFFFFFFFF;
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 0;
    caps->UniqueID = 0;
    caps->SilentInstall = 0;
    caps->WakeFromD0 = 0;
    caps->WakeFromD1 = 0;
    caps->WakeFromD2 = 0;
    caps->WakeFromD3 = 0;
    caps->HardwareDisabled = 0;
    caps->EjectSupported = 1;
    caps->RawDeviceOK = 1;
    caps->SurpriseRemovalOK = 1;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    caps->D1Latency = 0;
    caps->D2Latency = 0;
    caps->D3Latency = 0;
    return CompleteAndRelease(bus, irp, status);
}

NTSTATUS BusRelationsReply(PTVX_BUS_EXTENSION bus, PIRP irp) {
    auto* old = (PDEVICE_RELATIONS)irp->IoStatus.Information;
    ExAcquireFastMutex(&bus->DriveListLock);
    ULONG present = 0;
    for (PLIST_ENTRY e = bus->DriveList.Flink; e != &bus->DriveList; e = e->Flink)
        present += DriveOfLink(e)->Present != 0;
    if (old && !present) {
        ExReleaseFastMutex(&bus->DriveListLock);
        return PassDownAndRelease(bus, irp);
    }
    ULONG oldCount = old ? old->Count : 0;
    ULONG total = oldCount + present;
    SIZE_T bytes =
        offsetof(DEVICE_RELATIONS, Objects) + (total ? total : 1) * sizeof(PDEVICE_OBJECT);
    auto* list = (PDEVICE_RELATIONS)ExAllocatePoolZero(PagedPool, bytes, TVX_POOL_TAG);
    if (!list) {
        ExReleaseFastMutex(&bus->DriveListLock);
        return CompleteAndRelease(bus, irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    if (oldCount)
        RtlCopyMemory(list->Objects, old->Objects, oldCount * sizeof(PDEVICE_OBJECT));
    list->Count = oldCount;
    for (PLIST_ENTRY e = bus->DriveList.Flink; e != &bus->DriveList; e = e->Flink) {
        PTVX_DRIVE_EXTENSION drive = DriveOfLink(e);
        if (!drive->Present) {
            drive->ReportedMissing = 1;
            continue;
        }
        list->Objects[list->Count++] = drive->Self;
        ObReferenceObject(drive->Self);
    }
    ExReleaseFastMutex(&bus->DriveListLock);
    if (old)
        ExFreePool(old);
    irp->IoStatus.Information = (ULONG_PTR)list;
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDownAndRelease(bus, irp);
}

NTSTATUS BusRelationsQuery(PTVX_BUS_EXTENSION bus, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != BusRelations)
        return PassDownAndRelease(bus, irp);
    return BusRelationsReply(bus, irp);
}

// Clears the drive's slot when it still points at the drive (DriveListLock held).
void ForgetSlot(PTVX_BUS_EXTENSION bus, PTVX_DRIVE_EXTENSION drive) {
    if (drive->TargetId < TVX_MAX_DRIVES && bus->DriveTable[drive->TargetId] == drive)
        bus->DriveTable[drive->TargetId] = nullptr;
}

NTSTATUS BusSurpriseRemoval(PTVX_BUS_EXTENSION bus, PIRP irp) {
    UnregisterAdapter(bus);
    bus->PnpState = TvxPnpSurpriseRemovePending;
    ExAcquireFastMutex(&bus->DriveListLock);
    while (!IsListEmpty(&bus->DriveList)) {
        PTVX_DRIVE_EXTENSION drive = DriveOfLink(RemoveHeadList(&bus->DriveList));
        InitializeListHead(&drive->Link);
        // The drive deletes itself later without its bus: its slot must not keep pointing
        // at it, or a later control request would read a deleted drive.
        ForgetSlot(bus, drive);
        drive->Bus = nullptr;
        drive->ReportedMissing = 1;
    }
    ExReleaseFastMutex(&bus->DriveListLock);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDownAndRelease(bus, irp);
}

// Releases a drive's image under the gate and its lock, without a saved-mount change.
void DropImage(PTVX_DRIVE_EXTENSION drive) {
    BeginExclusive(drive);
    ExAcquireFastMutex(&drive->DriveLock);
    PTVX_IMAGE_READER reader = drive->Reader;
    drive->Reader = nullptr;
    ExReleaseFastMutex(&drive->DriveLock);
    EndExclusive(drive);
    DestroyReader(reader);
}

// Everything a drive owns, then its device (no lock held).
void DeleteDrive(PTVX_DRIVE_EXTENSION drive) {
    UnregisterDrive(drive);
    CancelDriveRequests(drive);
    DropImage(drive);
    IoDeleteDevice(drive->Self);
}

NTSTATUS RemoveBus(PTVX_BUS_EXTENSION bus, PIRP irp) {
    bus->PnpState = TvxPnpDeleted;
    TvxReleaseRemoveLock(bus);
    TvxReleaseRemoveLockAndWait(bus);
    LIST_ENTRY doomed;
    InitializeListHead(&doomed);
    ExAcquireFastMutex(&bus->DriveListLock);
    while (!IsListEmpty(&bus->DriveList)) {
        PTVX_DRIVE_EXTENSION drive = DriveOfLink(RemoveHeadList(&bus->DriveList));
        InitializeListHead(&drive->Link);
        ForgetSlot(bus, drive);
        if (drive->PnpState == TvxPnpSurpriseRemovePending) {
            // Deletes itself with its own remove request.
            drive->Bus = nullptr;
            drive->ReportedMissing = 1;
            continue;
        }
        InsertTailList(&doomed, &drive->Link);
    }
    ExReleaseFastMutex(&bus->DriveListLock);
    while (!IsListEmpty(&doomed))
        DeleteDrive(DriveOfLink(RemoveHeadList(&doomed)));
    UnregisterAdapter(bus);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(bus->LowerDevice, irp);
    IoDetachDevice(bus->LowerDevice);
    (void)IoDeleteSymbolicLink(&bus->ControlLinkName);
    DeleteNumberedLink(kScsiPortFormat, bus->ScsiPortNumber);
    DeleteNumberedLink(kScsiAliasFormat, bus->ScsiAliasNumber);
    InterlockedDecrement(ScsiPortCount());
    FlushWorkItems(bus);
    IoDeleteDevice(bus->Self);
    return status;
}

// ---------------------------------------------------------------------------
// Drive identifiers and texts

// A NUL-terminated list of NUL-terminated strings in paged pool; null without memory.
PWSTR MultiString(const PCWSTR* strings, ULONG count) {
    SIZE_T chars = 1;
    for (ULONG i = 0; i < count; i++)
        chars += wcslen(strings[i]) + 1;
    auto* out = (PWSTR)ExAllocatePoolZero(PagedPool, chars * sizeof(WCHAR), TVX_POOL_TAG);
    if (!out)
        return nullptr;
    PWSTR at = out;
    for (ULONG i = 0; i < count; i++) {
        SIZE_T n = wcslen(strings[i]);
        RtlCopyMemory(at, strings[i], n * sizeof(WCHAR));
        at += n + 1;
    }
    return out;
}

// One formatted string in paged pool.
PWSTR FormattedText(PCWSTR format, ULONG a, ULONG b, ULONG c) {
    auto* out = (PWSTR)ExAllocatePoolZero(PagedPool, kTextChars * sizeof(WCHAR), TVX_POOL_TAG);
    if (!out)
        return nullptr;
    if (!NT_SUCCESS(RtlStringCbPrintfW(out, kTextChars * sizeof(WCHAR), format, a, b, c)))
        out[0] = 0;
    return out;
}

PWSTR DescriptionText(ULONG targetId) {
    auto* out = (PWSTR)ExAllocatePoolZero(PagedPool, kTextChars * sizeof(WCHAR), TVX_POOL_TAG);
    if (!out)
        return nullptr;
    if (!NT_SUCCESS(RtlStringCbPrintfW(out, kTextChars * sizeof(WCHAR), ORVIK_WIDE("%ws%04d"),
                                       TVX_DRIVE_DESCRIPTION, (int)targetId)))
        out[0] = 0;
    return out;
}

// Builds the answer to a query id; FALSE for the id types a drive does not answer.
BOOLEAN IdAnswer(PTVX_DRIVE_EXTENSION drive, BUS_QUERY_ID_TYPE type, PWSTR* answer) {
    switch (type) {
    case BusQueryDeviceID:
        *answer = MultiString(kDeviceId, 1);
        return TRUE;
    case BusQueryHardwareIDs:
        *answer = MultiString(kHardwareIds, sizeof(kHardwareIds) / sizeof(kHardwareIds[0]));
        return TRUE;
    case BusQueryCompatibleIDs:
        *answer = MultiString(kCompatibleIds, sizeof(kCompatibleIds) / sizeof(kCompatibleIds[0]));
        return TRUE;
    case BusQueryInstanceID:
        *answer = FormattedText(ORVIK_WIDE("%04d"), drive->TargetId, 0, 0);
        return TRUE;
    case BusQueryDeviceSerialNumber:
    case BusQueryContainerID:
        return FALSE;
    }
    return FALSE;
}

BOOLEAN TextAnswer(PTVX_DRIVE_EXTENSION drive, DEVICE_TEXT_TYPE type, PWSTR* answer) {
    switch (type) {
    case DeviceTextDescription:
        *answer = DescriptionText(drive->TargetId);
        return TRUE;
    case DeviceTextLocationInformation:
        *answer = FormattedText(ORVIK_WIDE("Bus Number %u, Target ID %u, LUN %u"), drive->PathId,
                                drive->TargetId, drive->Lun);
        return TRUE;
    }
    return FALSE;
}

// Stores a built answer in the request; other types keep the request's status.
NTSTATUS StringReply(PIRP irp, BOOLEAN ours, PWSTR answer) {
    if (!ours)
        return irp->IoStatus.Status;
    if (!answer)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = (ULONG_PTR)answer;
    return STATUS_SUCCESS;
}

NTSTATUS DriveQueryId(PTVX_DRIVE_EXTENSION drive, PIRP irp) {
    PWSTR answer = nullptr;
    BOOLEAN ours =
        IdAnswer(drive, IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType, &answer);
    return StringReply(irp, ours, answer);
}

// A text only when the request carries none yet.
NTSTATUS DriveQueryText(PTVX_DRIVE_EXTENSION drive, PIRP irp) {
    if (irp->IoStatus.Information)
        return irp->IoStatus.Status;
    PWSTR answer = nullptr;
    BOOLEAN ours = TextAnswer(
        drive, IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType,
        &answer);
    return StringReply(irp, ours, answer);
}

NTSTATUS DriveTargetRelation(PTVX_DRIVE_EXTENSION drive, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type !=
        TargetDeviceRelation)
        return irp->IoStatus.Status;
    auto* list =
        (PDEVICE_RELATIONS)ExAllocatePoolZero(PagedPool, sizeof(DEVICE_RELATIONS), TVX_POOL_TAG);
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    list->Count = 1;
    list->Objects[0] = drive->Self;
    ObReferenceObject(drive->Self);
    irp->IoStatus.Information = (ULONG_PTR)list;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Forwarding a drive's request to the bus's stack

// How an answer of STATUS_NOT_SUPPORTED from the bus's stack is taken.
enum TVX_FORWARD_KIND : ULONG {
    TvxForwardKeepStatus = 0, // the drive's request keeps its status
    TvxForwardFail = 1,       // the drive's request fails with STATUS_UNSUCCESSFUL
};

void TakeAnswer(PIRP drivesIrp, PIRP answer, ULONG kind) {
    if (answer->IoStatus.Status != STATUS_NOT_SUPPORTED) {
        drivesIrp->IoStatus = answer->IoStatus;
        return;
    }
    if (kind == TvxForwardFail)
        drivesIrp->IoStatus.Status = STATUS_UNSUCCESSFUL;
}

NTSTATUS ForwardDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
    PIO_STACK_LOCATION first = IoGetCurrentIrpStackLocation(irp);
    auto drivesIrp = (PIRP)first->Parameters.Others.Argument1;
    TakeAnswer(drivesIrp, irp, (ULONG)(ULONG_PTR)first->Parameters.Others.Argument2);
    ObDereferenceObject(first->DeviceObject);
    IoFreeIrp(irp);
    IoCompleteRequest(drivesIrp, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardToBus(PTVX_DRIVE_EXTENSION drive, PIRP irp, ULONG kind) {
    PDEVICE_OBJECT busDevice = drive->Bus;
    if (!busDevice) {
        if (kind == TvxForwardFail)
            irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(busDevice);
    PIRP forwarded = IoAllocateIrp((CHAR)(top->StackSize + 1), FALSE);
    if (!forwarded) {
        ObDereferenceObject(top);
        irp->IoStatus.Information = 0;
        return TvxCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // The first location keeps the target and the drive's request for the completion.
    IoSetNextIrpStackLocation(forwarded);
    PIO_STACK_LOCATION first = IoGetCurrentIrpStackLocation(forwarded);
    first->DeviceObject = top;
    first->Parameters.Others.Argument1 = irp;
    first->Parameters.Others.Argument2 = (PVOID)(ULONG_PTR)kind;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(forwarded);
    RtlCopyMemory(next, IoGetCurrentIrpStackLocation(irp),
                  offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
    forwarded->IoStatus = irp->IoStatus;
    IoSetCompletionRoutine(forwarded, ForwardDone, nullptr, TRUE, TRUE, TRUE);
    IoMarkIrpPending(irp);
    (void)IoCallDriver(top, forwarded);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// Drive requests

void UnlinkFromBus(PTVX_DRIVE_EXTENSION drive) {
    if (!drive->Bus)
        return;
    PTVX_BUS_EXTENSION bus = BusOf(drive->Bus);
    ExAcquireFastMutex(&bus->DriveListLock);
    ForgetSlot(bus, drive);
    RemoveEntryList(&drive->Link);
    InitializeListHead(&drive->Link);
    ExReleaseFastMutex(&bus->DriveListLock);
}

NTSTATUS RemoveDriveDevice(PTVX_DRIVE_EXTENSION drive, PIRP irp) {
    if (!drive->ReportedMissing) {
        if (drive->Present)
            drive->PnpState = TvxPnpNotStarted;
        return TvxCompleteRequest(irp, STATUS_SUCCESS);
    }
    drive->PnpState = TvxPnpDeleted;
    UnlinkFromBus(drive);
    TvxCompleteRequest(irp, STATUS_SUCCESS);
    DeleteDrive(drive);
    return STATUS_SUCCESS;
}

NTSTATUS DriveCancel(PTVX_DRIVE_EXTENSION drive, ULONG pendingState) {
    if (drive->PnpState == pendingState)
        drive->PnpState = drive->PreviousPnpState;
    return STATUS_SUCCESS;
}

NTSTATUS DriveQuery(PTVX_DRIVE_EXTENSION drive, ULONG state) {
    drive->PreviousPnpState = drive->PnpState;
    drive->PnpState = state;
    return STATUS_SUCCESS;
}

NTSTATUS StartDrive(PTVX_DRIVE_EXTENSION drive) {
    drive->DevicePowerState = PowerDeviceD0;
    ReportDeviceState(drive->Self, PowerDeviceD0);
    drive->PnpState = TvxPnpStarted;
    return STATUS_SUCCESS;
}

// The handling of every minor function that a drive completes itself.
NTSTATUS DriveStatusFor(PTVX_DRIVE_EXTENSION drive, PIRP irp, UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return StartDrive(drive);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return DriveQuery(drive, TvxPnpRemovePending);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return DriveCancel(drive, TvxPnpRemovePending);
    case IRP_MN_STOP_DEVICE:
        drive->PnpState = TvxPnpStopped;
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_STOP_DEVICE:
        return DriveQuery(drive, TvxPnpStopPending);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return DriveCancel(drive, TvxPnpStopPending);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return DriveTargetRelation(drive, irp);
    case IRP_MN_QUERY_ID:
        return DriveQueryId(drive, irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return DriveQueryText(drive, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        drive->PnpState = TvxPnpSurpriseRemovePending;
        return STATUS_SUCCESS;
    default:
        return irp->IoStatus.Status;
    }
}

} // namespace

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kBusDeviceName);
    PDEVICE_OBJECT self = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(TVX_BUS_EXTENSION), &name,
                                     FILE_DEVICE_CONTROLLER, 0, FALSE, &self);
    if (!NT_SUCCESS(status))
        return status;
    PTVX_BUS_EXTENSION bus = BusOf(self);
    TvxInitBusExtension(bus, self, physical, nullptr);
    status = IoCreateSymbolicLink(&bus->ControlLinkName, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(self);
        return status;
    }
    self->Flags |= physical->Flags & DO_POWER_PAGABLE;
    ReportDeviceState(self, PowerDeviceD3);
    bus->LowerDevice = IoAttachDeviceToDeviceStack(self, physical);
    if (!bus->LowerDevice) {
        (void)IoDeleteSymbolicLink(&bus->ControlLinkName);
        IoDeleteDevice(self);
        return STATUS_DEVICE_REMOVED;
    }
    self->StackSize++;
    bus->ScsiPortNumber = CreateNumberedLink(kScsiPortFormat, &name);
    bus->ScsiAliasNumber = CreateNumberedLink(kScsiAliasFormat, &name);
    InterlockedIncrement(ScsiPortCount());
    InterlockedIncrement(&TvxGlobals.NextDriveNumber);
    self->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp) {
    PTVX_BUS_EXTENSION bus = BusOf(device);
    if (!TvxAcquireRemoveLock(bus))
        return TvxCompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartBus(bus, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return EnterState(bus, irp, TvxPnpRemovePending, TRUE);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveBus(bus, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return CancelQuery(bus, irp, TvxPnpRemovePending);
    case IRP_MN_STOP_DEVICE:
        return EnterState(bus, irp, TvxPnpStopped, FALSE);
    case IRP_MN_QUERY_STOP_DEVICE:
        return EnterState(bus, irp, TvxPnpStopPending, TRUE);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return CancelQuery(bus, irp, TvxPnpStopPending);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return BusRelationsQuery(bus, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return BusCapabilities(bus, irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        (void)PassDownAndWait(bus, irp);
        return CompleteAndRelease(bus, irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
        return BusSurpriseRemoval(bus, irp);
    default:
        return PassDownAndRelease(bus, irp);
    }
}

NTSTATUS DrivePnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* drive = (PTVX_DRIVE_EXTENSION)device->DeviceExtension;
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    switch (minor) {
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDriveDevice(drive, irp);
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        return ForwardToBus(drive, irp, TvxForwardKeepStatus);
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case IRP_MN_EJECT:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_SET_LOCK:
        return ForwardToBus(drive, irp, TvxForwardFail);
    default:
        return TvxCompleteRequest(irp, DriveStatusFor(drive, irp, minor));
    }
}
