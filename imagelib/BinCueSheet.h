// The CUE sheet of a BIN file that holds every sector of a disc at its address × 2352
// bytes, the gaps between sessions included. The disc capture writes it beside its BIN,
// and a UIF made from a drive keeps it as its descriptor, so that both give the same sheet
// for the same disc.
//
// The text: "FILE \"name\" BINARY"; then, per session in order, "REM SESSION nn" (only on a
// disc of more than one session or more than one track) and, per track, a TRACK line with
// AUDIO, MODE0/2352, MODE1/2352 or MODE2/2352 (no word for a data track of another mode)
// and "INDEX 01 mm:ss:ff" at the track's address, which is its place in the BIN (no
// lead-in frames). Lines end with CR LF. Both CUE dialects of CueSheet.h read it.
#pragma once

#include <cstdint>
#include <string>

class BinCueSheet {
public:
    // binName: the BIN's file name, without folders; sessions and tracks: the disc's counts.
    BinCueSheet(const std::string& binName, std::uint32_t sessions, std::uint32_t tracks);

    // Starts session `session` (from 1).
    void Session(std::uint32_t session);
    void AudioTrack(std::uint32_t number, std::uint32_t address);
    // mode: the data track's mode as its sector header gives it.
    void DataTrack(std::uint32_t number, std::uint32_t mode, std::uint32_t address);

    // The sheet as far as it was built.
    [[nodiscard]] const std::string& Text() const { return text_; }

private:
    void Track(std::uint32_t number, const char* word, std::uint32_t address);

    std::string text_;
    bool nameSessions_;
};
