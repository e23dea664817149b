// The raw disc reader on a tvxbus drive holding a 700 MB image, beside the same READ CD
// commands sent through the user-mode layer directly, in the same run: the device layer,
// the command set and the reader should add nothing to what the service costs.
//
// Both read every raw sector of the disc in runs of 27 sectors (the most a 64 KiB transfer
// holds); the reader is asked for 27 sectors at a time. Passes alternate which goes first;
// each figure is the best of its passes.
#include "BenchService.h"
#include "Cdc.h"
#include "OrvikRAWCD.h"
#include "disccore/TvxControl.h"
#include "user/PassThroughRecords.h"
#include "user/User.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace orvik::passthrough;

constexpr std::uint64_t kImageBytes = 700ull << 20;
constexpr std::uint32_t kRawSector = 2352;
constexpr std::uint32_t kRun = kCdcDirectMaxTransfer / kRawSector; // 27
constexpr int kPasses = 4;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A small ISO made by genisoimage, stretched with zeros to 700 MB; its sector count, or 0.
std::uint32_t MakeImage(const std::string& dir, const std::string& iso) {
    const std::string folder = dir + "/content";
    std::filesystem::create_directories(folder);
    std::FILE* f = std::fopen((folder + "/readme.txt").c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fputs("OrvikDisc capture benchmark\n", f);
    std::fclose(f);
    char* args[] = {const_cast<char*>("genisoimage"),  const_cast<char*>("-quiet"),
                    const_cast<char*>("-o"),           const_cast<char*>(iso.c_str()),
                    const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = -1;
    int status = 0;
    if (posix_spawnp(&pid, "genisoimage", nullptr, nullptr, args, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    std::filesystem::resize_file(iso, kImageBytes);
    return static_cast<std::uint32_t>(kImageBytes / 2048);
}

// Bytes per second of READ CD runs over the whole disc, each a direct pass-through request
// on the drive's own handle.
double UserLayerReadCd(HANDLE drive, std::uint32_t sectors) {
    std::vector<std::uint8_t> buffer(kRun * kRawSector);
    struct {
        ScsiPassThroughDirect record;
        std::uint8_t sense[24];
    } r;
    const auto start = Clock::now();
    for (std::uint32_t lba = 0; lba < sectors; lba += kRun) {
        const std::uint32_t n = sectors - lba < kRun ? sectors - lba : kRun;
        std::memset(&r, 0, sizeof(r));
        r.record.Length = sizeof(r.record);
        r.record.CdbLength = 12;
        r.record.DataIn = kPassThroughDataIn;
        r.record.DataTransferLength = n * kRawSector;
        r.record.DataBuffer = buffer.data();
        r.record.SenseInfoLength = 18;
        r.record.SenseInfoOffset = sizeof(r.record);
        r.record.TimeOutValue = 7200;
        const std::uint8_t cdb[12] = {0xBE,
                                      0,
                                      static_cast<std::uint8_t>(lba >> 24),
                                      static_cast<std::uint8_t>(lba >> 16),
                                      static_cast<std::uint8_t>(lba >> 8),
                                      static_cast<std::uint8_t>(lba),
                                      0,
                                      0,
                                      static_cast<std::uint8_t>(n),
                                      0xF8,
                                      0,
                                      0};
        std::memcpy(r.record.Cdb, cdb, sizeof(cdb));
        DWORD got = 0;
        if (!DeviceIoControl(drive, kIoctlScsiPassThroughDirect, &r, sizeof(r), &r, sizeof(r), &got,
                             nullptr) ||
            r.record.ScsiStatus != 0)
            return -1;
    }
    return double(sectors) * kRawSector / Seconds(start);
}

// Bytes per second of the raw disc reader over the whole disc.
double RawReader(_CDC_HANDLE1* device, std::uint32_t sectors) {
    OrvikRAWCD reader;
    if (!reader.OpenDevice(device, kCdcDirectMaxTransfer) ||
        reader.Size != std::uint64_t(sectors) * kRawSector)
        return -1;
    std::vector<std::uint8_t> buffer(kRun * kRawSector);
    std::uint64_t total = 0;
    const auto start = Clock::now();
    for (std::uint32_t n; (n = reader.Read(buffer.data(), 1, buffer.size())) > 0;)
        total += n;
    const double rate = double(total) / Seconds(start);
    return total == reader.Size && reader.UnreadableSectors().Count() == 0 ? rate : -1;
}

int Measure(const std::string& dir, const std::string& iso, std::uint32_t sectors) {
    const char letter = orvik::bench::MountThroughService(iso);
    if (letter == 0) {
        std::fprintf(stderr, "bench_capture: the image did not mount (see %s/tvxbus.log)\n",
                     dir.c_str());
        return 1;
    }
    cdcStartup();
    _Array<_CDC_CDROM_INFO> list;
    _CDC_HANDLE1* device = nullptr;
    if (cdcCopyDeviceList(list))
        for (std::size_t i = 0; i < list.Count(); ++i)
            if (cdcDevicePath(list[i].Handle) == std::string{letter, ':'})
                device = list[i].Handle;
    const std::string name = std::string("\\\\.\\") + letter + ":";
    HANDLE drive = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (letter == 0 || device == nullptr || drive == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "bench_capture: the drive did not open\n");
        return 1;
    }
    double direct = 0;
    double reader = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        // Every other pass the reader goes first, so that neither always follows the other.
        double d = 0;
        double r = 0;
        if (pass % 2 == 0) {
            d = UserLayerReadCd(drive, sectors);
            r = RawReader(device, sectors);
        } else {
            r = RawReader(device, sectors);
            d = UserLayerReadCd(drive, sectors);
        }
        if (d < 0 || r < 0) {
            std::fprintf(stderr, "bench_capture: a read failed\n");
            return 1;
        }
        direct = d > direct ? d : direct;
        reader = r > reader ? r : reader;
    }
    std::printf("raw disc reader, %u sectors (%.0f MB of raw sectors), %u per command:\n"
                "  OrvikRAWCD %.0f MB/s   READ CD through the user layer %.0f MB/s   "
                "ratio %.2f (target >= 0.90)\n",
                sectors, double(sectors) * kRawSector / 1e6, kRun, reader / 1e6, direct / 1e6,
                reader / direct);
    CloseHandle(drive);
    cdcShutdown();
    return 0;
}

} // namespace

int main() {
    char pattern[] = "/tmp/orvik-bench-capture-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string iso = dir + "/disc.iso";
    const std::uint32_t sectors = MakeImage(dir, iso);
    int code = 1;
    if (sectors == 0) {
        std::fprintf(stderr, "bench_capture: genisoimage failed\n");
    } else {
        const pid_t pid =
            orvik::bench::StartService(ORVIK_TVXBUS_BINARY, dir + "/state", dir + "/tvxbus.log");
        if (pid < 0) {
            std::fprintf(stderr, "bench_capture: tvxbus did not come up\n");
        } else {
            code = Measure(dir, iso, sectors);
            orvik::bench::StopService(pid);
        }
    }
    std::filesystem::remove_all(dir);
    return code;
}
