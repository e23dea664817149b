/*
 * Runs one SCSI command at a time for a session and turns the result into a status, sense and
 * residual. Execute finds the opcode in a table, checks the LUN, pending unit attentions and the
 * tray in that order, and only then calls the handler. A handler either builds a reply and hands
 * it to Answer, or goes to the drive through Drive and has the result translated by FromDrive.
 * Sessions of one slot share its change count, tray state and prevent count; a session compares
 * the change count with its own copy to notice a new medium.
 */
#include "Lun.h"

#include "Opcodes.h"
#include "Pdu.h"

#include <algorithm>
#include <cstring>

namespace orvik::iscsi {

namespace {

// Entry flags.
constexpr uint8_t kNeedsMedium = 0x01;    // refused while the tray is open
// Such a command also leaves the pending condition in place, so the next command without this flag
// still reports it.
constexpr uint8_t kNoUnitAttention = 0x02; // answered even while a unit attention is pending
constexpr uint8_t kAnyLun = 0x04;          // answered for every LUN
// Without this flag Execute reports the whole announced length as residual, whatever the handler
// set.
constexpr uint8_t kTakesData = 0x08;       // may take data the initiator sends

constexpr size_t kCdbSize = 16;
constexpr uint32_t kFixedSenseBytes = 18;
constexpr uint8_t kNoUnitHere = 0x7f; // qualifier 3, type 1Fh

bool LunIsZero(const uint8_t lun[8]) {
    for (int i = 0; i < 8; i++)
        if (lun[i] != 0)
            return false;
    return true;
}

} // namespace

// Every opcode a remote initiator may send, with who answers it. Anything else is not
// implemented by the drive and is refused as such.
const LunSession::Entry LunSession::kCommands[] = {
    {op::kTestUnitReady, &LunSession::Forward, kNeedsMedium},
    {op::kRequestSense, &LunSession::RequestSense, kNoUnitAttention},
    {op::kFormatUnit, &LunSession::WriteProtected, 0},
    {op::kInquiry, &LunSession::Inquiry, kNoUnitAttention},
    {op::kModeSelect6, &LunSession::ModeSelect, 0},
    {op::kObsolete18, &LunSession::Forward, 0},
    {op::kModeSense6, &LunSession::ModeSense, 0},
    {op::kStartStopUnit, &LunSession::StartStopUnit, 0},
    {op::kPreventAllow, &LunSession::PreventAllow, 0},
    {op::kReadFormatCapacities, &LunSession::Forward, kNeedsMedium},
    {op::kReadCapacity, &LunSession::Forward, kNeedsMedium},
    {op::kRead10, &LunSession::Read, kNeedsMedium},
    {op::kWrite10, &LunSession::WriteProtected, 0},
    {op::kWriteAndVerify10, &LunSession::WriteProtected, 0},
    {op::kVerify10, &LunSession::Verify, kNeedsMedium | kTakesData},
    {op::kSynchronizeCache10, &LunSession::SynchronizeCache, 0},
    {op::kReadSubChannel, &LunSession::Forward, kNeedsMedium},
    {op::kReadToc, &LunSession::Forward, kNeedsMedium},
    {op::kGetConfiguration, &LunSession::Forward, 0},
    {op::kEventStatus, &LunSession::EventStatus, 0},
    {op::kReadDiscInformation, &LunSession::Forward, kNeedsMedium},
    {op::kReadTrackInformation, &LunSession::Forward, kNeedsMedium},
    {op::kReserveTrack, &LunSession::WriteProtected, 0},
    {op::kSendOpcInformation, &LunSession::WriteProtected, 0},
    {op::kModeSelect10, &LunSession::ModeSelect, 0},
    {op::kRepairTrack, &LunSession::WriteProtected, 0},
    {op::kCloseTrackSession, &LunSession::WriteProtected, 0},
    {op::kModeSense10, &LunSession::ModeSense, 0},
    {op::kSendCueSheet, &LunSession::WriteProtected, 0},
    {op::kSynchronizeCache16, &LunSession::SynchronizeCache, 0},
    {op::kServiceActionIn16, &LunSession::ReadCapacity16, kNeedsMedium},
    {op::kReportLuns, &LunSession::ReportLuns, kNoUnitAttention | kAnyLun},
    {op::kBlank, &LunSession::WriteProtected, 0},
    {op::kReportKey, &LunSession::Forward, 0},
    {op::kRead12, &LunSession::Read, kNeedsMedium},
    {op::kWrite12, &LunSession::WriteProtected, 0},
    {op::kReadDiscStructure, &LunSession::Forward, kNeedsMedium},
    {op::kReadCdMsf, &LunSession::Read, kNeedsMedium},
    {op::kSetCdSpeed, &LunSession::Forward, 0},
    {op::kMechanismStatus, &LunSession::MechanismStatus, 0},
    {op::kReadCd, &LunSession::Read, kNeedsMedium},
    {op::kSendDvdStructure, &LunSession::WriteProtected, 0},
};

const LunSession::Entry* LunSession::Find(uint8_t opcode) {
    for (const Entry& e : kCommands)
        if (e.opcode == opcode)
            return &e;
    return nullptr;
}

// out needs room for 18 bytes. The additional length counts what follows byte 7, hence 18 - 8 =
// 10.
uint32_t FixedSense(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t* out) {
    std::memset(out, 0, kFixedSenseBytes);
    out[0] = 0x70; // current error, fixed format
    out[2] = key;
    out[7] = 10;   // additional length
    out[12] = asc;
    out[13] = ascq;
    return kFixedSenseBytes;
}

// An initiator that expected 512 bytes gets an underflow with residual 512; with 0 expected
// neither flag is set.
CommandOutcome Good(uint32_t edtl) {
    CommandOutcome o;
    o.underflow = edtl > 0;
    o.residual = edtl;
    return o;
}

CommandOutcome CheckCondition(SenseCode code) {
    CommandOutcome o;
    o.status = kScsiStatusCheckCondition;
    o.senseLength = FixedSense(code.key, code.asc, code.ascq, o.sense);
    return o;
}

// The count goes up last, so a session that sees the new count also finds the tray closed.
void SlotState::MediumChanged() {
    trayOpen = false;
    trayEvent = 0; // the drive reports the change itself
    generation++;
}

// Starting from the current count keeps a new session from reporting changes made before it
// existed. link, slot and changeLock must outlive the session, since its destructor may still
// unlock the drive through them.
LunSession::LunSession(DriveLink* link, UnitIdentity identity, SlotState* slot,
                       std::shared_mutex* changeLock)
    : link_(link), identity_(std::move(identity)), slot_(slot), changeLock_(changeLock),
      seen_(slot->generation.load()) {}

LunSession::~LunSession() {
    End();
}

// The buffer never shrinks and keeps old contents. Asking for a larger size with the same index
// may move it and invalidate earlier pointers; the other index is unaffected.
uint8_t* LunSession::Scratch(int which, uint32_t size) {
    std::vector<uint8_t>& b = scratch_[which];
    if (b.size() < size)
        b.resize(size);
    return b.data();
}

// Sends at most what the initiator expects and reports the difference. A 36-byte reply against 24
// expected sends 24 with overflow 12; against 64 it sends 36 with underflow 28. With nothing to
// send the sink is not touched.
CommandOutcome LunSession::Answer(const uint8_t* data, uint32_t size, const Command& c) {
    CommandOutcome o;
    uint32_t n = std::min(size, c.edtl);
    if (n > 0) {
        uint8_t* out = c.sink.Buffer(n);
        if (out == nullptr) {
            o.stopped = true;
            return o;
        }
        std::memcpy(out, data, n);
        if (!c.sink.Send(n)) {
            o.stopped = true;
            return o;
        }
    }
    o.sent = n;
    if (size > c.edtl) {
        o.overflow = true;
        o.residual = size - c.edtl;
    } else if (size < c.edtl) {
        o.underflow = true;
        o.residual = c.edtl - size;
    }
    return o;
}

// Several changes collapse into one report: with 4 seen and a count of 6, this answers true once
// and then false. A pending reset is dropped too, so the initiator gets a single unit attention.
bool LunSession::TakeChange() {
    uint32_t now = slot_->generation.load();
    if (now == seen_)
        return false;
    seen_ = now;
    resetPending_ = false;
    return true;
}

LunSession::Call LunSession::Drive(const uint8_t* cdb, uint8_t* data, uint32_t length,
                                   DriveResult* result) {
    // Held across both the check and the command, so no medium change can fall between them and
    // the data belongs to the medium this session knows about.
    std::shared_lock<std::shared_mutex> hold(*changeLock_);
    if (checkChange_ && TakeChange())
        return Call::Changed;
    if (!link_->Execute(identity_.slot, cdb, kCdbSize, data, length, result))
        return Call::Gone;
    return Call::Done;
}

// The results are shared constants; callers copy them and must not keep state in them.
const CommandOutcome* LunSession::Failure(Call call) {
    static const CommandOutcome kChanged = CheckCondition(kMediumMayHaveChanged);
    static const CommandOutcome kGone = CheckCondition(kLunNotSupported);
    switch (call) {
    case Call::Done:
        return nullptr;
    case Call::Changed:
        return &kChanged;
    case Call::Gone:
        return &kGone;
    }
    return &kGone;
}

// The drive's fixed-format sense is as long as its six additional bytes make it; an
// initiator gets at least the 18 bytes of the format.
CommandOutcome LunSession::FromDrive(const DriveResult& r) {
    CommandOutcome o;
    o.status = r.status;
    o.senseLength = std::min<uint32_t>(r.senseLength, kSenseMax);
    std::memcpy(o.sense, r.sense, o.senseLength);
    // The mask ignores the top bit and the lowest bit, so 70h, 71h, F0h and F1h count as fixed
    // format and 72h does not. A 14-byte sense is extended to 18 and its byte 7 becomes 10; other
    // formats pass unchanged.
    bool fixed = o.senseLength > 7 && (o.sense[0] & 0x7e) == 0x70;
    if (fixed && o.senseLength < kFixedSenseBytes) {
        o.senseLength = kFixedSenseBytes; // the rest of the buffer is zero
        o.sense[7] = kFixedSenseBytes - 8;
    }
    return o;
}

void LunSession::Reset() {
    resetPending_ = true;
}

// Calls the link directly instead of Drive, so a pending medium change neither blocks the lock
// command nor gets used up by it. The result is ignored.
void LunSession::DriveLock(bool prevent) {
    uint8_t cdb[kCdbSize] = {op::kPreventAllow, 0, 0, 0, static_cast<uint8_t>(prevent ? 1 : 0)};
    DriveResult r;
    std::shared_lock<std::shared_mutex> hold(*changeLock_);
    (void)link_->Execute(identity_.slot, cdb, kCdbSize, nullptr, 0, &r);
}

// Safe to repeat: preventing_ makes sure a session gives back its count once. The unlock is sent
// under preventMutex, so the count cannot rise again between reaching zero and the command. This
// takes preventMutex before changeLock_; taking them the other way round could deadlock.
void LunSession::End() {
    if (!preventing_)
        return;
    preventing_ = false;
    std::lock_guard<std::mutex> hold(slot_->preventMutex);
    if (--slot_->preventers == 0)
        DriveLock(false);
}

CommandOutcome LunSession::Execute(const uint8_t lun[8], const uint8_t cdb[16], uint32_t edtl,
                                   bool write, DataSink& sink, const DataSource& source) {
    uint8_t opcode = cdb[0];
    // For a command that sends data the expected length becomes 0, so a handler using Answer or
    // ForwardPatched returns no data to the initiator.
    Command c{cdb, write ? 0 : edtl, write ? edtl : 0, sink, source};
    const Entry* entry = Find(opcode);
    // An INQUIRY to another LUN succeeds with a "no unit here" reply, cut to the allocation
    // length, rather than failing; byte 4 is 36 - 5 = 31. REPORT LUNS passes through to its
    // handler.
    if (!LunIsZero(lun) && (entry == nullptr || (entry->flags & kAnyLun) == 0)) {
        if (opcode == op::kInquiry) {
            std::vector<uint8_t> reply(36, 0);
            reply[0] = kNoUnitHere;
            reply[4] = 31;
            reply.resize(std::min<size_t>(reply.size(), LoadBe16(cdb + 3)));
            return Answer(reply, c);
        }
        return CheckCondition(kLunNotSupported);
    }
    if (entry == nullptr)
        return CheckCondition(kInvalidOpcode);
    checkChange_ = (entry->flags & kNoUnitAttention) == 0;
    if (checkChange_) {
        // Checked here as well as in Drive because some handlers answer without reaching the
        // drive. Drive catches a change that arrives after this point.
        if (TakeChange())
            return CheckCondition(kMediumMayHaveChanged);
        if (resetPending_) {
            resetPending_ = false;
            return CheckCondition(kResetOccurred);
        }
    }
    if ((entry->flags & kNeedsMedium) != 0 && slot_->trayOpen)
        return CheckCondition(kNoMediumTrayOpen);
    CommandOutcome o = (this->*entry->handler)(c);
    // Replaces the residual the handler computed against an expected length of 0: a refused write
    // announcing 4096 bytes reports underflow 4096.
    if (write && (entry->flags & kTakesData) == 0) { // none of the announced data was taken
        o.overflow = false;
        o.underflow = true;
        o.residual = edtl;
    }
    // REQUEST SENSE is left out so that its own failure does not overwrite the sense kept for it.
    if (o.status == kScsiStatusCheckCondition && opcode != op::kRequestSense) {
        lastSenseLength_ = o.senseLength;
        std::memcpy(lastSense_, o.sense, o.senseLength);
    }
    return o;
}

CommandOutcome LunSession::Forward(const Command& c) {
    return ForwardPatched(c, nullptr);
}

// The CDB goes out unchanged; only the buffer is limited to the drive's maximum transfer. The
// patch runs on GOOD status alone, before sending, and must accept size 0 with a null buffer, as
// happens when no data is expected. 12 bytes received against 2048 expected give underflow 2036.
CommandOutcome LunSession::ForwardPatched(
    const Command& c, const std::function<void(uint8_t* reply, uint32_t size)>& patch) {
    uint32_t length = std::min(c.edtl, link_->MaxTransfer());
    uint8_t* buffer = length > 0 ? c.sink.Buffer(length) : nullptr;
    if (length > 0 && buffer == nullptr) {
        CommandOutcome stopped;
        stopped.stopped = true;
        return stopped;
    }
    DriveResult r;
    if (const CommandOutcome* f = Failure(Drive(c.cdb, buffer, length, &r)))
        return *f;
    CommandOutcome o = FromDrive(r);
    uint32_t got = std::min(r.transferred, length);
    if (patch && r.status == kScsiStatusGood)
        patch(buffer, got);
    if (got > 0 && !c.sink.Send(got)) {
        o.stopped = true;
        return o;
    }
    o.sent = got;
    if (got < c.edtl) {
        o.underflow = true;
        o.residual = c.edtl - got;
    }
    return o;
}

CommandOutcome LunSession::ReportLuns(const Command& c) {
    uint8_t select = c.cdb[2];
    if (select > 0x02)
        return CheckCondition(kInvalidField);
    uint32_t allocation = LoadBe32(c.cdb + 6);
    // The reply is an 8-byte header and one 8-byte entry, so from here on the allocation length
    // never cuts it; a smaller expected transfer length still can, in Answer.
    if (allocation < 16)
        return CheckCondition(kInvalidField);
    uint8_t reply[16] = {}; // list length 8: one LUN, number 0
    StoreBe32(reply, 8);
    return Answer(reply, std::min<uint32_t>(sizeof(reply), allocation), c);
}

} // namespace orvik::iscsi
