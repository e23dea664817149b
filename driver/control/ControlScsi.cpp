// The standard requests: SCSI adapter requests on the bus device, the requests the system
// sends to a drive device, and SCSI pass-through (buffered and direct, 64-bit and 32-bit
// records) executed in the caller's thread under the drain's exclusion.
#include "control/Control.h"

#include "bus/DriveTable.h"
#include "scsi/Scsi.h"

namespace {

// Fixed values of the adapter this bus plays.
constexpr ULONG kMaxTransfer = 0x10000;
constexpr ULONG kMaxPhysicalPages = kMaxTransfer >> PAGE_SHIFT;
constexpr ULONG kBusAlignmentMask = 3;
constexpr ULONG kDriveAlignmentMask = 1;
// Inquiry data list: adapter bus information, then one record per drive.
constexpr ULONG kBusInfoSize = 12;
constexpr ULONG kInquiryRecordSize = 52;
constexpr UCHAR kInitiatorBusId = 0xFF;
// SCSI peripheral type of a CD/DVD drive.
constexpr UCHAR kCdRomDeviceType = 5;

TVX_CONTROL_CALL CallOf(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    TVX_CONTROL_CALL call = {};
    call.Irp = irp;
    call.Buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    call.InputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    call.OutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    call.Code = stack->Parameters.DeviceIoControl.IoControlCode;
    return call;
}

// ---------------------------------------------------------------------------
// Replies

NTSTATUS Capabilities(TVX_CONTROL_CALL* call, ULONG alignmentMask) {
    if (call->OutputLength < sizeof(IO_SCSI_CAPABILITIES))
        return STATUS_BUFFER_TOO_SMALL;
    IO_SCSI_CAPABILITIES caps = {};
    caps.Length = sizeof(IO_SCSI_CAPABILITIES);
    caps.MaximumTransferLength = kMaxTransfer;
    caps.MaximumPhysicalPages = kMaxPhysicalPages;
    caps.SupportedAsynchronousEvents = 0;
    caps.AlignmentMask = alignmentMask;
    caps.TaggedQueuing = FALSE;
    caps.AdapterScansDown = FALSE;
    caps.AdapterUsesPio = TRUE;
    RtlCopyMemory(call->Buffer, &caps, sizeof(caps));
    call->Information = sizeof(caps);
    return STATUS_SUCCESS;
}

NTSTATUS InquiryDataList(PTVX_BUS_EXTENSION bus, TVX_CONTROL_CALL* call) {
    ExAcquireFastMutex(&bus->DriveListLock);
    ULONG n = 0;
    for (ULONG slot = 0; slot < TVX_MAX_DRIVES; slot++)
        n += PresentDriveInSlot(bus, slot) != nullptr;
    ULONG needed = kBusInfoSize + kInquiryRecordSize * n;
    if (call->OutputLength < needed) {
        ExReleaseFastMutex(&bus->DriveListLock);
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlZeroMemory(call->Buffer, needed);
    SCSI_ADAPTER_BUS_INFO info = {};
    info.NumberOfBuses = 1;
    info.BusData[0].NumberOfLogicalUnits = (UCHAR)n;
    info.BusData[0].InitiatorBusId = kInitiatorBusId;
    info.BusData[0].InquiryDataOffset = n ? kBusInfoSize : 0;
    RtlCopyMemory(call->Buffer, &info, sizeof(info));
    ULONG at = kBusInfoSize;
    ULONG listed = 0;
    for (ULONG slot = 0; slot < TVX_MAX_DRIVES; slot++) {
        PTVX_DRIVE_EXTENSION d = PresentDriveInSlot(bus, slot);
        if (!d)
            continue;
        listed++;
        SCSI_INQUIRY_DATA unit = {};
        unit.PathId = 0;
        unit.TargetId = (UCHAR)slot;
        unit.Lun = 0;
        unit.DeviceClaimed = d->Claimed;
        unit.InquiryDataLength = TVX_INQUIRY_LENGTH;
        unit.NextInquiryDataOffset = listed < n ? at + kInquiryRecordSize : 0;
        RtlCopyMemory(call->Buffer + at, &unit, offsetof(SCSI_INQUIRY_DATA, InquiryData));
        BuildInquiryData(d, call->Buffer + at + offsetof(SCSI_INQUIRY_DATA, InquiryData));
        at += kInquiryRecordSize;
    }
    ExReleaseFastMutex(&bus->DriveListLock);
    call->Information = at;
    return STATUS_SUCCESS;
}

NTSTATUS RescanBus(PTVX_BUS_EXTENSION bus, TVX_CONTROL_CALL*) {
    if (bus->PhysicalDevice)
        IoInvalidateDeviceRelations(bus->PhysicalDevice, BusRelations);
    return STATUS_SUCCESS;
}

NTSTATUS Address(PTVX_DRIVE_EXTENSION drive, TVX_CONTROL_CALL* call) {
    if (call->OutputLength < sizeof(SCSI_ADDRESS))
        return STATUS_INVALID_PARAMETER;
    SCSI_ADDRESS address = {};
    address.Length = sizeof(SCSI_ADDRESS);
    address.PortNumber = drive->PortNumber;
    address.PathId = drive->PathId;
    address.TargetId = drive->TargetId;
    address.Lun = drive->Lun;
    RtlCopyMemory(call->Buffer, &address, sizeof(address));
    call->Information = sizeof(address);
    return STATUS_SUCCESS;
}

NTSTATUS HotplugInfo(TVX_CONTROL_CALL* call) {
    if (call->OutputLength < sizeof(STORAGE_HOTPLUG_INFO))
        return STATUS_BUFFER_TOO_SMALL;
    STORAGE_HOTPLUG_INFO info = {};
    info.Size = sizeof(STORAGE_HOTPLUG_INFO);
    info.MediaRemovable = TRUE;
    RtlCopyMemory(call->Buffer, &info, sizeof(info));
    call->Information = sizeof(info);
    return STATUS_SUCCESS;
}

// A descriptor of `size` bytes: the whole of it when the output holds it, else only its
// header (version, size) when the output holds that.
void PutDescriptor(TVX_CONTROL_CALL* call, const void* descriptor, ULONG size) {
    if (call->OutputLength >= size) {
        RtlCopyMemory(call->Buffer, descriptor, size);
        call->Information = size;
    } else if (call->OutputLength >= sizeof(STORAGE_DESCRIPTOR_HEADER)) {
        RtlCopyMemory(call->Buffer, descriptor, sizeof(STORAGE_DESCRIPTOR_HEADER));
        call->Information = sizeof(STORAGE_DESCRIPTOR_HEADER);
    }
}

STORAGE_ADAPTER_DESCRIPTOR AdapterDescriptor() {
    STORAGE_ADAPTER_DESCRIPTOR d = {};
    d.Version = 1;
    d.Size = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
    d.MaximumTransferLength = kMaxTransfer;
    d.MaximumPhysicalPages = kMaxPhysicalPages;
    d.AlignmentMask = kDriveAlignmentMask;
    d.AdapterUsesPio = TRUE;
    d.AdapterScansDown = FALSE;
    d.CommandQueueing = FALSE;
    d.AcceleratedTransfer = FALSE;
    d.BusType = 0;
    d.BusMajorVersion = 1;
    d.BusMinorVersion = 0;
    return d;
}

STORAGE_DEVICE_DESCRIPTOR DeviceDescriptor() {
    STORAGE_DEVICE_DESCRIPTOR d = {};
    d.Version = 1;
    d.Size = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    d.DeviceType = kCdRomDeviceType;
    d.DeviceTypeModifier = 0;
    d.RemovableMedia = TRUE;
    d.CommandQueueing = FALSE;
    d.BusType = BusTypeUnknown;
    d.RawPropertiesLength = 0;
    return d;
}

// Always succeeds; what it does not know it answers with no data.
NTSTATUS QueryProperty(TVX_CONTROL_CALL* call) {
    if (call->InputLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters))
        return STATUS_SUCCESS;
    ULONG property, query;
    RtlCopyMemory(&property, call->Buffer, 4);
    RtlCopyMemory(&query, call->Buffer + 4, 4);
    if (query != PropertyStandardQuery)
        return STATUS_SUCCESS;
    if (property == StorageAdapterProperty) {
        STORAGE_ADAPTER_DESCRIPTOR d = AdapterDescriptor();
        PutDescriptor(call, &d, sizeof(d));
    } else if (property == StorageDeviceProperty) {
        STORAGE_DEVICE_DESCRIPTOR d = DeviceDescriptor();
        PutDescriptor(call, &d, sizeof(d));
    } else if (property == StorageDeviceIdProperty &&
               call->OutputLength >= sizeof(STORAGE_DESCRIPTOR_HEADER)) {
        // Version 1, size 16: the header only.
        STORAGE_DESCRIPTOR_HEADER h = {1, 16};
        RtlCopyMemory(call->Buffer, &h, sizeof(h));
        call->Information = sizeof(h);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Pass-through

bool IsDirect(ULONG code) {
    return code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
}

// The caller's record in the 64-bit form; for the direct form DataBufferOffset holds the
// caller's buffer address.
[[nodiscard]] NTSTATUS ReadRecord(TVX_CONTROL_CALL* call, bool caller32, SCSI_PASS_THROUGH* r) {
    ULONG minimum = caller32 ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
    if (call->InputLength < minimum)
        return STATUS_INVALID_PARAMETER;
    if (call->OutputLength < call->InputLength)
        return STATUS_BUFFER_TOO_SMALL;
    if (!caller32) {
        RtlCopyMemory(r, call->Buffer, sizeof(*r));
        return STATUS_SUCCESS;
    }
    SCSI_PASS_THROUGH32 r32;
    RtlCopyMemory(&r32, call->Buffer, sizeof(r32));
    *r = SCSI_PASS_THROUGH{};
    r->Length = r32.Length;
    r->ScsiStatus = r32.ScsiStatus;
    r->PathId = r32.PathId;
    r->TargetId = r32.TargetId;
    r->Lun = r32.Lun;
    r->CdbLength = r32.CdbLength;
    r->SenseInfoLength = r32.SenseInfoLength;
    r->DataIn = r32.DataIn;
    r->DataTransferLength = r32.DataTransferLength;
    r->TimeOutValue = r32.TimeOutValue;
    r->DataBufferOffset = r32.DataBufferOffset; // the 32-bit address in the direct form
    r->SenseInfoOffset = r32.SenseInfoOffset;
    RtlCopyMemory(r->Cdb, r32.Cdb, sizeof(r->Cdb));
    return STATUS_SUCCESS;
}

// ScsiStatus and DataTransferLength back into the caller's record.
void WriteBackRecord(TVX_CONTROL_CALL* call, bool caller32, UCHAR scsiStatus, ULONG transfer) {
    call->Buffer[offsetof(SCSI_PASS_THROUGH, ScsiStatus)] = scsiStatus;
    ULONG at = caller32 ? offsetof(SCSI_PASS_THROUGH32, DataTransferLength)
                        : offsetof(SCSI_PASS_THROUGH, DataTransferLength);
    RtlCopyMemory(call->Buffer + at, &transfer, sizeof(transfer));
}

bool RangeInside(ULONGLONG offset, ULONGLONG length, ULONGLONG size) {
    return offset <= size && length <= size - offset;
}

PTVX_DRIVE_EXTENSION TargetDrive(PTVX_BUS_EXTENSION bus, const SCSI_PASS_THROUGH& r) {
    if (r.PathId != 0 || r.TargetId >= TVX_MAX_DRIVES)
        return nullptr;
    ExAcquireFastMutex(&bus->DriveListLock);
    PTVX_DRIVE_EXTENSION drive = PresentDriveInSlot(bus, r.TargetId);
    ExReleaseFastMutex(&bus->DriveListLock);
    return drive;
}

// The caller's buffer of the direct form, locked and mapped.
struct LockedBuffer {
    PMDL Mdl;
    PVOID Address;
};

[[nodiscard]] NTSTATUS LockCallerBuffer(PIRP irp, PVOID address, ULONG length,
                                        LockedBuffer* locked) {
    PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
    if (!mdl)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = MmProbeAndLockPagesEx(mdl, irp->RequestorMode, IoWriteAccess);
    if (!NT_SUCCESS(status)) {
        IoFreeMdl(mdl);
        return status;
    }
    PVOID mapped = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (!mapped) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    locked->Mdl = mdl;
    locked->Address = mapped;
    return STATUS_SUCCESS;
}

void UnlockCallerBuffer(LockedBuffer* locked) {
    if (!locked->Mdl)
        return;
    MmUnlockPages(locked->Mdl);
    IoFreeMdl(locked->Mdl);
    locked->Mdl = nullptr;
}

ULONG SrbDirection(UCHAR dataIn) {
    if (dataIn == SCSI_IOCTL_DATA_IN)
        return SRB_FLAGS_DATA_IN;
    if (dataIn == SCSI_IOCTL_DATA_OUT)
        return SRB_FLAGS_DATA_OUT;
    return SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
}

// The data and sense areas of the request block; for the direct form the caller's buffer
// is locked into `locked`.
[[nodiscard]] NTSTATUS PlaceBuffers(TVX_CONTROL_CALL* call, const SCSI_PASS_THROUGH& r,
                                    SCSI_REQUEST_BLOCK* srb, LockedBuffer* locked) {
    ULONG size = call->OutputLength; // the system buffer; at least the input
    if (r.SenseInfoLength && r.SenseInfoOffset) {
        if (!RangeInside(r.SenseInfoOffset, r.SenseInfoLength, size))
            return STATUS_INVALID_PARAMETER;
        srb->SenseInfoBuffer = call->Buffer + r.SenseInfoOffset;
    } else {
        srb->SenseInfoBufferLength = 0;
    }
    if (r.DataTransferLength == 0)
        return STATUS_SUCCESS;
    // A transfer without a place to put it would hand the command no buffer.
    if (r.DataBufferOffset == 0)
        return STATUS_INVALID_PARAMETER;
    if (!IsDirect(call->Code)) {
        if (!RangeInside(r.DataBufferOffset, r.DataTransferLength, size))
            return STATUS_INVALID_PARAMETER;
        srb->DataBuffer = call->Buffer + r.DataBufferOffset;
        return STATUS_SUCCESS;
    }
    NTSTATUS status =
        LockCallerBuffer(call->Irp, (PVOID)r.DataBufferOffset, r.DataTransferLength, locked);
    if (NT_SUCCESS(status))
        srb->DataBuffer = locked->Address;
    return status;
}

} // namespace

NTSTATUS ScsiPassThrough(PTVX_BUS_EXTENSION bus, PTVX_DRIVE_EXTENSION drive,
                         TVX_CONTROL_CALL* call) {
    bool caller32 = IoIs32bitProcess(call->Irp);
    SCSI_PASS_THROUGH record;
    NTSTATUS status = ReadRecord(call, caller32, &record);
    if (!NT_SUCCESS(status))
        return status;
    if (!drive)
        drive = TargetDrive(bus, record);
    if (!drive)
        return STATUS_INVALID_PARAMETER;

    SCSI_REQUEST_BLOCK srb = {};
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = record.CdbLength;
    srb.SenseInfoBufferLength = record.SenseInfoLength;
    RtlCopyMemory(srb.Cdb, record.Cdb, sizeof(srb.Cdb));
    srb.DataTransferLength = record.DataTransferLength;
    srb.TimeOutValue = record.TimeOutValue;
    srb.SrbFlags = SrbDirection(record.DataIn);
    LockedBuffer locked = {};
    status = PlaceBuffers(call, record, &srb, &locked);
    if (!NT_SUCCESS(status))
        return status;

    // In the caller's thread, but never at the same time as a drain or another
    // pass-through: readers see one command at a time.
    TvxAcquireDrainExclusion();
    status = ExecuteScsiRequest(drive, &srb);
    TvxReleaseDrainExclusion();

    UCHAR scsiStatus =
        SRB_STATUS(srb.SrbStatus) == SRB_STATUS_SUCCESS ? SCSISTAT_GOOD : SCSISTAT_CHECK_CONDITION;
    WriteBackRecord(call, caller32, scsiStatus, srb.DataTransferLength);
    UnlockCallerBuffer(&locked);
    call->Information = call->OutputLength;
    return status;
}

NTSTATUS BusDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    auto* bus = (PTVX_BUS_EXTENSION)device->DeviceExtension;
    TVX_CONTROL_CALL call = CallOf(irp);
    irp->IoStatus.Information = 0;
    NTSTATUS status;
    if (TVX_BUS_REQUEST* handler = FindManagerRequest(call.Code))
        status = handler(bus, &call);
    else if (call.Code == IOCTL_SCSI_GET_INQUIRY_DATA)
        status = InquiryDataList(bus, &call);
    else if (call.Code == IOCTL_SCSI_GET_CAPABILITIES)
        status = Capabilities(&call, kBusAlignmentMask);
    else if (call.Code == IOCTL_SCSI_RESCAN_BUS)
        status = RescanBus(bus, &call);
    else if (call.Code == IOCTL_SCSI_PASS_THROUGH || call.Code == IOCTL_SCSI_PASS_THROUGH_DIRECT)
        status = ScsiPassThrough(bus, nullptr, &call);
    else
        status = STATUS_INVALID_DEVICE_REQUEST;
    return TvxCompleteRequest(irp, status, NT_SUCCESS(status) ? call.Information : 0);
}

NTSTATUS DriveDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    auto* drive = (PTVX_DRIVE_EXTENSION)device->DeviceExtension;
    TVX_CONTROL_CALL call = CallOf(irp);
    irp->IoStatus.Information = 0;
    NTSTATUS status;
    switch (call.Code) {
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        status = ScsiPassThrough(nullptr, drive, &call);
        break;
    case IOCTL_SCSI_GET_CAPABILITIES:
        status = Capabilities(&call, kDriveAlignmentMask);
        break;
    case IOCTL_SCSI_GET_ADDRESS:
        status = Address(drive, &call);
        break;
    case IOCTL_STORAGE_GET_HOTPLUG_INFO:
        status = HotplugInfo(&call);
        break;
    case IOCTL_STORAGE_QUERY_PROPERTY:
        status = QueryProperty(&call);
        break;
    default: // inquiry data, rescan, dump pointers, miniport, IDE pass-through, the rest
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    return TvxCompleteRequest(irp, status, NT_SUCCESS(status) ? call.Information : 0);
}
