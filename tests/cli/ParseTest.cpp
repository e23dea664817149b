// The argument parsers and text helpers of orvikctl, without a service.
#include "Cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::cli {
namespace {

// Calls the parsers and text formatters of orvikctl directly, with no program started. The parsers
// return false on bad text and hand back their value through a pointer; ParseCdbHex also fills an
// error string, which the table matches by a fragment. Refused inputs stand beside accepted ones,
// so a parser that grows more lenient fails here.
struct CdbCase {
    std::vector<const char*> parts;
    bool ok;
    std::vector<std::uint8_t> bytes; // when ok
    const char* error;               // a piece of the error text when not ok
};

TEST(ParseCdbHex, AcceptsBytesSpreadOverArgumentsAndRefusesEverythingElse) {
    // Digits must pair up inside one argument. "12", "0", "000", "2400" hold ten digits, an even
    // number, yet the lone "0" is refused rather than joined to its neighbour. The last row holds
    // 17 bytes, one more than allowed.
    const CdbCase cases[] = {
        {{"12", "00", "00", "00", "24", "00"}, true, {0x12, 0, 0, 0, 0x24, 0}, nullptr},
        {{"120000002400"}, true, {0x12, 0, 0, 0, 0x24, 0}, nullptr},
        {{"28 00 00 00 00 10", "00 00 01 00"}, true, {0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0}, nullptr},
        {{"0x1b", "0X00", "00", "00", "0x02", "00"}, true, {0x1b, 0, 0, 0, 2, 0}, nullptr},
        {{"A8000000", "0000000000010000"}, true, {0xa8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, nullptr},
        {{"1"}, false, {}, "one hex digit"},
        {{"12 0 00 00 24 00"}, false, {}, "one hex digit"},
        {{"12", "0", "000", "2400"}, false, {}, "one hex digit"},
        {{"zz0000002400"}, false, {}, "'z' is not a hex digit"},
        {{"12-00-00-00-24-00"}, false, {}, "'-' is not a hex digit"},
        {{"1200"}, false, {}, "at least 6"},
        {{""}, false, {}, "at least 6"},
        {{"00112233445566778899aabbccddeeff00"}, false, {}, "at most 16"},
    };
    for (const CdbCase& c : cases) {
        std::uint8_t cdb[kCdbMax] = {};
        std::size_t length = 0;
        std::string error;
        const bool ok = ParseCdbHex(c.parts.data(), c.parts.size(), cdb, &length, &error);
        SCOPED_TRACE(c.parts.front());
        // A wrong verdict ends the test here, because c.error is null in the rows that should pass
        // and could not be searched for.
        ASSERT_EQ(ok, c.ok) << error;
        if (ok) {
            EXPECT_EQ(std::vector<std::uint8_t>(cdb, cdb + length), c.bytes);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(ParseDriveArg, DecimalIdsAndLetters) {
    DriveArg d;
    ASSERT_TRUE(ParseDriveArg("7", &d));
    EXPECT_FALSE(d.byLetter);
    EXPECT_EQ(d.id, 7u);
    // The largest 32-bit id. The refused list below holds the next number, 4294967296, which must
    // not wrap to drive 0.
    ASSERT_TRUE(ParseDriveArg("4294967295", &d));
    EXPECT_EQ(d.id, 4294967295u);
    for (const char* text : {"E:", "e:", "e"}) {
        ASSERT_TRUE(ParseDriveArg(text, &d)) << text;
        EXPECT_TRUE(d.byLetter);
        EXPECT_EQ(d.letter, 'E');
    }
    for (const char* text : {"", "4294967296", "-1", "+3", "0x1F", "E:\\", "EE", "1:", ":", "3 "})
        EXPECT_FALSE(ParseDriveArg(text, &d)) << '"' << text << '"';
}

TEST(ParseLetter, OneLetterWithOptionalColon) {
    char letter = 0;
    ASSERT_TRUE(ParseLetter("f", &letter));
    EXPECT_EQ(letter, 'F');
    ASSERT_TRUE(ParseLetter("Z:", &letter));
    EXPECT_EQ(letter, 'Z');
    // The last text is one letter to a reader but two bytes in UTF-8, neither of them an ASCII
    // letter.
    for (const char* text : {"", "5", "FF", "F::", "\xc3\x84"})
        EXPECT_FALSE(ParseLetter(text, &letter)) << text;
}

TEST(ParseUnsigned, LimitsAndDigitsOnly) {
    std::uint64_t v = 0;
    EXPECT_TRUE(ParseUnsigned("15", 15, &v));
    EXPECT_EQ(v, 15u);
    EXPECT_TRUE(ParseUnsigned("0", 15, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(ParseUnsigned("16", 15, &v));
    // This is 2^64, so overflow must be noticed while the digits are read: a value wrapped to 0
    // would pass the limit check.
    EXPECT_FALSE(ParseUnsigned("18446744073709551616", UINT64_MAX, &v));
    EXPECT_TRUE(ParseUnsigned("18446744073709551615", UINT64_MAX, &v));
    for (const char* text : {"", " 1", "1 ", "-0", "1e3", "0x10"})
        EXPECT_FALSE(ParseUnsigned(text, 1000, &v)) << text;
}

TEST(ParseOnOff, BothWordsInAnyCase) {
    bool on = false;
    EXPECT_TRUE(ParseOnOff("ON", &on));
    EXPECT_TRUE(on);
    EXPECT_TRUE(ParseOnOff("off", &on));
    EXPECT_FALSE(on);
    EXPECT_FALSE(ParseOnOff("1", &on));
    EXPECT_FALSE(ParseOnOff("yes", &on));
}

TEST(HexDump, OffsetBytesAndPrintableText) {
    // Eighteen bytes fill one row of 16 and leave two, so the second row starts at offset 0x10 and
    // pads its hex columns to keep the text aligned. 0x7f, 0x80 and 0xff show as dots.
    const std::uint8_t data[18] = {'O',  'r', 'v', 'i', 'k', 0,   1,   0x7f, 0x80,
                                   0xff, 'a', 'b', 'c', 'd', 'e', 'f', 'g',  'h'};
    EXPECT_EQ(HexDump(data, sizeof(data)),
              "00000000  4f 72 76 69 6b 00 01 7f  80 ff 61 62 63 64 65 66  |Orvik.....abcdef|\n"
              "00000010  67 68                                             |gh|\n");
    EXPECT_EQ(HexDump(data, 0), "");
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(JsonString("/a \"b\"\\c\n\t\x01"), "\"/a \\\"b\\\"\\\\c\\u000a\\u0009\\u0001\"");
    EXPECT_EQ(JsonString("d\xc3\xa9j\xc3\xa0 \xf0\x9f\x92\xbf"),
              "\"d\xc3\xa9j\xc3\xa0 \xf0\x9f\x92\xbf\"");
    // Bytes that are not UTF-8: a Latin-1 name, a cut sequence, an overlong form, a
    // surrogate.
    EXPECT_EQ(JsonString("caf\xe9.iso"), "\"caf\\ufffd.iso\"");
    // Each byte of a broken sequence is replaced on its own, so the two bytes left of a three-byte
    // form give two marks.
    EXPECT_EQ(JsonString("a\xe2\x82"), "\"a\\ufffd\\ufffd\"");
    EXPECT_EQ(JsonString("\xc0\xaf"), "\"\\ufffd\\ufffd\"");
    EXPECT_EQ(JsonString("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
}

} // namespace
} // namespace orvik::cli
