/*
 * Answers the requests of one client session: a body is decoded and checked, run against the
 * kernel host or the iSCSI target, and encoded as a reply. HandleRequest picks the handler from a
 * table by op; a body that does not decode makes it answer false, while a refused or failed
 * request still gets a reply with an error status. The Session keeps what outlives a request: the
 * open handles and one reusable data area. Reads and device controls leave their bulk data in that
 * area and point the session's tail at it, so the tail must be sent before the next request is
 * handled.
 */
#include "Requests.h"

#include "Log.h"
#include "disccore/TvxControl.h"
#include "Volume.h"
#include "iscsi/Target.h"

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <string>

#ifndef ORVIK_VERSION
#define ORVIK_VERSION "0.0.0"
#endif

namespace orvik::service {

namespace {

using kernel::KernelHost;
using kernel::RequestResult;

constexpr const char* kDosDevices = "\\DosDevices\\";
// Counts the part after the prefix only, so a full name may be 12 + 255 = 267 bytes long.
constexpr size_t kMaxDeviceName = 255;
// Bounds how long a vanished client or a stopping service goes unnoticed while a request is
// pending: a smaller value reacts sooner but wakes the thread more often.
constexpr int kWaitSliceMs = 50; // how often a waiting request looks at its client

// The 64-bit direct pass-through record (its data pointer is replaced by the service's
// copy of the caller's data area).
constexpr ULONG kPassThroughDirect = IOCTL_SCSI_PASS_THROUGH_DIRECT;
constexpr size_t kPassThroughDirectSize = sizeof(SCSI_PASS_THROUGH_DIRECT);
constexpr size_t kSmallestPassThroughRecord = sizeof(SCSI_PASS_THROUGH_DIRECT32);

// Works for every request type through overload resolution on the type of out. Decode also fails
// on leftover bytes, so a handler that gets true has consumed the whole body.
template <typename T> bool DecodeBody(const std::vector<uint8_t>& body, T* out) {
    wire::Reader r(body.data(), body.size());
    return wire::Decode(r, out);
}

// "\DosDevices\NAME" with one component: user mode reaches devices only through the
// DosDevices links, never by a path into the rest of the namespace.
bool DeviceNameIsValid(const std::string& name) {
    size_t prefix = std::strlen(kDosDevices);
    if (name.size() <= prefix || name.size() > prefix + kMaxDeviceName ||
        name.compare(0, prefix, kDosDevices) != 0)
        return false;
    // At least one character is left here, because the size test above refuses the bare prefix.
    // With "\DosDevices\E:" the rest is "E:"; "\DosDevices\E:\x" is refused for its inner
    // backslash.
    std::string rest = name.substr(prefix);
    return rest.find('\\') == std::string::npos && rest != "." && rest != "..";
}

// "\Registry\Machine" or "\Registry\User" and backslash-separated components below,
// none empty, "." or "..".
bool RegistryPathIsValid(const std::string& path) {
    static const char* const kRoots[] = {"\\Registry\\Machine", "\\Registry\\User"};
    for (const char* root : kRoots) {
        size_t n = std::strlen(root);
        if (path.compare(0, n, root) != 0)
            continue;
        // A bare root is a valid path. The next test keeps a longer first component from passing
        // as a root: "\Registry\MachineX" matches the prefix, but has 'X' where a backslash must
        // be.
        if (path.size() == n)
            return true;
        if (path[n] != '\\')
            return false;
        // Walks the components one by one. For "\Registry\Machine\SOFTWARE\X" n is 17, so start is
        // 18 and the next backslash is at 26: the part is "SOFTWARE". The second round starts at
        // 27, finds no further backslash, and accepts after checking "X". A trailing backslash
        // yields an empty last part and is refused.
        size_t start = n + 1;
        while (true) {
            size_t end = path.find('\\', start);
            std::string part = path.substr(start, end == std::string::npos ? end : end - start);
            if (part.empty() || part == "." || part == "..")
                return false;
            if (end == std::string::npos)
                return true;
            start = end + 1;
        }
    }
    return false;
}

// The pointer leads into the session's map and is valid only until that entry is erased. Handles
// are looked up per session, so a number given out on another connection means nothing here.
HandleEntry* FindHandle(Session& s, uint64_t handle) {
    auto it = s.handles.find(handle);
    return it == s.handles.end() ? nullptr : &it->second;
}

// Asks without blocking and without consuming input. POLLRDHUP has to be requested, while POLLHUP
// and POLLERR are reported regardless. A client that shuts down just its sending side also counts
// as gone, and a failing poll counts as still connected.
bool PeerHungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Waits for a submitted request; a client that goes away, or a service that stops,
// cancels it, and the wait goes on until the driver has completed it.
RequestResult WaitForRequest(Session& s, kernel::RequestId id) {
    RequestResult result;
    bool cancelled = false;
    // Until a cancel, the wait runs in slices so that the client and the stop flag are looked at
    // in between; afterwards the timeout is -1. Returning before completion would be wrong: a
    // pass-through record points into the session's area, which the driver may use until it has
    // finished, and the next request could resize that area.
    while (!s.host->Wait(id, cancelled ? -1 : kWaitSliceMs, &result)) {
        if (PeerHungUp(s.fd) || s.stopping->load()) {
            Log(LogLevel::Debug, "cancelling request %llu: client gone or service stopping",
                static_cast<unsigned long long>(id));
            (void)s.host->Cancel(id);
            cancelled = true;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Handlers. Each answers false only for a malformed body.

bool OnServiceVersion(Session&, const std::vector<uint8_t>& body, wire::Writer* reply) {
    if (!body.empty())
        return false;
    // The op has no request fields, so the body must be empty. The reply gives the protocol number
    // beside the build's version text, which are independent of each other.
    wire::Encode(*reply, wire::VersionReply{STATUS_SUCCESS, wire::kProtocolVersion, ORVIK_VERSION});
    return true;
}

bool OnOpen(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::OpenRequest request;
    if (!DecodeBody(body, &request))
        return false;
    wire::OpenReply answer;
    if (!DeviceNameIsValid(request.name)) {
        answer.status = STATUS_OBJECT_NAME_INVALID;
    } else if (s.handles.size() >= kMaxHandlesPerConnection) {
        answer.status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        kernel::DeviceHandle device = 0;
        answer.status = s.host->Open(request.name, &device);
        if (NT_SUCCESS(answer.status)) {
            // The client gets a number of the session's own, never the host's device handle. The
            // counter only moves forward, so a number that was closed does not come to name a
            // later device. On failure the reply's handle stays 0.
            answer.handle = s.nextHandle++;
            s.handles[answer.handle] =
                HandleEntry{device, request.access & (kAccessRead | kAccessWrite)};
        }
    }
    Log(LogLevel::Debug, "open: status 0x%08x", static_cast<unsigned>(answer.status));
    wire::Encode(*reply, answer);
    return true;
}

bool OnClose(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::CloseRequest request;
    if (!DecodeBody(body, &request))
        return false;
    HandleEntry* entry = FindHandle(s, request.handle);
    NTSTATUS status = STATUS_INVALID_HANDLE;
    if (entry != nullptr) {
        // The device is closed before the erase, since entry points into the map and dangles
        // afterwards. Closing the same number again finds no entry and answers
        // STATUS_INVALID_HANDLE.
        s.host->Close(entry->device);
        s.handles.erase(request.handle);
        status = STATUS_SUCCESS;
    }
    wire::Encode(*reply, wire::StatusReply{status});
    return true;
}

// The session's data area of at least n bytes.
uint8_t* AreaOf(Session& s, size_t n) {
    // The area grows and is not shrunk, so repeated transfers reuse the memory. Growing may move
    // it, which invalidates pointers from earlier calls, including the tail of the previous reply.
    if (s.area.size() < n)
        s.area.resize(n);
    return s.area.data();
}

// The checks of a direct pass-through: the data area sent must be exactly the one the
// record describes, so that the driver never sees a pointer of the client's. The record's
// data pointer is set to the session's area, holding the bytes sent (or zeros when none
// were sent for data going out).
NTSTATUS PrepareDirectArea(Session& s, const wire::DeviceControlRequest& request,
                           std::vector<uint8_t>* input) {
    bool isPassThrough = request.code == kPassThroughDirect;
    if (!isPassThrough)
        return request.direct == wire::DirectKind::None ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (input->size() < kSmallestPassThroughRecord)
        return STATUS_SUCCESS; // too short for any record: the driver refuses it
    // An input long enough for the 32-bit record but too short for the 64-bit one ends here: its
    // pointer field would not be replaced below, so it must not reach the driver. The full-size
    // record also has to be announced as a direct pass-through by the request.
    if (input->size() < kPassThroughDirectSize ||
        request.direct != wire::DirectKind::PassThroughDirect)
        return STATUS_INVALID_PARAMETER;
    SCSI_PASS_THROUGH_DIRECT record;
    std::memcpy(&record, input->data(), sizeof(record));
    // The driver takes the transfer length from the record, but the area is sized by directLength.
    // If the two could differ, a record claiming 8192 bytes with an area of 4096 would let the
    // driver run past the end.
    if (record.DataTransferLength != request.directLength)
        return STATUS_INVALID_PARAMETER;
    uint8_t* area = request.directLength == 0 ? nullptr : AreaOf(s, request.directLength);
    if (!request.directData.empty())
        std::memcpy(area, request.directData.data(), request.directData.size());
    else if (area != nullptr && record.DataIn != SCSI_IOCTL_DATA_IN)
        std::memset(area, 0, request.directLength);
    // Overwrites whatever pointer the client sent, also for a zero-length transfer, where it
    // becomes null. Only the record's bytes are copied back, so input that follows the record
    // stays as it was.
    record.DataBuffer = area;
    std::memcpy(input->data(), &record, sizeof(record));
    return STATUS_SUCCESS;
}

// Control requests that change what a drive holds, or which drives there are: the iSCSI
// target holds its sessions' commands meanwhile, and they report the change once. *id is
// the drive (0: a count change, or an unreadable id: any drive).
bool ChangesMedium(uint32_t code, const std::vector<uint8_t>& input, uint32_t* id) {
    *id = 0;
    // Reading the id takes just the bytes before Form, so a mount request need not be complete to
    // be counted. A mount or unmount with a shorter input falls through to the last test and
    // answers false.
    if (code == IOCTL_TVX_MOUNT && input.size() >= offsetof(TVX_MOUNT_REQUEST, Form))
        std::memcpy(id, input.data() + offsetof(TVX_MOUNT_REQUEST, DriveId), sizeof(*id));
    else if (code == IOCTL_TVX_UNMOUNT && input.size() >= sizeof(*id))
        std::memcpy(id, input.data(), sizeof(*id));
    else if (code != IOCTL_TVX_SET_DRIVE_COUNT)
        return false;
    return true;
}

bool OnDeviceControl(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::DeviceControlRequest request;
    if (!DecodeBody(body, &request))
        return false;
    wire::DeviceControlReply answer;
    HandleEntry* entry = FindHandle(s, request.handle);
    // Bits 14 and 15 of a control code state the access it requires: 1 for read, 2 for write. For
    // 0x4D014 the shift gives 0x13 and the mask 3, so the handle must have been opened for both. A
    // code with 0 there works on a handle without either right.
    uint32_t needed = (request.code >> 14) & 3;
    // From here on the local input is the one to use: request.input has been moved from, and
    // PrepareDirectArea patches the record in the local copy. It must live until the wait is over,
    // as the submitted request was given its address.
    std::vector<uint8_t> input = std::move(request.input);
    if (entry == nullptr) {
        answer.status = STATUS_INVALID_HANDLE;
    } else if ((needed & ~entry->access) != 0) {
        answer.status = STATUS_ACCESS_DENIED;
    } else {
        answer.status = PrepareDirectArea(s, request, &input);
    }
    uint32_t areaBack = 0;
    if (answer.status == STATUS_SUCCESS) {
        uint32_t changedDrive = 0;
        // The id is read before submission and kept for the closing call. BeginMediumChange and
        // EndMediumChange must stay paired on every path, also when the submission fails or the
        // request is cancelled; a return between them would leave the target's commands held.
        bool change = s.target != nullptr && ChangesMedium(request.code, input, &changedDrive);
        if (change)
            s.target->BeginMediumChange();
        kernel::RequestId id = s.host->SubmitDeviceControl(
            entry->device, request.code, input.empty() ? nullptr : input.data(),
            static_cast<ULONG>(input.size()), request.outputLength);
        // An id of 0 means that the request was not submitted, so there is nothing to wait for. An
        // empty result stands in, and the status below becomes STATUS_INVALID_HANDLE.
        RequestResult result = id != 0 ? WaitForRequest(s, id) : RequestResult{};
        if (change)
            s.target->EndMediumChange(changedDrive);
        answer.status = id != 0 ? result.status : STATUS_INVALID_HANDLE;
        answer.information = result.information;
        answer.output = std::move(result.output);
        if (answer.output.size() > request.outputLength)
            answer.output.resize(request.outputLength);
        // Data that came in goes back: the bytes the command moved, as the record returned
        // says, never more than the area; nothing when no record came back.
        constexpr size_t kMovedAt = offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength);
        if (request.direct == wire::DirectKind::PassThroughDirect && request.directLength != 0 &&
            answer.output.size() >= kMovedAt + sizeof(uint32_t)) {
            // The direction comes from the record that was submitted, the byte count from the one
            // returned. With an area of 4096 bytes and a returned length of 2048, 2048 bytes go
            // back; a returned length of 8192 is held to 4096. For data going out areaBack stays
            // 0.
            SCSI_PASS_THROUGH_DIRECT record;
            std::memcpy(&record, input.data(), sizeof(record));
            uint32_t moved;
            std::memcpy(&moved, answer.output.data() + kMovedAt, sizeof(moved));
            if (record.DataIn != SCSI_IOCTL_DATA_OUT)
                areaBack = std::min(moved, request.directLength);
        }
    }
    // The record that goes back must not show the service's own addresses.
    if (request.direct == wire::DirectKind::PassThroughDirect &&
        answer.output.size() >= offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) + sizeof(PVOID))
        std::memset(answer.output.data() + offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), 0,
                    sizeof(PVOID));
    Log(LogLevel::Debug, "device-control 0x%08x: in %zu, out %u, status 0x%08x", request.code,
        input.size(), request.outputLength, static_cast<unsigned>(answer.status));
    // The head ends with the size of the area and the bytes follow as the tail, so areaBack has to
    // be the same number in both places or the client cannot decode the frame. Failed requests
    // pass through here as well, with an empty tail unless data came back.
    wire::EncodeHead(*reply, answer, areaBack);
    s.tail = areaBack != 0 ? s.area.data() : nullptr;
    s.tailSize = areaBack;
    return true;
}

bool OnRead(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::ReadRequest request;
    if (!DecodeBody(body, &request))
        return false;
    wire::ReadReply answer;
    HandleEntry* entry = FindHandle(s, request.handle);
    uint32_t got = 0;
    if (entry == nullptr) {
        answer.status = STATUS_INVALID_HANDLE;
    } else if ((entry->access & kAccessRead) == 0) {
        // Reads have no control code to state the access needed, so the right is tested directly:
        // a handle opened for writing only is refused.
        answer.status = STATUS_ACCESS_DENIED;
    } else {
        // The driver reads into the session's area; the reply goes out from there.
        uint8_t* area = request.length == 0 ? nullptr : AreaOf(s, request.length);
        RequestResult result = s.host->Read(entry->device, request.offset, area, request.length);
        answer.status = result.status;
        answer.information = result.information;
        // The minimum is taken on 64-bit values before narrowing. Cast first, a count of
        // 0x100000200 would turn into 0x200 and pass as a plausible size. The result never exceeds
        // the length asked for, and so stays inside the area.
        got = static_cast<uint32_t>(std::min<uint64_t>(result.information, request.length));
    }
    wire::EncodeHead(*reply, answer, got);
    s.tail = got != 0 ? s.area.data() : nullptr;
    s.tailSize = got;
    return true;
}

// ---------------------------------------------------------------------------
// Registry

bool OnRegCreateKey(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::KeyRequest request;
    if (!DecodeBody(body, &request))
        return false;
    wire::CreateKeyReply answer;
    if (!RegistryPathIsValid(request.path)) {
        answer.status = STATUS_OBJECT_PATH_SYNTAX_BAD;
    } else {
        std::vector<std::string> names;
        // Whether the key exists has to be asked before the create call, because afterwards it
        // would be there in either case. Listing the subkeys serves as the test and the names are
        // dropped. The disposition is filled in even when the create fails, so it means something
        // only with a success status.
        bool existed = NT_SUCCESS(s.host->RegEnumKeys(request.path, &names));
        answer.status = s.host->RegCreateKey(request.path, request.isVolatile != 0);
        answer.disposition = existed ? 2 : 1;
    }
    wire::Encode(*reply, answer);
    return true;
}

bool OnRegOpenKey(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::KeyRequest request;
    if (!DecodeBody(body, &request))
        return false;
    NTSTATUS status = STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (RegistryPathIsValid(request.path)) {
        std::vector<std::string> names;
        // Opening gives out no handle: the key is probed by listing its subkeys, and the status of
        // that is the answer. Later registry requests name the key by its path again, so nothing
        // has to be closed.
        status = s.host->RegEnumKeys(request.path, &names);
    }
    wire::Encode(*reply, wire::StatusReply{status});
    return true;
}

bool OnRegDeleteKey(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::KeyRequest request;
    if (!DecodeBody(body, &request))
        return false;
    NTSTATUS status = STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (RegistryPathIsValid(request.path))
        status = s.host->RegDeleteKey(request.path);
    wire::Encode(*reply, wire::StatusReply{status});
    return true;
}

bool OnRegQueryValue(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::ValueRequest request;
    if (!DecodeBody(body, &request))
        return false;
    wire::QueryValueReply answer;
    if (!RegistryPathIsValid(request.path)) {
        answer.status = STATUS_OBJECT_PATH_SYNTAX_BAD;
    } else {
        kernel::RegistryValue value;
        answer.status = s.host->RegQueryValue(request.path, request.name, &value);
        // A value above kMaxTransfer (1 MiB) does not fit the protocol's limit for one area. The
        // reply then carries the status alone, with type 0 and no data, instead of a shortened
        // value.
        if (NT_SUCCESS(answer.status) && value.data.size() > wire::kMaxTransfer) {
            answer.status = STATUS_BUFFER_TOO_SMALL;
        } else if (NT_SUCCESS(answer.status)) {
            answer.type = value.type;
            answer.data = std::move(value.data);
        }
    }
    wire::Encode(*reply, answer);
    return true;
}

bool OnRegSetValue(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::SetValueRequest request;
    if (!DecodeBody(body, &request))
        return false;
    NTSTATUS status = STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (RegistryPathIsValid(request.path))
        status = s.host->RegSetValue(request.path, request.name, request.type,
                                     request.data.empty() ? nullptr : request.data.data(),
                                     static_cast<ULONG>(request.data.size()));
    wire::Encode(*reply, wire::StatusReply{status});
    return true;
}

bool OnRegDeleteValue(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::ValueRequest request;
    if (!DecodeBody(body, &request))
        return false;
    NTSTATUS status = STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (RegistryPathIsValid(request.path))
        status = s.host->RegDeleteValue(request.path, request.name);
    wire::Encode(*reply, wire::StatusReply{status});
    return true;
}

// Names that travel: at most kMaxListEntries, each within the text limit.
NTSTATUS CheckNames(NTSTATUS status, const std::vector<std::string>& names) {
    if (!NT_SUCCESS(status))
        return status;
    // STATUS_BUFFER_OVERFLOW is a warning code, for which NT_SUCCESS is false, so the caller drops
    // the whole list. Counted text with a NUL or over 1024 bytes does not decode, so a single such
    // name would spoil the entire reply for the client.
    if (names.size() > wire::kMaxListEntries)
        return STATUS_BUFFER_OVERFLOW;
    for (const std::string& name : names)
        if (name.size() > wire::kMaxText || name.find('\0') != std::string::npos)
            return STATUS_BUFFER_OVERFLOW;
    return status;
}

bool OnRegEnum(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply, bool keys) {
    wire::KeyRequest request;
    if (!DecodeBody(body, &request))
        return false;
    wire::EnumReply answer;
    if (!RegistryPathIsValid(request.path)) {
        answer.status = STATUS_OBJECT_PATH_SYNTAX_BAD;
    } else {
        answer.status = keys ? s.host->RegEnumKeys(request.path, &answer.names)
                             : s.host->RegEnumValues(request.path, &answer.names);
        answer.status = CheckNames(answer.status, answer.names);
        // A failed enumeration sends no names, so a client never takes part of a list for all of
        // it.
        if (!NT_SUCCESS(answer.status))
            answer.names.clear();
    }
    wire::Encode(*reply, answer);
    return true;
}

bool OnRegEnumKeys(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    return OnRegEnum(s, body, reply, true);
}

bool OnRegEnumValues(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    return OnRegEnum(s, body, reply, false);
}

// ---------------------------------------------------------------------------
// Drives

// "X:" with an upper-case letter -> "\DosDevices\X:"; empty otherwise.
std::string DriveLink(const std::string& root) {
    if (root.size() != 2 || root[0] < 'A' || root[0] > 'Z' || root[1] != ':')
        return std::string();
    // Callers take the empty answer as "no such drive", so a malformed root gets an ordinary reply
    // and does not count as a malformed body.
    return kDosDevices + root;
}

// The drive type of the device a DosDevices link leads to, by the device's own type.
uint32_t DriveTypeOfDevice(const std::string& link) {
    // These are the numbers that GetDriveType returns on Windows, so they must keep their values.
    constexpr uint32_t kNoRootDir = 1, kUnknown = 0, kRemovable = 2, kFixed = 3, kRemote = 4,
                       kCdRom = 5;
    constexpr DEVICE_TYPE kDvd = 0x33, kNetworkFileSystem = 0x14;
    std::u16string wide = kernel::Widen(link);
    // The string borrows the buffer of wide, which must outlive the call below. Its lengths count
    // bytes, not characters: "\DosDevices\E:" has 14 characters and a Length of 28.
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<PWSTR>(wide.data());
    name.Length = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device)))
        return kNoRootDir;
    // Both fields are copied before the file object is released. That reference is what keeps the
    // device object alive; the device pointer carries none of its own and must not be used after
    // the release.
    DEVICE_TYPE type = device->DeviceType;
    ULONG characteristics = device->Characteristics;
    ObDereferenceObject(file);
    if (type == FILE_DEVICE_CD_ROM || type == kDvd)
        return kCdRom;
    if (type == FILE_DEVICE_DISK)
        return (characteristics & FILE_REMOVABLE_MEDIA) ? kRemovable : kFixed;
    if (type == kNetworkFileSystem)
        return kRemote;
    return kUnknown;
}

bool OnDriveType(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::RootRequest request;
    if (!DecodeBody(body, &request))
        return false;
    // Starts as 1, no root directory. A malformed root or a missing device therefore still
    // succeeds and reports that type.
    wire::DriveTypeReply answer{STATUS_SUCCESS, 1};
    std::string link = DriveLink(request.root);
    if (!link.empty() && s.host->DeviceExists(link))
        answer.driveType = DriveTypeOfDevice(link);
    wire::Encode(*reply, answer);
    return true;
}

bool OnVolumeInfo(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::RootRequest request;
    if (!DecodeBody(body, &request))
        return false;
    wire::VolumeInfoReply answer;
    std::string link = DriveLink(request.root);
    kernel::DeviceHandle device = 0;
    // The order matters: Open comes last, so whenever this branch is taken no device is open and
    // returning early leaks nothing.
    if (link.empty() || !s.host->DeviceExists(link) || !NT_SUCCESS(s.host->Open(link, &device))) {
        answer.status = STATUS_OBJECT_PATH_NOT_FOUND;
        wire::Encode(*reply, answer);
        return true;
    }
    KernelHost* host = s.host;
    // Gives DescribeVolume a way to read single sectors. The address is widened before the
    // multiplication, as a 32-bit product would wrap at 4 GiB. A read that succeeds with fewer
    // bytes than a sector becomes STATUS_END_OF_FILE, so a partly filled sector is never parsed.
    SectorReader read = [host, device](uint32_t lba, uint8_t* sector) -> NTSTATUS {
        RequestResult result =
            host->Read(device, static_cast<uint64_t>(lba) * kSectorSize, kSectorSize);
        if (!NT_SUCCESS(result.status))
            return result.status;
        if (result.output.size() != kSectorSize)
            return STATUS_END_OF_FILE;
        std::memcpy(sector, result.output.data(), kSectorSize);
        return STATUS_SUCCESS;
    };
    VolumeFacts facts;
    answer.status = DescribeVolume(read, &facts);
    // This handle is not in the session's map, so CloseSessionHandles would not find it. It is
    // closed before the status is looked at, which covers both outcomes, and read must not be
    // called after this point.
    s.host->Close(device);
    // Running out of data while looking for a volume means that the medium holds none that can be
    // described, so the client is told that and not of a read past the end.
    if (answer.status == STATUS_END_OF_FILE)
        answer.status = STATUS_UNRECOGNIZED_VOLUME;
    if (NT_SUCCESS(answer.status)) {
        // The label is cut to the text limit and then at its first NUL, since the client's decoder
        // refuses text that breaks either rule. Without a NUL, find answers npos and substr keeps
        // everything.
        if (facts.label.size() > wire::kMaxText)
            facts.label.resize(wire::kMaxText);
        answer.label = facts.label.substr(0, facts.label.find('\0'));
        answer.serial = facts.serial;
        answer.maxComponentLength = facts.maxComponentLength;
        answer.flags = facts.flags;
        answer.fileSystem = facts.fileSystem;
    }
    wire::Encode(*reply, answer);
    return true;
}

// ---------------------------------------------------------------------------
// iSCSI shares

bool OnShares(Session& s, const std::vector<uint8_t>& body, wire::Writer* reply) {
    wire::ShareRequest request;
    if (!DecodeBody(body, &request))
        return false;
    wire::ShareReply answer;
    if (s.target == nullptr) {
        answer.status = STATUS_NOT_SUPPORTED;
        answer.message = "this service has no iSCSI target";
        wire::Encode(*reply, answer);
        return true;
    }
    bool ok = true;
    std::string message;
    // List changes nothing and leaves ok true. The other actions set ok and may fill message; all
    // of them then go on to the common reply below.
    switch (request.action) {
    case wire::ShareAction::List:
        break;
    case wire::ShareAction::Share: {
        iscsi::ShareConfig config;
        config.slot = request.slot;
        config.address = request.address;
        config.chapFile = request.chapFile;
        config.insecure = request.insecure != 0;
        config.allow = request.allow;
        ok = s.target->Share(config, &message);
        break;
    }
    case wire::ShareAction::Unshare:
        ok = s.target->Unshare(request.slot, &message);
        break;
    case wire::ShareAction::UnshareAll:
        // Passing kSlots in place of a slot number makes the same call end every share.
        ok = s.target->Unshare(iscsi::kSlots, &message);
        break;
    }
    answer.status = ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    answer.message = message.substr(0, wire::kMaxText);
    // The list is taken after the action, so the client sees its effect without asking again. It
    // is sent after a failed action too, beside the message that says why.
    for (const iscsi::ShareState& share : s.target->List()) {
        wire::ShareEntry e;
        e.slot = share.config.slot;
        e.target = share.target;
        e.address = share.config.address;
        e.chapFile = share.config.chapFile;
        e.insecure = share.config.insecure ? 1 : 0;
        e.active = share.active ? 1 : 0;
        e.problem = share.problem.substr(0, wire::kMaxText);
        e.allow = share.config.allow;
        answer.shares.push_back(std::move(e));
    }
    wire::Encode(*reply, answer);
    return true;
}

using Handler = bool (*)(Session&, const std::vector<uint8_t>&, wire::Writer*);

struct HandlerEntry {
    wire::Op op;
    Handler handler;
};

constexpr HandlerEntry kHandlers[] = {
    {wire::Op::ServiceVersion, OnServiceVersion},
    {wire::Op::Open, OnOpen},
    {wire::Op::Close, OnClose},
    {wire::Op::DeviceControl, OnDeviceControl},
    {wire::Op::Read, OnRead},
    {wire::Op::RegCreateKey, OnRegCreateKey},
    {wire::Op::RegOpenKey, OnRegOpenKey},
    {wire::Op::RegQueryValue, OnRegQueryValue},
    {wire::Op::RegSetValue, OnRegSetValue},
    {wire::Op::RegDeleteValue, OnRegDeleteValue},
    {wire::Op::RegDeleteKey, OnRegDeleteKey},
    {wire::Op::RegEnumKeys, OnRegEnumKeys},
    {wire::Op::RegEnumValues, OnRegEnumValues},
    {wire::Op::DriveType, OnDriveType},
    {wire::Op::VolumeInfo, OnVolumeInfo},
    {wire::Op::Shares, OnShares},
};
// Compares counts only: a new op needs a higher kLastOp and a row here, but a duplicated row in
// place of a missing one would still compile. The order of rows is free, as the lookup compares
// ops.
static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == wire::kLastOp);

} // namespace

bool HandleRequest(Session& session, wire::Op op, const std::vector<uint8_t>& body,
                   wire::Writer* reply) {
    // Cleared first because most handlers do not touch the tail: the data of an earlier read would
    // otherwise go out behind an unrelated reply.
    session.tail = nullptr;
    session.tailSize = 0;
    for (const HandlerEntry& entry : kHandlers)
        if (entry.op == op)
            return entry.handler(session, body, reply);
    // An op without a row ends like a body that does not decode: nothing has been written to
    // reply.
    return false;
}

void CloseSessionHandles(Session& session) {
    // Gives back the devices that the client left open. Clearing the map afterwards makes a second
    // call harmless, as no device is closed twice.
    for (auto& [handle, entry] : session.handles)
        session.host->Close(entry.device);
    session.handles.clear();
}

} // namespace orvik::service
