// How fast a shared drive reads over iSCSI: libiscsi READ(10)s over a mounted ISO image on
// loopback, several commands in flight as a reader with read-ahead keeps them, beside a
// bare TCP loopback transfer of the same bytes in the same request/reply sizes from memory,
// with as many requests in flight: the transport's limit. Both are measured in the same
// run, on the machine as it is and again while one busy thread per processor loads it.
// Prints MB/s of both and the ratio with MET or MISSED against 0.5x; a miss is reported,
// not failed.
#include "BenchMount.h"
#include "BenchService.h"
#include "user/User.h"
#include "wire/Wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBlock = 2048;
constexpr uint64_t kPayload = 32ull << 20; // per run; the image holds a little more
constexpr uint32_t kSizes[] = {64u << 10, 256u << 10};
constexpr int kInFlight = 4; // commands (and requests) outstanding at once
constexpr int kRounds = 15;
constexpr double kTarget = 0.5;

uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool SendAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool RecvAll(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Requests of 48 bytes, replies of `size` bytes from memory, kInFlight requests
// outstanding, over loopback TCP: seconds for `total` bytes.
double BareTcp(uint32_t size, uint64_t total) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    (void)::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    (void)::listen(listener, 1);
    (void)::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::thread server([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::vector<char> reply(size, 'x');
        char request[48];
        while (RecvAll(fd, request, sizeof(request)) && SendAll(fd, reply.data(), reply.size())) {
        }
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    std::vector<char> buffer(size);
    char request[48] = {};
    uint64_t requests = total / size, sent = 0;
    auto start = Clock::now();
    bool ok = true;
    for (; sent < std::min<uint64_t>(requests, kInFlight) && ok; sent++)
        ok = SendAll(fd, request, sizeof(request));
    for (uint64_t received = 0; received < requests && ok; received++) {
        ok = RecvAll(fd, buffer.data(), size);
        if (ok && sent < requests) {
            ok = SendAll(fd, request, sizeof(request));
            sent++;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    server.join();
    ::close(listener);
    return seconds;
}

// The reads in flight, each into a buffer of its own that is read into directly (as an
// initiator reading into its caller's memory does).
struct Reads {
    uint32_t size = 0;
    uint64_t completed = 0;
    bool failed = false;
    std::vector<uint8_t> buffers[kInFlight];
    scsi_iovec iov[kInFlight];
    std::vector<int> free;
};

struct Slot {
    Reads* reads;
    int index;
};

void OnRead(iscsi_context*, int status, void* command_data, void* private_data) {
    auto* slot = static_cast<Slot*>(private_data);
    auto* task = static_cast<scsi_task*>(command_data);
    Reads* reads = slot->reads;
    reads->free.push_back(slot->index);
    if (status != SCSI_STATUS_GOOD || task == nullptr ||
        task->residual_status != SCSI_RESIDUAL_NO_RESIDUAL)
        reads->failed = true;
    else
        reads->completed += reads->size;
    if (task != nullptr)
        scsi_free_scsi_task(task);
}

// READ(10)s of `size` bytes over the image's blocks, kInFlight at a time: seconds, or -1 on
// a failure.
double IscsiReads(iscsi_context* ctx, int lun, uint32_t size, uint64_t total) {
    uint32_t blocks = size / kBlock;
    Reads reads;
    reads.size = size;
    Slot slots[kInFlight];
    for (int i = 0; i < kInFlight; i++) {
        reads.buffers[i].resize(size);
        reads.iov[i].iov_base = reads.buffers[i].data();
        reads.iov[i].iov_len = size;
        reads.free.push_back(i);
        slots[i] = Slot{&reads, i};
    }
    uint64_t issued = 0;
    uint32_t lba = 0;
    auto start = Clock::now();
    while (reads.completed < total && !reads.failed) {
        while (issued < total && !reads.free.empty()) {
            int i = reads.free.back();
            reads.free.pop_back();
            if (iscsi_read10_iov_task(ctx, lun, lba, size, kBlock, 0, 0, 0, 0, 0, OnRead, &slots[i],
                                      &reads.iov[i], 1) == nullptr)
                return -1;
            issued += size;
            lba += blocks;
            if (static_cast<uint64_t>(lba + blocks) * kBlock > kPayload)
                lba = 0;
        }
        pollfd p{iscsi_get_fd(ctx), static_cast<short>(iscsi_which_events(ctx)), 0};
        if (::poll(&p, 1, 5000) <= 0 || iscsi_service(ctx, p.revents) < 0)
            return -1;
    }
    if (reads.failed)
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One busy thread per processor while it lives.
class Load {
public:
    Load() {
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; i++)
            threads_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_)
                    x = x * 6364136223846793005ull + 1;
            });
    }
    ~Load() {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Best of the rounds of both, alternating; false when a read failed.
bool Measure(iscsi_context* ctx, const char* phase) {
    for (uint32_t size : kSizes) {
        double best = 1e30, bestBare = 1e30;
        for (int round = 0; round < kRounds; round++) {
            double s = IscsiReads(ctx, 0, size, kPayload);
            if (s < 0) {
                std::fprintf(stderr, "bench_iscsi: a read failed\n");
                return false;
            }
            best = std::min(best, s);
            bestBare = std::min(bestBare, BareTcp(size, kPayload));
        }
        double mb = kPayload / 1e6;
        double ratio = bestBare / best;
        std::printf("%-7s %4u KiB %12.1f %14.1f %7.2fx  (target >= %.1fx)  %s\n", phase,
                    size >> 10, mb / best, mb / bestBare, ratio, kTarget,
                    ratio >= kTarget ? "MET" : "MISSED");
    }
    return true;
}

} // namespace

int main() {
    char pattern[] = "/tmp/orvik-bench-iscsi-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    std::string folder = dir + "/content", image = dir + "/disc.iso", state = dir + "/state";
    ::mkdir(folder.c_str(), 0700);
    {
        FILE* f = std::fopen((folder + "/data.bin").c_str(), "wb");
        std::vector<uint32_t> chunk(1 << 18);
        uint32_t x = 1;
        for (uint64_t done = 0; done < kPayload + (4u << 20); done += chunk.size() * 4) {
            for (uint32_t& v : chunk)
                v = x = x * 1664525u + 1013904223u;
            std::fwrite(chunk.data(), 4, chunk.size(), f);
        }
        std::fclose(f);
    }
    std::string make = "xorriso -as mkisofs -quiet -o " + image + " " + folder;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "bench_iscsi: xorriso failed\n");
        return 1;
    }
    pid_t service = orvik::bench::StartService(ORVIK_TVXBUS_BINARY, state, dir + "/tvxbus.log");
    if (service < 0 || orvik::bench::MountThroughService(image) == 0) {
        std::fprintf(stderr, "bench_iscsi: the service or the mount failed\n");
        return 1;
    }
    uint16_t port = FreePort();
    orvik::wire::ShareRequest share;
    share.action = orvik::wire::ShareAction::Share;
    share.slot = 0;
    share.address = "127.0.0.1:" + std::to_string(port);
    orvik::wire::ShareReply reply;
    if (!orvik::user::CallShares(share, &reply) || reply.status != 0 || reply.shares.empty()) {
        std::fprintf(stderr, "bench_iscsi: sharing failed: %s\n", reply.message.c_str());
        orvik::bench::StopService(service);
        return 1;
    }
    iscsi_context* ctx = iscsi_create_context("iqn.2025-01.invalid.orvikdisc:bench");
    (void)iscsi_set_targetname(ctx, reply.shares[0].target.c_str());
    (void)iscsi_set_session_type(ctx, ISCSI_SESSION_NORMAL);
    (void)iscsi_set_header_digest(ctx, ISCSI_HEADER_DIGEST_NONE);
    if (iscsi_full_connect_sync(ctx, share.address.c_str(), 0) != 0) {
        std::fprintf(stderr, "bench_iscsi: login failed: %s\n", iscsi_get_error(ctx));
        orvik::bench::StopService(service);
        return 1;
    }
    scsi_task* tur = iscsi_testunitready_sync(ctx, 0); // the mount's unit attention
    if (tur != nullptr)
        scsi_free_scsi_task(tur);
    // "quiet" is the machine as others leave it: its load is said beside the figures.
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    std::printf("load average %.2f on %u processors; best of %d rounds of %llu MiB each\n", load,
                std::max(1u, std::thread::hardware_concurrency()), kRounds,
                static_cast<unsigned long long>(kPayload >> 20));
    std::printf("READ(10), %d in flight    iSCSI MB/s  bare TCP MB/s    ratio\n", kInFlight);
    bool ok = Measure(ctx, "quiet");
    if (ok) {
        Load load;
        ok = Measure(ctx, "loaded");
    }
    int code = ok ? 0 : 1;
    (void)iscsi_logout_sync(ctx);
    iscsi_destroy_context(ctx);
    orvik::bench::StopService(service);
    std::string clean = "rm -rf " + dir;
    (void)std::system(clean.c_str());
    return code;
}
