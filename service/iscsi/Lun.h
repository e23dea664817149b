// The SCSI side of a session: one drive at LUN 0. Commands go to the drive as they are;
// the target layer answers what a SCSI target answers for its logical units and the drive
// does not (REPORT LUNS, vital product data pages, other LUNs, a medium change as a unit
// attention once per session), splits reads larger than the drive's maximum transfer, and
// refuses anything that would send data to the drive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace orvik::iscsi {

constexpr size_t kSenseMax = 32;

// SCSI status values and sense keys used here.
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kSenseNotReady = 0x02;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kSenseUnitAttention = 0x06;
constexpr uint8_t kSenseDataProtect = 0x07;
constexpr uint8_t kSenseAbortedCommand = 0x0b;

struct DriveResult {
    uint8_t status = kStatusGood;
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

// What the initiator gets for one command: data went out through the sink; this is the
// status, its sense and the residual.
struct CommandOutcome {
    uint8_t status = kStatusGood;
    uint8_t sense[kSenseMax] = {};
    uint32_t senseLength = 0;
    uint32_t sent = 0;
    bool overflow = false;
    bool underflow = false;
    uint32_t residual = 0;
    bool stopped = false; // the sink refused data (aborted, or the connection failed)
};

// Receives the data of a command in order; false stops the command. The bytes of one call
// stay valid until the command has ended or the sink has been called twice more, so that
// a sender may hold the last part back without copying it.
using DataSink = std::function<bool(const uint8_t* data, uint32_t size)>;

// Identity of the logical unit, for the vital product data pages.
struct UnitIdentity {
    uint32_t slot = 0;
    std::string targetName;
    std::string serial; // ASCII, at most 32 bytes
};

class LunSession {
public:
    // generation: counts medium changes of the drive; a session that has seen an older
    // count reports one unit attention. changeLock: held exclusively while a medium
    // changes; each command to the drive runs under it shared, so that the change and its
    // count are one step for every command.
    LunSession(DriveLink* link, UnitIdentity identity, const std::atomic<uint32_t>* generation,
               std::shared_mutex* changeLock);

    // lun: the 8-byte LUN field; cdb: 16 bytes; edtl: the expected data transfer length;
    // write: the command announced data going to the target.
    CommandOutcome Execute(const uint8_t lun[8], const uint8_t cdb[16], uint32_t edtl, bool write,
                           const DataSink& sink);

    // A LUN reset: nothing is kept per task here, but a reset is a unit attention too.
    void Reset();

private:
    bool ReportsUnitAttention(uint8_t opcode);
    // One command to the drive; *changed (and nothing sent) when the medium changed since
    // this session last looked and the command reports that.
    bool Drive(const uint8_t* cdb, uint8_t* data, uint32_t length, DriveResult* result,
               bool* changed);
    bool TakeChange();
    CommandOutcome ReportLuns(const uint8_t cdb[16], uint32_t edtl, const DataSink& sink);
    CommandOutcome Vpd(const uint8_t cdb[16], uint32_t edtl, const DataSink& sink);
    CommandOutcome Split(const uint8_t cdb[16], uint32_t edtl, const DataSink& sink);
    CommandOutcome Plain(const uint8_t cdb[16], uint32_t edtl, const DataSink& sink);
    CommandOutcome Answer(const std::vector<uint8_t>& data, uint32_t edtl, const DataSink& sink);
    // The next of the two piece buffers, at least size bytes.
    uint8_t* NextBuffer(uint32_t size);

    DriveLink* link_;
    UnitIdentity identity_;
    const std::atomic<uint32_t>* generation_;
    std::shared_mutex* changeLock_;
    uint32_t seen_;
    bool checkChange_ = false; // the running command reports a medium change
    bool resetPending_ = false;
    // Pieces of a command's data, each up to the drive's maximum; used in turn, so that a
    // piece stays valid while the next one is read.
    std::vector<uint8_t> buffers_[2];
    int current_ = 0;
};

// Sense data in fixed format (18 bytes) into out; answers its length.
uint32_t FixedSense(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t* out);

} // namespace orvik::iscsi
