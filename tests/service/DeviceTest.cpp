// Device handles and device-control requests through the service to the test driver.
#include "ServiceFixture.h"
#include "TestDriver.h"
#include "TestImages.h"
#include "user/User.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace orvik::test {
namespace {

// Runs Win32-style calls against a service process that is started anew for each test, and checks
// both their results and the error codes they leave. DeviceTest owns the service and a read-only
// control handle, through which tests echo data, read the driver's counters and choose the image
// behind drive T:. PassThroughTest adds a read-write handle to T: and sends it SCSI requests built
// by DirectRequest and SetRead10. Handles are opened after the service starts, and the fixtures
// close theirs before it stops.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.Start()) << service_.LogText();
        control_ = Open("\\\\.\\orviktest", GENERIC_READ);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override {
        // A test that closes the handle itself must set it to INVALID_HANDLE_VALUE, or it would be
        // closed twice.
        if (control_ != INVALID_HANDLE_VALUE)
            CloseHandle(control_);
        // Stop has to give 0 after each test, so a service that ends badly fails the test even
        // when its own checks passed.
        EXPECT_EQ(service_.Stop(), 0) << service_.LogText();
    }
    static HANDLE Open(const char* name, DWORD access) {
        return CreateFileA(name, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    TEST_STATS Stats() {
        // Zeroed first, so a failed call returns zeros and the polling loops read Pending as 0 and
        // keep waiting.
        TEST_STATS stats{};
        DWORD got = 0;
        EXPECT_TRUE(DeviceIoControl(control_, IOCTL_TEST_STATS, nullptr, 0, &stats, sizeof(stats),
                                    &got, nullptr));
        return stats;
    }

    ServiceProcess service_{TestHostBinary()};
    HANDLE control_ = INVALID_HANDLE_VALUE;
};

TEST_F(DeviceTest, EchoRoundTripsOfEverySize) {
    // The largest size is 1048560 bytes; with the 16 spare bytes its output area is exactly 1 MiB.
    for (size_t size : {size_t(0), size_t(1), size_t(4096), (size_t(1) << 20) - 16}) {
        std::vector<uint8_t> in(size), out(size + 16, 0xEE);
        for (size_t i = 0; i < size; i++)
            in[i] = static_cast<uint8_t>(i * 31 + size);
        // A start value that matches none of the sizes shows that the count is written even for
        // the empty echo, which must set it to 0.
        DWORD got = 12345;
        ASSERT_TRUE(DeviceIoControl(control_, IOCTL_TEST_ECHO, in.data(), static_cast<DWORD>(size),
                                    out.data(), static_cast<DWORD>(out.size()), &got, nullptr))
            << size << " " << GetLastError();
        EXPECT_EQ(got, size);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
        EXPECT_EQ(out[size], 0xEE); // nothing written past the reply
    }
}

TEST_F(DeviceTest, ShortOutputGivesWhatFitsAndMoreData) {
    const char text[] = "0123456789";
    char out[4] = {0};
    DWORD got = 0;
    OVERLAPPED overlapped{};
    EXPECT_FALSE(DeviceIoControl(control_, IOCTL_TEST_ECHO, const_cast<char*>(text), 10, out,
                                 sizeof(out), &got, &overlapped));
    // The call fails and still delivers data: the first 4 of 10 bytes arrive, and both got and
    // InternalHigh say 4. A caller must not take this failure for an empty reply.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::memcmp(out, "0123", 4), 0);
    EXPECT_EQ(overlapped.Internal, 0x80000005u);
    EXPECT_EQ(overlapped.InternalHigh, 4u);
}

TEST_F(DeviceTest, HandlesAndNamesAreChecked) {
    DWORD got = 0;
    char byte = 0;
    EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x77), IOCTL_TEST_ECHO, &byte, 1, &byte,
                                 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DeviceIoControl(control_, 0x12345678, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

    struct Case {
        const char* name;
        DWORD error;
    };
    // An unknown device name is "file not found", a bare prefix or an ordinary path is "path not
    // found", and a device name with further parts or ".." is an invalid name. /dev/null exists on
    // the host, so its row shows that a host path is not simply opened.
    const Case cases[] = {
        {"\\\\.\\nosuchdevice", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\", ERROR_PATH_NOT_FOUND},
        {"/dev/null", ERROR_PATH_NOT_FOUND},
        {"\\\\.\\GLOBALROOT\\Device\\OrvikTest", ERROR_INVALID_NAME},
        {"\\\\.\\..", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        // Cleared for each row, since neighbouring rows expect the same code and a leftover one
        // would pass.
        SetLastError(0);
        EXPECT_EQ(Open(c.name, GENERIC_READ), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // SetUp opens the same name with OPEN_EXISTING; asking to create it must fail.
    EXPECT_EQ(CreateFileA("\\\\.\\orviktest", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

TEST_F(DeviceTest, RequestsNeedTheAccessTheirCodeAsksFor) {
    DWORD got = 0;
    // A Windows control code carries the access it needs in its own bits. control_ was opened for
    // reading only, so the write code is refused here and accepted on the second handle.
    EXPECT_FALSE(
        DeviceIoControl(control_, IOCTL_TEST_WRITE, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE writable = Open("\\\\.\\orviktest", GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(writable, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeviceIoControl(writable, IOCTL_TEST_WRITE, nullptr, 0, nullptr, 0, &got, nullptr));
    CloseHandle(writable);
}

TEST_F(DeviceTest, PendedRequestWaitsWhileOthersGoOn) {
    // Atomic because it is read while the waiter still runs. answered and mark are plain variables
    // and may be read only after the join.
    std::atomic<bool> done{false};
    BOOL answered = FALSE;
    uint32_t mark = 0;
    std::thread waiter([&] {
        HANDLE h = Open("\\\\.\\orviktest", GENERIC_READ);
        DWORD got = 0;
        answered =
            DeviceIoControl(h, IOCTL_TEST_PEND, nullptr, 0, &mark, sizeof(mark), &got, nullptr);
        done = true;
        CloseHandle(h);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits until the driver really holds the request. A release sent earlier would find nothing
    // to release, and the waiter could then block for good. The 5 s deadline bounds this loop
    // only.
    while (Stats().Pending == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Stats().Pending, 1u);
    // The other handle's requests are not held up by the pended one.
    char byte = 'x', echo = 0;
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(control_, IOCTL_TEST_ECHO, &byte, 1, &echo, 1, &got, nullptr));
    EXPECT_FALSE(done.load());
    uint32_t released = 0;
    // Has to come before the join, as the waiter returns only once its request is answered. The
    // reply is the number of requests released, here 1.
    EXPECT_TRUE(DeviceIoControl(control_, IOCTL_TEST_RELEASE, nullptr, 0, &released,
                                sizeof(released), &got, nullptr));
    waiter.join();
    EXPECT_EQ(released, 1u);
    EXPECT_TRUE(answered);
    EXPECT_EQ(mark, TEST_RELEASED_MARK);
}

TEST_F(DeviceTest, StoppingCancelsWhatTheDriverHolds) {
    std::thread waiter([&] {
        HANDLE h = Open("\\\\.\\orviktest", GENERIC_READ);
        DWORD got = 0;
        uint32_t mark = 0;
        BOOL ok =
            DeviceIoControl(h, IOCTL_TEST_PEND, nullptr, 0, &mark, sizeof(mark), &got, nullptr);
        EXPECT_FALSE(ok);
        CloseHandle(h);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Stop must meet a request that is already held, or the test would not exercise the
    // cancelling.
    while (Stats().Pending == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CloseHandle(control_);
    control_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(service_.Stop(), 0) << service_.LogText();
    // Joined after Stop, because stopping is what makes the pended call return FALSE; in the other
    // order the join would wait for a request that nothing ends.
    waiter.join();
    ASSERT_TRUE(service_.Start()); // for TearDown
}

// Sends the path with its terminating zero, so "/t/a.iso" goes out as 9 bytes. On false the reason
// is in GetLastError.
bool SetImage(HANDLE control, const std::string& path) {
    DWORD got = 0;
    return DeviceIoControl(control, IOCTL_TEST_SET_IMAGE, const_cast<char*>(path.c_str()),
                           static_cast<DWORD>(path.size() + 1), nullptr, 0, &got, nullptr);
}

// A pass-through record followed by its sense area (and, for the buffered form, its data).
struct PassThroughRequest {
    // Must stay the first member: the struct's address is passed as the record's, and the offsets
    // of sense and data are counted from there.
    SCSI_PASS_THROUGH_DIRECT record;
    uint8_t sense[32];
    uint8_t data[4096];
};

// Builds a request with a 10-byte command in which only the opcode is set; the other command bytes
// stay zero for SetRead10 or the caller to fill. It asks for 18 of the 32 sense bytes. Only the
// pointer to the buffer is stored, so the buffer must outlive the call that sends the request.
PassThroughRequest DirectRequest(uint8_t opcode, uint8_t dataIn, void* buffer, ULONG length) {
    PassThroughRequest r{};
    r.record.Length = sizeof(r.record);
    r.record.CdbLength = 10;
    r.record.SenseInfoLength = 18;
    r.record.SenseInfoOffset = offsetof(PassThroughRequest, sense);
    r.record.DataIn = dataIn;
    r.record.DataTransferLength = length;
    r.record.DataBuffer = buffer;
    r.record.TimeOutValue = 7200;
    r.record.Cdb[0] = opcode;
    return r;
}

// SCSI command fields are big-endian: the sector number fills bytes 2 to 5 and the count bytes 7
// and 8. Sector 16 with count 1 gives Cdb[5] = 0x10 and Cdb[8] = 1, with the other bytes of both
// fields 0.
void SetRead10(PassThroughRequest* r, uint32_t lba, uint16_t count) {
    r->record.Cdb[2] = static_cast<uint8_t>(lba >> 24);
    r->record.Cdb[3] = static_cast<uint8_t>(lba >> 16);
    r->record.Cdb[4] = static_cast<uint8_t>(lba >> 8);
    r->record.Cdb[5] = static_cast<uint8_t>(lba);
    r->record.Cdb[7] = static_cast<uint8_t>(count >> 8);
    r->record.Cdb[8] = static_cast<uint8_t>(count);
}

class PassThroughTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        drive_ = Open("\\\\.\\T:", GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(drive_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override {
        // The drive handle goes first, because the base TearDown stops the service it belongs to.
        CloseHandle(drive_);
        DeviceTest::TearDown();
    }
    // Uses one struct for request and reply, so the reply overwrites what was sent. inputLength
    // covers record and sense for the direct form and the whole struct for the buffered one. True
    // means that the request was carried and the full struct came back; whether the command itself
    // worked is in ScsiStatus.
    bool Send(DWORD code, PassThroughRequest* r, DWORD inputLength) {
        DWORD got = 0;
        return DeviceIoControl(drive_, code, r, inputLength, r, sizeof(*r), &got, nullptr) &&
               got == sizeof(*r);
    }
    HANDLE drive_ = INVALID_HANDLE_VALUE;
};

TEST_F(PassThroughTest, DirectDataGoesOutAndComesBack) {
    std::vector<uint8_t> out(512), in(512, 0);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<uint8_t>(i ^ 0x5A);
    PassThroughRequest write = DirectRequest(0x3B, SCSI_IOCTL_DATA_OUT, out.data(), 512);
    ASSERT_TRUE(
        Send(IOCTL_SCSI_PASS_THROUGH_DIRECT, &write, sizeof(write.record) + sizeof(write.sense)));
    EXPECT_EQ(write.record.ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(write.record.DataBuffer, out.data()); // the caller's pointer comes back

    PassThroughRequest read = DirectRequest(0x3C, SCSI_IOCTL_DATA_IN, in.data(), 512);
    ASSERT_TRUE(
        Send(IOCTL_SCSI_PASS_THROUGH_DIRECT, &read, sizeof(read.record) + sizeof(read.sense)));
    EXPECT_EQ(read.record.ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(read.record.DataTransferLength, 512u);
    EXPECT_EQ(read.record.DataBuffer, in.data());
    EXPECT_EQ(in, out);

    // A command that fills only part of the area leaves the rest of the caller's bytes.
    std::vector<uint8_t> larger(2048, 0xEE);
    // Asks for 2048 bytes when the earlier write left 512. The reply lowers DataTransferLength to
    // 512, and the remaining 1536 bytes must keep their 0xEE.
    PassThroughRequest part = DirectRequest(0x3C, SCSI_IOCTL_DATA_IN, larger.data(), 2048);
    ASSERT_TRUE(
        Send(IOCTL_SCSI_PASS_THROUGH_DIRECT, &part, sizeof(part.record) + sizeof(part.sense)));
    EXPECT_EQ(part.record.DataTransferLength, 512u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), larger.begin()));
    EXPECT_EQ(std::count(larger.begin() + 512, larger.end(), 0xEE), 2048 - 512);
}

TEST_F(PassThroughTest, ReadsSectorsAndReportsSense) {
    TempDir temp;
    std::string iso = temp.Path() + "/disc.iso";
    ASSERT_TRUE(MakeIsoImage(iso, "PASSTHRU", false));

    std::vector<uint8_t> sector(2048);
    PassThroughRequest r = DirectRequest(0x28, SCSI_IOCTL_DATA_IN, sector.data(), 2048);
    SetRead10(&r, 16, 1);
    // Send succeeds although the drive is empty, since the failure belongs to the command and is
    // reported through ScsiStatus and the sense bytes.
    ASSERT_TRUE(Send(IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof(r.record) + sizeof(r.sense)));
    EXPECT_EQ(r.record.ScsiStatus, SCSISTAT_CHECK_CONDITION); // no disc yet
    // In fixed-format sense data byte 2 holds the sense key and byte 12 the additional code; 0x02
    // with 0x3A means not ready, medium not present.
    EXPECT_EQ(r.sense[2], 0x02);
    EXPECT_EQ(r.sense[12], 0x3A);

    ASSERT_TRUE(SetImage(control_, iso));
    // Built afresh, because the previous reply was written over r.
    r = DirectRequest(0x28, SCSI_IOCTL_DATA_IN, sector.data(), 2048);
    SetRead10(&r, 16, 1);
    ASSERT_TRUE(Send(IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof(r.record) + sizeof(r.sense)));
    EXPECT_EQ(r.record.ScsiStatus, SCSISTAT_GOOD);
    // Sector 16 holds the first ISO 9660 volume descriptor, whose type byte comes before the
    // "CD001" mark, hence the + 1.
    EXPECT_EQ(std::memcmp(sector.data() + 1, "CD001", 5), 0);

    // The buffered form carries the data inside the request.
    PassThroughRequest b = DirectRequest(0x28, SCSI_IOCTL_DATA_IN, nullptr, 2048);
    SetRead10(&b, 16, 1);
    // Both record types share their leading fields, but the buffered one has an offset where the
    // direct one has a pointer, so the offset must be set through this type.
    auto* buffered = reinterpret_cast<SCSI_PASS_THROUGH*>(&b.record);
    buffered->DataBufferOffset = offsetof(PassThroughRequest, data);
    ASSERT_TRUE(Send(IOCTL_SCSI_PASS_THROUGH, &b, sizeof(b)));
    EXPECT_EQ(b.record.ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(std::memcmp(b.data, sector.data(), 2048), 0);

    PassThroughRequest bad = DirectRequest(0xFF, SCSI_IOCTL_DATA_IN, sector.data(), 2048);
    ASSERT_TRUE(Send(IOCTL_SCSI_PASS_THROUGH_DIRECT, &bad, sizeof(bad.record) + sizeof(bad.sense)));
    EXPECT_EQ(bad.record.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    // Key 0x05 with code 0x20 is an illegal request with an invalid operation code: an unknown
    // command also comes back as a SCSI answer and not as a failed call.
    EXPECT_EQ(bad.sense[2], 0x05);
    EXPECT_EQ(bad.sense[12], 0x20);
}

TEST_F(PassThroughTest, ShortRecordsAndReadOnlyHandlesAreRefused) {
    PassThroughRequest r = DirectRequest(0x3C, SCSI_IOCTL_DATA_IN, nullptr, 0);
    DWORD got = 0;
    // With 64-bit pointers the record takes 56 bytes, so 50 cut it off inside the command bytes.
    EXPECT_FALSE(DeviceIoControl(drive_, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, 50, &r, sizeof(r),
                                 &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE readOnly = Open("\\\\.\\T:", GENERIC_READ);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    // The record is complete this time, which leaves the handle's missing write access as the
    // reason for the refusal.
    EXPECT_FALSE(DeviceIoControl(readOnly, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof(r.record), &r,
                                 sizeof(r), &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(readOnly);
}

TEST_F(DeviceTest, DriveTypeAndVolumeOfTheTestDrive) {
    EXPECT_EQ(GetDriveTypeA("T:\\"), static_cast<unsigned>(DRIVE_CDROM));
    EXPECT_EQ(GetDriveTypeA("t:"), static_cast<unsigned>(DRIVE_CDROM));
    // A root is one letter and a colon with an optional backslash, in either case. An unused
    // letter, a longer path, two letters, an empty string and a device name all count as no root.
    for (const char* root : {"Q:\\", "T:\\x", "TT:\\", "", "\\\\.\\T:"})
        EXPECT_EQ(GetDriveTypeA(root), static_cast<unsigned>(DRIVE_NO_ROOT_DIR)) << root;
    EXPECT_EQ(GetDriveTypeA(nullptr), static_cast<unsigned>(DRIVE_NO_ROOT_DIR));

    char label[64], fs[64];
    DWORD serial = 0, maxLength = 0, flags = 0;
    // T: exists but has no image yet, which is "not ready"; Q: does not exist at all, which is
    // "path not found".
    EXPECT_FALSE(GetVolumeInformationA("T:\\", label, sizeof(label), &serial, &maxLength, &flags,
                                       fs, sizeof(fs)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_FALSE(GetVolumeInformationA("Q:\\", label, sizeof(label), nullptr, nullptr, nullptr, fs,
                                       sizeof(fs)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    TempDir temp;
    struct Case {
        const char* name;
        bool udf;
        const char* fileSystem;
    };
    const Case cases[] = {{"ORVIK_ISO", false, "CDFS"}, {"ORVIK_UDF", true, "UDF"}};
    for (const Case& c : cases) {
        std::string path = temp.Path() + "/" + c.name + ".iso";
        ASSERT_TRUE(MakeIsoImage(path, c.name, c.udf));
        ASSERT_TRUE(SetImage(control_, path));
        ASSERT_TRUE(GetVolumeInformationA("T:\\", label, sizeof(label), &serial, &maxLength, &flags,
                                          fs, sizeof(fs)))
            << GetLastError();
        EXPECT_STREQ(label, c.name);
        EXPECT_STREQ(fs, c.fileSystem);
        EXPECT_NE(serial, 0u);
        EXPECT_NE(flags & FILE_READ_ONLY_VOLUME, 0u);
        // Four bytes cannot hold the nine characters of either label and the terminator, so the
        // call fails instead of cutting the label.
        char tiny[4];
        EXPECT_FALSE(GetVolumeInformationA("T:\\", tiny, sizeof(tiny), nullptr, nullptr, nullptr,
                                           nullptr, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    }
    std::string zeros = temp.Path() + "/zeros.bin";
    // 81920 bytes reach past sector 16, which starts at 32768, but hold only zeros; the 100-byte
    // file further down has not even one full sector. Both count as a disc without a known file
    // system.
    ASSERT_TRUE(MakeZeroFile(zeros, 40 * 2048));
    ASSERT_TRUE(SetImage(control_, zeros));
    EXPECT_FALSE(GetVolumeInformationA("T:\\", label, sizeof(label), nullptr, nullptr, nullptr, fs,
                                       sizeof(fs)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME));
    std::string tiny = temp.Path() + "/tiny.bin";
    ASSERT_TRUE(MakeZeroFile(tiny, 100));
    ASSERT_TRUE(SetImage(control_, tiny));
    EXPECT_FALSE(GetVolumeInformationA("T:\\", label, sizeof(label), nullptr, nullptr, nullptr, fs,
                                       sizeof(fs)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME));
}

TEST_F(DeviceTest, ReadsMatchTheImageFile) {
    TempDir temp;
    std::string iso = temp.Path() + "/read.iso";
    ASSERT_TRUE(MakeIsoImage(iso, "READS", false));
    ASSERT_TRUE(SetImage(control_, iso));
    FILE* file = std::fopen(iso.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 0, SEEK_END);
    long size = std::ftell(file);
    HANDLE drive = Open("\\\\.\\T:", GENERIC_READ);
    ASSERT_NE(drive, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> got(65536), want(65536);
    // Start, sector 16, last full block and a short tail. At size - 100 the expected count is
    // min(65536, 100) = 100. The image must have at least 65536 bytes, or the third offset would
    // be negative.
    for (long offset : {0L, 16L * 2048, size - 65536, size - 100}) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(drive, got.data(), 65536, &n, &at)) << offset;
        size_t expected = static_cast<size_t>(std::min<long>(65536, size - offset));
        EXPECT_EQ(n, expected);
        std::fseek(file, offset, SEEK_SET);
        ASSERT_EQ(std::fread(want.data(), 1, expected, file), expected);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), expected), 0) << offset;
    }
    OVERLAPPED end{};
    end.Offset = static_cast<DWORD>(size);
    // Starts at 99 to show that a read at the very end succeeds and sets the count to 0.
    DWORD n = 99;
    EXPECT_TRUE(ReadFile(drive, got.data(), 2048, &n, &end));
    EXPECT_EQ(n, 0u);
    // Without an offset the handle's position moves on.
    DWORD first = 0, second = 0;
    // The second read is compared with the file at 2048, so this one is expected to begin at 0:
    // the reads with explicit offsets must not have moved the handle's position.
    ASSERT_TRUE(ReadFile(drive, got.data(), 2048, &first, nullptr));
    ASSERT_TRUE(ReadFile(drive, want.data(), 2048, &second, nullptr));
    EXPECT_EQ(first, 2048u);
    std::fseek(file, 2048, SEEK_SET);
    std::vector<uint8_t> check(2048);
    ASSERT_EQ(std::fread(check.data(), 1, 2048, file), 2048u);
    EXPECT_EQ(std::memcmp(want.data(), check.data(), 2048), 0);
    std::fclose(file);
    CloseHandle(drive);
}

} // namespace
} // namespace orvik::test
