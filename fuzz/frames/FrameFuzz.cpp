// libFuzzer target for the wire protocol's decoders: a byte stream is cut into frames as
// the service and the client cut it; every header is checked, every body decoded as the
// request or reply of its op, and a body that decodes must encode back to the same bytes.
// Read and device-control replies are also read from a socket as the client reads them (the
// data area straight into its memory), which must accept exactly what the decoder accepts.
#include "wire/Wire.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

using namespace orvik::wire;

namespace {

template <typename T> void CheckBody(const uint8_t* data, size_t size) {
    Reader r(data, size);
    T body;
    if (!Decode(r, &body))
        return;
    Writer w;
    Encode(w, body);
    if (w.Data().size() != size ||
        (size != 0 && !std::equal(w.Data().begin(), w.Data().end(), data)))
        __builtin_trap();
}

// Bodies up to this size also go through a socket pair (written whole before reading).
constexpr size_t kStreamedBodyLimit = 65536;

// The reply read from a socket with its area going to memory of its own agrees with Decode.
template <typename T>
void CheckStreamed(const uint8_t* data, size_t size,
                   IoResult (*receive)(int, uint32_t, T*, void*, uint32_t, uint32_t*),
                   std::vector<uint8_t> T::*area) {
    if (size > kStreamedBodyLimit)
        return;
    static int fds[2] = {-1, -1};
    if (fds[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        __builtin_trap();
    if (size != 0 && send(fds[0], data, size, 0) != static_cast<ssize_t>(size))
        __builtin_trap();
    static std::vector<uint8_t> memory(kMaxTransfer);
    T streamed;
    uint32_t areaSize = 0;
    IoResult result = receive(fds[1], static_cast<uint32_t>(size), &streamed, memory.data(),
                              kMaxTransfer, &areaSize);
    // Whatever the receiver left unread goes, so that the next body starts clean.
    uint8_t rest[4096];
    while (recv(fds[1], rest, sizeof(rest), MSG_DONTWAIT) > 0) {
    }
    Reader r(data, size);
    T decoded;
    bool ok = Decode(r, &decoded);
    if (ok != (result == IoResult::Ok))
        __builtin_trap();
    if (!ok)
        return;
    const std::vector<uint8_t>& want = decoded.*area;
    if (streamed.status != decoded.status || streamed.information != decoded.information ||
        areaSize != want.size() || !std::equal(want.begin(), want.end(), memory.begin()))
        __builtin_trap();
    if constexpr (std::is_same_v<T, DeviceControlReply>)
        if (streamed.output != decoded.output)
            __builtin_trap();
}

void CheckRequest(Op op, const uint8_t* data, size_t size) {
    bool wellFormed = RequestBodyIsWellFormed(op, data, size);
    switch (op) {
    case Op::ServiceVersion:
        break;
    case Op::Open:
        CheckBody<OpenRequest>(data, size);
        break;
    case Op::Close:
        CheckBody<CloseRequest>(data, size);
        break;
    case Op::DeviceControl:
        CheckBody<DeviceControlRequest>(data, size);
        break;
    case Op::Read:
        CheckBody<ReadRequest>(data, size);
        break;
    case Op::RegCreateKey:
    case Op::RegOpenKey:
    case Op::RegDeleteKey:
    case Op::RegEnumKeys:
    case Op::RegEnumValues:
        CheckBody<KeyRequest>(data, size);
        break;
    case Op::RegQueryValue:
    case Op::RegDeleteValue:
        CheckBody<ValueRequest>(data, size);
        break;
    case Op::RegSetValue:
        CheckBody<SetValueRequest>(data, size);
        break;
    case Op::DriveType:
    case Op::VolumeInfo:
        CheckBody<RootRequest>(data, size);
        break;
    case Op::Shares:
        CheckBody<ShareRequest>(data, size);
        break;
    }
    (void)wellFormed;
}

void CheckReply(Op op, const uint8_t* data, size_t size) {
    switch (op) {
    case Op::ServiceVersion:
        CheckBody<VersionReply>(data, size);
        break;
    case Op::Open:
        CheckBody<OpenReply>(data, size);
        break;
    case Op::DeviceControl:
        CheckBody<DeviceControlReply>(data, size);
        CheckStreamed<DeviceControlReply>(data, size, ReceiveDeviceControlReply,
                                          &DeviceControlReply::directData);
        break;
    case Op::Read:
        CheckBody<ReadReply>(data, size);
        CheckStreamed<ReadReply>(data, size, ReceiveReadReply, &ReadReply::data);
        break;
    case Op::RegCreateKey:
        CheckBody<CreateKeyReply>(data, size);
        break;
    case Op::RegQueryValue:
        CheckBody<QueryValueReply>(data, size);
        break;
    case Op::RegEnumKeys:
    case Op::RegEnumValues:
        CheckBody<EnumReply>(data, size);
        break;
    case Op::DriveType:
        CheckBody<DriveTypeReply>(data, size);
        break;
    case Op::VolumeInfo:
        CheckBody<VolumeInfoReply>(data, size);
        break;
    case Op::Shares:
        CheckBody<ShareReply>(data, size);
        break;
    case Op::Close:
    case Op::RegOpenKey:
    case Op::RegSetValue:
    case Op::RegDeleteValue:
    case Op::RegDeleteKey:
        CheckBody<StatusReply>(data, size);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the side: requests as the service reads them, or replies as a
    // client reads them.
    if (size < 1)
        return 0;
    bool replies = (data[0] & 1) != 0;
    data++;
    size--;
    while (size >= kHeaderSize) {
        FrameHeader header;
        if (DecodeHeader(data, replies, &header) != HeaderCheck::Ok)
            return 0; // the connection would be closed here
        data += kHeaderSize;
        size -= kHeaderSize;
        if (header.length > size)
            return 0; // a frame cut short: the peer left
        Op op = static_cast<Op>(header.op & ~kReplyBit);
        if (replies)
            CheckReply(op, data, header.length);
        else
            CheckRequest(op, data, header.length);
        data += header.length;
        size -= header.length;
    }
    return 0;
}
