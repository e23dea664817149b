// Input: a stream of PDUs as an initiator sends them (48-byte header, then the data
// segment its length field names, cut at the end of the input). Login requests go through
// the pair parser into one login negotiation, text requests through the pair parser, SCSI
// commands through the target layer over a drive that answers every command with data,
// the data a command takes (VERIFY's) coming from the input after it. Checked beyond the
// sanitizers: a command never sends more than its expected length nor more than the buffer
// it was lent, and the residual it reports adds up.
#include "iscsi/Login.h"
#include "iscsi/Lun.h"
#include "iscsi/Pdu.h"

#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <vector>

namespace {

using namespace orvik::iscsi;

class PatternDrive : public DriveLink {
public:
    bool Execute(uint32_t, const uint8_t* cdb, size_t, uint8_t* data, uint32_t length,
                 DriveResult* result) override {
        if (cdb[0] == 0xff)
            return false; // as if the drive were gone
        if (length > 0) { // only the ends: the bytes themselves are not looked at
            data[0] = cdb[2];
            data[length - 1] = cdb[3];
        }
        result->transferred = cdb[1] & 1 ? length / 2 : length;
        result->status = cdb[1] & 2 ? kScsiStatusCheckCondition : kScsiStatusGood;
        result->senseLength = result->status != kScsiStatusGood ? FixedSense(3, 0x11, 0, result->sense) : 0;
        return true;
    }
    uint32_t MaxTransfer() override { return 65536; }
};

// Lends one buffer at a time and counts what is sent from it; a send larger than the
// buffer lent is a fault.
class CountingSink : public DataSink {
public:
    uint8_t* Buffer(uint32_t size) override {
        buffer_.assign(size, 0);
        return buffer_.data();
    }
    bool Send(uint32_t size) override {
        if (size > buffer_.size())
            std::abort();
        sent += size;
        return true;
    }
    uint32_t sent = 0;

private:
    std::vector<uint8_t> buffer_;
};

void FixedRandom(uint8_t* out, size_t size) {
    std::memset(out, 0x5a, size);
}

PortalView View() {
    TargetEntry open;
    open.slot = 0;
    open.name = "iqn.fuzz:slot0";
    TargetEntry chap = open;
    chap.slot = 1;
    chap.name = "iqn.fuzz:slot1";
    chap.needsChap = true;
    chap.chap = {"user", "secret-of-twelve"};
    chap.allow = {"iqn.fuzz:friend"};
    return PortalView{{open, chap}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PatternDrive drive;
    static SlotState slot;
    static std::shared_mutex changeLock;
    LoginNegotiation login(View(), FixedRandom);
    LunSession lun(&drive, UnitIdentity{0, "iqn.fuzz:slot0", "OVD00000000S00"}, &slot,
                   &changeLock);
    size_t at = 0;
    while (size - at >= kBhsSize) {
        Bhs bhs;
        std::memcpy(bhs.bytes, data + at, kBhsSize);
        at += kBhsSize;
        if (!HeaderIsAcceptable(bhs, kMaxRecvDataSegment))
            break;
        size_t length = std::min<size_t>(bhs.DataLength(), size - at);
        const uint8_t* segment = data + at;
        at += length;
        std::vector<KeyValue> keys;
        std::string error;
        switch (bhs.Opcode()) {
        case kOpLoginRequest:
        case kOpTextRequest:
            if (!ParseTextKeys(segment, length, &keys, &error))
                break;
            for (const KeyValue& kv : keys) {
                std::vector<uint8_t> binary;
                uint32_t number;
                (void)DecodeBinaryValue(kv.second, 1024, &binary);
                (void)ParseNumber(kv.second, &number);
            }
            if (bhs.Opcode() == kOpLoginRequest) {
                uint8_t flags = bhs.Flags();
                LoginRequest request{(flags & kLoginTransit) != 0,
                                     static_cast<uint8_t>((flags >> 2) & 3),
                                     static_cast<uint8_t>(flags & 3), LoadBe16(bhs.bytes + 14)};
                LoginReply reply = login.Step(request, keys);
                (void)FormatTextKeys(reply.keys);
            }
            break;
        case kOpScsiCommand: {
            uint32_t edtl = LoadBe32(bhs.bytes + 20) & 0x7ffff; // at most 512 KiB of work
            CountingSink sink;
            // Data the command takes comes from the rest of the input, zeros past its end.
            DataSource source = [&](uint8_t* out, uint32_t n) {
                size_t have = std::min<size_t>(n, size - at);
                std::memcpy(out, data + at, have);
                std::memset(out + have, 0, n - have);
                at += have;
                return true;
            };
            if (bhs.bytes[47] == 0x99)
                slot.MediumChanged(); // between commands
            CommandOutcome o = lun.Execute(bhs.bytes + 8, bhs.bytes + 32, edtl,
                                           (bhs.Flags() & kCommandWrite) != 0, sink, source);
            if (sink.sent > edtl || sink.sent != o.sent)
                std::abort();
            if (o.underflow && (o.overflow || o.sent + o.residual != edtl))
                std::abort();
            break;
        }
        default:
            break;
        }
    }
    return 0;
}
