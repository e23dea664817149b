// The host side of the kernel layer: what a test or the service uses to run drivers.
//
// The layer is one kernel per process: Start brings it up on a state directory (the
// registry hive lives there), Stop tears it down so that it can be started again. Every
// call here is made from a host thread at PASSIVE_LEVEL, never from inside a driver.
#pragma once

#include "kernel/Kernel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::kernel {

struct KernelConfig {
    std::string stateDir;      // must exist; holds "registry.hive"
    USHORT wdmVersion = 0x130; // IoIsWdmVersionAvailable answers TRUE up to this version
};

// The answer to one request, as a user-mode caller sees it.
struct RequestResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output; // the output bytes (information bytes for buffered requests)
};

struct RequestOptions {
    bool caller32 = false; // IoIs32bitProcess answers TRUE for the request
};

struct RegistryValue {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// Pool use of one tag.
struct PoolUsage {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
};

using DeviceHandle = uint64_t; // 0 is never a valid handle
using RequestId = uint64_t;

class KernelHost {
public:
    KernelHost() = default;
    ~KernelHost(); // stops the layer when it is still running
    KernelHost(const KernelHost&) = delete;
    KernelHost& operator=(const KernelHost&) = delete;

    // Loads the registry hive from config.stateDir (a missing hive is an empty registry),
    // starts the Plug and Play manager thread, the mount point manager and the CD-ROM class
    // stand-in. A malformed hive fails with STATUS_REGISTRY_CORRUPT and *error names the
    // file and the reason; nothing is started then.
    [[nodiscard]] NTSTATUS Start(const KernelConfig& config, std::string* error);
    // Power requests for shutdown when drivers are loaded and not yet asked to shut down,
    // then: unload routines, every remaining device, handle and pool block released.
    // Safe to call twice.
    void Stop();
    bool Running() const;

    // Loads a driver: creates its service key
    // "\Registry\Machine\System\CurrentControlSet\Services\<serviceName>" when missing, calls entry
    // with that path, and, when the driver set an add-device routine, root-enumerates its bus
    // device: a root device is created, the driver's add-device runs for it, the stack is started
    // and its children enumerated (new children get their id, text and capability queries and
    // start; SCSI CD-ROM children get the CD-ROM class stand-in). Answers the status of DriverEntry
    // or of the start.
    [[nodiscard]] NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::string& serviceName);
    // Removes the driver's root-enumerated bus (children first: query remove then remove;
    // then the bus), as an uninstall does, and unloads the driver.
    [[nodiscard]] NTSTATUS RemoveBus(const std::string& serviceName);
    // Waits until the Plug and Play manager has nothing queued (relation re-queries done).
    void WaitForPnpIdle();

    // System power: query then set sleep (S3) on every device stack, children first;
    // resume sets working (S0), parents first; shutdown sets S5 with the shutdown action.
    [[nodiscard]] NTSTATUS SystemSleep();
    [[nodiscard]] NTSTATUS SystemResume();
    [[nodiscard]] NTSTATUS SystemShutdown();

    // User-mode access to devices. name: "\\.\X" (as user mode writes it), "\??\X",
    // "\DosDevices\X" or "\Device\X". Open sends create; Close sends cleanup and close.
    [[nodiscard]] NTSTATUS Open(const std::string& name, DeviceHandle* handle);
    void Close(DeviceHandle handle);
    // A device-control request, waited for. Input is copied; outputLength bytes of output
    // space are offered.
    RequestResult DeviceControl(DeviceHandle handle, ULONG code, const void* input,
                                ULONG inputLength, ULONG outputLength,
                                const RequestOptions& options = {});
    // A read at a byte offset (direct or buffered as the device asks), waited for.
    RequestResult Read(DeviceHandle handle, uint64_t offset, ULONG length);
    // The same read into the caller's buffer of length bytes; the result's output stays
    // empty and information counts the bytes read into buffer.
    RequestResult Read(DeviceHandle handle, uint64_t offset, void* buffer, ULONG length);
    // The same device-control request without waiting; then Wait (timeoutMs < 0: for ever)
    // or Cancel. Wait answers false on time-out; the request stays outstanding then.
    // Every submitted request must be waited for before Close.
    RequestId SubmitDeviceControl(DeviceHandle handle, ULONG code, const void* input,
                                  ULONG inputLength, ULONG outputLength,
                                  const RequestOptions& options = {});
    bool Wait(RequestId id, int timeoutMs, RequestResult* result);
    bool Cancel(RequestId id);

    // Registry for user-mode clients. Paths are kernel paths ("\Registry\Machine\SOFTWARE\X").
    // Create makes every missing component.
    [[nodiscard]] NTSTATUS RegCreateKey(const std::string& path, bool isVolatile);
    [[nodiscard]] NTSTATUS RegDeleteKey(const std::string& path);
    [[nodiscard]] NTSTATUS RegSetValue(const std::string& path, const std::string& name, ULONG type,
                                       const void* data, ULONG size);
    [[nodiscard]] NTSTATUS RegQueryValue(const std::string& path, const std::string& name,
                                         RegistryValue* value);
    [[nodiscard]] NTSTATUS RegDeleteValue(const std::string& path, const std::string& name);
    [[nodiscard]] NTSTATUS RegEnumKeys(const std::string& path, std::vector<std::string>* names);
    [[nodiscard]] NTSTATUS RegEnumValues(const std::string& path, std::vector<std::string>* names);

    // Namespace inspection: the target of a symbolic link ("\DosDevices\E:"), empty when none.
    std::string QuerySymbolicLink(const std::string& name);
    bool DeviceExists(const std::string& name);
    // The type of the device a name resolves to (FILE_DEVICE_CD_ROM for a volume letter);
    // false when the name resolves to nothing.
    bool QueryDeviceType(const std::string& name, DEVICE_TYPE* type);
    // Names (devices and links) directly inside a namespace folder such as "\??" or
    // "\Device", in the spelling they were created with ("\DosDevices\X" appears as "\??\X").
    std::vector<std::string> ListNames(const std::string& folder);

    // Pool accounting and failure injection. FailNthAllocation(tag, n) makes the n-th
    // allocation with that tag from now on fail (n = 1: the next one); 0 clears it.
    PoolUsage PoolInUse(const char tag[4]);
    void FailNthAllocation(const char tag[4], uint32_t n);
    // Requests (IRPs) and memory descriptor lists currently allocated.
    uint64_t OutstandingIrps();
    uint64_t OutstandingMdls();

    // Direct pass-through buffers in [address, address + length) cannot be locked.
    void SetUnlockableRange(const void* address, size_t length);
    void SetWdmVersion(USHORT version);
};

// UTF-8 <-> counted wide string helpers for hosts and tests.
std::u16string Widen(const std::string& text);
std::string Narrow(const std::u16string& text);

} // namespace orvik::kernel
