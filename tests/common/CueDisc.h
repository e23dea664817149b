// CUE/BIN discs built by the tests: a MODE1/2352 data track written from an ISO image by
// the library's BIN writer, audio tracks of known PCM bytes with INDEX 00 pregaps, and the
// sheet that describes them. For test targets that link the image library.
#pragma once

#include "OrvikBINFile.h"
#include "disccore/CdAddress.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cue_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const Bytes& bytes, bool append = false) {
    std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc))
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
    WriteAll(path, Bytes(text.begin(), text.end()));
}

// "mm:ss:ff" of a frame count.
inline std::string Msf(std::uint32_t frames) {
    char text[16];
    std::snprintf(text, sizeof(text), "%02u:%02u:%02u", frames / 4500, frames / 75 % 60,
                  frames % 75);
    return text;
}

// Writes the sectors of iso (whose system area is zero, as xorriso writes it) as a raw
// MODE1/2352 file: a zero file of the right size with a descriptor probe at sector 16 is
// opened by the BIN writer, which takes it for mode 1; the image is written through it and
// its close gives every sector sync, address, mode and error codes. Answers the sectors.
inline std::uint32_t WriteMode1Bin(const Bytes& iso, const std::string& bin) {
    const auto sectors = static_cast<std::uint32_t>(iso.size() / 2048);
    Bytes raw(std::size_t{sectors} * kCdRawSectorSize, 0);
    const std::uint8_t probe[7] = {1, 'C', 'D', '0', '0', '1', 1};
    std::copy(probe, probe + 7, raw.begin() + 16 * kCdRawSectorSize + 16);
    WriteAll(bin, raw);
    OrvikBINFile writer;
    if (!writer.Open(bin.c_str(), "rb+") || writer.DataOffset != kBinMode1DataOffset)
        return 0;
    if (writer.Write(iso.data(), static_cast<std::uint32_t>(iso.size())) != iso.size())
        return 0;
    writer.Close();
    return sectors;
}

// PCM bytes that tell the track, the sector and the byte apart.
inline Bytes Pcm(std::uint32_t seed, std::uint32_t sectors) {
    Bytes b(std::size_t{sectors} * kCdRawSectorSize);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + seed * 31 + i / kCdRawSectorSize);
    return b;
}

// A mixed-mode disc in one data file: track 1 MODE1/2352 from an ISO at 00:00:00, then
// audio tracks, each with a pregap (INDEX 00) before its INDEX 01. Positions count sectors
// of the data file.
struct AudioTrack {
    std::uint32_t Pregap;
    std::uint32_t Length; // from INDEX 01 to the next track's INDEX 00 (or the end)
    Bytes PregapPcm;
    Bytes Pcm;
    std::uint32_t Index0; // where its pregap begins
    std::uint32_t Index1;
};

struct MixedDisc {
    std::string Bin;
    std::string Cue;
    std::uint32_t DataSectors = 0;
    std::vector<AudioTrack> Audio;
    std::uint32_t TotalSectors = 0;
};

// Builds the disc next to cuePath (the data file is <cue without .cue>.bin); empty Bin on
// failure. lineEnd ends every line of the sheet.
inline MixedDisc MakeMixedDisc(const Bytes& iso, const std::string& cuePath,
                               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& audio,
                               const std::string& lineEnd = "\r\n") {
    MixedDisc d;
    d.Cue = cuePath;
    d.Bin = cuePath.substr(0, cuePath.size() - 4) + ".bin";
    d.DataSectors = WriteMode1Bin(iso, d.Bin);
    if (d.DataSectors == 0) {
        d.Bin.clear();
        return d;
    }
    const std::string name = d.Bin.substr(d.Bin.rfind('/') + 1);
    std::string sheet = "FILE \"" + name + "\" BINARY" + lineEnd + "  TRACK 01 MODE1/2352" +
                        lineEnd + "    INDEX 01 00:00:00" + lineEnd;
    std::uint32_t at = d.DataSectors;
    std::uint32_t number = 2;
    for (auto [pregap, length] : audio) {
        AudioTrack t{pregap, length,     Pcm(100 + number, pregap), Pcm(number, length),
                     at,     at + pregap};
        char head[32];
        std::snprintf(head, sizeof(head), "  TRACK %02u AUDIO", number++);
        sheet += head + lineEnd;
        if (pregap != 0)
            sheet += "    INDEX 00 " + Msf(t.Index0) + lineEnd;
        sheet += "    INDEX 01 " + Msf(t.Index1) + lineEnd;
        WriteAll(d.Bin, t.PregapPcm, true);
        WriteAll(d.Bin, t.Pcm, true);
        at += pregap + length;
        d.Audio.push_back(std::move(t));
    }
    d.TotalSectors = at;
    WriteText(d.Cue, sheet);
    return d;
}

} // namespace cue_test
