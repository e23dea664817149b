/*
 * Decides the target's side of an iSCSI login, one request at a time. Step first settles who is
 * logging in and to which target, then passes the keys to the security and operational stages, and
 * finally decides whether the login moves to the next stage. CHAP takes several requests, so the
 * progress in auth_, the challenge and the agreed params_ live in the LoginNegotiation between
 * calls: one object serves one login, with its requests in order. Protocol failures come back as a
 * status in the reply, while an unacceptable operational value is only answered with "Reject" and
 * the login goes on.
 */
#include "Login.h"

#include "disccore/Md5sum.h"

#include <algorithm>

namespace orvik::iscsi {

namespace {

// The values offered for a list key, split at commas.
std::vector<std::string> SplitList(const std::string& value) {
    // Items are neither trimmed nor dropped when empty: "a,,b" gives three items, and an empty
    // value gives one empty item.
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        size_t comma = value.find(',', start);
        items.push_back(value.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// Compares whole items, so "CHAP" is not found in "CHAP2,None" as a substring search would find
// it.
bool Offers(const std::string& value, const char* item) {
    std::vector<std::string> items = SplitList(value);
    return std::find(items.begin(), items.end(), item) != items.end();
}

// The first of duplicate keys wins. The result points into keys and lasts only as long as that
// vector is unchanged; nullptr tells an absent key from one with an empty value.
const std::string* Find(const std::vector<KeyValue>& keys, const char* name) {
    for (const KeyValue& kv : keys)
        if (kv.first == name)
            return &kv.second;
    return nullptr;
}

// Gathers the differences of all n bytes instead of stopping at the first, so the time taken does
// not show how much of a response matched.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++)
        diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

bool IsBoolean(const std::string& v) {
    return v == "Yes" || v == "No";
}

// Keys answered by the security and operational stages, and those that are only declared.
bool IsIdentityKey(const std::string& key) {
    return key == "InitiatorName" || key == "TargetName" || key == "SessionType" ||
           key == "InitiatorAlias";
}

} // namespace

// CHAP hashes the id, the secret and the challenge in exactly this order; the initiator does the
// same, so any change here makes every response mismatch.
std::array<uint8_t, 16> ChapResponse(uint8_t id, const std::string& secret,
                                     const uint8_t* challenge, size_t challengeSize) {
    Md5State state;
    Md5Begin(&state);
    Md5Add(&state, &id, 1);
    Md5Add(&state, secret.data(), secret.size());
    Md5Add(&state, challenge, challengeSize);
    std::array<uint8_t, 16> digest{};
    Md5End(&state, digest.data());
    return digest;
}

// Without a chosen target, as in a discovery session, a single target that needs CHAP makes it
// required for the whole view; an empty view requires none.
bool LoginNegotiation::AuthRequired() const {
    if (target_ != nullptr)
        return target_->needsChap;
    for (const TargetEntry& t : view_.targets)
        if (t.needsChap)
            return true;
    return false;
}

uint16_t LoginNegotiation::Identify(const std::vector<KeyValue>& keys) {
    const std::string* initiator = Find(keys, "InitiatorName");
    const std::string* type = Find(keys, "SessionType");
    const std::string* target = Find(keys, "TargetName");
    if (initiator == nullptr || initiator->empty())
        return kLoginMissingParameter;
    initiator_ = *initiator;
    // A missing SessionType counts as a normal session.
    if (type != nullptr && *type != "Normal" && *type != "Discovery")
        return kLoginSessionTypeUnsupported;
    discovery_ = type != nullptr && *type == "Discovery";
    // Discovery leaves target_ null even if a TargetName came along, and AuthRequired and Security
    // take that as "any target in the view".
    if (discovery_)
        return kLoginSuccess;
    if (target == nullptr || target->empty())
        return kLoginMissingParameter;
    // target_ points into view_.targets, so that list must not change while the login runs. Should
    // two entries share a name, the last one is taken.
    for (const TargetEntry& t : view_.targets)
        if (t.name == *target)
            target_ = &t;
    if (target_ == nullptr)
        return kLoginNotFound;
    // An empty allow list admits every initiator; otherwise the name must match an entry exactly.
    if (!target_->allow.empty() &&
        std::find(target_->allow.begin(), target_->allow.end(), initiator_) == target_->allow.end())
        return kLoginForbidden;
    return kLoginSuccess;
}

// Keys are handled in the order they were sent, and auth_ moves from NotStarted through
// MethodChosen and Challenged to Done. AuthMethod must therefore come before CHAP_A, though both
// may share one request.
uint16_t LoginNegotiation::Security(const std::vector<KeyValue>& keys, LoginReply* reply) {
    bool required = AuthRequired();
    for (const KeyValue& kv : keys) {
        const std::string& key = kv.first;
        if (key == "AuthMethod") {
            // The method is chosen once; a second AuthMethod cannot reopen the choice.
            if (auth_ != Auth::NotStarted)
                return kLoginInvalidRequest;
            // The target's need decides, not the initiator's order: "None,CHAP" gives CHAP when it
            // is required and None when it is not. An offer of only the other method fails the
            // login.
            if (required && Offers(kv.second, "CHAP")) {
                reply->keys.emplace_back(key, "CHAP");
                auth_ = Auth::MethodChosen;
            } else if (!required && Offers(kv.second, "None")) {
                reply->keys.emplace_back(key, "None");
                auth_ = Auth::Done;
            } else {
                return kLoginAuthFailed;
            }
        } else if (key == "CHAP_A") {
            if (auth_ != Auth::MethodChosen || !Offers(kv.second, "5"))
                return kLoginAuthFailed;
            // The id and challenge stay in members because the response to them normally arrives
            // in a later request.
            random_(&chapId_, 1);
            random_(challenge_.data(), challenge_.size());
            reply->keys.emplace_back("CHAP_A", "5");
            reply->keys.emplace_back("CHAP_I", std::to_string(chapId_));
            reply->keys.emplace_back("CHAP_C", HexValue(challenge_.data(), challenge_.size()));
            auth_ = Auth::Challenged;
        } else if (key == "CHAP_N" || key == "CHAP_R") {
            // Only the order is checked here; the values are read after the loop, once both keys
            // can be looked up together.
            if (auth_ != Auth::Challenged)
                return kLoginAuthFailed;
        } else if (key == "CHAP_I" || key == "CHAP_C") {
            return kLoginAuthFailed; // the initiator asks the target to prove itself: not offered
        }
    }
    if (auth_ == Auth::Challenged) {
        const std::string* name = Find(keys, "CHAP_N");
        const std::string* response = Find(keys, "CHAP_R");
        if (name == nullptr && response == nullptr)
            return kLoginSuccess; // the challenge has just gone out
        std::vector<uint8_t> got;
        // One key without the other fails. The size must be exactly 16, an MD5 digest, since the
        // comparison below reads 16 bytes of got.
        if (name == nullptr || response == nullptr || !DecodeBinaryValue(*response, 16, &got) ||
            got.size() != 16)
            return kLoginAuthFailed;
        bool ok = false;
        auto check = [&](const ChapCredential& c) {
            // A credential with an empty secret never matches.
            if (c.user != *name || c.secret.empty())
                return;
            std::array<uint8_t, 16> want =
                ChapResponse(chapId_, c.secret, challenge_.data(), challenge_.size());
            if (ConstantTimeEqual(want.data(), got.data(), 16)) {
                ok = true;
                proved_ = c;
            }
        };
        if (target_ != nullptr) {
            check(target_->chap);
        } else {
            // With no target named, any credential of a target that needs CHAP will do; proved_
            // keeps the first that matched.
            for (const TargetEntry& t : view_.targets)
                if (t.needsChap && !ok)
                    check(t.chap);
        }
        if (!ok)
            return kLoginAuthFailed;
        auth_ = Auth::Done;
    }
    return kLoginSuccess;
}

void LoginNegotiation::Operational(const std::vector<KeyValue>& keys, bool security,
                                   LoginReply* reply) {
    // Both bounds are inclusive, and text that is not a number fails like one out of range.
    auto number = [](const std::string& v, uint32_t low, uint32_t high, uint32_t* out) {
        return ParseNumber(v, out) && *out >= low && *out <= high;
    };
    for (const KeyValue& kv : keys) {
        const std::string& key = kv.first;
        const std::string& value = kv.second;
        uint32_t n = 0;
        if (IsIdentityKey(key) || key == "AuthMethod" || key.rfind("CHAP_", 0) == 0) {
            // CHAP keys are answered by Security in its own stage; outside it they have no meaning
            // but still get an answer.
            if (!security && key.rfind("CHAP_", 0) == 0)
                reply->keys.emplace_back(key, "Irrelevant");
            continue;
        }
        if (key == "HeaderDigest" || key == "DataDigest") {
            std::string chosen = "Reject";
            // The initiator lists digests by preference, so the first known one wins:
            // "X,CRC32C,None" gives CRC32C. With none known, the answer is "Reject" and the digest
            // stays off.
            for (const std::string& item : SplitList(value))
                if (item == "None" || item == "CRC32C") {
                    chosen = item;
                    break;
                }
            (key == "HeaderDigest" ? params_.headerDigest : params_.dataDigest) =
                chosen == "CRC32C";
            reply->keys.emplace_back(key, chosen);
        } else if (key == "MaxRecvDataSegmentLength") {
            // This is a declaration, not a negotiation: a good value caps what the target sends
            // and gets no answer.
            if (number(value, 512, kLargestDataSegment, &n))
                params_.maxSendData = n;
            else
                reply->keys.emplace_back(key, "Reject");
        } else if (key == "MaxBurstLength") {
            if (number(value, 512, kLargestDataSegment, &n)) {
                params_.maxBurst = std::min(n, kOurMaxBurst);
                reply->keys.emplace_back(key, std::to_string(params_.maxBurst));
            } else {
                reply->keys.emplace_back(key, "Reject");
            }
        } else if (key == "FirstBurstLength") {
            if (number(value, 512, kLargestDataSegment, &n)) {
                params_.firstBurst = std::min(n, kOurFirstBurst);
                reply->keys.emplace_back(key, std::to_string(params_.firstBurst));
            } else {
                reply->keys.emplace_back(key, "Reject");
            }
        } else if (key == "InitialR2T" || key == "DataPDUInOrder" ||
                   key == "DataSequenceInOrder") {
            // Either side's "Yes" settles these keys, so the target's "Yes" is the result whatever
            // the initiator said.
            reply->keys.emplace_back(key, IsBoolean(value) ? "Yes" : "Reject");
        } else if (key == "ImmediateData" || key == "IFMarker" || key == "OFMarker") {
            // Here either side's "No" settles it, so a valid value always ends as "No".
            reply->keys.emplace_back(key, IsBoolean(value) ? "No" : "Reject");
        } else if (key == "DefaultTime2Wait") {
            // The larger wait wins, with 2 as the target's own: "0" gives "2", "5" gives "5", and
            // "4000" is out of range and rejected.
            reply->keys.emplace_back(key, number(value, 0, 3600, &n)
                                              ? std::to_string(std::max<uint32_t>(n, 2))
                                              : "Reject");
        } else if (key == "DefaultTime2Retain" || key == "ErrorRecoveryLevel") {
            // The lower value wins and the target's is 0, so every value in range is answered with
            // 0.
            reply->keys.emplace_back(
                key, number(value, 0, key == "ErrorRecoveryLevel" ? 2 : 3600, &n) ? "0" : "Reject");
        } else if (key == "MaxOutstandingR2T" || key == "MaxConnections") {
            reply->keys.emplace_back(key, number(value, 1, 65535, &n) ? "1" : "Reject");
        } else if (key == "IFMarkInt" || key == "OFMarkInt") {
            reply->keys.emplace_back(key, "Irrelevant");
        } else if (key == "TargetPortalGroupTag" || key == "TargetAlias" ||
                   key == "TargetAddress") {
            continue; // declared by targets only; an initiator's is ignored
        } else {
            reply->keys.emplace_back(key, "NotUnderstood");
        }
    }
    // The target declares its own receive limit once per login, in the first operational request,
    // even if that brought no keys.
    if (!sentOurLimits_ && !security) {
        reply->keys.emplace_back("MaxRecvDataSegmentLength", std::to_string(kMaxRecvDataSegment));
        sentOurLimits_ = true;
    }
}

LoginReply LoginNegotiation::Step(const LoginRequest& request, const std::vector<KeyValue>& keys) {
    LoginReply reply;
    reply.csg = request.csg;
    // Drops the keys gathered so far, so that a failed login carries no half-finished answers.
    auto fail = [&](uint16_t status) {
        reply.status = status;
        reply.keys.clear();
        return reply;
    };
    // Stage 2 does not exist in iSCSI, and a request cannot already be in the full feature phase.
    // Once finished_ is set, every further request is refused.
    if (finished_ || request.csg == 2 || request.csg > kStageFullFeature ||
        request.csg == kStageFullFeature)
        return fail(kLoginInvalidRequest);
    if (request.tsih != 0)
        return fail(kLoginNoSession); // one connection per session: nothing to add to
    // The identity is fixed by the first request that passes; names in later requests are not
    // looked at again.
    if (!identified_) {
        if (uint16_t status = Identify(keys); status != kLoginSuccess)
            return fail(status);
        identified_ = true;
        if (!discovery_ && !sentGroupTag_) {
            reply.keys.emplace_back("TargetPortalGroupTag", std::to_string(kPortalGroupTag));
            sentGroupTag_ = true;
        }
    }
    bool security = request.csg == kStageSecurity;
    if (security) {
        if (uint16_t status = Security(keys, &reply); status != kLoginSuccess)
            return fail(status);
    } else if (AuthRequired() && auth_ != Auth::Done) {
        return fail(kLoginAuthFailed); // the security stage was skipped
    }
    // Runs before the transit decision, so the answers go out whether or not the stage changes.
    // Operational keys sent during the security stage are answered too.
    Operational(keys, security, &reply);
    if (!request.transit)
        return reply;
    // Transit when asked, once the security stage has what it needs.
    bool nsgValid = request.nsg > request.csg && request.nsg != 2 && request.nsg <= 3;
    // Stages only move forward: from 0 to 1 or 3, from 1 to 3.
    if (!nsgValid)
        return fail(kLoginInvalidRequest);
    if (security && auth_ != Auth::Done) {
        if (auth_ == Auth::NotStarted && !AuthRequired()) {
            auth_ = Auth::Done; // no AuthMethod offered and none required
        } else if (auth_ == Auth::NotStarted) {
            return fail(kLoginAuthFailed);
        } else {
            // The reply keeps its keys, such as a challenge just issued, but transit is not
            // granted, so the initiator must send another security request.
            return reply; // CHAP still under way: stay in the security stage
        }
    }
    reply.transit = true;
    reply.nsg = request.nsg;
    if (request.nsg == kStageFullFeature)
        finished_ = true;
    return reply;
}

} // namespace orvik::iscsi
