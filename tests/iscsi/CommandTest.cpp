// What the target answers remote initiators where the drive's own answers for local
// callers differ: the commands a CD/DVD unit lacks, ranges checked before reading, write
// protection, sense on request, the control mode page, capacity, and a tray and lock
// shared by the drive's sessions.
#include "IscsiFixture.h"

#include <sys/socket.h>
#include <unistd.h>

namespace orvik::iscsi::test {
namespace {

constexpr int kCheck = SCSI_STATUS_CHECK_CONDITION;
constexpr int kGood = SCSI_STATUS_GOOD;

std::vector<uint8_t> Cdb(std::initializer_list<uint8_t> bytes, size_t size) {
    std::vector<uint8_t> cdb(bytes);
    cdb.resize(size, 0);
    return cdb;
}

uint32_t Be32At(const std::string& data, size_t at) {
    return data.size() >= at + 4 ? LoadBe32(reinterpret_cast<const uint8_t*>(data.data()) + at) : 0;
}

TEST_F(IscsiTarget, CommandsAnswerAsRemoteInitiatorsExpect) {
    Session s;
    ASSERT_TRUE(Connect(Url(), &s));
    (void)Command(s, kTestUnitReady, 0); // the mount's unit attention
    const uint32_t blocks = static_cast<uint32_t>(imageBytes_.size() / kBlock);
    const uint32_t last = blocks - 1;
    auto be32 = [](uint32_t v) {
        return std::vector<uint8_t>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    };
    auto readCd = [&](uint32_t lba, uint32_t count) {
        std::vector<uint8_t> cdb = {0xbe, 0};
        for (uint8_t b : be32(lba))
            cdb.push_back(b);
        cdb.insert(cdb.end(), {static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count), 0x10, 0, 0});
        return cdb;
    };
    // READ CD MSF from `start` to `end` (exclusive), as frames.
    auto readCdMsf = [](uint32_t start, uint32_t end) {
        return std::vector<uint8_t>{0xb9, 0, 0,
                                    static_cast<uint8_t>(start / 4500),
                                    static_cast<uint8_t>(start / 75 % 60),
                                    static_cast<uint8_t>(start % 75),
                                    static_cast<uint8_t>(end / 4500),
                                    static_cast<uint8_t>(end / 75 % 60),
                                    static_cast<uint8_t>(end % 75), 0x10, 0, 0};
    };
    std::vector<uint8_t> verifyPastEnd = {0x2f, 0, 0, 0, 0, 0, 0, 0, 2, 0};
    std::vector<uint8_t> lastLba = be32(last);
    std::copy(lastLba.begin(), lastLba.end(), verifyPastEnd.begin() + 2);
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t in;
        int status;
        int key;
        int ascq;
        std::function<void(const std::string& data)> check = nullptr;
    };
    const Case cases[] = {
        {"READ(16), a command the unit does not have", Cdb({0x88}, 16), kBlock, kCheck, 5, 0x2000},
        {"SEND KEY, another", Cdb({0xa3}, 12), 0, kCheck, 5, 0x2000},
        {"WRITE(10) of one block", Cdb({0x2a, 0, 0, 0, 0, 16, 0, 0, 1}, 10), 0, kCheck, 7, 0x2700},
        {"WRITE(10) of no blocks", Cdb({0x2a, 0, 0, 0, 0, 16}, 10), 0, kCheck, 7, 0x2700},
        {"WRITE(12) of no blocks", Cdb({0xaa}, 12), 0, kCheck, 7, 0x2700},
        {"SYNCHRONIZE CACHE(10)", Cdb({0x35}, 10), 0, kGood, 0, 0},
        {"MODE SELECT(10) of an empty list", Cdb({0x55, 0x10}, 10), 0, kGood, 0, 0},
        {"READ(10) over the last block", Read10(last, 2), 2 * kBlock, kCheck, 5, 0x2100},
        {"READ(10) of no blocks past the end", Read10(blocks, 0), 0, kCheck, 5, 0x2100},
        {"READ(10) of no blocks at the last block", Read10(last, 0), 0, kGood, 0, 0},
        {"READ CD of 0xFFFFFF blocks into 4 KiB", readCd(0, 0xffffff), 4096, kCheck, 5, 0x2100},
        {"READ CD of the last block", readCd(last, 1), kBlock, kGood, 0, 0,
         [&](const std::string& d) { EXPECT_TRUE(d == imageBytes_.substr(last * kBlock)); }},
        {"READ CD of a whole disc into 4 KiB: the first two blocks", readCd(0, blocks), 4096, kGood,
         0, 0, [&](const std::string& d) { EXPECT_TRUE(d == imageBytes_.substr(0, 4096)); }},
        {"READ CD MSF over the end", readCdMsf(150 + last, 150 + blocks + 1), 2 * kBlock, kCheck,
         5, 0x2100},
        {"READ CD MSF before 00:02:00", readCdMsf(149, 151), 2 * kBlock, kCheck, 5, 0x2400},
        {"READ CD MSF of 40 blocks (split)", readCdMsf(150 + 16, 150 + 56), 40 * kBlock, kGood, 0,
         0,
         [&](const std::string& d) {
             EXPECT_TRUE(d == imageBytes_.substr(16 * kBlock, 40 * kBlock));
         }},
        {"VERIFY(10) over the end", verifyPastEnd, 0, kCheck, 5, 0x2100},
        {"READ CAPACITY(16)", Cdb({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 16), 32,
         kGood, 0, 0,
         [&](const std::string& d) {
             ASSERT_EQ(d.size(), 32u);
             EXPECT_EQ(Be32At(d, 0), 0u);
             EXPECT_EQ(Be32At(d, 4), last);
             EXPECT_EQ(Be32At(d, 8), kBlock);
         }},
        {"SERVICE ACTION IN(16) of another action", Cdb({0x9e, 0x11}, 16), 32, kCheck, 5, 0x2400},
        {"INQUIRY", Cdb({0x12, 0, 0, 0, 96}, 6), 96, kGood, 0, 0,
         [](const std::string& d) {
             ASSERT_EQ(d.size(), 36u);
             EXPECT_EQ(d[0], 0x05); // CD/DVD
             EXPECT_EQ(d[2], 0x06); // SPC-4
             EXPECT_EQ(d[4], 31);
             EXPECT_EQ(d.substr(8, 8), "OrvikISO");
         }},
        {"MODE SENSE(10) of the control page", Cdb({0x5a, 0, 0x0a, 0, 0, 0, 0, 0, 0xff}, 10), 255,
         kGood, 0, 0,
         [](const std::string& d) {
             ASSERT_EQ(d.size(), 20u);
             EXPECT_EQ(LoadBe16(reinterpret_cast<const uint8_t*>(d.data())), 18);
             EXPECT_EQ(d[8], 0x0a);
             EXPECT_EQ(d[9], 10);
         }},
        {"MODE SENSE(6) of every page: the drive's and the control page",
         Cdb({0x1a, 0, 0x3f, 0, 0xff}, 6), 255, kGood, 0, 0,
         [](const std::string& d) {
             std::string codes;
             for (size_t at = 4; at + 2 <= d.size(); at += 2 + static_cast<uint8_t>(d[at + 1]))
                 codes += static_cast<char>(d[at] & 0x3f);
             EXPECT_EQ(codes, std::string("\x01\x0a\x0d\x1a\x2a"));
             EXPECT_EQ(static_cast<uint8_t>(d[0]), d.size() - 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = Command(s, c.cdb, c.in);
        ASSERT_EQ(r.status, c.status);
        if (c.status == kCheck) {
            EXPECT_EQ(r.key, c.key);
            EXPECT_EQ(r.ascq, c.ascq);
        } else if (c.check) {
            c.check(r.data);
        }
    }
}

// VERIFY(10) with byte check compares what the initiator sends with the disc.
TEST_F(IscsiTarget, VerifyComparesTheDataSentWithTheDisc) {
    Session s;
    ASSERT_TRUE(Connect(Url(), &s));
    (void)Command(s, kTestUnitReady, 0);
    const uint32_t lba = 20, count = 40; // more than the drive moves at once
    std::string same = imageBytes_.substr(lba * kBlock, count * kBlock);
    std::string differs = same;
    differs[3 * kBlock + 7] ^= 0x01; // in the first piece: the rest is never asked for
    std::vector<uint8_t> cdb = {0x2f, 0x02, 0, 0, 0, lba, 0, 0, count, 0};
    Reply good = Command(s, cdb, 0, same);
    EXPECT_EQ(good.status, kGood);
    Reply bad = Command(s, cdb, 0, differs);
    EXPECT_EQ(bad.status, kCheck);
    EXPECT_EQ(bad.key, SCSI_SENSE_MISCOMPARE);
    EXPECT_EQ(bad.ascq, 0x1d00);
    // The session goes on after a miscompare that left data unasked for.
    Reply r = Command(s, Read10(lba, 1), kBlock);
    EXPECT_EQ(r.status, kGood);
}

TEST_F(IscsiTarget, RequestSenseReportsWhatTheSessionHasNotHeardYet) {
    Session s, other;
    ASSERT_TRUE(Connect(Url(), &s));
    ASSERT_TRUE(Connect(Url(), &other));
    const uint32_t blocks = static_cast<uint32_t>(imageBytes_.size() / kBlock);
    auto sense = [&](Session& session, bool descriptor) {
        Reply r = Command(session, {0x03, static_cast<uint8_t>(descriptor ? 1 : 0), 0, 0, 252, 0},
                          252);
        EXPECT_EQ(r.status, kGood);
        return r.data;
    };
    // The last failure's sense, once; then nothing.
    EXPECT_EQ(Command(s, Read10(blocks, 1), kBlock).key, 5);
    std::string first = sense(s, false);
    ASSERT_EQ(first.size(), 18u);
    EXPECT_EQ(first[0], 0x70);
    EXPECT_EQ(first[2], 5);
    EXPECT_EQ(first[12], 0x21);
    std::string none = sense(s, false);
    ASSERT_EQ(none.size(), 18u);
    EXPECT_EQ(none[2], 0);
    EXPECT_EQ(none[12], 0);
    // A medium change: the session that asks hears it there (in descriptor format when it
    // asks so), and its next command runs.
    ASSERT_EQ(Ctl({"mount", "1", image_}).code, 0);
    std::string change = sense(other, true);
    ASSERT_EQ(change.size(), 8u);
    EXPECT_EQ(change[0], 0x72);
    EXPECT_EQ(change[1], 6);
    EXPECT_EQ(change[2], 0x28);
    EXPECT_EQ(Command(other, kTestUnitReady, 0).status, kGood);
    // Without a disc: not ready, from the drive.
    ASSERT_EQ(Ctl({"unmount", "1"}).code, 0);
    (void)Command(other, kTestUnitReady, 0); // the unit attention
    (void)sense(other, false);                // its sense, asked for once more
    std::string empty = sense(other, false);
    ASSERT_EQ(empty.size(), 18u);
    EXPECT_EQ(empty[2], 2);
    EXPECT_EQ(empty[12], 0x3a);
}

TEST_F(IscsiTarget, InitiatorsShareTheTrayAndItsLockAndAMountClosesIt) {
    Session a, b;
    ASSERT_TRUE(Connect(Url(), &a));
    ASSERT_TRUE(Connect(Url(), &b));
    // Drive 1's lock as `orvikctl drives` shows it, once it is `locked` (a session's end is
    // handled after its logout has been answered).
    auto lockIs = [&](bool locked) {
        for (int tries = 0; tries < 50; tries++) {
            for (const std::string& line : cli::test::Lines(Ctl({"drives"}).out))
                if (line.rfind("1\t", 0) == 0 &&
                    (line.find("\tlocked\t") != std::string::npos) == locked)
                    return true;
            ::usleep(100000);
        }
        return false;
    };
    const std::vector<uint8_t> eject = {0x1b, 0, 0, 0, 0x02, 0}, load = {0x1b, 0, 0, 0, 0x03, 0};
    const std::vector<uint8_t> prevent = {0x1e, 0, 0, 0, 1, 0}, allow = {0x1e, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> events = {0x4a, 1, 0, 0, 0x10, 0, 0, 0, 8, 0};
    const std::vector<uint8_t> mechanism = {0xbd, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0};
    auto expectSense = [](const Reply& r, int key, int ascq) {
        EXPECT_EQ(r.status, kCheck);
        EXPECT_EQ(r.key, key);
        EXPECT_EQ(r.ascq, ascq);
    };

    // Open: both sessions see no medium with the tray open, the event and the door.
    ASSERT_EQ(Command(a, eject, 0).status, kGood);
    expectSense(Command(a, kTestUnitReady, 0), 2, 0x3a02);
    expectSense(Command(b, Read10(16, 1), kBlock), 2, 0x3a02);
    Reply event = Command(b, events, 8);
    ASSERT_EQ(event.data.size(), 8u);
    EXPECT_EQ(event.data[4], 3);    // medium removal
    EXPECT_EQ(event.data[5], 0x01); // tray open
    Reply door = Command(a, mechanism, 8);
    ASSERT_EQ(door.data.size(), 8u);
    EXPECT_EQ(door.data[1] & 0x10, 0x10);
    // Closed: the disc is back; the session that closed it goes on, the other hears once.
    ASSERT_EQ(Command(a, load, 0).status, kGood);
    EXPECT_EQ(Command(a, kTestUnitReady, 0).status, kGood);
    expectSense(Command(b, kTestUnitReady, 0), 6, 0x2800);
    Reply read = Command(b, Read10(16, 1), kBlock);
    ASSERT_EQ(read.status, kGood);
    EXPECT_TRUE(read.data == imageBytes_.substr(16 * kBlock, kBlock));
    event = Command(b, events, 8);
    ASSERT_EQ(event.data.size(), 8u);
    EXPECT_EQ(event.data[4], 2);    // new medium
    EXPECT_EQ(event.data[5], 0x02); // present, tray closed

    // Locked by one session: nobody ejects, the drive shows it locked.
    ASSERT_EQ(Command(a, prevent, 0).status, kGood);
    EXPECT_TRUE(lockIs(true));
    expectSense(Command(b, eject, 0), 5, 0x5302);
    expectSense(Command(a, eject, 0), 5, 0x5302);
    ASSERT_EQ(Command(b, prevent, 0).status, kGood);
    ASSERT_EQ(Command(a, allow, 0).status, kGood);
    EXPECT_TRUE(lockIs(true)); // b still prevents
    expectSense(Command(a, eject, 0), 5, 0x5302);
    // b's session ends without allowing: its lock goes with it.
    (void)iscsi_logout_sync(b.ctx);
    EXPECT_TRUE(lockIs(false));
    ASSERT_EQ(Command(a, eject, 0).status, kGood);

    // A mount closes the tray.
    ASSERT_EQ(Ctl({"mount", "1", image_}).code, 0);
    expectSense(Command(a, kTestUnitReady, 0), 6, 0x2800);
    EXPECT_EQ(Command(a, kTestUnitReady, 0).status, kGood);
}

} // namespace
} // namespace orvik::iscsi::test
