/*
 * Turns benchmark arguments into options, and those into an ISO that is ready to be measured.
 * ParseBenchIsoOptions comes first, since PrepareBenchIso works from the iso and megabytes fields
 * it fills. When iso is empty, PrepareBenchIso stores the new image's path there, so the caller
 * takes the path from the options and the folder from the return value. Removing the folder after
 * a successful return is left to the caller.
 */
#include "BenchIso.h"

#include "MixedIso.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace orvik::bench {

bool ParseBenchIsoOptions(const char* program, int argc, char** argv, int first,
                          BenchIsoOptions* options) {
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option without its value fails the i + 1 < argc test and ends in the usage branch, as
        // with a final "--mb". A repeated option keeps its last value.
        if (arg == "--iso" && i + 1 < argc)
            options->iso = argv[++i];
        else if (arg == "--mb" && i + 1 < argc)
            options->megabytes = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--rounds" && i + 1 < argc)
            options->rounds = std::atoi(argv[++i]);
        else if (arg == "--threads" && i + 1 < argc)
            options->threads = static_cast<unsigned>(std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--iso PATH] [--mb N] [--rounds N] [--threads N]\n",
                         program);
            return false;
        }
    }
    return true;
}

std::string PrepareBenchIso(const char* program, BenchIsoOptions* options) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/" +
                          program + "-XXXXXX";
    // mkdtemp rewrites the X's inside pattern, which is the folder's real name only from here on.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "%s: cannot make a scratch folder under %s\n", program,
                     pattern.c_str());
        return {};
    }
    const std::string dir = pattern;
    if (options->iso.empty()) {
        options->iso = dir + "/mixed.iso";
        std::printf("making a %llu MB mixed ISO with xorriso ...\n",
                    static_cast<unsigned long long>(options->megabytes));
        // The shift turns megabytes into bytes: 320 becomes 335,544,320.
        if (!MakeMixedIso(dir + "/work", options->iso, options->megabytes << 20)) {
            std::fprintf(stderr, "%s: xorriso failed\n", program);
            return {};
        }
        std::filesystem::remove_all(dir + "/work");
    }
    // Into the page cache, so that the first measured round does not pay for the disk.
    const std::string command = "cat '" + options->iso + "' >/dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot read %s\n", program, options->iso.c_str());
        return {};
    }
    return dir;
}

} // namespace orvik::bench
