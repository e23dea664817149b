// The commands that read the disc: every read and VERIFY is checked against the medium's
// capacity before the drive reads anything, then read in pieces of the drive's maximum
// transfer.
#include "Lun.h"
#include "Opcodes.h"
#include "Pdu.h"

#include <algorithm>
#include <cstring>

namespace orvik::iscsi {

namespace {

constexpr size_t kCdbSize = 16;
constexpr uint32_t kBlockBytes = 2048;
// The most one block of READ CD can carry: raw sector, C2 error bits with block errors,
// raw subchannel.
constexpr uint32_t kReadCdBlockBound = 2352 + 296 + 96;
// READ CD MSF addresses: 75 frames a second, LBA 0 at 00:02:00.
constexpr uint32_t kFramesPerSecond = 75;
constexpr uint32_t kFramesPerMinute = 60 * kFramesPerSecond;
constexpr uint32_t kLbaZeroFrame = 150;
// Drive transfers of fixed-size blocks gathered in one buffer.
constexpr uint32_t kPiecesPerBuffer = 4;
// VERIFY(10) byte 1: compare the data sent with the medium.
constexpr uint8_t kByteCheck = 0x02;

uint32_t Frames(const uint8_t* msf) {
    return msf[0] * kFramesPerMinute + msf[1] * kFramesPerSecond + msf[2];
}

void PutMsf(uint8_t* out, uint32_t frames) {
    out[0] = static_cast<uint8_t>(frames / kFramesPerMinute);
    out[1] = static_cast<uint8_t>(frames / kFramesPerSecond % 60);
    out[2] = static_cast<uint8_t>(frames % kFramesPerSecond);
}

// The command for blocks [lba, lba + n) of a read command.
void PieceOf(const uint8_t* cdb, uint32_t lba, uint32_t n, uint8_t* piece) {
    std::memcpy(piece, cdb, kCdbSize);
    switch (cdb[0]) {
    case op::kRead10:
        StoreBe32(piece + 2, lba);
        StoreBe16(piece + 7, static_cast<uint16_t>(n));
        break;
    case op::kRead12:
        StoreBe32(piece + 2, lba);
        StoreBe32(piece + 6, n);
        break;
    case op::kReadCd:
        StoreBe32(piece + 2, lba);
        StoreBe24(piece + 6, n);
        break;
    case op::kReadCdMsf:
        PutMsf(piece + 3, lba + kLbaZeroFrame);
        PutMsf(piece + 6, lba + n + kLbaZeroFrame);
        break;
    default:
        break;
    }
}

} // namespace

bool LunSession::Capacity(uint32_t* lastLba, uint32_t* blockLength, CommandOutcome* failure) {
    if (!capacityKnown_ || capacitySeen_ != seen_ || slot_->generation.load() != seen_) {
        uint8_t ask[kCdbSize] = {op::kReadCapacity};
        uint8_t reply[8] = {};
        DriveResult r;
        if (const CommandOutcome* f = Failure(Drive(ask, reply, sizeof(reply), &r))) {
            *failure = *f;
            return false;
        }
        if (r.status != kScsiStatusGood || r.transferred < sizeof(reply)) {
            *failure = r.status != kScsiStatusGood ? FromDrive(r) : CheckCondition(kInvalidField);
            return false;
        }
        lastLba_ = LoadBe32(reply);
        blockLength_ = LoadBe32(reply + 4);
        capacitySeen_ = seen_;
        capacityKnown_ = true;
    }
    *lastLba = lastLba_;
    *blockLength = blockLength_;
    return true;
}

bool LunSession::InRange(uint64_t lba, uint64_t count, CommandOutcome* failure) {
    uint32_t last = 0, blockLength = 0;
    if (!Capacity(&last, &blockLength, failure))
        return false;
    if (lba > last || count > last - lba + 1) {
        *failure = CheckCondition(kLbaOutOfRange);
        return false;
    }
    return true;
}

CommandOutcome LunSession::Read(const Command& c) {
    const uint8_t* cdb = c.cdb;
    uint64_t lba = 0, blocks = 0;
    switch (cdb[0]) {
    case op::kReadCdMsf: {
        uint32_t start = Frames(cdb + 3), end = Frames(cdb + 6);
        if (start < kLbaZeroFrame || end < start)
            return CheckCondition(kInvalidField);
        lba = start - kLbaZeroFrame;
        blocks = end - start;
        break;
    }
    case op::kRead10:
        lba = LoadBe32(cdb + 2);
        blocks = LoadBe16(cdb + 7);
        break;
    case op::kRead12:
        lba = LoadBe32(cdb + 2);
        blocks = LoadBe32(cdb + 6);
        break;
    default: // READ CD
        lba = LoadBe32(cdb + 2);
        blocks = LoadBe24(cdb + 6);
        break;
    }
    CommandOutcome failure;
    if (!InRange(lba, blocks, &failure))
        return failure;
    if (blocks == 0)
        return Good(c.edtl);
    return ReadPieces(c, static_cast<uint32_t>(lba), static_cast<uint32_t>(blocks));
}

// Fixed-size blocks are read a few drive transfers at a time into one buffer, so that
// they go out in a few large Data-In PDUs; READ CD, whose block size the drive decides, one
// transfer at a time.
CommandOutcome LunSession::ReadPieces(const Command& c, uint32_t lba, uint32_t blocks) {
    bool fixedSize = c.cdb[0] == op::kRead10 || c.cdb[0] == op::kRead12;
    uint32_t maxTransfer = link_->MaxTransfer();
    uint32_t perPiece =
        std::max<uint32_t>(1, maxTransfer / (fixedSize ? kBlockBytes : kReadCdBlockBound));
    uint32_t perBuffer = fixedSize ? perPiece * kPiecesPerBuffer : perPiece;
    CommandOutcome o;
    uint64_t produced = 0;
    uint32_t done = 0;
    uint32_t lastPerBlock = kBlockBytes; // bytes per block of the last piece
    while (done < blocks) {
        uint32_t group = std::min(perBuffer, blocks - done);
        uint8_t* buffer = c.sink.Buffer(fixedSize ? group * kBlockBytes : maxTransfer);
        if (buffer == nullptr) {
            o.stopped = true;
            return o;
        }
        uint32_t filled = 0, read = 0;
        Call call = Call::Done;
        DriveResult r;
        while (read < group && call == Call::Done && r.status == kScsiStatusGood) {
            uint32_t n = std::min(perPiece, group - read);
            uint8_t piece[kCdbSize];
            PieceOf(c.cdb, lba + done + read, n, piece);
            uint32_t length = fixedSize ? n * kBlockBytes : maxTransfer;
            call = Drive(piece, buffer + filled, length, &r);
            if (call != Call::Done)
                break;
            uint32_t got = std::min(r.transferred, length);
            filled += got;
            if (r.status == kScsiStatusGood) {
                read += n;
                lastPerBlock = got / n;
            }
        }
        produced += filled;
        done += read;
        uint32_t out = std::min(filled, c.edtl - o.sent);
        if (out > 0 && !c.sink.Send(out)) {
            o.stopped = true;
            return o;
        }
        o.sent += out;
        if (call == Call::Changed) { // between two pieces: this command reports it
            CommandOutcome changed = CheckCondition(kMediumMayHaveChanged);
            changed.sent = o.sent;
            changed.underflow = o.sent < c.edtl;
            changed.residual = c.edtl - o.sent;
            return changed;
        }
        if (const CommandOutcome* f = Failure(call))
            return *f;
        if (r.status != kScsiStatusGood) {
            CommandOutcome failed = FromDrive(r);
            failed.sent = o.sent;
            o = failed;
            break;
        }
        if (o.sent == c.edtl)
            break; // the initiator takes no more: the rest is counted, not read
    }
    // What the whole command would have produced, for the residual.
    uint64_t total = produced + static_cast<uint64_t>(blocks - done) * lastPerBlock;
    if (o.status == kScsiStatusGood && total > c.edtl) {
        o.overflow = true;
        o.residual = static_cast<uint32_t>(std::min<uint64_t>(total - c.edtl, 0xffffffffu));
    } else if (o.sent < c.edtl) {
        o.underflow = true;
        o.residual = c.edtl - o.sent;
    }
    return o;
}

CommandOutcome LunSession::ReadCapacity16(const Command& c) {
    if ((c.cdb[1] & 0x1f) != op::kReadCapacity16Action)
        return CheckCondition(kInvalidField);
    uint32_t last = 0, blockLength = 0;
    CommandOutcome failure;
    if (!Capacity(&last, &blockLength, &failure))
        return failure;
    uint8_t reply[32] = {}; // no protection, one block per physical block, not provisioned
    StoreBe32(reply + 4, last);
    StoreBe32(reply + 8, blockLength);
    return Answer(reply, std::min<uint32_t>(sizeof(reply), LoadBe32(c.cdb + 10)), c);
}

// VERIFY(10): without byte check, the range alone; with it, the initiator's data against
// the medium, a piece at a time, the first difference ending the command.
CommandOutcome LunSession::Verify(const Command& c) {
    uint32_t lba = LoadBe32(c.cdb + 2);
    uint32_t blocks = LoadBe16(c.cdb + 7);
    CommandOutcome failure;
    if (!InRange(lba, blocks, &failure))
        return failure;
    if ((c.cdb[1] & kByteCheck) == 0 || blocks == 0)
        return Good(c.outgoing);
    uint64_t expected = static_cast<uint64_t>(blocks) * kBlockBytes;
    if (c.outgoing < expected)
        return CheckCondition(kInvalidField); // the data announced does not cover the blocks
    uint32_t perPiece = std::max<uint32_t>(1, link_->MaxTransfer() / kBlockBytes);
    uint32_t pieceBytes = perPiece * kBlockBytes;
    uint8_t* theirs = Scratch(0, pieceBytes);
    uint8_t* ours = Scratch(1, pieceBytes);
    uint32_t received = 0;
    auto unreceived = [&](CommandOutcome o) {
        o.underflow = received < c.outgoing;
        o.residual = c.outgoing - received;
        return o;
    };
    for (uint32_t done = 0; done < blocks;) {
        uint32_t n = std::min(perPiece, blocks - done);
        uint32_t bytes = n * kBlockBytes;
        if (!c.source(theirs, bytes)) {
            CommandOutcome stopped;
            stopped.stopped = true;
            return stopped;
        }
        received += bytes;
        uint8_t piece[kCdbSize] = {op::kRead10};
        StoreBe32(piece + 2, lba + done);
        StoreBe16(piece + 7, static_cast<uint16_t>(n));
        DriveResult r;
        if (const CommandOutcome* f = Failure(Drive(piece, ours, bytes, &r)))
            return unreceived(*f);
        if (r.status != kScsiStatusGood)
            return unreceived(FromDrive(r));
        if (std::memcmp(theirs, ours, bytes) != 0) {
            uint32_t i = 0;
            while (theirs[i] == ours[i])
                i++;
            // The sense's information field holds the offset of the first difference.
            CommandOutcome miscompare = CheckCondition(kMiscompareDuringVerify);
            miscompare.sense[0] |= 0x80; // information valid
            StoreBe32(miscompare.sense + 3, done * kBlockBytes + i);
            return unreceived(miscompare);
        }
        done += n;
    }
    return unreceived(CommandOutcome{});
}

} // namespace orvik::iscsi
