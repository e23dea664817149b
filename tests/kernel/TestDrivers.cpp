// The test drivers: "kbus" (a bus with SCSI CD-ROM children, a worker thread, queued
// requests with cancel routines) and "kstack" (three stacked devices with completion
// routines). Written as drivers are: pool, status codes, the kernel calls.
#include "TestDrivers.h"

#include <cstring>
#include <mutex>
#include <thread>

namespace kernel_test {

namespace {

constexpr ULONG kTag = ORVIK_POOL_TAG("tvxb");
constexpr ULONG kMaxAllocations = 64;

// Guards both g_kbus and g_stackLog, so the two drivers share one log lock.
std::mutex g_logLock;
KbusLog g_kbus;

void Log(const std::string& event) {
    std::lock_guard<std::mutex> g(g_logLock);
    g_kbus.events.push_back(event);
}

// ---------------------------------------------------------------------------
// kbus

struct BusExtension {
    // Both extension types start with this flag, so Dispatch can read it through either pointer
    // type. IoCreateDevice zeroes the extension, which leaves a bus at FALSE without an
    // assignment.
    BOOLEAN isChild; // 0
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;
    FAST_MUTEX lock; // children list
    LIST_ENTRY children;
    // Only counts up, so a removed child's index is not given to a later child of the same bus.
    ULONG nextIndex;
};

// A child stays linked on its bus from AddChild until a PnP removal. RemoveChild only clears
// present. BusRelationsAnswer then sets reportedMissing once it has left the child out of an
// answer, and that flag lets the next IRP_MN_REMOVE_DEVICE free the device.
struct ChildExtension {
    BOOLEAN isChild; // 1
    PDEVICE_OBJECT self;
    BusExtension* bus;
    LIST_ENTRY link;
    ULONG index;
    ULONG kind;
    BOOLEAN present;
    BOOLEAN reportedMissing;
    BOOLEAN claimed;
};

// Driver-wide state, reset on each load. queueLock covers both request queues and the hand-over of
// a queued request between Dequeue and CancelQueued.
struct Globals {
    KSPIN_LOCK queueLock;
    LIST_ENTRY pendQueue;
    LIST_ENTRY holdQueue;
    KEVENT wake;
    LONG stop;
    PKTHREAD worker;
    PVOID block; // held from load to unload
    BusExtension* bus;
};
Globals g;

// Gives up ownership of the request: after IoCompleteRequest it may already be freed, so the
// status returned is the argument and not a field read back from it.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR info) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// STATUS_MORE_PROCESSING_REQUIRED stops completion at this driver, so the request belongs to
// ForwardAndWait's caller again, which has to complete it a second time.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Turns an asynchronous send into a synchronous one. The event lives on this stack frame, so the
// function must not return before Signal has run. If the lower driver finishes at once, Signal has
// already run and no wait is needed. The final status is read from the request because the call
// itself may only have said STATUS_PENDING.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// Entered with the system cancel lock held, which is released first so the two spin locks are not
// nested here. Unlinking needs no list head, so this one routine serves both pendQueue and
// holdQueue.
void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&g.queueLock, &old);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&g.queueLock, old);
    Complete(irp, STATUS_CANCELLED, 0);
}

// Parks a request and returns STATUS_PENDING on every path, even when it is cancelled on the spot,
// because it was marked pending first. The caller must not touch the request afterwards: the
// worker or a cancel may already have completed it.
NTSTATUS Queue(PIRP irp, PLIST_ENTRY queue) {
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&g.queueLock, &old);
    IoSetCancelRoutine(irp, CancelQueued);
    // Covers a cancel that came before the routine was set. If the routine can still be taken
    // back, nobody else will complete the request, so it is done here. If it is already gone,
    // CancelQueued is waiting for queueLock, and the request must go on the list below so that
    // there is an entry for it to unlink.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        KeReleaseSpinLock(&g.queueLock, old);
        Complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&g.queueLock, old);
    // Also wakes the worker for held requests. It then finds pendQueue empty and goes back to
    // waiting.
    KeSetEvent(&g.wake, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// Takes the first request of a queue whose cancel routine could still be cleared.
PIRP Dequeue(PLIST_ENTRY queue) {
    KIRQL old;
    KeAcquireSpinLock(&g.queueLock, &old);
    while (!IsListEmpty(queue)) {
        PLIST_ENTRY e = RemoveHeadList(queue);
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        // Whoever clears the cancel routine owns the request. A null result means a cancel got
        // there first, so the entry is pointed at itself: the RemoveEntryList in CancelQueued then
        // works on that lone entry and leaves the queue's other links alone.
        if (IoSetCancelRoutine(irp, nullptr)) {
            KeReleaseSpinLock(&g.queueLock, old);
            return irp;
        }
        InitializeListHead(e); // its cancel routine runs now and completes it
    }
    KeReleaseSpinLock(&g.queueLock, old);
    return nullptr;
}

// Answers pended requests one at a time, in arrival order. The wake event resets itself and
// several sets can merge into one, so each wake-up drains the whole queue instead of taking a
// single request.
void WorkerMain(PVOID) {
    for (;;) {
        KeWaitForSingleObject(&g.wake, Executive, KernelMode, FALSE, nullptr);
        // Exchanging 0 for 0 changes nothing and serves as an atomic read of the stop flag.
        if (InterlockedCompareExchange(&g.stop, 0, 0))
            break;
        while (PIRP irp = Dequeue(&g.pendQueue)) {
            LARGE_INTEGER delay;
            // Negative means relative time, in units of 100 ns: 10000 units are 1 ms, so 200000
            // units are 20 ms. Requests still queued behind this one can be cancelled meanwhile,
            // while this one no longer can, since Dequeue cleared its routine.
            delay.QuadPart = -20 * 10000; // 20 ms
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            ULONG answer = 0x1234;
            // The length is not checked here. BusControl refuses KBUS_IOCTL_PEND with less than a
            // ULONG of output before it queues the request.
            memcpy(irp->AssociatedIrp.SystemBuffer, &answer, sizeof(answer));
            Complete(irp, STATUS_SUCCESS, sizeof(answer));
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Takes n blocks at once and then returns them all, so a pool failure at any step can be provoked
// and its cleanup observed. With n = 0 it succeeds without allocating.
NTSTATUS Allocate(ULONG n) {
    PVOID blocks[kMaxAllocations];
    // Must come before the loop, because blocks on the stack has room for just 64 pointers.
    if (n > kMaxAllocations)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < n; i++) {
        blocks[i] = ExAllocatePoolWithTag(NonPagedPool, 128, kTag);
        if (!blocks[i]) {
            // Only the blocks before i exist. If the fourth allocation fails, i is 3, blocks 0 to
            // 2 are freed and the log says "allocate:failed at 3".
            for (ULONG k = 0; k < i; k++)
                ExFreePoolWithTag(blocks[k], kTag);
            Log("allocate:failed at " + std::to_string(i));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    for (ULONG i = 0; i < n; i++)
        ExFreePoolWithTag(blocks[i], kTag);
    return STATUS_SUCCESS;
}

// Creates the child's device object and announces it. The fields are filled before the child is
// linked, so a relations query that walks the list finds present and self already set.
NTSTATUS AddChild(BusExtension* bus, ULONG kind) {
    PDEVICE_OBJECT d;
    NTSTATUS status = IoCreateDevice(bus->self->DriverObject, sizeof(ChildExtension), nullptr,
                                     FILE_DEVICE_CD_ROM, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &d);
    if (!NT_SUCCESS(status))
        return status;
    auto* c = (ChildExtension*)d->DeviceExtension;
    c->isChild = TRUE;
    c->self = d;
    c->bus = bus;
    c->kind = kind;
    c->present = TRUE;
    ExAcquireFastMutex(&bus->lock);
    c->index = bus->nextIndex++;
    InsertTailList(&bus->children, &c->link);
    ExReleaseFastMutex(&bus->lock);
    // The I/O manager clears this flag only for devices made during DriverEntry, so devices
    // created later must do it themselves.
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    // Called after the mutex is released, because the query it leads to takes the same mutex in
    // BusRelationsAnswer.
    IoInvalidateDeviceRelations(bus->pdo, BusRelations);
    return STATUS_SUCCESS;
}

// Simulates pulling a drive: the child is only marked absent and its device lives on until PnP
// removes it. Removing the same index twice gives STATUS_NO_SUCH_DEVICE the second time, since
// present is already FALSE.
NTSTATUS RemoveChild(BusExtension* bus, ULONG index) {
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    ExAcquireFastMutex(&bus->lock);
    for (PLIST_ENTRY e = bus->children.Flink; e != &bus->children; e = e->Flink) {
        auto* c = CONTAINING_RECORD(e, ChildExtension, link);
        if (c->index == index && c->present) {
            c->present = FALSE;
            status = STATUS_SUCCESS;
        }
    }
    ExReleaseFastMutex(&bus->lock);
    if (NT_SUCCESS(status))
        IoInvalidateDeviceRelations(bus->pdo, BusRelations);
    return status;
}

NTSTATUS BusControl(BusExtension* bus, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG inLen = s->Parameters.DeviceIoControl.InputBufferLength;
    // Input shorter than a ULONG counts as 0, so KBUS_IOCTL_REMOVE_CHILD without input means child
    // 0.
    ULONG value = 0;
    if (inLen >= sizeof(ULONG))
        memcpy(&value, irp->AssociatedIrp.SystemBuffer, sizeof(ULONG));
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case KBUS_IOCTL_ADD_CHILD:
        return Complete(irp, AddChild(bus, value), 0);
    case KBUS_IOCTL_REMOVE_CHILD:
        return Complete(irp, RemoveChild(bus, value), 0);
    case KBUS_IOCTL_PEND:
        if (s->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return Queue(irp, &g.pendQueue);
    case KBUS_IOCTL_HOLD:
        return Queue(irp, &g.holdQueue);
    case KBUS_IOCTL_RELEASE: {
        ULONG n = 0;
        // Held requests end only here or by cancellation. Those whose cancel has already begun are
        // skipped by Dequeue and not counted, so the answer can be STATUS_NO_MORE_ENTRIES although
        // some were queued.
        while (PIRP held = Dequeue(&g.holdQueue)) {
            Complete(held, STATUS_SUCCESS, 0);
            n++;
        }
        return Complete(irp, n ? STATUS_SUCCESS : STATUS_NO_MORE_ENTRIES, 0);
    }
    case KBUS_IOCTL_ALLOCATE:
        return Complete(irp, Allocate(value), 0);
    case KBUS_IOCTL_IS32: {
        if (s->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        ULONG is32 = IoIs32bitProcess(irp);
        memcpy(irp->AssociatedIrp.SystemBuffer, &is32, sizeof(is32));
        return Complete(irp, STATUS_SUCCESS, sizeof(is32));
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Reports the children that are present. Counting and filling happen under one hold of the mutex,
// so n still fits when the array is written.
NTSTATUS BusRelationsAnswer(BusExtension* bus, PIRP irp) {
    ExAcquireFastMutex(&bus->lock);
    ULONG n = 0;
    for (PLIST_ENTRY e = bus->children.Flink; e != &bus->children; e = e->Flink)
        n += CONTAINING_RECORD(e, ChildExtension, link)->present ? 1 : 0;
    // DEVICE_RELATIONS already contains one slot, so n extra pointers are enough for any n,
    // including 0.
    auto* rel = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(
        PagedPool, sizeof(DEVICE_RELATIONS) + n * sizeof(PDEVICE_OBJECT), kTag);
    if (!rel) {
        ExReleaseFastMutex(&bus->lock);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    rel->Count = 0;
    for (PLIST_ENTRY e = bus->children.Flink; e != &bus->children; e = e->Flink) {
        auto* c = CONTAINING_RECORD(e, ChildExtension, link);
        if (!c->present) {
            // From here on PnP learns that the child is gone, and the remove request that follows
            // may delete its device.
            c->reportedMissing = TRUE;
            continue;
        }
        rel->Objects[rel->Count++] = c->self;
        // The PnP manager drops one reference for each object in the list, so each must be taken
        // here.
        ObReferenceObject(c->self);
    }
    ExReleaseFastMutex(&bus->lock);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The list now belongs to the receiver of the request, and the request still goes down the
    // stack with the answer in place.
    irp->IoStatus.Information = (ULONG_PTR)rel;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->lower, irp);
}

NTSTATUS BusPnp(BusExtension* bus, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The devices below must have started before the bus reports its own start, so this
        // request is completed on the way back up instead of being passed through.
        NTSTATUS status = ForwardAndWait(bus->lower, irp);
        Log("bus:start");
        return Complete(irp, status, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (s->Parameters.QueryDeviceRelations.Type == BusRelations)
            return BusRelationsAnswer(bus, irp);
        break;
    case IRP_MN_REMOVE_DEVICE: {
        Log("bus:remove");
        ExAcquireFastMutex(&bus->lock);
        LIST_ENTRY orphans;
        // The children are moved to a private list under the mutex and deleted after it is
        // released, so no device is deleted with the mutex held.
        InitializeListHead(&orphans);
        while (!IsListEmpty(&bus->children))
            InsertTailList(&orphans, RemoveHeadList(&bus->children));
        ExReleaseFastMutex(&bus->lock);
        while (!IsListEmpty(&orphans))
            IoDeleteDevice(CONTAINING_RECORD(RemoveHeadList(&orphans), ChildExtension, link)->self);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        // The order matters: the request goes down while the bus is still attached, then the bus
        // detaches, and its own device is deleted last because bus lives in that device's
        // extension. The status is kept in a local since the request is gone by then.
        NTSTATUS status = IoCallDriver(bus->lower, irp);
        IoDetachDevice(bus->lower);
        UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\kbus");
        (void)IoDeleteSymbolicLink(&link);
        g.bus = nullptr;
        IoDeleteDevice(bus->self);
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // Success has to be set before passing these down, because the lower driver receives
        // whatever status the request carries.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->lower, irp);
}

// Answers with a pool copy that the requester has to free. Two terminators are added, so the same
// code serves a plain string and a list: "KBUS\Other" has 10 characters and takes 12.
NTSTATUS MultiSzAnswer(PIRP irp, const std::u16string& text) {
    auto* p = (PWSTR)ExAllocatePoolWithTag(PagedPool, (text.size() + 2) * sizeof(WCHAR), kTag);
    if (!p)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    memcpy(p, text.data(), text.size() * sizeof(WCHAR));
    p[text.size()] = 0;
    p[text.size() + 1] = 0;
    return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)p);
}

NTSTATUS ChildIds(ChildExtension* c, PIRP irp, BUS_QUERY_ID_TYPE type) {
    bool cd = c->kind == kChildCdRom;
    switch (type) {
    case BusQueryDeviceID:
        return MultiSzAnswer(irp, cd ? u"SCSI\\CdRom&Ven_KTest&Prod_Drive" : u"KBUS\\Other");
    case BusQueryHardwareIDs:
        // The explicit length keeps the embedded null, at which a plain literal would be cut off:
        // 31 characters, the null and 8 more make 40. The compatible IDs below count 10 + 1 + 8 =
        // 19 in the same way.
        return MultiSzAnswer(irp,
                             cd ? std::u16string(u"SCSI\\CdRom&Ven_KTest&Prod_Drive\0GenCdRom", 40)
                                : std::u16string(u"KBUS\\Other"));
    case BusQueryCompatibleIDs:
        return MultiSzAnswer(irp, cd ? std::u16string(u"SCSI\\CdRom\0SCSI\\RAW", 19)
                                     : std::u16string(u"KBUS\\Generic"));
    case BusQueryInstanceID: {
        WCHAR id[16];
        // Zero-padded to four digits, so index 7 becomes "0007". Indexes are not reused, which
        // keeps the IDs of one bus's children distinct.
        swprintf(id, u"%04u", c->index);
        return MultiSzAnswer(irp, id);
    }
    default:
        // A request the child does not answer must keep the status it came with, so that is handed
        // back unchanged.
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// The child is the bottom of its own stack, so requests are completed here and not forwarded.
NTSTATUS ChildPnp(ChildExtension* c, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    std::string name = "child" + std::to_string(c->index);
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
        Log(name + ":start");
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_ID:
        return ChildIds(c, irp, s->Parameters.QueryId.IdType);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return MultiSzAnswer(irp, u"KTest drive");
    case IRP_MN_QUERY_CAPABILITIES:
        s->Parameters.DeviceCapabilities.Capabilities->Removable = 1;
        s->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = 1;
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        if (s->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
            break;
        auto* rel =
            (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag);
        if (!rel)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        rel->Count = 1;
        rel->Objects[0] = c->self;
        ObReferenceObject(c->self);
        return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)rel);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        Log(name + ":surprise");
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE: {
        Log(name + ":remove");
        // The device may go only once the bus has left it out of a relations answer. Otherwise PnP
        // still counts it as present and can start it again, so the object stays.
        if (c->reportedMissing) {
            ExAcquireFastMutex(&c->bus->lock);
            RemoveEntryList(&c->link);
            ExReleaseFastMutex(&c->bus->lock);
            Complete(irp, STATUS_SUCCESS, 0);
            // c lies inside the device's extension and must not be used after this call.
            IoDeleteDevice(c->self);
            return STATUS_SUCCESS;
        }
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    default:
        break;
    }
    return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

// Needs room for 36 bytes. The text fills bytes 8 to 35 without a terminator, and 31 is the number
// of bytes that follow index 4.
void Inquiry(PUCHAR data) {
    memset(data, 0, 36);
    data[0] = 5;    // CD/DVD device
    data[1] = 0x80; // removable
    data[4] = 31;
    memcpy(data + 8, "KTest   Drive           1.00", 28);
}

// Plays the drive. A case that returns has succeeded, while a break leads to the shared failure
// code at the end, which also sets the transferred length to 0.
NTSTATUS ChildScsi(ChildExtension* c, PIRP irp) {
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    if (srb->Function == SRB_FUNCTION_CLAIM_DEVICE) {
        c->claimed = TRUE;
        // A claim is answered with the device object to use from then on, returned in the SRB's
        // data pointer.
        srb->DataBuffer = c->self;
        Log("child" + std::to_string(c->index) + ":claim");
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    PUCHAR data = nullptr;
    if (srb->DataTransferLength) {
        if (!irp->MdlAddress) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return Complete(irp, STATUS_UNSUCCESSFUL, 0);
        }
        PUCHAR system = (PUCHAR)MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
        // DataBuffer is an address within the MDL's range, not one to write through here. Its
        // distance from the MDL's start is applied to the system mapping, so a transfer starting
        // 0x800 into the buffer lands at system + 0x800.
        data = system + ((PUCHAR)srb->DataBuffer - (PUCHAR)MmGetMdlVirtualAddress(irp->MdlAddress));
    }
    const UCHAR* cdb = srb->Cdb;
    // The opcode is logged in decimal, so an INQUIRY (0x12) appears as "cdb 18".
    Log("child" + std::to_string(c->index) + ":cdb " + std::to_string(cdb[0]));
    switch (cdb[0]) {
    case SCSIOP_INQUIRY:
        if (srb->DataTransferLength < 36)
            break;
        Inquiry(data);
        srb->DataTransferLength = 36;
        return Complete(irp, STATUS_SUCCESS, 36);
    case SCSIOP_TEST_UNIT_READY:
        srb->DataTransferLength = 0;
        return Complete(irp, STATUS_SUCCESS, 0);
    case SCSIOP_READ_CAPACITY:
        if (srb->DataTransferLength < 8)
            break;
        for (int i = 0; i < 4; i++) { // last sector and sector size, big-endian
            // Shifts of 24, 16, 8 and 0 put the high byte first. The sector size 2048 is 0x800 and
            // becomes 00 00 08 00.
            data[i] = (UCHAR)((kChildSectors - 1) >> (24 - 8 * i));
            data[4 + i] = (UCHAR)(2048u >> (24 - 8 * i));
        }
        srb->DataTransferLength = 8;
        return Complete(irp, STATUS_SUCCESS, 8);
    case SCSIOP_READ: {
        ULONG lba = ((ULONG)cdb[2] << 24) | ((ULONG)cdb[3] << 16) | ((ULONG)cdb[4] << 8) | cdb[5];
        ULONG count = ((ULONG)cdb[7] << 8) | cdb[8];
        // The sum is made in 64 bits, since a block address near 0xFFFFFFFF plus count would wrap
        // in 32 bits and pass. count is at most 65535, so count * 2048 still fits a ULONG.
        if ((ULONGLONG)lba + count > kChildSectors || srb->DataTransferLength < count * 2048)
            break;
        for (ULONG s = 0; s < count; s++)
            for (ULONG i = 0; i < 2048; i++)
                data[s * 2048 + i] = (UCHAR)(lba + s + i);
        srb->DataTransferLength = count * 2048;
        return Complete(irp, STATUS_SUCCESS, srb->DataTransferLength);
    }
    default:
        break;
    }
    srb->DataTransferLength = 0;
    srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    // Sense data is optional. The length check covers the 14 bytes cleared below.
    if (srb->SenseInfoBuffer && srb->SenseInfoBufferLength >= 14) {
        auto* sense = (PUCHAR)srb->SenseInfoBuffer;
        memset(sense, 0, 14);
        sense[0] = 0x70;
        sense[2] = 5;
        sense[7] = 6;
        sense[12] = 0x24;
    }
    // The request itself succeeds here, and the failure shows only in SrbStatus and the sense
    // data.
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS ChildControl(ChildExtension*, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->Parameters.DeviceIoControl.IoControlCode != IOCTL_SCSI_PASS_THROUGH)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    ULONG inLen = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLen = s->Parameters.DeviceIoControl.OutputBufferLength;
    if (inLen < sizeof(SCSI_PASS_THROUGH) || outLen < inLen)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    auto* buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    SCSI_PASS_THROUGH spt;
    memcpy(&spt, buffer, sizeof(spt));
    // The offset is compared with outLen first so that the subtraction cannot wrap. With outLen
    // 100, offset 64 leaves exactly 36 bytes and passes, while 65 leaves 35 and is refused.
    if (spt.Cdb[0] != SCSIOP_INQUIRY || spt.DataTransferLength < 36 ||
        spt.DataBufferOffset > outLen || outLen - spt.DataBufferOffset < 36)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    Inquiry(buffer + spt.DataBufferOffset);
    spt.ScsiStatus = SCSISTAT_GOOD;
    spt.DataTransferLength = 36;
    memcpy(buffer, &spt, sizeof(spt));
    return Complete(irp, STATUS_SUCCESS, outLen);
}

// One entry point for all major functions of both device kinds. Only one of the two casts is
// valid, and isChild tells which.
NTSTATUS Dispatch(PDEVICE_OBJECT d, PIRP irp) {
    auto* child = (ChildExtension*)d->DeviceExtension;
    auto* bus = (BusExtension*)d->DeviceExtension;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
        return child->isChild ? ChildControl(child, irp) : BusControl(bus, irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return child->isChild ? ChildScsi(child, irp) : Complete(irp, STATUS_NOT_IMPLEMENTED, 0);
    case IRP_MJ_PNP:
        return child->isChild ? ChildPnp(child, irp) : BusPnp(bus, irp);
    case IRP_MJ_POWER:
        // Has to run while this driver still owns the request, so it comes before both completing
        // it and passing it down.
        PoStartNextPowerIrp(irp);
        if (child->isChild)
            return Complete(irp, STATUS_SUCCESS, 0);
        if (s->MinorFunction == IRP_MN_SET_POWER && s->Parameters.Power.Type == SystemPowerState) {
            std::lock_guard<std::mutex> lg(g_logLock);
            g_kbus.lastSystemPower = s->Parameters.Power.State.SystemState;
        }
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(bus->lower, irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Builds the bus device on top of pdo. The device name is fixed, so a second bus fails in
// IoCreateDevice while the first exists. Each later failure undoes the steps before it.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\KBus");
    PDEVICE_OBJECT d;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(BusExtension), &name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &d);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\kbus");
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(d);
        return status;
    }
    auto* bus = (BusExtension*)d->DeviceExtension;
    bus->self = d;
    bus->pdo = pdo;
    ExInitializeFastMutex(&bus->lock);
    InitializeListHead(&bus->children);
    bus->lower = IoAttachDeviceToDeviceStack(d, pdo);
    if (!bus->lower) {
        (void)IoDeleteSymbolicLink(&link);
        IoDeleteDevice(d);
        return STATUS_DEVICE_REMOVED;
    }
    g.bus = bus;
    d->Flags |= DO_BUFFERED_IO;
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    Log("bus:add");
    return STATUS_SUCCESS;
}

// The flag is set before the event, or the worker could wake, read 0 and sleep again for good.
// Waiting on the thread ensures that no worker code runs once the driver is gone, and unloaded is
// set last, after the cleanup.
void Unload(PDRIVER_OBJECT) {
    InterlockedExchange(&g.stop, 1);
    KeSetEvent(&g.wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(g.worker, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(g.worker);
    ExFreePoolWithTag(g.block, kTag);
    std::lock_guard<std::mutex> lg(g_logLock);
    g_kbus.unloaded = true;
}

// ---------------------------------------------------------------------------
// kstack

StackConfig g_stackConfig;
StackLog g_stackLog;
PDEVICE_OBJECT g_top, g_middle, g_bottom;
// Must not be joinable when a new thread is assigned, since std::thread would end the process. So
// StackJoin has to run between two pended requests.
std::thread g_completer;

struct StackExtension {
    int role; // 0 bottom, 1 middle, 2 top
    PDEVICE_OBJECT lower;
    KEVENT stopped; // set by the middle's routine when it stops the walk
};

void Trace(const std::string& s) {
    std::lock_guard<std::mutex> lg(g_logLock);
    g_stackLog.calls.push_back(s);
}

// Records what the completion walk shows the top driver, for example
// "top:pending=1:dev=top:status=0". The status prints as a signed number, so error codes come out
// negative.
NTSTATUS TopDone(PDEVICE_OBJECT d, PIRP irp, PVOID) {
    Trace("top:pending=" + std::to_string(irp->PendingReturned) + ":dev=" +
          (d == g_top ? "top"
           : d        ? "other"
                      : "null") +
          ":status=" + std::to_string(irp->IoStatus.Status));
    // A routine that lets completion go on has to pass the pending mark up itself when the lower
    // driver pended. The setting decides whether that happens.
    if (irp->PendingReturned && g_stackConfig.topMarksPendingInRoutine)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS MiddleDone(PDEVICE_OBJECT d, PIRP irp, PVOID context) {
    Trace("middle:pending=" + std::to_string(irp->PendingReturned) +
          ":dev=" + (d == g_middle ? "middle" : "other"));
    if (g_stackConfig.middleMoreProcessing) {
        // Stopping here keeps TopDone from running until someone completes the request again. The
        // event tells a waiter that the walk has stopped.
        KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

// Handles every major function for all three devices, so creates and closes take this path too and
// follow the same settings.
NTSTATUS StackDispatch(PDEVICE_OBJECT d, PIRP irp) {
    auto* e = (StackExtension*)d->DeviceExtension;
    if (e->role == 2) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, TopDone, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(e->lower, irp);
    }
    if (e->role == 1) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        UCHAR f = g_stackConfig.middleInvoke;
        // The three flags choose the outcomes for which MiddleDone is called. With only
        // SL_INVOKE_ON_ERROR set, a successful request goes past it without a middle entry in the
        // trace.
        IoSetCompletionRoutine(irp, MiddleDone, &e->stopped, (f & SL_INVOKE_ON_SUCCESS) != 0,
                               (f & SL_INVOKE_ON_ERROR) != 0, (f & SL_INVOKE_ON_CANCEL) != 0);
        return IoCallDriver(e->lower, irp);
    }
    NTSTATUS status = g_stackConfig.bottomStatus;
    if (!g_stackConfig.bottomPends) {
        Trace("bottom:inline");
        return Complete(irp, status, 0);
    }
    // The mark must be made before the thread starts, because after that the request may be
    // completed at any moment. The same holds for returning the constant STATUS_PENDING.
    IoMarkIrpPending(irp);
    Trace("bottom:pended");
    // status is captured by value, so changing the settings during the delay does not affect this
    // request. The 7 sets a pended completion apart from an inline one, which reports 0.
    g_completer = std::thread([irp, status] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Trace("bottom:completing");
        Complete(irp, status, 7);
    });
    return STATUS_PENDING;
}

void StackUnload(PDRIVER_OBJECT driver) {
    // IoDetachDevice takes the lower device, so this call takes the top off the middle and the
    // next takes the middle off the bottom.
    IoDetachDevice(g_middle);
    IoDetachDevice(g_bottom);
    // IoDeleteDevice unlinks the device from the driver's list, so the head moves on and the loop
    // ends when the list is empty.
    while (driver->DeviceObject)
        IoDeleteDevice(driver->DeviceObject);
    g_top = g_middle = g_bottom = nullptr;
}

} // namespace

KbusLog& Kbus() {
    return g_kbus;
}

// Clears the registry path and the unloaded flag along with the events, so a reset after loading
// loses what KbusDriverEntry recorded.
void ResetKbus() {
    std::lock_guard<std::mutex> lg(g_logLock);
    g_kbus = KbusLog{};
}

NTSTATUS KbusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    {
        std::lock_guard<std::mutex> lg(g_logLock);
        // UNICODE_STRING lengths are in bytes and the text need not be terminated, so a Length of
        // 40 gives 20 characters.
        g_kbus.registryPath.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    }
    // A reload would otherwise find stop still at 1 from the last Unload, and the new worker would
    // quit at its first wake-up.
    memset(&g, 0, sizeof(g));
    g.block = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
    if (!g.block)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The lock, the queues and the event must be ready before the thread is created, since
    // WorkerMain may use them at once.
    KeInitializeSpinLock(&g.queueLock);
    InitializeListHead(&g.pendQueue);
    InitializeListHead(&g.holdQueue);
    KeInitializeEvent(&g.wake, SynchronizationEvent, FALSE);
    HANDLE thread;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           WorkerMain, nullptr);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(g.block, kTag);
        return status;
    }
    // Unload needs a thread object to wait on, so a reference is kept in g.worker. Closing the
    // handle afterwards does not end the thread.
    status = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       (PVOID*)&g.worker, nullptr);
    ZwClose(thread);
    if (!NT_SUCCESS(status))
        return status;
    for (auto& f : driver->MajorFunction)
        f = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

StackConfig& StackSettings() {
    return g_stackConfig;
}
StackLog& StackTrace() {
    return g_stackLog;
}
PDEVICE_OBJECT StackTop() {
    return g_top;
}
PDEVICE_OBJECT StackMiddle() {
    return g_middle;
}

// Waits for a pended completion, then clears the trace and puts the settings back to their
// defaults, so they must be set again before the next request. The join comes before the lock
// because the thread needs g_logLock in Trace and would otherwise deadlock with this function.
void StackJoin() {
    if (g_completer.joinable())
        g_completer.join();
    std::lock_guard<std::mutex> lg(g_logLock);
    g_stackLog.calls.clear();
    g_stackConfig = StackConfig{};
}

// Builds the stack from the bottom up, each device attached to the one made before it. Only the
// bottom has a name, and opening it by that name sends requests to the top of the stack.
NTSTATUS KstackDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    PDEVICE_OBJECT devices[3];
    UNICODE_STRING bottomName = RTL_CONSTANT_STRING(u"\\Device\\KStackBottom");
    for (int role = 0; role < 3; role++) {
        NTSTATUS status =
            IoCreateDevice(driver, sizeof(StackExtension), role == 0 ? &bottomName : nullptr,
                           FILE_DEVICE_UNKNOWN, 0, FALSE, &devices[role]);
        if (!NT_SUCCESS(status)) {
            // Deletes only what was created: if role 2 fails, devices 1 and 0 go, in that order.
            while (role > 0)
                IoDeleteDevice(devices[--role]);
            return status;
        }
        auto* e = (StackExtension*)devices[role]->DeviceExtension;
        e->role = role;
        KeInitializeEvent(&e->stopped, NotificationEvent, FALSE);
        e->lower = role ? IoAttachDeviceToDeviceStack(devices[role], devices[role - 1]) : nullptr;
        devices[role]->Flags |= DO_BUFFERED_IO;
        devices[role]->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    g_bottom = devices[0];
    g_middle = devices[1];
    g_top = devices[2];
    for (auto& f : driver->MajorFunction)
        f = StackDispatch;
    driver->DriverUnload = StackUnload;
    return STATUS_SUCCESS;
}

} // namespace kernel_test
