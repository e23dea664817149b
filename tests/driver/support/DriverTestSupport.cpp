#include "DriverTestSupport.h"

#include "disccore/CdSector.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using orvik::kernel::KernelConfig;

std::string MakeTempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tvxtest.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

void RemoveTree(const std::string& dir) {
    std::error_code ec;
    if (!dir.empty())
        fs::remove_all(dir, ec);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool RunCommand(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool MakeToolImage(const std::string& workDir, const std::string& tool, const std::string& out) {
    const std::string tree = workDir + "/tree";
    fs::create_directories(tree + "/docs");
    Bytes big(300000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    WriteFile(tree + "/big.bin", big);
    WriteFile(tree + "/docs/readme.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    return RunCommand(tool + " -V TVXTEST -o '" + out + "' '" + tree + "'");
}

void PutDescriptor(Bytes& image, std::size_t offset, std::uint8_t type, const char* id,
                   std::uint8_t version) {
    image[offset] = type;
    std::memcpy(&image[offset + 1], id, 5);
    image[offset + 6] = version;
}

Bytes RawFromIso(const Bytes& iso, std::uint32_t stride, std::uint32_t dataOffset, bool finish) {
    const std::size_t sectors = iso.size() / 2048;
    Bytes raw(sectors * stride, 0);
    for (std::size_t s = 0; s < sectors; ++s) {
        std::uint8_t* sector = &raw[s * stride];
        std::memcpy(sector + dataOffset, &iso[s * 2048], 2048);
        if (finish)
            CdFinishMode1Sector(sector, static_cast<std::uint32_t>(s));
    }
    return raw;
}

void MakeSparseIso(const std::string& path, std::uint64_t sectors) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    Bytes two(4096, 0);
    PutDescriptor(two, 0, 1, "CD001");
    PutDescriptor(two, 2048, 255, "CD001");
    ASSERT_EQ(pwrite(fd, two.data(), two.size(), 16 * 2048), 4096);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(sectors * 2048)), 0);
    close(fd);
}

// ---------------------------------------------------------------------------

void DriverFixture::SetUp() {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/state");
    KernelConfig config;
    config.stateDir = dir_ + "/state";
    std::string error;
    ASSERT_EQ(host_.Start(config, &error), STATUS_SUCCESS) << error;
    driverObject_.DriverExtension = &driverExtension_;
    driverExtension_.DriverObject = &driverObject_;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path,
                         u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tvxbus");
    ASSERT_EQ(TvxLoadDriver(&driverObject_, &path, nullptr), STATUS_SUCCESS);
    loaded_ = true;
    ASSERT_EQ(IoCreateDevice(&driverObject_, sizeof(TVX_BUS_EXTENSION), nullptr,
                             FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &busDevice_),
              STATUS_SUCCESS);
    bus_ = (PTVX_BUS_EXTENSION)busDevice_->DeviceExtension;
    TvxInitBusExtension(bus_, busDevice_, nullptr, nullptr);
}

void DriverFixture::TearDown() {
    for (PDEVICE_OBJECT d : driveDevices_) {
        auto* drive = (PTVX_DRIVE_EXTENSION)d->DeviceExtension;
        ReplaceReader(drive, nullptr);
        IoDeleteDevice(d);
    }
    driveDevices_.clear();
    if (busDevice_)
        IoDeleteDevice(busDevice_);
    busDevice_ = nullptr;
    if (loaded_)
        TvxUnload(&driverObject_);
    loaded_ = false;
    // Everything the driver allocated is back.
    EXPECT_EQ(host_.PoolInUse("tvxb").blocks, 0u);
    host_.Stop();
    RemoveTree(dir_);
}

PTVX_DRIVE_EXTENSION DriverFixture::AddDrive() {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(&driverObject_, sizeof(TVX_DRIVE_EXTENSION), nullptr,
                                     FILE_DEVICE_CD_ROM, FILE_REMOVABLE_MEDIA, FALSE, &device);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status))
        return nullptr;
    auto* drive = (PTVX_DRIVE_EXTENSION)device->DeviceExtension;
    UCHAR slot = static_cast<UCHAR>(driveDevices_.size());
    TvxInitDriveExtension(drive, device, busDevice_,
                          (ULONG)InterlockedIncrement(&TvxGlobals.NextDriveNumber), slot);
    bus_->DriveTable[slot] = drive;
    driveDevices_.push_back(device);
    return drive;
}

void DriverFixture::ReplaceReader(PTVX_DRIVE_EXTENSION drive, PTVX_IMAGE_READER reader) {
    BeginExclusive(drive);
    ExAcquireFastMutex(&drive->DriveLock);
    PTVX_IMAGE_READER old = drive->Reader;
    drive->Reader = reader;
    ExReleaseFastMutex(&drive->DriveLock);
    EndExclusive(drive);
    DestroyReader(old);
    UpdateMediaState(drive);
}

int DriverFixture::Mount(PTVX_DRIVE_EXTENSION drive, const std::string& path,
                         const char* password) {
    PTVX_IMAGE_READER reader = CreateReaderForFile(path.c_str());
    if (!reader)
        return -1;
    if (password && SetReaderPassword(reader, password) != TvxReaderOk) {
        DestroyReader(reader);
        return -1;
    }
    int rc = reader->Open(reader, path.c_str());
    if (rc != TvxReaderOk) {
        DestroyReader(reader);
        ReplaceReader(drive, nullptr);
        return rc;
    }
    ReplaceReader(drive, reader);
    return rc;
}

void DriverFixture::Unmount(PTVX_DRIVE_EXTENSION drive) {
    ReplaceReader(drive, nullptr);
}

// ---------------------------------------------------------------------------

namespace {

void FillBlock(SCSI_REQUEST_BLOCK& srb, const std::vector<std::uint8_t>& cdb, Bytes& data,
               Bytes& sense) {
    std::memset(&srb, 0, sizeof(srb));
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = static_cast<UCHAR>(cdb.size());
    std::memcpy(srb.Cdb, cdb.data(), std::min<std::size_t>(cdb.size(), 16));
    srb.DataTransferLength = static_cast<ULONG>(data.size());
    srb.DataBuffer = data.empty() ? nullptr : data.data();
    srb.SenseInfoBufferLength = static_cast<UCHAR>(sense.size());
    srb.SenseInfoBuffer = sense.empty() ? nullptr : sense.data();
    srb.SrbFlags = data.empty() ? SRB_FLAGS_NO_DATA_TRANSFER : SRB_FLAGS_DATA_IN;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent((PKEVENT)context, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

ScsiReply Execute(PTVX_DRIVE_EXTENSION drive, const std::vector<std::uint8_t>& cdb,
                  ULONG dataLength, ULONG senseLength, const Bytes* out) {
    ScsiReply r;
    r.data.assign(dataLength, 0xEE);
    if (out)
        std::copy(out->begin(), out->begin() + std::min<std::size_t>(out->size(), dataLength),
                  r.data.begin());
    r.sense.assign(senseLength, 0xEE);
    SCSI_REQUEST_BLOCK srb;
    FillBlock(srb, cdb, r.data, r.sense);
    r.status = ExecuteScsiRequest(drive, &srb);
    r.srbStatus = srb.SrbStatus;
    r.transfer = srb.DataTransferLength;
    return r;
}

ScsiReply SendQueued(PDEVICE_OBJECT driveDevice, const std::vector<std::uint8_t>& cdb,
                     ULONG dataLength, ULONG senseLength) {
    ScsiReply r;
    r.data.assign(dataLength, 0xEE);
    r.sense.assign(senseLength, 0xEE);
    SCSI_REQUEST_BLOCK srb;
    FillBlock(srb, cdb, r.data, r.sense);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(2, FALSE);
    EXPECT_NE(irp, nullptr);
    if (!irp)
        return r;
    IoSetNextIrpStackLocation(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &srb;
    PMDL mdl = nullptr;
    if (dataLength) {
        mdl = IoAllocateMdl(r.data.data(), dataLength, FALSE, FALSE, irp);
        EXPECT_EQ(MmProbeAndLockPagesEx(mdl, KernelMode, IoWriteAccess), STATUS_SUCCESS);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS returned = IoCallDriver(driveDevice, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    r.status = irp->IoStatus.Status;
    r.information = irp->IoStatus.Information;
    if (returned != STATUS_PENDING) {
        EXPECT_EQ(returned, r.status);
    }
    r.srbStatus = srb.SrbStatus;
    r.transfer = srb.DataTransferLength;
    EXPECT_EQ(srb.DataBuffer, dataLength ? (PVOID)r.data.data() : nullptr);
    if (mdl) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    IoFreeIrp(irp);
    return r;
}

void ExpectSense(const ScsiReply& r, UCHAR key, UCHAR asc, UCHAR ascq) {
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[0], 0x70);
    EXPECT_EQ(r.sense[2], key);
    EXPECT_EQ(r.sense[7], 6);
    EXPECT_EQ(r.sense[12], asc);
    EXPECT_EQ(r.sense[13], ascq);
}

void ExpectCheck(const ScsiReply& r, UCHAR key, UCHAR asc, UCHAR ascq, UCHAR srbStatus) {
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.srbStatus, srbStatus);
    EXPECT_EQ(r.transfer, 0u);
    ExpectSense(r, key, asc, ascq);
}

std::vector<std::uint8_t> Read10(ULONG lba, ULONG count) {
    return {0x28,       0, (UCHAR)(lba >> 24),  (UCHAR)(lba >> 16), (UCHAR)(lba >> 8),
            (UCHAR)lba, 0, (UCHAR)(count >> 8), (UCHAR)count,       0};
}

Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
}
