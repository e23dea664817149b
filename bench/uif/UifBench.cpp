// UIF encoder, expansion and verification speed against the command-line
// tools on the same files, measured in one run (best of --rounds):
//
//   encode, all hardware threads   >= 1.8x gzip -6        >= 0.9x pigz -6 -p <threads>
//   expansion of the whole image   >= 1.4x gzip -dc        (both to a file)
//   UifVerify of the UIF file      >= 0.9x md5sum
//
// The ISO is made by xorriso from a mixed folder (see tests/uif/MixedIso.h),
// or given with --iso PATH. Each measurement, ours included, runs as a
// process of its own. Files live in a folder under $TMPDIR (or /tmp),
// removed at the end.
//
//   bench_uif [--iso PATH] [--mb N] [--rounds N] [--threads N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchIso.h"
#include "OrvikUIFFile.h"
#include "UifConvert.h"
#include "UifWorkers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kPiece = 256 * 1024;

// Wall-clock seconds of one run; a failed run ends the program.
double Seconds(const char* what, const std::function<bool()>& run) {
    const auto start = Clock::now();
    if (!run()) {
        std::fprintf(stderr, "bench_uif: %s failed\n", what);
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::uint64_t SizeOf(const std::string& path) {
    std::error_code ec;
    return std::filesystem::file_size(path, ec);
}

bool Encode(const std::string& iso, const std::string& uif, unsigned threads) {
    OrvikFile source;
    OrvikFile target;
    if (!source.Open(iso.c_str(), "rb") || !target.Create(uif.c_str()))
        return false;
    ISO_COMPRESS_REQUEST request;
    UifInitRequest(&request);
    UifConvertOptions options;
    options.Threads = threads;
    return UifConvert(&source, &target, &request, options);
}

// Expands through OrvikUIFFile in 256 KiB pieces into a file, as the
// decompress tool does.
bool Expand(const std::string& uif, const std::string& output) {
    OrvikUIFFile file;
    if (!file.Open(uif.c_str(), "rb"))
        return false;
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<char> piece(kPiece);
    std::uint64_t total = 0;
    bool ok = true;
    for (std::uint32_t n; ok && (n = file.Read(piece.data(), kPiece)) > 0; total += n)
        ok = ::write(fd, piece.data(), n) == static_cast<ssize_t>(n);
    return ::close(fd) == 0 && ok && total == file.Size;
}

void Report(const char* what, double ours, double reference, double target) {
    const double ratio = reference / ours; // speed ratio: their time over ours
    std::printf("  %-44s %6.2fx (target >= %.2fx)  %s\n", what, ratio, target,
                ratio >= target ? "MET" : "MISSED");
}

} // namespace

// One measured operation in a process of its own, as the tools it is
// compared with run: bench_uif --run encode ISO UIF THREADS | expand UIF OUT |
// verify UIF.
int RunOne(int argc, char** argv) {
    const std::string what = argc > 2 ? argv[2] : "";
    bool ok = false;
    if (what == "encode" && argc == 6)
        ok = Encode(argv[3], argv[4], static_cast<unsigned>(std::atoi(argv[5])));
    else if (what == "expand" && argc == 5)
        ok = Expand(argv[3], argv[4]);
    else if (what == "verify" && argc == 4)
        ok = UifVerify(argv[3], nullptr, nullptr);
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--run")
        return RunOne(argc, argv);
    orvik::bench::BenchIsoOptions options;
    options.threads = UifHardwareThreads();
    if (!orvik::bench::ParseBenchIsoOptions("bench_uif", argc, argv, 1, &options))
        return 2;
    const std::string dir = orvik::bench::PrepareBenchIso("bench_uif", &options);
    if (dir.empty())
        return 1;
    const std::string& iso = options.iso;
    const int rounds = options.rounds;
    const unsigned threads = options.threads;
    const std::string q = "'";
    const std::uint64_t isoBytes = SizeOf(iso);
    const double mb = static_cast<double>(isoBytes) / 1e6;
    std::printf("ISO %.1f MB, %u hardware threads, best of %d\n", mb, threads, rounds);

    // Every round runs every measurement once, so that load from elsewhere
    // falls on ours and the references alike; the best of each is kept.
    const std::string uif1 = dir + "/one.uif";
    const std::string uifN = dir + "/all.uif";
    const std::string gz = dir + "/mixed.iso.gz";
    const std::string pz = dir + "/mixed.iso.pigz.gz";
    const std::string out = dir + "/expanded.iso";
    const std::string pigzCommand = "pigz -6 -p " + std::to_string(threads);
    // Ours run as processes of their own too, so that both sides pay for
    // starting and are scheduled alike.
    const std::string self =
        q + std::filesystem::read_symlink("/proc/self/exe").string() + q + " --run";
    struct Measure {
        const char* what;
        std::function<bool()> run;
        double best;
    } measures[] = {
        {"encode, 1 thread",
         [&] { return Shell(self + " encode " + q + iso + q + " " + q + uif1 + q + " 1"); }, 1e300},
        {"encode",
         [&] {
             return Shell(self + " encode " + q + iso + q + " " + q + uifN + q + " " +
                          std::to_string(threads));
         },
         1e300},
        {"gzip -6", [&] { return Shell("gzip -6 -c " + q + iso + q + " > " + q + gz + q); }, 1e300},
        {"pigz", [&] { return Shell(pigzCommand + " -c " + q + iso + q + " > " + q + pz + q); },
         1e300},
        {"expansion", [&] { return Shell(self + " expand " + q + uifN + q + " " + q + out + q); },
         1e300},
        {"gzip -dc", [&] { return Shell("gzip -dc " + q + gz + q + " > " + q + out + q); }, 1e300},
        {"UifVerify", [&] { return Shell(self + " verify " + q + uifN + q); }, 1e300},
        {"md5sum", [&] { return Shell("md5sum " + q + uifN + q + " >/dev/null"); }, 1e300},
    };
    for (int round = 0; round < rounds; ++round) {
        for (Measure& m : measures)
            m.best = std::min(m.best, Seconds(m.what, m.run));
    }
    if (!Shell("cmp -s " + q + uif1 + q + " " + q + uifN + q)) {
        std::fprintf(stderr, "bench_uif: 1-thread and %u-thread outputs differ\n", threads);
        return 1;
    }
    if (!Expand(uifN, out) || !Shell("cmp -s " + q + iso + q + " " + q + out + q)) {
        std::fprintf(stderr, "bench_uif: the expanded image differs from the ISO\n");
        return 1;
    }
    const double encode1 = measures[0].best;
    const double encodeN = measures[1].best;
    const double gzip = measures[2].best;
    const double pigz = measures[3].best;
    const double expand = measures[4].best;
    const double gunzip = measures[5].best;
    const double verify = measures[6].best;
    const double md5sum = measures[7].best;

    const double uifMb = static_cast<double>(SizeOf(uifN)) / 1e6;
    std::printf("UIF %.1f MB (%.1f%% of the ISO), gzip -6 %.1f MB\n", uifMb, 100 * uifMb / mb,
                static_cast<double>(SizeOf(gz)) / 1e6);
    std::printf("  encode, 1 thread          %8.1f MB/s\n", mb / encode1);
    std::printf("  encode, %2u threads        %8.1f MB/s\n", threads, mb / encodeN);
    std::printf("  gzip -6                   %8.1f MB/s\n", mb / gzip);
    std::printf("  %-25s %8.1f MB/s\n", pigzCommand.c_str(), mb / pigz);
    std::printf("  UIF expansion to a file   %8.1f MB/s\n", mb / expand);
    std::printf("  gzip -dc to a file        %8.1f MB/s\n", mb / gunzip);
    std::printf("  UifVerify                 %8.1f MB/s\n", uifMb / verify);
    std::printf("  md5sum                    %8.1f MB/s\n", uifMb / md5sum);
    Report("encode (all threads) vs gzip -6", encodeN, gzip, 1.8);
    Report(("encode (all threads) vs " + pigzCommand).c_str(), encodeN, pigz, 0.9);
    Report("expansion vs gzip -dc", expand, gunzip, 1.4);
    Report("UifVerify vs md5sum", verify, md5sum, 0.9);

    std::filesystem::remove_all(dir);
    return 0;
}
