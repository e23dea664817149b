// Reading back the layout-form mount requests the descriptor readers build, and checking
// them against the disc a test image was built from.
#pragma once

#include "DiscImages.h"
#include "disccore/TvxControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace descriptor_test {

using disc_images::Bytes;

struct DecodedLayout {
    std::string DataName;
    std::string DescriptorName;
    std::vector<TVX_TRACK_STRUCTURE> Entries;
};

// Checks the request's framing (form 1, drive id 0, its length from the names and entry
// count, layout length, name and entry offsets, the three zero bytes at its end), decodes
// it and frees it. Fails for a null request.
::testing::AssertionResult DecodeRequest(TVX_MOUNT_REQUEST* request, DecodedLayout* out);

// The track entries (POINT 1..99) and the special entries of one session.
std::vector<TVX_TRACK_STRUCTURE> TracksOf(const DecodedLayout& layout);
const TVX_TRACK_STRUCTURE* Special(const DecodedLayout& layout, unsigned session,
                                   std::uint8_t point);

// MSF of an LBA as PMIN, PSEC, PFRAME hold it.
std::vector<unsigned> MsfOf(std::uint32_t lba);
std::vector<unsigned> PmsfOf(const TVX_TRACK_STRUCTURE& e);

// Every track of the disc at its place with its mode, its sectors where the entry says
// in dataFile (the first spec.Sectors() of them), and every session's first-track,
// last-track and lead-out entries.
void ExpectDisc(const DecodedLayout& layout, const disc_images::DiscSpec& disc,
                const Bytes& dataFile);

} // namespace descriptor_test
