#include "Lun.h"

#include "Pdu.h"

#include <algorithm>
#include <cstring>

namespace orvik::iscsi {

namespace {

// Opcodes the target layer looks at.
constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpRequestSense = 0x03;
constexpr uint8_t kOpReportLuns = 0xa0;
constexpr uint8_t kOpRead10 = 0x28;
constexpr uint8_t kOpRead12 = 0xa8;
constexpr uint8_t kOpReadCd = 0xbe;

constexpr uint32_t kBlockBytes = 2048;
// The most one block of READ CD can carry: raw sector, C2 error bits with block errors,
// raw subchannel.
constexpr uint32_t kReadCdBlockBound = 2352 + 296 + 96;

constexpr size_t kCdbSize = 16;
constexpr uint8_t kPeripheralCdDvd = 0x05;
constexpr uint8_t kNoUnitHere = 0x7f; // qualifier 3, type 1Fh

// Vital product data pages this layer answers.
constexpr uint8_t kVpdSupported = 0x00;
constexpr uint8_t kVpdSerial = 0x80;
constexpr uint8_t kVpdIdentification = 0x83;
constexpr char kVendor[] = "OrvikISO"; // the drive's INQUIRY vendor

CommandOutcome Check(uint8_t key, uint8_t asc, uint8_t ascq) {
    CommandOutcome o;
    o.status = kStatusCheckCondition;
    o.senseLength = FixedSense(key, asc, ascq, o.sense);
    return o;
}

} // namespace

uint8_t* LunSession::NextBuffer(uint32_t size) {
    current_ ^= 1;
    std::vector<uint8_t>& b = buffers_[current_];
    if (b.size() < size)
        b.resize(size);
    return b.data();
}

// Sends a reply built here (already cut to the command's allocation length) against the
// expected transfer length.
CommandOutcome LunSession::Answer(const std::vector<uint8_t>& data, uint32_t edtl,
                                  const DataSink& sink) {
    CommandOutcome o;
    uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(data.size()), edtl);
    uint8_t* out = NextBuffer(n);
    if (n > 0)
        std::memcpy(out, data.data(), n);
    if (n > 0 && !sink(out, n)) {
        o.stopped = true;
        return o;
    }
    o.sent = n;
    if (data.size() > edtl) {
        o.overflow = true;
        o.residual = static_cast<uint32_t>(data.size()) - edtl;
    } else if (data.size() < edtl) {
        o.underflow = true;
        o.residual = edtl - static_cast<uint32_t>(data.size());
    }
    return o;
}

namespace {

// Commands that carry data to the drive: a read-only unit refuses them.
bool IsWriteCommand(uint8_t opcode) {
    static const uint8_t kWrites[] = {
        0x0a, 0x2a, 0xaa, 0x8a, // WRITE (6), (10), (12), (16)
        0x2e, 0xae, 0x8e,       // WRITE AND VERIFY (10), (12), (16)
        0x41, 0x93, 0x3b,       // WRITE SAME (10), (16), WRITE BUFFER
        0x15, 0x55,             // MODE SELECT (6), (10)
        0x5d, 0xbf, 0xa3, 0x5b, // SEND CUE SHEET, SEND DVD STRUCTURE, SEND KEY, CLOSE TRACK
        0x04, 0x35, 0x91,       // FORMAT UNIT, SYNCHRONIZE CACHE (10), (16)
    };
    for (uint8_t w : kWrites)
        if (w == opcode)
            return true;
    return false;
}

bool LunIsZero(const uint8_t lun[8]) {
    for (int i = 0; i < 8; i++)
        if (lun[i] != 0)
            return false;
    return true;
}

void Append(std::vector<uint8_t>* out, const std::string& text) {
    out->insert(out->end(), text.begin(), text.end());
}

} // namespace

uint32_t FixedSense(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t* out) {
    std::memset(out, 0, 18);
    out[0] = 0x70;   // current error, fixed format
    out[2] = key;
    out[7] = 10;     // additional length
    out[12] = asc;
    out[13] = ascq;
    return 18;
}

LunSession::LunSession(DriveLink* link, UnitIdentity identity,
                       const std::atomic<uint32_t>* generation, std::shared_mutex* changeLock)
    : link_(link), identity_(std::move(identity)), generation_(generation),
      changeLock_(changeLock), seen_(generation->load()) {}

bool LunSession::TakeChange() {
    uint32_t now = generation_->load();
    if (now == seen_)
        return false;
    seen_ = now;
    resetPending_ = false;
    return true;
}

bool LunSession::Drive(const uint8_t* cdb, uint8_t* data, uint32_t length, DriveResult* result,
                       bool* changed) {
    std::shared_lock<std::shared_mutex> hold(*changeLock_);
    *changed = checkChange_ && TakeChange();
    if (*changed)
        return true;
    return link_->Execute(identity_.slot, cdb, kCdbSize, data, length, result);
}

void LunSession::Reset() {
    resetPending_ = true;
}

bool LunSession::ReportsUnitAttention(uint8_t opcode) {
    return opcode != kOpInquiry && opcode != kOpReportLuns && opcode != kOpRequestSense;
}

CommandOutcome LunSession::Execute(const uint8_t lun[8], const uint8_t cdb[16], uint32_t edtl,
                                   bool write, const DataSink& sink) {
    uint8_t opcode = cdb[0];
    if (opcode == kOpReportLuns)
        return ReportLuns(cdb, edtl, sink);
    if (!LunIsZero(lun)) {
        if (opcode == kOpInquiry) {
            std::vector<uint8_t> reply(36, 0);
            reply[0] = kNoUnitHere;
            reply[4] = 31;
            reply.resize(std::min<size_t>(reply.size(), Be16(cdb + 3)));
            return Answer(reply, edtl, sink);
        }
        return Check(kSenseIllegalRequest, 0x25, 0x00); // logical unit not supported
    }
    if (write && IsWriteCommand(opcode))
        return Check(kSenseDataProtect, 0x27, 0x00); // write protected
    if (write)
        edtl = 0; // data announced the wrong way: it was dropped, and none goes back
    checkChange_ = ReportsUnitAttention(opcode);
    if (checkChange_) {
        if (TakeChange())
            return Check(kSenseUnitAttention, 0x28, 0x00); // medium may have changed
        if (resetPending_) {
            resetPending_ = false;
            return Check(kSenseUnitAttention, 0x29, 0x03); // a reset occurred
        }
    }
    if (opcode == kOpInquiry && (cdb[1] & 0x01) != 0)
        return Vpd(cdb, edtl, sink);
    if (opcode == kOpRead10 || opcode == kOpRead12 || opcode == kOpReadCd)
        return Split(cdb, edtl, sink);
    return Plain(cdb, edtl, sink);
}

CommandOutcome LunSession::ReportLuns(const uint8_t cdb[16], uint32_t edtl, const DataSink& sink) {
    uint8_t select = cdb[2];
    if (select > 0x02)
        return Check(kSenseIllegalRequest, 0x24, 0x00); // invalid field in CDB
    uint32_t allocation = Be32(cdb + 6);
    if (allocation < 16)
        return Check(kSenseIllegalRequest, 0x24, 0x00);
    std::vector<uint8_t> reply(16, 0); // list length 8: one LUN, number 0
    PutBe32(reply.data(), 8);
    reply.resize(std::min<size_t>(reply.size(), allocation));
    return Answer(reply, edtl, sink);
}

CommandOutcome LunSession::Vpd(const uint8_t cdb[16], uint32_t edtl, const DataSink& sink) {
    std::vector<uint8_t> page = {kPeripheralCdDvd, cdb[2], 0, 0};
    switch (cdb[2]) {
    case kVpdSupported:
        page.insert(page.end(), {kVpdSupported, kVpdSerial, kVpdIdentification});
        break;
    case kVpdSerial:
        Append(&page, identity_.serial);
        break;
    case kVpdIdentification: {
        // T10 vendor identification of the logical unit: vendor, then the serial.
        std::string t10 = std::string(kVendor) + identity_.serial;
        page.insert(page.end(), {0x02, 0x01, 0x00, static_cast<uint8_t>(t10.size())});
        Append(&page, t10);
        // The target's iSCSI name as a SCSI name string (target device, iSCSI protocol).
        std::string name = identity_.targetName;
        name.resize((name.size() + 4) & ~size_t{3}, '\0'); // NUL-ended, a multiple of 4
        page.insert(page.end(), {0x53, 0xa8, 0x00, static_cast<uint8_t>(name.size())});
        Append(&page, name);
        // Relative target port 1 (target port, iSCSI protocol).
        page.insert(page.end(), {0x51, 0x94, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01});
        break;
    }
    default:
        return Check(kSenseIllegalRequest, 0x24, 0x00);
    }
    PutBe16(page.data() + 2, static_cast<uint16_t>(page.size() - 4));
    page.resize(std::min<size_t>(page.size(), Be16(cdb + 3)));
    return Answer(page, edtl, sink);
}

CommandOutcome LunSession::Plain(const uint8_t cdb[16], uint32_t edtl, const DataSink& sink) {
    uint32_t length = std::min(edtl, link_->MaxTransfer());
    uint8_t* buffer = NextBuffer(length);
    DriveResult r;
    bool changed = false;
    if (!Drive(cdb, buffer, length, &r, &changed))
        return Check(kSenseIllegalRequest, 0x25, 0x00); // the drive is gone
    if (changed)
        return Check(kSenseUnitAttention, 0x28, 0x00);
    CommandOutcome o;
    uint32_t got = std::min(r.transferred, length);
    if (got > 0 && !sink(buffer, got)) {
        o.stopped = true;
        return o;
    }
    o.sent = got;
    o.status = r.status;
    o.senseLength = std::min<uint32_t>(r.senseLength, kSenseMax);
    std::memcpy(o.sense, r.sense, o.senseLength);
    if (got < edtl) {
        o.underflow = true;
        o.residual = edtl - got;
    }
    return o;
}

CommandOutcome LunSession::Split(const uint8_t cdb[16], uint32_t edtl, const DataSink& sink) {
    uint8_t opcode = cdb[0];
    uint32_t lba = Be32(cdb + 2);
    uint32_t blocks = opcode == kOpRead10 ? Be16(cdb + 7)
                      : opcode == kOpRead12 ? Be32(cdb + 6)
                                            : Be24(cdb + 6);
    if (blocks == 0)
        return Plain(cdb, edtl, sink);
    bool fixedSize = opcode != kOpReadCd;
    uint32_t maxTransfer = link_->MaxTransfer();
    uint32_t perPiece = std::max<uint32_t>(1, maxTransfer / (fixedSize ? kBlockBytes : kReadCdBlockBound));
    uint64_t expected = static_cast<uint64_t>(blocks) * kBlockBytes;
    CommandOutcome o;
    uint64_t produced = 0;
    bool cut = false; // stopped reading once the expected length was sent
    for (uint32_t done = 0; done < blocks;) {
        uint32_t n = std::min(perPiece, blocks - done);
        uint8_t piece[kCdbSize];
        std::memcpy(piece, cdb, kCdbSize);
        PutBe32(piece + 2, lba + done);
        if (opcode == kOpRead10)
            PutBe16(piece + 7, static_cast<uint16_t>(n));
        else if (opcode == kOpRead12)
            PutBe32(piece + 6, n);
        else
            PutBe24(piece + 6, n);
        uint32_t length = fixedSize ? n * kBlockBytes : maxTransfer;
        uint8_t* buffer = NextBuffer(maxTransfer);
        DriveResult r;
        bool changed = false;
        if (!Drive(piece, buffer, length, &r, &changed))
            return Check(kSenseIllegalRequest, 0x25, 0x00);
        if (changed) { // between two pieces: this command reports it
            CommandOutcome c = Check(kSenseUnitAttention, 0x28, 0x00);
            c.sent = o.sent;
            c.underflow = o.sent < edtl;
            c.residual = edtl - o.sent;
            return c;
        }
        uint32_t got = std::min(r.transferred, length);
        produced += got;
        uint32_t room = edtl - o.sent;
        uint32_t out = std::min(got, room);
        if (out > 0 && !sink(buffer, out)) {
            o.stopped = true;
            return o;
        }
        o.sent += out;
        if (r.status != kStatusGood) {
            o.status = r.status;
            o.senseLength = std::min<uint32_t>(r.senseLength, kSenseMax);
            std::memcpy(o.sense, r.sense, o.senseLength);
            break;
        }
        done += n;
        if (fixedSize && o.sent == edtl && done < blocks) {
            cut = true;
            break;
        }
    }
    uint64_t total = cut ? expected : produced;
    if (o.status == kStatusGood && total > edtl) {
        o.overflow = true;
        o.residual = static_cast<uint32_t>(std::min<uint64_t>(total - edtl, 0xffffffffu));
    } else if (o.sent < edtl) {
        o.underflow = true;
        o.residual = edtl - o.sent;
    }
    return o;
}

} // namespace orvik::iscsi
