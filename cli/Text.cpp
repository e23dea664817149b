// Text helpers of orvikctl (see Cli.h).
#include "Cli.h"

#include <cstdio>

namespace orvik::cli {

// Hands the code back so that a caller can print and leave in one statement. Stdout stays free for
// results.
int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "orvikctl: %s\n", message.c_str());
    return code;
}

int Usage(const char* command, const std::string& what) {
    std::fprintf(stderr, "orvikctl %s: %s (try 'orvikctl %s --help')\n", command, what.c_str(),
                 command);
    return kExitUsage;
}

// Each line covers 16 bytes: offset, hex cells, then the characters. Empty input gives an empty
// string.
std::string HexDump(const std::uint8_t* data, std::size_t length) {
    std::string out;
    char cell[32];
    for (std::size_t line = 0; line < length; line += 16) {
        std::snprintf(cell, sizeof(cell), "%08zx ", line);
        out += cell;
        // Runs over all 16 cells even past the end, where three blanks stand in, so the last
        // line's text column stays aligned.
        for (std::size_t i = line; i < line + 16; i++) {
            if (i % 8 == 0)
                out += ' ';
            if (i < length) {
                std::snprintf(cell, sizeof(cell), "%02x ", data[i]);
                out += cell;
            } else {
                out += "   ";
            }
        }
        out += " |";
        // Bytes 41 00 7a show as "A.z".
        for (std::size_t i = line; i < line + 16 && i < length; i++)
            out += data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '.';
        out += "|\n";
    }
    return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when it is not one.
std::size_t Utf8Length(const unsigned char* p) {
    const unsigned char c = p[0];
    std::size_t n;
    std::uint32_t min;
    if (c < 0x80)
        return 1;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // Keeps the lead byte's payload bits. For e2 82 ac the mask is 0x0f and value goes 0x2, 0x82,
    // 0x20ac.
    std::uint32_t value = c & (0x7f >> n);
    for (std::size_t i = 1; i < n; i++) {
        if ((p[i] & 0xc0) != 0x80) // the NUL at the end stops here too
            return 0;
        value = value << 6 | (p[i] & 0x3f);
    }
    // Rejects overlong forms such as e0 80 80, values past the Unicode range, and surrogates.
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return n;
}

} // namespace

std::string JsonString(const char* text) {
    std::string out = "\"";
    char cell[8];
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != '\0') {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            p++;
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(cell, sizeof(cell), "\\u%04x", c);
            out += cell;
            p++;
        } else if (std::size_t n = Utf8Length(p); n > 0) {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        } else {
            out += "\\ufffd"; // a byte that is not UTF-8: JSON text must be
            // Skips one byte only, so decoding picks up again at the next valid character.
            p++;
        }
    }
    out += '"';
    return out;
}

} // namespace orvik::cli
