// The control requests as the manager sends them, on the shared test bus (TestBus.h): a
// handle to "\\.\tvxbus" and device-control requests, with the manager's buffer sizes.
#pragma once

#include "LayoutBuilder.h"
#include "TestBus.h"

#include "disccore/TvxControl.h"
#include "bus/DriveTable.h"
#include "control/Control.h"
#include "core/Core.h"
#include "kernel/KernelHost.h"
#include "readers/ImageReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace control_test {

using layout_test::Bytes;
using orvik::kernel::RequestOptions;
using orvik::kernel::RequestResult;

class ControlFixture : public ::testing::Test, protected tvx_test::TestBus {
protected:
    void SetUp() override;
    void TearDown() override;
    // The driver's handlers for the test; a fixture with other services returns its own.
    virtual const TVX_HANDLERS& Handlers() const { return tvx_test::TestBusHandlers(); }

    RequestResult Send(ULONG code, const Bytes& input, ULONG outputLength,
                       const RequestOptions& options = {});
    RequestResult Send(ULONG code, std::uint32_t value, ULONG outputLength) {
        Bytes in(4);
        std::memcpy(in.data(), &value, 4);
        return Send(code, in, outputLength);
    }
    // Control calls with the manager's buffer sizes; failures fail the test.
    std::vector<std::uint32_t> ListDrives();
    std::uint32_t SetDriveCount(std::uint32_t count);
    RequestResult Query(std::uint32_t id, ULONG outputLength = 1024);
    std::string MountedName(std::uint32_t id); // "" for an empty drive
    NTSTATUS MountFile(std::uint32_t id, const std::string& path);
    NTSTATUS MountLayout(std::uint32_t id, const layout_test::LayoutBuilder& b);

    // Everything a manager can see of the drive table: the list and every drive's query.
    Bytes Snapshot();
    PTVX_DRIVE_EXTENSION DriveById(std::uint32_t id);

    // A real ISO 9660 image of a small folder tree, made by xorriso.
    std::string MakeIso(const std::string& name);
    std::string WriteFile(const std::string& name, const Bytes& bytes);
    static Bytes ReadFile(const std::string& path);

    std::string dir;
    std::uint64_t poolAfterLoad = 0;
};

// A SCSI pass-through request in the buffered form: record, 32 bytes of sense at 56 (or
// 44 for the 32-bit record), then the data.
struct PassThrough {
    Bytes cdb;
    std::uint8_t targetId = 0;
    std::uint8_t pathId = 0;
    std::uint8_t dataIn = SCSI_IOCTL_DATA_IN;
    std::uint32_t dataLength = 0;
    bool caller32 = false;

    Bytes Build() const;
    std::uint32_t RecordSize() const { return caller32 ? 44 : 56; }
    std::uint32_t SenseOffset() const { return RecordSize(); }
    std::uint32_t DataOffset() const { return RecordSize() + 32; }
};

struct PassThroughResult {
    NTSTATUS status;
    std::uint8_t scsiStatus;
    std::uint32_t transfer;
    Bytes sense;
    Bytes data;
};
PassThroughResult ParsePassThrough(const PassThrough& p, const RequestResult& r);

Bytes Read10(std::uint32_t lba, std::uint16_t count);
Bytes ReadCd(std::uint32_t lba, std::uint32_t count, std::uint8_t flags = 0x10);

} // namespace control_test
