// The two queues of the worker: SCSI requests of every drive, drained one at a time
// across the whole driver, and deferred work items.
#include "core/Core.h"
#include "scsi/Scsi.h"

namespace {

// Waits until a drain ends, 1 ms at the most.
void WaitForDrainEnd() {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000; // 1 ms, relative
    (void)KeWaitForSingleObject(&TvxGlobals.DrainEnded, Executive, KernelMode, FALSE, &interval);
}

// Moves the entries of a list guarded by a spin lock that `take` accepts onto `into`.
template <class Take>
void TakeEntries(PLIST_ENTRY list, PKSPIN_LOCK lock, PLIST_ENTRY into, Take take) {
    InitializeListHead(into);
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    PLIST_ENTRY l = list->Flink;
    while (l != list) {
        PLIST_ENTRY next = l->Flink;
        if (take(l)) {
            RemoveEntryList(l);
            InsertTailList(into, l);
        }
        l = next;
    }
    KeReleaseSpinLock(lock, old);
}

void FreeEntry(PTVX_SRB_ENTRY entry) {
    ExFreePoolWithTag(entry, TVX_POOL_TAG);
}

BOOLEAN SrbQueueEmpty() {
    KIRQL old;
    KeAcquireSpinLock(&TvxGlobals.SrbQueueLock, &old);
    BOOLEAN empty = IsListEmpty(&TvxGlobals.SrbQueue);
    KeReleaseSpinLock(&TvxGlobals.SrbQueueLock, old);
    return empty;
}

// Ends a drain or a pass-through's exclusion: a pass-through waiting for it may start, and
// a request queued while the drain was finishing must not wait for the next one.
void EndDrain() {
    InterlockedExchange(&TvxGlobals.DrainBusy, 0);
    KeSetEvent(&TvxGlobals.DrainEnded, 0, FALSE);
    if (!SrbQueueEmpty())
        KeSetEvent(&TvxGlobals.WorkerEvent, 0, FALSE);
}

NTSTATUS FailDataBlock(PSCSI_REQUEST_BLOCK srb, NTSTATUS status) {
    srb->SrbStatus = SRB_STATUS_ERROR;
    srb->DataTransferLength = 0;
    return status;
}

// Runs a block that moves data with its data pointer rebased into the system address
// of the request's memory descriptor list.
NTSTATUS ExecuteDataBlock(PTVX_DRIVE_EXTENSION drive, PIRP irp, PSCSI_REQUEST_BLOCK srb) {
    PMDL mdl = irp->MdlAddress;
    if (!mdl)
        return FailDataBlock(srb, STATUS_UNSUCCESSFUL);
    auto* system = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (!system)
        return FailDataBlock(srb, STATUS_INSUFFICIENT_RESOURCES);
    ULONG_PTR offset = (ULONG_PTR)srb->DataBuffer - (ULONG_PTR)MmGetMdlVirtualAddress(mdl);
    ULONG byteCount = MmGetMdlByteCount(mdl);
    if (offset == 0 || offset >= byteCount)
        offset = 0;
    // The block must not reach past the memory the list describes.
    if (srb->DataTransferLength > byteCount - offset)
        return FailDataBlock(srb, STATUS_INVALID_PARAMETER);
    PVOID callers = srb->DataBuffer;
    srb->DataBuffer = system + offset;
    NTSTATUS status = ExecuteScsiRequest(drive, srb);
    srb->DataBuffer = callers;
    return status;
}

NTSTATUS ExecuteEntry(PTVX_SRB_ENTRY entry) {
    PIRP irp = entry->Irp;
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    irp->IoStatus.Information = 0;
    if (!srb)
        return STATUS_INVALID_PARAMETER;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    bool movesData = srb->Function == SRB_FUNCTION_EXECUTE_SCSI &&
                     (srb->SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT));
    NTSTATUS status = movesData ? ExecuteDataBlock(entry->Drive, irp, srb)
                                : ExecuteScsiRequest(entry->Drive, srb);
    if (NT_SUCCESS(status))
        irp->IoStatus.Information = srb->DataTransferLength;
    return status;
}

// Drains the queue unless another thread does; the status of ownIrp goes to *ownStatus
// when this drain completes it.
void DrainQueue(PIRP ownIrp, NTSTATUS* ownStatus) {
    if (InterlockedCompareExchange(&TvxGlobals.DrainBusy, 1, 0) != 0)
        return;
    for (;;) {
        PLIST_ENTRY link =
            ExInterlockedRemoveHeadList(&TvxGlobals.SrbQueue, &TvxGlobals.SrbQueueLock);
        if (!link)
            break;
        PTVX_SRB_ENTRY entry = CONTAINING_RECORD(link, TVX_SRB_ENTRY, Link);
        PIRP irp = entry->Irp;
        if (!IoSetCancelRoutine(irp, nullptr)) {
            // A cancel is in flight; its routine will not find the entry. Let it leave
            // the cancel lock (it reads the request there) before the request goes.
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            IoReleaseCancelSpinLock(irql);
        }
        NTSTATUS status = ExecuteEntry(entry);
        FreeEntry(entry);
        if (irp == ownIrp)
            *ownStatus = status;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    EndDrain();
}

} // namespace

NTSTATUS QueueScsiRequest(PTVX_DRIVE_EXTENSION drive, PIRP irp) {
    auto* entry =
        (PTVX_SRB_ENTRY)ExAllocatePoolZero(NonPagedPool, sizeof(TVX_SRB_ENTRY), TVX_POOL_TAG);
    if (!entry) {
        (void)TvxCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Drive = drive;
    entry->Irp = irp;
    // Pending and cancellable before the entry becomes visible to a drain.
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&TvxGlobals.SrbQueueLock, &old);
    IoSetCancelRoutine(irp, CancelQueuedRequest);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before it was queued, and no cancel routine will run.
        KeReleaseSpinLock(&TvxGlobals.SrbQueueLock, old);
        FreeEntry(entry);
        (void)TvxCompleteRequest(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    InsertTailList(&TvxGlobals.SrbQueue, &entry->Link);
    KeReleaseSpinLock(&TvxGlobals.SrbQueueLock, old);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        KeSetEvent(&TvxGlobals.WorkerEvent, 0, FALSE);
        return STATUS_PENDING;
    }
    // A drain that runs takes the entry before it ends, or wakes the worker when the entry
    // came after its last look (EndDrain); waking the worker now would only cost a thread
    // switch. An interlocked read, ordered after the insertion.
    if (InterlockedOr(&TvxGlobals.DrainBusy, 0) != 0)
        return STATUS_PENDING;
    NTSTATUS status = STATUS_PENDING;
    DrainQueue(irp, &status);
    return status;
}

void DrainScsiQueue() {
    DrainQueue(nullptr, nullptr);
}

void CancelQueuedRequest(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PTVX_SRB_ENTRY found = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&TvxGlobals.SrbQueueLock, &old);
    for (PLIST_ENTRY l = TvxGlobals.SrbQueue.Flink; l != &TvxGlobals.SrbQueue; l = l->Flink) {
        PTVX_SRB_ENTRY entry = CONTAINING_RECORD(l, TVX_SRB_ENTRY, Link);
        if (entry->Irp == irp) {
            RemoveEntryList(l);
            found = entry;
            break;
        }
    }
    KeReleaseSpinLock(&TvxGlobals.SrbQueueLock, old);
    if (!found)
        return; // a drain took it and completes it normally
    FreeEntry(found);
    (void)TvxCompleteRequest(irp, STATUS_CANCELLED, 0);
}

void CancelDriveRequests(PTVX_DRIVE_EXTENSION drive) {
    LIST_ENTRY cancelled;
    TakeEntries(&TvxGlobals.SrbQueue, &TvxGlobals.SrbQueueLock, &cancelled, [drive](PLIST_ENTRY l) {
        PTVX_SRB_ENTRY entry = CONTAINING_RECORD(l, TVX_SRB_ENTRY, Link);
        // An entry whose cancel routine is already taken is left to that routine.
        return (!drive || entry->Drive == drive) && IoSetCancelRoutine(entry->Irp, nullptr);
    });
    while (!IsListEmpty(&cancelled)) {
        PTVX_SRB_ENTRY entry = CONTAINING_RECORD(RemoveHeadList(&cancelled), TVX_SRB_ENTRY, Link);
        PIRP irp = entry->Irp;
        FreeEntry(entry);
        (void)TvxCompleteRequest(irp, STATUS_CANCELLED, 0);
    }
}

void TvxAcquireDrainExclusion() {
    while (InterlockedCompareExchange(&TvxGlobals.DrainBusy, 1, 0) != 0)
        WaitForDrainEnd();
}

void TvxReleaseDrainExclusion() {
    EndDrain();
}

// ---------------------------------------------------------------------------
// Work items

void QueueWorkItem(PTVX_BUS_EXTENSION bus, PTVX_WORK_ROUTINE routine, ULONG value, PVOID context) {
    auto* item =
        (PTVX_WORK_ITEM)ExAllocatePoolZero(NonPagedPool, sizeof(TVX_WORK_ITEM), TVX_POOL_TAG);
    if (!item)
        return; // the work is dropped
    item->Bus = bus;
    item->Routine = routine;
    item->Context = context;
    item->Value = value;
    ExInterlockedInsertTailList(&TvxGlobals.WorkQueue, &item->Link, &TvxGlobals.WorkQueueLock);
    KeSetEvent(&TvxGlobals.WorkerEvent, 0, FALSE);
}

void FlushWorkItems(PTVX_BUS_EXTENSION bus) {
    LIST_ENTRY flushed;
    TakeEntries(&TvxGlobals.WorkQueue, &TvxGlobals.WorkQueueLock, &flushed, [bus](PLIST_ENTRY l) {
        return !bus || CONTAINING_RECORD(l, TVX_WORK_ITEM, Link)->Bus == bus;
    });
    while (!IsListEmpty(&flushed))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&flushed), TVX_WORK_ITEM, Link),
                          TVX_POOL_TAG);
}

void TvxRunWorkItems() {
    for (;;) {
        PLIST_ENTRY link =
            ExInterlockedRemoveHeadList(&TvxGlobals.WorkQueue, &TvxGlobals.WorkQueueLock);
        if (!link)
            return;
        PTVX_WORK_ITEM item = CONTAINING_RECORD(link, TVX_WORK_ITEM, Link);
        item->Routine(item->Bus ? item->Bus->Self : nullptr, item->Context);
        ExFreePoolWithTag(item, TVX_POOL_TAG);
    }
}
