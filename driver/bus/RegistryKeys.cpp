// Registry keys by absolute path (see RegistryKeys.h).
#include "bus/RegistryKeys.h"

namespace {

void KeyAttributes(PCWSTR path, UNICODE_STRING* name, OBJECT_ATTRIBUTES* attributes) {
    RtlInitUnicodeString(name, path);
    InitializeObjectAttributes(attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
}

} // namespace

NTSTATUS TvxOpenKey(PCWSTR path, ACCESS_MASK access, PHANDLE key) {
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    KeyAttributes(path, &name, &attributes);
    return ZwOpenKey(key, access, &attributes);
}

NTSTATUS TvxCreateKey(PCWSTR path, ULONG options, PHANDLE key) {
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    KeyAttributes(path, &name, &attributes);
    ULONG disposition = 0;
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, options, &disposition);
}

NTSTATUS TvxDeleteKey(PCWSTR path) {
    HANDLE key = nullptr;
    NTSTATUS status = TvxOpenKey(path, KEY_ALL_ACCESS, &key);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        return STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
        return status;
    status = ZwDeleteKey(key);
    ZwClose(key);
    return status;
}
