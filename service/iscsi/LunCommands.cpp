// The commands that describe the unit rather than the disc: identification, sense, mode
// pages, and the tray with its lock.
#include "Lun.h"
#include "Opcodes.h"
#include "Pdu.h"

#include <algorithm>
#include <cstring>

namespace orvik::iscsi {

namespace {

constexpr size_t kCdbSize = 16;
constexpr uint32_t kStandardInquiryBytes = 36;
constexpr uint8_t kVersionSpc4 = 0x06;
constexpr uint8_t kPeripheralCdDvd = 0x05;
constexpr char kVendor[] = "OrvikISO"; // the drive's INQUIRY vendor

// Vital product data pages this layer answers.
constexpr uint8_t kVpdSupported = 0x00;
constexpr uint8_t kVpdSerial = 0x80;
constexpr uint8_t kVpdIdentification = 0x83;

// Mode pages: the drive's reply is read into a scratch of this size.
constexpr uint32_t kModeScratch = 1024;
constexpr uint8_t kAllPages = 0x3f;
constexpr uint8_t kAllSubpages = 0xff;
constexpr uint8_t kPageControlChangeable = 1;
constexpr uint8_t kControlPageCode = 0x0a;
// The control mode page: task set and sense as this target handles them, nothing to change.
constexpr uint8_t kControlPage[12] = {
    kControlPageCode, 10,
    0x02,       // TST 0 (one task set), D_SENSE 0 (fixed sense), GLTSD 1 (no saved log pages)
    0x00,       // queue algorithm modifier 0 (restricted reordering), QERR 0
    0x00,       // RAC 0, UA_INTLCK_CTRL 0, SWP 0
    0x00,       // ATO 0, TAS 0, autoload mode 0
    0x00, 0x00, // obsolete
    0xff, 0xff, // busy timeout period: unlimited
    0x00, 0x00, // extended self-test completion time
};

// Byte 4 of START STOP UNIT and PREVENT ALLOW MEDIUM REMOVAL.
constexpr uint8_t kStart = 0x01;
constexpr uint8_t kLoadEject = 0x02;
constexpr uint8_t kPowerConditionMask = 0xf0;
constexpr uint8_t kPrevent = 0x01;

// GET EVENT STATUS NOTIFICATION: the media class and its events and status bits.
constexpr uint8_t kEventClassMedia = 4;
constexpr uint8_t kMediaEventNew = 2;
constexpr uint8_t kMediaEventRemoval = 3;
constexpr uint8_t kMediaStatusDoorOpen = 0x01;
// MECHANISM STATUS byte 1: door open.
constexpr uint8_t kMechanismDoorOpen = 0x10;

void Append(std::vector<uint8_t>* out, const std::string& text) {
    out->insert(out->end(), text.begin(), text.end());
}

} // namespace

CommandOutcome LunSession::Inquiry(const Command& c) {
    const uint8_t* cdb = c.cdb;
    if ((cdb[1] & 0x02) != 0) // CmdDt
        return CheckCondition(kInvalidField);
    if ((cdb[1] & 0x01) != 0)
        return Vpd(c);
    if (cdb[2] != 0)
        return CheckCondition(kInvalidField);
    uint8_t ask[kCdbSize] = {op::kInquiry, 0, 0, 0, kStandardInquiryBytes};
    uint8_t data[kStandardInquiryBytes] = {};
    DriveResult r;
    if (const CommandOutcome* f = Failure(Drive(ask, data, sizeof(data), &r)))
        return *f;
    if (r.status != kScsiStatusGood)
        return FromDrive(r);
    // The drive's identification, in the form of the primary command set it is answered in
    // here: SPC-4, 36 bytes with an additional length of 31.
    data[2] = kVersionSpc4;
    data[4] = kStandardInquiryBytes - 5;
    return Answer(data, std::min<uint32_t>(sizeof(data), LoadBe16(cdb + 3)), c);
}

CommandOutcome LunSession::Vpd(const Command& c) {
    std::vector<uint8_t> page = {kPeripheralCdDvd, c.cdb[2], 0, 0};
    switch (c.cdb[2]) {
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
        return CheckCondition(kInvalidField);
    }
    StoreBe16(page.data() + 2, static_cast<uint16_t>(page.size() - 4));
    page.resize(std::min<size_t>(page.size(), LoadBe16(c.cdb + 3)));
    return Answer(page, c);
}

bool LunSession::MediumPresent() {
    uint8_t ask[kCdbSize] = {op::kTestUnitReady};
    DriveResult r;
    return Drive(ask, nullptr, 0, &r) == Call::Done && r.status == kScsiStatusGood;
}

// The sense a session has to report: a pending unit attention, else the sense of its last
// failed command, else why the unit is not ready, else none.
CommandOutcome LunSession::RequestSense(const Command& c) {
    uint8_t fixed[kSenseMax] = {};
    uint32_t length = 0;
    if (TakeChange()) {
        length = FixedSense(kMediumMayHaveChanged.key, kMediumMayHaveChanged.asc,
                            kMediumMayHaveChanged.ascq, fixed);
    } else if (resetPending_) {
        resetPending_ = false;
        length = FixedSense(kResetOccurred.key, kResetOccurred.asc, kResetOccurred.ascq, fixed);
    } else if (lastSenseLength_ > 0) {
        length = lastSenseLength_;
        std::memcpy(fixed, lastSense_, length);
        lastSenseLength_ = 0;
    } else if (slot_->trayOpen) {
        length = FixedSense(kNoMediumTrayOpen.key, kNoMediumTrayOpen.asc, kNoMediumTrayOpen.ascq,
                            fixed);
    } else {
        uint8_t ask[kCdbSize] = {op::kTestUnitReady};
        DriveResult r;
        if (const CommandOutcome* f = Failure(Drive(ask, nullptr, 0, &r)))
            return *f;
        CommandOutcome notReady = FromDrive(r);
        length = notReady.senseLength > 0 ? notReady.senseLength
                                          : FixedSense(kSenseNoSense, 0, 0, fixed);
        if (notReady.senseLength > 0)
            std::memcpy(fixed, notReady.sense, length);
    }
    uint32_t allocation = c.cdb[4];
    if ((c.cdb[1] & 0x01) == 0) // fixed format
        return Answer(fixed, std::min(length, allocation), c);
    // Descriptor format: the same key, code and qualifier, no descriptors.
    uint8_t descriptor[8] = {0x72, static_cast<uint8_t>(fixed[2] & 0x0f),
                             length >= 14 ? fixed[12] : uint8_t{0},
                             length >= 14 ? fixed[13] : uint8_t{0}};
    return Answer(descriptor, std::min<uint32_t>(sizeof(descriptor), allocation), c);
}

// The drive's mode pages with the control mode page added; changeable values (none are,
// from here) as the pages' layout with every bit clear.
CommandOutcome LunSession::ModeSense(const Command& c) {
    const uint8_t* cdb = c.cdb;
    bool ten = cdb[0] == op::kModeSense10;
    uint32_t header = ten ? 8 : 4;
    uint8_t pageControl = cdb[2] >> 6;
    uint8_t page = cdb[2] & 0x3f;
    uint8_t subpage = cdb[3];
    uint32_t allocation = ten ? LoadBe16(cdb + 7) : cdb[4];
    if (subpage != 0 && !(page == kAllPages && subpage == kAllSubpages))
        return CheckCondition(kInvalidField);
    std::vector<std::vector<uint8_t>> pages;
    if (page != kControlPageCode) {
        uint8_t ask[kCdbSize];
        std::memcpy(ask, cdb, kCdbSize);
        ask[2] = static_cast<uint8_t>((pageControl == kPageControlChangeable ? 0 : cdb[2] & 0xc0) |
                                      page);
        ask[3] = 0;
        if (ten)
            StoreBe16(ask + 7, kModeScratch);
        else
            ask[4] = 0xff;
        uint8_t* reply = Scratch(0, kModeScratch);
        DriveResult r;
        if (const CommandOutcome* f = Failure(Drive(ask, reply, kModeScratch, &r)))
            return *f;
        if (r.status != kScsiStatusGood)
            return FromDrive(r);
        uint32_t got = std::min(r.transferred, kModeScratch);
        uint32_t at = header + (ten && got >= 8 ? LoadBe16(reply + 6) : got >= 4 ? reply[3] : 0);
        while (at + 2 <= got && at + 2 + reply[at + 1] <= got) {
            pages.emplace_back(reply + at, reply + at + 2 + reply[at + 1]);
            at += 2 + reply[at + 1];
        }
    }
    if (page == kControlPageCode || page == kAllPages) {
        pages.emplace_back(std::begin(kControlPage), std::end(kControlPage));
        std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) {
            return (a[0] & 0x3f) < (b[0] & 0x3f);
        });
    }
    std::vector<uint8_t> reply(header, 0);
    for (const std::vector<uint8_t>& p : pages) {
        size_t start = reply.size();
        reply.insert(reply.end(), p.begin(), p.end());
        reply[start] &= 0x3f; // PS (parameters savable) clear: nothing is saved
        if (pageControl == kPageControlChangeable)
            std::fill(reply.begin() + static_cast<ptrdiff_t>(start) + 2, reply.end(), 0);
    }
    if (ten)
        StoreBe16(reply.data(), static_cast<uint16_t>(reply.size() - 2));
    else
        reply[0] = static_cast<uint8_t>(reply.size() - 1);
    reply.resize(std::min<size_t>(reply.size(), allocation));
    return Answer(reply, c);
}

// The unit's parameters are not changed from here: an empty list is no change, anything
// else is refused as a write.
CommandOutcome LunSession::ModeSelect(const Command& c) {
    uint32_t length = c.cdb[0] == op::kModeSelect10 ? LoadBe16(c.cdb + 7) : c.cdb[4];
    if (length == 0)
        return Good(c.edtl);
    return CheckCondition(kWriteProtected);
}

// The tray as this slot's initiators see it. The drive's own tray state is left to its
// local callers: a close here must make the medium ready again, which the drive's START
// STOP UNIT does not do.
CommandOutcome LunSession::StartStopUnit(const Command& c) {
    uint8_t control = c.cdb[4];
    if ((control & kPowerConditionMask) != 0 || (control & kLoadEject) == 0)
        return Good(c.edtl); // no power states or spindle kept: nothing to do
    if ((control & kStart) != 0) {
        if (slot_->trayOpen.exchange(false)) {
            // As a drive whose tray closes: the medium may have changed meanwhile, which
            // every other session of the drive hears once (this one closed it).
            slot_->trayEvent = MediumPresent() ? kMediaEventNew : 0;
            uint32_t now = ++slot_->generation;
            if (seen_ == now - 1)
                seen_ = now;
        }
        return Good(c.edtl);
    }
    std::lock_guard<std::mutex> hold(slot_->preventMutex);
    if (slot_->preventers > 0)
        return CheckCondition(kRemovalPrevented);
    if (!slot_->trayOpen.exchange(true))
        slot_->trayEvent = kMediaEventRemoval;
    return Good(c.edtl);
}

// Counted per session: the drive is locked while any session of the slot prevents removal.
CommandOutcome LunSession::PreventAllow(const Command& c) {
    bool prevent = (c.cdb[4] & kPrevent) != 0;
    std::lock_guard<std::mutex> hold(slot_->preventMutex);
    if (prevent && !preventing_) {
        preventing_ = true;
        if (slot_->preventers++ == 0)
            DriveLock(true);
    } else if (!prevent && preventing_) {
        preventing_ = false;
        if (--slot_->preventers == 0)
            DriveLock(false);
    }
    return Good(c.edtl);
}

// The drive's events, with the tray's state and events laid over its media class.
CommandOutcome LunSession::EventStatus(const Command& c) {
    return ForwardPatched(c, [this](uint8_t* reply, uint32_t size) {
        if (size < 6 || (reply[2] & 0x07) != kEventClassMedia)
            return;
        uint8_t event = slot_->trayEvent.exchange(0);
        if (event != 0)
            reply[4] = event;
        if (slot_->trayOpen)
            reply[5] = kMediaStatusDoorOpen;
    });
}

CommandOutcome LunSession::MechanismStatus(const Command& c) {
    return ForwardPatched(c, [this](uint8_t* reply, uint32_t size) {
        if (size >= 2 && slot_->trayOpen)
            reply[1] |= kMechanismDoorOpen;
    });
}

CommandOutcome LunSession::WriteProtected(const Command&) {
    return CheckCondition(kWriteProtected);
}

// Nothing is cached for writing.
CommandOutcome LunSession::SynchronizeCache(const Command& c) {
    return Good(c.edtl);
}

} // namespace orvik::iscsi
