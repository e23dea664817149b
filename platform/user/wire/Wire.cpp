#include "wire/Wire.h"

#include "disccore/ByteOrder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orvik::wire {

namespace {

struct OpInfo {
    Op op;
    const char* name;
};

constexpr OpInfo kOps[] = {
    {Op::ServiceVersion, "service-version"},
    {Op::Open, "open"},
    {Op::Close, "close"},
    {Op::DeviceControl, "device-control"},
    {Op::Read, "read"},
    {Op::RegCreateKey, "reg-create-key"},
    {Op::RegOpenKey, "reg-open-key"},
    {Op::RegQueryValue, "reg-query-value"},
    {Op::RegSetValue, "reg-set-value"},
    {Op::RegDeleteValue, "reg-delete-value"},
    {Op::RegDeleteKey, "reg-delete-key"},
    {Op::RegEnumKeys, "reg-enum-keys"},
    {Op::RegEnumValues, "reg-enum-values"},
    {Op::DriveType, "drive-type"},
    {Op::VolumeInfo, "volume-info"},
    {Op::Shares, "shares"},
};
static_assert(sizeof(kOps) / sizeof(kOps[0]) == kLastOp);

} // namespace

bool IsKnownOp(uint16_t op) {
    return op >= 1 && op <= kLastOp;
}

const char* OpName(Op op) {
    for (const OpInfo& info : kOps)
        if (info.op == op)
            return info.name;
    return "unknown";
}

const char* HeaderCheckText(HeaderCheck check) {
    switch (check) {
    case HeaderCheck::Ok:
        return "ok";
    case HeaderCheck::BadMagic:
        return "not a frame of this protocol";
    case HeaderCheck::BadVersion:
        return "unsupported protocol version";
    case HeaderCheck::BadOp:
        return "unknown request";
    case HeaderCheck::TooLong:
        return "frame longer than the limit";
    }
    return "?";
}

void EncodeHeader(const FrameHeader& header, uint8_t out[kHeaderSize]) {
    StoreLe32(out, kMagic);
    StoreLe16(out + 4, kProtocolVersion);
    StoreLe16(out + 6, header.op);
    StoreLe32(out + 8, header.tag);
    StoreLe32(out + 12, header.length);
}

HeaderCheck DecodeHeader(const uint8_t in[kHeaderSize], bool expectReply, FrameHeader* header) {
    if (LoadLe32(in) != kMagic)
        return HeaderCheck::BadMagic;
    if (LoadLe16(in + 4) != kProtocolVersion)
        return HeaderCheck::BadVersion;
    uint16_t op = LoadLe16(in + 6);
    bool isReply = (op & kReplyBit) != 0;
    if (isReply != expectReply || !IsKnownOp(op & ~kReplyBit))
        return HeaderCheck::BadOp;
    uint32_t length = LoadLe32(in + 12);
    if (length > kMaxPayload)
        return HeaderCheck::TooLong;
    header->op = op;
    header->tag = LoadLe32(in + 8);
    header->length = length;
    return HeaderCheck::Ok;
}

// ---------------------------------------------------------------------------

uint8_t* Writer::Grow(size_t n) {
    bytes_.resize(bytes_.size() + n);
    return bytes_.data() + bytes_.size() - n;
}

void Writer::U16(uint16_t v) {
    StoreLe16(Grow(2), v);
}

void Writer::U32(uint32_t v) {
    StoreLe32(Grow(4), v);
}

void Writer::U64(uint64_t v) {
    StoreLe64(Grow(8), v);
}

void Writer::Bytes(const void* data, size_t size) {
    U32(static_cast<uint32_t>(size));
    Raw(data, size);
}

void Writer::Raw(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (size != 0)
        bytes_.insert(bytes_.end(), p, p + size);
}

bool Reader::Take(size_t n, const uint8_t** p) {
    if (!ok_ || size_ - pos_ < n) {
        ok_ = false;
        return false;
    }
    *p = data_ + pos_;
    pos_ += n;
    return true;
}

bool Reader::U8(uint8_t* v) {
    return Load(v, [](const uint8_t* p) { return *p; });
}

bool Reader::U16(uint16_t* v) {
    return Load(v, LoadLe16);
}

bool Reader::U32(uint32_t* v) {
    return Load(v, LoadLe32);
}

bool Reader::U64(uint64_t* v) {
    return Load(v, LoadLe64);
}

bool Reader::I32(int32_t* v) {
    uint32_t u;
    if (!U32(&u))
        return false;
    *v = static_cast<int32_t>(u);
    return true;
}

bool Reader::Counted(uint32_t maxSize, const uint8_t** p, uint32_t* n) {
    if (!U32(n))
        return false;
    if (*n > maxSize) {
        ok_ = false;
        return false;
    }
    return Take(*n, p);
}

bool Reader::Bytes(std::vector<uint8_t>* out, uint32_t maxSize) {
    const uint8_t* p;
    uint32_t n;
    if (!Counted(maxSize, &p, &n))
        return false;
    out->assign(p, p + n);
    return true;
}

bool Reader::Text(std::string* out, uint32_t maxSize) {
    const uint8_t* p;
    uint32_t n;
    if (!Counted(maxSize, &p, &n))
        return false;
    if (n != 0 && std::memchr(p, 0, n) != nullptr) {
        ok_ = false;
        return false;
    }
    out->assign(reinterpret_cast<const char*>(p), n);
    return true;
}

// ---------------------------------------------------------------------------
// Bodies

void Encode(Writer& w, const OpenRequest& m) {
    w.Text(m.name);
    w.U32(m.access);
}
bool Decode(Reader& r, OpenRequest* m) {
    return r.Text(&m->name) && r.U32(&m->access) && r.Done();
}

void Encode(Writer& w, const OpenReply& m) {
    w.I32(m.status);
    w.U64(m.handle);
}
bool Decode(Reader& r, OpenReply* m) {
    return r.I32(&m->status) && r.U64(&m->handle) && r.Done();
}

void Encode(Writer& w, const CloseRequest& m) {
    w.U64(m.handle);
}
bool Decode(Reader& r, CloseRequest* m) {
    return r.U64(&m->handle) && r.Done();
}

void Encode(Writer& w, const StatusReply& m) {
    w.I32(m.status);
}
bool Decode(Reader& r, StatusReply* m) {
    return r.I32(&m->status) && r.Done();
}

void Encode(Writer& w, const DeviceControlRequest& m) {
    w.U64(m.handle);
    w.U32(m.code);
    w.U32(m.outputLength);
    w.Bytes(m.input.data(), m.input.size());
    w.U8(static_cast<uint8_t>(m.direct));
    w.U32(m.directLength);
    w.Bytes(m.directData.data(), m.directData.size());
}
bool Decode(Reader& r, DeviceControlRequest* m) {
    uint8_t direct = 0;
    if (!(r.U64(&m->handle) && r.U32(&m->code) && r.U32(&m->outputLength) &&
          r.Bytes(&m->input, kMaxTransfer) && r.U8(&direct) && r.U32(&m->directLength) &&
          r.Bytes(&m->directData, kMaxTransfer) && r.Done()))
        return false;
    if (direct > static_cast<uint8_t>(DirectKind::PassThroughDirect))
        return false;
    m->direct = static_cast<DirectKind>(direct);
    if (m->outputLength > kMaxTransfer || m->directLength > kMaxTransfer)
        return false;
    // Data sent with the area is the whole area or nothing.
    if (!m->directData.empty() && m->directData.size() != m->directLength)
        return false;
    return m->direct != DirectKind::None || (m->directLength == 0 && m->directData.empty());
}

void EncodeHead(Writer& w, const DeviceControlReply& m, uint32_t areaSize) {
    w.I32(m.status);
    w.U64(m.information);
    w.Bytes(m.output.data(), m.output.size());
    w.U32(areaSize);
}
void Encode(Writer& w, const DeviceControlReply& m) {
    EncodeHead(w, m, static_cast<uint32_t>(m.directData.size()));
    w.Raw(m.directData.data(), m.directData.size());
}
bool Decode(Reader& r, DeviceControlReply* m) {
    return r.I32(&m->status) && r.U64(&m->information) && r.Bytes(&m->output, kMaxTransfer) &&
           r.Bytes(&m->directData, kMaxTransfer) && r.Done();
}

void Encode(Writer& w, const ReadRequest& m) {
    w.U64(m.handle);
    w.U64(m.offset);
    w.U32(m.length);
}
bool Decode(Reader& r, ReadRequest* m) {
    return r.U64(&m->handle) && r.U64(&m->offset) && r.U32(&m->length) && r.Done() &&
           m->length <= kMaxTransfer;
}

void EncodeHead(Writer& w, const ReadReply& m, uint32_t areaSize) {
    w.I32(m.status);
    w.U64(m.information);
    w.U32(areaSize);
}
void Encode(Writer& w, const ReadReply& m) {
    EncodeHead(w, m, static_cast<uint32_t>(m.data.size()));
    w.Raw(m.data.data(), m.data.size());
}
bool Decode(Reader& r, ReadReply* m) {
    return r.I32(&m->status) && r.U64(&m->information) && r.Bytes(&m->data, kMaxTransfer) &&
           r.Done();
}

void Encode(Writer& w, const KeyRequest& m) {
    w.Text(m.path);
    w.U8(m.isVolatile);
}
bool Decode(Reader& r, KeyRequest* m) {
    return r.Text(&m->path) && r.U8(&m->isVolatile) && r.Done() && m->isVolatile <= 1;
}

void Encode(Writer& w, const CreateKeyReply& m) {
    w.I32(m.status);
    w.U32(m.disposition);
}
bool Decode(Reader& r, CreateKeyReply* m) {
    return r.I32(&m->status) && r.U32(&m->disposition) && r.Done();
}

void Encode(Writer& w, const ValueRequest& m) {
    w.Text(m.path);
    w.Text(m.name);
}
bool Decode(Reader& r, ValueRequest* m) {
    return r.Text(&m->path) && r.Text(&m->name) && r.Done();
}

void Encode(Writer& w, const SetValueRequest& m) {
    w.Text(m.path);
    w.Text(m.name);
    w.U32(m.type);
    w.Bytes(m.data.data(), m.data.size());
}
bool Decode(Reader& r, SetValueRequest* m) {
    return r.Text(&m->path) && r.Text(&m->name) && r.U32(&m->type) &&
           r.Bytes(&m->data, kMaxTransfer) && r.Done();
}

void Encode(Writer& w, const QueryValueReply& m) {
    w.I32(m.status);
    w.U32(m.type);
    w.Bytes(m.data.data(), m.data.size());
}
bool Decode(Reader& r, QueryValueReply* m) {
    return r.I32(&m->status) && r.U32(&m->type) && r.Bytes(&m->data, kMaxTransfer) && r.Done();
}

namespace {

void EncodeNames(Writer& w, const std::vector<std::string>& names) {
    w.U32(static_cast<uint32_t>(names.size()));
    for (const std::string& name : names)
        w.Text(name);
}

bool DecodeNames(Reader& r, uint32_t most, std::vector<std::string>* names) {
    uint32_t count = 0;
    if (!r.U32(&count) || count > most)
        return false;
    names->clear();
    for (uint32_t i = 0; i < count; i++) {
        std::string name;
        if (!r.Text(&name))
            return false;
        names->push_back(std::move(name));
    }
    return true;
}

} // namespace

void Encode(Writer& w, const EnumReply& m) {
    w.I32(m.status);
    EncodeNames(w, m.names);
}
bool Decode(Reader& r, EnumReply* m) {
    return r.I32(&m->status) && DecodeNames(r, kMaxListEntries, &m->names) && r.Done();
}

void Encode(Writer& w, const ShareRequest& m) {
    w.U8(static_cast<uint8_t>(m.action));
    w.U32(m.slot);
    w.Text(m.address);
    w.Text(m.chapFile);
    w.U8(m.insecure);
    EncodeNames(w, m.allow);
}
bool Decode(Reader& r, ShareRequest* m) {
    uint8_t action = 0;
    if (!r.U8(&action) || action > static_cast<uint8_t>(ShareAction::UnshareAll) ||
        !r.U32(&m->slot) || !r.Text(&m->address) || !r.Text(&m->chapFile) || !r.U8(&m->insecure) ||
        !DecodeNames(r, kMaxShareAllow, &m->allow))
        return false;
    m->action = static_cast<ShareAction>(action);
    return r.Done();
}

void Encode(Writer& w, const ShareReply& m) {
    w.I32(m.status);
    w.Text(m.message);
    w.U32(static_cast<uint32_t>(m.shares.size()));
    for (const ShareEntry& e : m.shares) {
        w.U32(e.slot);
        w.Text(e.target);
        w.Text(e.address);
        w.Text(e.chapFile);
        w.U8(e.insecure);
        w.U8(e.active);
        w.Text(e.problem);
        EncodeNames(w, e.allow);
    }
}
bool Decode(Reader& r, ShareReply* m) {
    uint32_t count = 0;
    if (!r.I32(&m->status) || !r.Text(&m->message) || !r.U32(&count) || count > kMaxListEntries)
        return false;
    m->shares.clear();
    for (uint32_t i = 0; i < count; i++) {
        ShareEntry e;
        if (!r.U32(&e.slot) || !r.Text(&e.target) || !r.Text(&e.address) || !r.Text(&e.chapFile) ||
            !r.U8(&e.insecure) || !r.U8(&e.active) || !r.Text(&e.problem) ||
            !DecodeNames(r, kMaxShareAllow, &e.allow))
            return false;
        m->shares.push_back(std::move(e));
    }
    return r.Done();
}

void Encode(Writer& w, const RootRequest& m) {
    w.Text(m.root);
}
bool Decode(Reader& r, RootRequest* m) {
    return r.Text(&m->root) && r.Done();
}

void Encode(Writer& w, const DriveTypeReply& m) {
    w.I32(m.status);
    w.U32(m.driveType);
}
bool Decode(Reader& r, DriveTypeReply* m) {
    return r.I32(&m->status) && r.U32(&m->driveType) && r.Done();
}

void Encode(Writer& w, const VolumeInfoReply& m) {
    w.I32(m.status);
    w.Text(m.label);
    w.U32(m.serial);
    w.U32(m.maxComponentLength);
    w.U32(m.flags);
    w.Text(m.fileSystem);
}
bool Decode(Reader& r, VolumeInfoReply* m) {
    return r.I32(&m->status) && r.Text(&m->label) && r.U32(&m->serial) &&
           r.U32(&m->maxComponentLength) && r.U32(&m->flags) && r.Text(&m->fileSystem) && r.Done();
}

void Encode(Writer& w, const VersionReply& m) {
    w.I32(m.status);
    w.U16(m.protocol);
    w.Text(m.version);
}
bool Decode(Reader& r, VersionReply* m) {
    return r.I32(&m->status) && r.U16(&m->protocol) && r.Text(&m->version) && r.Done();
}

namespace {

template <typename T> bool WellFormed(const uint8_t* data, size_t size) {
    Reader r(data, size);
    T body;
    return Decode(r, &body);
}

} // namespace

bool RequestBodyIsWellFormed(Op op, const uint8_t* data, size_t size) {
    switch (op) {
    case Op::ServiceVersion:
        return size == 0;
    case Op::Open:
        return WellFormed<OpenRequest>(data, size);
    case Op::Close:
        return WellFormed<CloseRequest>(data, size);
    case Op::DeviceControl:
        return WellFormed<DeviceControlRequest>(data, size);
    case Op::Read:
        return WellFormed<ReadRequest>(data, size);
    case Op::RegCreateKey:
    case Op::RegOpenKey:
    case Op::RegDeleteKey:
    case Op::RegEnumKeys:
    case Op::RegEnumValues:
        return WellFormed<KeyRequest>(data, size);
    case Op::RegQueryValue:
    case Op::RegDeleteValue:
        return WellFormed<ValueRequest>(data, size);
    case Op::RegSetValue:
        return WellFormed<SetValueRequest>(data, size);
    case Op::DriveType:
    case Op::VolumeInfo:
        return WellFormed<RootRequest>(data, size);
    case Op::Shares:
        return WellFormed<ShareRequest>(data, size);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Socket I/O

namespace {

// Moves the iovec array past n bytes that went through.
void Advance(iovec*& v, int& count, size_t n) {
    while (count > 0 && n >= v->iov_len) {
        n -= v->iov_len;
        v++;
        count--;
    }
    if (count > 0) {
        v->iov_base = static_cast<uint8_t*>(v->iov_base) + n;
        v->iov_len -= n;
    }
}

IoResult WriteAll(int fd, iovec* v, int count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = v;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t done = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return errno == EPIPE || errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
        }
        Advance(v, count, static_cast<size_t>(done));
    }
    return IoResult::Ok;
}

// Closed only when the peer closed before the first byte.
IoResult ReadAll(int fd, iovec* v, int count) {
    size_t got = 0;
    while (count > 0) {
        ssize_t done = count == 1 ? ::recv(fd, v->iov_base, v->iov_len, 0) : ::readv(fd, v, count);
        if (done == 0)
            return got == 0 ? IoResult::Closed : IoResult::Failed;
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return errno == ECONNRESET && got == 0 ? IoResult::Closed : IoResult::Failed;
        }
        got += static_cast<size_t>(done);
        Advance(v, count, static_cast<size_t>(done));
    }
    return IoResult::Ok;
}

IoResult ReadAll(int fd, void* p, size_t n) {
    iovec v = {p, n};
    return ReadAll(fd, &v, n == 0 ? 0 : 1);
}

// A body's bytes: a peer that closes now leaves a frame half read.
IoResult ReadBody(int fd, iovec* v, int count) {
    IoResult result = ReadAll(fd, v, count);
    return result == IoResult::Closed ? IoResult::Failed : result;
}

} // namespace

void SizeSocketBuffers(int fd) {
    constexpr int kBufferBytes = 1 << 20; // the system doubles it for its bookkeeping
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof(kBufferBytes));
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof(kBufferBytes));
}

IoResult SendFrameParts(int fd, uint16_t op, uint32_t tag, const std::vector<uint8_t>& head,
                        const void* tail, size_t tailSize) {
    size_t length = head.size() + tailSize;
    if (length > kMaxPayload)
        return IoResult::Failed;
    uint8_t header[kHeaderSize];
    EncodeHeader({op, tag, static_cast<uint32_t>(length)}, header);
    iovec v[3] = {{header, kHeaderSize},
                  {const_cast<uint8_t*>(head.data()), head.size()},
                  {const_cast<void*>(tail), tailSize}};
    return WriteAll(fd, v, tailSize != 0 ? 3 : 2);
}

IoResult SendFrame(int fd, uint16_t op, uint32_t tag, const std::vector<uint8_t>& body) {
    return SendFrameParts(fd, op, tag, body, nullptr, 0);
}

IoResult ReceiveFrameHeader(int fd, bool expectReply, FrameHeader* header, HeaderCheck* check) {
    uint8_t raw[kHeaderSize];
    IoResult result = ReadAll(fd, raw, kHeaderSize);
    if (result != IoResult::Ok)
        return result;
    HeaderCheck c = DecodeHeader(raw, expectReply, header);
    if (check != nullptr)
        *check = c;
    return c == HeaderCheck::Ok ? IoResult::Ok : IoResult::Malformed;
}

IoResult ReceiveBody(int fd, uint32_t length, std::vector<uint8_t>* body) {
    body->resize(length);
    iovec v = {body->data(), length};
    return ReadBody(fd, &v, length == 0 ? 0 : 1);
}

IoResult ReceiveFrame(int fd, bool expectReply, FrameHeader* header, std::vector<uint8_t>* body,
                      HeaderCheck* check) {
    IoResult result = ReceiveFrameHeader(fd, expectReply, header, check);
    return result == IoResult::Ok ? ReceiveBody(fd, header->length, body) : result;
}

namespace {

constexpr uint32_t kStatusAndInformation = 12;
constexpr uint32_t kCount = 4;

void SetIo(iovec* v, void* p, size_t n) {
    v->iov_base = p;
    v->iov_len = n;
}

// The status and information words that begin both replies with a data area.
template <typename Reply> void TakeStatusAndInformation(const uint8_t* head, Reply* reply) {
    reply->status = static_cast<int32_t>(LoadLe32(head));
    reply->information = LoadLe64(head + 4);
}

} // namespace

IoResult ReceiveReadReply(int fd, uint32_t length, ReadReply* reply, void* area, uint32_t capacity,
                          uint32_t* areaSize) {
    uint8_t head[kStatusAndInformation + kCount];
    if (length < sizeof(head) || length - sizeof(head) > capacity)
        return IoResult::Malformed;
    uint32_t size = length - static_cast<uint32_t>(sizeof(head));
    iovec v[2];
    SetIo(&v[0], head, sizeof(head));
    SetIo(&v[1], area, size);
    IoResult result = ReadBody(fd, v, size != 0 ? 2 : 1);
    if (result != IoResult::Ok)
        return result;
    TakeStatusAndInformation(head, reply);
    reply->data.clear();
    if (LoadLe32(head + kStatusAndInformation) != size)
        return IoResult::Malformed;
    *areaSize = size;
    return IoResult::Ok;
}

IoResult ReceiveDeviceControlReply(int fd, uint32_t length, DeviceControlReply* reply, void* area,
                                   uint32_t capacity, uint32_t* areaSize) {
    uint8_t head[kStatusAndInformation + kCount];
    if (length < sizeof(head) + kCount)
        return IoResult::Malformed;
    iovec v[3];
    SetIo(&v[0], head, sizeof(head));
    IoResult result = ReadBody(fd, v, 1);
    if (result != IoResult::Ok)
        return result;
    TakeStatusAndInformation(head, reply);
    reply->directData.clear();
    uint32_t outputSize = LoadLe32(head + kStatusAndInformation);
    uint32_t rest = length - static_cast<uint32_t>(sizeof(head)) - kCount;
    if (outputSize > kMaxTransfer || outputSize > rest || rest - outputSize > capacity)
        return IoResult::Malformed;
    uint32_t size = rest - outputSize;
    uint8_t count[kCount];
    reply->output.resize(outputSize);
    SetIo(&v[0], reply->output.data(), outputSize);
    SetIo(&v[1], count, kCount);
    SetIo(&v[2], area, size);
    iovec* first = outputSize != 0 ? v : v + 1;
    result = ReadBody(fd, first, static_cast<int>((size != 0 ? v + 3 : v + 2) - first));
    if (result != IoResult::Ok)
        return result;
    if (LoadLe32(count) != size)
        return IoResult::Malformed;
    *areaSize = size;
    return IoResult::Ok;
}

// ---------------------------------------------------------------------------

std::string StateDirectory() {
    const char* home = std::getenv("ORVIKDISC_HOME");
    if (home != nullptr && home[0] != '\0')
        return home;
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/orvikdisc";
    const char* user = std::getenv("HOME");
    if (user == nullptr || user[0] == '\0')
        return std::string();
    return std::string(user) + "/.local/state/orvikdisc";
}

std::string SocketPath(const std::string& stateDir) {
    return stateDir + "/tvxbus.sock";
}
std::string LockPath(const std::string& stateDir) {
    return stateDir + "/tvxbus.lock";
}

} // namespace orvik::wire
