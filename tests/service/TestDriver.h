// A small driver for testing the service and the user-mode layer before the tvxbus driver
// answers requests of its own. Service name "orviktest".
//
// Control device "\DosDevices\orviktest":
//   IOCTL_TEST_ECHO     output = input; an output area shorter than the input gets the
//                       bytes that fit and STATUS_BUFFER_OVERFLOW
//   IOCTL_TEST_PEND     pended until IOCTL_TEST_RELEASE (then 4 bytes kTestReleasedMark)
//                       or cancelled (STATUS_CANCELLED)
//   IOCTL_TEST_RELEASE  completes every pended request; output 4 bytes: how many
//   IOCTL_TEST_STATS    output TEST_STATS
//   IOCTL_TEST_SET_IMAGE input: a NUL-terminated POSIX path, or the empty text to take
//                       the disc out of the drive below
//   IOCTL_TEST_WRITE    needs write access; does nothing
// CD-ROM device "\DosDevices\T:" (type CD-ROM, direct I/O): reads at byte offsets from the
// image, and SCSI pass-through (buffered and direct) of READ(10), WRITE BUFFER and
// READ BUFFER; any other command ends in CHECK CONDITION, ILLEGAL REQUEST.
#pragma once

#include "kernel/Kernel.h"

#define TEST_DEVICE_TYPE 0x8000
#define IOCTL_TEST_ECHO CTL_CODE(TEST_DEVICE_TYPE, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_PEND CTL_CODE(TEST_DEVICE_TYPE, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_RELEASE CTL_CODE(TEST_DEVICE_TYPE, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_STATS CTL_CODE(TEST_DEVICE_TYPE, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_SET_IMAGE CTL_CODE(TEST_DEVICE_TYPE, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_WRITE CTL_CODE(TEST_DEVICE_TYPE, 0x905, METHOD_BUFFERED, FILE_WRITE_ACCESS)

#define TEST_RELEASED_MARK 0x600DF00Du
#define TEST_BUFFER_SIZE 65536u

typedef struct _TEST_STATS {
    ULONG Pending;   // requests pended now
    ULONG Cancelled; // requests cancelled so far
    ULONG Opens;     // file objects open on both devices now
    ULONG Released;  // requests completed by a release so far
} TEST_STATS;
static_assert(sizeof(TEST_STATS) == 16);

constexpr const char kTestServiceName[] = "orviktest";

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
