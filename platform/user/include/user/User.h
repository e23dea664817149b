// The user-mode services that the manager, the capture layer and the command-line client
// call, under the names and with the published behaviour of the platform they were written
// for. Device handles, device-control requests, the registry, drive types and volume
// information are carried to the tvxbus service over its socket in the state directory
// (see wire/Wire.h); shell "open" starts a program, or xdg-open (or $ORVIKDISC_OPEN) for
// documents and addresses, without a shell.
//
// Failures set the calling thread's last error (GetLastError) as the platform does; the
// registry calls answer their error code instead.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t DWORD;
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uintptr_t ULONG_PTR;
typedef char CHAR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define MAX_PATH 260

// Last-error and registry result codes (the platform's values)
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_NOT_READY 21L
#define ERROR_CRC 23L
#define ERROR_SECTOR_NOT_FOUND 27L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_OPEN_FAILED 110L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_UNRECOGNIZED_VOLUME 1005L
#define ERROR_BADDB 1009L
#define ERROR_KEY_DELETED 1018L
#define ERROR_CHILD_MUST_BE_VOLATILE 1021L
#define ERROR_IO_DEVICE 1117L
#define ERROR_NO_MEDIA_IN_DEVICE 1112L
#define ERROR_DEVICE_REMOVED 1617L

DWORD GetLastError();
void SetLastError(DWORD error);

// ---------------------------------------------------------------------------
// Platform version

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;
static_assert(sizeof(OSVERSIONINFOA) == 148);

typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA;
static_assert(sizeof(OSVERSIONINFOEXA) == 156);

// The NT family, version 10.0. The size field must be 148 or 156; anything else fails
// with ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExA(LPOSVERSIONINFOA info);

// ---------------------------------------------------------------------------
// Device handles

#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_OVERLAPPED 0x40000000

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Internal holds the final status and InternalHigh the byte count once the request is done.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define STATUS_PENDING_VALUE 0x00000103
#define HasOverlappedIoCompleted(o) (((DWORD)(o)->Internal) != STATUS_PENDING_VALUE)

// Opens a device: "\\.\NAME" names "\DosDevices\NAME" in the service ("\\.\tvxbus" the
// driver's control device, "\\.\E:" a CD-ROM drive). Only OPEN_EXISTING is accepted.
// Other names fail with ERROR_PATH_NOT_FOUND; a device that does not exist, or a service
// that is not running, fails with ERROR_FILE_NOT_FOUND, as on a system without the driver.
// Each handle has a connection of its own, so requests on different handles run
// concurrently in the driver; requests on one handle run one at a time.
HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);

// Sends a device-control request and waits for it, also when an overlapped record is
// given: then the request completes before the call returns, the record's Internal and
// InternalHigh hold the status and the byte count, and the answer is as for a synchronous
// call. Buffers are at most 1 MiB each. A direct pass-through request
// (IOCTL_SCSI_PASS_THROUGH_DIRECT, 0x4D014) carries the caller's data area named by the
// record: its bytes go to the service for data going out, and for data coming in the bytes
// the command moved (the record's DataTransferLength) come back into the caller's area, the
// rest of which is left as it was; the record returned keeps the caller's data pointer.
// A warning status (the reply did not fit) answers FALSE with ERROR_MORE_DATA and the
// bytes that fit.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                     DWORD outputLength, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

// Reads at the overlapped record's offset, or at the handle's position (which then moves
// past the bytes read). Reading at or past the end answers TRUE with 0 bytes; a read across
// the end answers the bytes up to it. A CD-ROM drive reads whole 2048-byte sectors at
// sector offsets (others fail with ERROR_INVALID_PARAMETER).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD bytesRead, LPOVERLAPPED overlapped);

// ---------------------------------------------------------------------------
// Registry. The three roots are kept apart in the service's one hive:
// HKEY_LOCAL_MACHINE "\Registry\Machine", HKEY_CURRENT_USER "\Registry\User\CurrentUser",
// HKEY_CLASSES_ROOT "\Registry\Machine\SOFTWARE\Classes". Sub-key names use backslashes;
// an empty component, a leading or trailing backslash or "." / ".." fails with
// ERROR_BAD_PATHNAME. An open key is a name here: a key deleted behind it answers
// ERROR_FILE_NOT_FOUND at the next call.

#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002)

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                        REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                        LPDWORD disposition);
// data null: only the type and the size are answered. A buffer too small: ERROR_MORE_DATA
// with *dataSize set to the size needed.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes a sub-key without sub-keys of its own.
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Names of sub-keys and values by index, in the service's order; past the last:
// ERROR_NO_MORE_ITEMS. *nameLength: characters of the buffer in, characters without the
// terminator out.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPSTR keyClass, LPDWORD classLength, PFILETIME lastWriteTime);
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegCloseKey(HKEY key);

// ---------------------------------------------------------------------------
// Drives and volumes. Roots are "X:\" (also "X:" and "x:\").

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// The type of the device behind the letter's "\DosDevices\X:" link in the service;
// DRIVE_NO_ROOT_DIR for a letter without device, a path that is not a root, and while the
// service is not running.
unsigned int GetDriveTypeA(LPCSTR rootPath);

#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
#define FILE_CASE_PRESERVED_NAMES 0x00000002
#define FILE_UNICODE_ON_DISK 0x00000004
#define FILE_READ_ONLY_VOLUME 0x00080000

// The volume of the disc in a drive: label from the primary volume descriptor (blanks at
// the end removed), file system "UDF" when the disc carries a UDF volume recognition
// sequence, else "CDFS". No disc: ERROR_NOT_READY; a disc of neither kind:
// ERROR_UNRECOGNIZED_VOLUME. Texts that do not fit their buffers: ERROR_BAD_LENGTH.
#define ERROR_BAD_LENGTH 24L
BOOL GetVolumeInformationA(LPCSTR rootPath, LPSTR volumeName, DWORD volumeNameSize,
                           LPDWORD serialNumber, LPDWORD maxComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemName, DWORD fileSystemNameSize);

// ---------------------------------------------------------------------------
// Shell

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

// Verb "open" (or null). With a parameter text (parameters not null), a file that is not an
// address is a program: a name with a '/' is used as it stands, a bare name is searched in
// PATH; it is started directly (never through a shell) with the parameter text as its one
// argument, or with no argument when the text is empty. A program that does not exist
// answers SE_ERR_FNF (SE_ERR_PNF when a folder on its path is not one); a file that is not a
// regular file this user may run answers SE_ERR_ACCESSDENIED. Otherwise (a document, a
// folder, or an address such as "https://..." or "mailto:...", whatever the parameters) it
// starts $ORVIKDISC_OPEN, else xdg-open, found on PATH, with the file or address as its one
// argument; a relative name that begins with '-' is passed as "./name" so that it cannot be
// read as an option. The folder is not used. Answers a value above 32 when the program
// started, else SE_ERR_NOASSOC for other verbs, SE_ERR_FNF for an empty file or an opener
// not found. The program runs on its own; it is reaped when it ends.
HINSTANCE ShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, int showCommand);

// ---------------------------------------------------------------------------
// Helpers of this layer (no platform counterpart)

namespace orvik::user {

// The service's version text and protocol version; false when it is not reachable.
[[nodiscard]] bool QueryServiceVersion(char* version, size_t versionSize, uint16_t* protocol);
// Drops the idle connections this process keeps for registry and drive calls (tests and
// programs that outlive a service restart call it; a stale connection is also replaced on
// its own at the next call).
void DropIdleConnections();

} // namespace orvik::user

namespace orvik::wire {
struct ShareRequest;
struct ShareReply;
} // namespace orvik::wire

namespace orvik::user {

// The service's iSCSI shares (see wire::ShareRequest); false when the service is not
// reachable or answered something malformed.
[[nodiscard]] bool CallShares(const wire::ShareRequest& request, wire::ShareReply* reply);

} // namespace orvik::user
