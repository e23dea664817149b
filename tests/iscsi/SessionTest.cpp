// Sessions as the target holds them against peers that misbehave or vanish: the login
// deadline and the limit of connections waiting to log in, session reinstatement, NOP-In
// pings, responses longer than one PDU, and a share moving to another address of its port.
#include "IscsiFixture.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvik::iscsi::test {
namespace {

using Clock = std::chrono::steady_clock;

bool SendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Whether the target has ended the connection by now (without waiting).
bool EndedNow(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// A SCSI command PDU on a raw session: LUN 0, no data.
std::string RawCommand(const std::vector<uint8_t>& cdb, uint32_t itt, uint32_t cmdSn) {
    std::string pdu = Pdu(0x01, 0x80, "", itt, cmdSn);
    std::memcpy(pdu.data() + 32, cdb.data(), cdb.size());
    return pdu;
}

// 64 peers from 127.0.0.2 hold connections open, each sending a byte now and then, as if
// logging in slowly. At most four of them wait at a time (the older ones give way), none
// longer than the login deadline however it trickles, and a login from 127.0.0.1 goes
// through all along.
TEST_F(IscsiTarget, SlowPeersOfOneAddressCannotStarveLogins) {
    const std::string login = Pdu(0x43, 0x83, LoginText(target_));
    std::vector<int> peers;
    for (int i = 0; i < 64; i++) {
        int fd = Dial(port_, "127.0.0.2");
        ASSERT_GE(fd, 0) << "connection " << i;
        ASSERT_TRUE(SendAll(fd, login.substr(0, 1)));
        peers.push_back(fd);
    }
    Session first;
    EXPECT_TRUE(Connect(Url(), &first));
    EXPECT_EQ(Command(first, kTestUnitReady, 0).status, SCSI_STATUS_GOOD);
    auto open = [&] {
        std::vector<int> still;
        for (int fd : peers)
            if (!EndedNow(fd))
                still.push_back(fd);
        return still;
    };
    std::vector<int> waiting = open();
    EXPECT_EQ(waiting.size(), 4u);
    // Five seconds on: the survivors trickle their next byte and still wait; a login from
    // elsewhere still goes through.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (int fd : waiting)
        EXPECT_TRUE(SendAll(fd, login.substr(1, 1)));
    Session second;
    EXPECT_TRUE(Connect(Url(), &second));
    EXPECT_EQ(open().size(), waiting.size());
    // The deadline counts from the first byte, whatever came since.
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    EXPECT_EQ(open().size(), 0u);
    for (int fd : peers)
        ::close(fd);
}

// An initiator that stops answering is asked twice, one NOP-In interval apart, then its
// session ends, and with it the lock it held on the drive. One that answers stays.
TEST_F(IscsiTarget, AVanishedInitiatorsSessionEndsAfterUnansweredPings) {
    SetIscsiSetting("NopInInterval", 1);
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RawLogin(fd, target_));
    ASSERT_TRUE(SendAll(fd, RawCommand({0x1e, 0, 0, 0, 1, 0}, 2, 0))); // PREVENT
    uint8_t bhs[48];
    ASSERT_TRUE(ReadHeader(fd, bhs));
    ASSERT_EQ(bhs[0] & 0x3f, 0x21);
    ASSERT_EQ(bhs[3], SCSI_STATUS_GOOD);
    auto locked = [&] {
        for (const std::string& line : cli::test::Lines(Ctl({"drives"}).out))
            if (line.rfind("1\t", 0) == 0)
                return line.find("\tlocked\t") != std::string::npos;
        return false;
    };
    EXPECT_TRUE(locked());
    // From here on the raw peer answers nothing: it reads what comes until the end.
    timeval t{10, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    int pings = 0;
    while (ReadHeader(fd, bhs)) {
        EXPECT_EQ(bhs[0] & 0x3f, 0x20); // NOP-In
        EXPECT_EQ(LoadBe32(bhs + 16), 0xffffffffu);
        EXPECT_NE(LoadBe32(bhs + 20), 0xffffffffu); // an answer is asked for
        pings++;
    }
    EXPECT_TRUE(Closed(fd)); // ended by the target, not by the ten seconds of waiting
    EXPECT_EQ(pings, 2);
    ::close(fd);
    EXPECT_FALSE(locked());
    // libiscsi answers the pings while it is served: its session stays through as many.
    Session alive;
    ASSERT_TRUE(Connect(Url(), &alive));
    auto until = Clock::now() + std::chrono::milliseconds(3500);
    EXPECT_TRUE(Service(alive, [&] { return Clock::now() > until; }));
    EXPECT_EQ(Command(alive, kTestUnitReady, 0).status, SCSI_STATUS_GOOD);
}

// A login with the name and ISID of a session replaces that session; other ISIDs of the
// same initiator stay.
TEST_F(IscsiTarget, ALoginWithTheSameIsidReplacesTheSession) {
    Session a, b, c;
    ASSERT_TRUE(Connect(Url(), &a, kInitiator, 1));
    ASSERT_TRUE(Connect(Url(), &b, kInitiator, 2));
    ASSERT_EQ(Command(a, kTestUnitReady, 0).status, SCSI_STATUS_GOOD);
    ASSERT_TRUE(Connect(Url(), &c, kInitiator, 1));
    int gone = Command(a, kTestUnitReady, 0).status; // its connection has been closed
    EXPECT_TRUE(gone == SCSI_STATUS_CANCELLED || gone == SCSI_STATUS_ERROR) << gone;
    EXPECT_EQ(Command(b, kTestUnitReady, 0).status, SCSI_STATUS_GOOD);
    Reply r = Command(c, Read10(16, 1), kBlock);
    EXPECT_EQ(r.status, SCSI_STATUS_GOOD);
    EXPECT_TRUE(r.data == imageBytes_.substr(16 * kBlock, kBlock));
}

// Login and text responses longer than the initiator takes in one PDU come in pieces it
// asks for in turn.
TEST_F(IscsiTarget, LongLoginAndTextResponsesComeInPieces) {
    // A login whose 120 unknown keys are answered with more than 8 KiB.
    std::string keys;
    for (int i = 0; i < 120; i++) {
        char name[64];
        std::snprintf(name, sizeof(name), "X-org.example.orvikdisc-test-key-with-a-long-name-%03d", i);
        keys += std::string(name) + "=1" + '\0';
    }
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    // Operational stage straight to full feature phase (no security stage).
    ASSERT_TRUE(SendAll(fd, Pdu(0x43, 0x80 | 0x04 | 0x03, LoginText(target_) + keys)));
    std::string text, piece;
    uint8_t bhs[48];
    int pieces = 0;
    while (true) {
        ASSERT_TRUE(ReadHeader(fd, bhs, &piece));
        ASSERT_EQ(bhs[0] & 0x3f, 0x23);
        ASSERT_EQ(bhs[36], 0);
        text += piece;
        pieces++;
        if ((bhs[1] & 0x40) == 0)
            break;
        EXPECT_EQ(bhs[1] & 0x80, 0); // no transit before the last piece
        EXPECT_LE(piece.size(), 8192u);
        ASSERT_TRUE(SendAll(fd, Pdu(0x43, 0x04, ""))); // the rest, please
    }
    EXPECT_GE(pieces, 2);
    EXPECT_EQ(bhs[1] & 0x83, 0x83); // the last one transits to full feature phase
    EXPECT_NE(text.find("X-org.example.orvikdisc-test-key-with-a-long-name-119=NotUnderstood"),
              std::string::npos);

    ::close(fd);

    // SendTargets in a discovery session of an initiator that takes 512 bytes a PDU, over
    // eight shared drives: more than that.
    ASSERT_EQ(Ctl({"count", "8"}).code, 0);
    for (int id = 2; id <= 8; id++)
        ASSERT_EQ(Ctl({"share", std::to_string(id), "--address", Portal()}).code, 0);
    fd = Dial(port_);
    ASSERT_GE(fd, 0);
    std::string discovery = std::string("InitiatorName=") + kInitiator + '\0' +
                            "SessionType=Discovery" + '\0' + "AuthMethod=None" + '\0' +
                            "MaxRecvDataSegmentLength=512" + '\0';
    ASSERT_TRUE(SendAll(fd, Pdu(0x43, 0x83, discovery)));
    ASSERT_TRUE(ReadHeader(fd, bhs));
    ASSERT_EQ(bhs[36], 0);
    text.clear();
    pieces = 0;
    uint32_t ttt = 0xffffffff;
    while (true) {
        std::string ask = ttt == 0xffffffff ? std::string("SendTargets=All") + '\0' : "";
        std::string request = Pdu(0x44, 0x80, ask, 7);
        StoreBe32(reinterpret_cast<uint8_t*>(request.data()) + 20, ttt);
        ASSERT_TRUE(SendAll(fd, request));
        ASSERT_TRUE(ReadHeader(fd, bhs, &piece));
        ASSERT_EQ(bhs[0] & 0x3f, 0x24);
        EXPECT_LE(piece.size(), 512u);
        text += piece;
        pieces++;
        if ((bhs[1] & 0x80) != 0)
            break;
        ttt = LoadBe32(bhs + 20);
        ASSERT_NE(ttt, 0xffffffffu);
    }
    EXPECT_GE(pieces, 2);
    for (int slot : {0, 2, 7})
        EXPECT_NE(text.find("TargetName=iqn.2025-01.invalid.orvikdisc:slot" + std::to_string(slot) +
                            '\0'),
                  std::string::npos)
            << slot;
    ::close(fd);
}

// Sharing a drive again on the same port with another address moves its listener there.
TEST_F(IscsiTarget, ReSharingOnTheSamePortWithAnotherAddressMovesTheListener) {
    std::string chap = home_ + "/chap";
    ASSERT_TRUE(WriteFile(chap, "user=alice\nsecret=a-secret-of-16ch\n"));
    ASSERT_EQ(::chmod(chap.c_str(), 0600), 0);
    std::string any = "0.0.0.0:" + std::to_string(port_);
    RunResult moved = Ctl({"share", "1", "--address", any, "--chap-file", chap});
    ASSERT_EQ(moved.code, 0) << moved.err;
    EXPECT_NE(Ctl({"shares"}).out.find(any), std::string::npos);
    Session s;
    ASSERT_TRUE(Connect(Url("alice%a-secret-of-16ch@"), &s));
    EXPECT_EQ(Command(s, kTestUnitReady, 0).status, SCSI_STATUS_GOOD);
    // And back.
    RunResult back = Ctl({"share", "1", "--address", Portal()});
    ASSERT_EQ(back.code, 0) << back.err;
    Session plain;
    EXPECT_TRUE(Connect(Url(), &plain));
    // An address of the port that another share holds does not give way.
    RunResult clash = Ctl({"share", "2", "--address", any, "--chap-file", chap});
    EXPECT_EQ(clash.code, 1);
    EXPECT_NE(clash.err.find("in use"), std::string::npos) << clash.err;
    Session still;
    EXPECT_TRUE(Connect(Url(), &still));
}

} // namespace
} // namespace orvik::iscsi::test
