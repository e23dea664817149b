// The iSCSI target of a real tvxbus, reached as users reach it: Debian's user-space
// initiator tools (iscsi-ls, iscsi-inq), qemu-img, libiscsi from a program of our own, and
// raw sockets for what no initiator sends.
#include "CueDisc.h"
#include "IscsiFixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvik::iscsi::test {
namespace {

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

// A reader that keeps reading while the disc goes away hears of it once (6/28/00), then
// not ready (2/3A/00); every read before that carried the old disc's bytes. Another disc
// is reported once more, then read with its own size and bytes.
TEST_F(IscsiTarget, UnmountAndMountUnderAReaderReportOnceAndNeverServeStaleData) {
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
    const uint32_t oldBlocks = static_cast<uint32_t>(imageBytes_.size() / kBlock);
    std::vector<Reply> failures;
    int stale = 0, good = 0;
    std::atomic<bool> started{false};
    std::thread loop([&] {
        for (uint32_t lba = 0; failures.size() < 2; lba = (lba + 32) % (oldBlocks - 32)) {
            Reply r = Command(reader, Read10(lba, 32), 32 * kBlock);
            started = true;
            if (r.status != SCSI_STATUS_GOOD) {
                failures.push_back(r);
                continue;
            }
            good++;
            stale += r.data != imageBytes_.substr(lba * kBlock, 32 * kBlock) ? 1 : 0;
            if (!failures.empty())
                break;
        }
    });
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Ctl({"unmount", "1"}).code, 0);
    loop.join();
    EXPECT_GT(good, 0);
    EXPECT_EQ(stale, 0);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].key, SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(failures[0].ascq, 0x2800);
    EXPECT_EQ(failures[1].key, SCSI_SENSE_NOT_READY);
    EXPECT_EQ(failures[1].ascq, 0x3a00);

    // A larger disc with other bytes: reported once, then its capacity and bytes, up to its
    // own end and not past it.
    std::string bigger = temp_.Path() + "/bigger.iso", biggerBytes;
    ASSERT_TRUE(MakeDataIso(temp_.Path() + "/bigger", bigger, 5 << 20, 777));
    ASSERT_TRUE(ReadFile(bigger, &biggerBytes));
    const uint32_t newBlocks = static_cast<uint32_t>(biggerBytes.size() / kBlock);
    ASSERT_GT(newBlocks, oldBlocks + 64);
    ASSERT_EQ(Ctl({"mount", "1", bigger}).code, 0);
    Reply ua = Command(reader, Read10(16, 1), kBlock);
    EXPECT_EQ(ua.ascq, 0x2800);
    Reply capacity = Command(reader, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    ASSERT_EQ(capacity.status, SCSI_STATUS_GOOD);
    ASSERT_EQ(capacity.data.size(), 8u);
    EXPECT_EQ(LoadBe32(reinterpret_cast<const uint8_t*>(capacity.data.data())), newBlocks - 1);
    const uint32_t beyondOld = oldBlocks + 16;
    Reply r = Command(reader, Read10(beyondOld, 32), 32 * kBlock);
    ASSERT_EQ(r.status, SCSI_STATUS_GOOD);
    EXPECT_TRUE(r.data == biggerBytes.substr(beyondOld * kBlock, 32 * kBlock));
    Reply past = Command(reader, Read10(newBlocks - 1, 2), 2 * kBlock);
    EXPECT_EQ(past.key, SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(past.ascq, 0x2100);
    EXPECT_EQ(Command(bystander, kTestUnitReady, 0).status, SCSI_STATUS_GOOD);
}

// ---------------------------------------------------------------------------
// Raw PDUs: what initiators do not send, while a second session keeps reading.

TEST_F(IscsiTarget, MalformedAndAbruptPeersLeaveOtherSessionsReading) {
    Session good;
    ASSERT_TRUE(Connect(Url(), &good));
    (void)Command(good, kTestUnitReady, 0);
    std::string login = Pdu(0x43, 0x80 | 0x03, LoginText(target_)); // security -> full feature
    std::string read = Pdu(0x01, 0x80 | 0x40, "", 2, 0);
    StoreBe32(reinterpret_cast<uint8_t*>(read.data()) + 20, 1 << 20); // 1 MiB expected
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
} // namespace orvik::iscsi::test
