// Login negotiation without sockets: what a read-only target with one connection per
// session and no error recovery answers, and who it lets in.
#include "iscsi/Login.h"

#include <gtest/gtest.h>

namespace orvik::iscsi {
namespace {

// Yields 1, 2, 3 and so on, wrapping to 0 after 255, so the CHAP challenge is the same in each
// run.
void FixedRandom(uint8_t* out, size_t size) {
    for (size_t i = 0; i < size; i++)
        out[i] = static_cast<uint8_t>(i + 1);
}

// The credentials are filled in either way; needsChap alone differs between the two views. The
// empty allow list admits any initiator, as the successful logins with kNormal show.
PortalView View(bool chap) {
    TargetEntry t;
    t.slot = 2;
    t.name = "iqn.test:slot2";
    t.address = "127.0.0.1:3260";
    t.needsChap = chap;
    t.chap = {"alice", "twelve-chars-secret"};
    t.allow = {};
    return PortalView{{t}};
}

// Returns the first match, so a repeated key's later answer goes unseen. The placeholder makes a
// missing key show up readably in a failed comparison.
std::string Value(const LoginReply& reply, const std::string& key) {
    for (const KeyValue& kv : reply.keys)
        if (kv.first == key)
            return kv.second;
    return "(absent)";
}

// Without a SessionType key, the login is treated as a normal session.
const std::vector<KeyValue> kNormal = {{"InitiatorName", "iqn.test:me"},
                                       {"TargetName", "iqn.test:slot2"}};

TEST(LoginNegotiation, OperationalKeysAreAnsweredAsAReadOnlySingleConnectionTarget) {
    LoginNegotiation login(View(false), FixedRandom);
    std::vector<KeyValue> keys = kNormal;
    // MaxBurstLength appears twice, the second time with a value that is no number, to see that
    // the bad one does not end the login or disturb the limit.
    keys.insert(keys.end(), {{"HeaderDigest", "CRC32C,None"},
                             {"DataDigest", "None"},
                             {"ErrorRecoveryLevel", "2"},
                             {"MaxConnections", "4"},
                             {"InitialR2T", "No"},
                             {"ImmediateData", "Yes"},
                             {"MaxBurstLength", "16776192"},
                             {"FirstBurstLength", "1000"},
                             {"MaxRecvDataSegmentLength", "131072"},
                             {"DefaultTime2Wait", "0"},
                             {"MaxOutstandingR2T", "8"},
                             {"X-private", "1"},
                             {"MaxBurstLength", "many"}});
    // The values are the transit flag, the current stage, the next stage and the session handle,
    // where 0 asks for a new session. Starting in the operational stage is allowed because this
    // view needs no CHAP.
    LoginReply reply = login.Step({true, kStageOperational, kStageFullFeature, 0}, keys);
    ASSERT_EQ(reply.status, kLoginSuccess);
    EXPECT_TRUE(reply.transit);
    EXPECT_TRUE(login.Finished());
    // The initiator lists digests in order of preference, and the target takes the first one it
    // supports.
    EXPECT_EQ(Value(reply, "HeaderDigest"), "CRC32C");
    EXPECT_EQ(Value(reply, "DataDigest"), "None");
    // This and MaxConnections settle on the lower of the two sides' values: 2 against 0 gives 0,
    // and 4 against 1 gives 1.
    EXPECT_EQ(Value(reply, "ErrorRecoveryLevel"), "0");
    EXPECT_EQ(Value(reply, "MaxConnections"), "1");
    // InitialR2T is on if either side says Yes, whereas ImmediateData needs a Yes from both. The
    // target can therefore impose its own choice on both, against what was offered.
    EXPECT_EQ(Value(reply, "InitialR2T"), "Yes");
    EXPECT_EQ(Value(reply, "ImmediateData"), "No");
    EXPECT_EQ(Value(reply, "FirstBurstLength"), "1000");
    // The waiting time takes the higher value, so an offer of 0 is raised to 2.
    EXPECT_EQ(Value(reply, "DefaultTime2Wait"), "2");
    EXPECT_EQ(Value(reply, "MaxOutstandingR2T"), "1");
    EXPECT_EQ(Value(reply, "X-private"), "NotUnderstood");
    EXPECT_EQ(Value(reply, "TargetPortalGroupTag"), "1");
    // This key is declared by each side for itself and not negotiated. The target states its own
    // 65536, and the initiator's 131072 becomes the limit for what the target sends, checked
    // below.
    EXPECT_EQ(Value(reply, "MaxRecvDataSegmentLength"), "65536");
    EXPECT_TRUE(login.Params().headerDigest);
    EXPECT_EQ(login.Params().maxSendData, 131072u);
    EXPECT_EQ(login.Params().maxBurst, kOurMaxBurst);
}

TEST(LoginNegotiation, RefusalsCarryTheirStatus) {
    struct Case {
        const char* what;
        std::vector<KeyValue> keys;
        LoginRequest request;
        bool chap;
        uint16_t status;
    };
    // A request of {true, 0, 1, 0} moves from the security stage to the operational one. {true, 1,
    // 3, 0} begins after the stage in which CHAP would run, and a last value of 7 names an
    // existing session. In the mutual case, CHAP_I coming from the initiator asks the target to
    // prove itself, which is refused in the first step.
    const Case cases[] = {
        {"no initiator name", {{"TargetName", "iqn.test:slot2"}}, {true, 0, 1, 0}, false,
         kLoginMissingParameter},
        {"no target name", {{"InitiatorName", "iqn.test:me"}}, {true, 0, 1, 0}, false,
         kLoginMissingParameter},
        {"unknown target",
         {{"InitiatorName", "iqn.test:me"}, {"TargetName", "iqn.test:slot9"}},
         {true, 0, 1, 0}, false, kLoginNotFound},
        {"unknown session type",
         {{"InitiatorName", "iqn.test:me"}, {"SessionType", "Other"}}, {true, 0, 1, 0}, false,
         kLoginSessionTypeUnsupported},
        {"a second connection to a session", kNormal, {true, 0, 1, 7}, false, kLoginNoSession},
        {"CHAP needed, security stage skipped", kNormal, {true, 1, 3, 0}, true, kLoginAuthFailed},
        {"CHAP needed, only None offered",
         {{"InitiatorName", "iqn.test:me"}, {"TargetName", "iqn.test:slot2"},
          {"AuthMethod", "None"}},
         {true, 0, 1, 0}, true, kLoginAuthFailed},
        {"mutual CHAP asked",
         {{"InitiatorName", "iqn.test:me"}, {"TargetName", "iqn.test:slot2"},
          {"AuthMethod", "CHAP"}, {"CHAP_I", "1"}},
         {false, 0, 0, 0}, true, kLoginAuthFailed},
    };
    for (const Case& c : cases) {
        // A negotiation keeps the progress of one login, so each case gets a fresh one.
        LoginNegotiation login(View(c.chap), FixedRandom);
        EXPECT_EQ(login.Step(c.request, c.keys).status, c.status) << c.what;
    }
}

TEST(LoginNegotiation, AllowListAdmitsOnlyTheNamedInitiators) {
    PortalView view = View(false);
    // The list is filled in before the view is handed to either negotiation. Both logins then
    // differ in the initiator's name alone.
    view.targets[0].allow = {"iqn.test:friend"};
    LoginNegotiation stranger(view, FixedRandom);
    EXPECT_EQ(stranger.Step({true, 0, 1, 0}, kNormal).status, kLoginForbidden);
    LoginNegotiation friendly(view, FixedRandom);
    EXPECT_EQ(friendly
                  .Step({true, 0, 1, 0}, {{"InitiatorName", "iqn.test:friend"},
                                          {"TargetName", "iqn.test:slot2"}})
                  .status,
              kLoginSuccess);
}

// One-way CHAP: the challenge goes out, the right response passes, a wrong one fails.
TEST(LoginNegotiation, ChapChecksTheResponse) {
    // Both rounds run the same exchange and differ only in the secret behind the response, so a
    // refusal can come from nothing else.
    for (bool right : {true, false}) {
        LoginNegotiation login(View(true), FixedRandom);
        std::vector<KeyValue> first = kNormal;
        first.emplace_back("AuthMethod", "CHAP,None");
        // Without the transit flag the login stays in the security stage, where the next steps
        // carry the CHAP exchange.
        LoginReply a = login.Step({false, 0, 0, 0}, first);
        ASSERT_EQ(a.status, kLoginSuccess);
        EXPECT_EQ(Value(a, "AuthMethod"), "CHAP");
        // The initiator prefers algorithm 7, but the target has to pick 5, which is MD5.
        LoginReply b = login.Step({false, 0, 0, 0}, {{"CHAP_A", "7,5"}});
        ASSERT_EQ(Value(b, "CHAP_A"), "5");
        std::vector<uint8_t> challenge;
        // At most 64 bytes are accepted for the decoded challenge. It has to be the target's own,
        // as the digest covers the identifier, the secret and the challenge.
        ASSERT_TRUE(DecodeBinaryValue(Value(b, "CHAP_C"), 64, &challenge));
        uint8_t id = static_cast<uint8_t>(std::stoi(Value(b, "CHAP_I")));
        auto digest = ChapResponse(id, right ? "twelve-chars-secret" : "wrong-secret-here",
                                   challenge.data(), challenge.size());
        // The response goes out together with the request to leave the security stage. 16 is the
        // length of an MD5 digest.
        LoginReply c = login.Step({true, 0, 1, 0}, {{"CHAP_N", "alice"},
                                                   {"CHAP_R", HexValue(digest.data(), 16)}});
        EXPECT_EQ(c.status, right ? kLoginSuccess : kLoginAuthFailed);
        // A refused login must not move on to the next stage.
        EXPECT_EQ(c.transit, right);
    }
}

TEST(TextKeys, MalformedTextIsRefused) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The explicit lengths keep the embedded NULs, at which a plain literal would be cut: the
    // first text is 8 bytes long. Leading NULs are skipped, while a pair without '=', an empty key
    // or a space in a key is refused. The last two go over the limits on length, with a key of 64
    // characters and a value one byte longer than kMaxValue.
    const Case cases[] = {
        {std::string("A=1\0B=2\0", 8), true},
        {std::string("A=1", 3), true}, // the last pair's NUL may be missing
        {std::string("\0\0A=1\0", 6), true},
        {std::string("A\0", 2), false},
        {std::string("=1\0", 3), false},
        {std::string("A B=1\0", 6), false},
        {std::string(64, 'K') + "=1", false},
        {"A=" + std::string(kMaxValue + 1, 'v'), false},
    };
    for (const Case& c : cases) {
        std::vector<KeyValue> keys;
        std::string error;
        EXPECT_EQ(ParseTextKeys(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(),
                                &keys, &error),
                  c.ok)
            << c.text.substr(0, 20);
    }
}

} // namespace
} // namespace orvik::iscsi
