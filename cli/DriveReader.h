// Reading the disc in a virtual drive of the service, through the user-mode layer.
//
// Commands (READ CAPACITY, GET CONFIGURATION, READ CD, READ(10)) go as buffered
// pass-through requests on the bus device "\\.\tvxbus" to the drive's SCSI target, which
// reaches a drive with or without a letter alike. The 2048-byte sectors of a drive with a
// letter are read with ReadFile on its CD-ROM device "\\.\X:". Reads go in runs of the
// adapter's largest transfer. Every read stays inside the medium: callers pass sector
// ranges below the sector count that ReadCapacity answered.
//
// A reader may be used from several threads at once: each call takes a device handle of
// its own (each handle has its own connection to the service), so reads travel side by
// side.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvik::cli {


// Handles of one device, opened as calls need them and kept for the next call.
class HandlePool {
public:
    HandlePool(std::string name, std::uint32_t access) : name_(std::move(name)), access_(access) {}
    ~HandlePool();
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;
    // An idle handle or a new one; null when the device does not open.
    [[nodiscard]] void* Take();
    void Give(void* handle);

private:
    std::string name_;
    std::uint32_t access_;
    std::mutex mutex_;
    std::vector<void*> idle_;
};

class DriveReader {
public:
    // Opens the drive at target; letter (or 0) names its CD-ROM device for ReadFile. Null
    // when the bus device or the letter's device does not open, or the adapter does not
    // tell its largest transfer.
    [[nodiscard]] static std::unique_ptr<DriveReader> Open(std::uint8_t target, char letter);
    DriveReader(const DriveReader&) = delete;
    DriveReader& operator=(const DriveReader&) = delete;

    // Last block address + 1 from READ CAPACITY. False without a medium.
    [[nodiscard]] bool ReadCapacity(std::uint32_t* sectors);
    // Whether the current profile is CD-ROM (GET CONFIGURATION); false when it cannot be
    // asked.
    [[nodiscard]] bool CurrentProfileIsCd(bool* cd);
    // count user-data sectors from lba into out (count × 2048 bytes). False unless every
    // sector arrived.
    [[nodiscard]] bool ReadUserSectors(std::uint32_t lba, std::uint32_t count, std::uint8_t* out);
    // count raw sectors (sync, header, user data, EDC/ECC: 2352 bytes each) with READ CD.
    [[nodiscard]] bool ReadRawSectors(std::uint32_t lba, std::uint32_t count, std::uint8_t* out);

private:
    DriveReader() = default;
    // One command whose data come in; true when it ended GOOD with all of length.
    [[nodiscard]] bool CommandIn(const std::uint8_t* cdb, std::uint8_t cdbLength, void* data,
                                 std::uint32_t length);
    // Reads count sectors of size bytes with the CDB that make(lba, count) fills, in runs
    // of the largest transfer.
    template <typename MakeCdb>
    [[nodiscard]] bool ReadRuns(std::uint32_t lba, std::uint32_t count, std::uint32_t size,
                                std::uint8_t* out, MakeCdb make);

    std::unique_ptr<HandlePool> bus_;    // "\\.\tvxbus"
    std::unique_ptr<HandlePool> volume_; // "\\.\X:", or null
    std::uint8_t target_ = 0;
    std::uint32_t maxTransfer_ = 0;
};

// The SCSI target of the drive with that letter (its CD-ROM device's address). False when
// the device does not open or does not answer.
[[nodiscard]] bool TargetOfLetter(char letter, std::uint8_t* target);
// The targets on the bus that hold a drive, from the adapter's inquiry data. False when
// the bus does not answer.
[[nodiscard]] bool OccupiedTargets(std::vector<std::uint8_t>* targets);

} // namespace orvik::cli
