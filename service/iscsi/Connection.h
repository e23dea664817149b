// One initiator connection: login, then the full feature phase until logout, a protocol
// error, or the target stopping. Runs on a thread of its own; commands run in CmdSN order
// on the same thread, and PDUs that arrive while a read is sent are taken in between its
// pieces, so that task management reaches a running read.
#pragma once

#include "Login.h"
#include "Lun.h"
#include "Pdu.h"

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
constexpr int kLoginTimeoutMs = 30000;      // the whole login
constexpr int kPduTimeoutMs = 30000;        // the rest of a PDU once its first byte came
constexpr uint32_t kMaxDataInSegment = 65536; // data of one Data-In, whatever the initiator takes

// What a connection needs from the target around it.
class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;
    // The targets a portal ("host:port" it listens on) shows, as a snapshot.
    virtual PortalView View(const std::string& portal) = 0;
    // Medium change count of a slot.
    virtual const std::atomic<uint32_t>* Generation(uint32_t slot) = 0;
    virtual std::shared_mutex* ChangeLock() = 0;
    virtual std::unique_ptr<DriveLink> OpenLink() = 0;
    virtual std::string UnitSerial(uint32_t slot) = 0;
    // A session has logged in to a slot (so that unsharing can end it).
    virtual void LoggedIn(int fd, uint32_t slot) = 0;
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
    enum class Read { Ok, Closed, Error };
    Read ReadExact(uint8_t* out, size_t size, int timeoutMs, bool first);
    Read ReadPdu(int firstTimeoutMs);
    bool Send(const Bhs& bhs, const uint8_t* data, uint32_t size);

    bool Login();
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
    bool SendDataIn(const Task& task, const uint8_t* data, uint32_t size, bool last,
                    const CommandOutcome* outcome);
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

    // Data-In of the running task: the last segment is held back (in the target layer's
    // buffer, see DataSink) until the task's outcome is known, so that the status can
    // travel in it.
    const uint8_t* held_ = nullptr;
    uint32_t heldSize_ = 0;
    uint32_t dataSn_ = 0;
    uint32_t offset_ = 0;

    // A text response longer than the initiator takes, sent in pieces.
    std::vector<uint8_t> textOut_;
    size_t textSent_ = 0;
    uint32_t textTtt_ = 0;
    std::vector<uint8_t> textIn_; // a text request continued over several PDUs
};

} // namespace orvik::iscsi
