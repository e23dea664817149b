// The six control requests of the manager: list drives, set the number of drives, query
// a drive, mount, unmount and set a drive letter. Every check of a request runs before
// anything changes: a request refused for what it carries leaves the drive table and the
// drives as they were. A mount that passes its checks empties the drive first; when the
// image then does not open (STATUS_OPEN_FAILED) the drive stays empty.
#include "control/Control.h"

#include "bus/DriveTable.h"
#include "readers/ReaderKinds.h"

#include "disccore/TvxControl.h"

namespace {

// Length of the text at `from` if its NUL lies before `end`; -1 otherwise.
LONGLONG TerminatedLength(const UCHAR* buffer, ULONG from, ULONG end) {
    for (ULONG i = from; i < end; i++)
        if (buffer[i] == 0)
            return (LONGLONG)(i - from);
    return -1;
}

SIZE_T TextLength(const char* text) {
    SIZE_T n = 0;
    while (text[n])
        n++;
    return n;
}

// ---------------------------------------------------------------------------

NTSTATUS ListDrives(PTVX_BUS_EXTENSION bus, TVX_CONTROL_CALL* call) {
    // Counting and listing under one hold of the lock, so that the list never outgrows
    // the size tested.
    ExAcquireFastMutex(&bus->DriveListLock);
    ULONG n = 0;
    for (PLIST_ENTRY e = bus->DriveList.Flink; e != &bus->DriveList; e = e->Flink)
        n += CONTAINING_RECORD(e, TVX_DRIVE_EXTENSION, Link)->Present != 0;
    ULONG needed = TVX_DRIVE_LIST_HEADER_SIZE + 4 * n;
    if (call->OutputLength < needed) {
        ExReleaseFastMutex(&bus->DriveListLock);
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(call->Buffer, needed);
    StoreLe32(call->Buffer, TVX_DRIVE_SLOTS);
    ULONG listed = 0;
    for (PLIST_ENTRY e = bus->DriveList.Flink; e != &bus->DriveList; e = e->Flink) {
        PTVX_DRIVE_EXTENSION d = CONTAINING_RECORD(e, TVX_DRIVE_EXTENSION, Link);
        if (!d->Present)
            continue;
        StoreLe32(call->Buffer + TVX_DRIVE_LIST_HEADER_SIZE + 4 * listed, d->DriveId);
        listed++;
    }
    StoreLe32(call->Buffer + 4, listed);
    ExReleaseFastMutex(&bus->DriveListLock);
    call->Information = needed;
    return STATUS_SUCCESS;
}

// The id of the present drive in the highest slot, or FALSE when none is left.
BOOLEAN HighestPresentDrive(PTVX_BUS_EXTENSION bus, PULONG id) {
    BOOLEAN found = FALSE;
    ExAcquireFastMutex(&bus->DriveListLock);
    for (ULONG slot = TVX_MAX_DRIVES; slot-- > 0 && !found;) {
        if (PTVX_DRIVE_EXTENSION d = PresentDriveInSlot(bus, slot)) {
            *id = d->DriveId;
            found = TRUE;
        }
    }
    ExReleaseFastMutex(&bus->DriveListLock);
    return found;
}

NTSTATUS SetDriveCount(PTVX_BUS_EXTENSION bus, TVX_CONTROL_CALL* call) {
    if (call->InputLength < 4)
        return STATUS_INVALID_PARAMETER;
    if (call->OutputLength < 4)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG wanted = LoadLe32(call->Buffer);
    if (wanted >= TVX_DRIVE_SLOTS)
        return STATUS_INVALID_PARAMETER;
    ULONG present = CountPresentDrives(bus);
    if (wanted > present) {
        for (ULONG i = present; i < wanted; i++) {
            ULONG id = (ULONG)InterlockedIncrement(&TvxGlobals.NextDriveNumber) - 1;
            (void)CreateDrive(bus, id); // a drive that cannot be made is left out
        }
    } else {
        for (ULONG i = wanted; i < present; i++) {
            ULONG id = 0;
            if (!HighestPresentDrive(bus, &id))
                break;
            (void)RemoveDrive(bus, id);
        }
    }
    StoreLe32(call->Buffer, CountPresentDrives(bus));
    call->Information = 4;
    return STATUS_SUCCESS;
}

// The name a query reports for the drive's image; null without an open image (DriveLock
// held).
const char* ImageName(PTVX_DRIVE_EXTENSION drive) {
    PTVX_IMAGE_READER reader = drive->Reader;
    if (!reader || !reader->IsOpen(reader))
        return nullptr;
    return ReaderImageName(reader);
}

// The drive a request names by the 32-bit id at idOffset of its buffer, which must hold at
// least `least` bytes; null when it is shorter or no drive has the id.
PTVX_DRIVE_EXTENSION DriveOfCall(PTVX_BUS_EXTENSION bus, const TVX_CONTROL_CALL* call, ULONG least,
                                 ULONG idOffset) {
    if (call->InputLength < least)
        return nullptr;
    return FindDrive(bus, LoadLe32(call->Buffer + idOffset));
}

NTSTATUS QueryDrive(PTVX_BUS_EXTENSION bus, TVX_CONTROL_CALL* call) {
    PTVX_DRIVE_EXTENSION drive = DriveOfCall(bus, call, 4, 0);
    if (!drive)
        return STATUS_INVALID_PARAMETER;
    BeginExclusive(drive);
    ExAcquireFastMutex(&drive->DriveLock);
    const char* name = ImageName(drive);
    ULONGLONG length = TVX_DRIVE_INFO_NAME_OFFSET;
    if (name)
        length += TextLength(name) + 1;
    if (call->OutputLength < length) {
        ExReleaseFastMutex(&drive->DriveLock);
        EndExclusive(drive);
        return STATUS_BUFFER_TOO_SMALL;
    }
    TVX_DRIVE_INFO info = {};
    info.Length = (ULONG)length;
    info.DriveId = drive->DriveId;
    info.PreventRemoval = drive->PreventRemoval;
    info.NameOffset = name ? TVX_DRIVE_INFO_NAME_OFFSET : 0;
    RtlZeroMemory(call->Buffer, (SIZE_T)length);
    RtlCopyMemory(call->Buffer, &info, sizeof(info));
    if (name)
        RtlCopyMemory(call->Buffer + TVX_DRIVE_INFO_NAME_OFFSET, name, TextLength(name));
    ExReleaseFastMutex(&drive->DriveLock);
    EndExclusive(drive);
    // The letter is asked with no driver lock held.
    if (TvxHandlers().QueryDriveLetter)
        call->Buffer[offsetof(TVX_DRIVE_INFO, DriveLetter)] = TvxHandlers().QueryDriveLetter(drive);
    call->Information = (ULONG_PTR)length;
    return STATUS_SUCCESS;
}

// What a mount request asks for, checked against the input before anything changes.
struct MountArguments {
    const TVX_DISC_LAYOUT* Layout; // layout form
    const char* Name;              // name form
    const char* Password;          // name form, null without one
};

NTSTATUS CheckMountRequest(TVX_CONTROL_CALL* call, MountArguments* args) {
    const UCHAR* in = call->Buffer;
    ULONG end = call->InputLength;
    if (in[offsetof(TVX_MOUNT_REQUEST, Form)] != TVX_MOUNT_FORM_NAME) {
        // The layout's own length must end inside the input.
        if (end < TVX_MOUNT_DATA_OFFSET + 4)
            return STATUS_INVALID_PARAMETER;
        ULONG layoutLength = LoadLe32(in + TVX_MOUNT_DATA_OFFSET);
        if ((ULONGLONG)TVX_MOUNT_DATA_OFFSET + layoutLength > end)
            return STATUS_INVALID_PARAMETER;
        args->Layout = (const TVX_DISC_LAYOUT*)(in + TVX_MOUNT_DATA_OFFSET);
        return STATUS_SUCCESS;
    }
    LONGLONG nameLength = TerminatedLength(in, TVX_MOUNT_DATA_OFFSET, end);
    if (nameLength < 0)
        return STATUS_INVALID_PARAMETER;
    args->Name = (const char*)in + TVX_MOUNT_DATA_OFFSET;
    // A password follows when the request is longer than the name needs.
    ULONG requestLength = LoadLe32(in);
    if ((ULONGLONG)requestLength <= (ULONGLONG)nameLength + TVX_MOUNT_NAME_OVERHEAD)
        return STATUS_SUCCESS;
    ULONG passwordAt = TVX_MOUNT_DATA_OFFSET + (ULONG)nameLength + 1;
    if (TerminatedLength(in, passwordAt, end) < 0)
        return STATUS_INVALID_PARAMETER;
    args->Password = (const char*)in + passwordAt;
    return STATUS_SUCCESS;
}

// The opened reader for a name-form request, or null.
PTVX_IMAGE_READER OpenNamedImage(const MountArguments& args) {
    PTVX_IMAGE_READER reader = CreateReaderForFile(args.Name);
    if (!reader)
        return nullptr;
    if (args.Password && SetReaderPassword(reader, args.Password) != TvxReaderOk) {
        DestroyReader(reader);
        return nullptr;
    }
    if (reader->Open(reader, args.Name) != TvxReaderOk) {
        DestroyReader(reader);
        return nullptr;
    }
    return reader;
}

NTSTATUS MountImage(PTVX_BUS_EXTENSION bus, TVX_CONTROL_CALL* call) {
    PTVX_DRIVE_EXTENSION drive =
        DriveOfCall(bus, call, TVX_MOUNT_REQUEST_MIN, offsetof(TVX_MOUNT_REQUEST, DriveId));
    if (!drive)
        return STATUS_INVALID_PARAMETER;
    MountArguments args = {};
    NTSTATUS status = CheckMountRequest(call, &args);
    if (!NT_SUCCESS(status))
        return status;
    ReplaceImage(drive, nullptr);
    PTVX_IMAGE_READER reader = args.Layout ? OpenLayoutImage(args.Layout) : OpenNamedImage(args);
    if (!reader)
        return STATUS_OPEN_FAILED;
    ReplaceImage(drive, reader);
    return STATUS_SUCCESS;
}

NTSTATUS Unmount(PTVX_BUS_EXTENSION bus, TVX_CONTROL_CALL* call) {
    PTVX_DRIVE_EXTENSION drive = DriveOfCall(bus, call, 4, 0);
    if (!drive)
        return STATUS_INVALID_PARAMETER;
    ReplaceImage(drive, nullptr);
    return STATUS_SUCCESS;
}

UCHAR UpperCase(UCHAR c) {
    return c >= 'a' && c <= 'z' ? (UCHAR)(c - 'a' + 'A') : c;
}

NTSTATUS SetDriveLetter(PTVX_BUS_EXTENSION bus, TVX_CONTROL_CALL* call) {
    PTVX_DRIVE_EXTENSION drive =
        DriveOfCall(bus, call, sizeof(TVX_DRIVE_INFO), offsetof(TVX_DRIVE_INFO, DriveId));
    if (!drive)
        return STATUS_INVALID_PARAMETER;
    // Without a CD-ROM device number the drive has no volume a letter could name.
    const TVX_HANDLERS& h = TvxHandlers();
    if (!h.FindCdRomNumber || h.FindCdRomNumber(drive) == -1)
        return STATUS_INVALID_PARAMETER;
    UCHAR letter = UpperCase(call->Buffer[offsetof(TVX_DRIVE_INFO, DriveLetter)]);
    if (letter != 0 && (letter < 'A' || letter > 'Z'))
        return STATUS_INVALID_PARAMETER;
    UCHAR current = h.QueryDriveLetter ? h.QueryDriveLetter(drive) : 0;
    if (letter == UpperCase(current))
        return STATUS_SUCCESS;
    if (!h.ChangeDriveLetter)
        return STATUS_INVALID_DEVICE_REQUEST;
    return h.ChangeDriveLetter(drive, letter);
}

struct ManagerRequest {
    ULONG Code;
    TVX_BUS_REQUEST* Handler;
};

constexpr ManagerRequest kManagerRequests[] = {
    {IOCTL_TVX_LIST_DRIVES, ListDrives}, {IOCTL_TVX_SET_DRIVE_COUNT, SetDriveCount},
    {IOCTL_TVX_QUERY_DRIVE, QueryDrive}, {IOCTL_TVX_MOUNT, MountImage},
    {IOCTL_TVX_UNMOUNT, Unmount},        {IOCTL_TVX_SET_DRIVE_LETTER, SetDriveLetter},
};

} // namespace

TVX_BUS_REQUEST* FindManagerRequest(ULONG code) {
    for (const ManagerRequest& r : kManagerRequests)
        if (r.Code == code)
            return r.Handler;
    return nullptr;
}
