// CDC: the drive list and the command transport (see Cdc.h).
#include "Cdc.h"

#include "CdcCommands.h"
#include "passthrough/PassThrough.h"
#include "user/User.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

using orvik::passthrough::Drive;

namespace {

// Keeps the process-wide list of CD drives and carries commands to them. Register turns each
// opened drive into a handle record, which owns the Drive, and a device entry, which only points
// to that record. Both lists sit in gCdc with a ready flag and a use count: the first
// cdcAcquireDevices searches for drives and the last cdcReleaseDevices drops them. cdcStartup has
// to come first, since acquiring and executing do nothing before it. Nothing here locks gCdc, so
// calls that change it must not overlap.
constexpr std::size_t kDeviceGrowStep = 28;
constexpr std::size_t kHandleGrowStep = 512;
constexpr const char* kUnknownName = "Unknown CD-ROM Driver";
// Vendor (8 bytes) and product (16 bytes) identification in the INQUIRY reply.
constexpr std::size_t kVendorOffset = 8;
constexpr std::size_t kVendorSize = 8;
constexpr std::size_t kProductOffset = 16;
constexpr std::size_t kProductSize = 16;
// The size field of the version record start-up asks with.
constexpr DWORD kVersionInfoSize = 148;
// Direct pass-through exists from major version 5 of the NT family on.
constexpr DWORD kDirectMajorVersion = 5;

struct CdcState {
    bool Ready = false;
    // Users of the directly opened drives.
    std::uint32_t OpenCount = 0;
    // Each entry points into a record held by Handles, so an entry must go before its record does.
    _Array<_CDC_CDROM_INFO> Devices{kDeviceGrowStep};
    _Array<_CDC_HANDLE1*> Handles{kHandleGrowStep};
    // One message for each drive that was found but could not be opened, from the latest search.
    std::vector<std::string> Skipped;
};
CdcState gCdc;

// Valid only for kCdcMethodDirect records; the cast itself checks nothing.
Drive* DriveOf(const _CDC_HANDLE1* handle) {
    return static_cast<Drive*>(handle->Handle);
}

void DestroyHandle(_CDC_HANDLE1* handle) {
    if (handle->Method == kCdcMethodDirect)
        delete DriveOf(handle);
    delete handle;
}

// Copies text into name (kCdcNameSize bytes), cut to fit.
void SetName(_CDC_CDROM_INFO& info, const std::string& text) {
    std::snprintf(info.Name, sizeof(info.Name), "%s", text.c_str());
}

// The drive's vendor and product identification, or kUnknownName when INQUIRY fails. A
// virtual drive shows the 24 bytes as they stand; a drive of the computer shows vendor and
// product apart, without their padding.
std::string InquiryName(_CDC_HANDLE1* handle, bool padded) {
    std::uint8_t reply[kCdcInquirySize];
    if (!cdcInquiry(handle, reply))
        return kUnknownName;
    const char* text = reinterpret_cast<const char*>(reply);
    // The fields have a fixed width and no terminator, so strnlen bounds the read. A vendor "ABC"
    // padded to 8 and a product "DVD" give "ABC     DVD" plus any trailing padding here, and "ABC
    // DVD" below.
    if (padded)
        return std::string(text + kVendorOffset,
                           strnlen(text + kVendorOffset, kVendorSize + kProductSize));
    auto trimmed = [&](std::size_t at, std::size_t size) {
        std::string s(text + at, strnlen(text + at, size));
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    };
    std::string vendor = trimmed(kVendorOffset, kVendorSize);
    std::string product = trimmed(kProductOffset, kProductSize);
    // With one part empty, no separating space is added.
    if (vendor.empty() || product.empty())
        return vendor + product;
    return vendor + " " + product;
}

// Registers an opened drive under the name its INQUIRY gives, followed by where it is.
// The drive is closed when it cannot be registered.
void Register(std::unique_ptr<Drive> drive, bool padded) {
    // Until the release at the end, drive still owns the object and the record merely borrows it.
    // The failure paths therefore delete the record alone, and the drive closes when the function
    // returns.
    auto* handle = new _CDC_HANDLE1{kCdcMethodDirect, drive.get()};
    _CDC_CDROM_INFO info = {};
    info.Handle = handle;
    info.MaxTransfer = kCdcDirectMaxTransfer;
    SetName(info, InquiryName(handle, padded) + " (" + drive->Path() + ")");
    if (!gCdc.Handles.Add(handle)) {
        delete handle;
        return;
    }
    // The record was added last, so undoing that step means deleting the last element of Handles.
    if (!gCdc.Devices.Add(info)) {
        (void)gCdc.Handles.Delete(gCdc.Handles.Count() - 1);
        delete handle;
        return;
    }
    (void)drive.release(); // the handle record owns it now
}

void FindDirectDevices() {
    gCdc.Skipped.clear();
    // The search starts at C, so drives A and B are not looked at.
    for (char letter = 'c'; letter <= 'z'; ++letter) {
        const char root[] = {letter, ':', '\\', '\0'};
        if (GetDriveTypeA(root) != DRIVE_CDROM)
            continue;
        std::unique_ptr<Drive> drive = orvik::passthrough::OpenVirtualDrive(letter);
        if (!drive) {
            gCdc.Skipped.push_back(std::string("cannot open the drive ") +
                                   static_cast<char>(letter - 'a' + 'A') + ":");
            continue;
        }
        Register(std::move(drive), true);
    }
    for (const std::string& path : orvik::passthrough::FindLinuxDrives()) {
        std::string error;
        std::unique_ptr<Drive> drive = orvik::passthrough::OpenLinuxDrive(path, &error);
        if (!drive) {
            gCdc.Skipped.push_back(error);
            continue;
        }
        Register(std::move(drive), false);
    }
}

// Drops every directly opened drive from both lists; the others keep their order.
void RemoveDirectDevices() {
    // Devices go first, because the test reads the record behind each entry. Both loops run
    // backwards so that a deletion does not shift elements still to be visited.
    for (std::size_t i = gCdc.Devices.Count(); i-- > 0;) {
        if (gCdc.Devices[i].Handle->Method == kCdcMethodDirect)
            (void)gCdc.Devices.Delete(i);
    }
    for (std::size_t i = gCdc.Handles.Count(); i-- > 0;) {
        _CDC_HANDLE1* handle = gCdc.Handles[i];
        if (handle->Method != kCdcMethodDirect)
            continue;
        DestroyHandle(handle);
        (void)gCdc.Handles.Delete(i);
    }
}

bool DirectPlatform() {
    OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof(version));
    // GetVersionExA fails unless the size field is filled in before the call.
    version.dwOSVersionInfoSize = kVersionInfoSize;
    return GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT &&
           version.dwMajorVersion >= kDirectMajorVersion;
}

// False means the command was not carried out or its failure cannot be explained; Status and
// Transferred then stay untouched. True covers a check condition too, so the caller must still
// look at Status.
bool ExecuteDirect(Drive* drive, _CDC_COMMAND* command) {
    orvik::passthrough::Command c;
    c.cdb = command->CommandBlock;
    c.cdbLength = static_cast<std::uint8_t>(command->CommandLength);
    // A length of 0 means no transfer, whatever Direction says.
    c.direction = command->DataLength == 0           ? orvik::passthrough::DataDirection::None
                  : command->Direction == kCdcDataIn ? orvik::passthrough::DataDirection::In
                                                     : orvik::passthrough::DataDirection::Out;
    c.data = command->Data;
    c.dataLength = command->Data != nullptr ? command->DataLength : 0;
    const std::uint32_t senseLength = command->Sense != nullptr ? command->SenseLength : 0;
    c.sense = command->Sense;
    // Capped before narrowing to a byte; a length of 300 would otherwise turn into 44.
    c.senseLength =
        static_cast<std::uint8_t>(senseLength < kCdcSenseSize ? senseLength : kCdcSenseSize);
    c.timeoutSeconds = command->Timeout;
    const orvik::passthrough::Outcome outcome = drive->Execute(c);
    if (!outcome.delivered)
        return false;
    std::uint32_t status = 0;
    if (outcome.scsiStatus == kScsiStatusCheckCondition) {
        // Without sense data nothing tells the caller why the command failed.
        if (outcome.senseBytes == 0)
            return false;
        status = kCdcStatusSenseValid | kCdcStatusError;
    } else if (outcome.scsiStatus == kScsiStatusGood) {
        // A short transfer still returns true but is marked in Status, for example when 512 of
        // 2048 bytes arrive.
        status = outcome.transferred < c.dataLength ? kCdcStatusDataOverrun : kCdcStatusSuccess;
    } else {
        return false; // busy, reservation conflict, task aborted: not carried out
    }
    command->Status = status;
    command->Transferred = outcome.transferred;
    return true;
}

} // namespace

void cdcStartup() {
    // A second start-up begins afresh: the old records are freed, and handles from before are no
    // longer valid.
    if (gCdc.Ready)
        cdcShutdown();
    if (!DirectPlatform())
        return;
    // Has to be set before the acquire call, which returns at once when Ready is false. That call
    // also makes start-up a user itself, so balanced acquire and release pairs elsewhere do not
    // bring the count to 0.
    gCdc.Ready = true;
    gCdc.OpenCount = 0;
    cdcAcquireDevices();
}

void cdcShutdown() {
    gCdc.Ready = false;
    // The list holds bare pointers, so the records are destroyed before it is cleared. Skipped is
    // kept until the next search.
    for (std::size_t i = 0; i < gCdc.Handles.Count(); ++i)
        DestroyHandle(gCdc.Handles[i]);
    gCdc.Handles.Clear();
    gCdc.Devices.Clear();
    gCdc.OpenCount = 0;
}

void cdcAcquireDevices() {
    if (!gCdc.Ready)
        return;
    // Only the step from 0 to 1 searches. Later users share that result, so a drive added
    // meanwhile stays unseen until the count has dropped to 0.
    if (gCdc.OpenCount++ == 0)
        FindDirectDevices();
}

void cdcReleaseDevices() {
    // A release without a matching acquire is ignored, which keeps the unsigned count from
    // wrapping.
    if (!gCdc.Ready || gCdc.OpenCount == 0)
        return;
    if (--gCdc.OpenCount == 0)
        RemoveDirectDevices();
}

// The copies share their Handle pointers with gCdc, so they go stale once the drives are released
// or shut down. If an entry cannot be added, the list is left empty rather than partial.
bool cdcCopyDeviceList(_Array<_CDC_CDROM_INFO>& list) {
    (void)list.SetCount(0);
    for (std::size_t i = 0; i < gCdc.Devices.Count(); ++i) {
        if (!list.Add(gCdc.Devices[i])) {
            (void)list.SetCount(0);
            return false;
        }
    }
    return true;
}

bool cdcExecute(_CDC_HANDLE1* handle, _CDC_COMMAND* command) {
    if (!gCdc.Ready || handle == nullptr || command == nullptr)
        return false;
    if (handle->Method != kCdcMethodDirect || handle->Handle == nullptr)
        return false;
    // Checked here because ExecuteDirect narrows the length to a byte without a test of its own.
    if (command->CommandLength == 0 || command->CommandLength > kCdcCommandBlockSize)
        return false;
    return ExecuteDirect(DriveOf(handle), command);
}

bool cdcIsReady() {
    return gCdc.Ready;
}

std::uint32_t cdcOpenCount() {
    return gCdc.OpenCount;
}

std::string cdcDevicePath(const _CDC_HANDLE1* handle) {
    if (handle == nullptr || handle->Method != kCdcMethodDirect || handle->Handle == nullptr)
        return std::string();
    return DriveOf(handle)->Path();
}

// "d" and "d:" both become "D:", while "/dev/sr0" or a three-character "d:\" comes back unchanged.
std::string cdcDevicePathOf(const std::string& name) {
    const bool letter = (name.size() == 1 || (name.size() == 2 && name[1] == ':')) &&
                        std::isalpha(static_cast<unsigned char>(name[0]));
    if (!letter)
        return name;
    return {static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))), ':'};
}

// Paths are compared through the whole list before any display name, so a path match wins over a
// name match earlier in the list. The result points into list and lasts only as long as that is
// not changed.
const _CDC_CDROM_INFO* cdcFindDevice(const _Array<_CDC_CDROM_INFO>& list, const std::string& name) {
    const std::string path = cdcDevicePathOf(name);
    for (std::size_t i = 0; i < list.Count(); ++i)
        if (cdcDevicePath(list[i].Handle) == path)
            return &list[i];
    for (std::size_t i = 0; i < list.Count(); ++i)
        if (name == list[i].Name)
            return &list[i];
    return nullptr;
}

std::vector<std::string> cdcSkippedDevices() {
    return gCdc.Skipped;
}
