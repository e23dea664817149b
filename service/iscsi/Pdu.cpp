/*
 * Turns raw wire bytes into values and back: header limits, the key=value text of login and text
 * requests, binary and numeric values, and the CRC32C digest. The parsers refuse malformed or
 * over-limit input by answering false, and the functions keep no state between calls; the CRC
 * table is a compile-time constant.
 */
#include "Pdu.h"

#include "Base64.h"
#include "HexDigit.h"

#include <array>

namespace orvik::iscsi {

namespace {

constexpr uint32_t kCrc32cPolynomial = 0x82f63b78; // reflected Castagnoli polynomial

// Entry i is the CRC of the single byte i, worked out low bit first, so Crc32c needs one lookup
// per byte. For i = 128 seven plain shifts leave 1 and the eighth yields the polynomial itself.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 1) ? (c >> 1) ^ kCrc32cPolynomial : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

} // namespace

bool HeaderIsAcceptable(const Bhs& bhs, uint32_t maxData) {
    return bhs.DataLength() <= maxData;
}

uint32_t Crc32c(uint32_t crc, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    // The inversions on entry and exit cancel between chained calls, so the digest of one block
    // passed as crc for the next equals the digest of both joined.
    crc = ~crc;
    for (size_t i = 0; i < size; i++)
        crc = kCrcTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

bool ParseTextKeys(const uint8_t* data, size_t size, std::vector<KeyValue>* keys,
                   std::string* error) {
    keys->clear();
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && data[end] != 0)
            end++;
        if (end == at) { // an empty pair (padding, or a doubled NUL)
            at++;
            continue;
        }
        std::string pair(reinterpret_cast<const char*>(data + at), end - at);
        // Without a final NUL this steps to size + 1, which still ends the loop.
        at = end + 1;
        // The first '=' splits the pair, so a value may contain further ones, as base64 padding
        // does.
        size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            *error = "a key without '='";
            return false;
        }
        if (eq == 0 || eq > kMaxKeyName) {
            *error = "an empty or over-long key name";
            return false;
        }
        for (size_t i = 0; i < eq; i++) {
            char c = pair[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '+' || c == '@' || c == '_';
            if (!ok) {
                *error = "a key name with a character keys do not have";
                return false;
            }
        }
        if (pair.size() - eq - 1 > kMaxValue) {
            *error = "an over-long value";
            return false;
        }
        // Tested before the append: the 128th pair is taken and the 129th fails. On failure keys
        // still holds the pairs accepted so far.
        if (keys->size() >= kMaxKeys) {
            *error = "too many keys";
            return false;
        }
        keys->emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
    return true;
}

std::vector<uint8_t> FormatTextKeys(const std::vector<KeyValue>& keys) {
    std::vector<uint8_t> out;
    for (const KeyValue& kv : keys) {
        out.insert(out.end(), kv.first.begin(), kv.first.end());
        out.push_back('=');
        out.insert(out.end(), kv.second.begin(), kv.second.end());
        out.push_back(0);
    }
    return out;
}

bool DecodeBinaryValue(const std::string& text, size_t maxBytes, std::vector<uint8_t>* out) {
    out->clear();
    if (text.size() < 3 || text[0] != '0')
        return false;
    if (text[1] == 'x' || text[1] == 'X') {
        size_t digits = text.size() - 2;
        // The size limit is checked before any digit is decoded; "0x123" fails for its odd digit.
        if (digits % 2 != 0 || digits / 2 > maxBytes)
            return false;
        for (size_t i = 2; i < text.size(); i += 2) {
            int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            out->push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        return true;
    }
    if (text[1] != 'b' && text[1] != 'B')
        return false;
    return orvik::DecodeBase64(std::string_view(text).substr(2), maxBytes, out,
                               orvik::Base64Whitespace::Refuse) &&
           !out->empty();
}

std::string HexValue(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s = "0x";
    for (size_t i = 0; i < size; i++) {
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

bool ParseNumber(const std::string& text, uint32_t* value) {
    // Eighteen characters leave room for "0x" and 16 digits, leading zeros included.
    if (text.empty() || text.size() > 18)
        return false;
    uint64_t v = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (size_t i = 2; i < text.size(); i++) {
            int d = HexDigitValue(text[i]);
            if (d < 0)
                return false;
            v = v << 4 | static_cast<uint64_t>(d);
            if (v > 0xffffffffull)
                return false;
        }
    } else {
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
            // Checked after each digit, so v is at most 0xffffffff before the next multiplication
            // and cannot overflow 64 bits.
            if (v > 0xffffffffull)
                return false;
        }
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

} // namespace orvik::iscsi
