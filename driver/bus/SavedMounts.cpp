// Saved mounts: building, enciphering and storing each slot's record, and bringing the
// drives back from the records when the bus starts.
#include "bus/SavedMounts.h"

#include "disccore/TvxControl.h"
#include "bus/DriveTable.h"
#include "bus/RegistryKeys.h"
#include "readers/ReaderKinds.h"
#include "scsi/Scsi.h"

#include "disccore/Des.h"

namespace {

// The parameters key is used only under a service key path shorter than this.
constexpr USHORT kMaxServiceKeyBytes = 240;
constexpr WCHAR kParametersSuffix[] = ORVIK_WIDE("\\parameters");
constexpr WCHAR kAutoMountValue[] = ORVIK_WIDE("Disable_AutoMount");
constexpr WCHAR kKeyValue[] = ORVIK_WIDE("SavedMountKey");
// Default key of the saved mounts when the parameters key does not name one.
constexpr UCHAR kDefaultKey[TVX_SAVED_MOUNT_KEY_SIZE] = {0x5A, 0x3C, 0x96, 0x0F,
                                                         0xE1, 0x72, 0x4B, 0xD8};
// First read of a slot value; larger values are read again with the size reported.
constexpr ULONG kFirstReadBytes = 272;
constexpr ULONG kPartialHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
// Slot value names are "0" to "15".
constexpr ULONG kSlotNameChars = 4;

ULONG RoundUp8(ULONG n) {
    return (n + 7) & ~7u;
}

ULONG TextLength(const char* text) {
    ULONG n = 0;
    while (text[n])
        n++;
    return n;
}

using ParametersPath = TVX_KEY_PATH;

// The parameters key path, or FALSE when there is none to use.
[[nodiscard]] BOOLEAN GetParametersPath(ParametersPath* path) {
    const UNICODE_STRING& service = TvxGlobals.ServiceKeyPath;
    if (TvxGlobals.LegacyPlatform || !service.Buffer || service.Length >= kMaxServiceKeyBytes)
        return FALSE;
    ULONG chars = service.Length / sizeof(WCHAR);
    RtlCopyMemory(path->Text, service.Buffer, service.Length);
    path->Text[chars] = 0;
    SIZE_T suffix = wcslen(kParametersSuffix);
    RtlCopyMemory(path->Text + chars, kParametersSuffix, (suffix + 1) * sizeof(WCHAR));
    return TRUE;
}

struct SlotName {
    WCHAR Text[kSlotNameChars];
    UNICODE_STRING Name;
};

void MakeSlotName(ULONG slot, SlotName* name) {
    if (!NT_SUCCESS(
            RtlStringCbPrintfW(name->Text, sizeof(name->Text), ORVIK_WIDE("%d"), (int)slot)))
        name->Text[0] = 0;
    RtlInitUnicodeString(&name->Name, name->Text);
}

// Reads a value into a pool buffer of partial information; null when it is missing or
// larger than the record limit. Free with ExFreePoolWithTag.
PKEY_VALUE_PARTIAL_INFORMATION QueryValue(HANDLE key, PUNICODE_STRING name) {
    ULONG size = kFirstReadBytes;
    for (int attempt = 0; attempt < 2; attempt++) {
        auto* info =
            (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolZero(PagedPool, size, TVX_POOL_TAG);
        if (!info)
            return nullptr;
        ULONG needed = 0;
        NTSTATUS status =
            ZwQueryValueKey(key, name, KeyValuePartialInformation, info, size, &needed);
        if (NT_SUCCESS(status))
            return info;
        ExFreePoolWithTag(info, TVX_POOL_TAG);
        if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
            return nullptr;
        if (needed <= size || needed > kPartialHeader + TVX_SAVED_MOUNT_MAX_LENGTH)
            return nullptr;
        size = needed;
    }
    return nullptr;
}

void KeyFromOpenKey(HANDLE key, UCHAR out[TVX_SAVED_MOUNT_KEY_SIZE]) {
    RtlCopyMemory(out, kDefaultKey, TVX_SAVED_MOUNT_KEY_SIZE);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kKeyValue);
    PKEY_VALUE_PARTIAL_INFORMATION info = QueryValue(key, &name);
    if (!info)
        return;
    if (info->Type == REG_BINARY && info->DataLength == TVX_SAVED_MOUNT_KEY_SIZE)
        RtlCopyMemory(out, info->Data, TVX_SAVED_MOUNT_KEY_SIZE);
    ExFreePoolWithTag(info, TVX_POOL_TAG);
}

void WriteSlotValue(ULONG slot, PUCHAR record, ULONG length) {
    ParametersPath path;
    if (!GetParametersPath(&path))
        return;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(TvxCreateKey(path.Text, REG_OPTION_NON_VOLATILE, &key)))
        return;
    SlotName name;
    MakeSlotName(slot, &name);
    (void)ZwSetValueKey(key, &name.Name, 0, REG_BINARY, record, length);
    ZwClose(key);
}

void WriteEmptyRecord(ULONG slot) {
    UCHAR record[TVX_SAVED_MOUNT_EMPTY_LENGTH] = {};
    WriteSlotValue(slot, record, sizeof(record));
}

// What the drive holds, copied under DriveLock: kind and a pool copy of the payload.
struct ImageCopy {
    ULONG Kind;
    PUCHAR Payload;
    ULONG Length;
};

ImageCopy CopyPayload(ULONG kind, const void* source, ULONG length) {
    ImageCopy copy = {TvxSavedNone, nullptr, 0};
    if (!SavedMountLength(kind, length))
        return copy;
    copy.Payload = (PUCHAR)ExAllocatePoolZero(PagedPool, length ? length : 1, TVX_POOL_TAG);
    if (!copy.Payload)
        return copy;
    RtlCopyMemory(copy.Payload, source, length);
    copy.Kind = kind;
    copy.Length = length;
    return copy;
}

ImageCopy CopyImage(PTVX_DRIVE_EXTENSION drive) {
    ImageCopy copy = {TvxSavedNone, nullptr, 0};
    ExAcquireFastMutex(&drive->DriveLock);
    PTVX_IMAGE_READER reader = drive->Reader;
    if (reader && reader->IsOpen && reader->IsOpen(reader)) {
        if (const TVX_DISC_LAYOUT* layout = ReaderSavedLayout(reader))
            copy = CopyPayload(TvxSavedLayout, layout, layout->Length);
        else if (reader->Name)
            copy = CopyPayload(TvxSavedFile, reader->Name, TextLength(reader->Name));
    }
    ExReleaseFastMutex(&drive->DriveLock);
    return copy;
}

// Installs a restored reader as the drive's image; no saved mount is written.
void InstallReader(PTVX_DRIVE_EXTENSION drive, PTVX_IMAGE_READER reader) {
    BeginExclusive(drive);
    ExAcquireFastMutex(&drive->DriveLock);
    PTVX_IMAGE_READER old = drive->Reader;
    drive->Reader = reader;
    ExReleaseFastMutex(&drive->DriveLock);
    EndExclusive(drive);
    DestroyReader(old);
    UpdateMediaState(drive);
}

// The reader a record describes, opened; null when it does not open.
PTVX_IMAGE_READER OpenSavedImage(PUCHAR record, ULONG length, const UCHAR* key) {
    PUCHAR payload = nullptr;
    switch (DecodeSavedMount(record, length, key, &payload)) {
    case TvxSavedFile: {
        PTVX_IMAGE_READER reader = CreateReaderForFile((const char*)payload);
        if (!reader)
            return nullptr;
        if (reader->Open(reader, (const char*)payload) != TvxReaderOk) {
            DestroyReader(reader);
            return nullptr;
        }
        return reader;
    }
    case TvxSavedLayout:
        return OpenLayoutImage((const TVX_DISC_LAYOUT*)payload);
    case TvxSavedNone:
        return nullptr;
    }
    return nullptr;
}

// Mounts the image of a slot value in a freshly created drive.
void RestoreImage(PTVX_DRIVE_EXTENSION drive, PKEY_VALUE_PARTIAL_INFORMATION info,
                  const UCHAR* key) {
    if (info->Type != REG_BINARY || info->DataLength < TVX_SAVED_MOUNT_EMPTY_LENGTH)
        return;
    // A private, aligned copy: the record is deciphered in place.
    auto* record = (PUCHAR)ExAllocatePoolZero(PagedPool, info->DataLength, TVX_POOL_TAG);
    if (!record)
        return;
    RtlCopyMemory(record, info->Data, info->DataLength);
    PTVX_IMAGE_READER reader = OpenSavedImage(record, info->DataLength, key);
    ExFreePoolWithTag(record, TVX_POOL_TAG);
    if (reader)
        InstallReader(drive, reader);
}

BOOLEAN AutoMountOn(HANDLE key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kAutoMountValue);
    PKEY_VALUE_PARTIAL_INFORMATION info = QueryValue(key, &name);
    if (!info)
        return TRUE;
    BOOLEAN on = TRUE;
    if (info->Type == REG_DWORD && info->DataLength >= 4)
        on = LoadLe32(info->Data) != 0;
    ExFreePoolWithTag(info, TVX_POOL_TAG);
    return on;
}

void RestoreSlot(PTVX_BUS_EXTENSION bus, HANDLE key, ULONG slot, BOOLEAN autoMount,
                 const UCHAR* cipherKey) {
    SlotName name;
    MakeSlotName(slot, &name);
    PKEY_VALUE_PARTIAL_INFORMATION info = QueryValue(key, &name.Name);
    if (!info)
        return;
    ULONG id = (ULONG)InterlockedIncrement(&TvxGlobals.NextDriveNumber) - 1;
    if (NT_SUCCESS(CreateDriveInSlot(bus, id, slot)) && autoMount) {
        ExAcquireFastMutex(&bus->DriveListLock);
        PTVX_DRIVE_EXTENSION drive = PresentDriveInSlot(bus, slot);
        ExReleaseFastMutex(&bus->DriveListLock);
        if (drive)
            RestoreImage(drive, info, cipherKey);
    }
    ExFreePoolWithTag(info, TVX_POOL_TAG);
}

} // namespace

ULONG SavedMountLength(ULONG kind, ULONG payloadLength) {
    constexpr ULONG kLimit = TVX_SAVED_MOUNT_MAX_LENGTH - 16;
    switch ((TVX_SAVED_MOUNT_KIND)kind) {
    case TvxSavedNone:
        return TVX_SAVED_MOUNT_EMPTY_LENGTH;
    case TvxSavedFile:
        return payloadLength < kLimit ? RoundUp8(payloadLength + 5) + 4 : 0;
    case TvxSavedLayout:
        return payloadLength < kLimit ? RoundUp8(payloadLength + 4) + 4 : 0;
    }
    return 0;
}

void EncodeSavedMount(ULONG kind, const void* payload, ULONG payloadLength,
                      const UCHAR key[TVX_SAVED_MOUNT_KEY_SIZE], PUCHAR record) {
    ULONG length = SavedMountLength(kind, payloadLength);
    RtlZeroMemory(record, length);
    StoreLe32(record, kind);
    if (kind == TvxSavedNone || !length)
        return;
    RtlCopyMemory(record + 4, TVX_SAVED_MOUNT_SIGNATURE, sizeof(TVX_SAVED_MOUNT_SIGNATURE));
    RtlCopyMemory(record + sizeof(TVX_SAVED_MOUNT), payload, payloadLength);
    DesSchedule schedule;
    DesSetupKey(key, &schedule);
    DesEncipher(&schedule, record + 4, (length - 4) / kDesBlockSize);
}

ULONG DecodeSavedMount(PUCHAR record, ULONG length, const UCHAR key[TVX_SAVED_MOUNT_KEY_SIZE],
                       PUCHAR* payload) {
    *payload = nullptr;
    if (length < TVX_SAVED_MOUNT_EMPTY_LENGTH)
        return TvxSavedNone;
    ULONG kind = LoadLe32(record);
    if (kind != TvxSavedFile && kind != TvxSavedLayout)
        return TvxSavedNone;
    DesSchedule schedule;
    DesSetupKey(key, &schedule);
    DesDecipher(&schedule, record + 4, (length - 4) / kDesBlockSize);
    if (length < sizeof(TVX_SAVED_MOUNT) ||
        RtlCompareMemory(record + 4, TVX_SAVED_MOUNT_SIGNATURE, 4) != 4)
        return TvxSavedNone;
    PUCHAR data = record + sizeof(TVX_SAVED_MOUNT);
    ULONG room = length - (ULONG)sizeof(TVX_SAVED_MOUNT);
    if (kind == TvxSavedFile) {
        ULONG n = 0;
        while (n < room && data[n])
            n++;
        if (n == room)
            return TvxSavedNone; // the path does not end inside the value
    } else {
        if (room < sizeof(TVX_DISC_LAYOUT))
            return TvxSavedNone;
        ULONG own = LoadLe32(data);
        if (own < sizeof(TVX_DISC_LAYOUT) || own > room)
            return TvxSavedNone; // the layout reaches past the value
    }
    *payload = data;
    return kind;
}

void ReadSavedMountKey(UCHAR key[TVX_SAVED_MOUNT_KEY_SIZE]) {
    RtlCopyMemory(key, kDefaultKey, TVX_SAVED_MOUNT_KEY_SIZE);
    ParametersPath path;
    if (!GetParametersPath(&path))
        return;
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(TvxOpenKey(path.Text, KEY_READ, &handle)))
        return;
    KeyFromOpenKey(handle, key);
    ZwClose(handle);
}

void SaveMountRecord(PTVX_DRIVE_EXTENSION drive) {
    ParametersPath path;
    if (!GetParametersPath(&path))
        return;
    ImageCopy image = CopyImage(drive);
    UCHAR key[TVX_SAVED_MOUNT_KEY_SIZE];
    ReadSavedMountKey(key);
    ULONG length = SavedMountLength(image.Kind, image.Length);
    auto* record = (PUCHAR)ExAllocatePoolZero(PagedPool, length, TVX_POOL_TAG);
    if (record) {
        EncodeSavedMount(image.Kind, image.Payload, image.Length, key, record);
        WriteSlotValue(drive->TargetId, record, length);
        ExFreePoolWithTag(record, TVX_POOL_TAG);
    }
    if (image.Payload)
        ExFreePoolWithTag(image.Payload, TVX_POOL_TAG);
}

void WriteEmptyMountRecord(PTVX_DRIVE_EXTENSION drive) {
    WriteEmptyRecord(drive->TargetId);
}

void WriteEmptySlotRecord(PTVX_BUS_EXTENSION, ULONG slot) {
    WriteEmptyRecord(slot);
}

void DeleteMountRecord(PTVX_DRIVE_EXTENSION drive) {
    ParametersPath path;
    if (!GetParametersPath(&path))
        return;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(TvxOpenKey(path.Text, KEY_ALL_ACCESS, &key)))
        return;
    SlotName name;
    MakeSlotName(drive->TargetId, &name);
    (void)ZwDeleteValueKey(key, &name.Name);
    ZwClose(key);
}

BOOLEAN RestoreSavedDrives(PTVX_BUS_EXTENSION bus) {
    ParametersPath path;
    if (!GetParametersPath(&path))
        return FALSE;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(TvxOpenKey(path.Text, KEY_ALL_ACCESS, &key)))
        return FALSE;
    BOOLEAN autoMount = AutoMountOn(key);
    UCHAR cipherKey[TVX_SAVED_MOUNT_KEY_SIZE];
    KeyFromOpenKey(key, cipherKey);
    for (ULONG slot = 0; slot < TVX_SAVED_MOUNT_SLOTS; slot++)
        RestoreSlot(bus, key, slot, autoMount, cipherKey);
    ZwClose(key);
    return TRUE;
}
