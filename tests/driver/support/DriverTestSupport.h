// Helpers of the driver tests: a kernel layer per test with the driver loaded and a bus
// and drives built directly (no Plug and Play), images made by real tools or built
// sector by sector, and request blocks sent straight to ExecuteScsiRequest or through
// the queue as requests with memory descriptor lists.
#pragma once

#include "core/Core.h"
#include "kernel/KernelHost.h"
#include "readers/ReaderKinds.h"
#include "scsi/ScsiOutcome.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Files

std::string MakeTempDir();
void RemoveTree(const std::string& dir);
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFileBytes(const std::string& path);
bool RunCommand(const std::string& command);
// A folder tree with a few files imaged by `tool` (e.g. "xorriso -as mkisofs").
bool MakeToolImage(const std::string& workDir, const std::string& tool, const std::string& out);
// Puts a volume descriptor probe (type, 5-byte identifier, version) at offset.
void PutDescriptor(Bytes& image, std::size_t offset, std::uint8_t type, const char* id,
                   std::uint8_t version = 1);
// Raw image of an ISO's sectors: each 2048-byte sector placed at dataOffset inside a
// sector of `stride` bytes; mode 1 sectors are finished with their error codes.
Bytes RawFromIso(const Bytes& iso, std::uint32_t stride, std::uint32_t dataOffset, bool finish);
// A sparse image of `sectors` 2048-byte sectors with a primary and a terminator
// descriptor at sectors 16 and 17.
void MakeSparseIso(const std::string& path, std::uint64_t sectors);

// ---------------------------------------------------------------------------
// A loaded driver with one bus and its drives.

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    PTVX_DRIVE_EXTENSION AddDrive();
    // Mounts a file by name as the mount request does: the reader for the file, opened,
    // swapped in under the gate and the drive lock, media state updated; keyed with the
    // password first when one is given. Answers the reader's open result.
    int Mount(PTVX_DRIVE_EXTENSION drive, const std::string& path,
              const char* password = nullptr);
    void Unmount(PTVX_DRIVE_EXTENSION drive);
    void ReplaceReader(PTVX_DRIVE_EXTENSION drive, PTVX_IMAGE_READER reader);
    std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

    orvik::kernel::KernelHost host_;
    std::string dir_;
    DRIVER_OBJECT driverObject_ = {};
    DRIVER_EXTENSION driverExtension_ = {};
    PDEVICE_OBJECT busDevice_ = nullptr;
    PTVX_BUS_EXTENSION bus_ = nullptr;
    std::vector<PDEVICE_OBJECT> driveDevices_;
    bool loaded_ = false;
};

// ---------------------------------------------------------------------------
// Request blocks

struct ScsiReply {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    UCHAR srbStatus = 0;
    ULONG transfer = 0;
    ULONG_PTR information = 0; // queued requests only
    Bytes data;                // the whole data buffer
    Bytes sense;               // the whole sense buffer
};

// Runs a CDB through ExecuteScsiRequest. dataLength bytes of buffer (filled with 0xEE,
// or with `out` for data-out commands), a sense buffer of senseLength bytes.
ScsiReply Execute(PTVX_DRIVE_EXTENSION drive, const std::vector<std::uint8_t>& cdb,
                  ULONG dataLength, ULONG senseLength = 18, const Bytes* out = nullptr);

// The same block sent to the drive device as an internal device-control request with a
// memory descriptor list, waited for.
ScsiReply SendQueued(PDEVICE_OBJECT driveDevice, const std::vector<std::uint8_t>& cdb,
                     ULONG dataLength, ULONG senseLength = 18);

// Expects the fixed-format sense 70 .. key .. 06 .. asc ascq.
void ExpectSense(const ScsiReply& r, UCHAR key, UCHAR asc, UCHAR ascq);
// Expects the failure shape: status, transfer 0, the triple in the sense.
void ExpectCheck(const ScsiReply& r, UCHAR key, UCHAR asc, UCHAR ascq,
                 UCHAR srbStatus = TVX_SRB_FAILED_WITH_SENSE);

// CDB builders.
std::vector<std::uint8_t> Read10(ULONG lba, ULONG count);
Bytes Slice(const Bytes& b, std::size_t at, std::size_t n);
