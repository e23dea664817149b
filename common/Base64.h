// Base64 decoding (the standard alphabet, '=' padding), written once for the property
// lists of DMG images and the binary values of iSCSI login text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvik {

// Whether spaces, tabs and line ends between characters are skipped (property lists wrap
// their data in lines) or make the text invalid (a login value is one token).
enum class Base64Whitespace { Skip, Refuse };

// Decodes text into out (cleared first), at most limit bytes. False on a character
// outside the alphabet, '=' anywhere but at the end, a last group of a single character,
// padding that does not complete its group, or more than limit bytes.
[[nodiscard]] inline bool DecodeBase64(std::string_view text, std::size_t limit,
                                       std::vector<std::uint8_t>* out,
                                       Base64Whitespace whitespace = Base64Whitespace::Skip) {
    auto value = [](char c) {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    out->clear();
    std::uint32_t bits = 0;
    int count = 0;
    int padding = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (whitespace == Base64Whitespace::Refuse)
                return false;
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = value(c);
        if (v < 0 || padding != 0)
            return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            if (out->size() + 3 > limit)
                return false;
            out->push_back(static_cast<std::uint8_t>(bits >> 16));
            out->push_back(static_cast<std::uint8_t>(bits >> 8));
            out->push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // The last group: 2 or 3 characters carry 1 or 2 bytes.
    if (count == 1 || padding > 2 || (padding != 0 && count + padding != 4))
        return false;
    if (count >= 2) {
        if (out->size() + static_cast<std::size_t>(count - 1) > limit)
            return false;
        bits <<= 6 * (4 - count);
        out->push_back(static_cast<std::uint8_t>(bits >> 16));
        if (count == 3)
            out->push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return true;
}

} // namespace orvik
