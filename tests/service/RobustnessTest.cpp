// Clients that misbehave, many clients at once, and clients of another user.
#include "ServiceFixture.h"
#include "TestDriver.h"
#include "user/User.h"
#include "wire/Wire.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvik::test {
namespace {

// Opens a plain stream connection to the service's socket, beside the user-mode layer, so that a
// test can send any bytes it likes. Returns a descriptor the caller has to close, or -1.
int ConnectRaw(const std::string& stateDir) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = wire::SocketPath(stateDir);
    // The copy takes the closing NUL along. The path has to fit in sun_path, which the fixture's
    // short directory name under /tmp helps with.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the service closes the connection (end of stream) within two seconds,
// without sending anything first.
bool ClosedByService(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Anything but one ready descriptor means that the two seconds passed or poll failed, and
    // counts as not closed.
    if (::poll(&p, 1, 2000) != 1)
        return false;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    // A Unix socket reports a reset instead of a plain end when the other side closes with unread
    // bytes still waiting, so both count as closed. A received byte (n == 1) would be an answer
    // and gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Builds a frame whose header may contradict its body: length is written as given and never
// compared with body.size(). The half-sent frame in the first test, for one, announces 100 bytes
// and carries 5.
std::vector<uint8_t> Frame(uint16_t version, uint16_t op, uint32_t length,
                           const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes(wire::kHeaderSize);
    wire::EncodeHeader({op, 1, length}, bytes.data());
    // EncodeHeader takes no version, so the two version bytes are overwritten afterwards, low byte
    // first: version 2 becomes 2, 0.
    bytes[4] = static_cast<uint8_t>(version);
    bytes[5] = static_cast<uint8_t>(version >> 8);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::vector<uint8_t> Body(const wire::Writer& w) {
    return w.Data();
}

// Gives each test its own service process, running the test host, and one handle that stays open
// for the whole test. EchoWorks() and Stats() go through that handle, so they show what a
// well-behaved client sees while the test misbehaves on connections of its own.
class RobustnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The service has to answer before the device can be opened. If either step fails, the
        // test body is skipped, but TearDown still runs.
        ASSERT_TRUE(service_.Start()) << service_.LogText();
        control_ = CreateFileA("\\\\.\\orviktest", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        CloseHandle(control_);
        // This makes a clean exit part of every test here: a service that crashed or hung fails
        // the test even if the checks in its body passed.
        EXPECT_EQ(service_.Stop(), 0) << service_.LogText();
    }
    bool EchoWorks() {
        // All five bytes travel, the NUL included, so the strcmp below finds an end in out once
        // got is 5.
        char in[5] = "ping", out[5] = {0};
        DWORD got = 0;
        return DeviceIoControl(control_, IOCTL_TEST_ECHO, in, 5, out, 5, &got, nullptr) &&
               got == 5 && std::strcmp(out, "ping") == 0;
    }
    TEST_STATS Stats() {
        TEST_STATS stats{};
        DWORD got = 0;
        EXPECT_TRUE(DeviceIoControl(control_, IOCTL_TEST_STATS, nullptr, 0, &stats, sizeof(stats),
                                    &got, nullptr));
        return stats;
    }

    ServiceProcess service_{TestHostBinary()};
    HANDLE control_ = INVALID_HANDLE_VALUE;
};

// Each case is sent on a fresh connection, which the service has to close without an answer. The
// echo through the fixture's own handle then shows that no other connection suffered.
TEST_F(RobustnessTest, MalformedFramesCloseOnlyTheirConnection) {
    wire::Writer open;
    wire::Encode(open, wire::OpenRequest{"\\DosDevices\\orviktest", 1});
    std::vector<uint8_t> openBody = Body(open);
    // A correct open request with one byte more. The header counts that byte too, so the frame
    // itself is consistent and only a check for leftovers after decoding can find the fault.
    std::vector<uint8_t> extra = openBody;
    extra.push_back(0);
    wire::Writer control;
    wire::DeviceControlRequest request;
    request.handle = 1;
    request.code = IOCTL_TEST_ECHO;
    request.directLength = 5; // an area without a pass-through
    wire::Encode(control, request);
    wire::Writer text;
    // The length is given explicitly because anything that treats the text as a C string would
    // stop after the "a".
    text.Bytes("a\0b", 3); // a name with a NUL in it
    text.U32(1);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const uint16_t open2 = static_cast<uint16_t>(wire::Op::Open);
    // The frame that is too long announces kMaxPayload + 1 bytes but sends none, and the client
    // then stays connected and silent. A service that waited for the body would miss the two
    // seconds, so it has to refuse on the header alone.
    const std::vector<Case> cases = {
        {"bad magic", std::vector<uint8_t>(16, 'G')},
        {"other version", Frame(2, open2, 0, {})},
        {"reply op", Frame(1, open2 | wire::kReplyBit, 0, {})},
        {"unknown op", Frame(1, 99, 0, {})},
        {"op zero", Frame(1, 0, 0, {})},
        {"too long", Frame(1, open2, wire::kMaxPayload + 1, {})},
        {"short body", Frame(1, open2, 3, {1, 2, 3})},
        {"extra byte", Frame(1, open2, static_cast<uint32_t>(extra.size()), extra)},
        {"name with NUL", Frame(1, open2, static_cast<uint32_t>(text.Data().size()), text.Data())},
        {"stray data area", Frame(1, static_cast<uint16_t>(wire::Op::DeviceControl),
                                  static_cast<uint32_t>(control.Data().size()), control.Data())},
        {"version with body", Frame(1, 1, 1, {0})},
    };
    for (const Case& c : cases) {
        int fd = ConnectRaw(service_.StateDir());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(ClosedByService(fd)) << c.what;
        ::close(fd);
        EXPECT_TRUE(EchoWorks()) << c.what;
    }
    // A client that leaves in the middle of a frame harms nobody either.
    int fd = ConnectRaw(service_.StateDir());
    // The header promises 100 bytes, 5 follow, and the connection closes where the other 95 should
    // come.
    std::vector<uint8_t> half = Frame(1, open2, 100, {1, 2, 3, 4, 5});
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    ::close(fd);
    EXPECT_TRUE(EchoWorks());
    EXPECT_NE(service_.LogText().find("closing a connection"), std::string::npos);
}

TEST_F(RobustnessTest, ClientGoneWhileTheDriverHoldsItsRequestCancelsIt) {
    // Taken before the second client opens its handle, so Opens has to come back to exactly this
    // number once that client is gone.
    TEST_STATS before = Stats();
    int fd = ConnectRaw(service_.StateDir());
    ASSERT_GE(fd, 0);
    wire::Writer open;
    wire::Encode(open, wire::OpenRequest{"\\DosDevices\\orviktest", 1});
    ASSERT_EQ(wire::SendFrame(fd, static_cast<uint16_t>(wire::Op::Open), 1, open.Data()),
              wire::IoResult::Ok);
    wire::FrameHeader header;
    std::vector<uint8_t> reply;
    ASSERT_EQ(wire::ReceiveFrame(fd, true, &header, &reply), wire::IoResult::Ok);
    wire::OpenReply opened;
    wire::Reader r(reply.data(), reply.size());
    ASSERT_TRUE(wire::Decode(r, &opened));
    // The status inside the reply is checked apart from the decoding: a refused open would also
    // arrive as a well-formed reply.
    ASSERT_EQ(opened.status, 0);
    wire::DeviceControlRequest pend;
    pend.handle = opened.handle;
    pend.code = IOCTL_TEST_PEND;
    pend.outputLength = 4;
    wire::Writer body;
    wire::Encode(body, pend);
    // Only sent, with no wait for a reply: the driver keeps this request, and an answer would not
    // come.
    ASSERT_EQ(wire::SendFrame(fd, static_cast<uint16_t>(wire::Op::DeviceControl), 2, body.Data()),
              wire::IoResult::Ok);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The connection may be closed only once the driver holds the request. Closed earlier, it
    // could vanish before there was anything to cancel, and the count checked below would not
    // move.
    while (Stats().Pending == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
    TEST_STATS after{};
    // The service notices the lost client in its own time, so the counters are polled until both
    // the cancel and the close of the handle show. This loop shares the five seconds with the one
    // above.
    while (std::chrono::steady_clock::now() < deadline) {
        after = Stats();
        if (after.Cancelled == before.Cancelled + 1 && after.Opens == before.Opens)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The checks are repeated outside the loop so that a timeout reports the last counters seen.
    EXPECT_EQ(after.Cancelled, before.Cancelled + 1);
    EXPECT_EQ(after.Pending, 0u);
    EXPECT_EQ(after.Opens, before.Opens); // its handle was closed with it
}

// One request sent as raw frames, past the user-mode layer's own checks.
template <typename Request, typename Reply>
bool RawCall(int fd, wire::Op op, const Request& request, Reply* reply) {
    // False means that the exchange itself failed, through a closed connection or a reply that
    // doesn't decode. A refusal still returns true, with the service's verdict in the reply's
    // status, which the caller has to check.
    wire::Writer body;
    wire::Encode(body, request);
    if (wire::SendFrame(fd, static_cast<uint16_t>(op), 7, body.Data()) != wire::IoResult::Ok)
        return false;
    wire::FrameHeader header;
    std::vector<uint8_t> bytes;
    if (wire::ReceiveFrame(fd, true, &header, &bytes) != wire::IoResult::Ok)
        return false;
    wire::Reader r(bytes.data(), bytes.size());
    return wire::Decode(r, reply);
}

// These requests are well-formed frames with contents the service has to refuse. Unlike a
// malformed frame, a refusal is answered with a status and leaves the connection open, so one
// connection serves nearly the whole test.
TEST_F(RobustnessTest, TheServiceChecksWhatTheClientLayerWouldHaveChecked) {
    int fd = ConnectRaw(service_.StateDir());
    ASSERT_GE(fd, 0);
    // The codes are written in their usual hexadecimal form, which doesn't fit a positive int32_t,
    // and cast so that they compare with the signed status of a reply.
    constexpr int32_t kNameInvalid = static_cast<int32_t>(0xC0000033);
    constexpr int32_t kSyntaxBad = static_cast<int32_t>(0xC000003B);
    constexpr int32_t kInvalidParameter = static_cast<int32_t>(0xC000000D);
    constexpr int32_t kInvalidHandle = static_cast<int32_t>(0xC0000008);
    // Only the DosDevices links are open to clients.
    for (const char* name : {"\\Device\\OrvikTest", "\\DosDevices\\a\\b", "\\DosDevices\\",
                             "\\??\\orviktest", "\\DosDevices\\.."}) {
        wire::OpenReply opened;
        ASSERT_TRUE(RawCall(fd, wire::Op::Open, wire::OpenRequest{name, 3}, &opened)) << name;
        EXPECT_EQ(opened.status, kNameInvalid) << name;
    }
    // "\\Registry\\Machinery" starts with the same letters as the valid "\\Registry\\Machine", so
    // a bare prefix comparison would let it through. The value sent is a proper four-byte number,
    // which leaves the path as the only reason to refuse.
    for (const char* path : {"\\Registry\\Machine\\..\\X", "\\Registry\\Other",
                             "\\Registry\\Machinery", "\\Registry\\User\\\\X", "SOFTWARE", ""}) {
        wire::StatusReply status;
        ASSERT_TRUE(RawCall(fd, wire::Op::RegSetValue,
                            wire::SetValueRequest{path, "v", 4, {1, 0, 0, 0}}, &status))
            << path;
        EXPECT_EQ(status.status, kSyntaxBad) << path;
    }
    wire::OpenReply drive;
    ASSERT_TRUE(RawCall(fd, wire::Op::Open, wire::OpenRequest{"\\DosDevices\\T:", 3}, &drive));
    ASSERT_EQ(drive.status, 0);
    // A direct pass-through record whose pointer is not replaced by a data area would
    // hand the driver an address of the client's: refused.
    SCSI_PASS_THROUGH_DIRECT record{};
    record.Length = sizeof(record);
    record.DataIn = SCSI_IOCTL_DATA_IN;
    // The record asks for 4096 bytes. The data area declared in the request has to match this
    // number, as the three calls below show: no area and an area of 16 bytes are refused, one of
    // 4096 is accepted.
    record.DataTransferLength = 4096;
    record.DataBuffer = reinterpret_cast<PVOID>(0x10);
    record.Cdb[0] = 0x3C;
    wire::DeviceControlRequest request;
    request.handle = drive.handle;
    request.code = IOCTL_SCSI_PASS_THROUGH_DIRECT;
    request.outputLength = sizeof(record);
    request.input.assign(reinterpret_cast<uint8_t*>(&record),
                         reinterpret_cast<uint8_t*>(&record + 1));
    wire::DeviceControlReply reply;
    ASSERT_TRUE(RawCall(fd, wire::Op::DeviceControl, request, &reply));
    EXPECT_EQ(reply.status, kInvalidParameter);
    request.direct = wire::DirectKind::PassThroughDirect;
    request.directLength = 16; // an area of another length than the record says
    ASSERT_TRUE(RawCall(fd, wire::Op::DeviceControl, request, &reply));
    EXPECT_EQ(reply.status, kInvalidParameter);
    request.directLength = 4096;
    ASSERT_TRUE(RawCall(fd, wire::Op::DeviceControl, request, &reply));
    EXPECT_EQ(reply.status, 0);
    ASSERT_GE(reply.output.size(), sizeof(record));
    // Copied out rather than cast, because the bytes of the reply carry no promise of the
    // alignment the record needs.
    SCSI_PASS_THROUGH_DIRECT back;
    std::memcpy(&back, reply.output.data(), sizeof(back));
    EXPECT_EQ(back.DataBuffer, nullptr); // the service's own address does not travel
    // The area comes back as far as the command filled it.
    EXPECT_EQ(reply.directData.size(), back.DataTransferLength);
    // The command may report fewer bytes than were asked for, but never more than the area holds.
    EXPECT_LE(back.DataTransferLength, 4096u);
    // Handles belong to the connection that opened them.
    int other = ConnectRaw(service_.StateDir());
    wire::StatusReply closed;
    // The handle is still open on the first connection, so the number itself is good. It has to be
    // unknown to this second one.
    ASSERT_TRUE(RawCall(other, wire::Op::Close, wire::CloseRequest{drive.handle}, &closed));
    EXPECT_EQ(closed.status, kInvalidHandle);
    ::close(other);
    ::close(fd);
    EXPECT_TRUE(EchoWorks());
}

// Starts the load program with four threads and returns its process id, which the caller has to
// wait for, or -1. Passing environ on hands it ORVIKDISC_HOME, which the fixture set to this
// test's state directory.
pid_t SpawnHammer(const std::string& seconds) {
    std::string binary = HammerBinary();
    char* args[] = {const_cast<char*>(binary.c_str()),
                    const_cast<char*>("--seconds"),
                    const_cast<char*>(seconds.c_str()),
                    const_cast<char*>("--threads"),
                    const_cast<char*>("4"),
                    nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, binary.c_str(), nullptr, nullptr, args, environ) == 0 ? pid : -1;
}

TEST_F(RobustnessTest, TwoProcessesHammeringLeaveTheServiceAsTheyFoundIt) {
    // The echo comes before the count so that the fixture's own connection is known to be up and
    // is part of the idle number.
    ASSERT_TRUE(EchoWorks());
    int idle = service_.OpenDescriptors();
    ASSERT_GT(idle, 0);
    // Both are started before either is waited for, so that their load overlaps.
    pid_t a = SpawnHammer("2");
    pid_t b = SpawnHammer("2");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int statusA = 0, statusB = 0;
    ASSERT_EQ(waitpid(a, &statusA, 0), a);
    ASSERT_EQ(waitpid(b, &statusB, 0), b);
    EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0);
    EXPECT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0);
    EXPECT_TRUE(EchoWorks());
    // Connections are closed by their threads once the clients are gone.
    int now = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The number has to return to exactly the idle one: a higher number after three seconds would
    // mean descriptors left open.
    while ((now = service_.OpenDescriptors()) != idle &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(now, idle);
    TEST_STATS stats = Stats();
    EXPECT_EQ(stats.Opens, 1u); // only this test's handle
    EXPECT_EQ(stats.Pending, 0u);
}

// Connects as another user: the effective user id changes to nobody while file access
// keeps the test's own id, so the socket can be reached and only the service's peer check
// stands in the way. Needs root.
TEST_F(RobustnessTest, PeersOfAnotherUserAreRefused) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    std::string stateDir = service_.StateDir();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path. A normal return would run the fixture's
    // clean-up in the child too and stop the service the parent still uses. The codes tell the
    // parent what failed: 3 the change of user, 4 the connection, 5 that the service didn't close
    // it.
    if (child == 0) {
        constexpr long kNobody = 65534;
        // The order matters: changing the effective id also changes the id used for file access,
        // so that one has to be set back afterwards. The real id stays 0, which is what permits
        // going back.
        if (::syscall(SYS_setresuid, -1L, kNobody, -1L) != 0 || ::syscall(SYS_setfsuid, 0L) < 0)
            ::_exit(3);
        int fd = ConnectRaw(stateDir);
        if (fd < 0)
            ::_exit(4);
        // A correct request, so that a close can't be put down to a malformed frame. The result of
        // sending it is ignored because the service may already have closed the connection.
        std::vector<uint8_t> request =
            Frame(1, static_cast<uint16_t>(wire::Op::ServiceVersion), 0, {});
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::_exit(ClosedByService(fd) ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The connection could also have closed for another reason, so the log has to name the
    // refusal.
    EXPECT_NE(service_.LogText().find("refused a client of user id 65534"), std::string::npos)
        << service_.LogText();
    EXPECT_TRUE(EchoWorks());
}

} // namespace
} // namespace orvik::test
