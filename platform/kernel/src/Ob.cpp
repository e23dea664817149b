// Objects with reference counts, and the handle table (threads, files, keys).
#include "Internal.h"

#include <map>
#include <mutex>
#include <unistd.h>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

struct _OBJECT_TYPE {
    ObjectKind kind;
};

namespace {

constexpr uint32_t kObjectMagic = 0x4F424A48; // "OBJH"

// Sits directly before the object body in one pool block. The alignment makes its size a multiple
// of 16, so the body starts on a 16-byte boundary whenever the block does.
struct alignas(16) ObjectHeader {
    uint32_t magic;
    ObjectKind kind;
    LONG_PTR refs;
    void (*onLastRef)(PVOID);
};

_OBJECT_TYPE g_threadType{ObjectKind::Thread};
_OBJECT_TYPE g_fileType{ObjectKind::File};
_OBJECT_TYPE g_deviceType{ObjectKind::Device};
_OBJECT_TYPE g_driverType{ObjectKind::Driver};
POBJECT_TYPE g_threadTypePtr = &g_threadType;
POBJECT_TYPE g_fileTypePtr = &g_fileType;
POBJECT_TYPE g_deviceTypePtr = &g_deviceType;
POBJECT_TYPE g_driverTypePtr = &g_driverType;

enum class HandleKind { Object, HostFile, Key };
// The kind decides which of the other three fields counts. An Object entry owns one reference,
// which ZwClose drops; a Key entry keeps its node alive through the shared pointer.
struct HandleEntry {
    HandleKind kind;
    PVOID object = nullptr;
    HostFile* file = nullptr;
    std::shared_ptr<RegKeyNode> key;
};

std::mutex g_handleLock;
std::map<uintptr_t, HandleEntry> g_handles;
uintptr_t g_nextHandle = 4;

ObjectHeader* HeaderOf(PVOID object) {
    auto* h = (ObjectHeader*)object - 1;
    if (h->magic != kObjectMagic)
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x2001, (ULONG_PTR)object, 0, 0);
    return h;
}

// Hands out 4, 8, 12 and so on. A closed number is not reused until CloseAllHandles resets the
// counter, so a stale handle fails its lookup instead of reaching a newer entry.
HANDLE Insert(HandleEntry e) {
    std::lock_guard<std::mutex> g(g_handleLock);
    uintptr_t h = g_nextHandle;
    g_nextHandle += 4;
    g_handles.emplace(h, std::move(e));
    return (HANDLE)h;
}

} // namespace

POBJECT_TYPE* PsThreadType = &g_threadTypePtr;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePtr;
POBJECT_TYPE* IoDeviceObjectType = &g_deviceTypePtr;
POBJECT_TYPE* IoDriverObjectType = &g_driverTypePtr;

LONG_PTR ObfReferenceObject(PVOID object) {
    return __atomic_add_fetch(&HeaderOf(object)->refs, 1, __ATOMIC_SEQ_CST);
}

LONG_PTR ObfDereferenceObject(PVOID object) {
    ObjectHeader* h = HeaderOf(object);
    LONG_PTR left = __atomic_sub_fetch(&h->refs, 1, __ATOMIC_SEQ_CST);
    if (left < 0)
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x2002, (ULONG_PTR)object, 0, 0);
    if (left == 0) {
        // The callback runs while the header is still valid, so it can pass the object to calls
        // that check the magic.
        if (h->onLastRef)
            h->onLastRef(object);
        h->magic = 0;
        ExFreePool(h);
    }
    return left;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION info) {
    // The lock is held until the new reference is counted. ZwClose removes the entry under the
    // same lock before dropping its reference, so the object cannot vanish between lookup and
    // count.
    std::lock_guard<std::mutex> g(g_handleLock);
    auto it = g_handles.find((uintptr_t)handle);
    if (it == g_handles.end() || it->second.kind != HandleKind::Object)
        return STATUS_INVALID_HANDLE;
    PVOID o = it->second.object;
    // A null type accepts an object of whatever kind. On a mismatch no reference is taken and the
    // caller's pointer is left unwritten.
    if (type && HeaderOf(o)->kind != type->kind)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ObfReferenceObject(o);
    *object = o;
    if (info) {
        info->HandleAttributes = 0;
        info->GrantedAccess = GENERIC_ALL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    HandleEntry e;
    {
        std::lock_guard<std::mutex> g(g_handleLock);
        auto it = g_handles.find((uintptr_t)handle);
        if (it == g_handles.end())
            return STATUS_INVALID_HANDLE;
        // The entry is moved out so that the rest runs unlocked: cleanup and last-reference
        // callbacks may use handles again, and the mutex is not recursive. Of two racing closes,
        // only one finds the entry.
        e = std::move(it->second);
        g_handles.erase(it);
    }
    switch (e.kind) {
    case HandleKind::Object:
        // Cleanup goes out while the handle's reference still holds the file object.
        if (HeaderOf(e.object)->kind == ObjectKind::File)
            SendCleanup((PFILE_OBJECT)e.object);
        ObfDereferenceObject(e.object);
        break;
    case HandleKind::HostFile:
        CloseHostFile(e.file);
        break;
    case HandleKind::Key:
        // Nothing to do here: the node's shared pointer is released when the local entry goes out
        // of scope.
        break;
    }
    return STATUS_SUCCESS;
}

namespace orvik::kernel::detail {

// Returns the zeroed body just past the header, with one reference that belongs to the caller. The
// callback may be null.
PVOID CreateObject(ObjectKind kind, SIZE_T bytes, ULONG tag, void (*onLastRef)(PVOID)) {
    auto* h = (ObjectHeader*)ExAllocatePoolZero(NonPagedPool, sizeof(ObjectHeader) + bytes, tag);
    if (!h)
        return nullptr;
    h->magic = kObjectMagic;
    h->kind = kind;
    h->refs = 1;
    h->onLastRef = onLastRef;
    return h + 1;
}

// Answers false on a wrong magic where HeaderOf would bug check, but still reads the bytes before
// the pointer, so those must be readable.
bool IsObjectOfKind(PVOID object, ObjectKind kind) {
    auto* h = (ObjectHeader*)object - 1;
    return h->magic == kObjectMagic && h->kind == kind;
}

// Adds no reference: the caller hands over one of its own, which ZwClose later drops.
HANDLE InsertObjectHandle(PVOID object) {
    HandleEntry e;
    e.kind = HandleKind::Object;
    e.object = object;
    return Insert(std::move(e));
}

HANDLE InsertHostFileHandle(HostFile* file) {
    HandleEntry e;
    e.kind = HandleKind::HostFile;
    e.file = file;
    return Insert(std::move(e));
}

HANDLE InsertKeyHandle(std::shared_ptr<RegKeyNode> key) {
    HandleEntry e;
    e.kind = HandleKind::Key;
    e.key = std::move(key);
    return Insert(std::move(e));
}

HostFile* LookupHostFile(HANDLE handle) {
    std::lock_guard<std::mutex> g(g_handleLock);
    auto it = g_handles.find((uintptr_t)handle);
    return it == g_handles.end() || it->second.kind != HandleKind::HostFile ? nullptr
                                                                            : it->second.file;
}

// Returns a shared pointer copied under the lock, so the node outlives a ZwClose that comes right
// after.
std::shared_ptr<RegKeyNode> LookupKey(HANDLE handle) {
    std::lock_guard<std::mutex> g(g_handleLock);
    auto it = g_handles.find((uintptr_t)handle);
    return it == g_handles.end() || it->second.kind != HandleKind::Key ? nullptr : it->second.key;
}

PVOID LookupObject(HANDLE handle) {
    std::lock_guard<std::mutex> g(g_handleLock);
    auto it = g_handles.find((uintptr_t)handle);
    return it == g_handles.end() || it->second.kind != HandleKind::Object ? nullptr
                                                                          : it->second.object;
}

// Teardown: host files are closed; object references are simply dropped with the pool.
void CloseAllHandles() {
    std::map<uintptr_t, HandleEntry> all;
    {
        std::lock_guard<std::mutex> g(g_handleLock);
        // Swapping empties the table under the lock and lets the files be closed outside it. Key
        // nodes are released when the local map is destroyed.
        all.swap(g_handles);
        g_nextHandle = 4;
    }
    for (auto& [h, e] : all)
        if (e.kind == HandleKind::HostFile)
            CloseHostFile(e.file);
}

} // namespace orvik::kernel::detail
