// orvikctl fuse with the real orvikctl and tvxbus programs on a state directory of the
// test's own: the view is mounted through /dev/fuse and read as users read it, with the
// kernel's page cache in the way. Tests that mount are skipped, saying why, only when
// /dev/fuse does not open or the system refuses the mount.
#include "CliRunner.h"

#include "disccore/CdSector.h"
#include "Cli.h"
#include "FuseView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace orvik::cli::test {
namespace {

constexpr std::size_t kSector = 2048;
constexpr std::size_t kDataFileBytes = 3u << 20;
constexpr auto kMountWait = std::chrono::seconds(10);

// Runs argv with ORVIKDISC_HOME = home (when not empty), stdout and stderr into *output
// (when given) or discarded. Answers the pid when `wait` is false, else the exit code.
int Spawn(const std::vector<std::string>& argv, const std::string& home, const std::string& outPath,
          bool wait) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "ORVIKDISC_HOME=", 15) != 0)
            env.push_back(*e);
    if (!home.empty())
        env.push_back("ORVIKDISC_HOME=" + home);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const char* out = outPath.empty() ? "/dev/null" : outPath.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    if (!wait)
        return pid;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A program's exit code, with what it printed.
int Capture(const std::vector<std::string>& argv, std::string* output) {
    TempDir io;
    const int code = Spawn(argv, "", io.Path() + "/out", true);
    (void)ReadFile(io.Path() + "/out", output);
    return code;
}

bool MountedAt(const std::string& path) {
    std::string mounts;
    return ReadFile("/proc/self/mounts", &mounts) &&
           mounts.find(" " + path + " fuse.orvikdisc ") != std::string::npos;
}

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// An ISO 9660 image holding a text file and 3 MiB of pseudo-random bytes, so that the
// disc is bigger than what the kernel reads ahead.
bool MakeDisc(const std::string& path, const std::string& label, std::uint32_t seed) {
    const std::string folder = path + ".content";
    ::mkdir(folder.c_str(), 0700);
    std::string data(kDataFileBytes, '\0');
    std::uint32_t state = seed;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    std::string out;
    return WriteFile(folder + "/readme.txt", "disc " + label + "\n") &&
           WriteFile(folder + "/data.bin", data) &&
           Capture({"xorriso", "-as", "mkisofs", "-quiet", "-V", label, "-o", path, folder},
                   &out) == 0;
}

// The same disc as raw 2352-byte mode 1 sectors with their error codes.
std::string RawSectorsOf(const std::string& iso) {
    std::string bin(iso.size() / kSector * kCdRawSectorSize, '\0');
    for (std::size_t s = 0; s < iso.size() / kSector; s++) {
        auto* sector = reinterpret_cast<std::uint8_t*>(&bin[s * kCdRawSectorSize]);
        std::memcpy(sector + 16, &iso[s * kSector], kSector);
        CdFinishMode1Sector(sector, static_cast<std::uint32_t>(s));
    }
    return bin;
}

// The view process: "orvikctl fuse MOUNTPOINT --foreground".
class View {
public:
    enum class Outcome { Mounted, Refused, Failed };

    View(std::string home, std::string mountpoint)
        : home_(std::move(home)), mountpoint_(std::move(mountpoint)) {}
    ~View() { (void)End(SIGTERM); }

    Outcome Begin(std::string* log) {
        logPath_ = io_.Path() + "/log";
        pid_ = Spawn({ORVIK_ORVIKCTL_BINARY, "fuse", mountpoint_, "--foreground"}, home_, logPath_,
                     false);
        const auto until = std::chrono::steady_clock::now() + kMountWait;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            if (MountedAt(mountpoint_))
                return Outcome::Mounted;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)ReadFile(logPath_, log);
        return log->find("refused to mount") != std::string::npos ? Outcome::Refused
                                                                  : Outcome::Failed;
    }

    // Sends the signal (0: none, the view is ending by itself) and waits for the exit code.
    int End(int signal) {
        if (pid_ <= 0)
            return -1;
        if (signal != 0)
            ::kill(pid_, signal);
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (MountedAt(mountpoint_)) {
            std::string out;
            (void)Capture({"fusermount3", "-u", mountpoint_}, &out);
        }
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Log() const {
        std::string log;
        (void)ReadFile(logPath_, &log);
        return log;
    }

private:
    TempDir io_;
    std::string home_;
    std::string mountpoint_;
    std::string logPath_;
    pid_t pid_ = -1;
};

class FuseView : public ::testing::Test {
protected:
    void SetUp() override {
        const int fd = ::open("/dev/fuse", O_RDWR);
        if (fd < 0)
            GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno)
                         << "), so no view can be mounted on this machine";
        ::close(fd);
        ASSERT_FALSE(temp_.Path().empty());
        home_ = temp_.Path() + "/state";
        mnt_ = temp_.Path() + "/view";
        iso_ = temp_.Path() + "/disc.iso";
        ASSERT_EQ(::mkdir(mnt_.c_str(), 0700), 0);
        ASSERT_TRUE(MakeDisc(iso_, "FUSEVIEW", 1));
        ASSERT_TRUE(ReadFile(iso_, &isoBytes_));
        bin_ = temp_.Path() + "/disc.bin";
        binBytes_ = RawSectorsOf(isoBytes_);
        ASSERT_TRUE(WriteFile(bin_, binBytes_));
        Ok({"service", "start"});
        Ok({"count", "2"});
        for (const std::string& line : Lines(Ok({"drives"}).out)) {
            ids_.push_back(line.substr(0, line.find('\t')));
            letters_.push_back(line.at(line.find('\t') + 1));
        }
        ASSERT_EQ(ids_.size(), 2u);
        ASSERT_NE(letters_[0], '-');
        ASSERT_NE(letters_[1], '-');
    }

    void TearDown() override {
        view_.reset();
        if (!home_.empty())
            (void)RunOrvikctl(home_, {"service", "stop"});
    }

    RunResult Ok(const std::vector<std::string>& args) {
        RunResult r = RunOrvikctl(home_, args);
        EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
        return r;
    }

    std::string File(char letter, const char* extension) const {
        return mnt_ + "/" + letter + extension;
    }

    TempDir temp_;
    std::string home_, mnt_, iso_, bin_, isoBytes_, binBytes_;
    std::vector<std::string> ids_;
    std::vector<char> letters_;
    std::unique_ptr<View> view_;
};

// Mounts the view or skips the test when the system refuses the mount.
#define START_VIEW_OR_SKIP()                                                                       \
    do {                                                                                           \
        view_ = std::make_unique<View>(home_, mnt_);                                               \
        std::string log_;                                                                          \
        const View::Outcome outcome_ = view_->Begin(&log_);                                        \
        if (outcome_ == View::Outcome::Refused)                                                    \
            GTEST_SKIP() << "the system refused the FUSE mount: " << log_;                         \
        ASSERT_EQ(outcome_, View::Outcome::Mounted) << "the view did not come up: " << log_;       \
    } while (0)

TEST_F(FuseView, FilesAreTheDiscsAndIsoToolsReadThem) {
    Ok({"mount", ids_[0], iso_});
    Ok({"mount", ids_[1], bin_});
    START_VIEW_OR_SKIP();
    const char d = letters_[0];
    const char e = letters_[1];
    std::vector<std::string> expected = {std::string(1, d) + ".bin", std::string(1, d) + ".iso",
                                         std::string(1, e) + ".bin", std::string(1, e) + ".iso",
                                         "drives.json"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(mnt_), expected);

    // The ISO as it is; the raw image shows the same ISO, and its raw sectors as they are.
    std::string bytes;
    ASSERT_TRUE(ReadFile(File(d, ".iso"), &bytes));
    EXPECT_TRUE(bytes == isoBytes_) << "D.iso differs from the image, " << bytes.size() << " vs "
                                    << isoBytes_.size() << " bytes";
    ASSERT_TRUE(ReadFile(File(e, ".iso"), &bytes));
    EXPECT_TRUE(bytes == isoBytes_) << "the BIN image's .iso differs from the ISO";
    ASSERT_TRUE(ReadFile(File(e, ".bin"), &bytes));
    EXPECT_TRUE(bytes == binBytes_) << "the BIN image's .bin differs from the image";
    // The drive makes the raw sectors of an ISO: the same as those made here.
    ASSERT_TRUE(ReadFile(File(d, ".bin"), &bytes));
    EXPECT_TRUE(bytes == binBytes_) << "the ISO's raw sectors differ from the expected ones";

    std::string json;
    ASSERT_TRUE(ReadFile(mnt_ + "/drives.json", &json));
    EXPECT_EQ(json, Ok({"drives", "--json"}).out);

    struct Tool {
        std::vector<std::string> argv;
        std::string shows;
    };
    const std::string iso = File(d, ".iso");
    const Tool tools[] = {
        {{"isoinfo", "-d", "-i", iso}, "Volume id: FUSEVIEW"},
        {{"isoinfo", "-l", "-i", iso}, "DATA.BIN"},
        {{"7z", "l", iso}, "data.bin"},
        {{"7z", "l", iso}, "readme.txt"},
        {{"xorriso", "-indev", iso, "-find", "/", "-name", "data.bin"}, "'/data.bin'"},
    };
    for (const Tool& tool : tools) {
        std::string out;
        EXPECT_EQ(Capture(tool.argv, &out), 0) << tool.argv[0] << ": " << out;
        EXPECT_NE(out.find(tool.shows), std::string::npos) << tool.argv[0] << ": " << out;
    }
}

TEST_F(FuseView, ReadsAtAnyOffsetAreCutAtTheEnd) {
    Ok({"mount", ids_[0], iso_});
    START_VIEW_OR_SKIP();
    struct Case {
        bool fromEnd; // offset counts back from the end of each file
        std::uint64_t offset;
        std::size_t length;
    };
    const Case cases[] = {
        {false, 0, 1},
        {false, kSector - 1, 2},                // across a sector boundary
        {false, 16 * kSector + 5, 3 * kSector}, // starts and ends inside sectors
        {true, 100, 100},                       // the last bytes
        {true, 100, 4096},                      // past the end: cut there
        {true, kCdRawSectorSize, 65536},                    // from inside the last sector on
        {true, 0, 4096},                        // at the end
        {false, 1ull << 40, 10},                // far past the end
    };
    for (const char* extension : {".iso", ".bin"}) {
        const std::string& whole = std::strcmp(extension, ".bin") == 0 ? binBytes_ : isoBytes_;
        const int fd = ::open(File(letters_[0], extension).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << extension;
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), whole.size()) << extension;
        for (const Case& c : cases) {
            const std::uint64_t offset = c.fromEnd ? whole.size() - c.offset : c.offset;
            const std::size_t want =
                offset >= whole.size() ? 0 : std::min<std::size_t>(c.length, whole.size() - offset);
            std::string got(c.length, '\0');
            const ssize_t n = ::pread(fd, got.data(), c.length, static_cast<off_t>(offset));
            ASSERT_EQ(n, static_cast<ssize_t>(want))
                << extension << " at " << offset << ": " << std::strerror(errno);
            got.resize(want);
            EXPECT_TRUE(got == whole.substr(std::min<std::uint64_t>(offset, whole.size()), want))
                << extension << " at " << offset;
        }
        ::close(fd);
    }
}

TEST_F(FuseView, FilesFollowMountsAndAGoneDiscFailsWithEio) {
    Ok({"mount", ids_[0], iso_});
    START_VIEW_OR_SKIP();
    const char d = letters_[0];
    const char e = letters_[1];
    const std::string dIso = File(d, ".iso");
    EXPECT_EQ(Listing(mnt_).size(), 3u); // D.iso, D.bin, drives.json

    // A second drive appears when mounted.
    Ok({"mount", ids_[1], iso_});
    std::string bytes;
    ASSERT_TRUE(ReadFile(File(e, ".iso"), &bytes));
    EXPECT_TRUE(bytes == isoBytes_);

    // Another disc in the same drive: an open descriptor of the old file fails where it
    // has not read, at once, and the name shows the new disc as a new file.
    const int fd = ::open(dIso.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char head[4096];
    ASSERT_EQ(::pread(fd, head, sizeof(head), 0), static_cast<ssize_t>(sizeof(head)));
    struct stat before;
    ASSERT_EQ(::fstat(fd, &before), 0);
    const std::string otherPath = temp_.Path() + "/other.iso";
    std::string other;
    ASSERT_TRUE(MakeDisc(otherPath, "OTHERDISC", 2));
    ASSERT_TRUE(ReadFile(otherPath, &other));
    Ok({"mount", ids_[0], otherPath});
    char tail[4096];
    const off_t far = static_cast<off_t>(isoBytes_.size() - sizeof(tail));
    EXPECT_EQ(::pread(fd, tail, sizeof(tail), far), -1);
    EXPECT_EQ(errno, EIO);
    struct stat st;
    ASSERT_EQ(::stat(dIso.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before.st_ino);
    ASSERT_TRUE(ReadFile(dIso, &bytes));
    EXPECT_TRUE(bytes == other) << "D.iso is not the new disc";

    // Unmounted: the file is gone; the old descriptor still fails.
    Ok({"unmount", ids_[0]});
    EXPECT_NE(::stat(dIso.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::pread(fd, tail, sizeof(tail), far - 65536), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);

    // The image file rewritten under the same name and mounted again: the new bytes, not
    // the pages cached from the first.
    Ok({"mount", ids_[0], otherPath});
    ASSERT_TRUE(ReadFile(dIso, &bytes));
    ASSERT_TRUE(MakeDisc(otherPath, "THIRDDISC", 3));
    ASSERT_TRUE(ReadFile(otherPath, &other));
    Ok({"mount", ids_[0], otherPath});
    ASSERT_TRUE(ReadFile(dIso, &bytes));
    EXPECT_TRUE(bytes == other) << "D.iso kept the bytes of the image it replaced";
}

TEST_F(FuseView, ADvdHasNoRawSectorFile) {
    // 400,000 sectors: the drive plays a DVD, which has no raw sectors to read.
    const std::string dvd = temp_.Path() + "/dvd.iso";
    ASSERT_TRUE(WriteFile(dvd, isoBytes_));
    ASSERT_EQ(::truncate(dvd.c_str(), 400000 * static_cast<off_t>(kSector)), 0);
    Ok({"mount", ids_[0], dvd});
    START_VIEW_OR_SKIP();
    const std::vector<std::string> expected = {std::string(1, letters_[0]) + ".iso", "drives.json"};
    EXPECT_EQ(Listing(mnt_), expected);
    struct stat st;
    ASSERT_EQ(::stat(File(letters_[0], ".iso").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 400000 * static_cast<off_t>(kSector));
    std::string out;
    EXPECT_EQ(Capture({"isoinfo", "-d", "-i", File(letters_[0], ".iso")}, &out), 0) << out;
    EXPECT_NE(out.find("Volume id: FUSEVIEW"), std::string::npos) << out;
}

TEST_F(FuseView, DriveWithoutALetterShowsByItsId) {
    Ok({"mount", ids_[1], iso_});
    Ok({"letter", ids_[1], "--none"});
    START_VIEW_OR_SKIP();
    const std::vector<std::string> expected = {ids_[1] + ".bin", ids_[1] + ".iso", "drives.json"};
    EXPECT_EQ(Listing(mnt_), expected);
    std::string bytes;
    ASSERT_TRUE(ReadFile(mnt_ + "/" + ids_[1] + ".iso", &bytes));
    EXPECT_TRUE(bytes == isoBytes_);
    ASSERT_TRUE(ReadFile(mnt_ + "/" + ids_[1] + ".bin", &bytes));
    EXPECT_TRUE(bytes == binBytes_);

    // Given its letter back, the drive's files take the letter's name.
    Ok({"letter", ids_[1], std::string(1, letters_[1])});
    const std::vector<std::string> lettered = {std::string(1, letters_[1]) + ".bin",
                                               std::string(1, letters_[1]) + ".iso", "drives.json"};
    EXPECT_EQ(Listing(mnt_), lettered);
}

TEST_F(FuseView, EndsCleanlyAndRefusesASecondViewOnTheSameFolder) {
    Ok({"mount", ids_[0], iso_});
    START_VIEW_OR_SKIP();
    RunResult second = RunOrvikctl(home_, {"fuse", mnt_});
    EXPECT_EQ(second.code, kExitFailure);
    EXPECT_NE(second.err.find("already"), std::string::npos) << second.err;

    // Unmounted from outside: the view ends by itself with success.
    std::string out;
    ASSERT_EQ(Capture({"fusermount3", "-u", mnt_}, &out), 0) << out;
    EXPECT_EQ(view_->End(0), 0) << view_->Log();
    EXPECT_FALSE(MountedAt(mnt_));

    // Ctrl-C in the foreground, and the background form, which returns once mounted.
    START_VIEW_OR_SKIP();
    EXPECT_EQ(view_->End(SIGINT), 0) << view_->Log();
    EXPECT_FALSE(MountedAt(mnt_));
    RunResult background = RunOrvikctl(home_, {"fuse", mnt_});
    ASSERT_EQ(background.code, 0) << background.err;
    EXPECT_TRUE(MountedAt(mnt_));
    std::string bytes;
    ASSERT_TRUE(ReadFile(File(letters_[0], ".iso"), &bytes));
    EXPECT_TRUE(bytes == isoBytes_);
    ASSERT_EQ(Capture({"fusermount3", "-u", mnt_}, &out), 0) << out;
    EXPECT_FALSE(MountedAt(mnt_));
}

// Argument and service errors come before anything is mounted: no FUSE needed.
TEST(FuseViewErrors, BadArgumentsAndAStoppedServiceAreRefused) {
    TempDir temp;
    const std::string home = temp.Path() + "/state";
    const std::string folder = temp.Path() + "/view";
    const std::string file = temp.Path() + "/file";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(file, "x"));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const Case cases[] = {
        {{"fuse"}, kExitUsage, "wants one mount point"},
        {{"fuse", folder, folder}, kExitUsage, "wants one mount point"},
        {{"fuse", folder, "--background"}, kExitUsage, "unknown option"},
        {{"fuse", temp.Path() + "/missing"}, kExitFailure, "No such file or directory"},
        {{"fuse", file}, kExitFailure, "is not a folder"},
        {{"fuse", folder}, kExitNotRunning, "does not run"},
    };
    for (const Case& c : cases) {
        RunResult r = RunOrvikctl(home, c.args);
        EXPECT_EQ(r.code, c.code) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(MountedAt(folder));
    RunResult help = RunOrvikctl(home, {"fuse", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: orvikctl fuse MOUNTPOINT"), std::string::npos);
}

TEST(FuseViewSpan, SectorsOfARead) {
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::uint32_t sectors;
        std::uint32_t sectorSize;
        SectorSpan span; // first, count, skip, length
    };
    const Case cases[] = {
        {0, 2048, 10, 2048, {0, 1, 0, 2048}},
        {1, 2048, 10, 2048, {0, 2, 1, 2048}},
        {2047, 2, 10, 2048, {0, 2, 2047, 2}},
        {4096, 131072, 10, 2048, {2, 8, 0, 16384}}, // cut at the end
        {20479, 100, 10, 2048, {9, 1, 2047, 1}},    // the last byte
        {20480, 100, 10, 2048, {0, 0, 0, 0}},       // at the end
        {1ull << 40, 100, 10, 2048, {0, 0, 0, 0}},  // far past it
        {0, 0, 10, 2048, {0, 0, 0, 0}},             // nothing asked
        {2352 * 3 + 10, 2352, 5, 2352, {3, 2, 10, 2352}},
        {0, 1, 0, 2048, {0, 0, 0, 0}}, // an empty disc
        // The largest sector count: offsets beyond 32 bits.
        {0xFFFFFFFEull * 2352, 4704, 0xFFFFFFFFu, 2352, {0xFFFFFFFEu, 1, 0, 2352}},
    };
    for (const Case& c : cases) {
        const SectorSpan s = SpanOf(c.offset, c.size, c.sectors, c.sectorSize);
        EXPECT_EQ(s.first, c.span.first) << c.offset;
        EXPECT_EQ(s.count, c.span.count) << c.offset;
        EXPECT_EQ(s.skip, c.span.skip) << c.offset;
        EXPECT_EQ(s.length, c.span.length) << c.offset;
    }
    EXPECT_EQ(ViewFileName(1, 'E', false), "E.iso");
    EXPECT_EQ(ViewFileName(1, 'E', true), "E.bin");
    EXPECT_EQ(ViewFileName(4294967295u, 0, false), "4294967295.iso");
}

} // namespace
} // namespace orvik::cli::test
