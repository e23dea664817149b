// The iSCSI target of the service: the shared drives, one target per drive slot with the
// drive at LUN 0, served on the addresses the shares name. Shares are kept in the registry
// and come back when the service starts again.
#pragma once

#include "Connection.h"
#include "Login.h"
#include "kernel/KernelHost.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvik::iscsi {

constexpr uint32_t kSlots = 16;
constexpr uint16_t kDefaultPort = 3260;
constexpr size_t kMaxConnections = 64;   // over every share and address
constexpr size_t kMaxPendingPerPeer = 4; // connections of one address not logged in yet
constexpr size_t kMaxAllow = 32;         // initiator names allowed per share
constexpr int kSendTimeoutSeconds = 30;
constexpr int kReinstateWaitMs = 5000;   // for the session a new login replaces to end
// Idle seconds before a NOP-In asks whether a session's initiator is still there: the
// value "NopInInterval" (REG_DWORD, 1 to 3600) of SOFTWARE\OrvikDisc\iSCSI, read at each
// login, else this.
constexpr uint32_t kDefaultNopInSeconds = 30;
constexpr uint32_t kMaxNopInSeconds = 3600;

// The name of the target of a slot: stable across restarts, as slots are.
std::string TargetNameOfSlot(uint32_t slot);

struct ShareConfig {
    uint32_t slot = 0;
    std::string address; // "host:port"; empty: 127.0.0.1:3260
    std::string chapFile;
    bool insecure = false;
    std::vector<std::string> allow;
};

struct ShareState {
    ShareConfig config;
    std::string target;
    bool active = false;
    std::string problem; // why it does not listen, when it does not
};

// A parsed listening address.
struct Endpoint {
    std::string host; // numeric
    uint16_t port = kDefaultPort;
    bool loopback = false;
    std::string Text() const; // "host:port" ("[v6]:port")
};
// "A.B.C.D[:PORT]" or "[V6][:PORT]". False, with *error, for anything else.
[[nodiscard]] bool ParseEndpoint(const std::string& text, Endpoint* out, std::string* error);

// Reads a CHAP file: it must lie in stateDir, belong to this user and have no access bits
// for group and others; lines "user=NAME" and "secret=SECRET" ('#' starts a comment).
[[nodiscard]] bool ReadChapFile(const std::string& path, const std::string& stateDir,
                                ChapCredential* out, std::string* error);

class Target : private ConnectionHost {
public:
    Target(kernel::KernelHost* host, std::string stateDir);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // Brings back the shares saved in the registry; one that cannot listen stays saved
    // and is listed with its problem.
    void LoadSaved();
    // Shares a drive slot (replacing its share); saved when it listens. *message says why not.
    [[nodiscard]] bool Share(const ShareConfig& config, std::string* message);
    // Ends a share and its sessions; slot kSlots: every share.
    [[nodiscard]] bool Unshare(uint32_t slot, std::string* message);
    std::vector<ShareState> List();
    // Around a request that may change a drive's medium (mount, unmount, drive count):
    // commands of sessions wait meanwhile, and sessions on that drive report the change
    // once afterwards. driveId 0: any drive may have changed.
    void BeginMediumChange();
    void EndMediumChange(uint32_t driveId);
    // Closes every listener and connection and waits for their threads.
    void Stop();

private:
    struct Listener {
        Endpoint endpoint;
        int fd = -1;
        std::thread thread;
        std::atomic<bool> stop{false};
    };
    struct Shared {
        ShareConfig config;
        ChapCredential chap;
        std::string problem;
        bool active = false;
    };
    struct Peer {
        std::string address; // the initiator's IP address
        uint64_t order = 0;  // accept order
        int slot = -1;       // the slot logged in to; -1: none (discovery, or not yet)
        bool pending = true; // not logged in yet
        bool closing = false; // shut down by the target, its thread not ended yet
    };

    bool Validate(const ShareConfig& config, Endpoint* endpoint, ChapCredential* chap,
                  std::string* message);
    // A listening socket on the endpoint, or -1 with *message (and errno) saying why.
    int Bind(const Endpoint& endpoint, std::string* message);
    void StartListener(const Endpoint& endpoint, int fd); // mutex_ held
    // Whether an active share other than the slot's listens on the endpoint (mutex_ held);
    // slot kSlots: any share.
    bool UsedByOthers(const std::string& endpoint, uint32_t slot);
    void CloseListener(std::unique_ptr<Listener> listener);
    void DropUnusedListeners();
    void AcceptLoop(Listener* listener);
    // Makes room for a new connection from `address` (mutex_ held): the oldest pending
    // connection of that address gives way at its limit, the oldest pending one of all at
    // the overall limit. False when every connection has logged in and there is no room.
    bool MakeRoom(const std::string& address);
    void ShutDown(int fd, Peer* peer);
    void Serve(int fd, std::string portal);
    void Save(const ShareConfig& config);
    void Forget(uint32_t slot);
    void CloseSessionsOf(uint32_t slot);
    int SlotOfDrive(uint32_t driveId);
    void EnsureSerialBase(); // mutex_ held

    // ConnectionHost
    PortalView View(const std::string& portal) override;
    SlotState* Slot(uint32_t slot) override { return &slots_[slot % kSlots]; }
    std::shared_mutex* ChangeLock() override { return &changeLock_; }
    std::unique_ptr<DriveLink> OpenLink() override;
    std::string UnitSerial(uint32_t slot) override;
    void LoggedIn(int fd, int slot) override;
    void Reinstate(const std::string& identity, int fd) override;
    int NopInIntervalMs() override;
    uint16_t NextTsih() override;
    void Random(uint8_t* out, size_t size) override;

    kernel::KernelHost* host_;
    std::string stateDir_;
    std::string serialBase_;
    std::mutex shareMutex_; // one share or unshare at a time
    std::mutex mutex_;
    std::condition_variable idle_; // a connection ended
    std::map<uint32_t, Shared> shares_;
    std::map<std::string, std::unique_ptr<Listener>> listeners_; // by endpoint text
    std::map<int, Peer> connections_;                            // by socket
    std::map<std::string, int> sessions_; // normal sessions by identity: their socket
    uint64_t accepted_ = 0;
    SlotState slots_[kSlots];
    std::shared_mutex changeLock_;
    std::atomic<uint16_t> tsih_{0};
    bool stopped_ = false;
};

// The drives through the kernel layer: SCSI pass-through on the bus device by target id,
// as a command from the system reaches a drive, with the data going straight into the
// caller's buffer.
class KernelDriveLink : public DriveLink {
public:
    explicit KernelDriveLink(kernel::KernelHost* host);
    ~KernelDriveLink() override;
    bool Open();
    bool Execute(uint32_t slot, const uint8_t* cdb, size_t cdbLength, uint8_t* data,
                 uint32_t length, DriveResult* result) override;
    uint32_t MaxTransfer() override { return maxTransfer_; }

private:
    kernel::KernelHost* host_;
    kernel::DeviceHandle bus_ = 0;
    uint32_t maxTransfer_ = 65536;
};

} // namespace orvik::iscsi
