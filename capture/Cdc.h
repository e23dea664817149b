// CDC: the list of the computer's CD/DVD drives and the sending of SCSI/MMC commands to
// them, for the disc capture.
//
// Drives are reached directly: every letter c to z whose root is a CD-ROM drive (the
// virtual drives of the tvxbus service) and then the computer's own optical drives
// (platform/passthrough). Each is opened, named from its INQUIRY reply and registered with
// access method 1. The helper driver and ASPI transports of older platforms are not part
// of this build: on such a platform the layer lists no drives, and handle records of
// methods 0 and 2 are refused.
//
// The lists are process-wide and changed only by start-up, shut-down, acquire and release,
// which run on one thread while no command is sent; commands to one drive are sent by one
// thread at a time. No locks are taken.
#pragma once

#include "Array.h"

#include <cstdint>
#include <string>
#include <vector>

// Access methods of a handle record.
inline constexpr std::uint32_t kCdcMethodDriver = 0; // helper driver: not built
inline constexpr std::uint32_t kCdcMethodDirect = 1; // direct pass-through
inline constexpr std::uint32_t kCdcMethodAspi = 2;   // ASPI: not built

// One per drive, owned by the device list.
typedef struct _CDC_HANDLE1 {
    std::uint32_t Method;
    // Method 1: the opened drive (an orvik::passthrough::Drive).
    void* Handle;
} CDC_HANDLE1;

inline constexpr std::size_t kCdcNameSize = 64;
// Largest transfer of one command to a directly opened drive.
inline constexpr std::uint32_t kCdcDirectMaxTransfer = 65536;

// One per drive: what the user sees in the drive list.
typedef struct _CDC_CDROM_INFO {
    _CDC_HANDLE1* Handle;
    std::uint32_t MaxTransfer; // bytes one command may move
    char Name[kCdcNameSize];   // zero-terminated
} CDC_CDROM_INFO;

// Values of the command record's size field and of its direction.
inline constexpr std::uint32_t kCdcCommandSize = 52;
inline constexpr std::uint8_t kCdcDataIn = 0;  // data comes from the drive
inline constexpr std::uint8_t kCdcDataOut = 1; // data goes to the drive, or no data

// Status of a command, set by the transport. The two top bits (queue frozen, sense valid)
// are removed with kCdcStatusFlags before the value is compared.
inline constexpr std::uint32_t kCdcStatusFlags = 0xC0;
inline constexpr std::uint32_t kCdcStatusSenseValid = 0x80;
inline constexpr std::uint32_t kCdcStatusSuccess = 0x01;
inline constexpr std::uint32_t kCdcStatusError = 0x04;       // the drive answered CHECK CONDITION
inline constexpr std::uint32_t kCdcStatusDataOverrun = 0x12; // fewer bytes than asked moved

// Largest number of command-block and sense bytes.
inline constexpr std::uint32_t kCdcCommandBlockSize = 16;
inline constexpr std::uint32_t kCdcSenseSize = 18;

// The command record every caller fills. In memory only; the pointers are native.
typedef struct _CDC_COMMAND {
    std::uint32_t Size;          // kCdcCommandSize
    std::uint32_t Status;        // set by the transport
    std::uint32_t Timeout;       // seconds
    std::uint8_t Direction;      // kCdcDataIn or kCdcDataOut
    std::uint32_t DataLength;    // bytes in Data
    void* Data;                  // the caller's data buffer
    std::uint32_t SenseLength;   // bytes in Sense; at most kCdcSenseSize are used
    std::uint8_t* Sense;         // the caller's sense buffer
    std::uint32_t CommandLength; // 6, 10 or 12
    std::uint8_t CommandBlock[kCdcCommandBlockSize]; // bytes after CommandLength are zero
    // Set by the transport: the data bytes the drive moved.
    std::uint32_t Transferred;
} CDC_COMMAND;

// Picks the access method, opens and lists the drives that are reachable, and sets the
// layer ready; the drives stay acquired once (the caller releases them). A layer that was
// started already is shut down first.
void cdcStartup();
// Closes every drive, empties the lists and clears ready.
void cdcShutdown();
// Counts one more user of the drives; the first one (from a count of 0) finds, opens and
// appends every reachable drive. Does nothing before start-up.
void cdcAcquireDevices();
// Counts one user less; the last one closes every directly opened drive and removes it
// from the lists. Does nothing when the count is 0.
void cdcReleaseDevices();
// Empties list and copies every device record into it, in list order. False when memory
// ran out (list is then empty).
[[nodiscard]] bool cdcCopyDeviceList(_Array<_CDC_CDROM_INFO>& list);
// Sends one command to the drive of the handle record by its method. True when the drive
// completed the command: Status, the sense bytes and Transferred are then set (status
// kCdcStatusSuccess, kCdcStatusDataOverrun when fewer bytes than asked moved, or
// kCdcStatusSenseValid | kCdcStatusError with sense data for CHECK CONDITION). False while
// the layer is not ready, for a missing record or a method not built, and when the
// command did not complete: the drive is gone, the host adapter or the kernel driver
// failed, the drive answered another status, or CHECK CONDITION without sense data.
[[nodiscard]] bool cdcExecute(_CDC_HANDLE1* handle, _CDC_COMMAND* command);

// Helpers of this layer.
// Whether start-up has finished (and no shut-down followed).
[[nodiscard]] bool cdcIsReady();
// Users of the directly opened drives.
[[nodiscard]] std::uint32_t cdcOpenCount();
// Where the drive of a handle record is ("E:", "/dev/sr0"); empty for none.
[[nodiscard]] std::string cdcDevicePath(const _CDC_HANDLE1* handle);
// The device path a user's drive name stands for: a letter alone or with a colon, in either
// case, is the virtual drive at that letter ("e", "E", "e:" give "E:"); anything else is a
// device path, compared as it stands ("/dev/sr0").
[[nodiscard]] std::string cdcDevicePathOf(const std::string& name);
// The drive of list that name names: by its device path (cdcDevicePathOf), else by its
// listed name exactly; nullptr for none.
[[nodiscard]] const _CDC_CDROM_INFO* cdcFindDevice(const _Array<_CDC_CDROM_INFO>& list,
                                                   const std::string& name);
// One sentence per drive that the last enumeration found but could not open.
[[nodiscard]] std::vector<std::string> cdcSkippedDevices();
