// SCSI device map: "Scsi Port n\SCSI Bus 0\Initiator Id 255" for the adapter and
// "Target Id t\Logical Unit Id 0" per drive, all volatile, so that nothing of it outlives
// the running system.
#include "bus/DeviceMap.h"

#include "bus/RegistryKeys.h"
#include "bus/SavedMounts.h"
#include "scsi/Scsi.h"

namespace {

constexpr WCHAR kPortFormat[] =
    ORVIK_WIDE("\\Registry\\Machine\\Hardware\\DeviceMap\\Scsi\\Scsi Port %u");
constexpr WCHAR kBusFormat[] = ORVIK_WIDE("\\SCSI Bus %u");
constexpr WCHAR kInitiatorFormat[] = ORVIK_WIDE("\\Initiator Id %u");
constexpr WCHAR kTargetFormat[] = ORVIK_WIDE("\\Target Id %u");
constexpr WCHAR kLunFormat[] = ORVIK_WIDE("\\Logical Unit Id %u");
constexpr ULONG kBusNumber = 0;
constexpr ULONG kInitiatorId = 255;
constexpr WCHAR kDriverName[] = ORVIK_WIDE("tvxbus");
constexpr WCHAR kPeripheralType[] = ORVIK_WIDE("CdRomPeripheral");
// Vendor, product and revision of the INQUIRY data: the device map's identifier.
constexpr ULONG kIdentifierOffset = 8;
constexpr ULONG kIdentifierChars = TVX_INQUIRY_LENGTH - kIdentifierOffset;

using KeyPath = TVX_KEY_PATH;

[[nodiscard]] BOOLEAN Append(KeyPath* path, PCWSTR format, ULONG value) {
    SIZE_T used = wcslen(path->Text);
    return NT_SUCCESS(RtlStringCbPrintfW(
        path->Text + used, (TVX_KEY_PATH_CHARS - used) * sizeof(WCHAR), format, value));
}

[[nodiscard]] BOOLEAN BusPath(UCHAR port, KeyPath* path) {
    path->Text[0] = 0;
    return Append(path, kPortFormat, port) && Append(path, kBusFormat, kBusNumber);
}

[[nodiscard]] BOOLEAN TargetPath(PTVX_DRIVE_EXTENSION drive, KeyPath* path) {
    path->Text[0] = 0;
    return Append(path, kPortFormat, drive->PortNumber) &&
           Append(path, kBusFormat, drive->PathId) && Append(path, kTargetFormat, drive->TargetId);
}

[[nodiscard]] BOOLEAN LunPath(PTVX_DRIVE_EXTENSION drive, KeyPath* path) {
    return TargetPath(drive, path) && Append(path, kLunFormat, drive->Lun);
}

NTSTATUS SetValue(HANDLE key, PCWSTR name, ULONG type, const void* data, ULONG bytes) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, type, (PVOID)data, bytes);
}

NTSTATUS SetString(HANDLE key, PCWSTR name, PCWSTR text) {
    return SetValue(key, name, REG_SZ, text, (ULONG)((wcslen(text) + 1) * sizeof(WCHAR)));
}

// Creates a volatile key and closes it again.
NTSTATUS CreateVolatile(const KeyPath& path) {
    HANDLE key = nullptr;
    NTSTATUS status = TvxCreateKey(path.Text, REG_OPTION_VOLATILE, &key);
    if (NT_SUCCESS(status))
        ZwClose(key);
    return status;
}

void WriteUnitValues(PTVX_DRIVE_EXTENSION drive, HANDLE key) {
    UCHAR inquiry[TVX_INQUIRY_LENGTH];
    BuildInquiryData(drive, inquiry);
    WCHAR identifier[kIdentifierChars + 1];
    for (ULONG i = 0; i < kIdentifierChars; i++)
        identifier[i] = inquiry[kIdentifierOffset + i];
    identifier[kIdentifierChars] = 0;
    (void)SetString(key, ORVIK_WIDE("Type"), kPeripheralType);
    (void)SetString(key, ORVIK_WIDE("DeviceType"), kPeripheralType);
    (void)SetString(key, ORVIK_WIDE("Identifier"), identifier);
    (void)SetValue(key, ORVIK_WIDE("InquiryData"), REG_BINARY, inquiry, TVX_INQUIRY_LENGTH);
}

} // namespace

void RegisterDriveInDeviceMap(PTVX_DRIVE_EXTENSION drive, BOOLEAN isNew) {
    KeyPath path;
    if (TargetPath(drive, &path) && NT_SUCCESS(CreateVolatile(path)) && LunPath(drive, &path)) {
        HANDLE key = nullptr;
        if (NT_SUCCESS(TvxCreateKey(path.Text, REG_OPTION_VOLATILE, &key))) {
            WriteUnitValues(drive, key);
            ZwClose(key);
        }
    }
    if (isNew)
        WriteEmptyMountRecord(drive);
}

void UnregisterDrive(PTVX_DRIVE_EXTENSION drive) {
    KeyPath path;
    if (LunPath(drive, &path))
        (void)TvxDeleteKey(path.Text);
    if (TargetPath(drive, &path))
        (void)TvxDeleteKey(path.Text);
    DeleteMountRecord(drive);
}

void RegisterAdapter(PTVX_BUS_EXTENSION bus) {
    UnregisterAdapter(bus);
    KeyPath path;
    path.Text[0] = 0;
    if (!Append(&path, kPortFormat, bus->ScsiPortNumber))
        return;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(TvxCreateKey(path.Text, REG_OPTION_VOLATILE, &key)))
        return;
    (void)SetString(key, ORVIK_WIDE("Driver"), kDriverName);
    ZwClose(key);
    if (!BusPath(bus->ScsiPortNumber, &path) || !NT_SUCCESS(CreateVolatile(path)))
        return;
    if (Append(&path, kInitiatorFormat, kInitiatorId))
        (void)CreateVolatile(path);
}

void UnregisterAdapter(PTVX_BUS_EXTENSION bus) {
    KeyPath port;
    port.Text[0] = 0;
    if (!Append(&port, kPortFormat, bus->ScsiPortNumber))
        return;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(TvxOpenKey(port.Text, KEY_READ, &key)))
        return;
    ZwClose(key);
    KeyPath path;
    if (BusPath(bus->ScsiPortNumber, &path) && Append(&path, kInitiatorFormat, kInitiatorId))
        (void)TvxDeleteKey(path.Text);
    if (BusPath(bus->ScsiPortNumber, &path))
        (void)TvxDeleteKey(path.Text);
    (void)TvxDeleteKey(port.Text);
}
