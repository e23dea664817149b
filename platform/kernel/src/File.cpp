// Kernel file access: "\??\" + a POSIX path opens a host file; any other name opens a
// device from the object namespace.
#include "Internal.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

namespace orvik::kernel::detail {

struct HostFile {
    int fd;
    bool canRead;
    bool canWrite;
    std::mutex lock; // guards position
    LONGLONG position;
};

// Ends the ownership that began with new in OpenHostFile. The descriptor and the lock go with f,
// so no call may still be using it.
void CloseHostFile(HostFile* f) {
    close(f->fd);
    delete f;
}

} // namespace orvik::kernel::detail

namespace {

// GENERIC_EXECUTE counts as read access. The answer picks the open mode and is kept in canRead,
// which ZwReadFile checks later.
bool WantsRead(ACCESS_MASK a) {
    return a & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | MAXIMUM_ALLOWED);
}
// MAXIMUM_ALLOWED is in both masks, so it asks for O_RDWR, and the open fails if the host refuses
// either half.
bool WantsWrite(ACCESS_MASK a) {
    return a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | MAXIMUM_ALLOWED);
}

// path matters only for ENOENT. Callers that work on an open descriptor pass "", which leaves dir
// empty and gives the name error.
NTSTATUS StatusOfErrno(int e, const std::string& path) {
    switch (e) {
    case ENOENT: {
        // A missing folder on the way is a path error, a missing last component a name error.
        std::string dir = path.substr(0, path.rfind('/'));
        // "/a/b.txt" checks "/a". "/b.txt" leaves dir empty, so the stat is skipped and the result
        // is a name error.
        struct stat st;
        if (!dir.empty() && stat(dir.c_str(), &st) != 0)
            return STATUS_OBJECT_PATH_NOT_FOUND;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return STATUS_ACCESS_DENIED;
    case EEXIST:
        return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENAMETOOLONG:
        return STATUS_OBJECT_NAME_INVALID;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return STATUS_INSUFFICIENT_RESOURCES;
    case ENOSPC:
        return STATUS_DISK_FULL;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Checks the target with stat first, because open() does not tell whether it created the file and
// Information has to report that. handle and iosb are filled in here only on success.
NTSTATUS OpenHostFile(const std::string& path, ACCESS_MASK access, ULONG disposition, ULONG options,
                      PHANDLE handle, PIO_STATUS_BLOCK iosb) {
    bool read = WantsRead(access), write = WantsWrite(access);
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    // A directory can be opened only with FILE_OPEN and without write access.
    if (exists && S_ISDIR(st.st_mode)) {
        if (options & FILE_NON_DIRECTORY_FILE)
            return STATUS_FILE_IS_A_DIRECTORY;
        if (write || disposition != FILE_OPEN)
            return STATUS_FILE_IS_A_DIRECTORY;
    } else if (exists && (options & FILE_DIRECTORY_FILE)) {
        return STATUS_NOT_A_DIRECTORY;
    }
    // A mask with neither right still opens O_RDONLY, since open() needs some mode; canRead stays
    // false, so ZwReadFile refuses such a handle.
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    ULONG info;
    switch (disposition) {
    case FILE_OPEN:
        info = FILE_OPENED;
        break;
    case FILE_CREATE:
        // O_EXCL makes an existing file fail with EEXIST, which becomes a name collision, so
        // success here can only mean created.
        flags |= O_CREAT | O_EXCL;
        info = FILE_CREATED;
        break;
    case FILE_OPEN_IF:
        flags |= O_CREAT;
        info = exists ? FILE_OPENED : FILE_CREATED;
        break;
    case FILE_OVERWRITE:
        // Without O_CREAT a missing file fails with ENOENT, so success means an existing file was
        // emptied.
        flags |= O_TRUNC;
        info = FILE_OVERWRITTEN;
        break;
    case FILE_OVERWRITE_IF:
        flags |= O_CREAT | O_TRUNC;
        info = exists ? FILE_OVERWRITTEN : FILE_CREATED;
        break;
    case FILE_SUPERSEDE:
        // Truncates the existing file in place with the same flags as FILE_OVERWRITE_IF; only the
        // reported Information differs.
        flags |= O_CREAT | O_TRUNC;
        info = exists ? FILE_SUPERSEDED : FILE_CREATED;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if ((flags & O_TRUNC) && !write)
        return STATUS_ACCESS_DENIED; // truncating needs write access
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0)
        return StatusOfErrno(errno, path);
    auto* f = new HostFile;
    f->fd = fd;
    f->canRead = read;
    f->canWrite = write;
    f->position = 0;
    *handle = InsertHostFileHandle(f);
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = info;
    return STATUS_SUCCESS;
}

} // namespace

// Must run at PASSIVE_LEVEL, else the system stops. The unnamed parameters (allocation size,
// attributes, share mode, extended attributes) have no effect.
NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES oa,
                      PIO_STATUS_BLOCK iosb, PLARGE_INTEGER, ULONG, ULONG, ULONG disposition,
                      ULONG options, PVOID, ULONG) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), 0, 0x50);
    if (!handle || !oa || !oa->ObjectName || !iosb)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = NormalizeName(ToU16(oa->ObjectName));
    iosb->Information = 0;
    NTSTATUS status;
    if (name.size() > 4 && name.compare(0, 4, u"\\??\\") == 0 && name[4] == u'/') {
        std::string path = Narrow(name.substr(4));
        // c_str() ends at the first NUL, so a name with one inside would open a different, shorter
        // path.
        if (path.find('\0') != std::string::npos)
            return STATUS_OBJECT_NAME_INVALID;
        status = OpenHostFile(path, access, disposition, options, handle, iosb);
    } else {
        // A device exists already or not at all, so dispositions that create or replace are
        // refused before the lookup.
        if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF)
            return STATUS_ACCESS_DENIED;
        PFILE_OBJECT fo;
        status = OpenDeviceFile(name, access, &fo);
        if (NT_SUCCESS(status)) {
            *handle = InsertObjectHandle(fo);
            iosb->Information = FILE_OPENED;
        }
    }
    iosb->Status = status;
    return status;
}

NTSTATUS ZwOpenFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES oa,
                    PIO_STATUS_BLOCK iosb, ULONG share, ULONG options) {
    return ZwCreateFile(handle, access, oa, iosb, nullptr, 0, share, FILE_OPEN, options, nullptr,
                        0);
}

// Without an offset the read starts at the shared position; with one it starts there, and the
// position still moves to the end of the data. The lock is held for the whole transfer, so
// concurrent reads on one handle cannot take the same position.
NTSTATUS ZwReadFile(HANDLE h, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK iosb, PVOID buffer,
                    ULONG length, PLARGE_INTEGER offset, PULONG) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), 0, 0x51);
    HostFile* f = LookupHostFile(h);
    if (!f)
        return STATUS_INVALID_HANDLE;
    iosb->Information = 0;
    if (!f->canRead)
        return iosb->Status = STATUS_ACCESS_DENIED;
    std::lock_guard<std::mutex> g(f->lock);
    LONGLONG at = offset ? offset->QuadPart : f->position;
    if (at < 0)
        return iosb->Status = STATUS_INVALID_PARAMETER;
    size_t got = 0;
    // pread may return fewer bytes than asked, so the loop goes on until the length is met or the
    // file ends. Reading 100 bytes at 950 of a 1000-byte file gets 50, then 0, and succeeds with
    // Information 50 and position 1000.
    while (got < length) {
        ssize_t n = pread(f->fd, (char*)buffer + got, length - got, (off_t)(at + (LONGLONG)got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return iosb->Status = StatusOfErrno(errno, "");
        if (n == 0)
            break;
        got += (size_t)n;
    }
    // Only a read that got nothing reports end of file. A zero-length read succeeds.
    if (got == 0 && length > 0)
        return iosb->Status = STATUS_END_OF_FILE;
    f->position = at + (LONGLONG)got;
    iosb->Information = got;
    return iosb->Status = STATUS_SUCCESS;
}

// Mirrors ZwReadFile: the same choice of offset, the same lock across the transfer, and a position
// that ends behind the last byte written.
NTSTATUS ZwWriteFile(HANDLE h, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK iosb, PVOID buffer,
                     ULONG length, PLARGE_INTEGER offset, PULONG) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), 0, 0x52);
    HostFile* f = LookupHostFile(h);
    if (!f)
        return STATUS_INVALID_HANDLE;
    iosb->Information = 0;
    if (!f->canWrite)
        return iosb->Status = STATUS_ACCESS_DENIED;
    std::lock_guard<std::mutex> g(f->lock);
    LONGLONG at = offset ? offset->QuadPart : f->position;
    if (at < 0)
        return iosb->Status = STATUS_INVALID_PARAMETER;
    size_t put = 0;
    while (put < length) {
        ssize_t n =
            pwrite(f->fd, (const char*)buffer + put, length - put, (off_t)(at + (LONGLONG)put));
        if (n < 0 && errno == EINTR)
            continue;
        // A pwrite that returns 0 sets no errno, so it is treated as a full disk; continuing could
        // loop forever.
        if (n <= 0)
            return iosb->Status = StatusOfErrno(n < 0 ? errno : ENOSPC, "");
        put += (size_t)n;
    }
    f->position = at + (LONGLONG)put;
    iosb->Information = put;
    return iosb->Status = STATUS_SUCCESS;
}

// Each class checks length before it writes to info, so a short buffer is left untouched.
NTSTATUS ZwQueryInformationFile(HANDLE h, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS infoClass) {
    HostFile* f = LookupHostFile(h);
    if (!f)
        return STATUS_INVALID_HANDLE;
    iosb->Information = 0;
    switch (infoClass) {
    case FileStandardInformation: {
        if (length < sizeof(FILE_STANDARD_INFORMATION))
            return iosb->Status = STATUS_INFO_LENGTH_MISMATCH;
        struct stat st;
        if (fstat(f->fd, &st) != 0)
            return iosb->Status = StatusOfErrno(errno, "");
        auto* s = (PFILE_STANDARD_INFORMATION)info;
        RtlZeroMemory(s, sizeof(*s));
        s->EndOfFile.QuadPart = st.st_size;
        // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks give
        // 4096. A sparse file can therefore report less here than in EndOfFile.
        s->AllocationSize.QuadPart = (LONGLONG)st.st_blocks * 512;
        s->NumberOfLinks = (ULONG)st.st_nlink;
        s->Directory = S_ISDIR(st.st_mode);
        iosb->Information = sizeof(*s);
        return iosb->Status = STATUS_SUCCESS;
    }
    case FilePositionInformation: {
        if (length < sizeof(FILE_POSITION_INFORMATION))
            return iosb->Status = STATUS_INFO_LENGTH_MISMATCH;
        std::lock_guard<std::mutex> g(f->lock);
        ((PFILE_POSITION_INFORMATION)info)->CurrentByteOffset.QuadPart = f->position;
        iosb->Information = sizeof(FILE_POSITION_INFORMATION);
        return iosb->Status = STATUS_SUCCESS;
    }
    default:
        return iosb->Status = STATUS_INVALID_INFO_CLASS;
    }
}

// Only the position can be set. A value past the end is accepted; the next read from there reports
// end of file.
NTSTATUS ZwSetInformationFile(HANDLE h, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                              FILE_INFORMATION_CLASS infoClass) {
    HostFile* f = LookupHostFile(h);
    if (!f)
        return STATUS_INVALID_HANDLE;
    iosb->Information = 0;
    if (infoClass != FilePositionInformation)
        return iosb->Status = STATUS_INVALID_INFO_CLASS;
    if (length < sizeof(FILE_POSITION_INFORMATION))
        return iosb->Status = STATUS_INFO_LENGTH_MISMATCH;
    LONGLONG at = ((PFILE_POSITION_INFORMATION)info)->CurrentByteOffset.QuadPart;
    if (at < 0)
        return iosb->Status = STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(f->lock);
    f->position = at;
    return iosb->Status = STATUS_SUCCESS;
}
