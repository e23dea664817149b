// Reading an image as the library presents it: its whole stream, and the entries of a layout
// image's layout as GetLayout hands them back.
#pragma once

#include "OrvikImageFile.h"
#include "OrvikLayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace layout_images {

inline std::vector<std::uint8_t> ReadStream(OrvikFile& file) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> piece(50000);
    for (;;) {
        const std::uint32_t n = file.Read(piece.data(), static_cast<std::uint32_t>(piece.size()));
        out.insert(out.end(), piece.begin(), piece.begin() + n);
        if (n < piece.size())
            return out;
    }
}

inline std::vector<ORVIK_TRACK_STRUCTURE> EntriesOf(OrvikImageFile& image) {
    std::vector<std::uint8_t> layout(image.LayoutSize());
    const std::uint32_t length = static_cast<std::uint32_t>(layout.size());
    EXPECT_GE(length, sizeof(ORVIK_DISC_LAYOUT));
    if (length < sizeof(ORVIK_DISC_LAYOUT))
        return {};
    std::memcpy(layout.data(), &length, 4);
    EXPECT_TRUE(image.GetLayout(layout.data()));
    ORVIK_DISC_LAYOUT head;
    std::memcpy(&head, layout.data(), sizeof head);
    std::vector<ORVIK_TRACK_STRUCTURE> entries(head.EntryCount);
    std::memcpy(entries.data(), layout.data() + head.EntryOffset,
                entries.size() * sizeof(ORVIK_TRACK_STRUCTURE));
    return entries;
}

} // namespace layout_images
