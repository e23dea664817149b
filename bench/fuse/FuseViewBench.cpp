// A drive's disc read end to end through the files of "orvikctl fuse", beside the same
// drive read with ReadFile in 64 KiB pieces through the user-mode layer, in the same run:
// the view should add little to what the service costs.
//
// The view is read as "dd bs=1M" reads it: 1 MiB read() calls on the file, after its
// pages were dropped from the page cache, so that every byte comes from the drive. Passes
// alternate which goes first; each figure is the best of its passes.
//
// A third figure is the kernel's FUSE path alone: a file of the same size whose reads this
// program answers from a buffer of zeros, read the same way. No view can be faster than
// that on the machine, so it tells the view's own cost apart from the kernel's.
#include "BenchService.h"
#include "user/User.h"

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kImageBytes = 256ull << 20;
constexpr std::size_t kPiece = 64u << 10;
constexpr std::size_t kViewRead = 1u << 20;
constexpr int kPasses = 4;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

bool Run(std::vector<std::string> argv, pid_t* started = nullptr) {
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return false;
    if (started != nullptr) {
        *started = pid;
        return true;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A small ISO made by genisoimage, followed by pseudo-random sectors up to its full size:
// a disc full of data, as real ones are (a sparse tail of zeros would be read from holes,
// faster than any disc).
bool MakeImage(const std::string& dir, const std::string& iso) {
    const std::string folder = dir + "/content";
    std::filesystem::create_directories(folder);
    std::FILE* f = std::fopen((folder + "/readme.txt").c_str(), "wb");
    if (f == nullptr)
        return false;
    std::fputs("OrvikDisc view benchmark\n", f);
    std::fclose(f);
    if (!Run({"genisoimage", "-quiet", "-o", iso, folder}))
        return false;
    std::FILE* image = std::fopen(iso.c_str(), "r+b");
    if (image == nullptr || std::fseek(image, 0, SEEK_END) != 0) {
        if (image != nullptr)
            std::fclose(image);
        return false;
    }
    std::vector<std::uint64_t> block((1u << 20) / 8);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t size = static_cast<std::uint64_t>(std::ftell(image));
    bool ok = true;
    while (ok && size < kImageBytes) {
        for (std::uint64_t& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 8, kImageBytes - size));
        ok = std::fwrite(block.data(), 1, n, image) == n;
        size += n;
    }
    return std::fclose(image) == 0 && ok;
}

// Bytes per second of ReadFile in 64 KiB pieces over the whole disc.
double ReadFileRate(HANDLE drive) {
    std::vector<std::uint8_t> buffer(kPiece);
    const auto start = Clock::now();
    for (std::uint64_t at = 0; at < kImageBytes; at += kPiece) {
        OVERLAPPED o = {};
        o.Offset = static_cast<DWORD>(at);
        o.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (!ReadFile(drive, buffer.data(), kPiece, &got, &o) || got != kPiece)
            return -1;
    }
    return double(kImageBytes) / Seconds(start);
}

// Bytes per second of 1 MiB reads of the view's file, none of it cached before.
double ViewRate(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> buffer(kViewRead);
    std::uint64_t total = 0;
    const auto start = Clock::now();
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        total += static_cast<std::uint64_t>(n);
    const double rate = double(total) / Seconds(start);
    ::close(fd);
    return total == kImageBytes ? rate : -1;
}

// The FUSE path alone: one file "zeros" whose reads are answered from memory.
namespace ceiling {

constexpr fuse_ino_t kFile = 2;
constexpr const char kName[] = "zeros";
const std::vector<char> kZeros(1u << 20);

struct stat Attr(fuse_ino_t inode) {
    struct stat st = {};
    st.st_ino = inode;
    st.st_mode = inode == FUSE_ROOT_ID ? S_IFDIR | 0555 : S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_size = inode == kFile ? static_cast<off_t>(kImageBytes) : 0;
    return st;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry = {};
    entry.ino = kFile;
    entry.attr = Attr(kFile);
    fuse_reply_entry(req, &entry);
}

void GetAttr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*) {
    const struct stat st = Attr(inode);
    fuse_reply_attr(req, &st, 0);
}

void Read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info*) {
    const std::uint64_t at = static_cast<std::uint64_t>(offset);
    const std::uint64_t left = at < kImageBytes ? kImageBytes - at : 0;
    std::size_t n = std::min<std::uint64_t>({size, left, kZeros.size()});
    fuse_reply_buf(req, kZeros.data(), n);
}

// Mounts at mountpoint and serves on a thread of its own until Stop.
class Server {
public:
    bool Start(const std::string& mountpoint) {
        fuse_lowlevel_ops ops = {};
        ops.lookup = Lookup;
        ops.getattr = GetAttr;
        ops.read = Read;
        for (const char* a : {"bench_fuse", "-o", "ro"})
            (void)fuse_opt_add_arg(&args_, a);
        session_ = fuse_session_new(&args_, &ops, sizeof(ops), nullptr);
        if (session_ == nullptr || fuse_session_mount(session_, mountpoint.c_str()) != 0)
            return false;
        mounted_ = true;
        thread_ = std::thread([this] {
            fuse_loop_config* config = fuse_loop_cfg_create();
            (void)fuse_session_loop_mt(session_, config);
            fuse_loop_cfg_destroy(config);
        });
        return true;
    }
    ~Server() {
        if (mounted_) {
            fuse_session_exit(session_);
            fuse_session_unmount(session_);
        }
        if (thread_.joinable())
            thread_.join();
        if (session_ != nullptr)
            fuse_session_destroy(session_);
        fuse_opt_free_args(&args_);
    }

private:
    fuse_args args_ = FUSE_ARGS_INIT(0, nullptr);
    fuse_session* session_ = nullptr;
    bool mounted_ = false;
    std::thread thread_;
};

} // namespace ceiling

bool WaitForFile(const std::string& path) {
    struct stat st;
    for (int i = 0; i < 500; ++i) {
        if (::stat(path.c_str(), &st) == 0 && std::uint64_t(st.st_size) == kImageBytes)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int Compare(HANDLE drive, const std::string& file, const std::string& zeros) {
    double direct = 0;
    double view = 0;
    double bare = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        double d = 0;
        double v = 0;
        if (pass % 2 == 0) {
            d = ReadFileRate(drive);
            v = ViewRate(file);
        } else {
            v = ViewRate(file);
            d = ReadFileRate(drive);
        }
        const double b = ViewRate(zeros);
        if (d < 0 || v < 0 || b < 0) {
            std::fprintf(stderr, "bench_fuse: a read failed\n");
            return 1;
        }
        direct = std::max(direct, d);
        view = std::max(view, v);
        bare = std::max(bare, b);
    }
    std::printf("fuse view, %llu MiB disc end to end:\n"
                "  view file, 1 MiB reads %.0f MB/s   ReadFile, 64 KiB pieces %.0f MB/s   "
                "ratio %.2f (target >= 0.80)\n"
                "  the kernel's FUSE path alone (zeros from memory) %.0f MB/s: view / that "
                "%.2f, that / ReadFile %.2f\n",
                static_cast<unsigned long long>(kImageBytes >> 20), view / 1e6, direct / 1e6,
                view / direct, bare / 1e6, view / bare, bare / direct);
    return 0;
}

int Measure(const std::string& dir, const std::string& iso) {
    const char letter = orvik::bench::MountThroughService(iso);
    if (letter == 0) {
        std::fprintf(stderr, "bench_fuse: the image did not mount (see %s/tvxbus.log)\n",
                     dir.c_str());
        return 1;
    }
    const std::string name = std::string("\\\\.\\") + letter + ":";
    HANDLE drive = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               0, nullptr);
    if (letter == 0 || drive == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "bench_fuse: the drive did not open\n");
        return 1;
    }
    const std::string mountpoint = dir + "/view";
    std::filesystem::create_directories(mountpoint);
    pid_t view = -1;
    if (!Run({ORVIK_ORVIKCTL_BINARY, "fuse", mountpoint, "--foreground"}, &view)) {
        std::fprintf(stderr, "bench_fuse: orvikctl did not start\n");
        CloseHandle(drive);
        return 1;
    }
    const std::string file = mountpoint + "/" + letter + ".iso";
    const std::string bareMount = dir + "/bare";
    std::filesystem::create_directories(bareMount);
    int code = 1;
    ceiling::Server bare;
    if (!WaitForFile(file))
        std::fprintf(stderr, "bench_fuse: %s did not appear (is FUSE usable here?)\n",
                     file.c_str());
    else if (!bare.Start(bareMount))
        std::fprintf(stderr, "bench_fuse: the bare FUSE file did not mount\n");
    else
        code = Compare(drive, file, bareMount + "/" + ceiling::kName);
    kill(view, SIGTERM);
    waitpid(view, nullptr, 0);
    CloseHandle(drive);
    return code;
}

} // namespace

int main() {
    char pattern[] = "/tmp/orvik-bench-fuse-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string iso = dir + "/disc.iso";
    int code = 1;
    if (!MakeImage(dir, iso)) {
        std::fprintf(stderr, "bench_fuse: genisoimage failed\n");
    } else {
        const pid_t pid =
            orvik::bench::StartService(ORVIK_TVXBUS_BINARY, dir + "/state", dir + "/tvxbus.log");
        if (pid < 0) {
            std::fprintf(stderr, "bench_fuse: tvxbus did not come up\n");
        } else {
            code = Measure(dir, iso);
            orvik::bench::StopService(pid);
        }
    }
    std::filesystem::remove_all(dir);
    return code;
}
