// A heap for the container tests that can be told to fail, and that counts
// live blocks so that a test can see the last release free its buffer.
#pragma once

#include <cstddef>
#include <cstdlib>

struct TestHeap {
    static inline int failuresAfter = -1; // -1: never fail
    static inline int liveBlocks = 0;
    // Larger requests fail as they would on a real heap (the sanitizers'
    // allocator would stop the test instead of returning null).
    static constexpr std::size_t kLargestBlock = std::size_t{1} << 30;

    static void* Resize(void* ptr, std::size_t bytes) {
        if (failuresAfter == 0 || bytes > kLargestBlock)
            return nullptr;
        if (failuresAfter > 0)
            --failuresAfter;
        void* block = std::realloc(ptr, bytes);
        if (block != nullptr && ptr == nullptr)
            ++liveBlocks;
        return block;
    }
    static void Free(void* ptr) {
        if (ptr != nullptr)
            --liveBlocks;
        std::free(ptr);
    }
};
