// Power requests of the bus and its drives. Everything that reports a power state or
// touches PowerDownHeld runs at passive level: directly when the caller is at passive or
// APC level, otherwise through the worker's work queue.
#include "bus/Power.h"

namespace {

PTVX_BUS_EXTENSION BusOf(PDEVICE_OBJECT device) {
    return (PTVX_BUS_EXTENSION)device->DeviceExtension;
}

// Passes the request down unchanged and releases the remove count.
NTSTATUS PassDownAndRelease(PTVX_BUS_EXTENSION bus, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = PoCallDriver(bus->LowerDevice, irp);
    TvxReleaseRemoveLock(bus);
    return status;
}

// The bus's device state for a system state: working is D0, everything else D3.
DEVICE_POWER_STATE DeviceStateFor(SYSTEM_POWER_STATE state) {
    return state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

void RunAtPassive(PTVX_BUS_EXTENSION bus, PTVX_WORK_ROUTINE routine, PIRP irp) {
    if (KeGetCurrentIrql() <= APC_LEVEL)
        routine(bus->Self, irp);
    else
        QueueWorkItem(bus, routine, 0, irp);
}

DEVICE_POWER_STATE RequestedDeviceState(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
}

// Marks the request pending and runs its work at passive level.
NTSTATUS PendAtPassive(PTVX_BUS_EXTENSION bus, PTVX_WORK_ROUTINE routine, PIRP irp) {
    IoMarkIrpPending(irp);
    RunAtPassive(bus, routine, irp);
    return STATUS_PENDING;
}

// Marks the request pending and passes it down with a completion routine.
NTSTATUS PassDownPending(PTVX_BUS_EXTENSION bus, PIRP irp, PIO_COMPLETION_ROUTINE done) {
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, done, bus, TRUE, TRUE, TRUE);
    (void)PoCallDriver(bus->LowerDevice, irp);
    return STATUS_PENDING;
}

// Lets the next power request start and passes this one down with success.
NTSTATUS PassDownSucceeded(PTVX_BUS_EXTENSION bus, PIRP irp) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDownAndRelease(bus, irp);
}

// The end of a request in a completion routine: the next power request may start, the
// remove count goes, and the request completes with the status it has.
NTSTATUS EndInCompletion(PTVX_BUS_EXTENSION bus, PIRP irp) {
    PoStartNextPowerIrp(irp);
    TvxReleaseRemoveLock(bus);
    return STATUS_SUCCESS;
}

// Completes a request the bus finished and releases the remove count.
void FinishAndRelease(PTVX_BUS_EXTENSION bus, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    TvxReleaseRemoveLock(bus);
}

// Reports the device state the request asks for and keeps it as the bus's.
void TakeRequestedState(PTVX_BUS_EXTENSION bus, PIRP irp) {
    POWER_STATE state;
    state.DeviceState = RequestedDeviceState(irp);
    PoSetPowerState(bus->Self, DevicePowerState, state);
    bus->DevicePowerState = state.DeviceState;
}

// ---------------------------------------------------------------------------
// System requests: a device request for the bus follows each one.

void DeviceRequestDone(PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID context,
                       PIO_STATUS_BLOCK ioStatus) {
    auto* bus = (PTVX_BUS_EXTENSION)context;
    PIRP irp = bus->PendingSystemPowerIrp;
    bus->PendingSystemPowerIrp = nullptr;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (minor == IRP_MN_SET_POWER) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        bus->SystemPowerState = s->Parameters.Power.State.SystemState;
    } else {
        irp->IoStatus.Status = ioStatus->Status;
    }
    FinishAndRelease(bus, irp);
}

NTSTATUS SystemRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* bus = (PTVX_BUS_EXTENSION)context;
    if (!NT_SUCCESS(irp->IoStatus.Status))
        return EndInCompletion(bus, irp);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    POWER_STATE state;
    state.DeviceState = DeviceStateFor(s->Parameters.Power.State.SystemState);
    bus->PendingSystemPowerIrp = irp;
    NTSTATUS status = PoRequestPowerIrp(bus->PhysicalDevice, s->MinorFunction, state,
                                        DeviceRequestDone, bus, nullptr);
    if (NT_SUCCESS(status))
        return STATUS_MORE_PROCESSING_REQUIRED;
    bus->PendingSystemPowerIrp = nullptr;
    irp->IoStatus.Status = status;
    return EndInCompletion(bus, irp);
}

NTSTATUS SystemRequest(PTVX_BUS_EXTENSION bus, PIRP irp) {
    return PassDownPending(bus, irp, SystemRequestDone);
}

// ---------------------------------------------------------------------------
// Device requests of the bus

// Power-up finished below: record the state and complete (passive level).
void PowerUpFinish(PDEVICE_OBJECT busDevice, PVOID context) {
    PTVX_BUS_EXTENSION bus = BusOf(busDevice);
    auto irp = (PIRP)context;
    TakeRequestedState(bus, irp);
    bus->PowerDownHeld = 0;
    FinishAndRelease(bus, irp);
}

NTSTATUS PowerUpDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* bus = (PTVX_BUS_EXTENSION)context;
    if (!NT_SUCCESS(irp->IoStatus.Status))
        return EndInCompletion(bus, irp);
    RunAtPassive(bus, PowerUpFinish, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Power-down: record the state first, then pass the request down (passive level).
void PowerDownWork(PDEVICE_OBJECT busDevice, PVOID context) {
    PTVX_BUS_EXTENSION bus = BusOf(busDevice);
    auto irp = (PIRP)context;
    bus->PowerDownHeld = 1;
    TakeRequestedState(bus, irp);
    bus->PendingDevicePowerIrp = nullptr;
    (void)PassDownSucceeded(bus, irp);
}

// D0 asked again: the hold is cleared and the request passed down.
void StayOnWork(PDEVICE_OBJECT busDevice, PVOID context) {
    PTVX_BUS_EXTENSION bus = BusOf(busDevice);
    bus->PowerDownHeld = 0;
    (void)PassDownSucceeded(bus, (PIRP)context);
}

// A query for another state: passed down with success, no state changed.
void QueryWork(PDEVICE_OBJECT busDevice, PVOID context) {
    (void)PassDownSucceeded(BusOf(busDevice), (PIRP)context);
}

NTSTATUS SetDevicePower(PTVX_BUS_EXTENSION bus, PIRP irp) {
    DEVICE_POWER_STATE wanted = RequestedDeviceState(irp);
    if ((ULONG)wanted < bus->DevicePowerState)
        return PassDownPending(bus, irp, PowerUpDone);
    if ((ULONG)wanted > bus->DevicePowerState) {
        bus->PendingDevicePowerIrp = irp;
        return PendAtPassive(bus, PowerDownWork, irp);
    }
    if (wanted == PowerDeviceD0)
        return PendAtPassive(bus, StayOnWork, irp);
    return PassDownSucceeded(bus, irp);
}

NTSTATUS QueryDevicePower(PTVX_BUS_EXTENSION bus, PIRP irp) {
    if ((ULONG)RequestedDeviceState(irp) != bus->DevicePowerState)
        return PendAtPassive(bus, QueryWork, irp);
    return PassDownSucceeded(bus, irp);
}

// ---------------------------------------------------------------------------
// Drives

void BusWokenForDrive(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                      PIO_STATUS_BLOCK ioStatus) {
    auto irp = (PIRP)context;
    irp->IoStatus.Status = ioStatus->Status;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The most power any drive of the bus needs (the lowest device state number).
ULONG LowestDriveState(PTVX_BUS_EXTENSION bus) {
    ULONG lowest = PowerDeviceD3;
    ExAcquireFastMutex(&bus->DriveListLock);
    for (PLIST_ENTRY e = bus->DriveList.Flink; e != &bus->DriveList; e = e->Flink) {
        ULONG state = CONTAINING_RECORD(e, TVX_DRIVE_EXTENSION, Link)->DevicePowerState;
        if (state < lowest)
            lowest = state;
    }
    ExReleaseFastMutex(&bus->DriveListLock);
    return lowest;
}

// The bus follows its drives: up to D0 when a drive needs more power than the bus has
// (the drive's request then waits for it: TRUE), down to the drives' state when none of
// them is in D0. TRUE when the request was marked pending (and is completed elsewhere).
BOOLEAN ApplyBusPolicy(PTVX_DRIVE_EXTENSION drive, PIRP irp, NTSTATUS* status) {
    *status = STATUS_SUCCESS;
    if (!drive->Bus)
        return FALSE;
    PTVX_BUS_EXTENSION bus = BusOf(drive->Bus);
    ULONG lowest = LowestDriveState(bus);
    POWER_STATE state;
    if (lowest < bus->DevicePowerState) {
        IoMarkIrpPending(irp);
        state.DeviceState = PowerDeviceD0;
        NTSTATUS requested = PoRequestPowerIrp(bus->PhysicalDevice, IRP_MN_SET_POWER, state,
                                               BusWokenForDrive, irp, nullptr);
        if (!NT_SUCCESS(requested)) {
            // Marked pending already: completed here, STATUS_PENDING answered all the same.
            PoStartNextPowerIrp(irp);
            TvxCompleteRequest(irp, requested);
        }
        return TRUE;
    }
    if (bus->DevicePowerState == PowerDeviceD0 && lowest > PowerDeviceD0) {
        state.DeviceState = (DEVICE_POWER_STATE)lowest;
        (void)PoRequestPowerIrp(bus->PhysicalDevice, IRP_MN_SET_POWER, state, nullptr, nullptr,
                                nullptr);
    }
    return FALSE;
}

} // namespace

NTSTATUS BusPower(PDEVICE_OBJECT device, PIRP irp) {
    PTVX_BUS_EXTENSION bus = BusOf(device);
    if (!TvxAcquireRemoveLock(bus)) {
        PoStartNextPowerIrp(irp);
        return TvxCompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
    }
    if (bus->PnpState == TvxPnpNotStarted) {
        PoStartNextPowerIrp(irp);
        return PassDownAndRelease(bus, irp);
    }
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    BOOLEAN system = s->Parameters.Power.Type == SystemPowerState;
    switch (s->MinorFunction) {
    case IRP_MN_SET_POWER:
        return system ? SystemRequest(bus, irp) : SetDevicePower(bus, irp);
    case IRP_MN_QUERY_POWER:
        return system ? SystemRequest(bus, irp) : QueryDevicePower(bus, irp);
    default:
        PoStartNextPowerIrp(irp);
        return PassDownAndRelease(bus, irp);
    }
}

NTSTATUS DrivePower(PDEVICE_OBJECT device, PIRP irp) {
    auto* drive = (PTVX_DRIVE_EXTENSION)device->DeviceExtension;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    BOOLEAN pending = FALSE;
    switch (s->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (s->Parameters.Power.Type == DevicePowerState) {
            drive->DevicePowerState = s->Parameters.Power.State.DeviceState;
            pending = ApplyBusPolicy(drive, irp, &status);
        } else {
            drive->SystemPowerState = s->Parameters.Power.State.SystemState;
            PoSetPowerState(device, SystemPowerState, s->Parameters.Power.State);
            status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    if (pending)
        return STATUS_PENDING;
    PoStartNextPowerIrp(irp);
    return TvxCompleteRequest(irp, status);
}
