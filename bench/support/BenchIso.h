// The mixed ISO the image benchmarks share: the command line that picks it (--iso PATH, or
// --mb N for a new one made with xorriso), the rounds and threads, and a scratch folder.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::bench {

struct BenchIsoOptions {
    std::string iso;          // empty: make one of megabytes MB in the scratch folder
    std::uint64_t megabytes = 320;
    int rounds = 3;
    unsigned threads = 1;
};

// Reads "[--iso PATH] [--mb N] [--rounds N] [--threads N]" from argv[first..]; on anything
// else prints the usage line under program's name and returns false.
[[nodiscard]] bool ParseBenchIsoOptions(const char* program, int argc, char** argv, int first,
                                        BenchIsoOptions* options);

// Makes a scratch folder under $TMPDIR (or /tmp) named after the program, and the mixed ISO
// in it when none was given; warms the page cache with the ISO. The folder, or "" after
// saying why on stderr.
[[nodiscard]] std::string PrepareBenchIso(const char* program, BenchIsoOptions* options);

} // namespace orvik::bench
