// OrvikRAWCD: the disc in a CD/DVD drive as a read-only raw file of whole 2352-byte
// sectors, sector 0 being logical block 0, for the raw-disc image and the captures.
//
// Stream contract (that of OrvikRAWFile, with these rules):
// - The stream is (last block address + 1) x 2352 bytes, READ CAPACITY's last address
//   counting its own block; 0 when READ CAPACITY fails, and then every Read returns 0.
// - Read returns fewer bytes than asked only at the end of the disc. Sectors come as the
//   drive gives them with READ CD when it lists raw reading; otherwise, and for a sector
//   READ CD cannot return, they are built as mode 1 sectors (sync, BCD header of LBA +
//   150, EDC, P and Q parity) around the 2048 bytes READ(10) returns. A sector whose user
//   data cannot be read either is built around zeros and its address is kept in
//   UnreadableSectors(), so that a capture can say which sectors it could not read.
// - With Covered set, a sector outside its ranges (before the first track, between the
//   sessions) is all zeros, as the captures write it, without a command to the drive.
// - Seek with origin 0, 1 or 2 moves to the target and stops at the size; an unknown
//   origin or a target before the start returns 1 and moves nothing.
// - Write and the formatted writers write nothing; WriteSectors writes 2048-byte blocks to
//   a DVD+RW that the drive writes at random addresses.
// - The drive's devices stay acquired (cdcAcquireDevices) from OpenDevice to Close.
#pragma once

#include "Array.h"
#include "Cdc.h"
#include "OrvikRAWFile.h"

#include <cstdint>
#include <utility>
#include <vector>

// The sectors a disc's tracks cover: from each session's first track to its lead-out.
struct SectorCoverage {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges; // [first, end), ascending
    // The sectors from address that are all covered or all not; *covered says which.
    [[nodiscard]] std::uint32_t Run(std::uint32_t address, bool* covered) const;
};

class OrvikRAWCD : public OrvikReadOnlyRAWFile {
public:
    OrvikRAWCD() = default;
    // Slot 0: closes when a device is set.
    ~OrvikRAWCD() override;
    // Slot 1: a path cannot be opened here: false.
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    // Slot 2: forgets the device and releases the drives.
    void Close() override;
    // Slot 3.
    [[nodiscard]] int Seek(std::int64_t offset, int origin) override;
    // Slot 4: returns the bytes read.
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t itemSize,
                                     std::uint32_t itemCount) override;
    // Slots 5 (Write), 7 (Printf) and 9 (VPrintf) move nothing: OrvikReadOnlyRAWFile.
    // Slot 6.
    std::uint64_t Tell() override;
    // Slot 8: a device is set.
    bool IsOpen() override;
    // Slot 10: with a device, acquires the drives, reads the disc's size and what the drive
    // can do, and answers true; without one answers false. maxTransfer: bytes per command.
    [[nodiscard]] virtual bool OpenDevice(_CDC_HANDLE1* device, std::uint32_t maxTransfer);

    // Writes count 2048-byte blocks from buffer at the logical block address, in commands
    // of at most the maximum transfer; with setSpeed the drive's write speed is set first.
    // Answers count when every command succeeded, else 0 (also when not writable).
    [[nodiscard]] std::uint32_t WriteSectors(std::uint32_t address, std::uint32_t count,
                                             const void* buffer, bool setSpeed);
    // Addresses of the sectors delivered without their user data, ascending, each once.
    const _Array<std::uint32_t>& UnreadableSectors() const { return Unreadable; }

    _CDC_HANDLE1* Device = nullptr;
    std::uint64_t Position = 0;
    std::uint64_t Size = 0;
    std::uint8_t RawCapable = 0;
    std::uint32_t MaxTransfer = 0;
    std::uint8_t Writable = 0;
    // The sectors that are read; no ranges (the default): every sector.
    SectorCoverage Covered;

private:
    // n whole sectors from address into buffer (n x 2352 bytes), those outside Covered
    // as zeros.
    void ReadSectors(std::uint32_t address, std::uint32_t n, std::uint8_t* buffer);
    // n covered sectors as the drive gives them.
    void ReadCovered(std::uint32_t address, std::uint32_t n, std::uint8_t* buffer);
    // n sectors built around their user data.
    void BuildSectors(std::uint32_t address, std::uint32_t n, std::uint8_t* buffer);
    void NoteUnreadable(std::uint32_t address);
    // Sectors per read command, and blocks per write command.
    std::uint32_t SectorsPerRead() const;
    std::uint32_t BlocksPerWrite() const;

    _Array<std::uint32_t> Unreadable;
    std::uint8_t Bounce[2352] = {};
};
