// Reading the disc in a virtual drive of the service (see DriveReader.h).
#include "DriveReader.h"

#include "disccore/ByteOrder.h"
#include "disccore/CdAddress.h"
#include "passthrough/ServiceCommand.h"
#include "user/User.h"
#include "wire/Wire.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace orvik::cli {

namespace {

// Adapter requests of the SCSI port conventions (buffered, any access).
constexpr DWORD kIoctlScsiGetInquiryData = 0x0004100C;
constexpr DWORD kIoctlScsiGetCapabilities = 0x00041010;
constexpr DWORD kIoctlScsiGetAddress = 0x00041018;

// IO_SCSI_CAPABILITIES: 24 bytes, the largest transfer at offset 4.
constexpr std::size_t kCapabilitiesSize = 24;
constexpr std::size_t kMaxTransferOffset = 4;
// SCSI_ADDRESS: 8 bytes, the target id at offset 6.
constexpr std::size_t kAddressSize = 8;
constexpr std::size_t kAddressTargetOffset = 6;
// The inquiry data list: SCSI_ADAPTER_BUS_INFO (bus count at 0, the first bus's unit
// count at 4 and offset of its first unit record at 8), then SCSI_INQUIRY_DATA records
// (target id at 1, offset of the next record at 8; 0 ends the chain).
constexpr std::size_t kBusInfoSize = 12;
constexpr std::size_t kUnitCountOffset = 4;
constexpr std::size_t kFirstUnitOffset = 8;
constexpr std::size_t kUnitTargetOffset = 1;
constexpr std::size_t kUnitNextOffset = 8;
constexpr std::size_t kUnitHeaderSize = 12;
// Room for the bus information and 16 units with 36 bytes of inquiry data each.
constexpr std::size_t kInquiryListSize = 4096;
constexpr std::uint32_t kSlots = 16;

// The sense area of a command on the bus.
constexpr std::uint8_t kSenseLength = 24;
constexpr std::uint32_t kCommandTimeoutSeconds = 30;

constexpr std::uint8_t kReadCapacity = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kGetConfiguration = 0x46;
constexpr std::uint8_t kReadCd = 0xBE;
// READ CD byte 9: sync, all header codes, user data, EDC and ECC.
constexpr std::uint8_t kReadCdWholeSector = 0xF8;
constexpr std::uint16_t kProfileCdRom = 0x0008;

constexpr const char kBusName[] = "\\\\.\\tvxbus";
constexpr DWORD kBusAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kLetterAccess = GENERIC_READ;

HANDLE OpenDevice(const char* name, DWORD access) {
    return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

std::string LetterName(char letter) {
    return std::string("\\\\.\\") + letter + ":";
}

// A handle taken from a pool for one call.
class Lease {
public:
    explicit Lease(HandlePool& pool) : pool_(pool), handle_(pool.Take()) {}
    ~Lease() {
        if (handle_ != nullptr)
            pool_.Give(handle_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    HANDLE get() const { return handle_; }

private:
    HandlePool& pool_;
    HANDLE handle_;
};

// A buffered request without input whose reply has at least `minimum` bytes; *got, when
// given, receives the reply's length.
[[nodiscard]] bool AskDevice(HANDLE device, DWORD code, std::uint8_t* reply, DWORD size,
                             DWORD minimum, DWORD* got = nullptr) {
    DWORD returned = 0;
    if (!DeviceIoControl(device, code, nullptr, 0, reply, size, &returned, nullptr) ||
        returned < minimum || returned > size)
        return false;
    if (got != nullptr)
        *got = returned;
    return true;
}

} // namespace

HandlePool::~HandlePool() {
    for (void* handle : idle_)
        (void)CloseHandle(handle);
}

void* HandlePool::Take() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!idle_.empty()) {
            void* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    HANDLE handle = OpenDevice(name_.c_str(), access_);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

void HandlePool::Give(void* handle) {
    std::lock_guard<std::mutex> hold(mutex_);
    idle_.push_back(handle);
}

std::unique_ptr<DriveReader> DriveReader::Open(std::uint8_t target, char letter) {
    std::unique_ptr<DriveReader> reader(new DriveReader);
    reader->target_ = target;
    reader->bus_ = std::make_unique<HandlePool>(kBusName, kBusAccess);
    if (letter != 0) {
        // The letter's device is opened now, so that a letter that does not open fails here.
        reader->volume_ = std::make_unique<HandlePool>(LetterName(letter), kLetterAccess);
        if (Lease(*reader->volume_).get() == nullptr)
            return nullptr;
    }
    Lease bus(*reader->bus_);
    std::uint8_t caps[kCapabilitiesSize] = {};
    if (bus.get() == nullptr ||
        !AskDevice(bus.get(), kIoctlScsiGetCapabilities, caps, sizeof(caps), sizeof(caps)))
        return nullptr;
    // At least one raw sector, at most what one request of the user-mode layer carries.
    std::uint32_t max = LoadLe32(caps + kMaxTransferOffset);
    if (max < kCdRawSectorSize)
        return nullptr;
    reader->maxTransfer_ = max < wire::kMaxTransfer ? max : wire::kMaxTransfer;
    return reader;
}

bool DriveReader::CommandIn(const std::uint8_t* cdb, std::uint8_t cdbLength, void* data,
                            std::uint32_t length) {
    Lease bus(*bus_);
    if (bus.get() == nullptr)
        return false;
    passthrough::ServiceCommand command;
    command.buffered = true;
    command.targetId = target_;
    command.cdb = cdb;
    command.cdbLength = cdbLength;
    command.direction = passthrough::DataDirection::In;
    command.data = data;
    command.dataLength = length;
    command.senseArea = kSenseLength;
    command.timeoutSeconds = kCommandTimeoutSeconds;
    const passthrough::ServiceReply reply = passthrough::SendServiceCommand(bus.get(), command);
    return reply.delivered && reply.scsiStatus == kScsiStatusGood && reply.transferred == length;
}

bool DriveReader::ReadCapacity(std::uint32_t* sectors) {
    const std::uint8_t cdb[10] = {kReadCapacity};
    std::uint8_t reply[8] = {};
    if (!CommandIn(cdb, sizeof(cdb), reply, sizeof(reply)))
        return false;
    const std::uint32_t last = LoadBe32(reply);
    if (last == 0xFFFFFFFFu)
        return false;
    *sectors = last + 1;
    return true;
}

bool DriveReader::CurrentProfileIsCd(bool* cd) {
    // Only the header (current profile at bytes 6-7): the profile list feature alone.
    const std::uint8_t cdb[10] = {kGetConfiguration, 0x02, 0, 0, 0, 0, 0, 0, 8, 0};
    std::uint8_t header[8] = {};
    if (!CommandIn(cdb, sizeof(cdb), header, sizeof(header)))
        return false;
    *cd = ((header[6] << 8) | header[7]) == kProfileCdRom;
    return true;
}

template <typename MakeCdb>
bool DriveReader::ReadRuns(std::uint32_t lba, std::uint32_t count, std::uint32_t size,
                           std::uint8_t* out, MakeCdb make) {
    const std::uint32_t run = maxTransfer_ / size;
    while (count > 0) {
        const std::uint32_t n = count < run ? count : run;
        std::uint8_t cdb[12] = {};
        const std::uint8_t length = make(cdb, lba, n);
        if (!CommandIn(cdb, length, out, n * size))
            return false;
        lba += n;
        count -= n;
        out += std::size_t{n} * size;
    }
    return true;
}

bool DriveReader::ReadUserSectors(std::uint32_t lba, std::uint32_t count, std::uint8_t* out) {
    if (volume_ == nullptr) {
        return ReadRuns(lba, count, kCdUserDataSize, out,
                        [](std::uint8_t* cdb, std::uint32_t at, std::uint32_t n) {
                            cdb[0] = kRead10;
                            StoreBe32(cdb + 2, at);
                            cdb[7] = static_cast<std::uint8_t>(n >> 8);
                            cdb[8] = static_cast<std::uint8_t>(n);
                            return std::uint8_t{10};
                        });
    }
    const std::uint32_t run = maxTransfer_ / kCdUserDataSize;
    Lease volume(*volume_);
    if (volume.get() == nullptr)
        return false;
    while (count > 0) {
        const std::uint32_t n = count < run ? count : run;
        const std::uint64_t offset = std::uint64_t{lba} * kCdUserDataSize;
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(volume.get(), out, n * kCdUserDataSize, &got, &at) ||
            got != n * kCdUserDataSize)
            return false;
        lba += n;
        count -= n;
        out += std::size_t{n} * kCdUserDataSize;
    }
    return true;
}

bool DriveReader::ReadRawSectors(std::uint32_t lba, std::uint32_t count, std::uint8_t* out) {
    return ReadRuns(lba, count, kCdRawSectorSize, out,
                    [](std::uint8_t* cdb, std::uint32_t at, std::uint32_t n) {
                        cdb[0] = kReadCd;
                        StoreBe32(cdb + 2, at);
                        cdb[6] = static_cast<std::uint8_t>(n >> 16);
                        cdb[7] = static_cast<std::uint8_t>(n >> 8);
                        cdb[8] = static_cast<std::uint8_t>(n);
                        cdb[9] = kReadCdWholeSector;
                        return std::uint8_t{12};
                    });
}

bool TargetOfLetter(char letter, std::uint8_t* target) {
    HANDLE device = OpenDevice(LetterName(letter).c_str(), kLetterAccess);
    if (device == INVALID_HANDLE_VALUE)
        return false;
    std::uint8_t address[kAddressSize] = {};
    const bool ok =
        AskDevice(device, kIoctlScsiGetAddress, address, sizeof(address), sizeof(address));
    (void)CloseHandle(device);
    if (!ok)
        return false;
    *target = address[kAddressTargetOffset];
    return true;
}

bool OccupiedTargets(std::vector<std::uint8_t>* targets) {
    HANDLE bus = OpenDevice(kBusName, kBusAccess);
    if (bus == INVALID_HANDLE_VALUE)
        return false;
    std::vector<std::uint8_t> list(kInquiryListSize);
    DWORD size = 0;
    const bool ok = AskDevice(bus, kIoctlScsiGetInquiryData, list.data(),
                              static_cast<DWORD>(list.size()), kBusInfoSize, &size);
    (void)CloseHandle(bus);
    if (!ok)
        return false;
    targets->clear();
    const std::uint32_t units = list[kUnitCountOffset];
    std::uint32_t at = LoadLe32(&list[kFirstUnitOffset]);
    // Every offset is checked against the reply; the chain is followed for at most as many
    // records as the bus has slots.
    for (std::uint32_t i = 0; i < units && i < kSlots && at != 0; i++) {
        if (at < kBusInfoSize || size < kUnitHeaderSize || at > size - kUnitHeaderSize)
            return false;
        targets->push_back(list[at + kUnitTargetOffset]);
        at = LoadLe32(&list[at + kUnitNextOffset]);
    }
    return true;
}

} // namespace orvik::cli
