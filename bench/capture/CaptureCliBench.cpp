// orvikctl capture as a user runs it, from a tvxbus drive holding a 700 MB ISO, beside what
// it cannot do faster, measured in the same run:
//   orvikctl capture --format iso  >= 0.8x reading the same sectors with cdcRead10 through
//                                        the device layer
//   orvikctl capture --format uif  >= 0.8x orvikctl compress of the ISO file itself
// The ISO holds real files (xorriso, text and random data) unless --iso names one. The
// reading is timed as a process of its own (this program again), started and ended like
// the capture, with the capture's transfer of 32 sectors a command. Every timed command
// writes a file that does not exist yet (a file written over pays for freeing the old one),
// and starts after the writes of the one before are on disk. Beside the first pair: the
// same reading that also writes each step to a file, what any capture has to do at least,
// and a plain copy of the ISO file. Each figure is the best of its rounds; the order of
// the pairs alternates between rounds.
#include "BenchService.h"
#include "Cdc.h"
#include "CdcCommands.h"
#include "BenchIso.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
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

// Seconds a shell command takes; negative when it fails. The file it writes is removed and
// every write before it is flushed first, outside the measure.
double Timed(const std::string& command, const std::string& writes) {
    std::error_code ignored;
    if (!writes.empty())
        std::filesystem::remove(writes, ignored);
    ::sync();
    const auto start = Clock::now();
    return std::system(command.c_str()) == 0 ? Since(start) : -1;
}

// The reading process: every sector of the drive with READ(10) through the device layer,
// the layer started and shut down as the capture's own process does; each step also
// written to output when one is named. Exit status 0 when every read and write succeeded.
int ReadThroughLayer(const std::string& drive, std::uint32_t sectors, const char* output) {
    cdcStartup();
    _Array<_CDC_CDROM_INFO> list;
    _CDC_HANDLE1* device = nullptr;
    if (cdcCopyDeviceList(list))
        for (std::size_t i = 0; i < list.Count(); ++i)
            if (cdcDevicePath(list[i].Handle) == drive)
                device = list[i].Handle;
    const int fd = output != nullptr ? ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    std::vector<std::uint8_t> buffer(std::size_t{kRun} * kUser);
    bool ok = device != nullptr && (output == nullptr || fd >= 0);
    for (std::uint32_t lba = 0; ok && lba < sectors; lba += kRun) {
        const std::uint32_t n = std::min(kRun, sectors - lba);
        ok = cdcRead10(device, lba, n, buffer.data(), n * kUser) &&
             (fd < 0 || ::write(fd, buffer.data(), n * kUser) == ssize_t{n} * kUser);
    }
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    cdcShutdown();
    return ok ? 0 : 1;
}

struct Pair {
    const char* what;
    double ours = 1e300;
    double reference = 1e300;
    double target;
};

void Report(const Pair& p, double megabytes) {
    const double ratio = p.reference / p.ours;
    std::printf("  %-46s %7.1f MB/s vs %7.1f MB/s  ratio %.2f", p.what, megabytes / p.ours,
                megabytes / p.reference, ratio);
    if (p.target > 0)
        std::printf(" (target >= %.2f)  %s", p.target, ratio >= p.target ? "MET" : "MISSED");
    std::printf("\n");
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
    const std::string self = Q(std::filesystem::read_symlink("/proc/self/exe").string());
    const std::string outIso = dir + "/out.iso";
    const std::string outUif = dir + "/out.uif";
    const std::string fileUif = dir + "/file.uif";
    const std::string readIso = dir + "/read.iso";
    const std::string captureIso = ctl + " capture " + drive + " -o " + Q(outIso) + " >/dev/null";
    const std::string captureUif =
        ctl + " capture " + drive + " -o " + Q(outUif) + " --format uif >/dev/null";
    const std::string compress = ctl + " compress " + Q(iso) + " -o " + Q(fileUif) + " >/dev/null";
    const std::string read = self + " --read " + drive + " " + std::to_string(sectors);
    const std::string readWrite = read + " " + Q(readIso);
    Pair isoPair{"capture --format iso vs cdcRead10", 1e300, 1e300, 0.8};
    Pair uifPair{"capture --format uif vs compress of the file", 1e300, 1e300, 0.8};
    Pair floorPair{"capture --format iso vs cdcRead10 + write", 1e300, 1e300, 0};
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
            keep(Timed(captureIso, outIso), isoPair.ours, "capture --format iso");
        keep(Timed(read, ""), isoPair.reference, "reading with cdcRead10");
        keep(Timed(readWrite, readIso), floorPair.reference, "reading and writing");
        if (!oursFirst)
            keep(Timed(captureIso, outIso), isoPair.ours, "capture --format iso");
        if (oursFirst)
            keep(Timed(captureUif, outUif), uifPair.ours, "capture --format uif");
        keep(Timed(compress, fileUif), uifPair.reference, "compress");
        if (!oursFirst)
            keep(Timed(captureUif, outUif), uifPair.ours, "capture --format uif");
    }
    floorPair.ours = isoPair.ours;
    for (const std::string& copy : {outIso, readIso})
        if (std::system(("cmp -s " + Q(iso) + " " + Q(copy)).c_str()) != 0) {
            std::fprintf(stderr, "bench_capture_cli: %s differs from the image\n", copy.c_str());
            return 1;
        }
    std::printf("ISO %.1f MB (%u sectors), drive %s, best of %d; UIF from the drive %.1f MB, "
                "from the file %.1f MB\n",
                mb, sectors, drive.c_str(), rounds,
                double(std::filesystem::file_size(outUif)) / 1e6,
                double(std::filesystem::file_size(fileUif)) / 1e6);
    Report(isoPair, mb);
    Report(uifPair, mb);
    // What the capture cannot avoid on this machine, for reading the first ratio: the same
    // reads with each step written to a file, and a copy of the ISO file.
    Report(floorPair, mb);
    double copy = 1e300;
    for (int round = 0; round < rounds; ++round)
        keep(Timed("cp " + Q(iso) + " " + Q(dir + "/copy.iso"), dir + "/copy.iso"), copy, "cp");
    std::printf("  %-46s %7.1f MB/s\n", "for scale: cp of the ISO file", mb / copy);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The reading process the measure starts: --read DRIVE SECTORS [OUTPUT].
    if (argc >= 4 && std::strcmp(argv[1], "--read") == 0)
        return ReadThroughLayer(argv[2],
                                static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                                argc >= 5 ? argv[4] : nullptr);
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
