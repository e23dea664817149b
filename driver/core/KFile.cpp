// Kernel file access: a file handle with the size taken at open and a position.
#include "core/KFile.h"

#include "core/Core.h"

namespace {

// Longest path KOpen accepts, in bytes (the wide name must fit a counted string).
constexpr SIZE_T kMaxPathBytes = 16000;
// Largest single read; counted strings and the read call take 32-bit lengths.
constexpr SIZE_T kMaxReadBytes = 0x40000000;

struct OpenMode {
    const char* Text;
    ACCESS_MASK Access;
    ULONG Disposition;
};

constexpr OpenMode kOpenModes[] = {
    {"rb", GENERIC_READ, FILE_OPEN},
    {"rb+", GENERIC_READ | GENERIC_WRITE, FILE_OPEN},
    {"a+", GENERIC_READ | GENERIC_WRITE, FILE_OPEN},
    {"wb", GENERIC_READ | GENERIC_WRITE, FILE_OVERWRITE_IF},
};

bool SameText(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

const OpenMode* FindMode(const char* mode) {
    if (!mode)
        return nullptr;
    for (const OpenMode& m : kOpenModes)
        if (SameText(m.Text, mode))
            return &m;
    return nullptr;
}

SIZE_T TextLength(const char* s) {
    SIZE_T n = 0;
    while (s[n] && n <= kMaxPathBytes)
        n++;
    return n;
}

// "\??\" + path as a wide string in paged pool; the caller frees it with
// RtlFreeUnicodeString.
[[nodiscard]] NTSTATUS BuildKernelName(const char* path, PUNICODE_STRING name) {
    SIZE_T length = TextLength(path);
    if (length == 0 || length > kMaxPathBytes)
        return STATUS_OBJECT_NAME_INVALID;
    auto* text = (PCHAR)ExAllocatePoolZero(PagedPool, length + 5, TVX_POOL_TAG);
    if (!text)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(text, "\\??\\", 4);
    RtlCopyMemory(text + 4, path, length);
    ANSI_STRING ansi;
    ansi.Buffer = text;
    ansi.Length = (USHORT)(length + 4);
    ansi.MaximumLength = (USHORT)(length + 5);
    NTSTATUS status = RtlAnsiStringToUnicodeString(name, &ansi, TRUE);
    ExFreePoolWithTag(text, TVX_POOL_TAG);
    return status;
}

} // namespace

PTVX_KFILE KOpen(const char* path, const char* mode) {
    const OpenMode* m = FindMode(mode);
    if (!path || !m)
        return nullptr;
    UNICODE_STRING name;
    if (!NT_SUCCESS(BuildKernelName(path, &name)))
        return nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE handle = nullptr;
    NTSTATUS status =
        ZwCreateFile(&handle, m->Access | SYNCHRONIZE, &attributes, &io, nullptr,
                     FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, m->Disposition,
                     FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    RtlFreeUnicodeString(&name);
    if (!NT_SUCCESS(status))
        return nullptr;
    FILE_STANDARD_INFORMATION info;
    RtlZeroMemory(&info, sizeof(info));
    status = ZwQueryInformationFile(handle, &io, &info, sizeof(info), FileStandardInformation);
    if (!NT_SUCCESS(status)) {
        ZwClose(handle);
        return nullptr;
    }
    auto* file = (PTVX_KFILE)ExAllocatePoolZero(NonPagedPool, sizeof(TVX_KFILE), TVX_POOL_TAG);
    if (!file) {
        ZwClose(handle);
        return nullptr;
    }
    file->Handle = handle;
    file->Size = info.EndOfFile.QuadPart;
    file->Position = 0;
    return file;
}

int KSeek(PTVX_KFILE file, LONGLONG offset, int origin) {
    if (!file)
        return 1;
    LONGLONG base = 0;
    switch (origin) {
    case TVX_SEEK_SET:
        base = 0;
        break;
    case TVX_SEEK_CUR:
        base = file->Position;
        break;
    case TVX_SEEK_END:
        base = file->Size;
        break;
    default:
        return 1;
    }
    LONGLONG target = 0;
    if (__builtin_add_overflow(base, offset, &target))
        target = offset < 0 ? 0 : MAXLONGLONG;
    file->Position = target < 0 ? 0 : target;
    return 0;
}

LONGLONG KTell(PTVX_KFILE file) {
    return file ? file->Position : 0;
}

SIZE_T KRead(void* buffer, SIZE_T size, SIZE_T count, PTVX_KFILE file) {
    if (!file || !buffer || file->Position >= file->Size)
        return 0;
    SIZE_T wanted = 0;
    if (__builtin_mul_overflow(size, count, &wanted))
        return 0;
    ULONGLONG left = (ULONGLONG)(file->Size - file->Position);
    if (wanted > left)
        wanted = (SIZE_T)left;
    if (wanted == 0 || wanted > kMaxReadBytes)
        return 0;
    IO_STATUS_BLOCK io;
    io.Status = STATUS_SUCCESS;
    io.Information = 0;
    LARGE_INTEGER offset;
    offset.QuadPart = file->Position;
    NTSTATUS status = ZwReadFile(file->Handle, nullptr, nullptr, nullptr, &io, buffer,
                                 (ULONG)wanted, &offset, nullptr);
    if (!NT_SUCCESS(status) || io.Information != wanted)
        return 0;
    file->Position += (LONGLONG)wanted;
    return wanted;
}

void KClose(PTVX_KFILE file) {
    if (!file)
        return;
    ZwClose(file->Handle);
    ExFreePoolWithTag(file, TVX_POOL_TAG);
}
