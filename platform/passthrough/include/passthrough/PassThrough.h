// SCSI pass-through to optical drives: one SCSI command at a time, its data and sense bytes
// straight in the caller's buffers. Two kinds of drive answer the same interface:
// - the virtual drives of the tvxbus service, reached by their letter ("\\.\E:") through
//   the user-mode layer with the direct pass-through request;
// - the computer's own optical drives, Linux block devices /dev/srN (or generic SCSI
//   devices /dev/sgN of type 5 without a block device), with the SG_IO ioctl.
// Callers above see a Drive and cannot tell the two apart.
#pragma once

#include "disccore/ScsiStatus.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvik::passthrough {

enum class DataDirection : std::uint8_t {
    None, // the command moves no data
    In,   // data comes from the drive
    Out,  // data goes to the drive
};

// Largest command block carried.
inline constexpr std::size_t kMaxCdbLength = 16;
// Largest number of sense bytes asked for.
inline constexpr std::uint8_t kMaxSenseLength = 18;

// One command. data holds dataLength bytes (null when 0); sense, when not null, holds
// senseLength bytes and receives the drive's fixed-format sense data (at most
// kMaxSenseLength bytes are asked for).
struct Command {
    const std::uint8_t* cdb = nullptr;
    std::uint8_t cdbLength = 0; // 6 to 16
    DataDirection direction = DataDirection::None;
    void* data = nullptr;
    std::uint32_t dataLength = 0;
    std::uint8_t* sense = nullptr;
    std::uint8_t senseLength = 0;
    std::uint32_t timeoutSeconds = 0;
};

// What became of a command. When delivered is false the command did not complete: the
// drive could not be reached (gone, closed, the service stopped), or the host adapter or
// the kernel's driver reported an error; the other fields then mean nothing. scsiStatus
// is one of the values of disccore/ScsiStatus.h.
struct Outcome {
    bool delivered = false;
    std::uint8_t scsiStatus = 0;   // the status byte the drive answered
    std::uint8_t senseBytes = 0;   // sense bytes the drive returned (0: none)
    std::uint32_t transferred = 0; // data bytes moved (at most dataLength)
};

class Drive {
public:
    virtual ~Drive() = default;
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    // Sends one command and waits for it. Never throws; a command that cannot be sent
    // answers an Outcome with delivered false.
    [[nodiscard]] virtual Outcome Execute(const Command& command) = 0;
    // Where the drive is: "E:" for a virtual drive, the device path for a Linux drive.
    virtual const std::string& Path() const = 0;

protected:
    Drive() = default;
};

// Opens the virtual drive with that letter ('c' to 'z', any case) as "\\.\x:", for reading
// and writing. Null when it does not open (no such drive, service not running).
[[nodiscard]] std::unique_ptr<Drive> OpenVirtualDrive(char letter);

// The optical drives of this computer: /dev/srN, then /dev/sgN of SCSI device type 5 that
// have no block device of their own, each group in number order.
[[nodiscard]] std::vector<std::string> FindLinuxDrives();

// Opens a Linux optical drive read-only and non-blocking (a drive without a disc opens
// too). Commands that send data to the drive (writing, SET STREAMING) need the device
// open for writing: the first such command opens it read-write as well. Null when it does
// not open, with *error telling why in a sentence for the user.
[[nodiscard]] std::unique_ptr<Drive> OpenLinuxDrive(const std::string& path, std::string* error);

// The sentence for a drive that did not open with errno `error`. Permission errors name
// the group that owns the device file, which the user must belong to.
[[nodiscard]] std::string OpenErrorText(const std::string& path, int error);

// ---------------------------------------------------------------------------
// Seams for tests and fuzz targets, which play a drive without hardware.

// The ioctl the Linux drives call for SG_IO; null restores the system's.
using IoctlCall = int (*)(int fd, unsigned long request, void* argument);
void SetIoctlForTests(IoctlCall call);
// The folders FindLinuxDrives looks in; null restores "/dev" and
// "/sys/class/scsi_generic".
void SetDeviceFoldersForTests(const char* devices, const char* scsiGeneric);

} // namespace orvik::passthrough
