/*
 * Picks quoted strings, words, numbers and lines out of text in memory. The functions with a pos
 * use it as a cursor and move it past what they took, so calls can follow one another on the same
 * text. The number parsers instead take a whole string and refuse it if anything follows the
 * digits. NextLine is bounded by a length; the others rely on a terminating zero.
 */
#include "TextScan.h"

#include "HexDigit.h"

namespace {

bool IsWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The common front of both number forms: an optional '-', then spaces and
// tabs. Returns the index of the first character after them.
std::size_t NumberStart(const char* text, bool& negative) {
    std::size_t pos = 0;
    // The sign must be the very first character: "- 12" is taken, while " -12" is refused at the
    // '-'.
    negative = text[0] == '-';
    if (negative)
        pos = 1;
    SkipSpaces(text, pos);
    return pos;
}

} // namespace

void SkipSpaces(const char* text, std::size_t& pos) {
    if (text == nullptr)
        return;
    while (text[pos] == ' ' || text[pos] == '\t')
        ++pos;
}

bool ReadQuoted(const char* text, char* out, std::size_t outSize, std::size_t& pos) {
    if (text == nullptr || out == nullptr || outSize == 0)
        return false;
    out[0] = 0;
    char quote = text[pos];
    if (quote != '"' && quote != '\'')
        return false;
    std::size_t at = pos + 1;
    std::size_t length = 0;
    for (;;) {
        char c = text[at];
        if (c == 0)
            break;
        ++at;
        if (c == quote) {
            out[length] = 0;
            pos = at;
            return true;
        }
        // The character after a backslash is taken as it is, so an escaped quote does not close
        // the string and \n gives the letter n.
        if (c == '\\') {
            c = text[at];
            if (c == 0)
                break;
            ++at;
        }
        // One place is kept for the terminator: an outSize of 4 holds three characters. On
        // overflow pos stays at the opening quote.
        if (length + 1 >= outSize) {
            out[0] = 0;
            return false;
        }
        out[length++] = c;
    }
    // The text ended before the closing quote: keep what was read.
    out[length] = 0;
    pos = at;
    return false;
}

bool ReadWord(const char* text, char* out, std::size_t outSize, std::size_t& pos) {
    if (text == nullptr || out == nullptr || outSize == 0)
        return false;
    std::size_t length = 0;
    while (IsWordChar(text[pos + length]))
        ++length;
    // A length of 0 is a success with an empty word and an unmoved pos, so a loop over words must
    // watch for it.
    if (length >= outSize) {
        out[0] = 0;
        return false;
    }
    for (std::size_t i = 0; i < length; ++i)
        out[i] = text[pos + i];
    out[length] = 0;
    pos += length;
    return true;
}

bool ParseHex(const char* text, std::uint32_t& value) {
    if (text == nullptr)
        return false;
    bool negative = false;
    std::size_t pos = NumberStart(text, negative);
    if (text[pos] != '0' || (text[pos + 1] != 'x' && text[pos + 1] != 'X'))
        return false;
    std::uint64_t v = 0;
    for (pos += 2; text[pos] != 0; ++pos) {
        int digit = HexDigitValue(text[pos]);
        if (digit < 0)
            return false;
        v = v * 16 + static_cast<unsigned>(digit);
        // Checked after every digit, so v cannot outgrow 64 bits however long the text is.
        if (v > UINT32_MAX)
            return false;
    }
    auto result = static_cast<std::uint32_t>(v);
    // The negation wraps in 32 bits: "-0x1" gives 0xFFFFFFFF.
    value = negative ? 0u - result : result;
    return true;
}

bool ParseDecimal(const char* text, std::int32_t& value) {
    if (text == nullptr)
        return false;
    bool negative = false;
    std::size_t pos = NumberStart(text, negative);
    // The negative side reaches one further, so "-2147483648" is accepted.
    const std::uint64_t limit = negative ? std::uint64_t{INT32_MAX} + 1 : INT32_MAX;
    std::uint64_t v = 0;
    for (; text[pos] != 0; ++pos) {
        char c = text[pos];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > limit)
            return false;
    }
    // Negated in 64 bits, as 2147483648 does not fit the result type.
    auto signedValue = static_cast<std::int64_t>(v);
    value = static_cast<std::int32_t>(negative ? -signedValue : signedValue);
    return true;
}

bool NextLine(const char* text, std::size_t length, std::size_t& pos, std::size_t& lineLength) {
    if (text == nullptr || pos >= length)
        return false;
    std::size_t end = pos;
    while (end < length && text[end] != '\r' && text[end] != '\n')
        ++end;
    lineLength = end - pos;
    // For "a\r\nb" the first call gives length 1 and moves pos to 3, past both break characters.
    // The line begins at the pos passed in, so the caller must keep that value.
    if (end < length && text[end] == '\r' && end + 1 < length && text[end + 1] == '\n')
        ++end;
    pos = end < length ? end + 1 : end;
    return true;
}
