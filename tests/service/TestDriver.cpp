// The test driver: see TestDriver.h.
#include "TestDriver.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr UCHAR kOpRead10 = 0x28;
constexpr UCHAR kOpWriteBuffer = 0x3B;
constexpr UCHAR kOpReadBuffer = 0x3C;
constexpr ULONG kSector = 2048;
constexpr UCHAR kSenseNotReady = 0x02;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr UCHAR kAscMediumNotPresent = 0x3A;
constexpr UCHAR kAscInvalidOpcode = 0x20;
constexpr UCHAR kAscLbaOutOfRange = 0x21;
constexpr ULONG kFixedSenseLength = 18;

// All the driver's state, in one nonpaged block because it is used under spin locks. PendingLock
// guards the Pending list; PendingCount, Cancelled and Opens are changed with interlocked
// operations, so the statistics can read them without a lock.
struct TestState {
    PDEVICE_OBJECT Control;
    PDEVICE_OBJECT Cd;
    KSPIN_LOCK PendingLock;
    LIST_ENTRY Pending;
    LONG PendingCount;
    LONG Cancelled;
    LONG Opens;
    LONG Released;
    FAST_MUTEX ImageLock; // guards ImageFd and Buffer
    int ImageFd;
    UCHAR Buffer[TEST_BUFFER_SIZE];
    ULONG BufferLength;
};

TestState* g_state;

UNICODE_STRING ControlName = RTL_CONSTANT_STRING(u"\\Device\\OrvikTest");
UNICODE_STRING ControlLink = RTL_CONSTANT_STRING(u"\\DosDevices\\orviktest");
UNICODE_STRING CdName = RTL_CONSTANT_STRING(u"\\Device\\OrvikTestCd");
UNICODE_STRING CdLink = RTL_CONSTANT_STRING(u"\\DosDevices\\T:");

// Ends a request and hands the status back for the dispatch routine to return. The request may be
// freed once IoCompleteRequest has run, so neither this function nor its callers touch it
// afterwards.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---------------------------------------------------------------------------
// Pended requests

void CancelPended(PDEVICE_OBJECT, PIRP irp) {
    // The cancel routine is entered with the global cancel spin lock held. It is given back first,
    // at the level saved in the request, so that PendingLock is not taken inside it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    // Waits for Pend when the cancel comes between its IoSetCancelRoutine and InsertTailList, so
    // the entry is linked by the time it is removed here.
    KeAcquireSpinLock(&g_state->PendingLock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InterlockedDecrement(&g_state->PendingCount);
    KeReleaseSpinLock(&g_state->PendingLock, irql);
    InterlockedIncrement(&g_state->Cancelled);
    Complete(irp, STATUS_CANCELLED, 0);
}

// Queues a request until a release or a cancel. The whole of it happens under PendingLock, so
// neither CancelPended nor TakePended works on a half-queued request.
NTSTATUS Pend(PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&g_state->PendingLock, &irql);
    IoSetCancelRoutine(irp, CancelPended);
    // Cancelled already: whoever gets the routine back by the exchange owns the request. Non-null
    // means the routine will not run, and the request is completed here; null means it has been
    // started and waits for the lock, so the request is queued below for it to remove.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&g_state->PendingLock, irql);
        return Complete(irp, STATUS_CANCELLED, 0);
    }
    IoMarkIrpPending(irp);
    InsertTailList(&g_state->Pending, &irp->Tail.Overlay.ListEntry);
    InterlockedIncrement(&g_state->PendingCount);
    KeReleaseSpinLock(&g_state->PendingLock, irql);
    return STATUS_PENDING;
}

// The first pended request whose cancel routine could still be taken away, or null. A
// request whose routine is already gone is being cancelled and stays for the routine.
PIRP TakePended() {
    KIRQL irql;
    KeAcquireSpinLock(&g_state->PendingLock, &irql);
    for (PLIST_ENTRY e = g_state->Pending.Flink; e != &g_state->Pending; e = e->Flink) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        // The exchange decides between release and cancel: a non-null answer leaves this caller to
        // complete the request. The walk ends right after the removal, so an unlinked entry is not
        // followed.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            RemoveEntryList(e);
            InterlockedDecrement(&g_state->PendingCount);
            KeReleaseSpinLock(&g_state->PendingLock, irql);
            return irp;
        }
    }
    KeReleaseSpinLock(&g_state->PendingLock, irql);
    return nullptr;
}

// Takes one request at a time, so that each is completed with PendingLock free. Answers how many
// were completed, 0 for an empty list.
ULONG ReleasePended(NTSTATUS status) {
    ULONG count = 0;
    for (PIRP irp = TakePended(); irp != nullptr; irp = TakePended()) {
        ULONG_PTR information = 0;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // The mark goes out only on success and only where its 4 bytes fit; a request with a
        // smaller output area still completes, with 0 bytes.
        if (NT_SUCCESS(status) && stack->Parameters.DeviceIoControl.OutputBufferLength >= 4) {
            ULONG mark = TEST_RELEASED_MARK;
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &mark, sizeof(mark));
            information = sizeof(mark);
        }
        Complete(irp, status, information);
        count++;
    }
    return count;
}

// ---------------------------------------------------------------------------
// The image behind the CD-ROM device

NTSTATUS ReadImage(ULONGLONG offset, PVOID buffer, ULONG length, ULONG* done) {
    *done = 0;
    ExAcquireFastMutex(&g_state->ImageLock);
    NTSTATUS status = STATUS_SUCCESS;
    if (g_state->ImageFd < 0) {
        status = STATUS_NO_MEDIA_IN_DEVICE;
    } else {
        // A short read is a success with the smaller count: at byte 4000 of a 4096-byte image, a
        // read of 2048 gives 96. End of file is reported only when nothing was read.
        ssize_t n = pread(g_state->ImageFd, buffer, length, (off_t)offset);
        if (n < 0)
            status = STATUS_IO_DEVICE_ERROR;
        else if (n == 0 && length != 0)
            status = STATUS_END_OF_FILE;
        else
            *done = (ULONG)n;
    }
    ExReleaseFastMutex(&g_state->ImageLock);
    return status;
}

NTSTATUS SetImage(PIRP irp, ULONG inputLength) {
    PCHAR path = (PCHAR)irp->AssociatedIrp.SystemBuffer;
    // The last byte must be NUL before open may treat the buffer as a string. The empty text
    // passes with inputLength 1 and leaves fd at -1, which means no disc.
    if (inputLength == 0 || path[inputLength - 1] != '\0')
        return STATUS_INVALID_PARAMETER;
    int fd = -1;
    if (path[0] != '\0') {
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // A failed open has returned above with the old disc still in place. ReadImage uses the
    // descriptor only under this lock, so after the exchange no reader holds the old one and it
    // can be closed.
    ExAcquireFastMutex(&g_state->ImageLock);
    int old = g_state->ImageFd;
    g_state->ImageFd = fd;
    ExReleaseFastMutex(&g_state->ImageLock);
    if (old >= 0)
        close(old);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// SCSI commands of the CD-ROM device

struct ScsiOutcome {
    UCHAR Status;
    UCHAR SenseKey;
    UCHAR Asc;
    ULONG Transferred;
};

ScsiOutcome Good(ULONG transferred) {
    return {SCSISTAT_GOOD, 0, 0, transferred};
}
ScsiOutcome Check(UCHAR key, UCHAR asc) {
    return {SCSISTAT_CHECK_CONDITION, key, asc, 0};
}

// The address is big-endian in bytes 2 to 5, the count in bytes 7 and 8. Address 00 00 00 10 and
// count 00 02 ask for sectors 16 and 17: 4096 bytes from offset 32768.
ScsiOutcome ExecuteRead10(const UCHAR* cdb, PUCHAR data, ULONG length) {
    ULONG lba = (ULONG)cdb[2] << 24 | (ULONG)cdb[3] << 16 | (ULONG)cdb[4] << 8 | cdb[5];
    ULONG count = (ULONG)cdb[7] << 8 | cdb[8];
    // Cannot overflow: the count has 16 bits, and 65535 * 2048 = 134215680 fits a ULONG.
    ULONG bytes = count * kSector;
    if (bytes > length)
        return Check(kSenseIllegalRequest, 0x24); // invalid field in CDB
    ULONG done = 0;
    // The address is widened before the multiplication, as sectors from 2097152 on begin at 4 GiB
    // or beyond.
    NTSTATUS status = ReadImage((ULONGLONG)lba * kSector, data, bytes, &done);
    if (status == STATUS_NO_MEDIA_IN_DEVICE)
        return Check(kSenseNotReady, kAscMediumNotPresent);
    if (!NT_SUCCESS(status) || done != bytes)
        return Check(kSenseIllegalRequest, kAscLbaOutOfRange);
    return Good(bytes);
}

// One stored buffer serves both commands; the other CDB fields are not looked at. After a write of
// 100 bytes, a read with room for 4096 transfers 100.
ScsiOutcome ExecuteBuffer(UCHAR op, PUCHAR data, ULONG length) {
    ExAcquireFastMutex(&g_state->ImageLock);
    ULONG n = 0;
    if (op == kOpWriteBuffer) {
        n = length < TEST_BUFFER_SIZE ? length : TEST_BUFFER_SIZE;
        RtlCopyMemory(g_state->Buffer, data, n);
        g_state->BufferLength = n;
    } else {
        n = length < g_state->BufferLength ? length : g_state->BufferLength;
        RtlCopyMemory(data, g_state->Buffer, n);
    }
    ExReleaseFastMutex(&g_state->ImageLock);
    return Good(n);
}

ScsiOutcome ExecuteCdb(const UCHAR* cdb, PUCHAR data, ULONG length) {
    if (cdb[0] == kOpRead10)
        return ExecuteRead10(cdb, data, length);
    if (cdb[0] == kOpWriteBuffer || cdb[0] == kOpReadBuffer)
        return ExecuteBuffer(cdb[0], data, length);
    return Check(kSenseIllegalRequest, kAscInvalidOpcode);
}

void WriteSense(const ScsiOutcome& outcome, PUCHAR sense, ULONG length) {
    if (sense == nullptr || outcome.Status == SCSISTAT_GOOD)
        return;
    UCHAR fixed[kFixedSenseLength] = {0};
    fixed[0] = 0x70;
    fixed[2] = outcome.SenseKey;
    // Count of the bytes that follow byte 7: 18 - 8 = 10.
    fixed[7] = 10;
    fixed[12] = outcome.Asc;
    RtlCopyMemory(sense, fixed, length < kFixedSenseLength ? length : kFixedSenseLength);
}

// Both pass-through forms: the record's ranges are checked against the system buffer
// (sense, and data for the buffered form) before anything is touched.
NTSTATUS PassThrough(PIRP irp, bool direct) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // A 32-bit caller is refused because the record holds pointer-sized fields, so its layout
    // would differ from the structure read here.
    if (in < sizeof(SCSI_PASS_THROUGH_DIRECT) || IoIs32bitProcess(irp))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (out < in)
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    PUCHAR system = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    PSCSI_PASS_THROUGH_DIRECT record = (PSCSI_PASS_THROUGH_DIRECT)system;
    // Both types are laid over the same bytes. They differ in the data field, a pointer in the
    // direct form and an offset in the buffered one.
    PSCSI_PASS_THROUGH buffered = (PSCSI_PASS_THROUGH)system;
    ULONG length = record->DataTransferLength;
    PUCHAR sense = nullptr;
    if (record->SenseInfoLength != 0) {
        // Compared by subtraction, since offset plus length could wrap. With out = 100, offset 80
        // and length 32, 100 - 80 = 20 is less than 32 and the request is refused.
        if (record->SenseInfoOffset > out ||
            out - record->SenseInfoOffset < record->SenseInfoLength)
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        sense = system + record->SenseInfoOffset;
    }
    PUCHAR data = nullptr;
    PMDL mdl = nullptr;
    if (length != 0 && !direct) {
        if (buffered->DataBufferOffset > out || out - buffered->DataBufferOffset < length)
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        data = system + buffered->DataBufferOffset;
    } else if (length != 0 && record->DataBuffer != nullptr) {
        mdl = IoAllocateMdl(record->DataBuffer, length, FALSE, FALSE, nullptr);
        if (mdl == nullptr)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        // Locks the pages for writing whichever way the command transfers. After a failure no
        // pages are locked, so the MDL is only freed.
        NTSTATUS status = MmProbeAndLockPagesEx(mdl, irp->RequestorMode, IoWriteAccess);
        if (!NT_SUCCESS(status)) {
            IoFreeMdl(mdl);
            return Complete(irp, status, 0);
        }
        data = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    }
    // A length without a usable buffer, such as a null DataBuffer in the direct form, ends in a
    // check condition without reaching ExecuteCdb. A length of 0 goes through with a null data
    // pointer.
    ScsiOutcome outcome = data != nullptr || length == 0
                              ? ExecuteCdb(record->Cdb, data, data != nullptr ? length : 0)
                              : Check(kSenseIllegalRequest, 0x24);
    WriteSense(outcome, sense, record->SenseInfoLength);
    // A failed command still completes with STATUS_SUCCESS; ScsiStatus and the sense bytes tell of
    // the failure. Information covers the whole output area, so that record, sense and buffered
    // data all travel back.
    record->ScsiStatus = outcome.Status;
    record->DataTransferLength = outcome.Transferred;
    if (mdl != nullptr) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    return Complete(irp, STATUS_SUCCESS, out);
}

// ---------------------------------------------------------------------------
// Dispatch

NTSTATUS ControlRequest(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_ECHO: {
        // With buffered I/O input and output share one system buffer, so the echo is already in
        // place and only the count is chosen: 10 bytes in and 4 out give 4 with
        // STATUS_BUFFER_OVERFLOW.
        ULONG n = in < out ? in : out;
        return Complete(irp, in > out ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, n);
    }
    case IOCTL_TEST_PEND:
        return Pend(irp);
    case IOCTL_TEST_RELEASE: {
        ULONG count = ReleasePended(STATUS_SUCCESS);
        if (out < sizeof(count))
            return Complete(irp, STATUS_SUCCESS, 0);
        RtlCopyMemory(buffer, &count, sizeof(count));
        return Complete(irp, STATUS_SUCCESS, sizeof(count));
    }
    case IOCTL_TEST_STATS: {
        if (out < sizeof(TEST_STATS))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        TEST_STATS stats = {
            (ULONG)ReadNoFence(&g_state->PendingCount), (ULONG)ReadNoFence(&g_state->Cancelled),
            (ULONG)ReadNoFence(&g_state->Opens), (ULONG)ReadNoFence(&g_state->Released)};
        RtlCopyMemory(buffer, &stats, sizeof(stats));
        return Complete(irp, STATUS_SUCCESS, sizeof(stats));
    }
    case IOCTL_TEST_SET_IMAGE:
        return Complete(irp, SetImage(irp, in), 0);
    case IOCTL_TEST_WRITE:
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS CdRequest(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        return PassThrough(irp, true);
    case IOCTL_SCSI_PASS_THROUGH:
        return PassThrough(irp, false);
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    return device == g_state->Cd ? CdRequest(irp) : ControlRequest(irp);
}

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
    if (device != g_state->Cd)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.Read.Length;
    // Answered before the MDL is used, because a read of no bytes may come without one.
    if (length == 0)
        return Complete(irp, STATUS_SUCCESS, 0);
    PVOID buffer = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (buffer == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    ULONG done = 0;
    NTSTATUS status =
        ReadImage((ULONGLONG)stack->Parameters.Read.ByteOffset.QuadPart, buffer, length, &done);
    return Complete(irp, status, done);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) {
    // Create, close and cleanup all come here. Cleanup changes no counter, so closing a file
    // object takes Opens down once, not twice.
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CREATE)
        InterlockedIncrement(&g_state->Opens);
    else if (major == IRP_MJ_CLOSE)
        InterlockedDecrement(&g_state->Opens);
    return Complete(irp, STATUS_SUCCESS, 0);
}

void Unload(PDRIVER_OBJECT) {
    // Also the way back from a failed TestDriverEntry, so devices, links and image may not have
    // been set up. Pended requests go first, while their device and the list still exist.
    ReleasePended(STATUS_CANCELLED);
    (void)IoDeleteSymbolicLink(&CdLink);
    (void)IoDeleteSymbolicLink(&ControlLink);
    if (g_state->Cd != nullptr)
        IoDeleteDevice(g_state->Cd);
    if (g_state->Control != nullptr)
        IoDeleteDevice(g_state->Control);
    if (g_state->ImageFd >= 0)
        close(g_state->ImageFd);
    ExFreePoolWithTag(g_state, ORVIK_POOL_TAG("tstd"));
    g_state = nullptr;
}

NTSTATUS CreateDevices(PDRIVER_OBJECT driver) {
    NTSTATUS status =
        IoCreateDevice(driver, 0, &ControlName, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_state->Control);
    if (!NT_SUCCESS(status))
        return status;
    g_state->Control->Flags |= DO_BUFFERED_IO;
    status = IoCreateDevice(driver, 0, &CdName, FILE_DEVICE_CD_ROM, FILE_REMOVABLE_MEDIA, FALSE,
                            &g_state->Cd);
    if (!NT_SUCCESS(status))
        return status;
    g_state->Cd->Flags |= DO_DIRECT_IO;
    status = IoCreateSymbolicLink(&ControlLink, &ControlName);
    if (NT_SUCCESS(status))
        status = IoCreateSymbolicLink(&CdLink, &CdName);
    g_state->Control->Flags &= ~DO_DEVICE_INITIALIZING;
    g_state->Cd->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

} // namespace

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    UNREFERENCED_PARAMETER(registryPath);
    g_state =
        (TestState*)ExAllocatePoolZero(NonPagedPool, sizeof(TestState), ORVIK_POOL_TAG("tstd"));
    if (g_state == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The zeroed block would hold 0, a valid descriptor that ReadImage would read and Unload would
    // close. Set early, because Unload also runs when CreateDevices fails.
    g_state->ImageFd = -1;
    KeInitializeSpinLock(&g_state->PendingLock);
    InitializeListHead(&g_state->Pending);
    ExInitializeFastMutex(&g_state->ImageLock);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->DriverUnload = Unload;
    // Comes after the state and the dispatch table are ready, since requests can arrive once the
    // devices exist.
    NTSTATUS status = CreateDevices(driver);
    if (!NT_SUCCESS(status))
        Unload(driver);
    return status;
}
