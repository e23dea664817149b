#include "Connection.h"

#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orvik::iscsi {

using service::Log;
using service::LogLevel;

namespace {

// Task management functions and responses.
constexpr uint8_t kTmfAbortTask = 1;
constexpr uint8_t kTmfAbortTaskSet = 2;
constexpr uint8_t kTmfClearTaskSet = 4;
constexpr uint8_t kTmfLunReset = 5;
constexpr uint8_t kTmfTaskReassign = 8;
constexpr uint8_t kTmfComplete = 0;
constexpr uint8_t kTmfNoTask = 1;
constexpr uint8_t kTmfNoLun = 2;
constexpr uint8_t kTmfReassignUnsupported = 4;
constexpr uint8_t kTmfUnsupported = 5;

// Logout reasons and responses.
constexpr uint8_t kLogoutRecovery = 2;
constexpr uint8_t kLogoutClosed = 0;
constexpr uint8_t kLogoutRecoveryUnsupported = 2;

void SystemRandom(uint8_t* out, size_t size) {
    while (size > 0) {
        ssize_t n = ::getrandom(out, size, 0);
        if (n <= 0)
            continue;
        out += n;
        size -= static_cast<size_t>(n);
    }
}

Bhs Header(uint8_t opcode, uint8_t flags) {
    Bhs b;
    b.bytes[0] = opcode;
    b.bytes[1] = flags;
    return b;
}

// Milliseconds left until `by` for poll(): -1 without a deadline, 0 once it has passed.
int RemainingMs(std::chrono::steady_clock::time_point by) {
    if (by == std::chrono::steady_clock::time_point::max())
        return -1;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

bool LunIsZero(const uint8_t* lun) {
    for (int i = 0; i < 8; i++)
        if (lun[i] != 0)
            return false;
    return true;
}

} // namespace

Connection::Connection(int fd, std::string portal, ConnectionHost* host)
    : fd_(fd), portal_(std::move(portal)), host_(host),
      outbox_([this](OutPdu* pdus, size_t count) { return SendPdus(pdus, count); }) {}

void Connection::RandomThunk(uint8_t* out, size_t size) {
    SystemRandom(out, size);
}

// ---------------------------------------------------------------------------
// Reading and sending

Connection::Read Connection::ReadExact(uint8_t* out, size_t size, Clock::time_point firstBy,
                                       Clock::time_point* restBy, int restSpanMs) {
    size_t got = 0;
    while (got < size) {
        ssize_t r = ::recv(fd_, out + got, size - got, MSG_DONTWAIT);
        if (r > 0) {
            if (got == 0 && *restBy == Clock::time_point{})
                *restBy = Clock::now() + std::chrono::milliseconds(restSpanMs);
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0)
            return got == 0 ? Read::Closed : Read::Error;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Read::Error;
        Clock::time_point by = got == 0 ? firstBy : *restBy;
        if (by != Clock::time_point::max() && Clock::now() >= by)
            return got == 0 ? Read::Idle : Read::Error;
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, RemainingMs(by));
        if (n < 0 && errno != EINTR)
            return Read::Error;
        if (n == 0)
            return got == 0 ? Read::Idle : Read::Error;
    }
    return Read::Ok;
}

Connection::Read Connection::ReadPdu(Clock::time_point firstBy, Clock::time_point* restBy,
                                     int restSpanMs) {
    Read first = ReadExact(bhs_.bytes, kBhsSize, firstBy, restBy, restSpanMs);
    if (first != Read::Ok)
        return first;
    auto rest = [&](uint8_t* out, size_t size) {
        return ReadExact(out, size, *restBy, restBy, restSpanMs) == Read::Ok;
    };
    uint8_t ahs[kMaxAhsBytes];
    uint32_t ahsBytes = bhs_.AhsBytes();
    if (ahsBytes > 0 && !rest(ahs, ahsBytes))
        return Read::Error;
    if (params_.headerDigest) {
        uint8_t digest[kDigestSize];
        if (!rest(digest, sizeof(digest)))
            return Read::Error;
        uint32_t crc = Crc32c(0, bhs_.bytes, kBhsSize);
        crc = Crc32c(crc, ahs, ahsBytes);
        uint32_t sent;
        std::memcpy(&sent, digest, 4); // the digest travels least significant byte first
        if (sent != crc) {
            Log(LogLevel::Warning, "iscsi: header digest error: closing the connection");
            return Read::Error;
        }
    }
    if (!HeaderIsAcceptable(bhs_, kMaxRecvDataSegment)) {
        Log(LogLevel::Warning, "iscsi: a data segment of %u bytes is over the limit of %u",
            bhs_.DataLength(), kMaxRecvDataSegment);
        return Read::Error;
    }
    uint32_t length = bhs_.DataLength();
    data_.resize(Padded(length));
    if (length > 0 && !rest(data_.data(), data_.size()))
        return Read::Error;
    if (params_.dataDigest && length > 0) {
        uint8_t digest[kDigestSize];
        if (!rest(digest, sizeof(digest)))
            return Read::Error;
        uint32_t sent;
        std::memcpy(&sent, digest, 4);
        if (sent != Crc32c(0, data_.data(), data_.size())) {
            Log(LogLevel::Warning, "iscsi: data digest error: closing the connection");
            return Read::Error;
        }
    }
    data_.resize(length);
    unansweredPings_ = 0; // the initiator is there
    return Read::Ok;
}

Connection::Read Connection::ReadNext(Clock::time_point firstBy) {
    Clock::time_point rest{};
    return ReadPdu(firstBy, &rest, kPduTimeoutMs);
}

bool Connection::Send(const Bhs& bhs, const uint8_t* data, uint32_t size) {
    return outbox_.Running() ? outbox_.Post(bhs, data, size) : SendNow(bhs, data, size);
}

bool Connection::SendNow(const Bhs& bhs, const uint8_t* data, uint32_t size) {
    OutPdu pdu{bhs, data, size};
    return SendPdus(&pdu, 1);
}

bool Connection::SendPdus(OutPdu* pdus, size_t count) {
    static const uint8_t kPad[4] = {0, 0, 0, 0};
    constexpr size_t kPartsPerPdu = 5; // header, its digest, data, padding, data digest
    iovec parts[kPartsPerPdu * kMaxBatch];
    uint8_t digests[kMaxBatch][2][kDigestSize];
    size_t n = 0;
    for (size_t i = 0; i < count && i < kMaxBatch; i++) {
        OutPdu& p = pdus[i];
        StoreBe24(p.bhs.bytes + 5, p.size);
        uint32_t pad = Padded(p.size) - p.size;
        parts[n++] = {p.bhs.bytes, kBhsSize};
        if (params_.headerDigest) {
            uint32_t crc = Crc32c(0, p.bhs.bytes, kBhsSize);
            std::memcpy(digests[i][0], &crc, kDigestSize); // least significant byte first
            parts[n++] = {digests[i][0], kDigestSize};
        }
        if (p.size == 0)
            continue;
        parts[n++] = {const_cast<uint8_t*>(p.data), p.size};
        if (pad > 0)
            parts[n++] = {const_cast<uint8_t*>(kPad), pad};
        if (params_.dataDigest) {
            uint32_t crc = Crc32c(Crc32c(0, p.data, p.size), kPad, pad);
            std::memcpy(digests[i][1], &crc, kDigestSize);
            parts[n++] = {digests[i][1], kDigestSize};
        }
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = n;
    while (message.msg_iovlen > 0) {
        ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false; // includes the send time-out of a peer that stopped reading
        }
        size_t left = static_cast<size_t>(sent);
        while (message.msg_iovlen > 0 && left >= message.msg_iov[0].iov_len) {
            left -= message.msg_iov[0].iov_len;
            message.msg_iov++;
            message.msg_iovlen--;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov[0].iov_base = static_cast<uint8_t*>(message.msg_iov[0].iov_base) + left;
            message.msg_iov[0].iov_len -= left;
        }
    }
    return true;
}

uint32_t Connection::MaxCmdSn() const {
    uint32_t queued = static_cast<uint32_t>(ready_.size() + ahead_.size());
    return expCmdSn_ + kCommandWindow - 1 - std::min(queued, kCommandWindow);
}

void Connection::StampCounters(Bhs* bhs, bool advanceStatSn) {
    StoreBe32(bhs->bytes + 24, statSn_);
    StoreBe32(bhs->bytes + 28, expCmdSn_);
    StoreBe32(bhs->bytes + 32, MaxCmdSn());
    if (advanceStatSn)
        statSn_++;
}

bool Connection::InWindow(uint32_t cmdSn) const {
    return !SnLess(cmdSn, expCmdSn_) && !SnLess(MaxCmdSn(), cmdSn);
}

// ---------------------------------------------------------------------------
// Login

bool Connection::Login() {
    login_ = std::make_unique<LoginNegotiation>(host_->View(portal_), &Connection::RandomThunk);
    std::vector<uint8_t> text;
    bool first = true;
    while (true) {
        Clock::time_point by = loginDeadline_ == Clock::time_point{}
                                   ? accepted_ + std::chrono::milliseconds(kLoginDeadlineMs)
                                   : loginDeadline_;
        if (Clock::now() >= by || ReadPdu(by, &loginDeadline_, kLoginDeadlineMs) != Read::Ok) {
            Log(LogLevel::Debug, "iscsi: no login within %d ms, or the peer left",
                kLoginDeadlineMs);
            return false;
        }
        if (bhs_.Opcode() != kOpLoginRequest) {
            Log(LogLevel::Debug, "iscsi: opcode 0x%02x before login: closing", bhs_.Opcode());
            return false;
        }
        uint8_t flags = bhs_.Flags();
        if (first) {
            statSn_ = bhs_.Word(28); // ExpStatSN
            expCmdSn_ = bhs_.CmdSn();
            std::memcpy(isid_, bhs_.bytes + 8, sizeof(isid_));
            first = false;
        }
        if (text.size() + data_.size() > kMaxTextBytes)
            return false;
        text.insert(text.end(), data_.begin(), data_.end());
        Bhs reply = Header(kOpLoginResponse, 0);
        std::memcpy(reply.bytes + 8, bhs_.bytes + 8, 8); // ISID and TSIH
        std::memcpy(reply.bytes + 16, bhs_.bytes + 16, 4); // ITT
        uint8_t csg = (flags >> 2) & 3;
        if (flags & kLoginContinue) {
            reply.bytes[1] = static_cast<uint8_t>(csg << 2);
            StampCounters(&reply, true);
            if (!Send(reply, nullptr, 0))
                return false;
            continue;
        }
        std::vector<KeyValue> keys;
        std::string error;
        LoginReply step;
        if (!ParseTextKeys(text.data(), text.size(), &keys, &error)) {
            Log(LogLevel::Debug, "iscsi: login text refused: %s", error.c_str());
            step.status = kLoginInvalidRequest;
        } else {
            LoginRequest request{(flags & kLoginTransit) != 0, csg, static_cast<uint8_t>(flags & 3),
                                 LoadBe16(bhs_.bytes + 14)};
            step = login_->Step(request, keys);
        }
        text.clear();
        reply.bytes[1] = static_cast<uint8_t>((step.transit ? kLoginTransit : 0) | step.csg << 2 |
                                              (step.transit ? step.nsg : 0));
        reply.bytes[36] = static_cast<uint8_t>(step.status >> 8);
        reply.bytes[37] = static_cast<uint8_t>(step.status);
        bool finished = login_->Finished() && step.status == kLoginSuccess;
        if (finished && !login_->Discovery())
            host_->Reinstate(SessionIdentity(), fd_);
        uint16_t tsih = finished ? host_->NextTsih() : LoadBe16(bhs_.bytes + 14);
        if (!SendLoginResponse(reply, FormatTextKeys(step.keys), tsih))
            return false;
        if (step.status != kLoginSuccess) {
            Log(LogLevel::Info, "iscsi: login refused (status 0x%04x)", step.status);
            return false;
        }
        if (finished)
            break;
    }
    params_ = login_->Params();
    discovery_ = login_->Discovery();
    if (!discovery_) {
        const TargetEntry* target = login_->Target();
        slot_ = target->slot;
        link_ = host_->OpenLink();
        if (!link_)
            return false;
        lun_ = std::make_unique<LunSession>(
            link_.get(), UnitIdentity{slot_, target->name, host_->UnitSerial(slot_)},
            host_->Slot(slot_), host_->ChangeLock());
    }
    host_->LoggedIn(fd_, discovery_ ? -1 : static_cast<int>(slot_));
    Log(LogLevel::Info, "iscsi: %s session opened", discovery_ ? "discovery" : "normal");
    fullFeature_ = true;
    return true;
}

std::string Connection::SessionIdentity() const {
    const TargetEntry* target = login_->Target();
    return login_->InitiatorName() + '\n' + HexValue(isid_, sizeof(isid_)) + '\n' +
           (target != nullptr ? target->name : std::string());
}

// Each piece but the last has C set and stays in the stage; the initiator asks for the next
// one with an empty login request.
bool Connection::SendLoginResponse(Bhs reply, const std::vector<uint8_t>& body, uint16_t tsih) {
    size_t at = 0;
    while (body.size() - at > kLoginSegment) {
        Bhs piece = reply;
        piece.bytes[1] = static_cast<uint8_t>((reply.bytes[1] & 0x0c) | kLoginContinue);
        piece.bytes[36] = piece.bytes[37] = 0;
        StampCounters(&piece, true);
        if (!Send(piece, body.data() + at, kLoginSegment))
            return false;
        at += kLoginSegment;
        if (ReadPdu(loginDeadline_, &loginDeadline_, kLoginDeadlineMs) != Read::Ok ||
            bhs_.Opcode() != kOpLoginRequest || !data_.empty() ||
            (bhs_.Flags() & (kLoginTransit | kLoginContinue)) != 0) {
            Log(LogLevel::Debug, "iscsi: the initiator did not ask for the rest of a login response");
            return false;
        }
    }
    StoreBe16(reply.bytes + 14, tsih);
    StampCounters(&reply, true);
    return Send(reply, body.data() + at, static_cast<uint32_t>(body.size() - at));
}

// ---------------------------------------------------------------------------
// Full feature phase

void Connection::Run() {
    if (Login()) {
        outbox_.Start();
        Serve();
        outbox_.Stop(); // what was posted goes out first
    }
    if (lun_)
        lun_->End();
}

void Connection::Serve() {
    nopInMs_ = host_->NopInIntervalMs();
    while (!closing_) {
        if (logoutPending_ && !running_) {
            bhs_ = logoutBhs_;
            (void)OnLogout();
            return;
        }
        if (!ready_.empty()) {
            Task task = ready_.front();
            ready_.pop_front();
            RunTask(task);
            continue;
        }
        Read r = ReadNext(nopInMs_ > 0 ? Clock::now() + std::chrono::milliseconds(nopInMs_)
                                       : Clock::time_point::max());
        if (r == Read::Idle) {
            if (unansweredPings_ >= kUnansweredPingsLimit) {
                Log(LogLevel::Info, "iscsi: no answer to %d NOP-In pings: closing the session",
                    unansweredPings_);
                return;
            }
            if (!SendPing())
                return;
            continue;
        }
        if (r != Read::Ok) {
            if (r == Read::Error)
                Log(LogLevel::Debug, "iscsi: connection ended in the middle of a PDU");
            return;
        }
        if (!Dispatch())
            return;
    }
}

// A NOP-In that asks for an answer (its target transfer tag) without advancing StatSN.
bool Connection::SendPing() {
    Bhs b = Header(kOpNopIn, kFinalBit);
    StoreBe32(b.bytes + 16, kReservedTag);
    pingTtt_ = nextTtt_++;
    if (pingTtt_ == kReservedTag)
        pingTtt_ = nextTtt_++;
    StoreBe32(b.bytes + 20, pingTtt_);
    StampCounters(&b, false);
    unansweredPings_++;
    return Send(b, nullptr, 0);
}

void Connection::Accept(const Task& task) {
    if (task.bhs.Immediate()) {
        ready_.push_front(task);
        return;
    }
    if (!InWindow(task.cmdSn)) {
        Log(LogLevel::Debug, "iscsi: CmdSN %u outside the window: ignored", task.cmdSn);
        return;
    }
    if (task.cmdSn != expCmdSn_) {
        ahead_.emplace(task.cmdSn, task);
        return;
    }
    ready_.push_back(task);
    expCmdSn_++;
    for (auto it = ahead_.find(expCmdSn_); it != ahead_.end(); it = ahead_.find(expCmdSn_)) {
        ready_.push_back(it->second);
        ahead_.erase(it);
        expCmdSn_++;
    }
}

bool Connection::Dispatch() {
    uint8_t opcode = bhs_.Opcode();
    // A non-immediate request other than a command takes its CmdSN when it is the next one.
    bool carriesCmdSn = opcode == kOpNopOut || opcode == kOpTextRequest ||
                        opcode == kOpLogoutRequest || opcode == kOpTaskManagement;
    if (carriesCmdSn && !bhs_.Immediate() && bhs_.CmdSn() == expCmdSn_)
        expCmdSn_++;
    switch (opcode) {
    case kOpNopOut:
        return OnNopOut();
    case kOpScsiCommand: {
        if (discovery_)
            return SendReject(kRejectNotSupported);
        Task task;
        task.bhs = bhs_;
        task.itt = bhs_.Itt();
        task.cmdSn = bhs_.CmdSn();
        Accept(task); // unsolicited data with it was read and is dropped
        return true;
    }
    case kOpTaskManagement:
        return discovery_ ? SendReject(kRejectNotSupported) : OnTaskManagement();
    case kOpTextRequest:
        return OnText();
    case kOpDataOut:
        return true; // never solicited: dropped
    case kOpLogoutRequest:
        if (running_) {
            logoutPending_ = true;
            logoutBhs_ = bhs_;
            return true;
        }
        return OnLogout();
    case kOpSnack:
        return SendReject(kRejectSnack);
    default:
        return SendReject(kRejectProtocolError);
    }
}

// Between pieces of a running command: takes the PDUs that have fully or partly arrived,
// while the window has room.
bool Connection::PumpInput() {
    while (!closing_ && ready_.size() + ahead_.size() < kCommandWindow && !logoutPending_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
            return true;
        if (ReadNext(Clock::time_point::max()) != Read::Ok || !Dispatch()) {
            closing_ = true;
            return false;
        }
    }
    return !closing_;
}

bool Connection::SendDataIn(const Task& task, const uint8_t* data, uint32_t size, bool last,
                            const CommandOutcome* outcome, int piece) {
    Bhs b = Header(kOpDataIn, 0);
    std::memcpy(b.bytes + 8, task.bhs.bytes + 8, 8); // LUN
    StoreBe32(b.bytes + 16, task.itt);
    StoreBe32(b.bytes + 20, kReservedTag);
    uint32_t end = offset_ + size;
    bool final = last || end % params_.maxBurst == 0;
    uint8_t flags = final ? kFinalBit : 0;
    bool withStatus = last && outcome != nullptr;
    if (withStatus) {
        flags |= kDataInStatus;
        if (outcome->overflow)
            flags |= kResidualOverflow;
        if (outcome->underflow)
            flags |= kResidualUnderflow;
        b.bytes[3] = outcome->status;
        StoreBe32(b.bytes + 44, outcome->residual);
    }
    b.bytes[1] = flags;
    StampCounters(&b, withStatus);
    if (!withStatus)
        StoreBe32(b.bytes + 24, 0);
    StoreBe32(b.bytes + 36, dataSn_++);
    StoreBe32(b.bytes + 40, offset_);
    offset_ = end;
    StoreBe24(b.bytes + 5, size);
    return outbox_.PostPiece(b, data, size, piece);
}

// The target layer reads each piece of a task's data into a buffer the outbox lends, and
// the outbox sends it while the next piece is read.
class Connection::TaskSink final : public DataSink {
public:
    TaskSink(Connection* connection, const Task& task) : connection_(connection), task_(task) {}
    uint8_t* Buffer(uint32_t size) override { return connection_->LendPiece(size); }
    bool Send(uint32_t size) override { return connection_->SendPiece(task_, size); }

private:
    Connection* connection_;
    const Task& task_;
};

uint8_t* Connection::LendPiece(uint32_t size) {
    int piece = outbox_.Lend(size);
    if (piece < 0) {
        broken_ = true;
        return nullptr;
    }
    if (piece_ >= 0 && piece_ != heldPiece_)
        outbox_.GiveBack(piece_); // lent, and nothing was sent from it
    piece_ = piece;
    return outbox_.Data(piece);
}

bool Connection::SendPiece(const Task& task, uint32_t size) {
    // Between two pieces of a command, what has come meanwhile is taken, so that task
    // management reaches a running read; before the first there is no in between.
    if ((piecesSent_++ > 0 && !PumpInput()) || runningAborted_) {
        broken_ = !runningAborted_;
        return false;
    }
    // The held segment goes out first, then all but the last segment of this piece.
    if (heldSize_ > 0 && !SendDataIn(task, held_, heldSize_, false, nullptr, heldPiece_)) {
        broken_ = true;
        return false;
    }
    heldSize_ = 0;
    if (heldPiece_ >= 0 && heldPiece_ != piece_)
        outbox_.GiveBack(heldPiece_);
    heldPiece_ = -1;
    const uint8_t* data = outbox_.Data(piece_);
    uint32_t at = 0;
    while (size - at > segment_) {
        if (!SendDataIn(task, data + at, segment_, false, nullptr, piece_)) {
            broken_ = true;
            return false;
        }
        at += segment_;
    }
    held_ = data + at;
    heldSize_ = size - at;
    heldPiece_ = piece_;
    return true;
}

void Connection::ReturnPieces() {
    if (heldPiece_ >= 0)
        outbox_.GiveBack(heldPiece_);
    if (piece_ >= 0 && piece_ != heldPiece_)
        outbox_.GiveBack(piece_);
    piece_ = heldPiece_ = -1;
    held_ = nullptr;
    heldSize_ = 0;
}

bool Connection::ReceiveData(const Task& task, uint8_t* out, uint32_t size) {
    for (uint32_t taken = 0; taken < size;) {
        uint32_t want = std::min(size - taken, params_.maxBurst);
        uint32_t ttt = nextTtt_++;
        if (ttt == kReservedTag)
            ttt = nextTtt_++;
        Bhs r2t = Header(kOpR2t, kFinalBit);
        std::memcpy(r2t.bytes + 8, task.bhs.bytes + 8, 8); // LUN
        StoreBe32(r2t.bytes + 16, task.itt);
        StoreBe32(r2t.bytes + 20, ttt);
        StampCounters(&r2t, false);
        StoreBe32(r2t.bytes + 36, r2tSn_++);
        StoreBe32(r2t.bytes + 40, received_);
        StoreBe32(r2t.bytes + 44, want);
        if (!Send(r2t, nullptr, 0))
            return false;
        Clock::time_point by = Clock::now() + std::chrono::milliseconds(kPduTimeoutMs);
        for (uint32_t got = 0; got < want;) {
            Clock::time_point rest{};
            if (ReadPdu(by, &rest, kPduTimeoutMs) != Read::Ok)
                return false;
            if (bhs_.Opcode() != kOpDataOut || bhs_.Itt() != task.itt) {
                if (!Dispatch() || closing_ || runningAborted_)
                    return false;
                continue;
            }
            uint32_t length = static_cast<uint32_t>(data_.size());
            bool last = (bhs_.Flags() & kFinalBit) != 0;
            if (bhs_.Word(20) != ttt || bhs_.Word(40) != received_ + got || length > want - got ||
                (last && got + length != want)) {
                Log(LogLevel::Warning, "iscsi: Data-Out outside what was asked for: closing");
                return false;
            }
            std::memcpy(out + taken + got, data_.data(), length);
            got += length;
        }
        received_ += want;
        taken += want;
    }
    return true;
}

void Connection::RunTask(const Task& task) {
    running_ = true;
    runningItt_ = task.itt;
    runningAborted_ = false;
    broken_ = false;
    piecesSent_ = 0;
    dataSn_ = 0;
    offset_ = 0;
    received_ = 0;
    r2tSn_ = 0;
    segment_ = std::min(params_.maxSendData, kMaxDataInSegment);
    TaskSink sink(this, task);
    DataSource source = [&](uint8_t* out, uint32_t size) {
        if (runningAborted_ || !ReceiveData(task, out, size)) {
            broken_ = !runningAborted_;
            return false;
        }
        return true;
    };
    const uint8_t* b = task.bhs.bytes;
    uint8_t cdb[16];
    std::memcpy(cdb, b + 32, 16);
    bool write = (task.bhs.Flags() & kCommandWrite) != 0;
    CommandOutcome outcome = lun_->Execute(b + 8, cdb, LoadBe32(b + 20), write, sink, source);
    running_ = false;
    if (!broken_ && !runningAborted_) {
        bool statusInData = outcome.status == kScsiStatusGood && outcome.senseLength == 0;
        if (heldSize_ > 0) {
            broken_ = !SendDataIn(task, held_, heldSize_, true, statusInData ? &outcome : nullptr,
                                  heldPiece_) ||
                      (!statusInData && !SendScsiResponse(task, outcome));
        } else {
            broken_ = !SendScsiResponse(task, outcome);
        }
    }
    ReturnPieces();
    if (broken_) {
        closing_ = true;
        return;
    }
    for (Bhs& response : deferredTaskResponses_) {
        StampCounters(&response, true);
        if (!Send(response, nullptr, 0))
            closing_ = true;
    }
    deferredTaskResponses_.clear();
}

bool Connection::SendScsiResponse(const Task& task, const CommandOutcome& outcome) {
    Bhs b = Header(kOpScsiResponse, kFinalBit);
    if (outcome.overflow)
        b.bytes[1] |= kResidualOverflow;
    if (outcome.underflow)
        b.bytes[1] |= kResidualUnderflow;
    b.bytes[2] = 0; // command completed at target
    b.bytes[3] = outcome.status;
    StoreBe32(b.bytes + 16, task.itt);
    StampCounters(&b, true);
    StoreBe32(b.bytes + 36, dataSn_);
    StoreBe32(b.bytes + 44, outcome.residual);
    uint8_t sense[2 + kSenseMax];
    uint32_t size = 0;
    if (outcome.senseLength > 0) {
        StoreBe16(sense, static_cast<uint16_t>(outcome.senseLength));
        std::memcpy(sense + 2, outcome.sense, outcome.senseLength);
        size = 2 + outcome.senseLength;
    }
    return Send(b, sense, size);
}

bool Connection::SendReject(uint8_t reason) {
    Bhs b = Header(kOpReject, kFinalBit);
    b.bytes[2] = reason;
    StoreBe32(b.bytes + 16, kReservedTag);
    StampCounters(&b, true);
    return Send(b, bhs_.bytes, kBhsSize);
}

bool Connection::OnNopOut() {
    uint32_t itt = bhs_.Itt();
    if (itt == kReservedTag)
        return true; // an answer to a ping of ours: reading it was enough
    Bhs b = Header(kOpNopIn, kFinalBit);
    std::memcpy(b.bytes + 8, bhs_.bytes + 8, 8);
    StoreBe32(b.bytes + 16, itt);
    StoreBe32(b.bytes + 20, kReservedTag);
    StampCounters(&b, true);
    uint32_t echo = std::min<uint32_t>(static_cast<uint32_t>(data_.size()), params_.maxSendData);
    return Send(b, data_.data(), echo);
}

void Connection::SkipTo(uint32_t cmdSn) {
    for (auto it = ahead_.begin(); it != ahead_.end();)
        it = SnLess(it->first, cmdSn) ? ahead_.erase(it) : std::next(it);
    expCmdSn_ = cmdSn;
    for (auto it = ahead_.find(expCmdSn_); it != ahead_.end(); it = ahead_.find(expCmdSn_)) {
        ready_.push_back(it->second);
        ahead_.erase(it);
        expCmdSn_++;
    }
}

void Connection::AbortAll() {
    ready_.clear();
    ahead_.clear();
    if (running_)
        runningAborted_ = true;
}

bool Connection::OnTaskManagement() {
    uint8_t function = bhs_.Flags() & 0x7f;
    uint32_t referenced = bhs_.Word(20);
    uint32_t refCmdSn = bhs_.Word(32);
    uint8_t response = kTmfComplete;
    bool afterRunning = false;
    switch (function) {
    case kTmfAbortTask: {
        auto same = [&](const Task& t) { return t.itt == referenced; };
        auto it = std::find_if(ready_.begin(), ready_.end(), same);
        bool inAhead = false;
        for (auto a = ahead_.begin(); a != ahead_.end(); ++a)
            if (a->second.itt == referenced) {
                ahead_.erase(a);
                inAhead = true;
                break;
            }
        if (running_ && runningItt_ == referenced) {
            runningAborted_ = true;
            afterRunning = true;
        } else if (it != ready_.end()) {
            ready_.erase(it);
        } else if (!inAhead) {
            // Unknown: it has ended when its CmdSN is older than the next one expected;
            // one the initiator sent before this request but that never came counts as
            // received (and so aborted); anything else does not exist.
            if (refCmdSn == expCmdSn_ && SnLess(refCmdSn, bhs_.CmdSn())) {
                SkipTo(refCmdSn + 1);
            } else if (!SnLess(refCmdSn, expCmdSn_)) {
                response = kTmfNoTask;
            }
        }
        break;
    }
    case kTmfLunReset:
        if (!LunIsZero(bhs_.bytes + 8)) {
            response = kTmfNoLun;
            break;
        }
        lun_->Reset();
        [[fallthrough]];
    case kTmfAbortTaskSet:
    case kTmfClearTaskSet:
        afterRunning = running_;
        AbortAll();
        // Every command before this request is aborted, those that never came included
        // (an initiator may drop commands it had numbered but not yet sent).
        if (SnLess(expCmdSn_, bhs_.CmdSn()))
            SkipTo(bhs_.CmdSn());
        break;
    case kTmfTaskReassign:
        response = kTmfReassignUnsupported;
        break;
    default:
        response = kTmfUnsupported;
        break;
    }
    Bhs b = Header(kOpTaskResponse, kFinalBit);
    b.bytes[2] = response;
    StoreBe32(b.bytes + 16, bhs_.Itt());
    if (afterRunning) {
        deferredTaskResponses_.push_back(b);
        return true;
    }
    StampCounters(&b, true);
    return Send(b, nullptr, 0);
}

bool Connection::OnLogout() {
    uint8_t reason = bhs_.Flags() & 0x7f;
    Bhs b = Header(kOpLogoutResponse, kFinalBit);
    b.bytes[2] = reason == kLogoutRecovery ? kLogoutRecoveryUnsupported : kLogoutClosed;
    StoreBe32(b.bytes + 16, bhs_.Itt());
    StampCounters(&b, true);
    closing_ = reason != kLogoutRecovery;
    bool sent = Send(b, nullptr, 0);
    if (closing_)
        Log(LogLevel::Info, "iscsi: session logged out");
    return sent && !closing_;
}

std::vector<KeyValue> Connection::SendTargets(const std::string& which) {
    std::vector<KeyValue> out;
    sockaddr_storage local{};
    socklen_t size = sizeof(local);
    std::string here;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        char text[64] = {};
        if (local.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&local);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
            here = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
        } else if (local.ss_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
            here = "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
        }
    }
    const PortalView& view = login_->View();
    const std::string& initiator = login_->InitiatorName();
    const ChapCredential& proved = login_->ProvedCredential();
    for (const TargetEntry& t : view.targets) {
        if (!discovery_ && (login_->Target() == nullptr || t.name != login_->Target()->name))
            continue;
        if (which != "All" && !which.empty() && which != t.name)
            continue;
        if (!t.allow.empty() && std::find(t.allow.begin(), t.allow.end(), initiator) == t.allow.end())
            continue;
        if (discovery_ && t.needsChap &&
            (proved.user != t.chap.user || proved.secret != t.chap.secret))
            continue;
        out.emplace_back("TargetName", t.name);
        out.emplace_back("TargetAddress", (here.empty() ? t.address : here) + "," +
                                              std::to_string(kPortalGroupTag));
    }
    return out;
}

bool Connection::SendTextPiece(uint32_t itt) {
    uint32_t most = std::min(params_.maxSendData, kMaxRecvDataSegment);
    size_t left = textOut_.size() - textSent_;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, most));
    bool last = n == left;
    Bhs b = Header(kOpTextResponse, last ? kFinalBit : kTextContinue);
    StoreBe32(b.bytes + 16, itt);
    if (!last)
        host_->Random(reinterpret_cast<uint8_t*>(&textTtt_), sizeof(textTtt_));
    if (textTtt_ == kReservedTag)
        textTtt_ = 1;
    StoreBe32(b.bytes + 20, last ? kReservedTag : textTtt_);
    StampCounters(&b, true);
    bool ok = Send(b, textOut_.data() + textSent_, n);
    textSent_ += n;
    if (last) {
        textOut_.clear();
        textSent_ = 0;
    }
    return ok;
}

bool Connection::OnText() {
    uint32_t itt = bhs_.Itt();
    uint32_t ttt = bhs_.Word(20);
    if (!textOut_.empty() && ttt == textTtt_ && data_.empty())
        return SendTextPiece(itt); // the initiator asks for the rest
    textOut_.clear();
    textSent_ = 0;
    if (textIn_.size() + data_.size() > kMaxTextBytes)
        return SendReject(kRejectProtocolError);
    textIn_.insert(textIn_.end(), data_.begin(), data_.end());
    if (bhs_.Flags() & kTextContinue) {
        Bhs b = Header(kOpTextResponse, 0);
        StoreBe32(b.bytes + 16, itt);
        textTtt_ = 1;
        StoreBe32(b.bytes + 20, textTtt_);
        StampCounters(&b, true);
        return Send(b, nullptr, 0);
    }
    std::vector<KeyValue> keys, reply;
    std::string error;
    bool parsed = ParseTextKeys(textIn_.data(), textIn_.size(), &keys, &error);
    textIn_.clear();
    if (!parsed)
        return SendReject(kRejectProtocolError);
    for (const KeyValue& kv : keys) {
        if (kv.first == "SendTargets") {
            std::vector<KeyValue> targets = SendTargets(kv.second);
            reply.insert(reply.end(), targets.begin(), targets.end());
        } else {
            reply.emplace_back(kv.first, "NotUnderstood");
        }
    }
    textOut_ = FormatTextKeys(reply);
    textSent_ = 0;
    return SendTextPiece(itt);
}

} // namespace orvik::iscsi
