// Argument parsers of orvikctl (see Cli.h).
#include "Cli.h"

#include "HexDigit.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace orvik::cli {

// The number is built in v and stored through value only after the last character, so a failed
// parse leaves the caller's variable as it was.
bool ParseUnsigned(const char* text, std::uint64_t max, std::uint64_t* value) {
    if (text == nullptr || text[0] == '\0')
        return false;
    std::uint64_t v = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        // Tested before the multiplication, so that v * 10 + digit neither passes max nor wraps.
        // With max 99, the text "99" is accepted because 9 is not above (99 - 9) / 10 = 9; in
        // "100" the last digit finds v = 10 above 9 and is refused.
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

bool ParseLetter(const char* text, char* letter) {
    if (text == nullptr || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    if (text[1] != '\0' && !(text[1] == ':' && text[2] == '\0'))
        return false;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    // isalpha and toupper follow the current locale, which may know letters beyond ASCII; this
    // test keeps the result within A to Z.
    if (c < 'A' || c > 'Z')
        return false;
    *letter = c;
    return true;
}

bool ParseDriveArg(const char* text, DriveArg* drive) {
    if (text == nullptr)
        return false;
    char letter = 0;
    // No text passes both parsers: a letter must come first here, while an id consists of digits
    // throughout.
    if (ParseLetter(text, &letter)) {
        *drive = DriveArg{true, 0, letter};
        return true;
    }
    std::uint64_t id = 0;
    if (!ParseUnsigned(text, 0xFFFFFFFFu, &id))
        return false;
    *drive = DriveArg{false, static_cast<std::uint32_t>(id), 0};
    return true;
}

bool ParseOnOff(const char* text, bool* on) {
    if (text == nullptr)
        return false;
    if (strcasecmp(text, "on") == 0) {
        *on = true;
        return true;
    }
    if (strcasecmp(text, "off") == 0) {
        *on = false;
        return true;
    }
    return false;
}

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == ',';
}

} // namespace

// The variable high is the state between digits: -1 at a byte boundary, otherwise the digit
// waiting for its partner. On failure cdb may already hold some bytes, but length is set only on
// success.
bool ParseCdbHex(const char* const* parts, std::size_t count, std::uint8_t* cdb,
                 std::size_t* length, std::string* error) {
    std::size_t n = 0;
    int high = -1; // the first digit of a byte in progress
    for (std::size_t i = 0; i < count; i++) {
        const char* p = parts[i];
        while (*p != '\0') {
            if (IsBlank(*p)) {
                if (high >= 0) {
                    *error = "a CDB byte has one hex digit only";
                    return false;
                }
                p++;
                continue;
            }
            if (high < 0 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
                p += 2;
                continue;
            }
            const int v = HexDigitValue(*p);
            if (v < 0) {
                *error = std::string("'") + *p + "' is not a hex digit";
                return false;
            }
            p++;
            if (high < 0) {
                high = v;
                continue;
            }
            if (n == kCdbMax) {
                *error = "a CDB is at most 16 bytes";
                return false;
            }
            cdb[n++] = static_cast<std::uint8_t>(high << 4 | v);
            high = -1;
        }
        // A byte must end in the argument it began in: the parts "2" and "8" are refused, not
        // joined to 28.
        if (high >= 0) {
            *error = "a CDB byte has one hex digit only";
            return false;
        }
    }
    if (n < kCdbMin) {
        *error = "a CDB is at least 6 bytes";
        return false;
    }
    *length = n;
    return true;
}

} // namespace orvik::cli
