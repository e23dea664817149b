#include "FuzzCommon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fuzz_control {

namespace {

const char16_t kBusName[] = u"\\Device\\TvxBus0";
const char16_t kLinkName[] = u"\\DosDevices\\tvxbus";
PTVX_BUS_EXTENSION g_bus = nullptr;

NTSTATUS AddBus(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(kBusName);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(TVX_BUS_EXTENSION), &name, FILE_DEVICE_BUS_EXTENDER,
                       FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, physical);
    g_bus = (PTVX_BUS_EXTENSION)device->DeviceExtension;
    TvxInitBusExtension(g_bus, device, physical, lower);
    UNICODE_STRING link = RTL_CONSTANT_STRING(kLinkName);
    status = IoCreateSymbolicLink(&link, &name);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    TvxInstallControlHandlers();
    TvxDispatchHooks.AddDevice = AddBus;
    return DriverEntry(driver, path);
}

void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(std::string(kFileDir) + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Image files: a plain 2048-byte image with a volume descriptor at sector 16, a raw
// 2352-byte one, and sector data for layouts.
void WriteFiles() {
    std::filesystem::create_directories(kFileDir);
    std::vector<std::uint8_t> iso(24 * 2048);
    for (std::size_t i = 0; i < iso.size(); i++)
        iso[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    iso[16 * 2048] = 1;
    std::memcpy(&iso[16 * 2048 + 1], "CD001", 5);
    iso[16 * 2048 + 6] = 1;
    iso[17 * 2048] = 255;
    std::memcpy(&iso[17 * 2048 + 1], "CD001", 5);
    iso[17 * 2048 + 6] = 1;
    Write("disc.iso", iso);
    std::vector<std::uint8_t> raw(24 * 2352, 0);
    for (std::size_t s = 0; s < 24; s++) {
        std::memcpy(&raw[s * 2352 + 16], &iso[s * 2048], 2048);
        raw[s * 2352 + 15] = 1;
    }
    Write("disc.bin", raw);
    Write("data.bin", std::vector<std::uint8_t>(iso.begin(), iso.begin() + 20 * 2352 / 2));
}

} // namespace

bool PathsStayInside(const std::uint8_t* data, std::size_t size) {
    const std::size_t dirLength = std::strlen(kFileDir);
    for (std::size_t i = 0; i < size; i++) {
        if (data[i] == '.' && i + 1 < size && data[i + 1] == '.')
            return false;
        if (data[i] != '/')
            continue;
        if (size - i < dirLength || std::memcmp(data + i, kFileDir, dirLength) != 0)
            return false;
        i += dirLength - 1;
    }
    return true;
}

Driver& TheDriver() {
    static Driver* d = [] {
        auto* driver = new Driver;
        WriteFiles();
        char pattern[] = "/tmp/tvxfuzz-state-XXXXXX";
        if (!mkdtemp(pattern))
            abort();
        orvik::kernel::KernelConfig config;
        config.stateDir = pattern;
        std::string error;
        if (driver->host.Start(config, &error) != STATUS_SUCCESS ||
            driver->host.LoadDriver(Entry, "tvxbus") != STATUS_SUCCESS ||
            driver->host.Open("\\\\.\\tvxbus", &driver->handle) != STATUS_SUCCESS) {
            std::fprintf(stderr, "fuzz: cannot start the driver: %s\n", error.c_str());
            abort();
        }
        driver->host.WaitForPnpIdle();
        driver->bus = g_bus;
        return driver;
    }();
    return *d;
}

void ReapRemovedDrives(Driver& d) {
    PTVX_BUS_EXTENSION bus = d.bus;
    PLIST_ENTRY e = bus->DriveList.Flink;
    while (e != &bus->DriveList) {
        auto* drive = CONTAINING_RECORD(e, TVX_DRIVE_EXTENSION, Link);
        e = e->Flink;
        if (drive->Present)
            continue;
        RemoveEntryList(&drive->Link);
        for (auto& slot : bus->DriveTable)
            if (slot == drive)
                slot = nullptr;
        ReplaceImage(drive, nullptr);
        IoDeleteDevice(drive->Self);
    }
}

} // namespace fuzz_control
