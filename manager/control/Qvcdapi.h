// Qvcdapi: the manager's client of the tvxbus control device "\\.\tvxbus".
//
// Six synchronous device-control requests carry every drive operation (the records are in
// disccore/TvxControl.h). The client keeps, for the whole program run, the platform
// family flag, the control handle and the open flag; every call but VcdOpenControl fails at
// once, sending nothing, while the control device is not open. A reply shorter than the
// minimum of its call counts as a failure whatever status came back.
//
// The two user options (Automount, Autoverify) live in the registry and are read and
// written here as well; they need no open control device.
#pragma once

#include "Array.h"
#include "disccore/TvxControl.h"
#include "user/User.h"

#include <cstdint>

// Size of the caller's reply buffer for VcdQueryDrive and of the list reply buffer.
inline constexpr std::uint32_t kVcdReplyBufferSize = 1024;
// Grow step of the id array that VcdListDrives fills.
inline constexpr std::size_t kVcdIdGrowStep = 512;

// A zeroed reply buffer for VcdQueryDrive with its first word set to its size.
struct VcdDriveReply {
    VcdDriveReply() { Words[0] = kVcdReplyBufferSize; }
    std::uint32_t Words[kVcdReplyBufferSize / sizeof(std::uint32_t)] = {};
    const TVX_DRIVE_INFO* Info() const { return reinterpret_cast<const TVX_DRIVE_INFO*>(Words); }
    TVX_DRIVE_INFO* Info() { return reinterpret_cast<TVX_DRIVE_INFO*>(Words); }
};

// Checks the platform and opens the control device for reading. True when it is open.
[[nodiscard]] bool VcdOpenControl();
// Closes the handle if it is valid and clears the open flag. Safe to call twice.
void VcdCloseControl();
// The open flag.
[[nodiscard]] bool VcdIsControlOpen();

// Lists the drives: ids is emptied and receives the ids in the driver's order; first, when
// given, receives the reply's first word (the driver's slot count). Fails when the reply
// is not longer than 11 bytes, so a driver without drives answers false.
[[nodiscard]] bool VcdListDrives(_Array<unsigned int>& ids, unsigned int* first = nullptr);
// The same list, but a reply that carries no drives is an empty list, not a failure: a
// caller that changes the number of drives must tell "none" from a failed request.
[[nodiscard]] bool VcdListDrivesOrNone(_Array<unsigned int>& ids);
// Sets the number of drives; count receives the driver's new number on success.
[[nodiscard]] bool VcdSetDriveCount(unsigned int& count);
// Queries a drive into info, a _TVX_DRIVE_INFO buffer whose first word the caller sets to
// the buffer's size (callers use a zeroed kVcdReplyBufferSize buffer).
[[nodiscard]] bool VcdQueryDrive(unsigned int id, void* info);
// Mounts an image: VcdBuildMountRequest decides the request. False without a request when
// the image cannot be described.
[[nodiscard]] bool VcdMountImage(unsigned int id, const char* path);
// Mounts a password-protected image by name, carrying the password (possibly empty).
[[nodiscard]] bool VcdMountProtected(unsigned int id, const char* path, const char* password);
[[nodiscard]] bool VcdUnmount(unsigned int id);
// Unmounts every listed drive; a failed unmount does not stop the others. False when the
// list fails or any unmount failed.
[[nodiscard]] bool VcdUnmountAll();
// Sends info (a record from VcdQueryDrive with byte 9 set to the new letter, or 0) with the
// length from its first word.
[[nodiscard]] bool VcdSetDriveLetter(unsigned int id, void* info);

// The options. Reading yields on unless the value holds exactly 0; writing stores a
// REG_DWORD 1 (on) or 0 (off), creating the key when needed, and is dropped silently when
// the key cannot be created.
[[nodiscard]] bool VcdGetAutoMount();
void VcdSetAutoMount(bool on);
[[nodiscard]] bool VcdGetAutoVerify();
void VcdSetAutoVerify(bool on);

// Where the options live.
inline constexpr const char* kVcdAutoMountKey =
    "SYSTEM\\CurrentControlSet\\Services\\tvxbus\\parameters";
inline constexpr const char* kVcdAutoMountValue = "Disable_AutoMount";
inline constexpr const char* kVcdAutoVerifyKey = "SOFTWARE\\OrvikDisc";
inline constexpr const char* kVcdAutoVerifyValue = "Disable_AutoVerify";

// The system calls the client makes on the control device. Tests replace them to see the
// exact bytes of every request without a service; nullptr restores the user-mode layer's.
struct VcdDeviceCalls {
    HANDLE (*CreateFile)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL (*DeviceIoControl)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL (*CloseHandle)(HANDLE);
};
void VcdSetDeviceCalls(const VcdDeviceCalls* calls);
