// How fast a shared drive reads over iSCSI: a libiscsi READ(10) loop over the whole of a
// mounted ISO image on loopback (the commands one after another, as a reader that waits
// for each does), and, in the same run, a bare TCP loopback transfer of the same bytes in
// the same request/reply sizes from memory: the transport's limit. Prints MB/s of both and
// the ratio; the target is >= 0.5x. A miss is reported, not failed.
#include "BenchMount.h"
#include "BenchService.h"
#include "user/User.h"
#include "wire/Wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
constexpr uint64_t kPayload = 96ull << 20;
constexpr uint32_t kSizes[] = {64u << 10, 256u << 10};
constexpr int kRounds = 5;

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

// Request of 48 bytes, reply of `size` bytes from memory, over loopback TCP: seconds for
// `total` bytes.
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
    auto start = Clock::now();
    for (uint64_t done = 0; done < total; done += size)
        if (!SendAll(fd, request, sizeof(request)) || !RecvAll(fd, buffer.data(), size))
            break;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    server.join();
    ::close(listener);
    return seconds;
}

// READ(10) of `size` bytes at a time over the image's blocks: seconds, or -1 on a failure.
double IscsiReads(iscsi_context* ctx, int lun, uint32_t size, uint64_t total) {
    uint32_t blocks = size / kBlock;
    auto start = Clock::now();
    uint32_t lba = 0;
    for (uint64_t done = 0; done < total; done += size) {
        scsi_task* task = iscsi_read10_sync(ctx, lun, lba, size, kBlock, 0, 0, 0, 0, 0);
        bool ok = task != nullptr && task->status == SCSI_STATUS_GOOD &&
                  task->datain.size == static_cast<int>(size);
        if (task != nullptr)
            scsi_free_scsi_task(task);
        if (!ok)
            return -1;
        lba += blocks;
        if (static_cast<uint64_t>(lba + blocks) * kBlock > kPayload)
            lba = 0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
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
    int code = 0;
    std::printf("%-28s %12s %12s %8s\n", "READ(10) size", "iSCSI MB/s", "bare TCP MB/s", "ratio");
    for (uint32_t size : kSizes) {
        double best = 1e30, bestBare = 1e30;
        for (int round = 0; round < kRounds; round++) {
            double s = IscsiReads(ctx, 0, size, kPayload);
            if (s < 0) {
                std::fprintf(stderr, "bench_iscsi: a read failed\n");
                code = 1;
                break;
            }
            best = std::min(best, s);
            bestBare = std::min(bestBare, BareTcp(size, kPayload));
        }
        double mb = kPayload / 1e6;
        double ratio = (mb / best) / (mb / bestBare);
        std::printf("%-28u %12.1f %12.1f %7.2fx%s\n", size, mb / best, mb / bestBare, ratio,
                    ratio >= 0.5 ? "" : "  (target 0.5x missed)");
    }
    (void)iscsi_logout_sync(ctx);
    iscsi_destroy_context(ctx);
    orvik::bench::StopService(service);
    std::string clean = "rm -rf " + dir;
    (void)std::system(clean.c_str());
    return code;
}
