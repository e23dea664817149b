// A two-session disc as an NRG image, for the tests that mount it in a drive of the real
// service: session 1 an xorriso ISO (track 1, stored as user data), session 2 a
// genisoimage session made for its place on the disc (track 2, stored raw).
#pragma once

#include "CliRunner.h"
#include "CueDisc.h"
#include "DiscImages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvik::cli::test {

struct TwoSessionDisc {
    std::string Nrg;
    cue_test::Bytes First;  // track 1: the first session's ISO
    cue_test::Bytes Second; // track 2: the second session's sectors
    std::uint32_t SecondAt; // track 2's address
};

// Builds the disc's images in folder, the NRG as folder/disc.nrg; fails the test when a
// tool does not make its part (use with ASSERT_NO_FATAL_FAILURE).
inline void MakeTwoSessionDisc(const std::string& folder, TwoSessionDisc* disc) {
    const std::string first = folder + "/first.iso";
    ASSERT_TRUE(MakeIso(first, "CAPTURE"));
    disc->First = cue_test::ReadAll(first);
    disc->SecondAt =
        static_cast<std::uint32_t>(disc->First.size() / 2048) + disc_images::kSessionGap;
    std::filesystem::create_directories(folder + "/tree2/second");
    cue_test::WriteText(folder + "/tree2/second/two.txt", "two\n");
    const std::string command = "genisoimage -quiet -C 0," + std::to_string(disc->SecondAt) +
                                " -V SESSION2 -o '" + folder + "/second.iso' '" + folder +
                                "/tree2' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    disc->Second = cue_test::ReadAll(folder + "/second.iso");
    using namespace disc_images;
    const DiscSpec spec{{{DataTrack(disc->First, 2048)}, {DataTrack(disc->Second, 2352)}}};
    ASSERT_EQ(Place(spec).Tracks[1].Lba, disc->SecondAt);
    disc->Nrg = folder + "/disc.nrg";
    disc_images::WriteFile(disc->Nrg, BuildNrg(spec, NrgGeneration::Second));
}

} // namespace orvik::cli::test
