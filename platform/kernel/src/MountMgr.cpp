// Mount point manager at "\Device\MountPointManager".
//
// Volumes arrive from the CD-ROM class stand-in with their device name and a unique id.
// Each volume gets a volume name link "\??\Volume{<id hash>}" and, unless it is known to
// have had its letter taken away, a drive letter link "\DosDevices\X:": the letter it had
// before (remembered per unique id in "\Registry\Machine\System\MountedDevices"), else the
// lowest free one from D. The three requests take and give the published records.
#include "Internal.h"

#include <cstring>
#include <mutex>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

namespace {

// Gives present volumes their names and answers requests about them. Arrivals and removals come in
// as direct calls, requests as device controls; both work on one volume list under g_lock and keep
// the symbolic links in step with it. The registry key holds the unique id under each volume name
// and each drive letter. A removal leaves those values alone, which is how a returning volume gets
// its old letter back, or stays without one after its letter was deleted.
constexpr char16_t kMountedDevices[] = u"\\Registry\\Machine\\System\\MountedDevices";
// The largest even number a USHORT can hold. UNICODE_STRING and the mount point records keep
// lengths in bytes in a USHORT, so a longer name would be cut.
constexpr ULONG kMaxNameBytes = 0xFFFE;

// One present volume. The unique id is the lasting identity, used for the registry data and the
// volume name; the device name is what the links point to.
struct Volume {
    std::u16string deviceName;
    std::vector<uint8_t> uniqueId;
    std::u16string volumeName; // "\??\Volume{...}"
    WCHAR letter = 0;          // 0: none
};

// One link of one volume. The volume pointer is not owned: it points into g_volumes or into a
// local copy of volumes, and is good only until that vector changes.
struct MountPoint {
    std::u16string link;
    const Volume* volume;
};

// Guards g_volumes. The entry points (dispatch, start, stop, arrival, removal) take it; the
// helpers expect it held and must not lock it again, as it is not recursive.
std::mutex g_lock;
std::vector<Volume> g_volumes;
PDRIVER_OBJECT g_driver = nullptr;
PDEVICE_OBJECT g_device = nullptr;

std::u16string LetterLink(WCHAR letter) {
    return std::u16string(u"\\DosDevices\\") + letter + u":";
}

// "\DosDevices\X:" or "\??\X:" with X in A..Z: answers X, else 0.
WCHAR LetterOf(const std::u16string& link) {
    std::u16string n = NormalizeName(link);
    if (n.size() != 6 || n.compare(0, 4, u"\\??\\") != 0 || n[5] != u':')
        return 0;
    WCHAR c = RtlUpcaseUnicodeChar(n[4]);
    return (c >= u'A' && c <= u'Z') ? c : 0;
}

// Depends on the id bytes alone, so a volume gets the same name at each arrival, and KnownVolume
// can find it by that name. Changing the constants or the format would cut volumes off from their
// recorded values.
std::u16string VolumeNameFor(const std::vector<uint8_t>& id) {
    uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull * 31;
    for (uint8_t b : id) {
        h1 = (h1 ^ b) * 1099511628211ull;
        h2 = (h2 ^ b) * 14029467366897019727ull;
    }
    // Spreads the two 64-bit hashes over 32 hex digits: h1 gives the groups of 8, 4 and 4, h2 the
    // groups of 4, 4 and 8, and no bit is left out.
    return Format(u"\\??\\Volume{%08x-%04x-%04x-%04x-%04x%08x}", (unsigned)(h1 >> 32),
                  (unsigned)((h1 >> 16) & 0xFFFF), (unsigned)(h1 & 0xFFFF), (unsigned)(h2 >> 48),
                  (unsigned)((h2 >> 32) & 0xFFFF), (unsigned)h2);
}

bool LinkExists(const std::u16string& link) {
    // A name may belong to a link or directly to a device; either one blocks a new link.
    return !LookupLinkTarget(link).empty() || LookupDevice(link) != nullptr;
}

NTSTATUS CreateLink(const std::u16string& link, const std::u16string& target) {
    // Lengths are in bytes without a terminator: the 14 characters of "\DosDevices\D:" give 28.
    // The structure borrows the string's memory, so the string has to live through the call.
    UNICODE_STRING l{(USHORT)(link.size() * 2), (USHORT)(link.size() * 2), (PWSTR)link.data()};
    UNICODE_STRING t{(USHORT)(target.size() * 2), (USHORT)(target.size() * 2),
                     (PWSTR)target.data()};
    return IoCreateSymbolicLink(&l, &t);
}

void DeleteLink(const std::u16string& link) {
    UNICODE_STRING l{(USHORT)(link.size() * 2), (USHORT)(link.size() * 2), (PWSTR)link.data()};
    (void)IoDeleteSymbolicLink(&l);
}

// Letters remembered for other devices are not handed out.
bool ReservedForOther(WCHAR letter, const std::vector<uint8_t>& id) {
    RegistryValue v;
    if (!NT_SUCCESS(RegistryQuery(kMountedDevices, LetterLink(letter), &v)))
        return false;
    // A letter recorded for this same id is not reserved against it.
    return v.data != id;
}

// The registry maps letters to ids, so finding the letter of an id means going through all values.
// The volume name value holds the same id, hence the extra LetterOf test.
WCHAR RememberedLetter(const std::vector<uint8_t>& id) {
    std::vector<std::pair<std::u16string, RegistryValue>> values;
    if (!NT_SUCCESS(RegistryEnumValuesWithData(kMountedDevices, &values)))
        return 0;
    for (auto& [name, v] : values)
        if (v.data == id && LetterOf(name))
            return LetterOf(name);
    return 0;
}

// True once Remember has run for this volume, with or without a letter; deleting the letter leaves
// this value in place.
bool KnownVolume(const std::u16string& volumeName) {
    RegistryValue v;
    return NT_SUCCESS(RegistryQuery(kMountedDevices, volumeName, &v));
}

void Remember(const Volume& v) {
    (void)RegistrySet(kMountedDevices, v.volumeName, REG_BINARY, v.uniqueId.data(),
                      (ULONG)v.uniqueId.size());
    if (v.letter)
        (void)RegistrySet(kMountedDevices, LetterLink(v.letter), REG_BINARY, v.uniqueId.data(),
                          (ULONG)v.uniqueId.size());
}

// Has three outcomes: the remembered letter if it is free, none for a known volume without a
// remembered letter, else the first usable one. With D: linked and E: remembered for another
// device, a new volume gets F:. A volume whose remembered letter is taken also goes through the
// search. 0 means that no letter up to Z is usable.
WCHAR PickLetter(const Volume& v) {
    WCHAR before = RememberedLetter(v.uniqueId);
    if (before && !LinkExists(LetterLink(before)))
        return before;
    if (!before && KnownVolume(v.volumeName))
        return 0; // its letter was taken away on purpose: it stays without one
    for (WCHAR c = u'D'; c <= u'Z'; c++)
        if (!LinkExists(LetterLink(c)) && !ReservedForOther(c, v.uniqueId))
            return c;
    return 0;
}

// Answers a pointer into g_volumes, which adding or erasing a volume makes invalid.
Volume* FindByDevice(const std::u16string& deviceName) {
    for (auto& v : g_volumes)
        if (EqualNoCase(v.deviceName, deviceName))
            return &v;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Records

bool NameIn(const UCHAR* base, ULONG size, ULONG offset, ULONG length, std::u16string* out) {
    // Testing the offset first keeps size - offset from wrapping, and no sum of offset and length
    // is formed that could overflow. With size 100, offset 90 and length 20, 20 > 10 is refused.
    // An odd length cannot be UTF-16 text.
    if ((length & 1) || length > kMaxNameBytes || offset > size || length > size - offset)
        return false;
    out->assign(length / 2, 0);
    if (length)
        memcpy(out->data(), base + offset, length);
    return true;
}

// Checks bounds as NameIn does, but an id is plain bytes, so an odd length is fine.
bool BytesIn(const UCHAR* base, ULONG size, ULONG offset, ULONG length, std::vector<uint8_t>* out) {
    if (length > kMaxNameBytes || offset > size || length > size - offset)
        return false;
    out->assign(base + offset, base + offset + length);
    return true;
}

// An empty field places no condition on the match.
struct Filter {
    std::u16string link;
    std::vector<uint8_t> uniqueId;
    std::u16string device;
};

NTSTATUS ParseFilter(const UCHAR* in, ULONG inLen, Filter* f) {
    if (inLen < sizeof(MOUNTMGR_MOUNT_POINT))
        return STATUS_INVALID_PARAMETER;
    MOUNTMGR_MOUNT_POINT mp;
    // Copied out because the byte buffer need not be aligned for the structure. The offsets in it
    // count from the start of the input, so the names may lie anywhere within inLen.
    memcpy(&mp, in, sizeof(mp));
    if (!NameIn(in, inLen, mp.SymbolicLinkNameOffset, mp.SymbolicLinkNameLength, &f->link) ||
        !BytesIn(in, inLen, mp.UniqueIdOffset, mp.UniqueIdLength, &f->uniqueId) ||
        !NameIn(in, inLen, mp.DeviceNameOffset, mp.DeviceNameLength, &f->device))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// All conditions that are set must hold together. A volume yields its letter link, if it has one,
// and then its volume name: an empty filter over two volumes, one of them without a letter, gives
// three points.
std::vector<MountPoint> Matching(const Filter& f) {
    std::vector<MountPoint> out;
    for (const auto& v : g_volumes) {
        if (!f.device.empty() && !EqualNoCase(NormalizeName(f.device), NormalizeName(v.deviceName)))
            continue;
        if (!f.uniqueId.empty() && f.uniqueId != v.uniqueId)
            continue;
        std::vector<std::u16string> links;
        if (v.letter)
            links.push_back(LetterLink(v.letter));
        links.push_back(v.volumeName);
        for (auto& l : links)
            if (f.link.empty() || EqualNoCase(NormalizeName(f.link), NormalizeName(l)))
                out.push_back({l, &v});
    }
    return out;
}

// Writes MOUNTMGR_MOUNT_POINTS; answers STATUS_BUFFER_OVERFLOW with the header alone when
// the whole answer does not fit.
NTSTATUS WritePoints(const std::vector<MountPoint>& points, UCHAR* out, ULONG outLen,
                     ULONG_PTR* info) {
    if (outLen < offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints))
        return STATUS_BUFFER_TOO_SMALL;
    // Summed in 64 bits so that the total cannot wrap before it is compared with outLen.
    uint64_t size =
        offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) + points.size() * sizeof(MOUNTMGR_MOUNT_POINT);
    for (auto& p : points)
        size += p.link.size() * 2 + p.volume->uniqueId.size() + p.volume->deviceName.size() * 2;
    ULONG header[2] = {(ULONG)size, (ULONG)points.size()};
    // Written before the size test, so that a caller whose buffer is too small learns the size
    // needed and can ask again.
    memcpy(out, header, sizeof(header));
    if (size > outLen) {
        *info = sizeof(header);
        return STATUS_BUFFER_OVERFLOW;
    }
    // Offset of the next string, counted from the start of the output. The strings follow the
    // whole record array; for one point with a 14-character link, an 8-byte id and a 14-character
    // device name they take 28 + 8 + 28 = 64 bytes.
    ULONG at = (ULONG)(offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) +
                       points.size() * sizeof(MOUNTMGR_MOUNT_POINT));
    for (size_t i = 0; i < points.size(); i++) {
        const MountPoint& p = points[i];
        MOUNTMGR_MOUNT_POINT mp = {};
        mp.SymbolicLinkNameOffset = at;
        mp.SymbolicLinkNameLength = (USHORT)(p.link.size() * 2);
        memcpy(out + at, p.link.data(), mp.SymbolicLinkNameLength);
        at += mp.SymbolicLinkNameLength;
        mp.UniqueIdOffset = at;
        mp.UniqueIdLength = (USHORT)p.volume->uniqueId.size();
        memcpy(out + at, p.volume->uniqueId.data(), mp.UniqueIdLength);
        at += mp.UniqueIdLength;
        mp.DeviceNameOffset = at;
        mp.DeviceNameLength = (USHORT)(p.volume->deviceName.size() * 2);
        memcpy(out + at, p.volume->deviceName.data(), mp.DeviceNameLength);
        at += mp.DeviceNameLength;
        memcpy(out + offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) + i * sizeof(mp), &mp,
               sizeof(mp));
    }
    *info = at;
    return STATUS_SUCCESS;
}

// The mount points a request's filter (a MOUNTMGR_MOUNT_POINT) selects.
NTSTATUS PointsOfFilter(const UCHAR* in, ULONG inLen, Filter* f, std::vector<MountPoint>* points) {
    NTSTATUS status = ParseFilter(in, inLen, f);
    if (NT_SUCCESS(status))
        *points = Matching(*f);
    return status;
}

NTSTATUS QueryPoints(const UCHAR* in, ULONG inLen, UCHAR* out, ULONG outLen, ULONG_PTR* info) {
    Filter f;
    std::vector<MountPoint> points;
    NTSTATUS status = PointsOfFilter(in, inLen, &f, &points);
    if (!NT_SUCCESS(status))
        return status;
    // Finding nothing is an error only if a device was named; otherwise the answer is a list of
    // zero points.
    if (points.empty() && !f.device.empty())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return WritePoints(points, out, outLen, info);
}

NTSTATUS DeletePoints(const UCHAR* in, ULONG inLen, UCHAR* out, ULONG outLen, ULONG_PTR* info) {
    Filter f;
    std::vector<MountPoint> points;
    NTSTATUS status = PointsOfFilter(in, inLen, &f, &points);
    if (!NT_SUCCESS(status))
        return status;
    if (points.empty())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Only drive letters are deleted; a volume keeps its volume name while it is present.
    std::vector<MountPoint> deleted;
    for (auto& p : points)
        if (LetterOf(p.link))
            deleted.push_back(p);
    // The volumes are copied because their letters are set to 0 below while the answer and the
    // link names still need them. The copies are complete before the answer takes pointers to
    // them, as a growing vector would move its elements.
    std::vector<Volume> copies;
    for (auto& p : deleted)
        copies.push_back(*p.volume);
    std::vector<MountPoint> answer;
    for (auto& c : copies)
        answer.push_back({LetterLink(c.letter), &c});
    if (outLen >= offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints))
        status = WritePoints(answer, out, outLen, info);
    // The letters go even when the answer did not fit or there was no room for its header. The
    // registry loses the letter value but keeps the volume name value, so at the next arrival
    // PickLetter finds a known volume without a letter and gives it none.
    for (auto& c : copies) {
        Volume* v = FindByDevice(c.deviceName);
        DeleteLink(LetterLink(c.letter));
        (void)RegistryDeleteValue(kMountedDevices, LetterLink(c.letter));
        v->letter = 0;
    }
    return outLen >= offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) ? status : STATUS_SUCCESS;
}

NTSTATUS CreatePoint(const UCHAR* in, ULONG inLen) {
    if (inLen < sizeof(MOUNTMGR_CREATE_POINT_INPUT))
        return STATUS_INVALID_PARAMETER;
    MOUNTMGR_CREATE_POINT_INPUT cp;
    memcpy(&cp, in, sizeof(cp));
    std::u16string link, device;
    if (!NameIn(in, inLen, cp.SymbolicLinkNameOffset, cp.SymbolicLinkNameLength, &link) ||
        !NameIn(in, inLen, cp.DeviceNameOffset, cp.DeviceNameLength, &device) || link.empty() ||
        device.empty())
        return STATUS_INVALID_PARAMETER;
    WCHAR letter = LetterOf(link);
    if (!letter)
        return STATUS_INVALID_PARAMETER;
    Volume* v = FindByDevice(device);
    // The caller may have used another name for the device, so the second attempt compares the
    // device objects that the names lead to.
    if (!v) {
        PDEVICE_OBJECT d = LookupDevice(device);
        for (auto& c : g_volumes)
            if (d && LookupDevice(c.deviceName) == d)
                v = &c;
    }
    if (!v)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (v->letter)
        return STATUS_INVALID_PARAMETER; // one drive letter per volume
    // Only a letter in use is refused. Unlike PickLetter, an explicit request may take a letter
    // remembered for a device that is absent.
    if (LinkExists(LetterLink(letter)))
        return STATUS_OBJECT_NAME_COLLISION;
    NTSTATUS status = CreateLink(LetterLink(letter), v->deviceName);
    if (!NT_SUCCESS(status))
        return status;
    // Set and remembered only once the link exists, so a failed creation changes neither the list
    // nor the registry.
    v->letter = letter;
    Remember(*v);
    return STATUS_SUCCESS;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR info) {
    irp->IoStatus.Status = status;
    // Errors report no bytes, but STATUS_BUFFER_OVERFLOW is a warning and keeps its count, so the
    // header written by WritePoints reaches the caller.
    irp->IoStatus.Information = NT_ERROR(status) ? 0 : info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Answers the parameter and not the IRP's field, since the IRP may no longer exist after
    // completion.
    return status;
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG inLen = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLen = s->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    // The answer is built apart so that the input stays readable while it is written.
    std::vector<UCHAR> in(buffer, buffer ? buffer + inLen : buffer);
    ULONG_PTR info = 0;
    NTSTATUS status;
    std::lock_guard<std::mutex> g(g_lock);
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_MOUNTMGR_QUERY_POINTS:
        status = QueryPoints(in.data(), inLen, buffer, outLen, &info);
        break;
    case IOCTL_MOUNTMGR_DELETE_POINTS:
        status = DeletePoints(in.data(), inLen, buffer, outLen, &info);
        break;
    case IOCTL_MOUNTMGR_CREATE_POINT:
        status = CreatePoint(in.data(), inLen);
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    return Complete(irp, status, info);
}

} // namespace

namespace orvik::kernel::detail {

NTSTATUS MountMgrStart() {
    std::lock_guard<std::mutex> g(g_lock);
    g_volumes.clear();
    g_driver = CreateDriverObject(u"\\Driver\\MountMgr");
    if (!g_driver)
        return STATUS_INSUFFICIENT_RESOURCES;
    g_driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    g_driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    g_driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    g_driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    UNICODE_STRING name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    NTSTATUS status = IoCreateDevice(g_driver, 0, &name, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &g_device);
    if (!NT_SUCCESS(status))
        return status;
    g_device->Flags |= DO_BUFFERED_IO;
    // The I/O manager clears this flag only for devices created in a driver's entry routine; this
    // one is created outside of one, and opens would be refused while it is set.
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Only forgets its pointers and volumes. KernelHost::Stop clears the names and releases the pool
// afterwards.
void MountMgrStop() {
    std::lock_guard<std::mutex> g(g_lock);
    g_volumes.clear();
    g_driver = nullptr;
    g_device = nullptr;
}

void MountMgrVolumeArrival(const std::u16string& deviceName, const std::vector<uint8_t>& uniqueId) {
    std::lock_guard<std::mutex> g(g_lock);
    // A repeated arrival of a device is ignored, so it gets no second letter.
    if (FindByDevice(deviceName))
        return;
    Volume v;
    v.deviceName = deviceName;
    v.uniqueId = uniqueId;
    v.volumeName = VolumeNameFor(uniqueId);
    (void)CreateLink(v.volumeName, deviceName);
    // Must come before Remember: that call records the volume name, and a new volume would then
    // look like one whose letter was taken away.
    WCHAR letter = PickLetter(v);
    // The letter is kept only if its link was really made, so a volume never claims a letter that
    // leads nowhere.
    if (letter && NT_SUCCESS(CreateLink(LetterLink(letter), deviceName)))
        v.letter = letter;
    Remember(v);
    g_volumes.push_back(v);
}

void MountMgrVolumeRemoval(const std::u16string& deviceName) {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = g_volumes.begin(); it != g_volumes.end(); ++it) {
        if (!EqualNoCase(it->deviceName, deviceName))
            continue;
        if (it->letter)
            DeleteLink(LetterLink(it->letter));
        DeleteLink(it->volumeName);
        // Erasing makes the iterator invalid, so the loop ends here; arrival allows just one entry
        // per device name.
        g_volumes.erase(it);
        return;
    }
}

} // namespace orvik::kernel::detail
