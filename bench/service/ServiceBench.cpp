// Costs of going through the service, each beside a reference measured in the same run:
//   1. a 16-byte device-control round trip (DeviceIoControl -> socket -> service thread ->
//      kernel layer -> driver and back) against a 16-byte request/reply between two
//      processes on a bare Unix socket;
//   2. sequential 64 KiB reads of a 64 MiB image through the service (ReadFile on the
//      drive, and direct pass-through READ(10) of 32 sectors) against pread() of the
//      same file.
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

constexpr int kRoundTrips = 20000;
constexpr size_t kImageSize = 64u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr int kPasses = 4;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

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
    for (int i = 0; i < kRoundTrips; i++)
        if (!ExactIo(true, fds[0], buffer, sizeof(buffer)) ||
            !ExactIo(false, fds[0], buffer, sizeof(buffer)))
            return -1;
    double s = Seconds(start) / kRoundTrips;
    ::close(fds[0]);
    waitpid(child, nullptr, 0);
    return s;
}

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
double PreadRate(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(kChunk);
    auto start = Clock::now();
    for (int pass = 0; pass < kPasses; pass++)
        for (size_t at = 0; at < kImageSize; at += kChunk)
            if (::pread(fd, buffer.data(), kChunk, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(kChunk))
                return -1;
    double s = Seconds(start);
    ::close(fd);
    return static_cast<double>(kImageSize) * kPasses / s;
}

double ReadFileRate(HANDLE drive) {
    std::vector<uint8_t> buffer(kChunk);
    auto start = Clock::now();
    for (int pass = 0; pass < kPasses; pass++) {
        for (size_t at = 0; at < kImageSize; at += kChunk) {
            OVERLAPPED o{};
            o.Offset = static_cast<DWORD>(at);
            DWORD got = 0;
            if (!ReadFile(drive, buffer.data(), kChunk, &got, &o) || got != kChunk)
                return -1;
        }
    }
    return static_cast<double>(kImageSize) * kPasses / Seconds(start);
}

double PassThroughRate(HANDLE drive) {
    std::vector<uint8_t> buffer(kChunk);
    struct {
        SCSI_PASS_THROUGH_DIRECT record;
        uint8_t sense[32];
    } r;
    auto start = Clock::now();
    for (int pass = 0; pass < kPasses; pass++) {
        for (size_t at = 0; at < kImageSize; at += kChunk) {
            std::memset(&r, 0, sizeof(r));
            r.record.Length = sizeof(r.record);
            r.record.CdbLength = 10;
            r.record.DataIn = SCSI_IOCTL_DATA_IN;
            r.record.DataTransferLength = kChunk;
            r.record.DataBuffer = buffer.data();
            r.record.SenseInfoLength = 18;
            r.record.SenseInfoOffset = sizeof(r.record);
            uint32_t lba = static_cast<uint32_t>(at / 2048);
            r.record.Cdb[0] = 0x28;
            r.record.Cdb[2] = static_cast<uint8_t>(lba >> 24);
            r.record.Cdb[3] = static_cast<uint8_t>(lba >> 16);
            r.record.Cdb[4] = static_cast<uint8_t>(lba >> 8);
            r.record.Cdb[5] = static_cast<uint8_t>(lba);
            r.record.Cdb[8] = static_cast<uint8_t>(kChunk / 2048);
            DWORD got = 0;
            if (!DeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof(r), &r,
                                 sizeof(r), &got, nullptr) ||
                r.record.ScsiStatus != 0)
                return -1;
        }
    }
    return static_cast<double>(kImageSize) * kPasses / Seconds(start);
}

} // namespace

int main() {
    char pattern[] = "/tmp/orvik-bench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string state = dir + "/state", image = dir + "/image.bin";
    setenv("ORVIKDISC_HOME", state.c_str(), 1);
    {
        std::vector<uint8_t> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<uint8_t>(i * 13);
        FILE* f = std::fopen(image.c_str(), "wb");
        for (size_t i = 0; i < kImageSize / block.size(); i++)
            std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    double bare = BareSocketRoundTrip(); // before any thread exists (it forks)

    std::string host = ORVIK_BENCH_HOST;
    std::string log = dir + "/service.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
    char* args[] = {const_cast<char*>(host.c_str()), const_cast<char*>("--log-level"),
                    const_cast<char*>("warning"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, host.c_str(), &actions, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "bench_service: cannot start %s\n", host.c_str());
        return 1;
    }
    bool up = false;
    for (int i = 0; i < 500 && !up; i++) {
        up = orvik::user::QueryServiceVersion(nullptr, 0, nullptr);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HANDLE control =
        CreateFileA("\\\\.\\orviktest", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE drive = CreateFileA("\\\\.\\T:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               0, nullptr);
    DWORD got = 0;
    int code = 1;
    if (up && control != INVALID_HANDLE_VALUE && drive != INVALID_HANDLE_VALUE &&
        DeviceIoControl(control, IOCTL_TEST_SET_IMAGE, const_cast<char*>(image.c_str()),
                        static_cast<DWORD>(image.size() + 1), nullptr, 0, &got, nullptr)) {
        double service = ServiceRoundTrip(control);
        double pread = PreadRate(image);
        double readFile = ReadFileRate(drive);
        double passThrough = PassThroughRate(drive);
        std::printf(
            "device-control round trip (16 B): %.1f us   bare Unix socket round trip: %.1f us"
            "   ratio %.2f\n",
            service * 1e6, bare * 1e6, service / bare);
        std::printf("64 KiB reads: ReadFile via service %.0f MB/s, pass-through READ(10) %.0f MB/s,"
                    " pread %.0f MB/s   ratios %.2f / %.2f of pread\n",
                    readFile / 1e6, passThrough / 1e6, pread / 1e6, readFile / pread,
                    passThrough / pread);
        code = service > 0 && readFile > 0 && passThrough > 0 ? 0 : 1;
    } else {
        std::fprintf(stderr, "bench_service: the service did not come up (see %s)\n", log.c_str());
    }
    CloseHandle(control);
    CloseHandle(drive);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return code;
}
