// The block holding a sector in a table of blocks sorted by first sector, none overlapping
// (gaps allowed): the hint (the block read last) is tried first, then the block after it,
// then a binary search. Header-only, no allocation: the containers of both deliverables
// look their blocks up with it.
#pragma once

#include <cstdint>

// A block's sectors: First .. First + Count - 1.
struct SortedBlockExtent {
    std::uint64_t First;
    std::uint64_t Count;
};

// Index of the block holding `sector`, or -1. extentOf(i) gives block i's extent.
template <class ExtentOf>
[[nodiscard]] std::int32_t FindSortedBlock(std::uint32_t count, std::uint32_t hint,
                                           std::uint64_t sector, ExtentOf extentOf) {
    auto holds = [&](std::uint32_t i) {
        const SortedBlockExtent e = extentOf(i);
        return sector >= e.First && sector - e.First < e.Count;
    };
    if (count == 0)
        return -1;
    if (hint < count) {
        if (holds(hint))
            return static_cast<std::int32_t>(hint);
        if (hint + 1 < count && holds(hint + 1))
            return static_cast<std::int32_t>(hint + 1);
    }
    std::uint32_t low = 0;
    std::uint32_t high = count;
    while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        if (sector < extentOf(mid).First)
            high = mid;
        else if (holds(mid))
            return static_cast<std::int32_t>(mid);
        else
            low = mid + 1;
    }
    return -1;
}
