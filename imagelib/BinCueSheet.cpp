// The sheet of a BIN of a whole disc (see BinCueSheet.h).
#include "BinCueSheet.h"

#include <cstdio>

BinCueSheet::BinCueSheet(const std::string& binName, std::uint32_t sessions, std::uint32_t tracks)
    : text_("FILE \"" + binName + "\" BINARY\r\n"), nameSessions_(sessions > 1 || tracks > 1) {}

void BinCueSheet::Session(std::uint32_t session) {
    if (!nameSessions_)
        return;
    char line[32];
    std::snprintf(line, sizeof line, "REM SESSION %02u\r\n", session);
    text_ += line;
}

void BinCueSheet::AudioTrack(std::uint32_t number, std::uint32_t address) {
    Track(number, " AUDIO", address);
}

void BinCueSheet::DataTrack(std::uint32_t number, std::uint32_t mode, std::uint32_t address) {
    static const char* const kWords[] = {" MODE0/2352", " MODE1/2352", " MODE2/2352"};
    Track(number, mode < 3 ? kWords[mode] : "", address);
}

void BinCueSheet::Track(std::uint32_t number, const char* word, std::uint32_t address) {
    // Minute, second and frame of the address itself; minutes past 255 (a DVD's far sectors)
    // are written whole rather than cut to the byte of a drive's MSF field.
    char lines[96];
    std::snprintf(lines, sizeof lines, "   TRACK %02u%s\r\n      INDEX 01 %02u:%02u:%02u\r\n",
                  number, word, address / 4500, address / 75 % 60, address % 75);
    text_ += lines;
}
