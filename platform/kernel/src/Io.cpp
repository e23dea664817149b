// I/O manager: namespace and symbolic links, driver and device objects, device stacks,
// requests (allocation, calling, completion, cancel), built requests, memory descriptor
// lists, device file objects and the host's requests.
#include "Internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

namespace {

// Names devices, stacks them and carries requests down the stacks and back up. A request starts in
// IoAllocateIrp, takes one stack location per IofCallDriver and climbs back in IofCompleteRequest,
// where a completion routine may stop it; one with an IrpContext ends in FinishBuiltIrp, which
// copies results out and signals the waiter. File create, cleanup and close requests go through
// SendSynchronous, while host requests are built, sent and freed by separate calls. The namespace,
// the drivers' device lists and the stack links share g_ioLock.
constexpr int kMaxLinkDepth = 32;
constexpr SHORT kIoTypeIrp = 6;
constexpr SHORT kIoTypeDevice = 3;
constexpr SHORT kIoTypeDriver = 4;
constexpr SHORT kIoTypeFile = 5;

// An entry is either a device or a link: device is non-null for a device name, and null means
// target holds the link's destination.
struct NsEntry {
    PDEVICE_OBJECT device = nullptr; // a device name
    std::u16string target;           // a symbolic link
    std::u16string spelling;         // the link's name as created (normalized)
};

// Recursive because locked functions call each other, such as IoAttachDeviceToDeviceStack calling
// IoGetAttachedDevice.
std::recursive_mutex g_ioLock; // namespace, device lists and stacks
// Keys are normalized and then upper-cased, so lookups ignore case and the prefix used. Devices
// and links share the map and so cannot have the same name.
std::map<std::u16string, NsEntry> g_namespace;
ULONG g_autoNameCounter = 0;

CONFIGURATION_INFORMATION g_config;
// Major version in the high byte, minor in the low byte, as IoIsWdmVersionAvailable compares them.
USHORT g_wdmVersion = 0x130;
// Start of the address range that MmProbeAndLockPagesEx refuses to lock; a length of 0 turns the
// refusal off.
const UCHAR* g_unlockableStart = nullptr;
size_t g_unlockableLength = 0;

KSPIN_LOCK g_cancelLock = 0;

// Bookkeeping of requests built by the I/O manager.
struct IrpContext {
    // Where FinishBuiltIrp copies buffered output; null when there is none.
    PVOID userBuffer;
    // Upper limit for that copy, whatever length the driver reports.
    ULONG outputLength;
    PIO_STATUS_BLOCK iosb;
    PKEVENT event;
    // False for host requests, whose IRP stays valid after completion until FreeHostRequest.
    bool freeIrp;
};

// The acquire load pairs with the release in IoDeleteDevice, so the flag can be tested without
// g_ioLock.
bool IsDeleted(PDEVICE_OBJECT d) {
    return (__atomic_load_n(&d->DeviceObjectExtension->ExtensionFlags, __ATOMIC_ACQUIRE) &
            DOE_DELETE_PENDING) != 0;
}

// Default dispatch routine that CreateDriverObject puts in each slot, so a request the driver does
// not handle still completes and its sender does not wait forever.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Completion routine of SendSynchronous. Once the event is set the waiter may free the IRP, so the
// returned status makes IofCompleteRequest leave without touching it again.
NTSTATUS SignalAndStop(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Finishes a request built by the I/O manager once no driver holds it any more.
void FinishBuiltIrp(PIRP irp) {
    auto* ctx = (IrpContext*)irp->IoManagerContext;
    NTSTATUS status = irp->IoStatus.Status;
    // Warnings also copy data back; only error statuses skip it. The smaller of Information and
    // outputLength is used, so a driver that reports 100 bytes for a 64-byte buffer gets 64
    // copied.
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) &&
        ctx->userBuffer && irp->AssociatedIrp.SystemBuffer) {
        ULONG_PTR n = std::min<ULONG_PTR>(irp->IoStatus.Information, ctx->outputLength);
        memcpy(ctx->userBuffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    // The next pointer is saved in the IRP before each MDL is freed, and locked pages are unlocked
    // first.
    while (PMDL m = irp->MdlAddress) {
        irp->MdlAddress = m->Next;
        if (m->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(m);
        IoFreeMdl(m);
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
        // A host request's IRP outlives this function, so the freed buffer must not stay reachable
        // from it.
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    irp->Flags &= ~(IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER);
    // The status block is written before the event is set, because the waiter reads it as soon as
    // it wakes.
    if (ctx->iosb)
        *ctx->iosb = irp->IoStatus;
    // IoFreeIrp also frees ctx, so the event is taken out of it first.
    PKEVENT event = ctx->event;
    if (ctx->freeIrp)
        IoFreeIrp(irp);
    // Comes last: the woken thread may release the event, the status block and the buffers at
    // once.
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Ties the bookkeeping to the IRP. A non-null IoManagerContext is what makes IofCompleteRequest
// call FinishBuiltIrp, and IoFreeIrp frees it. Returns null when the pool is exhausted, leaving
// the IRP to the caller.
IrpContext* AttachContext(PIRP irp, PVOID userBuffer, ULONG outputLength, PKEVENT event,
                          PIO_STATUS_BLOCK iosb, bool freeIrp) {
    auto* ctx = (IrpContext*)ExAllocatePoolZero(NonPagedPool, sizeof(IrpContext), kTagIo);
    if (!ctx)
        return nullptr;
    ctx->userBuffer = userBuffer;
    ctx->outputLength = outputLength;
    ctx->event = event;
    ctx->iosb = iosb;
    ctx->freeIrp = freeIrp;
    irp->IoManagerContext = ctx;
    return ctx;
}

// Buffered or direct data for a built request. write: the buffer goes to the device.
bool AttachBuffer(PIRP irp, ULONG flagsOfDevice, PVOID buffer, ULONG length, bool toDevice) {
    // With no data there is nothing to allocate or lock, and IoAllocateMdl would answer null,
    // which would look like a failure.
    if (!length)
        return true;
    if (flagsOfDevice & DO_BUFFERED_IO) {
        PVOID sb = ExAllocatePoolZero(NonPagedPool, length, kTagIo);
        if (!sb)
            return false;
        if (toDevice)
            memcpy(sb, buffer, length);
        // The flags tell FinishBuiltIrp to free this buffer and, when data comes from the device,
        // to copy it to the caller's buffer first.
        irp->AssociatedIrp.SystemBuffer = sb;
        irp->Flags |=
            IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (toDevice ? 0 : IRP_INPUT_OPERATION);
        irp->UserBuffer = buffer;
        return true;
    }
    if (flagsOfDevice & DO_DIRECT_IO) {
        // The MDL is linked into irp->MdlAddress by IoAllocateMdl, so when locking fails the
        // caller's FreeBuilt can still find and free it.
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (!mdl)
            return false;
        // The access is seen from the device: data going to it means memory is read, data coming
        // from it means memory is written.
        if (!NT_SUCCESS(MmProbeAndLockPagesEx(mdl, irp->RequestorMode,
                                              toDevice ? IoReadAccess : IoWriteAccess)))
            return false;
        irp->UserBuffer = buffer;
        return true;
    }
    // Neither flag set: the driver gets the caller's address as it is.
    irp->UserBuffer = buffer;
    return true;
}

// Takes apart a request that could not be built completely and was never sent. Locking is the last
// build step that can fail, so an MDL found here is not locked. The event and status block are
// left alone; the caller learns of the failure from the null result.
void FreeBuilt(PIRP irp) {
    while (PMDL m = irp->MdlAddress) {
        irp->MdlAddress = m->Next;
        IoFreeMdl(m);
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer)
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
    IoFreeIrp(irp);
}

// Builds a control request for the stack whose top is dev, as the IRP gets dev->StackSize
// locations. The transfer method in the code decides how the buffers travel. Returns null, with
// everything allocated so far released, when any step fails.
PIRP BuildIoctl(ULONG code, PDEVICE_OBJECT dev, PVOID in, ULONG inLen, PVOID out, ULONG outLen,
                BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb, bool freeIrp) {
    PIRP irp = IoAllocateIrp(dev->StackSize, FALSE);
    if (!irp)
        return nullptr;
    if (!AttachContext(irp, out, outLen, event, iosb, freeIrp)) {
        IoFreeIrp(irp);
        return nullptr;
    }
    // The next location is the one the first driver will see, since IofCallDriver steps down to it
    // before dispatching.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = outLen;
    next->Parameters.DeviceIoControl.InputBufferLength = inLen;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    bool ok = true;
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
        // Input and output share one buffer, so it must hold the larger. With 8 bytes in and 64
        // out it has 64 bytes, the first 8 copied from in and the rest zero.
        ULONG size = std::max(inLen, outLen);
        if (size) {
            PVOID sb = ExAllocatePoolZero(NonPagedPool, size, kTagIo);
            ok = sb != nullptr;
            if (ok) {
                if (inLen)
                    memcpy(sb, in, inLen);
                irp->AssociatedIrp.SystemBuffer = sb;
                irp->Flags |=
                    IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outLen ? IRP_INPUT_OPERATION : 0);
            }
        }
        irp->UserBuffer = out;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (inLen) {
            // Only the input is buffered here, so IRP_INPUT_OPERATION stays off and FinishBuiltIrp
            // copies nothing back; the output goes straight through the MDL.
            PVOID sb = ExAllocatePoolZero(NonPagedPool, inLen, kTagIo);
            ok = sb != nullptr;
            if (ok) {
                memcpy(sb, in, inLen);
                irp->AssociatedIrp.SystemBuffer = sb;
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            }
        }
        // For METHOD_IN_DIRECT the second buffer carries data to the device; for METHOD_OUT_DIRECT
        // it receives data.
        if (ok && outLen)
            ok = AttachBuffer(irp, DO_DIRECT_IO, out, outLen,
                              METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT);
        break;
    case METHOD_NEITHER:
        next->Parameters.DeviceIoControl.Type3InputBuffer = in;
        irp->UserBuffer = out;
        break;
    }
    if (!ok) {
        FreeBuilt(irp);
        return nullptr;
    }
    return irp;
}

// Builds a read, a write or another major function. Only reads and writes attach the buffer, in
// the way dev->Flags asks for; for other functions buffer, length and offset do not reach the
// stack location.
PIRP BuildFsd(ULONG major, PDEVICE_OBJECT dev, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
              PKEVENT event, PIO_STATUS_BLOCK iosb, bool freeIrp) {
    PIRP irp = IoAllocateIrp(dev->StackSize, FALSE);
    if (!irp)
        return nullptr;
    if (!AttachContext(irp, buffer, length, event, iosb, freeIrp)) {
        IoFreeIrp(irp);
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = (UCHAR)major;
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        // Writes also fill Parameters.Read, which relies on the read and write parameters having
        // the same layout.
        next->Parameters.Read.Length = length;
        next->Parameters.Read.ByteOffset.QuadPart = offset ? offset->QuadPart : 0;
        if (!AttachBuffer(irp, dev->Flags, buffer, length, major == IRP_MJ_WRITE)) {
            FreeBuilt(irp);
            return nullptr;
        }
    }
    return irp;
}

// Runs when the last reference to a file object goes, while its memory is still valid. A close is
// sent only if the create succeeded and the device is not being deleted. The device reference
// taken by OpenDeviceFile is dropped last, because the close still needs the device.
void FileLastRef(PVOID object) {
    auto* fo = (PFILE_OBJECT)object;
    PDEVICE_OBJECT dev = fo->DeviceObject;
    if ((fo->Flags & FO_HANDLE_CREATED) && !IsDeleted(dev)) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(dev);
        (void)SendSynchronous(
            top,
            [fo](PIO_STACK_LOCATION s) {
                s->MajorFunction = IRP_MJ_CLOSE;
                s->FileObject = fo;
            },
            STATUS_SUCCESS, nullptr);
        ObfDereferenceObject(top);
    }
    ObfDereferenceObject(dev);
}

} // namespace

// ---------------------------------------------------------------------------
// Names

namespace orvik::kernel::detail {

std::u16string ToU16(PCUNICODE_STRING s) {
    if (!s || !s->Buffer)
        return {};
    // Length counts bytes, not characters, and the buffer need not end in NUL.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Folds case with RtlUpcaseUnicodeChar one code unit at a time, so the length never changes and
// prefix lengths stay valid after folding.
std::u16string UpperAscii(std::u16string s) {
    for (auto& c : s)
        c = RtlUpcaseUnicodeChar(c);
    return s;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && UpperAscii(a) == UpperAscii(b);
}

std::u16string NormalizeName(const std::u16string& name) {
    // Views of literals: nothing to destroy at exit, when the layer may still be stopping.
    static constexpr std::u16string_view prefixes[] = {u"\\DosDevices\\", u"\\GLOBAL??\\"};
    for (const auto& p : prefixes)
        if (name.size() >= p.size() && EqualNoCase(name.substr(0, p.size()), std::u16string(p)))
            return u"\\??\\" + name.substr(p.size());
    return name;
}

// Follows links until a device is reached. Each target is normalized again, so links may use any
// of the prefixes. The depth limit ends loops such as A to B to A with null. The device is
// returned without a reference, so a caller that keeps it must hold g_ioLock until it has taken
// one.
PDEVICE_OBJECT LookupDevice(const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    std::u16string n = name;
    for (int depth = 0; depth < kMaxLinkDepth; depth++) {
        auto it = g_namespace.find(UpperAscii(NormalizeName(n)));
        if (it == g_namespace.end())
            return nullptr;
        if (it->second.device)
            return it->second.device;
        n = it->second.target;
    }
    return nullptr;
}

// Resolves one step only, and answers an empty string for an unknown name and for a device.
std::u16string LookupLinkTarget(const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    auto it = g_namespace.find(UpperAscii(NormalizeName(name)));
    return it == g_namespace.end() || it->second.device ? std::u16string() : it->second.target;
}

std::vector<std::u16string> NamesIn(const std::u16string& folder) {
    std::u16string withSlash = folder;
    if (withSlash.empty() || withSlash.back() != u'\\')
        withSlash += u'\\';
    std::u16string prefix = UpperAscii(NormalizeName(withSlash));
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    std::vector<std::u16string> out;
    // The map is sorted, so names with this prefix stand together and the first one without it
    // ends the scan.
    for (auto it = g_namespace.lower_bound(prefix); it != g_namespace.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0)
            break;
        // A further backslash means the name lies in a subfolder: listing "\Device" skips
        // "\Device\Harddisk0\DR0".
        if (it->first.find(u'\\', prefix.size()) != std::u16string::npos)
            continue;
        out.push_back(it->second.device ? ToU16(&it->second.device->DeviceName)
                                        : it->second.spelling);
    }
    return out;
}

bool DeviceTypeOf(const std::u16string& name, DEVICE_TYPE* type) {
    // Held across the lookup and the read, since IoDeleteDevice needs the same lock before it can
    // drop the device. type is left alone when nothing is found.
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    PDEVICE_OBJECT d = LookupDevice(name);
    if (d)
        *type = d->DeviceType;
    return d != nullptr;
}

// Forgets the names only; device references are not dropped. Automatic names start at 1 again.
void ClearNamespace() {
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    g_namespace.clear();
    g_autoNameCounter = 0;
}

// Restores the configuration data, WDM version, unlockable range and cancel lock. The namespace is
// left to ClearNamespace.
void ResetIoManager() {
    memset(&g_config, 0, sizeof(g_config));
    g_config.Version = 1;
    g_wdmVersion = 0x130;
    g_unlockableStart = nullptr;
    g_unlockableLength = 0;
    KeInitializeSpinLock(&g_cancelLock);
}

void SetWdm(USHORT version) {
    g_wdmVersion = version;
}

void SetUnlockable(const void* address, size_t length) {
    g_unlockableStart = (const UCHAR*)address;
    g_unlockableLength = length;
}

PDRIVER_OBJECT CreateDriverObject(const std::u16string& name) {
    // Object, extension and name share one allocation in that order, so freeing the object frees
    // them together. The size includes the final NUL: a 4-character name takes 10 bytes, with
    // Length 8 and MaximumLength 10.
    SIZE_T nameBytes = (name.size() + 1) * sizeof(WCHAR);
    SIZE_T size = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + nameBytes;
    auto* d = (PDRIVER_OBJECT)CreateObject(ObjectKind::Driver, size, kTagDriver, nullptr);
    if (!d)
        return nullptr;
    d->Type = kIoTypeDriver;
    d->Size = (SHORT)sizeof(DRIVER_OBJECT);
    d->DriverExtension = (PDRIVER_EXTENSION)(d + 1);
    d->DriverExtension->DriverObject = d;
    auto* buf = (PWSTR)(d->DriverExtension + 1);
    memcpy(buf, name.c_str(), nameBytes);
    d->DriverName.Buffer = buf;
    d->DriverName.Length = (USHORT)(name.size() * sizeof(WCHAR));
    d->DriverName.MaximumLength = (USHORT)nameBytes;
    for (auto& f : d->MajorFunction)
        f = InvalidRequest;
    return d;
}

void FreeDriverObject(PDRIVER_OBJECT driver) {
    ObfDereferenceObject(driver);
}

// Sends one request and blocks until it has come back up. The caller must hold a reference on top
// for that time. initialStatus is what the result stays at if no driver changes it. No lock that
// the drivers might need should be held during the wait.
NTSTATUS SendSynchronous(PDEVICE_OBJECT top, const std::function<void(PIO_STACK_LOCATION)>& fill,
                         NTSTATUS initialStatus, ULONG_PTR* information) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = initialStatus;
    irp->IoStatus.Information = 0;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    fill(IoGetNextIrpStackLocation(irp));
    IoSetCompletionRoutine(irp, SignalAndStop, &done, TRUE, TRUE, TRUE);
    // The completion routine runs whether the request pended or not; wait for it either way.
    (void)IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (information)
        *information = irp->IoStatus.Information;
    // SignalAndStop ended the completion before anything freed the IRP, so it is freed here, after
    // the status has been read.
    IoFreeIrp(irp);
    return status;
}

// Creates a file object for a device and sends the create request to the top of its stack. On
// success the caller owns one reference to the file object; on failure *file is null and nothing
// is kept.
NTSTATUS OpenDeviceFile(const std::u16string& name, ACCESS_MASK access, PFILE_OBJECT* file) {
    *file = nullptr;
    PDEVICE_OBJECT dev;
    {
        // Lookup and reference happen under one lock, so the device cannot disappear between them.
        // The lock is released before the create request goes out, since a driver may use the
        // namespace from another thread while handling it.
        std::lock_guard<std::recursive_mutex> g(g_ioLock);
        dev = LookupDevice(name);
        if (!dev)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        ObfReferenceObject(dev);
    }
    auto* fo =
        (PFILE_OBJECT)CreateObject(ObjectKind::File, sizeof(FILE_OBJECT), kTagFile, FileLastRef);
    if (!fo) {
        ObfDereferenceObject(dev);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    fo->Type = kIoTypeFile;
    fo->Size = sizeof(FILE_OBJECT);
    fo->DeviceObject = dev;
    fo->ReadAccess = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    fo->WriteAccess = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(dev);
    NTSTATUS status = SendSynchronous(
        top,
        [fo](PIO_STACK_LOCATION s) {
            s->MajorFunction = IRP_MJ_CREATE;
            s->FileObject = fo;
            // The top 8 bits of Options carry the disposition, the lower 24 the create options,
            // which are zero here.
            s->Parameters.Create.Options = (ULONG)FILE_OPEN << 24;
        },
        STATUS_SUCCESS, nullptr);
    ObfDereferenceObject(top);
    if (!NT_SUCCESS(status)) {
        // FO_HANDLE_CREATED is not set yet, so FileLastRef drops the device reference without
        // sending a close for a file that never opened.
        ObfDereferenceObject(fo);
        return status;
    }
    fo->Flags |= FO_HANDLE_CREATED;
    *file = fo;
    return STATUS_SUCCESS;
}

// Does nothing for a file whose create failed or whose device is being deleted. The file object
// stays alive; the close follows when its last reference goes.
void SendCleanup(PFILE_OBJECT fo) {
    if (!(fo->Flags & FO_HANDLE_CREATED) || IsDeleted(fo->DeviceObject))
        return;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(fo->DeviceObject);
    (void)SendSynchronous(
        top,
        [fo](PIO_STACK_LOCATION s) {
            s->MajorFunction = IRP_MJ_CLEANUP;
            s->FileObject = fo;
        },
        STATUS_SUCCESS, nullptr);
    ObfDereferenceObject(top);
}

// Copies the input into the request, so the caller's buffer may go away at once; a null input with
// a length gives that many zero bytes. The IRP points into the vectors, which must not be resized
// afterwards. file is stored without a reference, so the caller keeps it alive. The result is
// never null, but its irp is when building failed.
HostRequest* BuildHostDeviceControl(PFILE_OBJECT file, ULONG code, const void* input,
                                    ULONG inputLength, ULONG outputLength, bool caller32) {
    auto* r = new HostRequest;
    r->input.assign((const uint8_t*)input, (const uint8_t*)input + (input ? inputLength : 0));
    r->input.resize(inputLength);
    r->output.assign(outputLength, 0);
    KeInitializeEvent(&r->done, NotificationEvent, FALSE);
    r->target = IoGetAttachedDeviceReference(file->DeviceObject);
    r->irp = BuildIoctl(code, r->target, r->input.empty() ? nullptr : r->input.data(), inputLength,
                        r->output.empty() ? nullptr : r->output.data(), outputLength, FALSE,
                        &r->done, &r->iosb, false);
    if (r->irp) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
        next->FileObject = file;
        r->irp->RequestorMode = UserMode;
        r->irp->RequestorIs32Bit = caller32;
        r->irp->Tail.Overlay.OriginalFileObject = file;
    }
    return r;
}

// A buffer passed in is used directly and must stay valid until the request is done; otherwise the
// data lands in r->output.
HostRequest* BuildHostRead(PFILE_OBJECT file, uint64_t offset, void* buffer, ULONG length) {
    auto* r = new HostRequest;
    if (!buffer && length) {
        r->output.assign(length, 0);
        buffer = r->output.data();
    }
    KeInitializeEvent(&r->done, NotificationEvent, FALSE);
    r->target = IoGetAttachedDeviceReference(file->DeviceObject);
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    r->irp = BuildFsd(IRP_MJ_READ, r->target, length ? buffer : nullptr, length, &at, &r->done,
                      &r->iosb, false);
    if (r->irp) {
        IoGetNextIrpStackLocation(r->irp)->FileObject = file;
        r->irp->RequestorMode = UserMode;
        r->irp->Tail.Overlay.OriginalFileObject = file;
    }
    return r;
}

NTSTATUS SendHostRequest(HostRequest* r) {
    // A request that could not be built still sets its event, so a host waiting on done wakes and
    // finds the error in iosb.
    if (!r->irp) {
        r->iosb.Status = STATUS_INSUFFICIENT_RESOURCES;
        r->iosb.Information = 0;
        KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (IsDeleted(r->target) ||
        IsDeleted(((PFILE_OBJECT)r->irp->Tail.Overlay.OriginalFileObject)->DeviceObject)) {
        r->irp->IoStatus.Status = STATUS_DELETE_PENDING;
        r->irp->IoStatus.Information = 0;
        // A new IRP stands one above its last location, which IofCompleteRequest takes for a
        // second completion. With 2 locations this moves it from 3 to 2, so it can complete
        // without being sent, and FinishBuiltIrp then fills iosb and sets done.
        IoSetNextIrpStackLocation(r->irp);
        IoCompleteRequest(r->irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    return IoCallDriver(r->target, r->irp);
}

// Call it only after done has been set: until then drivers may hold the IRP, and the buffers
// attached to it are released by FinishBuiltIrp at completion.
void FreeHostRequest(HostRequest* r) {
    if (r->irp)
        IoFreeIrp(r->irp);
    if (r->target)
        ObfDereferenceObject(r->target);
    delete r;
}

} // namespace orvik::kernel::detail

// ---------------------------------------------------------------------------
// Devices and stacks

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
    *deviceObject = nullptr;
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    std::u16string name = ToU16(deviceName);
    // The counter is raised before use, so the first automatic name is "\Device\00000001". A name
    // the caller gives wins over the flag.
    if (name.empty() && (characteristics & FILE_AUTOGENERATED_DEVICE_NAME))
        name = Format(u"\\Device\\%08x", ++g_autoNameCounter);
    std::u16string key = UpperAscii(NormalizeName(name));
    if (!name.empty()) {
        if (name[0] != u'\\')
            return STATUS_OBJECT_NAME_INVALID;
        // Links count as well as devices, because both live in the same map.
        if (g_namespace.count(key))
            return STATUS_OBJECT_NAME_COLLISION;
    }
    SIZE_T nameBytes = (name.size() + 1) * sizeof(WCHAR);
    // Object, device extension block, name and driver extension lie in one allocation. The sum is
    // rounded up so that the driver extension starts on a multiple of 16: 500 becomes 512.
    SIZE_T extOffset =
        (sizeof(DEVICE_OBJECT) + sizeof(DEVOBJ_EXTENSION) + nameBytes + 15) & ~SIZE_T(15);
    auto* d = (PDEVICE_OBJECT)CreateObject(ObjectKind::Device, extOffset + extensionSize,
                                           kTagDevice, nullptr);
    if (!d)
        return STATUS_INSUFFICIENT_RESOURCES;
    d->Type = kIoTypeDevice;
    d->Size = (USHORT)(sizeof(DEVICE_OBJECT) + extensionSize);
    d->ReferenceCount = 0;
    d->DriverObject = driver;
    // The device starts with DO_DEVICE_INITIALIZING set, and nothing in this function clears it.
    d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0) |
               (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    d->Characteristics = characteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    d->DeviceType = deviceType;
    d->StackSize = 1;
    d->DeviceObjectExtension = (PDEVOBJ_EXTENSION)(d + 1);
    d->DeviceObjectExtension->DeviceObject = d;
    d->DeviceObjectExtension->DevicePowerState = PowerDeviceUnspecified;
    auto* nameBuf = (PWSTR)(d->DeviceObjectExtension + 1);
    memcpy(nameBuf, name.c_str(), nameBytes);
    d->DeviceName.Buffer = nameBuf;
    d->DeviceName.Length = (USHORT)(name.size() * sizeof(WCHAR));
    d->DeviceName.MaximumLength = (USHORT)nameBytes;
    d->DeviceExtension = extensionSize ? (PUCHAR)d + extOffset : nullptr;
    if (!name.empty())
        g_namespace[key].device = d;
    // New devices go to the head of the driver's list, so walking it meets the newest first.
    d->NextDevice = driver->DeviceObject;
    driver->DeviceObject = d;
    *deviceObject = d;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT d) {
    {
        std::lock_guard<std::recursive_mutex> g(g_ioLock);
        // A second delete would drop a reference that is not the caller's, so it stops the system.
        if (IsDeleted(d))
            KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x3001, (ULONG_PTR)d, 0, 0);
        __atomic_or_fetch(&d->DeviceObjectExtension->ExtensionFlags, (ULONG)DOE_DELETE_PENDING,
                          __ATOMIC_RELEASE);
        if (d->DeviceName.Length) {
            auto it = g_namespace.find(UpperAscii(NormalizeName(ToU16(&d->DeviceName))));
            // Erases the name only while it still belongs to this device.
            if (it != g_namespace.end() && it->second.device == d)
                g_namespace.erase(it);
        }
        for (PDEVICE_OBJECT* p = &d->DriverObject->DeviceObject; *p; p = &(*p)->NextDevice) {
            if (*p == d) {
                *p = d->NextDevice;
                break;
            }
        }
        d->NextDevice = nullptr;
    }
    // Drops the creation reference. Open files hold their own, so the memory can outlive this
    // call; IsDeleted keeps later cleanups, closes and host requests from reaching the driver.
    ObfDereferenceObject(d);
}

// source goes on top of the whole stack, not directly on target. The returned device is the one to
// pass requests down to, or null if the current top is being deleted.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    PDEVICE_OBJECT top = IoGetAttachedDevice(target);
    if (IsDeleted(top))
        return nullptr;
    top->AttachedDevice = source;
    // Requests are allocated from the top's StackSize, one location per device: on a lower device
    // with 1, source gets 2.
    source->StackSize = (CHAR)(top->StackSize + 1);
    source->AlignmentRequirement =
        std::max(source->AlignmentRequirement, top->AlignmentRequirement);
    source->DeviceObjectExtension->AttachedTo = top;
    return top;
}

// target is the lower device, the one the attach returned. Both links are cleared together, so the
// two directions never disagree.
void IoDetachDevice(PDEVICE_OBJECT target) {
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    PDEVICE_OBJECT above = target->AttachedDevice;
    if (above)
        above->DeviceObjectExtension->AttachedTo = nullptr;
    target->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT d) {
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    while (d->AttachedDevice)
        d = d->AttachedDevice;
    return d;
}

// The lock covers both the walk and the reference; otherwise the top could be detached and deleted
// in between.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT d) {
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    d = IoGetAttachedDevice(d);
    ObfReferenceObject(d);
    return d;
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT fo) {
    return IoGetAttachedDevice(fo->DeviceObject);
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access,
                                  PFILE_OBJECT* fileObject, PDEVICE_OBJECT* deviceObject) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), 0, 0x30);
    PFILE_OBJECT fo;
    NTSTATUS status = OpenDeviceFile(ToU16(name), access, &fo);
    if (!NT_SUCCESS(status))
        return status;
    // The cleanup goes out now, but the close waits until the caller drops the file object's last
    // reference. deviceObject gets no reference of its own.
    SendCleanup(fo); // the platform closes its internal handle here
    *fileObject = fo;
    *deviceObject = IoGetRelatedDeviceObject(fo);
    return STATUS_SUCCESS;
}

// The target need not exist: it is stored as given and resolved at each lookup, so a link can be
// created before its device.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING target) {
    std::u16string link = NormalizeName(ToU16(linkName));
    std::u16string to = ToU16(target);
    if (link.empty() || link[0] != u'\\' || to.empty())
        return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    std::u16string key = UpperAscii(link);
    if (g_namespace.count(key))
        return STATUS_OBJECT_NAME_COLLISION;
    g_namespace[key].target = to;
    g_namespace[key].spelling = link;
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName) {
    std::lock_guard<std::recursive_mutex> g(g_ioLock);
    auto it = g_namespace.find(UpperAscii(NormalizeName(ToU16(linkName))));
    // A device name is not removed here; it goes with IoDeleteDevice.
    if (it == g_namespace.end() || it->second.device)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    g_namespace.erase(it);
    return STATUS_SUCCESS;
}

PCONFIGURATION_INFORMATION IoGetConfigurationInformation() {
    return &g_config;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor) {
    // Major 1, minor 0x20 gives 0x120, which is within 0x130; major 2, minor 0 gives 0x200 and is
    // refused.
    return ((USHORT)((major << 8) | minor)) <= g_wdmVersion;
}

BOOLEAN IoIs32bitProcess(PIRP irp) {
    return irp && irp->RequestorIs32Bit;
}

// ---------------------------------------------------------------------------
// Requests

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN) {
    if (stackSize <= 0)
        return nullptr;
    SIZE_T size = sizeof(IRP) + (SIZE_T)stackSize * sizeof(IO_STACK_LOCATION);
    auto* irp = (PIRP)ExAllocatePoolZero(NonPagedPool, size, kTagIrp);
    if (!irp)
        return nullptr;
    irp->Type = kIoTypeIrp;
    irp->Size = (USHORT)size;
    irp->StackCount = stackSize;
    irp->CurrentLocation = (CHAR)(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = (PIO_STACK_LOCATION)(irp + 1) + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
    return irp;
}

void IoFreeIrp(PIRP irp) {
    if (irp->Type != kIoTypeIrp)
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x3002, (ULONG_PTR)irp, 0, 0);
    // Frees the context but no data buffers or MDLs; FinishBuiltIrp or FreeBuilt must have dealt
    // with those.
    if (irp->IoManagerContext)
        ExFreePool(irp->IoManagerContext);
    // Cleared before the memory goes back, so that the check above can catch a second free.
    irp->Type = 0;
    ExFreePool(irp);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT d, PIRP irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)irp, KeGetCurrentIrql(), 0, 0x31);
    // Each call uses up one location. With 2 locations the count goes 3, 2, 1, and a third call
    // reaches 0 and stops the system instead of writing into the header.
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0)
        KeBugCheckEx(NO_MORE_IRP_STACK_LOCATIONS, (ULONG_PTR)irp, 0, 0, 0);
    PIO_STACK_LOCATION s = --irp->Tail.Overlay.CurrentStackLocation;
    // Recorded for the way back: IofCompleteRequest passes this device to completion routines and
    // IoCancelIrp to the cancel routine.
    s->DeviceObject = d;
    return d->DriverObject->MajorFunction[s->MajorFunction](d, irp);
}

// Walks the locations upward and runs the completion routines stored in them. Before that it stops
// the system for an IRP completed twice, one whose status is still pending, and one that still has
// a cancel routine, which a driver must clear first.
void IofCompleteRequest(PIRP irp, CCHAR) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)irp, KeGetCurrentIrql(), 0, 0x32);
    if (irp->CurrentLocation > irp->StackCount)
        KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, (ULONG_PTR)irp, 0, 0, 0);
    if (irp->IoStatus.Status == STATUS_PENDING)
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x3003, (ULONG_PTR)irp, 0, 0);
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x3004, (ULONG_PTR)irp, 0, 0);
    // A location holds the routine set by the driver above it. With 2 locations, completing at 1
    // first runs the upper driver's routine with that driver's device, then the sender's routine
    // with a null device, because no location is left above.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION s = irp->Tail.Overlay.CurrentStackLocation;
        UCHAR control = s->Control;
        PIO_COMPLETION_ROUTINE routine = s->CompletionRoutine;
        PVOID context = s->Context;
        irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        // Location contents are copied out and cleared before the routine runs, so a routine that
        // sends the IRP down again finds no leftovers.
        s->Control = 0;
        s->CompletionRoutine = nullptr;
        s->Context = nullptr;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        // Read anew on each round, because a routine may have changed the status and with it which
        // routines above get called.
        NTSTATUS status = irp->IoStatus.Status;
        bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != 0;
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (cancelled && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT d = irp->CurrentLocation > irp->StackCount
                                   ? nullptr
                                   : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            // The routine has taken the IRP back and may have freed it, so nothing may touch it
            // after this.
            if (routine(d, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // Without a routine to do it, the pending mark is carried up to the next location
            // here. A routine that runs has to do this itself.
            IoMarkIrpPending(irp);
        }
    }
    // The top has been passed, so no driver holds the IRP now; FinishBuiltIrp may free it.
    if (irp->IoManagerContext)
        FinishBuiltIrp(irp);
}

// The exchange returns the old routine to exactly one caller. A driver that gets null back while
// removing its routine knows that the cancel path has taken it.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

void IoAcquireCancelSpinLock(PKIRQL irql) {
    KeAcquireSpinLock(&g_cancelLock, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
    KeReleaseSpinLock(&g_cancelLock, irql);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The flag is set before the routine is taken. A driver that sets its routine and then checks
    // Cancel therefore cannot miss a cancel that found no routine yet.
    __atomic_store_n(&irp->Cancel, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine is called with the cancel lock still held and must release it with this IRQL.
    // TRUE means a routine ran, not that the request has completed.
    irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    return TRUE;
}

// The IRP belongs to the I/O manager and is freed at completion, so the caller must wait on the
// event and read iosb, not the IRP.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT dev, PVOID in, ULONG inLen, PVOID out,
                                   ULONG outLen, BOOLEAN internal, PKEVENT event,
                                   PIO_STATUS_BLOCK iosb) {
    return BuildIoctl(code, dev, in, inLen, out, outLen, internal, event, iosb, true);
}

PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT dev, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    return BuildFsd(major, dev, buffer, length, offset, event, iosb, true);
}

// ---------------------------------------------------------------------------
// Memory descriptor lists

PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN, PIRP irp) {
    // An empty range has no pages to describe, so callers must treat null as more than lack of
    // memory.
    if (!length)
        return nullptr;
    ULONG_PTR start = (ULONG_PTR)va & ~(ULONG_PTR)(PAGE_SIZE - 1);
    ULONG offset = (ULONG)((ULONG_PTR)va & (PAGE_SIZE - 1));
    // Counts the pages touched, not just length divided by the page size. With 4096-byte pages,
    // 0x20 bytes at offset 0xFF0 cross a boundary: (0xFF0 + 0x20 + 0xFFF) >> 12 is 2.
    ULONG pages = (ULONG)(((ULONG_PTR)offset + length + PAGE_SIZE - 1) >> PAGE_SHIFT);
    auto* m = (PMDL)ExAllocatePoolZero(NonPagedPool, sizeof(MDL), kTagMdl);
    if (!m)
        return nullptr;
    // Capped because the field is a signed 16-bit value. The block itself is only sizeof(MDL), so
    // no page array may be written behind it.
    m->Size = (SHORT)std::min<ULONG>(sizeof(MDL) + pages * 8, 0x7FFF);
    m->StartVa = (PVOID)start;
    m->ByteOffset = offset;
    m->ByteCount = length;
    if (irp) {
        // A secondary MDL goes to the end of the chain; otherwise it becomes the IRP's MdlAddress,
        // and a previous value there is replaced without being freed.
        if (secondary && irp->MdlAddress) {
            PMDL last = irp->MdlAddress;
            while (last->Next)
                last = last->Next;
            last->Next = m;
        } else {
            irp->MdlAddress = m;
        }
    }
    return m;
}

// Does not unlock the pages or unlink the MDL from an IRP or chain; the caller does that first, as
// FinishBuiltIrp does.
void IoFreeMdl(PMDL m) {
    ExFreePool(m);
}

NTSTATUS MmProbeAndLockPagesEx(PMDL m, KPROCESSOR_MODE, LOCK_OPERATION) {
    const UCHAR* a = (const UCHAR*)MmGetMdlVirtualAddress(m);
    // Refuses a buffer that overlaps the configured range even partly. For a range from 0x1000 up
    // to 0x1100, a buffer at 0x10F0 of 0x20 bytes fails, while one starting at 0x1100 passes.
    if (g_unlockableLength && a < g_unlockableStart + g_unlockableLength &&
        g_unlockableStart < a + m->ByteCount)
        return STATUS_ACCESS_VIOLATION;
    m->MdlFlags |= MDL_PAGES_LOCKED;
    return STATUS_SUCCESS;
}

void MmProbeAndLockPages(PMDL m, KPROCESSOR_MODE mode, LOCK_OPERATION op) {
    // The platform raises an exception here; without one, a failure stops the system.
    // Drivers that must survive a bad buffer use MmProbeAndLockPagesEx.
    if (!NT_SUCCESS(MmProbeAndLockPagesEx(m, mode, op)))
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x3005, (ULONG_PTR)m, 0, 0);
}

void MmUnlockPages(PMDL m) {
    // Unlocking also ends the mapping, so the next request for a system address has to map again.
    m->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

void MmBuildMdlForNonPagedPool(PMDL m) {
    // Driver and caller share one address space here, so the system address is the original one
    // and the MDL counts as mapped from now on.
    m->MappedSystemVa = MmGetMdlVirtualAddress(m);
    m->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL m, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   ULONG) {
    // Mapping needs pages that are locked or come from nonpaged pool; anything else stops the
    // system.
    if (!(m->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x3006, (ULONG_PTR)m, 0, 0);
    // Mapping failure injection: the tag "MmMp" stands for the system's mapping space.
    PVOID probe = ExAllocatePoolWithTag(NonPagedPool, 1, ORVIK_POOL_TAG("MmMp"));
    // Null tells the caller that mapping failed; the MDL is left unchanged and the pages stay
    // locked.
    if (!probe)
        return nullptr;
    ExFreePool(probe);
    m->MappedSystemVa = MmGetMdlVirtualAddress(m);
    m->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return m->MappedSystemVa;
}

PVOID MmMapLockedPages(PMDL m, KPROCESSOR_MODE mode) {
    return MmMapLockedPagesSpecifyCache(m, mode, MmCached, nullptr, FALSE, NormalPagePriority);
}

void MmUnmapLockedPages(PVOID, PMDL m) {
    // Leaves MDL_SOURCE_IS_NONPAGED_POOL set, so such an MDL keeps its system address.
    m->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

// Returns an existing mapping or creates one, so repeated calls do not map twice. The result can
// be null and has to be checked.
PVOID MmGetSystemAddressForMdlSafe(PMDL m, ULONG priority) {
    if (m->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return m->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(m, KernelMode, MmCached, nullptr, FALSE, priority);
}
