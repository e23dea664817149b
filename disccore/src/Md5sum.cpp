// MD5 after RFC 1321.
#include "disccore/Md5sum.h"

#include <cstring>

#include "disccore/ByteOrder.h"

namespace {

// Holds for n from 1 to 31; 0 would shift right by 32, which C++ leaves undefined. The steps below
// use 4 to 23.
inline std::uint32_t RotateLeft(std::uint32_t v, unsigned n) {
    return (v << n) | (v >> (32 - n));
}

// Picks each bit from y where x has a 1 and from z where it has a 0: for x = 1, z ^ (y ^ z) is y.
// This takes one operation fewer than (x & y) | (~x & z).
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return z ^ (x & (y ^ z));
}
// The same choice steered by z: x where z has a 1, y where it has a 0.
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x ^ y ^ z;
}
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (x | ~z);
}

// Expands to two statements, so it needs braces under an if. Instead of moving values between
// variables after each step, the calls rotate the argument names, and the word replaced goes a, d,
// c, b.
#define MD5_STEP(f, a, b, c, d, x, t, s)                                                           \
    a += f(b, c, d) + (x) + (t);                                                                   \
    a = RotateLeft(a, s) + b

// Processes `blocks` 64-byte blocks into the chaining words.
void Transform(Md5State* st, const std::uint8_t* p, std::size_t blocks) {
    // Works on local copies, written back after the last block. With zero blocks the state stays
    // as it was and p is not read.
    std::uint32_t a = st->a, b = st->b, c = st->c, d = st->d;
    for (; blocks > 0; --blocks, p += kMd5BlockSize) {
        std::uint32_t x[16];
        // Message words are little-endian on every host: bytes 01 00 00 00 give 1.
        for (unsigned i = 0; i < 16; ++i)
            x[i] = LoadLe32(p + 4 * i);
        // Kept to be added back after the 64 steps; without that addition the steps could be
        // undone from their result.
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // The first round takes the words in order.
        MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

        // Step i of this round, from 0, takes word (5i + 1) mod 16: 1, 6, 11, then 16 mod 16 = 0.
        MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Here the word is (3i + 5) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
        MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // Here the word is 7i mod 16: 0, 7, 14, then 21 mod 16 = 5.
        MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    st->a = a;
    st->b = b;
    st->c = c;
    st->d = d;
}

#undef MD5_STEP

// Counts bytes. The halves are joined so that a carry reaches countHigh: countLow 0xFFFFFFF0 plus
// 0x20 leaves 0x10 and raises countHigh by one.
void AddToCount(Md5State* st, std::size_t length) {
    const std::uint64_t count =
        ((static_cast<std::uint64_t>(st->countHigh) << 32) | st->countLow) + length;
    st->countLow = static_cast<std::uint32_t>(count);
    st->countHigh = static_cast<std::uint32_t>(count >> 32);
}

} // namespace

// Must come before the first data of each message. The buffer needs no clearing, since `buffered`
// = 0 marks its content as unused.
void Md5Begin(Md5State* state) {
    state->a = 0x67452301u;
    state->b = 0xefcdab89u;
    state->c = 0x98badcfeu;
    state->d = 0x10325476u;
    state->countLow = 0;
    state->countHigh = 0;
    state->buffered = 0;
}

// Shortcut that hashes whole blocks straight from the input. Bytes already waiting come earlier in
// the message, so with any of them, or with a partial block, the data takes the way through
// Md5Add.
void Md5AddBlocks(Md5State* state, const void* data, std::size_t length) {
    if (state->buffered != 0 || length % kMd5BlockSize != 0) {
        Md5Add(state, data, length);
        return;
    }
    Transform(state, static_cast<const std::uint8_t*>(data), length / kMd5BlockSize);
    AddToCount(state, length);
}

void Md5Add(Md5State* state, const void* data, std::size_t length) {
    // Leaves before `data` is used, so it may be null when the length is 0.
    if (length == 0)
        return;
    const auto* in = static_cast<const std::uint8_t*>(data);
    // Done first because `length` shrinks below.
    AddToCount(state, length);
    if (state->buffered != 0) {
        // Top up the buffer; once it holds more than one block, process its
        // whole blocks and keep the remainder at the front.
        std::size_t room = sizeof state->buffer - state->buffered;
        std::size_t take = length < room ? length : room;
        std::memcpy(state->buffer + state->buffered, in, take);
        state->buffered += static_cast<std::uint32_t>(take);
        in += take;
        length -= take;
        // A block that is exactly full stays in the buffer until more data or Md5End arrives,
        // hence the 64 bytes Md5End allows for.
        if (state->buffered <= kMd5BlockSize)
            return;
        // With 10 bytes waiting, 60 more make 70: one block is processed and 6 bytes stay. With
        // 200 more, 118 fill the buffer, both blocks are processed and the other 82 go on below.
        const std::size_t whole = state->buffered / kMd5BlockSize;
        Transform(state, state->buffer, whole);
        state->buffered -= static_cast<std::uint32_t>(whole * kMd5BlockSize);
        std::memmove(state->buffer, state->buffer + whole * kMd5BlockSize, state->buffered);
        if (state->buffered != 0) // the input is used up: it all went into the buffer
            return;
    }
    // The buffer is empty here, so blocks are read from the input without copying; of 82 bytes, 64
    // are processed and 18 kept.
    const std::size_t whole = length / kMd5BlockSize;
    Transform(state, in, whole);
    in += whole * kMd5BlockSize;
    length -= whole * kMd5BlockSize;
    if (length != 0)
        std::memcpy(state->buffer, in, length);
    state->buffered = static_cast<std::uint32_t>(length);
}

void Md5End(Md5State* state, std::uint8_t digest[kMd5DigestSize]) {
    // The shift turns bytes into bits and drops what exceeds 64 bits, as MD5 takes the length
    // modulo 2^64.
    const std::uint64_t bits =
        ((static_cast<std::uint64_t>(state->countHigh) << 32) | state->countLow) << 3;
    // At most 64 bytes wait in the buffer here, so the padding (at most 72
    // bytes) always fits in its 128 bytes.
    std::size_t n = state->buffered;
    state->buffer[n++] = 0x80;
    // The length field needs the last 8 bytes of a block. With 55 bytes waiting, n is 56 and one
    // block suffices; with 56, n is 57 and a second block is needed.
    const std::size_t end = n <= kMd5BlockSize - 8 ? kMd5BlockSize : 2 * kMd5BlockSize;
    std::memset(state->buffer + n, 0, end - 8 - n);
    // The bit count goes in low byte first, matching the order in which Transform loads words.
    for (unsigned i = 0; i < 8; ++i)
        state->buffer[end - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    Transform(state, state->buffer, end / kMd5BlockSize);
    StoreLe32(digest, state->a);
    StoreLe32(digest + 4, state->b);
    StoreLe32(digest + 8, state->c);
    StoreLe32(digest + 12, state->d);
    // The chaining words and the count keep their final values, so the state needs Md5Begin before
    // another message.
    state->buffered = 0;
}
