// DES against published known-answer vectors, and the password rule.
#include "disccore/Des.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// Checks a block cipher and the rule that turns a password into its 8-byte key, working on raw
// bytes throughout. FromHex turns hex text into an 8-byte block; Bytes8 wraps the array so that it
// can be returned by value. A cipher test first fills a DesSchedule with DesSetupKey, then passes
// that one schedule to both DesEncipher and DesDecipher, which overwrite the data in place. The
// password tests compare key bytes directly through KeyOf and SameKey, without running the cipher.
struct Bytes8 {
    std::uint8_t b[8];
};

// Reads two digits per byte, first pair into b[0], so the text must hold at least 16 hex digits; a
// shorter string would be read past its end.
Bytes8 FromHex(const char* hex) {
    Bytes8 out{};
    for (int i = 0; i < 8; ++i)
        out.b[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return out;
}

struct DesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS 81 / NIST SP 800-17 variable-text, variable-key and permutation
// tests, and the classic S-box coverage set.
constexpr DesVector kVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
    {"3000000000000000", "1000000000000001", "958E6E627A05557B"},
    {"1111111111111111", "1111111111111111", "F40379AB9E0EC533"},
    {"0123456789ABCDEF", "1111111111111111", "17668DFC7292532D"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
};

TEST(Des, KnownAnswersBothDirections) {
    for (const DesVector& v : kVectors) {
        SCOPED_TRACE(v.key);
        DesSchedule schedule;
        // The temporary from FromHex dies at the end of this statement, so the schedule must hold
        // all it needs by then.
        DesSetupKey(FromHex(v.key).b, &schedule);
        Bytes8 block = FromHex(v.plain);
        DesEncipher(&schedule, block.b, 1);
        EXPECT_EQ(0, std::memcmp(block.b, FromHex(v.cipher).b, 8));
        DesDecipher(&schedule, block.b, 1);
        EXPECT_EQ(0, std::memcmp(block.b, FromHex(v.plain).b, 8));
    }
}

TEST(Des, ParityBitsOfTheKeyAreIgnored) {
    Bytes8 key = FromHex("133457799BBCDFF1");
    DesSchedule a;
    DesSetupKey(key.b, &a);
    // Flips the lowest bit of each byte, for example 0x13 becomes 0x12; DES leaves these eight
    // bits out of its 56-bit key.
    for (auto& byte : key.b)
        byte ^= 1;
    DesSchedule b;
    DesSetupKey(key.b, &b);
    // Both schedules start uninitialised, so a whole-struct compare also relies on DesSetupKey
    // writing every byte.
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
}

TEST(Des, ScheduleHalvesHoldSubkeysInOppositeOrders) {
    DesSchedule s;
    DesSetupKey(FromHex("0123456789ABCDEF").b, &s);
    for (int round = 0; round < 16; ++round) {
        // Each round owns two words. Round 0 in words 0 and 1 must reappear in words 62 and 63,
        // and round 15 in words 30 and 31 must reappear in words 32 and 33.
        EXPECT_EQ(s.words[2 * round], s.words[32 + 2 * (15 - round)]);
        EXPECT_EQ(s.words[2 * round + 1], s.words[33 + 2 * (15 - round)]);
    }
}

// Many blocks in one call, unaligned, each enciphered on its own (ECB), and
// a 13-byte record has only its first block enciphered.
TEST(Des, RunsOfBlocksAreIndependentAndInPlace) {
    DesSchedule s;
    DesSetupKey(FromHex("0123456789ABCDEF").b, &s);
    std::uint8_t buffer[1 + 5 * 8] = {};
    std::uint8_t* data = buffer + 1; // deliberately unaligned
    for (int i = 0; i < 5; ++i)
        std::memcpy(data + 8 * i, FromHex("4E6F772069732074").b, 8);
    DesEncipher(&s, data, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(0, std::memcmp(data + 8 * i, FromHex("3FA40E8A984D4815").b, 8)) << i;

    std::uint8_t record[13];
    for (int i = 0; i < 13; ++i)
        record[i] = static_cast<std::uint8_t>(i);
    std::uint8_t original[13];
    std::memcpy(original, record, 13);
    // The count is in blocks, not bytes: 13 / 8 gives 1, so bytes 8 to 12 must stay as they were.
    DesEncipher(&s, record, sizeof record / 8);
    EXPECT_NE(0, std::memcmp(record, original, 8));
    EXPECT_EQ(0, std::memcmp(record + 8, original + 8, 5));
    // A count of zero must change nothing; otherwise the single decipher below could not bring the
    // original record back.
    DesEncipher(&s, record, 0);
    DesDecipher(&s, record, sizeof record / 8);
    EXPECT_EQ(0, std::memcmp(record, original, 13));
}

TEST(Des, EncipherThenDecipherRestoresRandomData) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        std::uint8_t key[8];
        std::uint8_t data[64];
        for (auto& k : key)
            k = static_cast<std::uint8_t>(rng());
        for (auto& d : data)
            d = static_cast<std::uint8_t>(rng());
        std::uint8_t copy[64];
        std::memcpy(copy, data, sizeof data);
        DesSchedule s;
        DesSetupKey(key, &s);
        DesEncipher(&s, data, 8);
        // Without this check a cipher that did nothing would pass the round trip.
        EXPECT_NE(0, std::memcmp(copy, data, sizeof data));
        DesDecipher(&s, data, 8);
        EXPECT_EQ(0, std::memcmp(copy, data, sizeof data));
    }
}

TEST(Des, WrongKeyGivesWrongBytes) {
    std::uint8_t right[8];
    std::uint8_t wrong[8];
    DesKeyFromPassword("secret", right);
    // 't' is 0x74 and 'T' is 0x54, so the keys differ in bit 0x20. A difference in the lowest bit
    // alone would be ignored by DES and both schedules would match.
    DesKeyFromPassword("secreT", wrong);
    DesSchedule rs;
    DesSchedule ws;
    DesSetupKey(right, &rs);
    DesSetupKey(wrong, &ws);
    std::uint8_t data[16] = "UIF record data";
    std::uint8_t copy[16];
    std::memcpy(copy, data, sizeof data);
    DesEncipher(&rs, data, 2);
    DesDecipher(&ws, data, 2);
    EXPECT_NE(0, std::memcmp(copy, data, sizeof data));
}

Bytes8 KeyOf(const char* password) {
    Bytes8 key;
    // The filler exposes key bytes that DesKeyFromPassword fails to write: "abc" must still give
    // five zero bytes after its letters.
    std::memset(key.b, 0xAA, sizeof key.b);
    DesKeyFromPassword(password, key.b);
    return key;
}

bool SameKey(const char* a, const char* b) {
    return std::memcmp(KeyOf(a).b, KeyOf(b).b, 8) == 0;
}

TEST(DesPassword, ShortPasswordIsItsOwnBytes) {
    EXPECT_EQ(0, std::memcmp(KeyOf("").b, "\0\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(0, std::memcmp(KeyOf(nullptr).b, "\0\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(0, std::memcmp(KeyOf("abc").b, "abc\0\0\0\0\0", 8));
    EXPECT_EQ(0, std::memcmp(KeyOf("12345678").b, "12345678", 8));
    // High bytes are taken as they are, without sign extension.
    EXPECT_EQ(0, std::memcmp(KeyOf("\xE9t\xE9").b, "\xE9t\xE9\0\0\0\0\0", 8));
}

// The key is the sum of the password's 8-byte groups, a short last group being filled with zeros.
// In the second case 0xff + 0x01 leaves 0x00 and carries 1, turning the next 'A' into 'B'. The
// literal is split after "\xff" because 'A' is a hex digit and would be taken into the escape.
TEST(DesPassword, GroupsAreAddedLittleEndianWithCarries) {
    // "\xff" x8 + "\x01" = 2^64 - 1 + 1 = 0 mod 2^64.
    EXPECT_EQ(0,
              std::memcmp(KeyOf("\xff\xff\xff\xff\xff\xff\xff\xff\x01").b, "\0\0\0\0\0\0\0\0", 8));
    // 0xff + 0x01 in the lowest byte carries into the next.
    EXPECT_EQ(0, std::memcmp(KeyOf("\xff"
                                   "AAAAAAA"
                                   "\x01")
                                 .b,
                             "\0"
                             "BAAAAAA",
                             8));
}

TEST(DesPassword, EquivalentPasswordsGiveTheSameKey) {
    const char* prefix = "0123456789abcdefghijklmnopqrstuv"; // 32 bytes
    // Only the first 32 bytes count, so whatever follows them cannot alter the key.
    EXPECT_TRUE(SameKey(prefix, "0123456789abcdefghijklmnopqrstuvEXTRA"));
    EXPECT_TRUE(SameKey("AAAAAAAABBBBBBBB", "BBBBBBBBAAAAAAAA"));
    EXPECT_TRUE(SameKey("AAAAAAAABBBBBBBBCCCCCCCCDDDDDDDD", "DDDDDDDDCCCCCCCCBBBBBBBBAAAAAAAA"));
    // Different groups with the same sum modulo 2^64.
    EXPECT_TRUE(SameKey("AAAAAAAACCCCCCCC", "BBBBBBBBBBBBBBBB"));
    // 'A' + 'C' is 0x41 + 0x43 = 0x84 in each byte with no carry, so one group of 0x84 bytes gives
    // the same key as the two groups.
    EXPECT_TRUE(SameKey("AAAAAAAACCCCCCCC", "\x84\x84\x84\x84\x84\x84\x84\x84"));
    EXPECT_FALSE(SameKey("password", "Password"));
    EXPECT_FALSE(SameKey("AAAAAAAABBBBBBBB", "AAAAAAAABBBBBBBC"));
}

} // namespace
