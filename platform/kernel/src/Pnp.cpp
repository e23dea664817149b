// Plug and Play manager and power manager.
//
// Everything that changes the device tree runs on the manager's own thread, one piece at a
// time: loading a driver and root-enumerating its bus, re-querying bus relations after
// IoInvalidateDeviceRelations, removing a bus, system power transitions. The host's calls
// are posted to that thread and waited for.
#include "Internal.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

namespace {

// Leaves room for the terminator in the 64-character array of RootPdoExtension; LoadOnManager
// enforces the limit.
constexpr size_t kMaxServiceChars = 63;

// One device in the tree. A parent's list and the child's parent pointer must agree, which
// AddChild sets up and Unlink undoes. The started flag is set only after the start request
// succeeded, and re-enumeration skips nodes without it.
struct DevNode {
    PDEVICE_OBJECT pdo = nullptr; // referenced by the node
    DevNode* parent = nullptr;
    std::vector<DevNode*> children;
    bool started = false;
};

// Lives on the heap because registryPath points into keyPath's own storage: neither the struct may
// move nor the string change while the driver can still read the path. The root stays null for a
// driver without an add-device routine.
struct LoadedDriver {
    std::u16string service;
    std::u16string keyPath;
    UNICODE_STRING registryPath;
    PDRIVER_OBJECT driver = nullptr;
    DevNode* root = nullptr;
    bool unloaded = false;
};

// The root bus: a built-in driver whose devices stand under each root-enumerated bus.
struct RootPdoExtension {
    WCHAR service[kMaxServiceChars + 1];
};

PDRIVER_OBJECT g_rootDriver = nullptr;
std::vector<LoadedDriver*> g_drivers; // touched on the manager thread, or after it ended

std::thread g_thread;
// Guards the queue and both flags below. One condition variable serves the manager waiting for
// work and the callers waiting for idleness, which is why the wakeups use notify_all.
std::mutex g_queueLock;
std::condition_variable g_queueCv;
std::deque<std::function<void()>> g_queue;
bool g_stop = false;
bool g_busy = false;

// ---------------------------------------------------------------------------
// Manager thread

void ManagerMain() {
    std::unique_lock<std::mutex> g(g_queueLock);
    for (;;) {
        g_queueCv.wait(g, [] { return g_stop || !g_queue.empty(); });
        // A stop request does not cut the queue short: work already posted is still run, and the
        // thread ends once nothing is left.
        if (g_queue.empty() && g_stop)
            return;
        std::function<void()> work = std::move(g_queue.front());
        g_queue.pop_front();
        // Set under the same lock hold as the pop. Otherwise PnpWaitIdle could see an empty queue
        // and a clear flag while this piece has yet to run.
        g_busy = true;
        // Work runs unlocked, since it may itself call Post, for example through
        // IoInvalidateDeviceRelations.
        g.unlock();
        work();
        g.lock();
        g_busy = false;
        g_queueCv.notify_all();
    }
}

void Post(std::function<void()> work) {
    std::lock_guard<std::mutex> g(g_queueLock);
    g_queue.push_back(std::move(work));
    g_queueCv.notify_all();
}

// Runs the work on the manager thread and returns its status, blocking the caller until then. Work
// already queued runs first, unless the call comes from the manager thread itself.
NTSTATUS RunOnManager(std::function<NTSTATUS()> work) {
    if (std::this_thread::get_id() == g_thread.get_id())
        return work(); // asked from the manager's own thread: waiting would never end
    std::promise<NTSTATUS> result;
    std::future<NTSTATUS> done = result.get_future();
    // Capturing by reference works because the caller blocks until the result is set. A promise
    // cannot be copied, so it could not be stored by value in a std::function.
    Post([&] { result.set_value(work()); });
    return done.get();
}

// ---------------------------------------------------------------------------
// Requests to a device stack

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, const std::function<void(PIO_STACK_LOCATION)>& fill,
                 ULONG_PTR* info) {
    // Requests enter at the top of the stack so that each attached driver sees them before the PDO
    // does. The reference holds the top device until the request is back, even if a remove request
    // deletes it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    NTSTATUS status = SendSynchronous(
        top,
        [&](PIO_STACK_LOCATION s) {
            s->MajorFunction = IRP_MJ_PNP;
            fill(s);
        },
        STATUS_NOT_SUPPORTED, info);
    ObfDereferenceObject(top);
    return status;
}

NTSTATUS SendMinor(PDEVICE_OBJECT pdo, UCHAR minor) {
    return SendPnp(
        pdo, [minor](PIO_STACK_LOCATION s) { s->MinorFunction = minor; }, nullptr);
}

// Sends a query whose answer is a pool buffer the caller frees; null when it fails or
// answers nothing.
PVOID QueryBuffer(PDEVICE_OBJECT pdo, const std::function<void(PIO_STACK_LOCATION)>& fill) {
    // Starts at zero so that a success without an answer yields null.
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(pdo, fill, &info);
    return NT_SUCCESS(status) ? (PVOID)info : nullptr;
}

std::vector<std::u16string> QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type) {
    PVOID text = QueryBuffer(pdo, [type](PIO_STACK_LOCATION s) {
        s->MinorFunction = IRP_MN_QUERY_ID;
        s->Parameters.QueryId.IdType = type;
    });
    std::vector<std::u16string> ids;
    if (text) {
        ids = SplitMultiSz((PCWSTR)text);
        ExFreePool(text);
    }
    return ids;
}

// The text is freed unread; the query is sent only so that the driver gets to handle it.
void QueryText(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type) {
    PVOID text = QueryBuffer(pdo, [type](PIO_STACK_LOCATION s) {
        s->MinorFunction = IRP_MN_QUERY_DEVICE_TEXT;
        s->Parameters.QueryDeviceText.DeviceTextType = type;
        s->Parameters.QueryDeviceText.LocaleId = 0x409;
    });
    if (text)
        ExFreePool(text);
}

NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* caps) {
    // The size and version must be filled in before sending: RootPnp, for one, refuses the request
    // unless the version is 1 and the size covers the whole structure.
    memset(caps, 0, sizeof(*caps));
    caps->Size = sizeof(DEVICE_CAPABILITIES);
    caps->Version = 1;
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;
    return SendPnp(
        pdo,
        [caps](PIO_STACK_LOCATION s) {
            s->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
            s->Parameters.DeviceCapabilities.Capabilities = caps;
        },
        nullptr);
}

bool NamesScsiCdRom(const std::vector<std::u16string>& ids) {
    for (const auto& id : ids)
        if (EqualNoCase(id, u"SCSI\\CdRom"))
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// The device tree

DevNode* FindNode(DevNode* n, PDEVICE_OBJECT pdo) {
    if (!n)
        return nullptr;
    if (n->pdo == pdo)
        return n;
    for (DevNode* c : n->children)
        if (DevNode* f = FindNode(c, pdo))
            return f;
    return nullptr;
}

DevNode* FindNode(PDEVICE_OBJECT pdo) {
    for (LoadedDriver* d : g_drivers)
        if (DevNode* f = FindNode(d->root, pdo))
            return f;
    return nullptr;
}

// Takes the node out of its parent's list. A root node has no parent and is left alone.
void Unlink(DevNode* n) {
    if (!n->parent)
        return;
    auto& siblings = n->parent->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (*it == n) {
            siblings.erase(it);
            break;
        }
    }
}

// Gives back the node's reference and frees the node. Its children must be gone already, or their
// parent pointers would dangle.
void DropNode(DevNode* n) {
    Unlink(n);
    ObfDereferenceObject(n->pdo);
    delete n;
}

// A child that its bus no longer reports: surprise removal, then removal.
void RemoveMissing(DevNode* n) {
    // The loop ends because each recursive call finishes in DropNode, which takes that child off
    // this list. Children go first, while their bus is still there to answer.
    while (!n->children.empty())
        RemoveMissing(n->children.back());
    (void)SendMinor(n->pdo, IRP_MN_SURPRISE_REMOVAL);
    (void)SendMinor(n->pdo, IRP_MN_REMOVE_DEVICE);
    DropNode(n);
}

// An orderly removal (uninstall): children first, each asked then removed.
void RemoveOrderly(DevNode* n) {
    // Same shrinking loop as in RemoveMissing. The answer to the query is ignored, so a refusal
    // does not stop the removal.
    while (!n->children.empty())
        RemoveOrderly(n->children.back());
    (void)SendMinor(n->pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    (void)SendMinor(n->pdo, IRP_MN_REMOVE_DEVICE);
    DropNode(n);
}

void Enumerate(DevNode* n);

// Takes over the reference that came with the reported device; DropNode releases it. Identifies
// the device, starts it, then looks for children of its own.
void AddChild(DevNode* parent, PDEVICE_OBJECT pdo) {
    auto* c = new DevNode;
    c->pdo = pdo;
    c->parent = parent;
    parent->children.push_back(c);
    (void)QueryId(pdo, BusQueryDeviceID);
    std::vector<std::u16string> ids = QueryId(pdo, BusQueryHardwareIDs);
    std::vector<std::u16string> compatible = QueryId(pdo, BusQueryCompatibleIDs);
    (void)QueryId(pdo, BusQueryInstanceID);
    QueryText(pdo, DeviceTextDescription);
    QueryText(pdo, DeviceTextLocationInformation);
    DEVICE_CAPABILITIES caps;
    (void)QueryCapabilities(pdo, &caps);
    // Hardware and compatible IDs are matched as one list, so a CD-ROM is recognised from either
    // answer.
    ids.insert(ids.end(), compatible.begin(), compatible.end());
    if (NamesScsiCdRom(ids))
        (void)CdRomAddDevice(pdo);
    if (!NT_SUCCESS(SendMinor(pdo, IRP_MN_START_DEVICE))) {
        (void)SendMinor(pdo, IRP_MN_REMOVE_DEVICE);
        DropNode(c);
        return;
    }
    c->started = true;
    Enumerate(c);
}

// Brings a node's children in line with what its bus reports now. With children A and B and a
// report of B and C, A is removed, the extra reference to B is released and C is added.
void Enumerate(DevNode* n) {
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(
        n->pdo,
        [](PIO_STACK_LOCATION s) {
            s->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
            s->Parameters.QueryDeviceRelations.Type = BusRelations;
        },
        &info);
    if (!NT_SUCCESS(status))
        return;
    std::vector<PDEVICE_OBJECT> reported;
    if (auto* rel = (PDEVICE_RELATIONS)info) {
        reported.assign(rel->Objects, rel->Objects + rel->Count);
        // Only the list is freed; each listed device still carries a reference that the second
        // loop must hand on or release.
        ExFreePool(rel);
    }
    // A copy is walked because RemoveMissing erases from the node's own list.
    std::vector<DevNode*> existing = n->children;
    for (DevNode* c : existing) {
        bool still = false;
        for (PDEVICE_OBJECT d : reported)
            still |= d == c->pdo;
        if (!still)
            RemoveMissing(c);
    }
    for (PDEVICE_OBJECT d : reported) {
        bool known = false;
        for (DevNode* c : n->children)
            known |= c->pdo == d;
        if (known)
            ObfDereferenceObject(d); // the node already holds one
        else
            AddChild(n, d);
    }
}

// ---------------------------------------------------------------------------
// Root bus driver

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR info) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Builds the ID in a pool buffer that the sender of the query frees. For a service named "vbus"
// the device ID is 9 characters plus one terminator, 20 bytes; the hardware ID list has two
// terminators, 22 bytes.
NTSTATUS RootIds(PDEVICE_OBJECT self, PIRP irp, BUS_QUERY_ID_TYPE type) {
    auto* ext = (RootPdoExtension*)self->DeviceExtension;
    std::u16string id;
    switch (type) {
    case BusQueryDeviceID:
        id = u"Root\\" + std::u16string(ext->service) + std::u16string(1, u'\0');
        break;
    case BusQueryHardwareIDs:
        id = u"Root\\" + std::u16string(ext->service) + std::u16string(2, u'\0');
        break;
    case BusQueryInstanceID:
        id = std::u16string(u"0000") + std::u16string(1, u'\0');
        break;
    default:
        // An ID type not handled here keeps whatever status and information the request arrived
        // with.
        return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    auto* p = (PWSTR)ExAllocatePoolWithTag(PagedPool, id.size() * sizeof(WCHAR), kTagPnp);
    if (!p)
        return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    memcpy(p, id.data(), id.size() * sizeof(WCHAR));
    return CompleteWith(irp, STATUS_SUCCESS, (ULONG_PTR)p);
}

NTSTATUS RootPnp(PDEVICE_OBJECT self, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE:
        CompleteWith(irp, STATUS_SUCCESS, 0);
        // Deleted after completion, as the last step; nothing below touches the device again.
        IoDeleteDevice(self);
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
        if (caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
            return CompleteWith(irp, STATUS_UNSUCCESSFUL, 0);
        // Maps the working state to D0 and each other system state to D3.
        for (int i = 0; i < PowerSystemMaximum; i++)
            caps->DeviceState[i] = i == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Only the target relation is answered here. A bus relations query passes through
        // unchanged, so the children must come from the driver attached above.
        if (s->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
            return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        auto* rel =
            (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTagPnp);
        if (!rel)
            return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        rel->Count = 1;
        rel->Objects[0] = self;
        // The receiver of the list must release this reference. The structure already has room for
        // one device, so no extra space is needed.
        ObfReferenceObject(self);
        return CompleteWith(irp, STATUS_SUCCESS, (ULONG_PTR)rel);
    }
    case IRP_MN_QUERY_ID:
        return RootIds(self, irp, s->Parameters.QueryId.IdType);
    default:
        return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

NTSTATUS RootPower(PDEVICE_OBJECT self, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER) {
        // Only a set request for a device state is recorded. System-state requests and queries
        // simply succeed.
        if (s->MinorFunction == IRP_MN_SET_POWER && s->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(self, DevicePowerState, s->Parameters.Power.State);
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    }
    return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

// Default for requests the root bus does not handle: completes them with their status unchanged.
NTSTATUS RootOther(PDEVICE_OBJECT, PIRP irp) {
    return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

// ---------------------------------------------------------------------------
// Drivers

LoadedDriver* FindDriver(const std::u16string& service) {
    for (LoadedDriver* d : g_drivers)
        if (EqualNoCase(d->service, service))
            return d;
    return nullptr;
}

// Frees the driver object and the record, registry path included, so the caller must not use the
// pointer afterwards.
void Forget(LoadedDriver* ld) {
    for (auto it = g_drivers.begin(); it != g_drivers.end(); ++it) {
        if (*it == ld) {
            g_drivers.erase(it);
            break;
        }
    }
    FreeDriverObject(ld->driver);
    delete ld;
}

// Unloads a driver: a Plug and Play driver only once its devices are gone; a driver without
// an add-device routine deletes its own devices in its unload routine. Answers false when
// devices are left (the driver object then stays until teardown).
bool UnloadIfIdle(LoadedDriver* ld) {
    bool pnp = ld->driver->DriverExtension->AddDevice != nullptr;
    if (pnp && ld->driver->DeviceObject)
        return false;
    if (ld->driver->DriverUnload && !ld->unloaded)
        ld->driver->DriverUnload(ld->driver);
    // Remembers that the unload routine has had its turn, so that neither a repeated removal nor
    // PnpUnloadAll runs it again.
    ld->unloaded = true;
    if (ld->driver->DeviceObject)
        return false;
    Forget(ld);
    return true;
}

// Creates the root device, lets the driver attach to it through its add-device routine, then
// starts and enumerates the stack. On failure it undoes its own steps and leaves the root null.
NTSTATUS StartRootBus(LoadedDriver* ld) {
    PDEVICE_OBJECT pdo;
    NTSTATUS status =
        IoCreateDevice(g_rootDriver, sizeof(RootPdoExtension), nullptr, FILE_DEVICE_CONTROLLER,
                       FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = (RootPdoExtension*)pdo->DeviceExtension;
    // Copies the terminator too, 10 bytes for a four-character name. The array is large enough
    // because LoadOnManager has checked the length.
    memcpy(ext->service, ld->service.c_str(), (ld->service.size() + 1) * sizeof(WCHAR));
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    status = ld->driver->DriverExtension->AddDevice(ld->driver, pdo);
    if (!NT_SUCCESS(status)) {
        // No node or start request exists yet, so the device is deleted directly instead of
        // through a remove request.
        IoDeleteDevice(pdo);
        return status;
    }
    auto* node = new DevNode;
    node->pdo = pdo;
    // The node needs a reference of its own, unlike in AddChild, where the bus report supplies
    // one. DropNode releases it, while the device itself is deleted by RootPnp on the remove
    // request.
    ObfReferenceObject(pdo);
    ld->root = node;
    status = SendMinor(pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        (void)SendMinor(pdo, IRP_MN_REMOVE_DEVICE);
        DropNode(node);
        ld->root = nullptr;
        return status;
    }
    node->started = true;
    Enumerate(node);
    return STATUS_SUCCESS;
}

NTSTATUS LoadOnManager(PDRIVER_INITIALIZE entry, const std::u16string& service) {
    // The name becomes a single component of the registry and driver paths, so a backslash would
    // change which key and object are meant.
    if (service.empty() || service.size() > kMaxServiceChars ||
        service.find(u'\\') != std::u16string::npos)
        return STATUS_OBJECT_NAME_INVALID;
    if (FindDriver(service))
        return STATUS_OBJECT_NAME_COLLISION;
    auto* ld = new LoadedDriver;
    ld->service = service;
    ld->keyPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
    NTSTATUS status = RegistryCreatePath(ld->keyPath, false);
    ld->driver = NT_SUCCESS(status) ? CreateDriverObject(u"\\Driver\\" + service) : nullptr;
    // Two failures meet here: a registry error is passed on as it is, and a missing driver object
    // after a registry success is reported as lack of resources.
    if (!ld->driver) {
        delete ld;
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    ld->registryPath.Buffer = (PWSTR)ld->keyPath.c_str();
    // Lengths are in bytes, and only the maximum counts the terminator. The fixed prefix has 52
    // characters, so "vbus" gives 56 characters, a length of 112 and a maximum of 114.
    ld->registryPath.Length = (USHORT)(ld->keyPath.size() * sizeof(WCHAR));
    ld->registryPath.MaximumLength = (USHORT)(ld->registryPath.Length + sizeof(WCHAR));
    ld->driver->DriverInit = entry;
    // Listed before the entry routine runs, so a nested load of the same name from inside that
    // routine is refused as a collision.
    g_drivers.push_back(ld);
    status = entry(ld->driver, &ld->registryPath);
    if (!NT_SUCCESS(status)) {
        // A driver whose entry routine failed is dropped without calling its unload routine.
        Forget(ld);
        return status;
    }
    // Without an add-device routine there is no root device to build; the driver just stays
    // loaded.
    if (!ld->driver->DriverExtension->AddDevice)
        return STATUS_SUCCESS;
    status = StartRootBus(ld);
    if (!NT_SUCCESS(status))
        (void)UnloadIfIdle(ld);
    return status;
}

NTSTATUS RemoveOnManager(const std::u16string& service) {
    LoadedDriver* ld = FindDriver(service);
    if (!ld)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (ld->root) {
        RemoveOrderly(ld->root);
        // The node has been deleted by now. Clearing the pointer lets a second removal go straight
        // to the unload attempt.
        ld->root = nullptr;
    }
    return UnloadIfIdle(ld) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

// Appends a tree in either order. For a root R with children A and B, parents first gives R, A, B
// and children first gives A, B, R.
void Collect(DevNode* n, bool childrenFirst, std::vector<DevNode*>* out) {
    if (!n)
        return;
    if (!childrenFirst)
        out->push_back(n);
    for (DevNode* c : n->children)
        Collect(c, childrenFirst, out);
    if (childrenFirst)
        out->push_back(n);
}

NTSTATUS SendSystemPower(DevNode* n, UCHAR minor, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(n->pdo);
    NTSTATUS status = SendSynchronous(
        top,
        [&](PIO_STACK_LOCATION s) {
            s->MajorFunction = IRP_MJ_POWER;
            s->MinorFunction = minor;
            s->Parameters.Power.Type = SystemPowerState;
            s->Parameters.Power.State.SystemState = state;
            s->Parameters.Power.ShutdownType = action;
        },
        STATUS_NOT_SUPPORTED, nullptr);
    ObfDereferenceObject(top);
    return status;
}

// Works on a node list gathered up front, in two passes: the optional query covers all nodes
// before the first set request goes out.
NTSTATUS PowerOnManager(SYSTEM_POWER_STATE state, POWER_ACTION action, bool childrenFirst,
                        bool query) {
    std::vector<DevNode*> nodes;
    for (LoadedDriver* d : g_drivers)
        Collect(d->root, childrenFirst, &nodes);
    if (query) {
        for (DevNode* n : nodes) {
            NTSTATUS status = SendSystemPower(n, IRP_MN_QUERY_POWER, state, action);
            // The first refusal ends the transition before a state has been set anywhere.
            if (!NT_SUCCESS(status))
                return status;
        }
    }
    NTSTATUS result = STATUS_SUCCESS;
    for (DevNode* n : nodes) {
        NTSTATUS status = SendSystemPower(n, IRP_MN_SET_POWER, state, action);
        // A failed set does not stop the others; the remaining devices still get the request, and
        // the first failure is what the caller learns.
        if (!NT_SUCCESS(status) && NT_SUCCESS(result))
            result = status;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Power requests made by drivers

struct PowerRequest {
    PDEVICE_OBJECT device; // the device asked for
    PDEVICE_OBJECT top;    // referenced stack top the request went to
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = (PowerRequest*)context;
    // The callback gets a pointer into the request's status block, so it must run before the
    // request is freed.
    if (r->completion)
        r->completion(r->device, r->minor, r->state, r->context, &irp->IoStatus);
    ObfDereferenceObject(r->top);
    ExFreePool(r);
    IoFreeIrp(irp);
    // Stops completion processing here, since the request has just been freed and must not be
    // touched again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// Sends a power request without waiting. Once it is sent the answer is STATUS_PENDING, whatever
// the drivers return; the outcome arrives only through the completion callback.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irpOut) {
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    auto* r = (PowerRequest*)ExAllocatePoolZero(NonPagedPool, sizeof(PowerRequest), kTagPnp);
    if (!r)
        return STATUS_INSUFFICIENT_RESOURCES;
    r->device = device;
    r->top = IoGetAttachedDeviceReference(device);
    r->minor = minor;
    r->state = state;
    r->completion = completion;
    r->context = context;
    PIRP irp = IoAllocateIrp(r->top->StackSize, FALSE);
    if (!irp) {
        // The completion routine is not set yet, so the reference and the record must be released
        // here.
        ObfDereferenceObject(r->top);
        ExFreePool(r);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_POWER;
    s->MinorFunction = minor;
    s->Parameters.Power.Type = DevicePowerState;
    s->Parameters.Power.State = state;
    IoSetCompletionRoutine(irp, PowerRequestDone, r, TRUE, TRUE, TRUE);
    if (irpOut)
        *irpOut = irp;
    (void)PoCallDriver(r->top, irp);
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    return IofCallDriver(device, irp);
}

// Does nothing: power requests are not queued one behind another here, so there is no next one to
// start.
void PoStartNextPowerIrp(PIRP) {}

// Records the state in the device's extension and returns the previous one. It sends no request,
// and only the union member matching the type is meaningful in the result.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
    PDEVOBJ_EXTENSION e = device->DeviceObjectExtension;
    POWER_STATE old;
    if (type == DevicePowerState) {
        old.DeviceState = e->DevicePowerState;
        e->DevicePowerState = state.DeviceState;
    } else {
        old.SystemState = e->SystemPowerState;
        e->SystemPowerState = state.SystemState;
    }
    return old;
}

void IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
    if (type != BusRelations)
        return;
    // Keeps the device, and thus its address, valid until the queued work has run; the work
    // releases it. The caller does not wait.
    ObfReferenceObject(pdo);
    Post([pdo] {
        // Looked up when the work runs, not when it is posted, because the node may have been
        // removed in between. A node not yet started is skipped.
        DevNode* n = FindNode(pdo);
        if (n && n->started)
            Enumerate(n);
        ObfDereferenceObject(pdo);
    });
}

namespace orvik::kernel::detail {

NTSTATUS PnpStart() {
    g_rootDriver = CreateDriverObject(u"\\Driver\\PnpManager");
    if (!g_rootDriver)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Every slot gets the default handler first; the two that follow override it.
    for (auto& f : g_rootDriver->MajorFunction)
        f = RootOther;
    g_rootDriver->MajorFunction[IRP_MJ_PNP] = RootPnp;
    g_rootDriver->MajorFunction[IRP_MJ_POWER] = RootPower;
    {
        std::lock_guard<std::mutex> g(g_queueLock);
        // Must be reset before the thread starts. After an earlier PnpStop the flag is still true,
        // and the new thread would leave at once on an empty queue.
        g_stop = false;
        g_busy = false;
    }
    g_thread = std::thread(ManagerMain);
    return STATUS_SUCCESS;
}

void PnpStop() {
    {
        std::lock_guard<std::mutex> g(g_queueLock);
        g_stop = true;
        g_queueCv.notify_all();
    }
    if (g_thread.joinable())
        g_thread.join();
    std::lock_guard<std::mutex> g(g_queueLock);
    g_queue.clear();
}

NTSTATUS PnpLoadDriver(PDRIVER_INITIALIZE entry, const std::u16string& service) {
    return RunOnManager([&] { return LoadOnManager(entry, service); });
}

NTSTATUS PnpRemoveBus(const std::u16string& service) {
    NTSTATUS status = RunOnManager([&] { return RemoveOnManager(service); });
    // Also waits for follow-up work that drivers posted during the removal, so the tree has
    // settled on return.
    PnpWaitIdle();
    return status;
}

NTSTATUS PnpSystemPower(SYSTEM_POWER_STATE state, POWER_ACTION action, bool childrenFirst,
                        bool query) {
    return RunOnManager([&] { return PowerOnManager(state, action, childrenFirst, query); });
}

void PnpWaitIdle() {
    // On the manager thread the busy flag is set by the very work that is calling, so waiting
    // would never end.
    if (std::this_thread::get_id() == g_thread.get_id())
        return;
    std::unique_lock<std::mutex> g(g_queueLock);
    g_queueCv.wait(g, [] { return g_queue.empty() && !g_busy; });
}

bool PnpHasDrivers() {
    return !g_drivers.empty();
}

// Teardown after the manager thread ended: unload routines run; device trees and driver
// objects go with the pool.
void PnpUnloadAll() {
    for (LoadedDriver* ld : g_drivers) {
        // Run for drivers with devices left as well, unlike UnloadIfIdle. A separate first pass
        // keeps all records, and the registry paths in them, alive until the last unload routine
        // has returned.
        if (ld->driver->DriverUnload && !ld->unloaded)
            ld->driver->DriverUnload(ld->driver);
        ld->unloaded = true;
    }
    for (LoadedDriver* ld : g_drivers) {
        std::vector<DevNode*> nodes;
        Collect(ld->root, true, &nodes);
        // Nodes are freed without releasing their device references, since the pool is discarded
        // as a whole.
        for (DevNode* n : nodes)
            delete n;
        delete ld;
    }
    g_drivers.clear();
    g_rootDriver = nullptr;
}

} // namespace orvik::kernel::detail
