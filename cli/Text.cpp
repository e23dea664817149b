// Text helpers of orvikctl (see Cli.h).
#include "Cli.h"

#include <cstdio>

namespace orvik::cli {

std::string HexDump(const std::uint8_t* data, std::size_t length) {
    std::string out;
    char cell[32];
    for (std::size_t line = 0; line < length; line += 16) {
        std::snprintf(cell, sizeof(cell), "%08zx ", line);
        out += cell;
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
        for (std::size_t i = line; i < line + 16 && i < length; i++)
            out += data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '.';
        out += "|\n";
    }
    return out;
}

std::string JsonString(const char* text) {
    std::string out = "\"";
    char cell[8];
    for (const char* p = text; *p != '\0'; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(cell, sizeof(cell), "\\u%04x", c);
            out += cell;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

} // namespace orvik::cli
