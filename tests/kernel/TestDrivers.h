// Small drivers written against the kernel layer to prove the semantics drivers rely on.
#pragma once

#include "kernel/Kernel.h"

#include <string>
#include <vector>

namespace kernel_test {

// ---------------------------------------------------------------------------
// "kbus": a bus driver with SCSI CD-ROM children. Its bus device is "\Device\KBus" with the
// link "\DosDevices\kbus". Control codes on the bus device:
#define KBUS_IOCTL_ADD_CHILD                                                                       \
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define KBUS_IOCTL_REMOVE_CHILD                                                                    \
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Pended and completed by the driver's worker thread after a short delay (output: 4 bytes).
#define KBUS_IOCTL_PEND CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Queued with a cancel routine until released or cancelled.
#define KBUS_IOCTL_HOLD CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define KBUS_IOCTL_RELEASE                                                                         \
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input ULONG n: allocates n blocks with tag "tvxb" and frees them; a failed allocation
// frees what it had and answers STATUS_INSUFFICIENT_RESOURCES.
#define KBUS_IOCTL_ALLOCATE                                                                        \
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Output ULONG: what IoIs32bitProcess answers for this request.
#define KBUS_IOCTL_IS32 CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Child kinds for KBUS_IOCTL_ADD_CHILD (input ULONG): a SCSI CD-ROM, or another device.
constexpr ULONG kChildCdRom = 0;
constexpr ULONG kChildOther = 1;
constexpr ULONG kChildSectors =
    1000; // a CD-ROM child's medium; byte i of sector s is (s + i) & 0xFF

NTSTATUS KbusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// What the kbus driver saw, for the tests.
struct KbusLog {
    std::vector<std::string> events; // "bus:start", "child0:start", "child0:remove", ...
    std::u16string registryPath;
    bool unloaded = false;
    ULONG lastSystemPower = 0;
};
KbusLog& Kbus();
void ResetKbus();

// ---------------------------------------------------------------------------
// "kstack": three devices stacked in DriverEntry (bottom, middle, top) to prove completion.
// The top and middle devices pass requests down with completion routines that log their
// name; the bottom completes as the test asks.

struct StackConfig {
    NTSTATUS bottomStatus = STATUS_SUCCESS;
    bool bottomPends = false;             // complete from another thread after returning pending
    UCHAR middleInvoke = 0xE0;            // SL_INVOKE_ON_* flags of the middle's routine
    bool middleMoreProcessing = false;    // the middle's routine stops the walk
    bool topMarksPendingInRoutine = true; // the top's routine propagates pending
};

struct StackLog {
    std::vector<std::string> calls; // routine name and what it saw: "middle:pending=1"
};

NTSTATUS KstackDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
StackConfig& StackSettings();
StackLog& StackTrace();
PDEVICE_OBJECT StackTop();
PDEVICE_OBJECT StackMiddle();
// Waits for the bottom's completing thread (when it pended) and resets the state.
void StackJoin();

} // namespace kernel_test
