// orvikctl compress and decompress as a user runs them, beside the parallel gzip a tool
// user compares them with, on the same ISO in the same run (best of --rounds):
//
//   orvikctl compress --threads N         >= 0.9x pigz -p N
//   orvikctl decompress (MD5 check incl.) >= 0.5x pigz -dc       (both to a file)
//
// The ISO is the mixed image of bench_uif (tests/uif/MixedIso.h), or --iso PATH.
//
//   bench_tools [--iso PATH] [--mb N] [--rounds N] [--threads N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "BenchIso.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

double Seconds(const std::string& what, const std::string& command) {
    const auto start = Clock::now();
    if (!Shell(command)) {
        std::fprintf(stderr, "bench_tools: %s failed\n", what.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Q(const std::string& path) {
    return "'" + path + "'";
}

} // namespace

int main(int argc, char** argv) {
    orvik::bench::BenchIsoOptions options;
    options.threads = std::max(1u, std::thread::hardware_concurrency());
    if (!orvik::bench::ParseBenchIsoOptions("bench_tools", argc, argv, 1, &options))
        return 2;
    const std::string dir = orvik::bench::PrepareBenchIso("bench_tools", &options);
    if (dir.empty())
        return 1;
    const std::string& iso = options.iso;
    const int rounds = options.rounds;
    const unsigned threads = options.threads;
    const double mb = static_cast<double>(std::filesystem::file_size(iso)) / 1e6;
    std::printf("ISO %.1f MB, %u threads, best of %d\n", mb, threads, rounds);

    const std::string ctl = Q(ORVIK_ORVIKCTL_BINARY);
    const std::string uif = dir + "/disc.uif";
    const std::string gz = dir + "/disc.iso.gz";
    const std::string n = std::to_string(threads);
    struct Measure {
        std::string what;
        std::string command;
        double best = 1e300;
    } measures[] = {
        {"orvikctl compress",
         ctl + " compress " + Q(iso) + " -o " + Q(uif) + " --threads " + n + " >/dev/null"},
        {"pigz -p " + n, "pigz -6 -p " + n + " -c " + Q(iso) + " > " + Q(gz)},
        {"orvikctl decompress",
         ctl + " decompress " + Q(uif) + " -o " + Q(dir + "/out.iso") + " >/dev/null"},
        {"pigz -dc", "pigz -dc " + Q(gz) + " > " + Q(dir + "/out2.iso")},
    };
    for (int round = 0; round < rounds; ++round)
        for (Measure& m : measures)
            m.best = std::min(m.best, Seconds(m.what, m.command));
    if (!Shell("cmp -s " + Q(iso) + " " + Q(dir + "/out.iso"))) {
        std::fprintf(stderr, "bench_tools: the decompressed image differs from the ISO\n");
        return 1;
    }
    std::printf("UIF %.1f MB, gzip stream %.1f MB\n",
                static_cast<double>(std::filesystem::file_size(uif)) / 1e6,
                static_cast<double>(std::filesystem::file_size(gz)) / 1e6);
    for (const Measure& m : measures)
        std::printf("  %-26s %8.1f MB/s\n", m.what.c_str(), mb / m.best);
    const auto report = [](const char* what, double ours, double reference, double target) {
        const double ratio = reference / ours;
        std::printf("  %-40s %6.2fx (target >= %.2fx)  %s\n", what, ratio, target,
                    ratio >= target ? "MET" : "MISSED");
    };
    report("orvikctl compress vs pigz", measures[0].best, measures[1].best, 0.9);
    report("orvikctl decompress vs pigz -dc", measures[2].best, measures[3].best, 0.5);
    std::filesystem::remove_all(dir);
    return 0;
}
