// Costs of going through the service, each beside a reference measured in the same run:
//   1. a 16-byte device-control round trip (DeviceIoControl -> socket -> service thread ->
//      kernel layer -> driver and back) against a 16-byte request/reply between two
//      processes on a bare Unix socket;
//   2. sequential 64 KiB reads of a 64 MiB image through the service (ReadFile on the
//      drive, and direct pass-through READ(10) of 32 sectors) against pread() of the
//      same file: on the test driver's drive, and on a tvxbus drive with the image
//      mounted (the tvxbus program, when it is built).
#include "BenchService.h"
#include "TestDriver.h"
#include "user/User.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Shared by both round-trip measurements, so their averages are taken over the same number of
// trips.
constexpr int kRoundTrips = 20000;
constexpr size_t kImageSize = 64u << 20;
// Must divide the size being read, because a short last chunk counts as a failure in all three
// rate functions. It must also be a multiple of 2048 for READ(10): 65,536 / 2048 = 32 sectors. A
// 64 MiB image takes 1024 chunks per pass.
constexpr size_t kChunk = 64u << 10;
constexpr int kPasses = 4;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A stream socket keeps no message boundaries, so one call may move fewer than n bytes; the loop
// goes on from where the last call stopped. End of stream (read returns 0) gives false just as an
// error does, and that is what ends the echoing child's loop.
bool ExactIo(bool write, int fd, void* p, size_t n) {
    uint8_t* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t done = write ? ::write(fd, b, n) : ::read(fd, b, n);
        if (done <= 0)
            return false;
        b += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// Round trips of 16 bytes to a child process that echoes them; seconds per trip.
double BareSocketRoundTrip() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return -1;
    // Each side closes the end it does not use. The child leaves its loop when read reports end of
    // stream, which needs every copy of fds[0] closed; a copy left open in the child would keep
    // the waitpid below waiting for ever. _exit skips the exit handlers and stdio buffers
    // inherited from the parent.
    pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        uint8_t buffer[16];
        while (ExactIo(false, fds[1], buffer, sizeof(buffer)) &&
               ExactIo(true, fds[1], buffer, sizeof(buffer))) {
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    uint8_t buffer[16] = {1};
    auto start = Clock::now();
    // The next request goes out only after the whole reply is in, so this measures latency and not
    // throughput.
    for (int i = 0; i < kRoundTrips; i++)
        if (!ExactIo(true, fds[0], buffer, sizeof(buffer)) ||
            !ExactIo(false, fds[0], buffer, sizeof(buffer)))
            return -1;
    // Taken before the close and the waitpid, so that ending the child is not part of the time.
    double s = Seconds(start) / kRoundTrips;
    ::close(fds[0]);
    waitpid(child, nullptr, 0);
    return s;
}

// The counterpart of BareSocketRoundTrip: average seconds per trip, or -1 as soon as a request
// fails or returns other than 16 bytes.
double ServiceRoundTrip(HANDLE control) {
    uint8_t in[16] = {1}, out[16];
    DWORD got = 0;
    auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; i++)
        if (!DeviceIoControl(control, IOCTL_TEST_ECHO, in, 16, out, 16, &got, nullptr) || got != 16)
            return -1;
    return Seconds(start) / kRoundTrips;
}

// Bytes per second of sequential chunked reads.
double PreadRate(const std::string& path, size_t imageSize) {
    // A failed open gives -1 as well, through the first pread on the bad descriptor.
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(kChunk);
    auto start = Clock::now();
    for (int pass = 0; pass < kPasses; pass++)
        for (size_t at = 0; at < imageSize; at += kChunk)
            if (::pread(fd, buffer.data(), kChunk, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(kChunk))
                return -1;
    double s = Seconds(start);
    ::close(fd);
    return static_cast<double>(imageSize) * kPasses / s;
}

double ReadFileRate(HANDLE drive, size_t imageSize) {
    std::vector<uint8_t> buffer(kChunk);
    auto start = Clock::now();
    for (int pass = 0; pass < kPasses; pass++) {
        for (size_t at = 0; at < imageSize; at += kChunk) {
            // The offset travels with each read, so every pass starts again at 0 without moving a
            // file pointer. OffsetHigh stays zero, which is enough for positions below 4 GiB.
            OVERLAPPED o{};
            o.Offset = static_cast<DWORD>(at);
            DWORD got = 0;
            if (!ReadFile(drive, buffer.data(), kChunk, &got, &o) || got != kChunk)
                return -1;
        }
    }
    return static_cast<double>(imageSize) * kPasses / Seconds(start);
}

double PassThroughRate(HANDLE drive, size_t imageSize) {
    std::vector<uint8_t> buffer(kChunk);
    // The sense bytes sit directly behind the record because SenseInfoOffset counts from the start
    // of the buffer; sizeof(r.record) is therefore the offset of sense.
    struct {
        SCSI_PASS_THROUGH_DIRECT record;
        uint8_t sense[32];
    } r;
    auto start = Clock::now();
    for (int pass = 0; pass < kPasses; pass++) {
        for (size_t at = 0; at < imageSize; at += kChunk) {
            // The same buffer is input and output, so it is rebuilt for each request. Clearing it
            // also zeroes the CDB bytes that are not set below, among them the high byte of the
            // transfer length.
            std::memset(&r, 0, sizeof(r));
            r.record.Length = sizeof(r.record);
            r.record.CdbLength = 10;
            r.record.DataIn = SCSI_IOCTL_DATA_IN;
            r.record.DataTransferLength = kChunk;
            r.record.DataBuffer = buffer.data();
            r.record.SenseInfoLength = 18;
            r.record.SenseInfoOffset = sizeof(r.record);
            r.record.TimeOutValue = 7200;
            // READ(10) addresses 2048-byte sectors, with the address big-endian in bytes 2 to 5
            // and the sector count in bytes 7 and 8. The last chunk of a 64 MiB image starts at
            // 67,043,328, which is sector 32,736 (0x7FE0), so bytes 4 and 5 become 7F and E0. The
            // count of 32 fits in byte 8.
            uint32_t lba = static_cast<uint32_t>(at / 2048);
            r.record.Cdb[0] = 0x28;
            r.record.Cdb[2] = static_cast<uint8_t>(lba >> 24);
            r.record.Cdb[3] = static_cast<uint8_t>(lba >> 16);
            r.record.Cdb[4] = static_cast<uint8_t>(lba >> 8);
            r.record.Cdb[5] = static_cast<uint8_t>(lba);
            r.record.Cdb[8] = static_cast<uint8_t>(kChunk / 2048);
            DWORD got = 0;
            // A successful call only says that the request was carried through; the drive's own
            // verdict on the command is in ScsiStatus, where 0 is GOOD.
            if (!DeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof(r), &r,
                                 sizeof(r), &got, nullptr) ||
                r.record.ScsiStatus != 0)
                return -1;
        }
    }
    return static_cast<double>(imageSize) * kPasses / Seconds(start);
}

// The ratios here compare speeds, so 0.50 means half as fast as pread. The path must name the same
// image that the drive serves, and size must be a whole number of chunks.
void PrintReads(const char* where, HANDLE drive, const std::string& path, size_t size) {
    double pread = PreadRate(path, size);
    double readFile = ReadFileRate(drive, size);
    double passThrough = PassThroughRate(drive, size);
    std::printf("64 KiB reads, %s: ReadFile %.0f MB/s, pass-through READ(10) %.0f MB/s, "
                "pread %.0f MB/s   ratios %.2f / %.2f of pread\n",
                where, readFile / 1e6, passThrough / 1e6, pread / 1e6, readFile / pread,
                passThrough / pread);
}

using orvik::bench::StartService;
using orvik::bench::StopService;

int MeasureTestDriver(const std::string& dir, const std::string& image, double bare) {
    pid_t pid = StartService(ORVIK_BENCH_HOST, dir + "/state-test", dir + "/test.log");
    if (pid < 0) {
        std::fprintf(stderr, "bench_service: the test service did not come up\n");
        return 1;
    }
    HANDLE control =
        CreateFileA("\\\\.\\orviktest", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE drive = CreateFileA("\\\\.\\T:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               0, nullptr);
    DWORD got = 0;
    // Stays 1 unless the opens, the image request and the round trips all succeed; main then
    // leaves out the tvxbus measurement.
    int code = 1;
    // The length includes the terminating zero of the path.
    if (control != INVALID_HANDLE_VALUE && drive != INVALID_HANDLE_VALUE &&
        DeviceIoControl(control, IOCTL_TEST_SET_IMAGE, const_cast<char*>(image.c_str()),
                        static_cast<DWORD>(image.size() + 1), nullptr, 0, &got, nullptr)) {
        double service = ServiceRoundTrip(control);
        // This ratio compares times, unlike those of PrintReads: 2.00 means that the service takes
        // twice as long as the bare socket.
        std::printf("device-control round trip (16 B): %.1f us   bare Unix socket round trip: "
                    "%.1f us   ratio %.2f\n",
                    service * 1e6, bare * 1e6, service / bare);
        PrintReads("test driver", drive, image, kImageSize);
        code = service > 0 ? 0 : 1;
    }
    CloseHandle(control);
    CloseHandle(drive);
    StopService(pid);
    return code;
}

// An ISO 9660 image holding the data file; its size in whole chunks, 0 on failure.
size_t MakeIso(const std::string& dir, const std::string& data, const std::string& iso) {
    std::string folder = dir + "/iso";
    std::filesystem::create_directories(folder);
    // copy_file throws when the target exists, so MakeIso needs a folder it has not been used in
    // before.
    std::filesystem::copy_file(data, folder + "/data.bin");
    pid_t pid = -1;
    char* args[] = {const_cast<char*>("genisoimage"),  const_cast<char*>("-quiet"),
                    const_cast<char*>("-V"),           const_cast<char*>("BENCH"),
                    const_cast<char*>("-o"),           const_cast<char*>(iso.c_str()),
                    const_cast<char*>(folder.c_str()), nullptr};
    int status = 0;
    // The order matters: pid is valid only after a successful spawn, and the exit status may be
    // read only when the process exited normally.
    if (posix_spawnp(&pid, "genisoimage", nullptr, nullptr, args, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    // The file system's own structures make the ISO larger than its data, by no whole number of
    // chunks. A file of 67,520,512 bytes holds 1030 full chunks, so 67,502,080 is returned and the
    // last 18,432 bytes are never read.
    return static_cast<size_t>(std::filesystem::file_size(iso)) / kChunk * kChunk;
}

// Mounts the image in a new tvxbus drive, then reads it on the drive's letter.
int MeasureTvxbusDrive(const std::string& dir, const std::string& data) {
    std::string iso = dir + "/bench.iso";
    // The ISO is finished before the service starts, and its rounded size goes on to PrintReads.
    size_t size = MakeIso(dir, data, iso);
    if (size == 0) {
        std::fprintf(stderr, "bench_service: genisoimage failed\n");
        return 1;
    }
    pid_t pid = StartService(ORVIK_TVXBUS_BINARY, dir + "/state-tvxbus", dir + "/tvxbus.log");
    if (pid < 0) {
        std::fprintf(stderr, "bench_service: tvxbus did not come up\n");
        return 1;
    }
    int code = 1;
    char letter = orvik::bench::MountThroughService(iso);
    if (letter != 0) {
        std::string name = std::string("\\\\.\\") + letter + ":";
        HANDLE drive = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (drive != INVALID_HANDLE_VALUE) {
            PrintReads((std::string("tvxbus drive ") + letter).c_str(), drive, iso, size);
            code = 0;
            CloseHandle(drive);
        }
    }
    // Covers both a mount that gave no letter and a drive that could not be opened.
    if (code != 0)
        std::fprintf(stderr, "bench_service: the tvxbus drive did not answer (see %s)\n",
                     (dir + "/tvxbus.log").c_str());
    StopService(pid);
    return code;
}

} // namespace

int main() {
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char pattern[] = "/tmp/orvik-bench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string image = dir + "/image.bin";
    {
        std::vector<uint8_t> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<uint8_t>(i * 13);
        FILE* f = std::fopen(image.c_str(), "wb");
        for (size_t i = 0; i < kImageSize / block.size(); i++)
            std::fwrite(block.data(), 1, block.size(), f);
        // Closing flushes the stdio buffer, so the image is complete before another process opens
        // it.
        std::fclose(f);
    }
    double bare = BareSocketRoundTrip(); // before any thread exists (it forks)
    int code = MeasureTestDriver(dir, image, bare);
    if (code == 0)
        code = MeasureTvxbusDrive(dir, image);
    std::filesystem::remove_all(dir);
    return code;
}
