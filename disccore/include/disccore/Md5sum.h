// MD5 message digest (RFC 1321). Used to check whole UIF image files for
// damage: the digest is kept and compared as 16 raw bytes.
//
// Use: Md5Begin; then whole 64-byte blocks through Md5AddBlocks (straight
// from the caller's memory) and/or any amount through Md5Add; then Md5End.
// Nothing here allocates or keeps state outside the Md5State.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kMd5BlockSize = 64;
inline constexpr std::size_t kMd5DigestSize = 16;

struct Md5State {
    std::uint32_t a, b, c, d; // chaining words
    std::uint32_t countLow;   // bytes processed so far, low half
    std::uint32_t countHigh;  // and high half
    std::uint32_t buffered;   // bytes waiting in buffer
    std::uint8_t buffer[128];
};

static_assert(sizeof(Md5State) == 7 * 4 + 128);

void Md5Begin(Md5State* state);

// Processes whole 64-byte blocks. Meant for a state with an empty buffer and
// a length that is a multiple of 64; any other call is passed to Md5Add, so
// the digest is always that of the bytes in the order they were given.
void Md5AddBlocks(Md5State* state, const void* data, std::size_t length);

// Appends any number of bytes, buffering what does not fill a block.
void Md5Add(Md5State* state, const void* data, std::size_t length);

// Pads, processes the last block(s) and writes the digest (A, B, C, D, each
// least significant byte first). The state must be begun again before reuse.
void Md5End(Md5State* state, std::uint8_t digest[kMd5DigestSize]);
