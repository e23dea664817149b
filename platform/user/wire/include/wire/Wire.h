// The protocol between the user-mode layer and the tvxbus service.
//
// A connection carries frames. Every frame is a 16-byte header followed by a payload of
// at most kMaxPayload bytes. The client sends one request frame and reads one reply frame
// before it sends the next; the reply carries the request's op with kReplyBit set and the
// request's tag. All integers are little-endian; text is 8-bit (UTF-8), counted, without
// a terminator.
//
// A frame whose magic, version, op or length is wrong, or whose payload does not decode
// exactly (too short, too long, a count past the limits), is malformed: the service closes
// that connection and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::wire {

constexpr uint32_t kMagic = 0x5744564F; // "OVDW" in file order
constexpr uint16_t kProtocolVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr uint32_t kMaxTransfer = 1u << 20;               // largest input, output or read
constexpr uint32_t kMaxPayload = 2 * kMaxTransfer + 4096; // a pass-through carries two areas
constexpr uint32_t kMaxText = 1024;                       // names, paths, labels
constexpr uint32_t kMaxListEntries = 4096;                // enumeration replies
constexpr uint16_t kReplyBit = 0x8000;

// Request ops. The numbers are part of the protocol: never reuse one.
enum class Op : uint16_t {
    ServiceVersion = 1,
    Open = 2,
    Close = 3,
    DeviceControl = 4,
    Read = 5,
    RegCreateKey = 6,
    RegOpenKey = 7,
    RegQueryValue = 8,
    RegSetValue = 9,
    RegDeleteValue = 10,
    RegDeleteKey = 11,
    RegEnumKeys = 12,
    RegEnumValues = 13,
    DriveType = 14,
    VolumeInfo = 15,
    Shares = 16,
};
constexpr uint16_t kLastOp = 16;

[[nodiscard]] bool IsKnownOp(uint16_t op);
const char* OpName(Op op);

// The frame header as it lies on the wire.
#pragma pack(push, 1)
struct FrameHeaderWire {
    uint8_t magic[4];
    uint8_t version[2];
    uint8_t op[2];
    uint8_t tag[4];
    uint8_t length[4];
};
#pragma pack(pop)
static_assert(sizeof(FrameHeaderWire) == kHeaderSize);

struct FrameHeader {
    uint16_t op = 0; // request op, or request op | kReplyBit
    uint32_t tag = 0;
    uint32_t length = 0;
};

enum class HeaderCheck { Ok, BadMagic, BadVersion, BadOp, TooLong };
const char* HeaderCheckText(HeaderCheck check);

void EncodeHeader(const FrameHeader& header, uint8_t out[kHeaderSize]);
// Decodes and checks a header. expectReply: the op must carry kReplyBit (client side);
// else it must not (service side).
[[nodiscard]] HeaderCheck DecodeHeader(const uint8_t in[kHeaderSize], bool expectReply,
                                       FrameHeader* header);

// Appends little-endian fields to a payload.
class Writer {
public:
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    // A counted byte area: 32-bit length, then the bytes.
    void Bytes(const void* data, size_t size);
    // Bytes without a count.
    void Raw(const void* data, size_t size);
    void Text(const std::string& text) { Bytes(text.data(), text.size()); }
    const std::vector<uint8_t>& Data() const { return bytes_; }
    std::vector<uint8_t>& Data() { return bytes_; }

private:
    // Appends n bytes for a field and answers where they begin.
    uint8_t* Grow(size_t n);
    std::vector<uint8_t> bytes_;
};

// Reads fields from a payload. Every read checks the remaining length; after the first
// failure every read fails and Ok() stays false.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    [[nodiscard]] bool U8(uint8_t* v);
    [[nodiscard]] bool U16(uint16_t* v);
    [[nodiscard]] bool U32(uint32_t* v);
    [[nodiscard]] bool U64(uint64_t* v);
    [[nodiscard]] bool I32(int32_t* v);
    // A counted byte area of at most maxSize bytes.
    [[nodiscard]] bool Bytes(std::vector<uint8_t>* out, uint32_t maxSize);
    // Counted text of at most maxSize bytes without NUL bytes.
    [[nodiscard]] bool Text(std::string* out, uint32_t maxSize = kMaxText);
    // True when every byte was consumed and no read failed.
    [[nodiscard]] bool Done() const { return ok_ && pos_ == size_; }
    bool Ok() const { return ok_; }

private:
    [[nodiscard]] bool Take(size_t n, const uint8_t** p);
    // A fixed-size field read with load.
    template <typename T, typename LoadFn> [[nodiscard]] bool Load(T* v, LoadFn load) {
        const uint8_t* p;
        if (!Take(sizeof(T), &p))
            return false;
        *v = static_cast<T>(load(p));
        return true;
    }
    // A 32-bit count of at most maxSize, then that many bytes.
    [[nodiscard]] bool Counted(uint32_t maxSize, const uint8_t** p, uint32_t* n);
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// ---------------------------------------------------------------------------
// Request and reply bodies. Encode appends the body; Decode reads it and answers false
// unless the payload is exactly one well-formed body.

// Kinds of data area carried beside a device-control input.
enum class DirectKind : uint8_t {
    None = 0,
    // The input is a 56-byte direct pass-through record whose data pointer names a caller
    // buffer; the area is that buffer (its bytes for data going to the device, its length
    // only for data coming from the device).
    PassThroughDirect = 1,
};

struct OpenRequest {
    std::string name; // "\DosDevices\X"
    uint32_t access = 0;
};
struct OpenReply {
    int32_t status = 0;
    uint64_t handle = 0;
};

struct CloseRequest {
    uint64_t handle = 0;
};
struct StatusReply {
    int32_t status = 0;
};

struct DeviceControlRequest {
    uint64_t handle = 0;
    uint32_t code = 0;
    uint32_t outputLength = 0;
    std::vector<uint8_t> input;
    DirectKind direct = DirectKind::None;
    uint32_t directLength = 0;       // length of the caller's data area
    std::vector<uint8_t> directData; // its bytes, when they go to the device
};
struct DeviceControlReply {
    int32_t status = 0;
    uint64_t information = 0;
    std::vector<uint8_t> output;
    std::vector<uint8_t> directData; // the data area after the request, when it came back
};

struct ReadRequest {
    uint64_t handle = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};
struct ReadReply {
    int32_t status = 0;
    uint64_t information = 0;
    std::vector<uint8_t> data;
};

// Registry keys by kernel path ("\Registry\Machine\SOFTWARE\X").
struct KeyRequest {
    std::string path;
    uint8_t isVolatile = 0; // RegCreateKey only
};
struct CreateKeyReply {
    int32_t status = 0;
    uint32_t disposition = 0; // 1 created, 2 opened existing
};
struct ValueRequest {
    std::string path;
    std::string name;
};
struct SetValueRequest {
    std::string path;
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};
struct QueryValueReply {
    int32_t status = 0;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};
struct EnumReply {
    int32_t status = 0;
    std::vector<std::string> names;
};

struct RootRequest {
    std::string root; // "E:\"
};
struct DriveTypeReply {
    int32_t status = 0;
    uint32_t driveType = 0;
};
struct VolumeInfoReply {
    int32_t status = 0;
    std::string label;
    uint32_t serial = 0;
    uint32_t maxComponentLength = 0;
    uint32_t flags = 0;
    std::string fileSystem;
};

struct VersionReply {
    int32_t status = 0;
    uint16_t protocol = 0;
    std::string version;
};

// The service's iSCSI shares: list them, share a drive slot, end one or every share.
enum class ShareAction : uint8_t { List = 0, Share = 1, Unshare = 2, UnshareAll = 3 };
constexpr uint32_t kMaxShareAllow = 32;
struct ShareRequest {
    ShareAction action = ShareAction::List;
    uint32_t slot = 0;
    std::string address;  // "host:port"; empty: the default
    std::string chapFile; // empty: no CHAP
    uint8_t insecure = 0;
    std::vector<std::string> allow; // initiator names; empty: any
};
struct ShareEntry {
    uint32_t slot = 0;
    std::string target;
    std::string address;
    std::string chapFile;
    uint8_t insecure = 0;
    uint8_t active = 0;
    std::string problem;
    std::vector<std::string> allow;
};
struct ShareReply {
    int32_t status = 0;
    std::string message; // why a request failed
    std::vector<ShareEntry> shares;
};

void Encode(Writer& w, const OpenRequest& m);
void Encode(Writer& w, const OpenReply& m);
void Encode(Writer& w, const CloseRequest& m);
void Encode(Writer& w, const StatusReply& m);
void Encode(Writer& w, const DeviceControlRequest& m);
void Encode(Writer& w, const DeviceControlReply& m);
void Encode(Writer& w, const ReadRequest& m);
void Encode(Writer& w, const ReadReply& m);
void Encode(Writer& w, const KeyRequest& m);
void Encode(Writer& w, const CreateKeyReply& m);
void Encode(Writer& w, const ValueRequest& m);
void Encode(Writer& w, const SetValueRequest& m);
void Encode(Writer& w, const QueryValueReply& m);
void Encode(Writer& w, const EnumReply& m);
void Encode(Writer& w, const RootRequest& m);
void Encode(Writer& w, const DriveTypeReply& m);
void Encode(Writer& w, const VolumeInfoReply& m);
void Encode(Writer& w, const VersionReply& m);
void Encode(Writer& w, const ShareRequest& m);
void Encode(Writer& w, const ShareReply& m);

[[nodiscard]] bool Decode(Reader& r, OpenRequest* m);
[[nodiscard]] bool Decode(Reader& r, OpenReply* m);
[[nodiscard]] bool Decode(Reader& r, CloseRequest* m);
[[nodiscard]] bool Decode(Reader& r, StatusReply* m);
[[nodiscard]] bool Decode(Reader& r, DeviceControlRequest* m);
[[nodiscard]] bool Decode(Reader& r, DeviceControlReply* m);
[[nodiscard]] bool Decode(Reader& r, ReadRequest* m);
[[nodiscard]] bool Decode(Reader& r, ReadReply* m);
[[nodiscard]] bool Decode(Reader& r, KeyRequest* m);
[[nodiscard]] bool Decode(Reader& r, CreateKeyReply* m);
[[nodiscard]] bool Decode(Reader& r, ValueRequest* m);
[[nodiscard]] bool Decode(Reader& r, SetValueRequest* m);
[[nodiscard]] bool Decode(Reader& r, QueryValueReply* m);
[[nodiscard]] bool Decode(Reader& r, EnumReply* m);
[[nodiscard]] bool Decode(Reader& r, RootRequest* m);
[[nodiscard]] bool Decode(Reader& r, DriveTypeReply* m);
[[nodiscard]] bool Decode(Reader& r, VolumeInfoReply* m);
[[nodiscard]] bool Decode(Reader& r, VersionReply* m);
[[nodiscard]] bool Decode(Reader& r, ShareRequest* m);
[[nodiscard]] bool Decode(Reader& r, ShareReply* m);

// Decodes the body of a request frame of the given op into nothing, only answering
// whether it is well-formed (the service's first check, and the fuzz target's).
[[nodiscard]] bool RequestBodyIsWellFormed(Op op, const uint8_t* data, size_t size);

// ---------------------------------------------------------------------------
// Blocking frame I/O on a connected stream socket. Short reads and writes, EINTR and
// EAGAIN are handled; a peer that closes mid-frame makes the call fail.

enum class IoResult { Ok, Closed, Failed, Malformed };

// Socket buffers large enough for a whole read reply, so that a bulk transfer does not stop
// on a full buffer several times per frame. Failure leaves the defaults.
void SizeSocketBuffers(int fd);

[[nodiscard]] IoResult SendFrame(int fd, uint16_t op, uint32_t tag,
                                 const std::vector<uint8_t>& body);
// Sends a frame whose body is head followed by tailSize bytes at tail, gathered by the socket
// call: the bulk of a reply goes out from where it lies, without a copy into a frame.
[[nodiscard]] IoResult SendFrameParts(int fd, uint16_t op, uint32_t tag,
                                      const std::vector<uint8_t>& head, const void* tail,
                                      size_t tailSize);
// Reads one frame; Malformed when the header fails its checks (check says why).
[[nodiscard]] IoResult ReceiveFrame(int fd, bool expectReply, FrameHeader* header,
                                    std::vector<uint8_t>* body, HeaderCheck* check = nullptr);
// Reads one frame header only; the body (header->length bytes) is left to one of the
// calls below.
[[nodiscard]] IoResult ReceiveFrameHeader(int fd, bool expectReply, FrameHeader* header,
                                          HeaderCheck* check = nullptr);
[[nodiscard]] IoResult ReceiveBody(int fd, uint32_t length, std::vector<uint8_t>* body);

// The body of a read reply or a device-control reply of `length` bytes, read with its data
// area going straight into the caller's memory: the reply's other fields go to *reply (its
// data area stays empty) and the area to [area, area + capacity), its size to *areaSize.
// Malformed when the body is not one well-formed reply or its area exceeds capacity; what
// was read into the area is then undefined.
[[nodiscard]] IoResult ReceiveReadReply(int fd, uint32_t length, ReadReply* reply, void* area,
                                        uint32_t capacity, uint32_t* areaSize);
[[nodiscard]] IoResult ReceiveDeviceControlReply(int fd, uint32_t length, DeviceControlReply* reply,
                                                 void* area, uint32_t capacity, uint32_t* areaSize);

// The fields of a read reply or device-control reply before its data area (the counted area
// of areaSize bytes follows them): for SendFrameParts.
void EncodeHead(Writer& w, const ReadReply& m, uint32_t areaSize);
void EncodeHead(Writer& w, const DeviceControlReply& m, uint32_t areaSize);

// ---------------------------------------------------------------------------
// Where the service lives. Both sides agree on these.

// $ORVIKDISC_HOME, else ${XDG_STATE_HOME:-$HOME/.local/state}/orvikdisc. Empty when
// neither HOME nor the others are set.
std::string StateDirectory();
std::string SocketPath(const std::string& stateDir); // <dir>/tvxbus.sock
std::string LockPath(const std::string& stateDir);   // <dir>/tvxbus.lock

} // namespace orvik::wire
