// One initiator connection: login, then the full feature phase until logout, a protocol
// error, or the target stopping. Runs on a thread of its own; commands run in CmdSN order
// on the same thread, and PDUs that arrive while a read is sent are taken in between its
// pieces, so that task management reaches a running read.
#pragma once

#include "Login.h"
#include "Lun.h"
#include "Outbox.h"
#include "Pdu.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <shared_mutex>
#include <memory>
#include <string>
#include <vector>

namespace orvik::iscsi {

// Limits of one connection.
constexpr uint32_t kCommandWindow = 32;     // commands accepted ahead of execution
constexpr int kLoginDeadlineMs = 10000;     // the whole login, from its first byte
constexpr int kPduTimeoutMs = 30000;        // the rest of a PDU once its first byte came
constexpr uint32_t kMaxDataInSegment = 262144; // data of one Data-In, whatever the initiator takes
constexpr uint32_t kLoginSegment = 8192;    // data of one login PDU either way
constexpr int kUnansweredPingsLimit = 2;    // NOP-In pings without an answer before closing

// What a connection needs from the target around it.
class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;
    // The targets a portal ("host:port" it listens on) shows, as a snapshot.
    virtual PortalView View(const std::string& portal) = 0;
    // What the sessions of a drive slot share.
    virtual SlotState* Slot(uint32_t slot) = 0;
    virtual std::shared_mutex* ChangeLock() = 0;
    virtual std::unique_ptr<DriveLink> OpenLink() = 0;
    virtual std::string UnitSerial(uint32_t slot) = 0;
    // The login of the connection fd has finished: a normal session on a slot, or a
    // discovery session (slot -1). Unsharing the slot ends it.
    virtual void LoggedIn(int fd, int slot) = 0;
    // A new session with this identity (initiator name, ISID, target) replaces the one
    // that has it now, which ends before this returns.
    virtual void Reinstate(const std::string& identity, int fd) = 0;
    // Idle time of a session before a NOP-In asks whether its initiator is still there.
    virtual int NopInIntervalMs() = 0;
    // A fresh session handle.
    virtual uint16_t NextTsih() = 0;
    virtual void Random(uint8_t* out, size_t size) = 0;
};

struct Task {
    Bhs bhs;
    uint32_t itt = 0;
    uint32_t cmdSn = 0;
};

class Connection {
public:
    Connection(int fd, std::string portal, ConnectionHost* host);
    // Serves until the connection ends; the caller closes fd.
    void Run();

private:
    using Clock = std::chrono::steady_clock;
    enum class Read { Ok, Idle, Closed, Error };
    // Reads size bytes, taking what has come at once and waiting only when there is none.
    // The first byte must come by `firstBy` (Idle when none did; time_point::max(): no
    // deadline), the rest by *restBy; when *restBy is unset (the epoch), it becomes the
    // first byte's arrival plus restSpanMs.
    Read ReadExact(uint8_t* out, size_t size, Clock::time_point firstBy,
                   Clock::time_point* restBy, int restSpanMs);
    // Reads one PDU. Its first byte must come by `firstBy` (Idle when it does not), the
    // rest by *restBy; when *restBy is unset (the epoch), it becomes the first byte's
    // arrival plus restSpanMs.
    Read ReadPdu(Clock::time_point firstBy, Clock::time_point* restBy, int restSpanMs);
    // The next PDU within the full feature phase: Idle when none comes by `firstBy`.
    Read ReadNext(Clock::time_point firstBy);
    // Sends a PDU: through the outbox in the full feature phase, else at once.
    bool Send(const Bhs& bhs, const uint8_t* data, uint32_t size);
    bool SendNow(const Bhs& bhs, const uint8_t* data, uint32_t size);
    // Writes PDUs (at most kMaxBatch) in one go.
    bool SendPdus(OutPdu* pdus, size_t count);

    bool Login();
    // Sends a login response, in pieces of kLoginSegment the initiator asks for in turn
    // when its text is longer.
    bool SendLoginResponse(Bhs reply, const std::vector<uint8_t>& body, uint16_t tsih);
    // Initiator name, ISID and target of the session logging in.
    std::string SessionIdentity() const;
    void Serve();
    bool SendPing();
    bool Dispatch();
    void RunTask(const Task& task);
    bool PumpInput();
    void Accept(const Task& task);
    bool InWindow(uint32_t cmdSn) const;
    void StampCounters(Bhs* bhs, bool advanceStatSn);
    uint32_t MaxCmdSn() const;

    bool OnNopOut();
    bool OnText();
    bool OnTaskManagement();
    bool OnLogout();
    bool SendReject(uint8_t reason);
    bool SendScsiResponse(const Task& task, const CommandOutcome& outcome);
    // One Data-In of the running task, its data in lent piece buffer `piece`.
    bool SendDataIn(const Task& task, const uint8_t* data, uint32_t size, bool last,
                    const CommandOutcome* outcome, int piece);
    // The running task's sink (see TaskSink).
    class TaskSink;
    uint8_t* LendPiece(uint32_t size);
    bool SendPiece(const Task& task, uint32_t size);
    void ReturnPieces();
    // Asks the initiator (R2T) for the next size bytes of the running task's data and
    // takes them from its Data-Out PDUs, serving other PDUs meanwhile.
    bool ReceiveData(const Task& task, uint8_t* out, uint32_t size);
    bool SendTextPiece(uint32_t itt);
    std::vector<KeyValue> SendTargets(const std::string& which);
    void AbortAll();
    // Takes every CmdSN before cmdSn as received (aborted ones, or ones that never came).
    void SkipTo(uint32_t cmdSn);

    int fd_;
    std::string portal_;
    ConnectionHost* host_;
    static void RandomThunk(uint8_t* out, size_t size);

    // The PDU just read.
    Bhs bhs_;
    std::vector<uint8_t> data_;

    Clock::time_point accepted_ = Clock::now();
    uint8_t isid_[6] = {};
    Clock::time_point loginDeadline_{}; // set by the login's first byte
    bool fullFeature_ = false;
    bool discovery_ = false;
    bool closing_ = false;
    SessionParams params_;
    std::unique_ptr<LoginNegotiation> login_;
    std::unique_ptr<DriveLink> link_;
    std::unique_ptr<LunSession> lun_;
    uint32_t slot_ = 0;
    uint32_t statSn_ = 0;
    uint32_t expCmdSn_ = 0;

    std::deque<Task> ready_;          // in order, to run
    std::map<uint32_t, Task> ahead_;  // received before an earlier CmdSN, by CmdSN
    // The task running now, and what task management did to it.
    bool running_ = false;
    uint32_t runningItt_ = 0;
    bool runningAborted_ = false;
    std::vector<Bhs> deferredTaskResponses_; // answered once the running task has ended
    bool logoutPending_ = false;
    Bhs logoutBhs_;

    // Data-In of the running task, from the outbox's piece buffers: the last segment is
    // held back until the next piece or the task's outcome is known, so that the status
    // can travel in it.
    int piece_ = -1;     // the piece buffer lent last
    int heldPiece_ = -1; // the one the held segment lies in
    const uint8_t* held_ = nullptr;
    uint32_t heldSize_ = 0;
    int piecesSent_ = 0;
    bool broken_ = false; // sending failed: the connection ends
    uint32_t segment_ = 0;
    uint32_t dataSn_ = 0;
    uint32_t offset_ = 0;
    // Data-Out of the running task: where the next burst starts, and its R2T.
    uint32_t received_ = 0;
    uint32_t r2tSn_ = 0;
    uint32_t nextTtt_ = 1;

    // NOP-In pings of an idle session.
    int nopInMs_ = 0;
    int unansweredPings_ = 0;
    uint32_t pingTtt_ = 0;

    // A text response longer than the initiator takes, sent in pieces.
    std::vector<uint8_t> textOut_;
    size_t textSent_ = 0;
    uint32_t textTtt_ = 0;
    std::vector<uint8_t> textIn_; // a text request continued over several PDUs

    // Last, so that it ends before what its sending uses.
    Outbox outbox_;
};

} // namespace orvik::iscsi
