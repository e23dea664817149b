// libFuzzer target for the wire protocol's decoders: a byte stream is cut into frames as
// the service and the client cut it; every header is checked, every body decoded as the
// request or reply of its op, and a body that decodes must encode back to the same bytes.
#include "wire/Wire.h"

#include <cstddef>
#include <cstdint>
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
        break;
    case Op::Read:
        CheckBody<ReadReply>(data, size);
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
