// Drive letters through the mount point manager's three published requests.
#include "bus/Letters.h"

namespace {

// CD-ROM numbers tried at least, even when the system counts fewer devices.
constexpr LONG kMinCdRomsTried = 2000;
// Output of the letter query of QueryDriveLetter, and of the requests of ChangeDriveLetter.
constexpr ULONG kQueryBufferBytes = 2048;
constexpr ULONG kChangeBufferBytes = 512;
constexpr ULONG kNameChars = 32;
// "\DosDevices\X:" as the mount point manager names a letter: 14 characters.
constexpr WCHAR kLetterLink[] = ORVIK_WIDE("\\DosDevices\\ :");
constexpr ULONG kLetterLinkChars = 14;
constexpr ULONG kLetterAt = 12;
constexpr ULONG kLetterLinkBytes = kLetterLinkChars * sizeof(WCHAR);
static_assert(sizeof(kLetterLink) == (kLetterLinkChars + 1) * sizeof(WCHAR));
constexpr ULONG kMountPointsHeader = offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints);

struct DeviceName {
    WCHAR Text[kNameChars];
    UNICODE_STRING Name;
};

void CdRomName(LONG number, DeviceName* name) {
    if (!NT_SUCCESS(RtlStringCbPrintfW(name->Text, sizeof(name->Text),
                                       ORVIK_WIDE("\\Device\\CdRom%d"), (int)number)))
        name->Text[0] = 0;
    RtlInitUnicodeString(&name->Name, name->Text);
}

void LetterLink(UCHAR letter, WCHAR out[kLetterLinkChars]) {
    RtlCopyMemory(out, kLetterLink, kLetterLinkBytes);
    out[kLetterAt] = (WCHAR)letter;
}

UCHAR UpperLetter(UCHAR c) {
    return c >= 'a' && c <= 'z' ? (UCHAR)(c - 'a' + 'A') : c;
}

// The device is the drive's own or one attached above it. The drive is the bottom of its
// stack, so that holds exactly when both have the same stack top; the I/O manager answers
// the tops under its own lock, while other stacks may be growing.
BOOLEAN OnDriveStack(PTVX_DRIVE_EXTENSION drive, PDEVICE_OBJECT device) {
    return IoGetAttachedDevice(device) == IoGetAttachedDevice(drive->Self);
}

// The letter of a "\DosDevices\X:" link of 28 bytes, or 0.
UCHAR LetterOfLink(const UCHAR* name, ULONG bytes) {
    if (bytes != kLetterLinkBytes)
        return 0;
    WCHAR link[kLetterLinkChars];
    RtlCopyMemory(link, name, kLetterLinkBytes);
    for (ULONG i = 0; i < kLetterLinkChars; i++)
        if (i != kLetterAt && link[i] != kLetterLink[i])
            return 0;
    WCHAR c = link[kLetterAt];
    return c >= u'A' && c <= u'Z' ? (UCHAR)c : 0;
}

// The first letter link of a MOUNTMGR_MOUNT_POINTS answer of `size` bytes, or 0. Every
// offset of the answer is checked against the answer.
UCHAR FirstLetter(const UCHAR* answer, ULONG size) {
    if (size < kMountPointsHeader)
        return 0;
    MOUNTMGR_MOUNT_POINTS head;
    RtlCopyMemory(&head, answer, kMountPointsHeader);
    ULONG fit = (size - kMountPointsHeader) / sizeof(MOUNTMGR_MOUNT_POINT);
    ULONG count = head.NumberOfMountPoints < fit ? head.NumberOfMountPoints : fit;
    for (ULONG i = 0; i < count; i++) {
        MOUNTMGR_MOUNT_POINT point;
        RtlCopyMemory(&point, answer + kMountPointsHeader + i * sizeof(point), sizeof(point));
        ULONG offset = point.SymbolicLinkNameOffset;
        ULONG length = point.SymbolicLinkNameLength;
        if (offset > size || length > size - offset)
            continue;
        if (UCHAR letter = LetterOfLink(answer + offset, length))
            return letter;
    }
    return 0;
}

// Builds one request, sends it and waits when it is pending.
NTSTATUS SendToMountManager(PDEVICE_OBJECT manager, ULONG code, PVOID input, ULONG inputLength,
                            PVOID output, ULONG outputLength, PULONG_PTR information) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(code, manager, input, inputLength, output,
                                             outputLength, FALSE, &done, &ioStatus);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(manager, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    if (information)
        *information = ioStatus.Information;
    return status;
}

[[nodiscard]] NTSTATUS OpenMountManager(PFILE_OBJECT* file, PDEVICE_OBJECT* device) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    return IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, file, device);
}

// Asks for the mount points of "\Device\CdRom<number>" with an output of `bytes` and
// answers the first letter among them, or 0.
UCHAR QueryLetterOfCdRom(PDEVICE_OBJECT manager, LONG number, ULONG bytes) {
    DeviceName device;
    CdRomName(number, &device);
    auto* buffer = (PUCHAR)ExAllocatePoolZero(PagedPool, bytes, TVX_POOL_TAG);
    if (!buffer)
        return 0;
    MOUNTMGR_MOUNT_POINT point = {};
    point.DeviceNameOffset = sizeof(point);
    point.DeviceNameLength = device.Name.Length;
    RtlCopyMemory(buffer, &point, sizeof(point));
    RtlCopyMemory(buffer + sizeof(point), device.Name.Buffer, device.Name.Length);
    ULONG_PTR information = 0;
    NTSTATUS status =
        SendToMountManager(manager, IOCTL_MOUNTMGR_QUERY_POINTS, buffer,
                           sizeof(point) + device.Name.Length, buffer, bytes, &information);
    UCHAR letter = 0;
    if (NT_SUCCESS(status))
        letter = FirstLetter(buffer, information < bytes ? (ULONG)information : bytes);
    ExFreePoolWithTag(buffer, TVX_POOL_TAG);
    return letter;
}

// The letter whose volume opens to a device on the drive's stack, or 0.
UCHAR LetterByOpeningVolumes(PTVX_DRIVE_EXTENSION drive) {
    for (UCHAR c = 'C'; c <= 'Z'; c++) {
        WCHAR text[] = ORVIK_WIDE("\\??\\ :");
        text[4] = (WCHAR)c;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, text);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   nullptr, nullptr);
        IO_STATUS_BLOCK ioStatus;
        HANDLE handle = nullptr;
        if (!NT_SUCCESS(ZwCreateFile(&handle, SYNCHRONIZE | FILE_READ_DATA, &attributes, &ioStatus,
                                     nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                     FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0)))
            continue;
        PVOID object = nullptr;
        BOOLEAN ours = FALSE;
        if (NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object,
                                                 nullptr))) {
            ours = OnDriveStack(drive, ((PFILE_OBJECT)object)->DeviceObject);
            ObDereferenceObject(object);
        }
        ZwClose(handle);
        if (ours)
            return c;
    }
    return 0;
}

NTSTATUS DeleteLetter(PDEVICE_OBJECT manager, UCHAR letter) {
    auto* buffer = (PUCHAR)ExAllocatePoolZero(PagedPool, kChangeBufferBytes, TVX_POOL_TAG);
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    MOUNTMGR_MOUNT_POINT point = {};
    point.SymbolicLinkNameOffset = sizeof(point);
    point.SymbolicLinkNameLength = kLetterLinkBytes;
    RtlCopyMemory(buffer, &point, sizeof(point));
    WCHAR link[kLetterLinkChars];
    LetterLink(UpperLetter(letter), link);
    RtlCopyMemory(buffer + sizeof(point), link, kLetterLinkBytes);
    NTSTATUS status =
        SendToMountManager(manager, IOCTL_MOUNTMGR_DELETE_POINTS, buffer,
                           sizeof(point) + kLetterLinkBytes, buffer, kChangeBufferBytes, nullptr);
    ExFreePoolWithTag(buffer, TVX_POOL_TAG);
    return status;
}

NTSTATUS CreateLetter(PDEVICE_OBJECT manager, LONG number, UCHAR letter) {
    DeviceName device;
    CdRomName(number, &device);
    ULONG length = sizeof(MOUNTMGR_CREATE_POINT_INPUT) + kLetterLinkBytes + device.Name.Length;
    auto* buffer = (PUCHAR)ExAllocatePoolZero(PagedPool, length, TVX_POOL_TAG);
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    MOUNTMGR_CREATE_POINT_INPUT input = {};
    input.SymbolicLinkNameOffset = sizeof(input);
    input.SymbolicLinkNameLength = kLetterLinkBytes;
    input.DeviceNameOffset = (USHORT)(sizeof(input) + kLetterLinkBytes);
    input.DeviceNameLength = device.Name.Length;
    RtlCopyMemory(buffer, &input, sizeof(input));
    WCHAR link[kLetterLinkChars];
    LetterLink(letter, link);
    RtlCopyMemory(buffer + input.SymbolicLinkNameOffset, link, kLetterLinkBytes);
    RtlCopyMemory(buffer + input.DeviceNameOffset, device.Name.Buffer, device.Name.Length);
    NTSTATUS status = SendToMountManager(manager, IOCTL_MOUNTMGR_CREATE_POINT, buffer, length,
                                         nullptr, 0, nullptr);
    ExFreePoolWithTag(buffer, TVX_POOL_TAG);
    return status;
}

} // namespace

LONG FindCdRomNumber(PTVX_DRIVE_EXTENSION drive) {
    if (TvxGlobals.LegacyPlatform)
        return -1;
    LONG remaining = (LONG)IoGetConfigurationInformation()->CdRomCount;
    if (remaining <= 0)
        return -1;
    LONG limit = remaining > kMinCdRomsTried ? remaining : kMinCdRomsTried;
    for (LONG n = 0; n < limit; n++) {
        DeviceName name;
        CdRomName(n, &name);
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name.Name, FILE_READ_ATTRIBUTES, &file, &device)))
            continue;
        BOOLEAN ours = OnDriveStack(drive, device);
        ObDereferenceObject(file);
        if (ours)
            return n;
        if (--remaining == 0)
            return -1;
    }
    return -1;
}

UCHAR QueryDriveLetter(PTVX_DRIVE_EXTENSION drive) {
    LONG number = FindCdRomNumber(drive);
    if (number != -1) {
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT manager = nullptr;
        if (NT_SUCCESS(OpenMountManager(&file, &manager))) {
            UCHAR letter = QueryLetterOfCdRom(manager, number, kQueryBufferBytes);
            ObDereferenceObject(file);
            if (letter)
                return letter;
        }
    }
    return LetterByOpeningVolumes(drive);
}

NTSTATUS ChangeDriveLetter(LONG cdRomNumber, UCHAR current, UCHAR wanted) {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT manager = nullptr;
    NTSTATUS status = OpenMountManager(&file, &manager);
    if (!NT_SUCCESS(status))
        return status;
    if (!current)
        current = QueryLetterOfCdRom(manager, cdRomNumber, kChangeBufferBytes);
    if (current)
        status = DeleteLetter(manager, current);
    if (NT_SUCCESS(status) && wanted)
        status = CreateLetter(manager, cdRomNumber, wanted);
    ObDereferenceObject(file);
    return status;
}

NTSTATUS ChangeLetterOfDrive(PTVX_DRIVE_EXTENSION drive, UCHAR wanted) {
    LONG number = FindCdRomNumber(drive);
    if (number == -1)
        return STATUS_INVALID_PARAMETER;
    return ChangeDriveLetter(number, 0, wanted);
}
