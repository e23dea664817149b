// State and helpers shared by the parts of the kernel layer. Not for drivers.
#pragma once

#include "kernel/Kernel.h"
#include "kernel/KernelHost.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvik::kernel::detail {

// ---------------------------------------------------------------------------
// Pool (Pool.cpp)

constexpr ULONG kTagDevice = ORVIK_POOL_TAG("Devi");
constexpr ULONG kTagDriver = ORVIK_POOL_TAG("Driv");
constexpr ULONG kTagIrp = ORVIK_POOL_TAG("Irp ");
constexpr ULONG kTagMdl = ORVIK_POOL_TAG("Mdl ");
constexpr ULONG kTagFile = ORVIK_POOL_TAG("File");
constexpr ULONG kTagThread = ORVIK_POOL_TAG("Thre");
constexpr ULONG kTagIo = ORVIK_POOL_TAG("IoMg");
constexpr ULONG kTagPnp = ORVIK_POOL_TAG("PnpM");
constexpr ULONG kTagCdRom = ORVIK_POOL_TAG("CdRm");
constexpr ULONG kTagMountMgr = ORVIK_POOL_TAG("MntM");

PoolUsage PoolUsageOf(ULONG tag);
void PoolFailNth(ULONG tag, uint32_t n);
void PoolReleaseAll(); // frees every block still allocated (teardown)

// ---------------------------------------------------------------------------
// Dispatcher and threads (Ke.cpp)

void SignalObject(DISPATCHER_HEADER* header); // sets SignalState 1 and wakes waiters
void JoinSystemThreads();                     // teardown: waits for every system thread

// ---------------------------------------------------------------------------
// Objects and handles (Ob.cpp)

enum class ObjectKind : uint32_t { Device = 1, Driver, File, Thread };

// Allocates a zeroed object body of `bytes` with a reference count of 1. onLastRef runs
// when the count reaches 0, before the memory is freed.
PVOID CreateObject(ObjectKind kind, SIZE_T bytes, ULONG tag, void (*onLastRef)(PVOID));
bool IsObjectOfKind(PVOID object, ObjectKind kind);

struct HostFile;   // File.cpp
struct RegKeyNode; // Registry.cpp

// Handle table entries
HANDLE InsertObjectHandle(PVOID object); // takes over one reference
HANDLE InsertHostFileHandle(HostFile* file);
HANDLE InsertKeyHandle(std::shared_ptr<RegKeyNode> key);
HostFile* LookupHostFile(HANDLE handle);
std::shared_ptr<RegKeyNode> LookupKey(HANDLE handle);
PVOID LookupObject(HANDLE handle); // unreferenced
void CloseAllHandles();            // teardown
void CloseHostFile(HostFile* file);

// ---------------------------------------------------------------------------
// I/O manager (Io.cpp)

std::u16string NormalizeName(const std::u16string& name); // "\DosDevices\" -> "\??\"
std::u16string ToU16(PCUNICODE_STRING s);
std::u16string UpperAscii(std::u16string s);
bool EqualNoCase(const std::u16string& a, const std::u16string& b);
// Resolves links; answers the device or null.
PDEVICE_OBJECT LookupDevice(const std::u16string& name);
std::u16string LookupLinkTarget(const std::u16string& name);
void ClearNamespace();
std::vector<std::u16string> NamesIn(const std::u16string& folder);
bool DeviceTypeOf(const std::u16string& name, DEVICE_TYPE* type);
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name);
void FreeDriverObject(PDRIVER_OBJECT driver);
// Opens a device file object (create request sent to the stack top). The file object
// holds a reference to the device; its last dereference sends the close request.
NTSTATUS OpenDeviceFile(const std::u16string& name, ACCESS_MASK access, PFILE_OBJECT* file);
// Cleanup request for a file object (sent when its handle closes).
void SendCleanup(PFILE_OBJECT file);
// Sends a request down a stack and waits for it; for the Plug and Play and power manager.
// fill sets the stack location of the first driver.
NTSTATUS SendSynchronous(PDEVICE_OBJECT top, const std::function<void(PIO_STACK_LOCATION)>& fill,
                         NTSTATUS initialStatus, ULONG_PTR* information);
void ResetIoManager(); // configuration counts, WDM version
void SetWdm(USHORT version);
void SetUnlockable(const void* address, size_t length);

// Host requests: a request built like IoBuildDeviceIoControlRequest that the I/O manager
// does not free at completion, so that the host can cancel it until it waited for it.
struct HostRequest {
    PIRP irp = nullptr;
    PDEVICE_OBJECT target = nullptr; // referenced stack top the request goes to
    KEVENT done;
    IO_STATUS_BLOCK iosb;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
};
HostRequest* BuildHostDeviceControl(PFILE_OBJECT file, ULONG code, const void* input,
                                    ULONG inputLength, ULONG outputLength, bool caller32);
// Reads into buffer, or into the request's own output when buffer is null.
HostRequest* BuildHostRead(PFILE_OBJECT file, uint64_t offset, void* buffer, ULONG length);
NTSTATUS SendHostRequest(HostRequest* request);
void FreeHostRequest(HostRequest* request);

// ---------------------------------------------------------------------------
// Registry (Registry.cpp)

NTSTATUS RegistryLoad(const std::string& stateDir, std::string* error);
void RegistryUnload();
NTSTATUS RegistryCreatePath(const std::u16string& path, bool isVolatile);
NTSTATUS RegistryDeletePath(const std::u16string& path);
NTSTATUS RegistrySet(const std::u16string& path, const std::u16string& name, ULONG type,
                     const void* data, ULONG size);
NTSTATUS RegistryQuery(const std::u16string& path, const std::u16string& name,
                       RegistryValue* value);
NTSTATUS RegistryDeleteValue(const std::u16string& path, const std::u16string& name);
NTSTATUS RegistryEnumKeys(const std::u16string& path, std::vector<std::u16string>* names);
NTSTATUS RegistryEnumValues(const std::u16string& path, std::vector<std::u16string>* names);
NTSTATUS RegistryEnumValuesWithData(const std::u16string& path,
                                    std::vector<std::pair<std::u16string, RegistryValue>>* out);

// ---------------------------------------------------------------------------
// Plug and Play and power (Pnp.cpp)

NTSTATUS PnpStart();
void PnpStop(); // ends the manager thread
NTSTATUS PnpLoadDriver(PDRIVER_INITIALIZE entry, const std::u16string& serviceName);
NTSTATUS PnpRemoveBus(const std::u16string& serviceName);
NTSTATUS PnpSystemPower(SYSTEM_POWER_STATE state, POWER_ACTION action, bool childrenFirst,
                        bool query);
void PnpWaitIdle();
void PnpUnloadAll(); // teardown: unload routines of loaded drivers
bool PnpHasDrivers();

// ---------------------------------------------------------------------------
// Mount point manager (MountMgr.cpp) and CD-ROM class stand-in (CdRom.cpp)

NTSTATUS MountMgrStart();
void MountMgrStop();
void MountMgrVolumeArrival(const std::u16string& deviceName, const std::vector<uint8_t>& uniqueId);
void MountMgrVolumeRemoval(const std::u16string& deviceName);

NTSTATUS CdRomStart();
void CdRomStop();
// Attaches the class stand-in to a SCSI CD-ROM device (its add-device routine).
NTSTATUS CdRomAddDevice(PDEVICE_OBJECT physicalDevice);

// ---------------------------------------------------------------------------
// Small helpers

std::u16string Format(const char16_t* format, ...);
PWSTR DuplicatePoolString(const std::u16string& s, ULONG tag); // NUL-terminated, paged pool
std::vector<std::u16string> SplitMultiSz(PCWSTR multi);

} // namespace orvik::kernel::detail
