#include "BusFixture.h"

#include "disccore/TvxControl.h"
#include "bus/Pnp.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using orvik::kernel::KernelConfig;
using orvik::kernel::RegistryValue;
using orvik::kernel::RequestResult;

NTSTATUS TestBusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return DriverEntry(driver, registryPath);
}

std::string MakeIso(const std::string& dir, const std::string& name) {
    const std::string tree = dir + "/tree-" + name;
    fs::create_directories(tree);
    std::ofstream(tree + "/readme.txt") << "tvxbus " << name << "\n";
    std::ofstream big(tree + "/data.bin", std::ios::binary);
    for (int i = 0; i < 40000; i++)
        big.put(static_cast<char>(i * 7 + (i >> 8)));
    big.close();
    const std::string out = dir + "/" + name;
    std::string command =
        "xorriso -as mkisofs -V TVXPNP -o '" + out + "' '" + tree + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? out : std::string();
}

void BusFixture::SetUp() {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    state_ = dir_ + "/state";
    fs::create_directories(state_);
}

void BusFixture::TearDown() {
    if (control_)
        host_.Close(control_);
    control_ = 0;
    host_.Stop();
    RemoveTree(dir_);
}

void BusFixture::Boot() {
    KernelConfig config;
    config.stateDir = state_;
    std::string error;
    ASSERT_EQ(host_.Start(config, &error), STATUS_SUCCESS) << error;
    ASSERT_EQ(host_.LoadDriver(TestBusEntry, "tvxbus"), STATUS_SUCCESS);
    host_.WaitForPnpIdle();
    ASSERT_EQ(host_.Open("\\\\.\\tvxbus", &control_), STATUS_SUCCESS);
}

void BusFixture::Restart() {
    if (control_)
        host_.Close(control_);
    control_ = 0;
    host_.Stop();
    Boot();
}

void BusFixture::RemoveBus() {
    if (control_)
        host_.Close(control_);
    control_ = 0;
    ASSERT_EQ(host_.RemoveBus("tvxbus"), STATUS_SUCCESS);
}

std::vector<std::uint32_t> BusFixture::ListDrives() {
    RequestResult r =
        host_.DeviceControl(control_, IOCTL_TVX_LIST_DRIVES, nullptr, 0, sizeof(TVX_DRIVE_LIST));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    std::vector<std::uint32_t> ids;
    if (r.status != STATUS_SUCCESS || r.output.size() < TVX_DRIVE_LIST_HEADER_SIZE)
        return ids;
    TVX_DRIVE_LIST list{};
    std::memcpy(&list, r.output.data(), std::min(r.output.size(), sizeof(list)));
    for (std::uint32_t i = 0; i < list.DriveCount && i < TVX_DRIVE_SLOTS; i++)
        ids.push_back(list.DriveIds[i]);
    return ids;
}

NTSTATUS BusFixture::SetDriveCount(std::uint32_t count) {
    RequestResult r =
        host_.DeviceControl(control_, IOCTL_TVX_SET_DRIVE_COUNT, &count, sizeof(count), 4);
    host_.WaitForPnpIdle();
    return r.status;
}

DriveInfo BusFixture::QueryDrive(std::uint32_t id) {
    RequestResult r = host_.DeviceControl(control_, IOCTL_TVX_QUERY_DRIVE, &id, sizeof(id), 1024);
    DriveInfo info;
    info.status = r.status;
    if (r.status != STATUS_SUCCESS || r.output.size() < sizeof(TVX_DRIVE_INFO))
        return info;
    TVX_DRIVE_INFO head{};
    std::memcpy(&head, r.output.data(), sizeof(head));
    info.id = head.DriveId;
    info.letter = head.DriveLetter;
    if (head.NameOffset && head.NameOffset < r.output.size())
        info.image = reinterpret_cast<const char*>(r.output.data() + head.NameOffset);
    return info;
}

NTSTATUS BusFixture::MountRequest(const Bytes& request) {
    return host_
        .DeviceControl(control_, IOCTL_TVX_MOUNT, request.data(),
                       static_cast<ULONG>(request.size()), 0)
        .status;
}

NTSTATUS BusFixture::MountFile(std::uint32_t id, const std::string& path) {
    Bytes request(path.size() + TVX_MOUNT_NAME_OVERHEAD, 0);
    TVX_MOUNT_REQUEST head{static_cast<std::uint32_t>(request.size()), id, TVX_MOUNT_FORM_NAME};
    std::memcpy(request.data(), &head, sizeof(head));
    std::memcpy(request.data() + TVX_MOUNT_DATA_OFFSET, path.c_str(), path.size());
    return MountRequest(request);
}

NTSTATUS BusFixture::Unmount(std::uint32_t id) {
    return host_.DeviceControl(control_, IOCTL_TVX_UNMOUNT, &id, sizeof(id), 0).status;
}

NTSTATUS BusFixture::SetLetter(std::uint32_t id, std::uint8_t letter) {
    TVX_DRIVE_INFO info{};
    info.Length = sizeof(info);
    info.DriveId = id;
    info.DriveLetter = letter;
    return host_.DeviceControl(control_, IOCTL_TVX_SET_DRIVE_LETTER, &info, sizeof(info), 0).status;
}

PTVX_BUS_EXTENSION BusFixture::Bus() {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\tvxbus");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device)))
        return nullptr;
    auto* bus = static_cast<PTVX_BUS_EXTENSION>(device->DeviceExtension);
    ObDereferenceObject(file);
    return bus;
}

PTVX_DRIVE_EXTENSION BusFixture::DriveInSlot(std::uint32_t slot) {
    PTVX_BUS_EXTENSION bus = Bus();
    if (!bus || slot >= TVX_MAX_DRIVES)
        return nullptr;
    ExAcquireFastMutex(&bus->DriveListLock);
    PTVX_DRIVE_EXTENSION drive = bus->DriveTable[slot];
    if (drive && !drive->Present)
        drive = nullptr;
    ExReleaseFastMutex(&bus->DriveListLock);
    return drive;
}

bool BusFixture::ValueOf(const std::string& key, const std::string& name, RegistryValue* value) {
    return host_.RegQueryValue(key, name, value) == STATUS_SUCCESS;
}

bool BusFixture::KeyExists(const std::string& key) {
    std::vector<std::string> names;
    return host_.RegEnumKeys(key, &names) == STATUS_SUCCESS;
}
