// The host API: starting and stopping the layer, loading drivers, user-mode requests,
// registry access, system power, pool accounting.
#include "Internal.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

namespace {

// Runs a kernel layer inside the calling process and turns ordinary calls into requests to the
// drivers loaded in it. All state sits in the globals below, so every KernelHost object drives the
// same single layer. Start brings up the registry, then the built-in drivers, then Plug and Play;
// Stop takes them down. Open puts a file object in a map and hands out its number, and device
// controls and reads look it up, build a tracked request, send it and collect the outcome in Wait.
// Registry, name and pool calls only convert strings or tags and pass them on.
std::mutex g_hostLock;
bool g_running = false;
// Set by SystemShutdown and cleared by Start; Stop reads it so that drivers do not get the
// shutdown power request a second time.
bool g_shutDown = false;
// Each entry stands for the reference that Close drops after taking the entry out.
std::map<DeviceHandle, PFILE_OBJECT> g_files;
// Owns the requests in flight: Wait takes one out and frees it, and Stop deletes those that nobody
// collected.
std::map<RequestId, HostRequest*> g_requests;
// Numbers both handles and requests. It starts at 1 because 0 means "no handle" in Open and "not
// submitted" in SubmitDeviceControl.
uint64_t g_nextId = 1;

// "\\.\X" is how user mode names "\??\X".
std::u16string KernelName(const std::string& name) {
    if (name.rfind("\\\\.\\", 0) == 0)
        return u"\\??\\" + Widen(name.substr(4));
    return Widen(name);
}

// Answers a borrowed pointer without adding a reference; null means that the handle was never
// given out or is already closed.
PFILE_OBJECT FileOf(DeviceHandle h) {
    std::lock_guard<std::mutex> g(g_hostLock);
    auto it = g_files.find(h);
    return it == g_files.end() ? nullptr : it->second;
}

RequestId Track(HostRequest* r) {
    std::lock_guard<std::mutex> g(g_hostLock);
    RequestId id = g_nextId++;
    g_requests[id] = r;
    return id;
}

// Passes ownership to the caller: once the entry is gone, neither Cancel nor Stop can reach the
// request.
HostRequest* Untrack(RequestId id) {
    std::lock_guard<std::mutex> g(g_hostLock);
    auto it = g_requests.find(id);
    if (it == g_requests.end())
        return nullptr;
    HostRequest* r = it->second;
    g_requests.erase(it);
    return r;
}

// Leaves the entry in place, unlike Untrack, because a Wait that times out must keep the request
// available for a later Wait or Cancel.
HostRequest* Find(RequestId id) {
    std::lock_guard<std::mutex> g(g_hostLock);
    auto it = g_requests.find(id);
    return it == g_requests.end() ? nullptr : it->second;
}

// The layer's threads (the Plug and Play manager's, the drivers' system threads) wait on
// process-wide condition variables, which the process destroys at exit: a waiter on one of
// them would then block exit for ever. A program that ends while the layer runs (a fuzz
// target whose time is up, a program that simply returns from main) has it stopped first,
// by this handler; static objects constructed before the first Start outlive it.
// A child forked from a process running the layer has none of its threads: only the
// process that started the layer stops it.
pid_t g_startedBy = 0;

void StopAtExit() {
    if (g_running && getpid() == g_startedBy)
        KernelHost().Stop();
}

void StopAtExitOnce() {
    static bool registered = false; // under g_hostLock
    std::lock_guard<std::mutex> g(g_hostLock);
    if (registered)
        return;
    // atexit answers 0 on success, so after a failed registration the flag stays false and the
    // next Start tries again.
    registered = std::atexit(StopAtExit) == 0;
}

RequestResult Failed(NTSTATUS status) {
    RequestResult r;
    r.status = status;
    return r;
}

} // namespace

namespace orvik::kernel {

// Since the state is shared, destroying any KernelHost stops the layer, also when another object
// started it. Stop returns at once when nothing runs, so repeated calls do no harm.
KernelHost::~KernelHost() {
    Stop();
}

bool KernelHost::Running() const {
    return g_running;
}

NTSTATUS KernelHost::Start(const KernelConfig& config, std::string* error) {
    std::string ignored;
    if (!error)
        error = &ignored;
    if (g_running) {
        *error = "the kernel layer is already running";
        return STATUS_INVALID_DEVICE_STATE;
    }
    struct stat st;
    // Checked before anything is touched, so a bad directory leaves no state to undo.
    if (config.stateDir.empty() || stat(config.stateDir.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        *error = "state directory '" + config.stateDir + "' does not exist or is not a directory";
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    StopAtExitOnce();
    g_startedBy = getpid();
    ResetIoManager();
    SetWdm(config.wdmVersion);
    NTSTATUS status = RegistryLoad(config.stateDir, error);
    if (!NT_SUCCESS(status)) {
        // g_running is still false here and Stop would return without doing anything, so the
        // registry is unloaded directly.
        RegistryUnload();
        return status;
    }
    status = MountMgrStart();
    if (NT_SUCCESS(status))
        status = CdRomStart();
    if (NT_SUCCESS(status))
        status = PnpStart();
    // Set even when a built-in driver failed to start: Stop, called just below in that case, does
    // its work only while this is true.
    g_running = true;
    g_shutDown = false;
    if (!NT_SUCCESS(status)) {
        *error = "the kernel layer could not start its built-in drivers";
        Stop();
    }
    return status;
}

void KernelHost::Stop() {
    if (!g_running)
        return;
    // Loaded drivers get the shutdown power request before they are unloaded, unless the caller
    // has already sent it through SystemShutdown.
    if (PnpHasDrivers() && !g_shutDown)
        (void)SystemShutdown();
    PnpWaitIdle();
    PnpStop();
    PnpUnloadAll();
    // Driver threads have to end before the requests, names and pool memory released below go
    // away, since they may still be using them.
    JoinSystemThreads();
    {
        std::lock_guard<std::mutex> g(g_hostLock);
        for (auto& [id, r] : g_requests)
            delete r; // its request goes with the pool
        g_requests.clear();
        g_files.clear();
    }
    CloseAllHandles();
    MountMgrStop();
    CdRomStop();
    ClearNamespace();
    RegistryUnload();
    PoolReleaseAll();
    // Cleared last, because SystemShutdown, called above, refuses to run once this is false.
    g_running = false;
}

NTSTATUS KernelHost::LoadDriver(PDRIVER_INITIALIZE entry, const std::string& serviceName) {
    if (!g_running)
        return STATUS_INVALID_DEVICE_STATE;
    if (!entry)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = PnpLoadDriver(entry, Widen(serviceName));
    // Waits whatever the status, so that on return the Plug and Play work set off by the load has
    // settled and the caller can look for the new devices.
    PnpWaitIdle();
    return status;
}

NTSTATUS KernelHost::RemoveBus(const std::string& serviceName) {
    if (!g_running)
        return STATUS_INVALID_DEVICE_STATE;
    return PnpRemoveBus(Widen(serviceName));
}

void KernelHost::WaitForPnpIdle() {
    if (g_running)
        PnpWaitIdle();
}

NTSTATUS KernelHost::SystemSleep() {
    if (!g_running)
        return STATUS_INVALID_DEVICE_STATE;
    return PnpSystemPower(PowerSystemSleeping3, PowerActionSleep, true, true);
}

NTSTATUS KernelHost::SystemResume() {
    if (!g_running)
        return STATUS_INVALID_DEVICE_STATE;
    return PnpSystemPower(PowerSystemWorking, PowerActionNone, false, false);
}

NTSTATUS KernelHost::SystemShutdown() {
    if (!g_running)
        return STATUS_INVALID_DEVICE_STATE;
    // Set before the power request goes out and kept even if that request fails, so Stop will not
    // repeat it.
    g_shutDown = true;
    return PnpSystemPower(PowerSystemShutdown, PowerActionShutdownOff, true, false);
}

NTSTATUS KernelHost::Open(const std::string& name, DeviceHandle* handle) {
    *handle = 0;
    if (!g_running)
        return STATUS_INVALID_DEVICE_STATE;
    PFILE_OBJECT fo;
    // Every open asks for read and write access. On failure the caller's handle keeps the 0
    // written above.
    NTSTATUS status = OpenDeviceFile(KernelName(name), GENERIC_READ | GENERIC_WRITE, &fo);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> g(g_hostLock);
    *handle = g_nextId++;
    g_files[*handle] = fo;
    return STATUS_SUCCESS;
}

void KernelHost::Close(DeviceHandle handle) {
    PFILE_OBJECT fo;
    {
        // The entry leaves the map under the lock, so a second Close of the same handle finds
        // nothing. The cleanup is sent after the lock is released, so that driver code does not
        // run while other calls wait for the map.
        std::lock_guard<std::mutex> g(g_hostLock);
        auto it = g_files.find(handle);
        if (it == g_files.end())
            return;
        fo = it->second;
        g_files.erase(it);
    }
    SendCleanup(fo);
    ObfDereferenceObject(fo);
}

RequestId KernelHost::SubmitDeviceControl(DeviceHandle handle, ULONG code, const void* input,
                                          ULONG inputLength, ULONG outputLength,
                                          const RequestOptions& options) {
    PFILE_OBJECT fo = FileOf(handle);
    // A null input is accepted only together with length 0.
    if (!fo || (inputLength && !input))
        return 0;
    HostRequest* r =
        BuildHostDeviceControl(fo, code, input, inputLength, outputLength, options.caller32);
    // Tracked before it is sent, so the request is already in the map if the driver completes it
    // during the send. The status of the send is dropped because Wait reads the final one from the
    // request.
    RequestId id = Track(r);
    (void)SendHostRequest(r);
    return id;
}

// Answers false only on a timeout, which leaves the request pending and tracked. An unknown id
// answers true with STATUS_INVALID_HANDLE, so a polling loop ends.
bool KernelHost::Wait(RequestId id, int timeoutMs, RequestResult* result) {
    HostRequest* r = Find(id);
    if (!r) {
        *result = Failed(STATUS_INVALID_HANDLE);
        return true;
    }
    LARGE_INTEGER timeout;
    // Negative means relative to now, in units of 100 ns: 1500 ms becomes -15000000. The cast
    // comes before the multiplication so that large timeouts do not overflow an int. A negative
    // timeoutMs passes no timeout and waits for ever.
    timeout.QuadPart = -(LONGLONG)timeoutMs * 10000;
    if (KeWaitForSingleObject(&r->done, Executive, UserMode, FALSE,
                              timeoutMs < 0 ? nullptr : &timeout) == STATUS_TIMEOUT)
        return false;
    // Untracked before it is freed: Cancel looks requests up under the same lock and so can no
    // longer find this one.
    Untrack(id);
    result->status = r->iosb.Status;
    result->information = r->iosb.Information;
    result->output = std::move(r->output);
    // Cuts the output to what the driver reported: 4096 bytes of room with Information 512 gives
    // 512 bytes. A larger Information leaves the output as it is.
    if (result->information < result->output.size())
        result->output.resize(result->information);
    FreeHostRequest(r);
    return true;
}

bool KernelHost::Cancel(RequestId id) {
    // Held across the cancel so that a Wait on another thread cannot untrack and free the
    // request (and its IRP) while the cancel routine runs.
    std::lock_guard<std::mutex> g(g_hostLock);
    auto it = g_requests.find(id);
    if (it == g_requests.end())
        return false;
    HostRequest* r = it->second;
    // Cancelling does not free the request; its id stays valid and a Wait still has to collect the
    // result.
    return r->irp && IoCancelIrp(r->irp);
}

RequestResult KernelHost::DeviceControl(DeviceHandle handle, ULONG code, const void* input,
                                        ULONG inputLength, ULONG outputLength,
                                        const RequestOptions& options) {
    RequestId id = SubmitDeviceControl(handle, code, input, inputLength, outputLength, options);
    // 0 stands for an unknown handle as well as for a missing input, so both come back as
    // STATUS_INVALID_HANDLE.
    if (!id)
        return Failed(STATUS_INVALID_HANDLE);
    RequestResult result;
    Wait(id, -1, &result);
    return result;
}

RequestResult KernelHost::Read(DeviceHandle handle, uint64_t offset, ULONG length) {
    return Read(handle, offset, nullptr, length);
}

RequestResult KernelHost::Read(DeviceHandle handle, uint64_t offset, void* buffer, ULONG length) {
    PFILE_OBJECT fo = FileOf(handle);
    if (!fo)
        return Failed(STATUS_INVALID_HANDLE);
    // Byte offsets in a read are signed 64-bit values, so anything above INT64_MAX would turn
    // negative.
    if (offset > (uint64_t)INT64_MAX)
        return Failed(STATUS_INVALID_PARAMETER);
    HostRequest* r = BuildHostRead(fo, offset, buffer, length);
    RequestId id = Track(r);
    (void)SendHostRequest(r);
    RequestResult result;
    Wait(id, -1, &result);
    return result;
}

NTSTATUS KernelHost::RegCreateKey(const std::string& path, bool isVolatile) {
    return RegistryCreatePath(Widen(path), isVolatile);
}

NTSTATUS KernelHost::RegDeleteKey(const std::string& path) {
    return RegistryDeletePath(Widen(path));
}

NTSTATUS KernelHost::RegSetValue(const std::string& path, const std::string& name, ULONG type,
                                 const void* data, ULONG size) {
    return RegistrySet(Widen(path), Widen(name), type, data, size);
}

NTSTATUS KernelHost::RegQueryValue(const std::string& path, const std::string& name,
                                   RegistryValue* value) {
    return RegistryQuery(Widen(path), Widen(name), value);
}

NTSTATUS KernelHost::RegDeleteValue(const std::string& path, const std::string& name) {
    return RegistryDeleteValue(Widen(path), Widen(name));
}

NTSTATUS KernelHost::RegEnumKeys(const std::string& path, std::vector<std::string>* names) {
    std::vector<std::u16string> wide;
    NTSTATUS status = RegistryEnumKeys(Widen(path), &wide);
    // The list is replaced even when the call fails, so names from an earlier call never remain in
    // it.
    names->clear();
    for (auto& w : wide)
        names->push_back(Narrow(w));
    return status;
}

NTSTATUS KernelHost::RegEnumValues(const std::string& path, std::vector<std::string>* names) {
    std::vector<std::u16string> wide;
    NTSTATUS status = RegistryEnumValues(Widen(path), &wide);
    names->clear();
    for (auto& w : wide)
        names->push_back(Narrow(w));
    return status;
}

std::string KernelHost::QuerySymbolicLink(const std::string& name) {
    // An empty string means that there is no such link.
    return Narrow(LookupLinkTarget(KernelName(name)));
}

bool KernelHost::DeviceExists(const std::string& name) {
    return LookupDevice(KernelName(name)) != nullptr;
}

bool KernelHost::QueryDeviceType(const std::string& name, DEVICE_TYPE* type) {
    return DeviceTypeOf(KernelName(name), type);
}

std::vector<std::string> KernelHost::ListNames(const std::string& folder) {
    std::vector<std::string> out;
    for (auto& n : NamesIn(KernelName(folder)))
        out.push_back(Narrow(n));
    return out;
}

PoolUsage KernelHost::PoolInUse(const char tag[4]) {
    return PoolUsageOf(ORVIK_POOL_TAG(tag));
}

void KernelHost::FailNthAllocation(const char tag[4], uint32_t n) {
    PoolFailNth(ORVIK_POOL_TAG(tag), n);
}

uint64_t KernelHost::OutstandingIrps() {
    // Counts the pool blocks that carry the IRP tag instead of keeping a counter, so an IRP counts
    // until its memory is freed.
    return PoolUsageOf(kTagIrp).blocks;
}

uint64_t KernelHost::OutstandingMdls() {
    return PoolUsageOf(kTagMdl).blocks;
}

void KernelHost::SetUnlockableRange(const void* address, size_t length) {
    SetUnlockable(address, length);
}

void KernelHost::SetWdmVersion(USHORT version) {
    SetWdm(version);
}

} // namespace orvik::kernel
