// orvikctl capture as a user runs it, from a tvxbus drive holding a 700 MB ISO, beside what
// it cannot do faster, measured in the same run:
//   orvikctl capture --format iso  >= 0.8x reading the same sectors with cdcRead10 through
//                                        the device layer (writing the file adds little)
//   orvikctl capture --format uif  >= 0.8x orvikctl compress of the ISO file itself
// The ISO holds real files (xorriso, text and random data) unless --iso names one. A plain copy of
// the ISO file is shown beside them. Each figure is the best of its rounds; the order of the pair
// alternates between rounds.
#include "BenchService.h"
#include "Cdc.h"
#include "CdcCommands.h"
#include "BenchIso.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kUser = 2048;
constexpr std::uint32_t kRun = kCdcDirectMaxTransfer / kUser; // 32 sectors a command

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Q(const std::string& path) {
    return "'" + path + "'";
}

// Seconds a shell command takes; negative when it fails.
double Timed(const std::string& command) {
    const auto start = Clock::now();
    return std::system(command.c_str()) == 0 ? Since(start) : -1;
}

// Seconds to read every sector of the drive with READ(10) through the device layer, the
// layer started and shut down inside the measure as the capture's own process does.
double ReadThroughLayer(char letter, std::uint32_t sectors) {
    const auto start = Clock::now();
    cdcStartup();
    _Array<_CDC_CDROM_INFO> list;
    _CDC_HANDLE1* device = nullptr;
    if (cdcCopyDeviceList(list))
        for (std::size_t i = 0; i < list.Count(); ++i)
            if (cdcDevicePath(list[i].Handle) == std::string{letter, ':'})
                device = list[i].Handle;
    std::vector<std::uint8_t> buffer(std::size_t{kRun} * kUser);
    bool ok = device != nullptr;
    for (std::uint32_t lba = 0; ok && lba < sectors; lba += kRun) {
        const std::uint32_t n = std::min(kRun, sectors - lba);
        ok = cdcRead10(device, lba, n, buffer.data(), n * kUser);
    }
    cdcShutdown();
    return ok ? Since(start) : -1;
}

struct Pair {
    const char* what;
    double ours = 1e300;
    double reference = 1e300;
    double target;
};

void Report(const Pair& p, double megabytes) {
    const double ratio = p.reference / p.ours;
    std::printf("  %-46s %7.1f MB/s vs %7.1f MB/s  ratio %.2f (target >= %.2f)  %s\n", p.what,
                megabytes / p.ours, megabytes / p.reference, ratio, p.target,
                ratio >= p.target ? "MET" : "MISSED");
}

int Measure(const std::string& dir, const std::string& iso, int rounds) {
    const char letter = orvik::bench::MountThroughService(iso);
    if (letter == 0) {
        std::fprintf(stderr, "bench_capture_cli: the image did not mount\n");
        return 1;
    }
    const std::uint64_t bytes = std::filesystem::file_size(iso);
    const std::uint32_t sectors = static_cast<std::uint32_t>(bytes / kUser);
    const double mb = double(bytes) / 1e6;
    const std::string ctl = Q(ORVIK_ORVIKCTL_BINARY);
    const std::string drive = std::string{letter, ':'};
    const std::string captureIso =
        ctl + " capture " + drive + " -o " + Q(dir + "/out.iso") + " >/dev/null";
    const std::string captureUif =
        ctl + " capture " + drive + " -o " + Q(dir + "/out.uif") + " --format uif >/dev/null";
    const std::string compress =
        ctl + " compress " + Q(iso) + " -o " + Q(dir + "/file.uif") + " >/dev/null";
    Pair isoPair{"capture --format iso vs cdcRead10", 1e300, 1e300, 0.8};
    Pair uifPair{"capture --format uif vs compress of the file", 1e300, 1e300, 0.8};
    auto keep = [](double seconds, double& best, const char* what) {
        if (seconds < 0) {
            std::fprintf(stderr, "bench_capture_cli: %s failed\n", what);
            std::exit(1);
        }
        best = std::min(best, seconds);
    };
    for (int round = 0; round < rounds; ++round) {
        const bool oursFirst = round % 2 == 1;
        if (oursFirst)
            keep(Timed(captureIso), isoPair.ours, "capture --format iso");
        keep(ReadThroughLayer(letter, sectors), isoPair.reference, "reading with cdcRead10");
        if (!oursFirst)
            keep(Timed(captureIso), isoPair.ours, "capture --format iso");
        if (oursFirst)
            keep(Timed(captureUif), uifPair.ours, "capture --format uif");
        keep(Timed(compress), uifPair.reference, "compress");
        if (!oursFirst)
            keep(Timed(captureUif), uifPair.ours, "capture --format uif");
    }
    if (std::system(("cmp -s " + Q(iso) + " " + Q(dir + "/out.iso")).c_str()) != 0) {
        std::fprintf(stderr, "bench_capture_cli: the captured ISO differs from the image\n");
        return 1;
    }
    std::printf("ISO %.1f MB (%u sectors), drive %s, best of %d; UIF from the drive %.1f MB, "
                "from the file %.1f MB\n",
                mb, sectors, drive.c_str(), rounds,
                double(std::filesystem::file_size(dir + "/out.uif")) / 1e6,
                double(std::filesystem::file_size(dir + "/file.uif")) / 1e6);
    Report(isoPair, mb);
    Report(uifPair, mb);
    // What writing the file alone costs on this machine, for reading the first ratio.
    double copy = 1e300;
    for (int round = 0; round < rounds; ++round)
        keep(Timed("cp " + Q(iso) + " " + Q(dir + "/copy.iso")), copy, "cp");
    std::printf("  %-46s %7.1f MB/s\n", "for scale: cp of the ISO file", mb / copy);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    orvik::bench::BenchIsoOptions options;
    options.megabytes = 700;
    if (!orvik::bench::ParseBenchIsoOptions("bench_capture_cli", argc, argv, 1, &options))
        return 2;
    const std::string dir = orvik::bench::PrepareBenchIso("bench_capture_cli", &options);
    if (dir.empty())
        return 1;
    const std::string& iso = options.iso;
    const int rounds = std::max(1, options.rounds);
    int code = 1;
    const pid_t pid =
        orvik::bench::StartService(ORVIK_TVXBUS_BINARY, dir + "/state", dir + "/tvxbus.log");
    if (pid < 0) {
        std::fprintf(stderr, "bench_capture_cli: tvxbus did not come up\n");
    } else {
        code = Measure(dir, iso, rounds);
        orvik::bench::StopService(pid);
    }
    std::filesystem::remove_all(dir);
    return code;
}
