// The disc in a CD/DVD drive as a layout image (see OrvikRawCDImageFile.h).
#include "OrvikRawCDImageFile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Cdc.h"
#include "DiscLayoutReader.h"
#include "ImageFactory.h"
#include "OrvikLayout.h"
#include "OrvikRAWCD.h"
#include "disccore/CdAddress.h"

namespace {


// The drive the device layer lists under a name: its path (a letter in either case) or its
// listed name.
bool FindDrive(const char* name, _CDC_HANDLE1** drive, std::uint32_t* maxTransfer) {
    _Array<_CDC_CDROM_INFO> list(4);
    if (!cdcIsReady() || !cdcCopyDeviceList(list))
        return false;
    const _CDC_CDROM_INFO* found = cdcFindDevice(list, name);
    // The list is a local copy that ends with this call, so the handle and the transfer limit are
    // copied out rather than a pointer into it. Both outputs stay untouched on failure.
    if (found == nullptr)
        return false;
    *drive = found->Handle;
    *maxTransfer = found->MaxTransfer;
    return true;
}

// Returns nullptr when the allocation fails, since the nothrow form does not throw.
OrvikFile* MakeDriveImage() {
    return new (std::nothrow) OrvikRawCDImageFile;
}

} // namespace

bool OrvikRawCDImageFile::Open(const char* path, const char*) {
    Close();
    // sizeof counts the terminating zero, so the prefix is 3 characters long and "?*\E:" leaves
    // "E:" for FindDrive.
    const std::size_t prefix = sizeof kOrvikDrivePathPrefix - 1;
    if (path == nullptr || std::strncmp(path, kOrvikDrivePathPrefix, prefix) != 0)
        return false;
    _CDC_HANDLE1* drive = nullptr;
    std::uint32_t maxTransfer = 0;
    if (!FindDrive(path + prefix, &drive, &maxTransfer))
        return false;
    return OpenDevice(drive, maxTransfer);
}

void OrvikRawCDImageFile::Close() {
    // Cleared before the base class frees the adapter, so that RawCD never points at a freed one.
    RawCD = nullptr;
    OrvikImageFile::Close();
}

bool OrvikRawCDImageFile::OpenDevice(_CDC_HANDLE1* drive, std::uint32_t maxTransfer) {
    Close();
    Cancelled = 0;
    DriveLayout disc;
    if (ReadDriveLayout(drive, &disc) != DriveLayoutResult::Ok)
        return false;
    // Held by the unique_ptr until the layout has been built, so each early return up to there
    // frees it.
    std::unique_ptr<OrvikRAWCD> adapter(new (std::nothrow) OrvikRAWCD);
    if (adapter == nullptr || !adapter->OpenDevice(drive, maxTransfer))
        return false;
    // The data stream leaves what no session covers unread, as zeros, as a capture does.
    adapter->Covered = DriveLayoutCoverage(disc);
    _bufferPtr<std::uint8_t> layout;
    if (!OrvikLayoutOfEntries(disc.Entries.data(), disc.Entries.size(), adapter.get(), &layout))
        return false;
    OrvikRAWCD* held = adapter.release(); // the layout image owns it from here
    if (!SetLayout(layout.Data()))
        return false;
    // Set only after SetLayout has accepted the layout; Write takes a null RawCD to mean that
    // there is no disc to write.
    RawCD = held;
    return true;
}

// Splits the range into a partial head sector, a run of whole sectors and a partial tail. With
// Position 5000 and length 5000, the head patches 1144 bytes from offset 904 of sector 2, one
// whole sector goes to sector 3, and the tail patches the first 1808 bytes of sector 4. The first
// failure ends the call with the bytes counted so far.
std::uint32_t OrvikRawCDImageFile::Write(const void* buffer, std::uint32_t length) {
    if (RawCD == nullptr || RawCD->Writable == 0 || length == 0 || buffer == nullptr)
        return 0;
    const auto* from = static_cast<const std::uint8_t*>(buffer);
    std::uint32_t written = 0;
    // Part of one sector: its user data read, changed and written back.
    auto patch = [&](std::uint32_t offset, std::uint32_t n) {
        const std::uint64_t sector = Position / kCdUserDataSize;
        std::uint32_t dataOffset = 0;
        std::uint8_t data[kCdUserDataSize];
        if (sector > UINT32_MAX || FindTrack(static_cast<std::uint32_t>(sector), &dataOffset) < 0 ||
            !ReadUserData(sector, dataOffset, data))
            return false;
        std::memcpy(data + offset, from + written, n);
        if (RawCD->WriteSectors(static_cast<std::uint32_t>(sector), 1, data, true) != 1)
            return false;
        written += n;
        Position += n;
        return true;
    };
    const std::uint32_t head = static_cast<std::uint32_t>(Position % kCdUserDataSize);
    if (head != 0 && !patch(head, std::min(length, kCdUserDataSize - head)))
        return written;
    const std::uint32_t whole = (length - written) / kCdUserDataSize;
    if (whole != 0) {
        const std::uint64_t sector = Position / kCdUserDataSize;
        // The sum is formed in 64 bits, so a run past the 32-bit sector range is refused before
        // the cast could cut the number. Position and the count move only when the full run was
        // written.
        if (sector + whole > UINT32_MAX ||
            RawCD->WriteSectors(static_cast<std::uint32_t>(sector), whole, from + written, false) !=
                whole)
            return written;
        written += whole * kCdUserDataSize;
        Position += std::uint64_t{whole} * kCdUserDataSize;
    }
    // The result can be dropped because patch adds to written only on success.
    if (written < length)
        (void)patch(0, length - written);
    return written;
}

void OrvikRegisterDriveImages() {
    NewImageFileSetDriveMaker(MakeDriveImage);
}
