// The wire protocol's frames and bodies, without a service.
#include "wire/Wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvik::wire {
namespace {

TEST(WireHeader, ChecksEveryField) {
    uint8_t raw[kHeaderSize];
    EncodeHeader({static_cast<uint16_t>(Op::Read), 77, 1234}, raw);
    FrameHeader h;
    ASSERT_EQ(DecodeHeader(raw, false, &h), HeaderCheck::Ok);
    EXPECT_EQ(h.op, static_cast<uint16_t>(Op::Read));
    EXPECT_EQ(h.tag, 77u);
    EXPECT_EQ(h.length, 1234u);
    EXPECT_EQ(raw[0], 'O'); // the magic reads "OVDW" in the byte stream
    EXPECT_EQ(raw[3], 'W');
    EXPECT_EQ(DecodeHeader(raw, true, &h), HeaderCheck::BadOp); // not a reply

    struct Case {
        size_t offset;
        uint8_t value;
        HeaderCheck expected;
    };
    const Case cases[] = {
        {0, 'X', HeaderCheck::BadMagic},      {4, 2, HeaderCheck::BadVersion},
        {5, 1, HeaderCheck::BadVersion},      {6, 0, HeaderCheck::BadOp},
        {6, kLastOp + 1, HeaderCheck::BadOp}, {15, 0x01, HeaderCheck::TooLong},
    };
    for (const Case& c : cases) {
        uint8_t copy[kHeaderSize];
        std::copy(raw, raw + kHeaderSize, copy);
        copy[c.offset] = c.value;
        EXPECT_EQ(DecodeHeader(copy, false, &h), c.expected) << c.offset;
    }
    EncodeHeader({static_cast<uint16_t>(Op::Read), 1, kMaxPayload}, raw);
    EXPECT_EQ(DecodeHeader(raw, false, &h), HeaderCheck::Ok);
    EncodeHeader({static_cast<uint16_t>(Op::Read), 1, kMaxPayload + 1}, raw);
    EXPECT_EQ(DecodeHeader(raw, false, &h), HeaderCheck::TooLong);
}

template <typename T> bool RoundTrip(const T& in, T* out) {
    Writer w;
    Encode(w, in);
    Reader r(w.Data().data(), w.Data().size());
    return Decode(r, out);
}

TEST(WireBodies, RoundTrip) {
    DeviceControlRequest dc;
    dc.handle = 0x1122334455667788ull;
    dc.code = 0x4D014;
    dc.outputLength = 56;
    dc.input.assign(56, 0xAB);
    dc.direct = DirectKind::PassThroughDirect;
    dc.directLength = 3;
    dc.directData = {1, 2, 3};
    DeviceControlRequest dc2;
    ASSERT_TRUE(RoundTrip(dc, &dc2));
    EXPECT_EQ(dc2.handle, dc.handle);
    EXPECT_EQ(dc2.input, dc.input);
    EXPECT_EQ(dc2.direct, DirectKind::PassThroughDirect);
    EXPECT_EQ(dc2.directData, dc.directData);

    VolumeInfoReply v{0, "LABEL", 0xDEADBEEF, 110, 0x80004, "CDFS"}, v2;
    ASSERT_TRUE(RoundTrip(v, &v2));
    EXPECT_EQ(v2.label, "LABEL");
    EXPECT_EQ(v2.serial, 0xDEADBEEFu);
    EXPECT_EQ(v2.fileSystem, "CDFS");

    EnumReply e{0, {"a", "", "ccc"}}, e2;
    ASSERT_TRUE(RoundTrip(e, &e2));
    EXPECT_EQ(e2.names, e.names);
}

TEST(WireBodies, MalformedBodiesAreRefused) {
    auto bytes = [](std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); };
    struct Case {
        const char* what;
        Op op;
        std::vector<uint8_t> body;
    };
    Writer longText;
    longText.U32(kMaxText + 1);
    longText.Data().resize(longText.Data().size() + kMaxText + 1, 'a');
    longText.U32(0);
    Writer hugeCount;
    hugeCount.U64(1);
    hugeCount.U32(4);
    hugeCount.U32(0);
    hugeCount.U32(0xFFFFFFFF); // input area longer than the frame
    Writer bigRead;
    Encode(bigRead, ReadRequest{1, 0, kMaxTransfer + 1});
    Writer partialArea;
    DeviceControlRequest dc;
    dc.code = 0x4D014;
    dc.direct = DirectKind::PassThroughDirect;
    dc.directLength = 10;
    dc.directData = {1, 2, 3}; // part of an area
    Encode(partialArea, dc);
    Writer badKind;
    DeviceControlRequest dk;
    Encode(badKind, dk);
    badKind.Data()[8 + 4 + 4 + 4] = 7; // the area kind byte
    Writer volatileTwo;
    Encode(volatileTwo, KeyRequest{"\\Registry\\Machine", 2});

    const Case cases[] = {
        {"empty open", Op::Open, {}},
        {"text past the end", Op::Open, bytes({5, 0, 0, 0, 'a'})},
        {"text over the limit", Op::Open, longText.Data()},
        {"area past the end", Op::DeviceControl, hugeCount.Data()},
        {"read over the limit", Op::Read, bigRead.Data()},
        {"part of a data area", Op::DeviceControl, partialArea.Data()},
        {"unknown area kind", Op::DeviceControl, badKind.Data()},
        {"volatile flag 2", Op::RegCreateKey, volatileTwo.Data()},
        {"close with a byte more", Op::Close, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"version with a body", Op::ServiceVersion, bytes({0})},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(RequestBodyIsWellFormed(c.op, c.body.data(), c.body.size())) << c.what;
    Writer good;
    Encode(good, CloseRequest{1});
    EXPECT_TRUE(RequestBodyIsWellFormed(Op::Close, good.Data().data(), good.Data().size()));
}

TEST(WireSocket, FramesCrossAStreamInPieces) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::vector<uint8_t> body(300000);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<uint8_t>(i);
    std::thread sender([&] {
        EXPECT_EQ(SendFrame(fds[0], static_cast<uint16_t>(Op::Read) | kReplyBit, 9, body),
                  IoResult::Ok);
        // Half a header, then the end of the stream.
        uint8_t raw[kHeaderSize];
        EncodeHeader({static_cast<uint16_t>(Op::Read) | kReplyBit, 10, 0}, raw);
        EXPECT_EQ(::send(fds[0], raw, 8, 0), 8);
        ::close(fds[0]);
    });
    FrameHeader h;
    std::vector<uint8_t> got;
    ASSERT_EQ(ReceiveFrame(fds[1], true, &h, &got), IoResult::Ok);
    EXPECT_EQ(h.tag, 9u);
    EXPECT_EQ(got, body);
    EXPECT_EQ(ReceiveFrame(fds[1], true, &h, &got), IoResult::Failed);
    EXPECT_EQ(ReceiveFrame(fds[1], true, &h, &got), IoResult::Closed);
    sender.join();
    ::close(fds[1]);
}

// Read and device-control replies read with their data area going straight into the
// caller's memory: the area lands there, and a body that is not one well-formed reply, or
// whose area is larger than the memory offered, is malformed.
TEST(WireSocket, RepliesPutTheirAreaIntoTheCallersMemory) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::vector<uint8_t> area(3000);
    for (size_t i = 0; i < area.size(); i++)
        area[i] = static_cast<uint8_t>(i * 7);
    auto readReply = [&](uint32_t count, size_t sent) {
        Writer w;
        EncodeHead(w, ReadReply{-5, 77, {}}, count);
        w.Raw(area.data(), sent);
        return w.Data();
    };
    auto controlReply = [&](uint32_t count, size_t sent) {
        Writer w;
        EncodeHead(w, DeviceControlReply{0, 9, {1, 2, 3}, {}}, count);
        w.Raw(area.data(), sent);
        return w.Data();
    };
    struct Case {
        const char* what;
        bool read;
        std::vector<uint8_t> body;
        uint32_t capacity;
        bool ok;
    };
    const Case cases[] = {
        {"read reply", true, readReply(3000, 3000), 4096, true},
        {"empty read reply", true, readReply(0, 0), 0, true},
        {"read area larger than the memory", true, readReply(3000, 3000), 2999, false},
        {"read count not the area's", true, readReply(2000, 3000), 4096, false},
        {"read reply cut short", true, std::vector<uint8_t>(10, 0), 4096, false},
        {"control reply", false, controlReply(3000, 3000), 3000, true},
        {"control area larger than the memory", false, controlReply(3000, 3000), 100, false},
        {"control count not the area's", false, controlReply(3001, 3000), 4096, false},
        {"control output past the body", false, std::vector<uint8_t>(20, 0xFF), 4096, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::send(fds[0], c.body.data(), c.body.size(), 0),
                  static_cast<ssize_t>(c.body.size()));
        std::vector<uint8_t> memory(4096, 0);
        uint32_t got = 0;
        IoResult result;
        if (c.read) {
            ReadReply reply;
            result = ReceiveReadReply(fds[1], static_cast<uint32_t>(c.body.size()), &reply,
                                      memory.data(), c.capacity, &got);
            if (result == IoResult::Ok) {
                EXPECT_EQ(reply.status, -5) << c.what;
                EXPECT_EQ(reply.information, 77u) << c.what;
            }
        } else {
            DeviceControlReply reply;
            result = ReceiveDeviceControlReply(fds[1], static_cast<uint32_t>(c.body.size()), &reply,
                                               memory.data(), c.capacity, &got);
            if (result == IoResult::Ok) {
                EXPECT_EQ(reply.output, std::vector<uint8_t>({1, 2, 3})) << c.what;
            }
        }
        EXPECT_EQ(result, c.ok ? IoResult::Ok : IoResult::Malformed) << c.what;
        if (c.ok) {
            EXPECT_EQ(got, c.body.size() == 16 ? 0u : 3000u) << c.what;
            EXPECT_TRUE(std::equal(area.begin(), area.begin() + got, memory.begin())) << c.what;
        }
        uint8_t rest[8192]; // what a refused body left unread
        while (::recv(fds[1], rest, sizeof(rest), MSG_DONTWAIT) > 0) {
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(WireStateDirectory, FollowsTheEnvironment) {
    const char* saved[3] = {std::getenv("ORVIKDISC_HOME"), std::getenv("XDG_STATE_HOME"),
                            std::getenv("HOME")};
    std::string keep[3];
    for (int i = 0; i < 3; i++)
        keep[i] = saved[i] ? saved[i] : "";
    setenv("HOME", "/home/u", 1);
    unsetenv("ORVIKDISC_HOME");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(StateDirectory(), "/home/u/.local/state/orvikdisc");
    setenv("XDG_STATE_HOME", "relative/ignored", 1);
    EXPECT_EQ(StateDirectory(), "/home/u/.local/state/orvikdisc");
    setenv("XDG_STATE_HOME", "/x/state", 1);
    EXPECT_EQ(StateDirectory(), "/x/state/orvikdisc");
    setenv("ORVIKDISC_HOME", "/tmp/o", 1);
    EXPECT_EQ(StateDirectory(), "/tmp/o");
    EXPECT_EQ(SocketPath("/tmp/o"), "/tmp/o/tvxbus.sock");
    const char* names[3] = {"ORVIKDISC_HOME", "XDG_STATE_HOME", "HOME"};
    for (int i = 0; i < 3; i++) {
        if (saved[i])
            setenv(names[i], keep[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

} // namespace
} // namespace orvik::wire
