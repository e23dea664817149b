// Raw heap access of the shared helpers. The containers take the heap as a
// template parameter so that a test can make any allocation fail.
#pragma once

#include <cstddef>
#include <cstdlib>

struct OrvikHeap {
    // Resizes a block (ptr may be null); null on failure, the old block intact.
    static void* Resize(void* ptr, std::size_t bytes) { return std::realloc(ptr, bytes); }
    static void Free(void* ptr) { std::free(ptr); }
};

// The manager's working text and record buffers.
inline constexpr std::size_t kWorkBufferSize = 1024;
