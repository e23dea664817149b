// CD-ROM class driver stand-in. It attaches to every SCSI CD-ROM device the Plug and Play
// manager finds, claims it with a claim request block, sends INQUIRY and TEST UNIT READY,
// names itself "\Device\CdRom%d" (lowest free number; the CD-ROM count follows), hands the
// volume to the mount point manager, forwards create, close, cleanup and device-control
// requests (pass-through among them) to the device below, and serves 2048-byte sector reads as
// READ(10) request blocks with memory descriptor lists (reads end at the end of the medium).
// On removal it goes away with its letter.
#include "Internal.h"

#include <cstring>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

namespace {

constexpr ULONG kSectorSize = 2048;
constexpr ULONG kMaxTransfer = 0x10000; // bytes per request block
constexpr ULONG kMaxCdRoms = 1000;
constexpr ULONG kSenseBytes = 18;
constexpr ULONG kInquiryBytes = 36;
constexpr ULONG kTimeoutSeconds = 10;
constexpr ULONG kCapacityBytes = 8;                   // READ CAPACITY reply
constexpr ULONGLONG kLastAddressable = 0xFFFFFFFFull; // highest READ(10) address

struct CdRomExtension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;
    ULONG number;
    BOOLEAN started;
    BOOLEAN volumeRegistered;
    WCHAR deviceName[32];
};

PDRIVER_OBJECT g_driver = nullptr;

std::u16string NameOf(const CdRomExtension* e) {
    return e->deviceName;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR info) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Forward(CdRomExtension* e, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->lower, irp);
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the current request down and waits for it to come back (start, for example).
NTSTATUS ForwardAndWait(CdRomExtension* e, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(e->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// Status of a request block that came back with a SCSI failure.
NTSTATUS StatusOfSense(const SCSI_REQUEST_BLOCK& srb, const UCHAR* sense) {
    if (SRB_STATUS(srb.SrbStatus) == SRB_STATUS_INVALID_REQUEST &&
        !(srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!(srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID))
        return STATUS_IO_DEVICE_ERROR;
    UCHAR key = sense[2] & 0x0F, asc = sense[12];
    if (key == 2 && asc == 0x3A)
        return STATUS_NO_MEDIA_IN_DEVICE;
    if (key == 2)
        return STATUS_DEVICE_NOT_READY;
    if (key == 5)
        return STATUS_INVALID_DEVICE_REQUEST;
    return STATUS_IO_DEVICE_ERROR;
}

struct SrbResult {
    NTSTATUS status;
    ULONG transferred;
    PVOID dataBuffer; // what the device left in the block's data pointer (claim)
};

// Builds a request block with its request and memory descriptor list, sends it down and
// waits. buffer may be null for commands without data.
SrbResult SendSrb(CdRomExtension* e, UCHAR function, const UCHAR* cdb, UCHAR cdbLength,
                  PVOID buffer, ULONG length) {
    SrbResult r = {STATUS_INSUFFICIENT_RESOURCES, 0, nullptr};
    auto* srb = (PSCSI_REQUEST_BLOCK)ExAllocatePoolZero(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK),
                                                        kTagCdRom);
    auto* sense = (PUCHAR)ExAllocatePoolZero(NonPagedPool, kSenseBytes, kTagCdRom);
    PIRP irp = IoAllocateIrp(e->lower->StackSize, FALSE);
    PMDL mdl = nullptr;
    if (srb && sense && irp && buffer && length) {
        mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (mdl)
            MmBuildMdlForNonPagedPool(mdl);
    }
    if (!srb || !sense || !irp || (buffer && length && !mdl)) {
        if (mdl)
            IoFreeMdl(mdl);
        if (irp)
            IoFreeIrp(irp);
        if (sense)
            ExFreePool(sense);
        if (srb)
            ExFreePool(srb);
        return r;
    }
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = function;
    srb->CdbLength = cdbLength;
    if (cdb)
        memcpy(srb->Cdb, cdb, cdbLength);
    srb->SrbFlags = length ? SRB_FLAGS_DATA_IN : SRB_FLAGS_NO_DATA_TRANSFER;
    srb->DataTransferLength = length;
    srb->DataBuffer = mdl ? MmGetMdlVirtualAddress(mdl) : nullptr;
    srb->SenseInfoBuffer = sense;
    srb->SenseInfoBufferLength = (UCHAR)kSenseBytes;
    srb->TimeOutValue = kTimeoutSeconds;
    srb->OriginalRequest = irp;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_SCSI;
    s->Parameters.Scsi.Srb = srb;
    s->Parameters.DeviceIoControl.IoControlCode =
        length ? IOCTL_SCSI_EXECUTE_IN : IOCTL_SCSI_EXECUTE_NONE;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(e->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    r.status = irp->IoStatus.Status;
    r.transferred = srb->DataTransferLength;
    r.dataBuffer = srb->DataBuffer;
    if (NT_SUCCESS(r.status) && SRB_STATUS(srb->SrbStatus) != SRB_STATUS_SUCCESS)
        r.status = StatusOfSense(*srb, sense);
    if (!NT_SUCCESS(r.status))
        r.transferred = 0;
    if (mdl)
        IoFreeMdl(mdl);
    IoFreeIrp(irp);
    ExFreePool(sense);
    ExFreePool(srb);
    return r;
}

std::vector<uint8_t> UniqueIdOf(PDEVICE_OBJECT pdo) {
    std::u16string id;
    for (BUS_QUERY_ID_TYPE type : {BusQueryDeviceID, BusQueryInstanceID}) {
        ULONG_PTR info = 0;
        // Asked of the device itself, below this driver: the answer is the bus's.
        NTSTATUS status = SendSynchronous(
            pdo,
            [type](PIO_STACK_LOCATION s) {
                s->MajorFunction = IRP_MJ_PNP;
                s->MinorFunction = IRP_MN_QUERY_ID;
                s->Parameters.QueryId.IdType = type;
            },
            STATUS_NOT_SUPPORTED, &info);
        if (NT_SUCCESS(status) && info) {
            id += (PCWSTR)info;
            id += u'\\';
            ExFreePool((PVOID)info);
        }
    }
    std::string narrow = Narrow(id);
    return std::vector<uint8_t>(narrow.begin(), narrow.end());
}

NTSTATUS StartDevice(CdRomExtension* e, PIRP irp) {
    NTSTATUS status = ForwardAndWait(e, irp);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0);
    SrbResult claim = SendSrb(e, SRB_FUNCTION_CLAIM_DEVICE, nullptr, 0, nullptr, 0);
    if (!NT_SUCCESS(claim.status))
        return Complete(irp, claim.status, 0);
    auto* inquiry = (PUCHAR)ExAllocatePoolZero(NonPagedPool, kInquiryBytes, kTagCdRom);
    if (!inquiry)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    const UCHAR inquiryCdb[6] = {SCSIOP_INQUIRY, 0, 0, 0, (UCHAR)kInquiryBytes, 0};
    SrbResult inq = SendSrb(e, SRB_FUNCTION_EXECUTE_SCSI, inquiryCdb, 6, inquiry, kInquiryBytes);
    bool isCdRom = NT_SUCCESS(inq.status) && inq.transferred >= 1 && (inquiry[0] & 0x1F) == 5;
    ExFreePool(inquiry);
    if (!isCdRom)
        return Complete(irp, NT_SUCCESS(inq.status) ? STATUS_DEVICE_DOES_NOT_EXIST : inq.status, 0);
    const UCHAR turCdb[6] = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    (void)SendSrb(e, SRB_FUNCTION_EXECUTE_SCSI, turCdb, 6, nullptr, 0); // an empty drive is fine
    e->started = TRUE;
    if (!e->volumeRegistered) {
        MountMgrVolumeArrival(NameOf(e), UniqueIdOf(e->pdo));
        e->volumeRegistered = TRUE;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

void VolumeGone(CdRomExtension* e) {
    if (!e->volumeRegistered)
        return;
    MountMgrVolumeRemoval(NameOf(e));
    e->volumeRegistered = FALSE;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT self, PIRP irp) {
    auto* e = (CdRomExtension*)self->DeviceExtension;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(e, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        VolumeGone(e);
        e->started = FALSE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(e, irp);
    case IRP_MN_REMOVE_DEVICE: {
        VolumeGone(e);
        e->started = FALSE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = e->lower;
        NTSTATUS status = Forward(e, irp);
        IoDetachDevice(lower);
        __atomic_sub_fetch(&IoGetConfigurationInformation()->CdRomCount, 1u, __ATOMIC_SEQ_CST);
        IoDeleteDevice(self);
        return status;
    }
    default:
        return Forward(e, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT self, PIRP irp) {
    auto* e = (CdRomExtension*)self->DeviceExtension;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(e->lower, irp);
}

NTSTATUS DispatchForward(PDEVICE_OBJECT self, PIRP irp) {
    return Forward((CdRomExtension*)self->DeviceExtension, irp);
}

// The number of sectors on the medium, by READ CAPACITY; false when the device does not
// answer it (no medium, for example).
bool MediumSectors(CdRomExtension* e, ULONGLONG* sectors) {
    auto* reply = (PUCHAR)ExAllocatePoolZero(NonPagedPool, kCapacityBytes, kTagCdRom);
    if (!reply)
        return false;
    const UCHAR cdb[10] = {SCSIOP_READ_CAPACITY};
    SrbResult r = SendSrb(e, SRB_FUNCTION_EXECUTE_SCSI, cdb, 10, reply, kCapacityBytes);
    bool ok = NT_SUCCESS(r.status) && r.transferred >= kCapacityBytes;
    if (ok)
        *sectors = (((ULONGLONG)reply[0] << 24) | ((ULONGLONG)reply[1] << 16) |
                    ((ULONGLONG)reply[2] << 8) | reply[3]) +
                   1;
    ExFreePool(reply);
    return ok;
}

// Sector reads at byte offsets, in READ(10) blocks of at most the adapter's transfer. A read
// that reaches past the end of the medium gets the sectors up to the end; one that starts at
// the end or beyond completes with STATUS_END_OF_FILE and no bytes. The medium's size is
// asked only when a block fails, so that reads inside the medium cost nothing more, and a
// changed medium is measured afresh.
NTSTATUS DispatchRead(PDEVICE_OBJECT self, PIRP irp) {
    auto* e = (CdRomExtension*)self->DeviceExtension;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    LONGLONG offset = s->Parameters.Read.ByteOffset.QuadPart;
    ULONG length = s->Parameters.Read.Length;
    if (!e->started)
        return Complete(irp, STATUS_DEVICE_NOT_READY, 0);
    if (offset < 0 || offset % kSectorSize || length % kSectorSize)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (!length)
        return Complete(irp, STATUS_SUCCESS, 0);
    if (!irp->MdlAddress)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    auto* base = (PUCHAR)MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (!base)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    ULONGLONG first = (ULONGLONG)offset / kSectorSize;
    // No disc has a sector beyond what READ(10) addresses.
    if (first + length / kSectorSize > kLastAddressable + 1) {
        ULONGLONG sectors = 0;
        if (!MediumSectors(e, &sectors))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        if (first >= sectors)
            return Complete(irp, STATUS_END_OF_FILE, 0);
        length = (ULONG)((sectors - first) * kSectorSize);
    }
    ULONG done = 0;
    NTSTATUS status = STATUS_SUCCESS;
    while (done < length) {
        ULONG chunk = length - done < kMaxTransfer ? length - done : kMaxTransfer;
        ULONG lba = (ULONG)(first + done / kSectorSize);
        USHORT count = (USHORT)(chunk / kSectorSize);
        const UCHAR cdb[10] = {
            SCSIOP_READ, 0, (UCHAR)(lba >> 24),  (UCHAR)(lba >> 16), (UCHAR)(lba >> 8),
            (UCHAR)lba,  0, (UCHAR)(count >> 8), (UCHAR)count,       0};
        SrbResult r = SendSrb(e, SRB_FUNCTION_EXECUTE_SCSI, cdb, 10, base + done, chunk);
        if (!NT_SUCCESS(r.status)) {
            ULONGLONG sectors = 0;
            if (r.status == STATUS_NO_MEDIA_IN_DEVICE || !MediumSectors(e, &sectors) ||
                lba + (ULONGLONG)count <= sectors) {
                status = r.status; // a failure inside the medium
                break;
            }
            if (lba >= sectors) {
                status = STATUS_END_OF_FILE;
                break;
            }
            length = done + (ULONG)((sectors - lba) * kSectorSize);
            continue;
        }
        done += r.transferred;
        if (r.transferred < chunk)
            break;
    }
    return Complete(irp, done ? STATUS_SUCCESS : status, done);
}

NTSTATUS AddDevice(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT self = nullptr;
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    ULONG number = 0;
    for (; number < kMaxCdRoms && status == STATUS_OBJECT_NAME_COLLISION; number++) {
        std::u16string name = Format(u"\\Device\\CdRom%u", number);
        UNICODE_STRING u{(USHORT)(name.size() * 2), (USHORT)(name.size() * 2), (PWSTR)name.data()};
        status = IoCreateDevice(g_driver, sizeof(CdRomExtension), &u, FILE_DEVICE_CD_ROM,
                                FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE, FALSE, &self);
    }
    if (!NT_SUCCESS(status))
        return status;
    number--;
    auto* e = (CdRomExtension*)self->DeviceExtension;
    memset(e, 0, sizeof(*e));
    e->self = self;
    e->pdo = pdo;
    e->number = number;
    std::u16string name = Format(u"\\Device\\CdRom%u", number);
    memcpy(e->deviceName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    e->lower = IoAttachDeviceToDeviceStack(self, pdo);
    if (!e->lower) {
        IoDeleteDevice(self);
        return STATUS_DEVICE_REMOVED;
    }
    self->Flags |= DO_DIRECT_IO | (pdo->Flags & DO_POWER_PAGABLE);
    self->Flags &= ~DO_DEVICE_INITIALIZING;
    __atomic_add_fetch(&IoGetConfigurationInformation()->CdRomCount, 1u, __ATOMIC_SEQ_CST);
    return STATUS_SUCCESS;
}

} // namespace

namespace orvik::kernel::detail {

NTSTATUS CdRomStart() {
    g_driver = CreateDriverObject(u"\\Driver\\CdRom");
    if (!g_driver)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (auto& f : g_driver->MajorFunction)
        f = DispatchForward;
    g_driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    g_driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    g_driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

void CdRomStop() {
    g_driver = nullptr;
}

NTSTATUS CdRomAddDevice(PDEVICE_OBJECT pdo) {
    return AddDevice(pdo);
}

} // namespace orvik::kernel::detail
