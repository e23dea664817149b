// OrvikRAWCD: the raw disc reader (see OrvikRAWCD.h).
#include "OrvikRAWCD.h"

#include "CdcCommands.h"
#include "disccore/CdSector.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint32_t kUser = kCdUserDataSize;
// Bytes a raw sector has around its mode 1 user data.
constexpr std::uint32_t kRawOverhead = kCdRawSectorSize - kUser;
// The 12 sync bytes and the 4-byte header come before the user data.
constexpr std::uint32_t kUserDataOffset = 16;
// The speed setting that precedes a write.
constexpr std::uint32_t kStreamingTime = 1000; // milliseconds
constexpr std::uint32_t kLargestWriteSize = 1500;
// Largest number of blocks one READ(10) or WRITE(10) carries.
constexpr std::uint32_t kMaxBlocks10 = 0xFFFF;

} // namespace

OrvikRAWCD::~OrvikRAWCD() {
    if (Device != nullptr)
        Close();
}

bool OrvikRAWCD::Open(const char*, const char*) {
    return false;
}

void OrvikRAWCD::Close() {
    // Only an open reader holds the drives: a second Close releases nothing.
    const bool held = Device != nullptr;
    // Size, Position and the list of unreadable sectors are left alone, so a capture can still ask
    // for that list after closing. OpenDevice resets them.
    Device = nullptr;
    Writable = 0;
    if (held)
        cdcReleaseDevices();
}

bool OrvikRAWCD::OpenDevice(_CDC_HANDLE1* device, std::uint32_t maxTransfer) {
    if (device == nullptr)
        return false;
    // Each acquisition needs its one release, so a reader that is already open gives back the old
    // one first. A null device returns earlier and leaves an open reader as it was.
    if (Device != nullptr)
        Close();
    cdcAcquireDevices();
    std::uint32_t last = 0;
    std::uint32_t blockSize = 0;
    // READ CAPACITY names the last block: the disc holds one block more.
    Size =
        cdcReadCapacity(device, last, blockSize) ? (std::uint64_t(last) + 1) * kCdRawSectorSize : 0;
    Position = 0;
    RawCapable = cdcCanReadCD(device) ? 1 : 0;
    MaxTransfer = maxTransfer;
    Device = device;
    (void)Unreadable.SetCount(0);
    Writable = 0;
    _Array<_CDC_DEVICE_PROFILE> profiles;
    std::uint16_t current = 0;
    // Both conditions are needed: the disc in the drive is a DVD+RW, and the drive lists random
    // writing. A failed profile query leaves the reader read-only.
    if (cdcGetProfiles(device, profiles, current) && current == kCdcProfileDvdPlusRw)
        Writable = cdcHasFeature(device, kCdcFeatureRandomWritable) ? 1 : 0;
    return true;
}

int OrvikRAWCD::Seek(std::int64_t offset, int origin) {
    std::int64_t base = 0;
    if (origin == kSeekCurrent)
        base = static_cast<std::int64_t>(Position);
    else if (origin == kSeekEnd)
        base = static_cast<std::int64_t>(Size);
    else if (origin != kSeekStart)
        return 1;
    std::int64_t target = 0;
    // Adding INT64_MAX to a position of 10 would overflow; the target becomes INT64_MAX instead
    // and is then cut to Size.
    if (__builtin_add_overflow(base, offset, &target))
        target = offset < 0 ? -1 : INT64_MAX; // past either end of the number range
    if (target < 0)
        return 1;
    Position =
        static_cast<std::uint64_t>(target) > Size ? Size : static_cast<std::uint64_t>(target);
    return 0;
}

// Works in three parts: the rest of a sector begun earlier, whole sectors, and the start of a last
// one. At Position 3000 with 5000 bytes wanted, the first part takes 2352 - 648 = 1704 bytes of
// sector 1, then sector 2 goes straight to the buffer, and 944 bytes come from sector 3. The two
// sizes only matter as a product, and the result counts bytes, not items.
std::uint32_t OrvikRAWCD::Read(void* buffer, std::uint32_t itemSize, std::uint32_t itemCount) {
    if (Device == nullptr || Position >= Size || buffer == nullptr)
        return 0;
    std::uint64_t wanted = static_cast<std::uint64_t>(itemSize) * itemCount;
    if (wanted > Size - Position)
        wanted = Size - Position;
    // The result is a 32-bit count, so a larger request is shortened; the caller continues from
    // the new Position.
    if (wanted > 0xFFFFFFFFu)
        wanted = 0xFFFFFFFFu;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint64_t done = 0;
    auto sector = static_cast<std::uint32_t>(Position / kCdRawSectorSize);
    const auto offset = static_cast<std::uint32_t>(Position % kCdRawSectorSize);
    if (offset != 0 && wanted > 0) {
        // Drives deliver whole sectors only, so a partial one goes through Bounce to avoid writing
        // outside the caller's buffer.
        ReadSectors(sector, 1, Bounce);
        const std::uint64_t n =
            wanted < kCdRawSectorSize - offset ? wanted : kCdRawSectorSize - offset;
        std::memcpy(out, Bounce + offset, n);
        done = n;
        ++sector;
    }
    // Whole sectors straight into the caller's buffer, as many per command as allowed.
    std::uint64_t whole = (wanted - done) / kCdRawSectorSize;
    while (whole > 0) {
        const std::uint32_t n =
            static_cast<std::uint32_t>(whole < SectorsPerRead() ? whole : SectorsPerRead());
        ReadSectors(sector, n, out + done);
        done += std::uint64_t(n) * kCdRawSectorSize;
        sector += n;
        whole -= n;
    }
    if (done < wanted) {
        ReadSectors(sector, 1, Bounce);
        std::memcpy(out + done, Bounce, wanted - done);
        done = wanted;
    }
    Position += done;
    return static_cast<std::uint32_t>(done);
}

// Relies on ascending ranges that do not overlap. With [0, 1000) and [12400, 20000), address 900
// gives 100 covered sectors and address 1000 gives 11400 uncovered ones.
std::uint32_t SectorCoverage::Run(std::uint32_t address, bool* covered) const {
    for (const auto& [first, end] : ranges) {
        if (address < first) {
            *covered = false;
            return first - address;
        }
        if (address < end) {
            *covered = true;
            return end - address;
        }
    }
    *covered = false;
    // Behind the last range nothing is covered, so the run extends over the remaining addresses
    // and ReadSectors cuts it to what it needs.
    return 0xFFFFFFFF - address;
}

void OrvikRAWCD::ReadSectors(std::uint32_t address, std::uint32_t n, std::uint8_t* buffer) {
    if (Covered.ranges.empty()) {
        ReadCovered(address, n, buffer);
        return;
    }
    // Splits the request wherever coverage changes. With a range [0, 1000), 200 sectors from 900
    // become 100 read from the drive and 100 filled with zeros.
    while (n != 0) {
        bool covered = false;
        const std::uint32_t run = std::min(n, Covered.Run(address, &covered));
        if (covered)
            ReadCovered(address, run, buffer);
        else
            std::memset(buffer, 0, std::size_t(run) * kCdRawSectorSize);
        address += run;
        buffer += std::size_t(run) * kCdRawSectorSize;
        n -= run;
    }
}

void OrvikRAWCD::ReadCovered(std::uint32_t address, std::uint32_t n, std::uint8_t* buffer) {
    if (RawCapable) {
        if (cdcReadCD(Device, address, n, buffer, n * kCdRawSectorSize))
            return;
        // One bad sector must not cost its neighbours their raw form: each is asked alone.
        if (n > 1) {
            // The calls with n = 1 cannot come back here, so the recursion is one level deep. A
            // single sector that fails again falls through to BuildSectors.
            for (std::uint32_t i = 0; i < n; ++i)
                ReadCovered(address + i, 1, buffer + std::size_t(i) * kCdRawSectorSize);
            return;
        }
    }
    BuildSectors(address, n, buffer);
}

void OrvikRAWCD::BuildSectors(std::uint32_t address, std::uint32_t n, std::uint8_t* buffer) {
    // The user data of all n sectors in one command, at the end of the buffer; each
    // sector's data then moves to its place, first to last, before the sector is finished.
    // Moving and finishing sector i writes below the data of sector i + 1, never over it.
    std::uint8_t* packed = buffer + std::size_t(n) * kRawOverhead;
    // For n = 2 the packed data starts at 2 x 304 = 608. Sector 0 ends at 2352, below the data of
    // sector 1 at 608 + 2048 = 2656, so finishing it destroys nothing still needed.
    if (n > 1 && cdcRead10(Device, address, n, packed, n * kUser)) {
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint8_t* sector = buffer + std::size_t(i) * kCdRawSectorSize;
            // Source and target can overlap: the last sector's data moves down by only 304 - 16 =
            // 288 bytes, so memcpy would not do.
            std::memmove(sector + kUserDataOffset, packed + std::size_t(i) * kUser, kUser);
            CdFinishMode1Sector(sector, address + i);
        }
        return;
    }
    // Reached for a single sector or when the joint read failed. Reading one by one limits the
    // zeros to the sectors that really fail.
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t* sector = buffer + std::size_t(i) * kCdRawSectorSize;
        if (!cdcRead10(Device, address + i, 1, sector + kUserDataOffset, kUser)) {
            std::memset(sector + kUserDataOffset, 0, kUser);
            NoteUnreadable(address + i);
        }
        // Runs after the user data is in place, since the EDC and parity are computed over it,
        // zeros included.
        CdFinishMode1Sector(sector, address + i);
    }
}

void OrvikRAWCD::NoteUnreadable(std::uint32_t address) {
    std::size_t low = 0;
    std::size_t high = Unreadable.Count();
    // Binary search for the first entry not below address, which is also the place where inserting
    // keeps the list ascending.
    while (low < high) {
        const std::size_t mid = (low + high) / 2;
        if (Unreadable[mid] < address)
            low = mid + 1;
        else
            high = mid;
    }
    // The same sector can fail repeatedly, for instance when two small reads both pass through
    // Bounce.
    if (low < Unreadable.Count() && Unreadable[low] == address)
        return;
    (void)Unreadable.Insert(low, address);
}

std::uint32_t OrvikRAWCD::SectorsPerRead() const {
    const std::uint32_t n = MaxTransfer / kCdRawSectorSize;
    // At least 1, or the loop in Read would never advance when MaxTransfer is below one sector. A
    // limit of 65536 bytes gives 27 sectors, and 32 blocks in BlocksPerWrite.
    return n == 0 ? 1 : (n > kMaxBlocks10 ? kMaxBlocks10 : n);
}

std::uint32_t OrvikRAWCD::BlocksPerWrite() const {
    const std::uint32_t n = MaxTransfer / kUser;
    return n == 0 ? 1 : (n > kMaxBlocks10 ? kMaxBlocks10 : n);
}

std::uint32_t OrvikRAWCD::WriteSectors(std::uint32_t address, std::uint32_t count,
                                       const void* buffer, bool setSpeed) {
    if (Device == nullptr || !Writable || count == 0 || buffer == nullptr)
        return 0;
    _CDC_WRITE_SPEED speed = {};
    // Setting the speed is optional: if the drive reports none or rejects the setting, the write
    // goes ahead anyway.
    if (setSpeed && cdcGetWriteSpeed(Device, speed)) {
        _CDC_STREAMING streaming = {};
        streaming.EndAddress = speed.EndAddress;
        streaming.ReadSize = speed.ReadSpeed;
        streaming.ReadTime = kStreamingTime;
        streaming.WriteSize =
            speed.WriteSpeed < kLargestWriteSize ? speed.WriteSpeed : kLargestWriteSize;
        streaming.WriteTime = kStreamingTime;
        (void)cdcSetStreaming(Device, streaming);
    }
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::uint32_t written = 0; written < count;) {
        const std::uint32_t left = count - written;
        const std::uint32_t n = left < BlocksPerWrite() ? left : BlocksPerWrite();
        // The address counts 2048-byte blocks and Position is not used or moved. After a failure
        // the result is 0 although earlier commands have already changed the disc.
        if (!cdcWrite10(Device, address + written, n, in + std::size_t(written) * kUser, n * kUser))
            return 0;
        written += n;
    }
    return count;
}

std::uint64_t OrvikRAWCD::Tell() {
    return Position;
}

bool OrvikRAWCD::IsOpen() {
    return Device != nullptr;
}
