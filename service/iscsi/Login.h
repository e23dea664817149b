// Login negotiation of one connection: who logs in to what, one-way CHAP, and the
// operational keys, from the pairs of each login request to the pairs of its response.
// Pure: the caller reads and writes the PDUs; the portal's targets come in as a snapshot.
#pragma once

#include "Pdu.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::iscsi {

// Login status (class << 8 | detail).
constexpr uint16_t kLoginSuccess = 0x0000;
constexpr uint16_t kLoginAuthFailed = 0x0201;
constexpr uint16_t kLoginForbidden = 0x0202;
constexpr uint16_t kLoginNotFound = 0x0203;
constexpr uint16_t kLoginMissingParameter = 0x0207;
constexpr uint16_t kLoginSessionTypeUnsupported = 0x0209;
constexpr uint16_t kLoginNoSession = 0x020a;
constexpr uint16_t kLoginInvalidRequest = 0x020b;
constexpr uint16_t kLoginTargetError = 0x0300;

// Login stages (CSG and NSG).
constexpr uint8_t kStageSecurity = 0;
constexpr uint8_t kStageOperational = 1;
constexpr uint8_t kStageFullFeature = 3;

// What this target offers.
constexpr uint32_t kOurMaxBurst = 262144;
constexpr uint32_t kOurFirstBurst = 65536;
constexpr uint32_t kDefaultMaxSendData = 8192; // the initiator's until it declares its own
constexpr uint32_t kLargestDataSegment = (1u << 24) - 1;
constexpr uint16_t kPortalGroupTag = 1;
constexpr size_t kChapChallengeBytes = 16;
constexpr size_t kChapSecretMin = 12;
constexpr size_t kChapSecretMax = 255;

struct ChapCredential {
    std::string user;
    std::string secret;
};

// One shared drive as a portal shows it.
struct TargetEntry {
    uint32_t slot = 0;
    std::string name;    // the target's iSCSI name
    std::string address; // "ip:port" as SendTargets lists it
    bool needsChap = false;
    ChapCredential chap;
    std::vector<std::string> allow; // initiator names allowed; empty: any
};

struct PortalView {
    std::vector<TargetEntry> targets;
};

// The operational values a finished login agreed on.
struct SessionParams {
    bool headerDigest = false;
    bool dataDigest = false;
    uint32_t maxSendData = kDefaultMaxSendData; // the initiator's MaxRecvDataSegmentLength
    uint32_t maxBurst = kOurMaxBurst;
    uint32_t firstBurst = kOurFirstBurst;
};

// The parts of a login request header the negotiation looks at.
struct LoginRequest {
    bool transit = false;
    uint8_t csg = 0;
    uint8_t nsg = 0;
    uint16_t tsih = 0;
};

struct LoginReply {
    uint16_t status = kLoginSuccess;
    bool transit = false;
    uint8_t csg = 0;
    uint8_t nsg = 0;
    std::vector<KeyValue> keys;
};

class LoginNegotiation {
public:
    // random: fills a CHAP challenge and identifier (the caller's source; tests may fix it).
    using Random = void (*)(uint8_t* out, size_t size);
    LoginNegotiation(PortalView view, Random random) : view_(std::move(view)), random_(random) {}

    // One login request (continuations joined) with its pairs. A reply with a status other
    // than success ends the login; a reply that transits to full feature phase finishes it.
    LoginReply Step(const LoginRequest& request, const std::vector<KeyValue>& keys);

    bool Finished() const { return finished_; }
    bool Discovery() const { return discovery_; }
    const std::string& InitiatorName() const { return initiator_; }
    // The target logged in to (normal sessions); null for discovery.
    const TargetEntry* Target() const { return target_; }
    const SessionParams& Params() const { return params_; }
    const PortalView& View() const { return view_; }
    // The credential the initiator proved, when it used CHAP (empty user otherwise).
    const ChapCredential& ProvedCredential() const { return proved_; }

private:
    uint16_t Identify(const std::vector<KeyValue>& keys);
    uint16_t Security(const std::vector<KeyValue>& keys, LoginReply* reply);
    void Operational(const std::vector<KeyValue>& keys, bool security, LoginReply* reply);
    bool AuthRequired() const;

    PortalView view_;
    Random random_;
    bool identified_ = false;
    bool discovery_ = false;
    bool finished_ = false;
    bool sentGroupTag_ = false;
    bool sentOurLimits_ = false;
    std::string initiator_;
    const TargetEntry* target_ = nullptr;
    enum class Auth { NotStarted, MethodChosen, Challenged, Done } auth_ = Auth::NotStarted;
    uint8_t chapId_ = 0;
    std::array<uint8_t, kChapChallengeBytes> challenge_{};
    ChapCredential proved_;
    SessionParams params_;
};

// MD5 over identifier, secret and challenge: what a CHAP response must be.
std::array<uint8_t, 16> ChapResponse(uint8_t id, const std::string& secret,
                                     const uint8_t* challenge, size_t challengeSize);

} // namespace orvik::iscsi
