// The SCSI side of a session: one drive at LUN 0, as remote initiators expect a read-only
// CD/DVD logical unit to answer. The drive keeps the answers its local callers get; this
// layer translates where an initiator relies on something else:
// - opcodes the drive does not implement are refused as such (5/20/00), so that an
//   initiator leaves them alone; write-class commands report the unit write protected;
// - REPORT LUNS, REQUEST SENSE, vital product data, the control mode page, READ
//   CAPACITY(16) and SYNCHRONIZE CACHE are answered here; the standard INQUIRY data is the
//   drive's with the version and length of the command set it is answered in;
// - reads and VERIFY are checked against the medium's capacity before anything is read,
//   split above the drive's maximum transfer, and VERIFY compares data from the initiator;
// - the tray, its lock and medium changes are kept per drive slot across its sessions:
//   START STOP UNIT moves a tray the target keeps, PREVENT is counted per session and
//   released when a session ends, and a medium change is a unit attention once per session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "disccore/ScsiStatus.h"

namespace orvik::iscsi {

constexpr size_t kSenseMax = 32;

// Sense keys used here (the status values are the core's ScsiStatus).
constexpr uint8_t kSenseNoSense = 0x00;
constexpr uint8_t kSenseNotReady = 0x02;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kSenseUnitAttention = 0x06;
constexpr uint8_t kSenseDataProtect = 0x07;
constexpr uint8_t kSenseAbortedCommand = 0x0b;
constexpr uint8_t kSenseMiscompare = 0x0e;

// A sense key with its additional sense code and qualifier.
struct SenseCode {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
};
constexpr SenseCode kInvalidOpcode{kSenseIllegalRequest, 0x20, 0x00};
constexpr SenseCode kLbaOutOfRange{kSenseIllegalRequest, 0x21, 0x00};
constexpr SenseCode kInvalidField{kSenseIllegalRequest, 0x24, 0x00};
constexpr SenseCode kLunNotSupported{kSenseIllegalRequest, 0x25, 0x00};
constexpr SenseCode kRemovalPrevented{kSenseIllegalRequest, 0x53, 0x02};
constexpr SenseCode kWriteProtected{kSenseDataProtect, 0x27, 0x00};
constexpr SenseCode kMiscompareDuringVerify{kSenseMiscompare, 0x1d, 0x00};
constexpr SenseCode kMediumMayHaveChanged{kSenseUnitAttention, 0x28, 0x00};
constexpr SenseCode kResetOccurred{kSenseUnitAttention, 0x29, 0x03};
constexpr SenseCode kNoMediumTrayOpen{kSenseNotReady, 0x3a, 0x02};

struct DriveResult {
    uint8_t status = kScsiStatusGood;
    uint32_t transferred = 0;
    uint8_t sense[kSenseMax] = {};
    uint32_t senseLength = 0;
};

// One SCSI command with data coming from the drive, by the drive's slot. False when the
// command did not reach a drive (no drive in the slot, the bus gone).
class DriveLink {
public:
    virtual ~DriveLink() = default;
    virtual bool Execute(uint32_t slot, const uint8_t* cdb, size_t cdbLength, uint8_t* data,
                         uint32_t length, DriveResult* result) = 0;
    // Bytes one command moves at most.
    virtual uint32_t MaxTransfer() = 0;
};

// What the initiator gets for one command: data went out through the sink (and came in
// through the source); this is the status, its sense and the residual.
struct CommandOutcome {
    uint8_t status = kScsiStatusGood;
    uint8_t sense[kSenseMax] = {};
    uint32_t senseLength = 0;
    uint32_t sent = 0;
    bool overflow = false;
    bool underflow = false;
    uint32_t residual = 0;
    bool stopped = false; // the sink or source refused (aborted, or the connection failed)
};

// Where the data of a command goes, in order, from buffers the sink lends: a sender may
// still be sending a piece while the next one is read, and may hold the last part back
// without copying it.
class DataSink {
public:
    virtual ~DataSink() = default;
    // A buffer for the next piece, at least `size` bytes (at most the drive's maximum
    // transfer); valid until the next Buffer call or the end of the command. Null when the
    // command is to stop (the connection failed).
    virtual uint8_t* Buffer(uint32_t size) = 0;
    // Sends the first `size` bytes of the buffer last lent; false stops the command.
    virtual bool Send(uint32_t size) = 0;
};
// Fills `out` with the next `size` bytes of the data the initiator sends with a command
// (asking the initiator for them); false stops the command.
using DataSource = std::function<bool(uint8_t* out, uint32_t size)>;

// Identity of the logical unit, for the vital product data pages.
struct UnitIdentity {
    uint32_t slot = 0;
    std::string targetName;
    std::string serial; // ASCII, at most 32 bytes
};

// What the sessions of one drive slot share.
struct SlotState {
    // Medium changes of the drive; a session that has seen an older count reports one
    // unit attention.
    std::atomic<uint32_t> generation{0};
    // The tray as initiators moved it with START STOP UNIT; a mount or unmount closes it.
    std::atomic<bool> trayOpen{false};
    // A media event (MMC event codes) the next event poll reports: 3 medium removal when
    // the tray opened, 2 new medium when it closed on one; 0 none.
    std::atomic<uint8_t> trayEvent{0};
    // Sessions that prevent medium removal; the drive is locked while there is one.
    std::mutex preventMutex;
    uint32_t preventers = 0;

    // A mount, unmount or new drive in the slot.
    void MediumChanged();
};

class LunSession {
public:
    // slot: shared with the other sessions of the drive. changeLock: held exclusively
    // while a medium changes; each command to the drive runs under it shared, so that the
    // change and its count are one step for every command.
    LunSession(DriveLink* link, UnitIdentity identity, SlotState* slot,
               std::shared_mutex* changeLock);
    ~LunSession();
    LunSession(const LunSession&) = delete;
    LunSession& operator=(const LunSession&) = delete;

    // lun: the 8-byte LUN field; cdb: 16 bytes; edtl: the expected data transfer length;
    // write: the command announced data going to the target, which `source` delivers.
    CommandOutcome Execute(const uint8_t lun[8], const uint8_t cdb[16], uint32_t edtl, bool write,
                           DataSink& sink, const DataSource& source);

    // A LUN reset: nothing is kept per task here, but a reset is a unit attention too.
    void Reset();
    // The session ends: a medium removal it prevented is allowed again. Also done when the
    // session is destroyed.
    void End();

private:
    struct Command {
        const uint8_t* cdb;
        uint32_t edtl;     // data the initiator takes (0 for a command that sends data)
        uint32_t outgoing; // data the initiator announced it sends
        DataSink& sink;
        const DataSource& source;
    };
    using Handler = CommandOutcome (LunSession::*)(const Command&);
    struct Entry {
        uint8_t opcode;
        Handler handler;
        uint8_t flags; // kNeedsMedium, kNoUnitAttention, kAnyLun, kTakesData (Lun.cpp)
    };
    static const Entry kCommands[];
    static const Entry* Find(uint8_t opcode);

    enum class Call { Done, Changed, Gone };
    // One command to the drive; Changed (and nothing sent) when the medium changed since
    // this session last looked and the running command reports that.
    Call Drive(const uint8_t* cdb, uint8_t* data, uint32_t length, DriveResult* result);
    bool TakeChange();
    // The outcome of a drive call that did not end well (or nullptr: it did).
    static const CommandOutcome* Failure(Call call);
    static CommandOutcome FromDrive(const DriveResult& result);
    // Sends a reply built here (already cut to the command's allocation length) against
    // the expected transfer length.
    CommandOutcome Answer(const uint8_t* data, uint32_t size, const Command& c);
    CommandOutcome Answer(const std::vector<uint8_t>& data, const Command& c) {
        return Answer(data.data(), static_cast<uint32_t>(data.size()), c);
    }
    // A scratch buffer of at least size bytes (the drive's mode pages, data to compare).
    uint8_t* Scratch(int which, uint32_t size);
    // Sends a prevent or allow to the drive.
    void DriveLock(bool prevent);
    // A command to the drive with its data going to the initiator; `patch` (when set)
    // changes the drive's reply before it goes.
    CommandOutcome ForwardPatched(const Command& c,
                                  const std::function<void(uint8_t* reply, uint32_t size)>& patch);
    // Whether the drive holds a medium (its TEST UNIT READY).
    bool MediumPresent();
    // Reads blocks [lba, lba + blocks) of a read command in pieces the drive takes.
    CommandOutcome ReadPieces(const Command& c, uint32_t lba, uint32_t blocks);

    // The medium's last LBA and block length, as the drive's READ CAPACITY gives them,
    // kept until the medium changes. An outcome when there is none to read.
    bool Capacity(uint32_t* lastLba, uint32_t* blockLength, CommandOutcome* failure);
    // Blocks [lba, lba + count) on the medium; a count of 0 checks lba alone.
    bool InRange(uint64_t lba, uint64_t count, CommandOutcome* failure);

    // Handlers (LunCommands.cpp: identification, sense, mode pages, tray; LunReads.cpp:
    // reads, capacity, VERIFY).
    CommandOutcome Forward(const Command& c);
    CommandOutcome Inquiry(const Command& c);
    CommandOutcome Vpd(const Command& c);
    CommandOutcome RequestSense(const Command& c);
    CommandOutcome ModeSense(const Command& c);
    CommandOutcome ModeSelect(const Command& c);
    CommandOutcome StartStopUnit(const Command& c);
    CommandOutcome PreventAllow(const Command& c);
    CommandOutcome EventStatus(const Command& c);
    CommandOutcome MechanismStatus(const Command& c);
    CommandOutcome WriteProtected(const Command& c);
    CommandOutcome SynchronizeCache(const Command& c);
    CommandOutcome Read(const Command& c);
    CommandOutcome ReadCapacity16(const Command& c);
    CommandOutcome Verify(const Command& c);
    CommandOutcome ReportLuns(const Command& c);

    DriveLink* link_;
    UnitIdentity identity_;
    SlotState* slot_;
    std::shared_mutex* changeLock_;
    uint32_t seen_;
    bool checkChange_ = false; // the running command reports a medium change
    bool resetPending_ = false;
    bool preventing_ = false;  // this session prevents medium removal
    // Sense of the last command that ended in CHECK CONDITION, for REQUEST SENSE.
    uint8_t lastSense_[kSenseMax] = {};
    uint32_t lastSenseLength_ = 0;
    // The capacity of the medium seen at `capacitySeen_`.
    bool capacityKnown_ = false;
    uint32_t capacitySeen_ = 0;
    uint32_t lastLba_ = 0;
    uint32_t blockLength_ = 0;
    std::vector<uint8_t> scratch_[2];
};

// Sense data in fixed format (18 bytes) into out; answers its length.
uint32_t FixedSense(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t* out);
// A CHECK CONDITION outcome with that sense.
CommandOutcome CheckCondition(SenseCode code);
// GOOD without data, for a command whose initiator expected `edtl` bytes.
CommandOutcome Good(uint32_t edtl);

} // namespace orvik::iscsi
