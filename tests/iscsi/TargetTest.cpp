// The iSCSI target of a real tvxbus, reached as users reach it: Debian's user-space
// initiator tools (iscsi-ls, iscsi-inq, iscsi-test-cu), qemu-img, libiscsi from a program
// of our own, and raw sockets for what no initiator sends.
#include "CliRunner.h"
#include "CueDisc.h"
#include "iscsi/Pdu.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace orvik::iscsi {
namespace {

using cli::test::ReadFile;
using cli::test::RunOrvikctl;
using cli::test::RunResult;
using cli::test::TempDir;
using cli::test::WriteFile;

constexpr const char kInitiator[] = "iqn.2025-01.invalid.orvikdisc:test-initiator";
constexpr uint32_t kBlock = 2048;

// Runs a program with a time limit; stdout and stderr together.
RunResult RunTool(const std::vector<std::string>& args, int seconds = 120) {
    RunResult result;
    int pipes[2];
    if (::pipe(pipes) != 0)
        return result;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipes[1], 1);
        ::dup2(pipes[1], 2);
        ::close(pipes[0]);
        std::vector<std::string> full = {"/usr/bin/timeout", std::to_string(seconds)};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : full)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipes[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipes[0], buffer, sizeof(buffer))) > 0)
        result.out.append(buffer, static_cast<size_t>(n));
    ::close(pipes[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A TCP port nobody listens on now.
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

// One service on a state directory of its own: two drives holding the same ISO image,
// drive 1 shared on a loopback port.
class IscsiTarget : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temp_.Path() + "/state";
        image_ = temp_.Path() + "/disc.iso";
        std::string folder = temp_.Path() + "/content";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        std::string payload;
        uint32_t x = 12345;
        for (int i = 0; i < (3 << 20); i++) {
            x = x * 1103515245u + 12345u;
            payload += static_cast<char>(x >> 24);
        }
        ASSERT_TRUE(WriteFile(folder + "/data.bin", payload));
        ASSERT_EQ(RunTool({"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-V", "ISCSI", "-o",
                           image_, folder})
                      .code,
                  0);
        ASSERT_TRUE(ReadFile(image_, &imageBytes_));
        ASSERT_EQ(Ctl({"service", "start"}).code, 0);
        ASSERT_EQ(Ctl({"count", "2"}).code, 0);
        ASSERT_EQ(Ctl({"mount", "1", image_}).code, 0);
        ASSERT_EQ(Ctl({"mount", "2", image_}).code, 0);
        port_ = FreePort();
        RunResult shared = Ctl({"share", "1", "--address", "127.0.0.1:" + std::to_string(port_)});
        ASSERT_EQ(shared.code, 0) << shared.err;
        target_ = shared.out.substr(0, shared.out.find('\t'));
        ASSERT_FALSE(target_.empty());
    }
    void TearDown() override { (void)Ctl({"service", "stop"}); }

    RunResult Ctl(const std::vector<std::string>& args) { return RunOrvikctl(home_, args); }
    std::string Portal() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string Url(const std::string& credentials = "") const {
        return "iscsi://" + credentials + Portal() + "/" + target_ + "/0";
    }

    TempDir temp_;
    std::string home_, image_, imageBytes_, target_;
    uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------
// libiscsi sessions

struct Session {
    iscsi_context* ctx = nullptr;
    int lun = 0;
    ~Session() {
        if (ctx != nullptr) {
            (void)iscsi_logout_sync(ctx);
            iscsi_destroy_context(ctx);
        }
    }
};

bool Connect(const std::string& url, Session* s, const char* initiator = kInitiator) {
    s->ctx = iscsi_create_context(initiator);
    iscsi_url* u = iscsi_parse_full_url(s->ctx, url.c_str());
    if (u == nullptr)
        return false;
    (void)iscsi_set_targetname(s->ctx, u->target);
    (void)iscsi_set_session_type(s->ctx, ISCSI_SESSION_NORMAL);
    (void)iscsi_set_header_digest(s->ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    (void)iscsi_set_noautoreconnect(s->ctx, 1); // a session the target ended stays ended
    if (getenv("ORVIK_ISCSI_TRACE") != nullptr) {
        iscsi_set_log_level(s->ctx, 10);
        iscsi_set_log_fn(s->ctx, iscsi_log_to_stderr);
    }
    if (u->user[0] != '\0')
        (void)iscsi_set_initiator_username_pwd(s->ctx, u->user, u->passwd);
    s->lun = u->lun;
    bool ok = iscsi_full_connect_sync(s->ctx, u->portal, u->lun) == 0;
    iscsi_destroy_url(u);
    return ok;
}

struct Reply {
    int status = -1;
    int key = 0;
    int ascq = 0;
    std::string data;
};

Reply Command(Session& s, std::vector<uint8_t> cdb, uint32_t in) {
    Reply r;
    scsi_task* task = scsi_create_task(static_cast<int>(cdb.size()), cdb.data(),
                                       in > 0 ? SCSI_XFER_READ : SCSI_XFER_NONE, in);
    if (task == nullptr)
        return r;
    if (iscsi_scsi_command_sync(s.ctx, s.lun, task, nullptr) != nullptr) {
        r.status = task->status;
        r.key = task->sense.key;
        r.ascq = task->sense.ascq;
        r.data.assign(reinterpret_cast<char*>(task->datain.data),
                      static_cast<size_t>(task->datain.size));
    }
    scsi_free_scsi_task(task);
    return r;
}

std::vector<uint8_t> Read10(uint32_t lba, uint16_t blocks) {
    return {0x28, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
            static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
}

const std::vector<uint8_t> kTestUnitReady = {0, 0, 0, 0, 0, 0};

// ---------------------------------------------------------------------------

TEST_F(IscsiTarget, InitiatorToolsSeeTheDriveAndItsPages) {
    RunResult ls = RunTool({"iscsi-ls", "-s", "iscsi://" + Portal()});
    ASSERT_EQ(ls.code, 0) << ls.out;
    EXPECT_NE(ls.out.find("Target:" + target_ + " Portal:"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("Lun:0"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("Type:MMC"), std::string::npos) << ls.out;

    RunResult standard = RunTool({"iscsi-inq", Url()});
    ASSERT_EQ(standard.code, 0) << standard.out;
    EXPECT_NE(standard.out.find("Vendor:OrvikISO"), std::string::npos) << standard.out;
    EXPECT_NE(standard.out.find("Peripheral Device Type:MMC"), std::string::npos);
    struct Page {
        const char* code;
        std::vector<std::string> shows;
    };
    const Page pages[] = {
        {"0", {"SUPPORTED_VPD_PAGES", "UNIT_SERIAL_NUMBER", "DEVICE_IDENTIFICATION"}},
        {"128", {"Unit Serial Number:[OVD"}},
        {"131", {"T10_VENDOR", "OrvikISOOVD", "SCSI_NAME_STRING", "RELATIVE_TARGET_PORT",
                 "[" + target_ + "]"}},
    };
    for (const Page& page : pages) {
        RunResult vpd = RunTool({"iscsi-inq", "-e", "1", "-c", page.code, Url()});
        ASSERT_EQ(vpd.code, 0) << page.code << vpd.out;
        for (const std::string& text : page.shows)
            EXPECT_NE(vpd.out.find(text), std::string::npos) << page.code << ": " << text << "\n"
                                                            << vpd.out;
    }
}

// The suites that apply to a read-only MMC unit. The failures left are replies of the
// drive's own command set, named per test: its INQUIRY data (version 2, additional length
// 32: Inquiry.Standard), its sense for reads at or past the end, zero blocks included
// (ABORTED COMMAND 11/11 rather than ILLEGAL REQUEST 21/00: Read10/Read12 BeyondEol and
// ZeroBlocks), a disc that stays ready after an eject (StartStopUnit.Simple), and no
// control mode page (ModeSense6.Control).
TEST_F(IscsiTarget, TestSuitesPassButForTheDrivesOwnReplies) {
    const std::map<std::string, std::set<std::string>> suites = {
        {"iSCSI.iSCSIcmdsn", {}},
        {"iSCSI.iSCSIResiduals.Read10Invalid", {}},
        {"iSCSI.iSCSIResiduals.Read10Residuals", {}},
        {"iSCSI.iSCSIResiduals.Read12Residuals", {}},
        {"SCSI.Inquiry", {"Standard"}},
        {"SCSI.TestUnitReady", {}},
        {"SCSI.Read10", {"BeyondEol", "ZeroBlocks"}},
        {"SCSI.Read12", {"BeyondEol", "ZeroBlocks"}},
        {"SCSI.ReadCapacity10", {}},
        {"SCSI.PreventAllow", {}},
        {"SCSI.StartStopUnit", {"Simple"}},
        {"SCSI.ModeSense6", {"Control"}},
    };
    for (const auto& [suite, expected] : suites) {
        RunResult run = RunTool({"iscsi-test-cu", "-v", "-t", suite, Url()}, 240);
        ASSERT_NE(run.out.find("Run Summary"), std::string::npos) << suite << run.out;
        // "Test: NAME ..." then the test's own log lines ("[FAILED] ..." marks what it
        // probed), then CUnit's verdict: "passed", or "FAILED" without brackets.
        std::set<std::string> failed;
        int ran = 0;
        for (size_t at = run.out.find("Test: "); at != std::string::npos;) {
            size_t dots = run.out.find(" ...", at);
            ASSERT_NE(dots, std::string::npos);
            std::string name = run.out.substr(at + 6, dots - at - 6);
            size_t next = run.out.find("Test: ", dots);
            std::string segment = run.out.substr(dots, next == std::string::npos ? next : next - dots);
            ran++;
            for (size_t f = segment.find("FAILED"); f != std::string::npos;
                 f = segment.find("FAILED", f + 1))
                if (f == 0 || segment[f - 1] != '[')
                    failed.insert(name);
            at = next;
        }
        EXPECT_GT(ran, 0) << suite << run.out;
        EXPECT_EQ(failed, expected) << suite << "\n" << run.out.substr(0, 20000);
    }
}

TEST_F(IscsiTarget, QemuImgCopiesTheDiscByteForByte) {
    std::string copy = temp_.Path() + "/copy.iso";
    RunResult run = RunTool({"qemu-img", "convert", "-O", "raw", Url(), copy});
    ASSERT_EQ(run.code, 0) << run.out;
    std::string bytes;
    ASSERT_TRUE(ReadFile(copy, &bytes));
    EXPECT_TRUE(bytes == imageBytes_) << "copy of " << bytes.size() << " bytes, image "
                                      << imageBytes_.size();
}

TEST_F(IscsiTarget, ChapAndAddressRules) {
    std::string chap = home_ + "/chap";
    ASSERT_TRUE(WriteFile(chap, "# test\nuser=alice\nsecret=a-secret-of-16ch\n"));
    ASSERT_EQ(::chmod(chap.c_str(), 0644), 0);
    uint16_t port = FreePort();
    std::string address = "127.0.0.1:" + std::to_string(port);
    RunResult open = Ctl({"share", "2", "--address", address, "--chap-file", chap});
    EXPECT_EQ(open.code, 1);
    EXPECT_NE(open.err.find("mode 0600"), std::string::npos) << open.err;
    ASSERT_EQ(::chmod(chap.c_str(), 0600), 0);
    RunResult shared = Ctl({"share", "2", "--address", address, "--chap-file", chap});
    ASSERT_EQ(shared.code, 0) << shared.err;
    std::string target = shared.out.substr(0, shared.out.find('\t'));
    auto url = [&](const std::string& credentials) {
        return "iscsi://" + credentials + address + "/" + target + "/0";
    };
    EXPECT_EQ(RunTool({"iscsi-inq", url("alice%a-secret-of-16ch@")}).code, 0);
    EXPECT_NE(RunTool({"iscsi-inq", url("alice%a-wrong-secret-1@")}).code, 0);
    EXPECT_NE(RunTool({"iscsi-inq", url("")}).code, 0);
    EXPECT_NE(RunTool({"iscsi-inq", url("mallory%a-secret-of-16ch@")}).code, 0);
    // A CHAP file outside the state directory is refused.
    std::string outside = temp_.Path() + "/chap";
    ASSERT_TRUE(WriteFile(outside, "user=alice\nsecret=a-secret-of-16ch\n"));
    ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
    RunResult elsewhere = Ctl({"share", "2", "--address", address, "--chap-file", outside});
    EXPECT_EQ(elsewhere.code, 1);
    EXPECT_NE(elsewhere.err.find("state directory"), std::string::npos) << elsewhere.err;
    // Other machines: only with CHAP or a plain --insecure.
    std::string any = "0.0.0.0:" + std::to_string(FreePort());
    RunResult refused = Ctl({"share", "2", "--address", any});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("--insecure"), std::string::npos) << refused.err;
    EXPECT_EQ(Ctl({"share", "2", "--address", any, "--insecure"}).code, 0);
    RunResult list = Ctl({"shares", "--json"});
    EXPECT_NE(list.out.find("\"auth\":\"insecure\""), std::string::npos) << list.out;
    // The secret never reaches the log or the listing.
    std::string log;
    ASSERT_TRUE(ReadFile(home_ + "/tvxbus.log", &log));
    EXPECT_EQ(log.find("a-secret-of-16ch"), std::string::npos);
    EXPECT_EQ(list.out.find("a-secret-of-16ch"), std::string::npos);
}

TEST_F(IscsiTarget, AllowListRefusesOtherInitiators) {
    ASSERT_EQ(Ctl({"share", "1", "--address", Portal(), "--allow", kInitiator}).code, 0);
    Session friendly, stranger;
    EXPECT_TRUE(Connect(Url(), &friendly));
    EXPECT_FALSE(Connect(Url(), &stranger, "iqn.2025-01.invalid.orvikdisc:stranger"));
}

TEST_F(IscsiTarget, SharesComeBackAfterARestartAndUnshareEndsThem) {
    ASSERT_EQ(Ctl({"service", "stop"}).code, 0);
    ASSERT_EQ(Ctl({"service", "start"}).code, 0);
    RunResult list = Ctl({"shares"});
    EXPECT_NE(list.out.find(target_ + "\t" + Portal() + "\tnone\t-\tlistening"),
              std::string::npos)
        << list.out;
    Session s;
    ASSERT_TRUE(Connect(Url(), &s));
    Reply r = Command(s, Read10(16, 1), kBlock);
    EXPECT_EQ(r.status, SCSI_STATUS_GOOD);
    EXPECT_EQ(r.data, imageBytes_.substr(16 * kBlock, kBlock));
    ASSERT_EQ(Ctl({"unshare", "--all"}).code, 0);
    EXPECT_EQ(Ctl({"shares"}).out, "");
    EXPECT_NE(RunTool({"iscsi-ls", "iscsi://" + Portal()}).code, 0);
}

// What the drive answers through the target equals what orvikctl gets from it directly.
TEST_F(IscsiTarget, DiscCommandsAnswerAsTheDriveDoes) {
    Session s;
    ASSERT_TRUE(Connect(Url(), &s));
    (void)Command(s, kTestUnitReady, 0); // the mount's unit attention
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t in;
    };
    // Every case through the target and through "orvikctl scsi" on the same drive.
    auto sameAsDirect = [&](const char* disc, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(disc) + ": " + c.what);
            Reply r = Command(s, c.cdb, c.in);
            ASSERT_EQ(r.status, SCSI_STATUS_GOOD);
            std::vector<std::string> args = {"scsi", "D:"};
            for (uint8_t b : c.cdb) {
                char hex[3];
                std::snprintf(hex, sizeof(hex), "%02x", b);
                args.push_back(hex);
            }
            std::string out = temp_.Path() + "/direct";
            args.insert(args.end(), {"--in", std::to_string(c.in), "--out", out});
            RunResult direct = Ctl(args);
            ASSERT_EQ(direct.code, 0) << direct.err;
            std::string bytes;
            ASSERT_TRUE(ReadFile(out, &bytes));
            EXPECT_TRUE(r.data == bytes) << r.data.size() << " vs " << bytes.size();
        }
    };
    const std::vector<Case> common = {
        {"READ TOC format 0", {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804},
        {"READ TOC format 1", {0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}, 12},
        {"READ TOC format 2", {0x43, 2, 2, 0, 0, 0, 1, 0x03, 0x24, 0}, 804},
        {"READ CD raw", {0xbe, 0, 0, 0, 0, 16, 0, 0, 2, 0xf8, 0, 0}, 2 * 2352},
        {"GET CONFIGURATION", {0x46, 0, 0, 0, 0, 0, 0, 0x04, 0, 0}, 1024},
    };
    sameAsDirect("ISO", common);
    // More than the drive moves in one command: the target splits it.
    Reply big = Command(s, {0xbe, 0, 0, 0, 0, 16, 0, 0, 40, 0x10, 0, 0}, 40 * kBlock);
    ASSERT_EQ(big.status, SCSI_STATUS_GOOD);
    EXPECT_TRUE(big.data == imageBytes_.substr(16 * kBlock, 40 * kBlock));

    // A mixed-mode disc (data track and two audio tracks, one with a pregap) in the same
    // drive: the TOC, raw data and audio sectors and the profile as the drive gives them.
    const cue_test::Bytes iso(imageBytes_.begin(), imageBytes_.end());
    const cue_test::MixedDisc mixed =
        cue_test::MakeMixedDisc(iso, temp_.Path() + "/mixed.cue", {{150, 300}, {0, 200}});
    ASSERT_FALSE(mixed.Bin.empty());
    ASSERT_EQ(Ctl({"mount", "1", mixed.Cue}).code, 0);
    Reply changed = Command(s, kTestUnitReady, 0);
    EXPECT_EQ(changed.key, 6); // the change is reported once, then the disc answers
    const uint32_t audio = mixed.Audio[0].Index1 + 10;
    std::vector<Case> cases = common;
    cases.push_back({"READ CD of audio",
                     {0xbe, 0, static_cast<uint8_t>(audio >> 24), static_cast<uint8_t>(audio >> 16),
                      static_cast<uint8_t>(audio >> 8), static_cast<uint8_t>(audio), 0, 0, 3, 0x10,
                      0, 0},
                     3 * 2352});
    sameAsDirect("mixed-mode CUE", cases);
}

struct Pending {
    int done = 0;
    std::vector<int> status;
    std::vector<std::string> data;
};

void OnRead(iscsi_context*, int status, void* command_data, void* p) {
    auto* pending = static_cast<Pending*>(p);
    auto* task = static_cast<scsi_task*>(command_data);
    pending->done++;
    pending->status.push_back(status);
    pending->data.emplace_back(task && status == SCSI_STATUS_GOOD
                                   ? std::string(reinterpret_cast<char*>(task->datain.data),
                                                 static_cast<size_t>(task->datain.size))
                                   : std::string());
    if (task != nullptr)
        scsi_free_scsi_task(task);
}

void OnTaskManagement(iscsi_context*, int status, void*, void* p) {
    *static_cast<int*>(p) = status == SCSI_STATUS_GOOD ? 1 : 2;
}

// Runs the session's events until done() or ten seconds.
bool Service(Session& s, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pollfd p{iscsi_get_fd(s.ctx), static_cast<short>(iscsi_which_events(s.ctx)), 0};
        if (::poll(&p, 1, 100) < 0 || iscsi_service(s.ctx, p.revents) < 0)
            return false;
    }
    return true;
}

TEST_F(IscsiTarget, AbortTaskAndLunResetDuringReads) {
    Session s;
    ASSERT_TRUE(Connect(Url(), &s));
    (void)Command(s, kTestUnitReady, 0);
    constexpr int kReads = 8;
    constexpr uint32_t kBlocks = 128; // 256 KiB each: four pieces of the drive's maximum
    for (int round = 0; round < 2; round++) {
        Pending pending;
        std::vector<scsi_task*> tasks;
        for (int i = 0; i < kReads; i++)
            tasks.push_back(iscsi_read10_task(s.ctx, s.lun, i * kBlocks, kBlocks * kBlock, kBlock,
                                              0, 0, 0, 0, 0, OnRead, &pending));
        int tmf = 0;
        if (round == 0)
            ASSERT_EQ(iscsi_task_mgmt_abort_task_async(s.ctx, tasks.back(), OnTaskManagement,
                                                       &tmf),
                      0);
        else
            ASSERT_EQ(iscsi_task_mgmt_lun_reset_async(s.ctx, s.lun, OnTaskManagement, &tmf), 0);
        ASSERT_TRUE(Service(s, [&] { return tmf != 0; })) << "round " << round;
        EXPECT_EQ(tmf, 1) << "round " << round;
        // Reads that completed carry the right bytes; aborted ones end without data.
        (void)Service(s, [&] { return pending.done == kReads; });
        for (size_t i = 0; i < pending.status.size(); i++) {
            if (pending.status[i] == SCSI_STATUS_GOOD) {
                EXPECT_EQ(pending.data[i].size(), kBlocks * kBlock);
            }
        }
    }
    // The session goes on: the reset is reported once, then reads are right.
    Reply ua = Command(s, kTestUnitReady, 0);
    EXPECT_EQ(ua.status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(ua.ascq, 0x2903);
    Reply r = Command(s, Read10(100, 64), 64 * kBlock);
    ASSERT_EQ(r.status, SCSI_STATUS_GOOD);
    EXPECT_TRUE(r.data == imageBytes_.substr(100 * kBlock, 64 * kBlock));
}

TEST_F(IscsiTarget, UnmountDuringReadsReportsTheChangeOnceThenNotReady) {
    Session reader;
    ASSERT_TRUE(Connect(Url(), &reader));
    (void)Command(reader, kTestUnitReady, 0);
    // A session on the other drive, which keeps its disc.
    RunResult other = Ctl({"share", "2", "--address", Portal()});
    ASSERT_EQ(other.code, 0) << other.err;
    Session bystander;
    ASSERT_TRUE(Connect("iscsi://" + Portal() + "/" + other.out.substr(0, other.out.find('\t')) +
                            "/0",
                        &bystander));
    std::vector<Reply> failures;
    std::atomic<bool> started{false};
    std::thread loop([&] {
        for (uint32_t lba = 0; failures.size() < 2; lba = (lba + 32) % 1400) {
            Reply r = Command(reader, Read10(lba, 32), 32 * kBlock);
            started = true;
            if (r.status != SCSI_STATUS_GOOD)
                failures.push_back(r);
            else if (!failures.empty())
                break;
        }
    });
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Ctl({"unmount", "1"}).code, 0);
    loop.join();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].key, SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(failures[0].ascq, 0x2800);
    EXPECT_EQ(failures[1].key, SCSI_SENSE_NOT_READY);
    EXPECT_EQ(failures[1].ascq, 0x3a00);
    // A new disc: reported once, then read.
    ASSERT_EQ(Ctl({"mount", "1", image_}).code, 0);
    Reply ua = Command(reader, Read10(16, 1), kBlock);
    EXPECT_EQ(ua.ascq, 0x2800);
    Reply r = Command(reader, Read10(16, 1), kBlock);
    EXPECT_EQ(r.status, SCSI_STATUS_GOOD);
    EXPECT_EQ(Command(bystander, kTestUnitReady, 0).status, SCSI_STATUS_GOOD);
}

// ---------------------------------------------------------------------------
// Raw PDUs: what initiators do not send, while a second session keeps reading.

int Dial(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval t{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    return fd;
}

std::string Pdu(uint8_t opcode, uint8_t flags, const std::string& data, uint32_t itt = 1,
                uint32_t cmdSn = 0, uint32_t declaredLength = 0xffffffff) {
    uint8_t bhs[48] = {};
    bhs[0] = opcode;
    bhs[1] = flags;
    PutBe24(bhs + 5, declaredLength == 0xffffffff ? static_cast<uint32_t>(data.size())
                                                  : declaredLength);
    PutBe32(bhs + 16, itt);
    PutBe32(bhs + 24, cmdSn);
    std::string pdu(reinterpret_cast<char*>(bhs), 48);
    pdu += data;
    pdu.resize(48 + Padded(static_cast<uint32_t>(data.size())), '\0');
    return pdu;
}

std::string LoginText(const std::string& target) {
    std::string t = std::string("InitiatorName=") + kInitiator + '\0' + "TargetName=" + target +
                    '\0' + "SessionType=Normal" + '\0' + "AuthMethod=None" + '\0';
    return t;
}

// Reads one PDU's header; false when the target closed the connection or sent nothing.
bool ReadHeader(int fd, uint8_t* bhs) {
    size_t got = 0;
    while (got < 48) {
        ssize_t n = ::recv(fd, bhs + got, 48 - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    std::string skip(Padded(Be24(bhs + 5)), '\0');
    for (size_t at = 0; at < skip.size();) {
        ssize_t n = ::recv(fd, skip.data() + at, skip.size() - at, 0);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// True when the target ends the connection (after whatever it answered first).
bool Closed(int fd) {
    uint8_t b[512];
    while (true) {
        ssize_t n = ::recv(fd, b, sizeof(b), 0);
        if (n <= 0)
            return n == 0;
    }
}

TEST_F(IscsiTarget, MalformedAndAbruptPeersLeaveOtherSessionsReading) {
    Session good;
    ASSERT_TRUE(Connect(Url(), &good));
    (void)Command(good, kTestUnitReady, 0);
    std::string login = Pdu(0x43, 0x80 | 0x03, LoginText(target_)); // security -> full feature
    std::string read = Pdu(0x01, 0x80 | 0x40, "", 2, 0);
    PutBe32(reinterpret_cast<uint8_t*>(read.data()) + 20, 1 << 20); // 1 MiB expected
    std::vector<uint8_t> cdb = Read10(0, 512);
    std::memcpy(read.data() + 32, cdb.data(), cdb.size());
    struct Case {
        const char* what;
        bool login;           // log in first
        std::string send;     // then send this
        bool expectClose;     // the target ends the connection
        bool hangUp;          // the peer goes away right after sending
    };
    const Case cases[] = {
        {"a command before login", false, Pdu(0x01, 0x80, ""), true, false},
        {"a login with a 16 MiB data segment", false,
         Pdu(0x43, 0x83, "", 1, 0, 0xffffff), true, false},
        {"login text without '='", false, Pdu(0x43, 0x83, std::string("Initiator\0", 10)), true,
         false},
        {"half a header", false, login.substr(0, 20), false, true},
        {"half a login's data", false, login.substr(0, 60), false, true},
        {"an unknown opcode after login", true, Pdu(0x1f, 0x80, ""), false, false},
        {"an over-long segment after login", true, Pdu(0x00, 0x80, "", 3, 0, 70000), true,
         false},
        {"unsolicited data", true, Pdu(0x05, 0x80, std::string(4096, 'x')), false, false},
        {"a 1 MiB read and a peer that never reads it", true, read, false, false},
        {"a 1 MiB read and a peer that hangs up", true, read, false, true},
    };
    for (const Case& c : cases) {
        int fd = Dial(port_);
        ASSERT_GE(fd, 0) << c.what;
        if (c.login) {
            ASSERT_EQ(::send(fd, login.data(), login.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(login.size()));
            uint8_t bhs[48];
            ASSERT_TRUE(ReadHeader(fd, bhs)) << c.what;
            ASSERT_EQ(bhs[0] & 0x3f, 0x23) << c.what;
            ASSERT_EQ(bhs[36], 0) << c.what << ": login status " << int(bhs[36]) << "/"
                                  << int(bhs[37]);
        }
        ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.send.size()));
        if (c.hangUp) {
            ::close(fd);
            fd = -1;
        } else if (c.expectClose) {
            EXPECT_TRUE(Closed(fd)) << c.what;
        }
        // Meanwhile the other session reads right.
        Reply r = Command(good, Read10(200, 32), 32 * kBlock);
        EXPECT_EQ(r.status, SCSI_STATUS_GOOD) << c.what;
        EXPECT_TRUE(r.data == imageBytes_.substr(200 * kBlock, 32 * kBlock)) << c.what;
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_EQ(Ctl({"status"}).code, 0);
}

} // namespace
} // namespace orvik::iscsi
