// Sequential reading speed of the sector image readers against plain read()
// of the same file, in 256 KiB pieces, from the page cache.
//
//   OrvikISOFile on a 700 MB 2048-byte image: target >= 0.9x read()
//   OrvikCIFFile on a 2352-byte image of the same data: target >= 0.5x read()
//   OrvikBINFile on that 2352-byte image: shown for comparison, no target
//
// The files are made under $TMPDIR (or /tmp) and deleted at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "OrvikBINFile.h"
#include "OrvikCIFFile.h"
#include "OrvikISOFile.h"

namespace {

constexpr std::uint32_t kPiece = 256 * 1024;
constexpr std::uint64_t kImageBytes = 700ull * 1000 * 1000;
constexpr std::uint32_t kSectors = static_cast<std::uint32_t>(kImageBytes / 2048);
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

void PutDescriptor(std::uint8_t* at, std::uint8_t type) {
    at[0] = type;
    std::memcpy(at + 1, "CD001", 5);
    at[6] = 1;
}

// Writes an image of kSectors sectors of `stride` bytes with the user data
// at `dataInSector`; false on a write error.
bool MakeImage(const std::string& path, std::uint32_t stride, std::uint32_t dataInSector) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    constexpr std::uint32_t kBatch = 512;
    std::vector<std::uint8_t> batch(std::size_t{kBatch} * stride);
    bool ok = true;
    for (std::uint32_t first = 0; first < kSectors && ok; first += kBatch) {
        std::uint32_t count = kSectors - first < kBatch ? kSectors - first : kBatch;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t* sector = &batch[std::size_t{i} * stride];
            std::memset(sector, 0xEE, stride);
            std::uint8_t* data = sector + dataInSector;
            for (std::uint32_t b = 0; b < 2048; b += 4)
                std::memcpy(data + b, &b, 4);
            std::uint32_t s = first + i;
            std::memcpy(data, &s, 4);
            if (s == 16)
                PutDescriptor(data, 1);
            if (s == 17)
                PutDescriptor(data, 255);
        }
        std::size_t bytes = std::size_t{count} * stride;
        ok = ::write(fd, batch.data(), bytes) == static_cast<ssize_t>(bytes);
    }
    return ::close(fd) == 0 && ok;
}

// Seconds to read the whole file with read(); returns bytes through total.
double TimePlainRead(const std::string& path, std::uint64_t& total) {
    std::vector<std::uint8_t> buffer(kPiece);
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY);
    total = 0;
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buffer.data(), kPiece)) > 0)
        total += static_cast<std::uint64_t>(n);
    if (fd >= 0)
        ::close(fd);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to open the image and read its whole stream.
template <class T> double TimeImageRead(const std::string& path, std::uint64_t& total) {
    std::vector<std::uint8_t> buffer(kPiece);
    auto start = Clock::now();
    T image;
    total = 0;
    if (image.Open(path.c_str(), "rb")) {
        std::uint32_t n;
        while ((n = image.Read(buffer.data(), kPiece)) > 0)
            total += n;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Result {
    double plain = 1e9;
    double image = 1e9;
};

template <class T> Result Measure(const std::string& path, std::uint64_t expectStream) {
    Result best;
    for (int round = 0; round < kRounds; ++round) {
        std::uint64_t plainBytes = 0;
        std::uint64_t streamBytes = 0;
        double p = TimePlainRead(path, plainBytes);
        double i = TimeImageRead<T>(path, streamBytes);
        if (streamBytes != expectStream) {
            std::fprintf(stderr, "bench_imagelib: %s gave %llu stream bytes, expected %llu\n",
                         path.c_str(), static_cast<unsigned long long>(streamBytes),
                         static_cast<unsigned long long>(expectStream));
            std::exit(2);
        }
        if (p < best.plain)
            best.plain = p;
        if (i < best.image)
            best.image = i;
    }
    return best;
}

void Report(const char* name, const Result& r, double fileMb, double target) {
    const double ratio = r.plain / r.image;
    std::printf("%-34s read() %7.1f MB/s  reader %7.1f MB/s  ratio %.2fx", name, fileMb / r.plain,
                fileMb / r.image, ratio);
    if (target > 0)
        std::printf(" (target >= %.1fx) %s", target, ratio >= target ? "ok" : "BELOW TARGET");
    std::printf("\n");
}

} // namespace

int main() {
    const char* base = std::getenv("TMPDIR");
    const std::string dir = base != nullptr && base[0] != 0 ? base : "/tmp";
    const std::string iso = dir + "/orvik-bench-" + std::to_string(::getpid()) + ".iso";
    const std::string raw = dir + "/orvik-bench-" + std::to_string(::getpid()) + ".img";
    int status = 0;
    if (!MakeImage(iso, 2048, 0) || !MakeImage(raw, 2352, 16)) {
        std::fprintf(stderr, "bench_imagelib: cannot write the images under %s\n", dir.c_str());
        status = 2;
    } else {
        const std::uint64_t stream = std::uint64_t{kSectors} * 2048;
        Result isoResult = Measure<OrvikISOFile>(iso, stream);
        Result cifResult = Measure<OrvikCIFFile>(raw, stream);
        Result binResult = Measure<OrvikBINFile>(raw, stream);
        std::printf("best of %d rounds, %u KiB pieces, files in the page cache\n", kRounds,
                    kPiece / 1024);
        Report("OrvikISOFile, 700 MB 2048-byte", isoResult, kImageBytes / 1e6, 0.9);
        Report("OrvikCIFFile, 2352-byte", cifResult, kSectors * 2352.0 / 1e6, 0.5);
        Report("OrvikBINFile, 2352-byte", binResult, kSectors * 2352.0 / 1e6, 0.0);
    }
    ::unlink(iso.c_str());
    ::unlink(raw.c_str());
    return status;
}
