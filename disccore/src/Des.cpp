// DES after FIPS 46-3, arranged for speed:
// - each S-box is merged with the P permutation into a table of 64 words
//   (built at compile time);
// - the expansion E is replaced by rotations of the right half and by the
//   6-bit grouping of the subkeys in the schedule;
// - the halves are kept rotated left by one bit during the rounds, so that
//   one half of the groups is read straight from the word and the other after
//   a rotation by four;
// - two rounds per loop pass; initial and final permutations by five
//   swap-and-mask steps.
#include "disccore/Des.h"

#include <cstring>

#include "disccore/ByteOrder.h"

namespace {

// ---- Standard tables (FIPS 46), bit numbers counted from 1 at the MSB ----

constexpr std::uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// One S-box row per line, as printed in the standard.
// clang-format off
constexpr std::uint8_t kSBox[8][64] = {
    {
        14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
         0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
         4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
        15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13
    },
    {
        15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
         3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
         0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
        13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9
    },
    {
        10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
        13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
        13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
         1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12
    },
    {
         7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
        13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
        10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
         3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14
    },
    {
         2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
        14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
         4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
        11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3
    },
    {
        12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
        10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
         9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
         4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13
    },
    {
         4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
        13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
         1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
         6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12
    },
    {
        13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
         1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
         7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
         2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11
    }
};
// clang-format on

constexpr std::uint32_t RotateLeft(std::uint32_t v, unsigned n) {
    return (v << n) | (v >> ((32 - n) & 31));
}
constexpr std::uint32_t RotateRight(std::uint32_t v, unsigned n) {
    return (v >> n) | (v << ((32 - n) & 31));
}

// ---- Combined S-box and P tables ----------------------------------------

struct SpTables {
    std::uint32_t t[8][64];
};

// Entry v of table s: S-box s+1 applied to the 6-bit group v (bit 1 of the
// group as its most significant bit), placed at its four output bits, passed
// through P and rotated left by one as the halves are during the rounds.
constexpr SpTables MakeSpTables() {
    SpTables sp{};
    for (unsigned s = 0; s < 8; ++s)
        for (unsigned v = 0; v < 64; ++v) {
            const unsigned row = ((v >> 4) & 2u) | (v & 1u);
            const unsigned column = (v >> 1) & 15u;
            const std::uint32_t sOut = static_cast<std::uint32_t>(kSBox[s][row * 16 + column])
                                       << (28 - 4 * s);
            std::uint32_t permuted = 0;
            for (unsigned i = 0; i < 32; ++i)
                if (sOut & (0x80000000u >> (kP[i] - 1)))
                    permuted |= 0x80000000u >> i;
            sp.t[s][v] = RotateLeft(permuted, 1);
        }
    return sp;
}

constexpr SpTables kSp = MakeSpTables();

// ---- Block function -------------------------------------------------------------

inline void SwapMask(std::uint32_t& a, std::uint32_t& b, unsigned shift, std::uint32_t mask) {
    const std::uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

inline void InitialPermutation(std::uint32_t& l, std::uint32_t& r) {
    SwapMask(l, r, 4, 0x0F0F0F0Fu);
    SwapMask(l, r, 16, 0x0000FFFFu);
    SwapMask(r, l, 2, 0x33333333u);
    SwapMask(r, l, 8, 0x00FF00FFu);
    SwapMask(l, r, 1, 0x55555555u);
}

inline void FinalPermutation(std::uint32_t& l, std::uint32_t& r) {
    SwapMask(l, r, 1, 0x55555555u);
    SwapMask(r, l, 8, 0x00FF00FFu);
    SwapMask(r, l, 2, 0x33333333u);
    SwapMask(l, r, 16, 0x0000FFFFu);
    SwapMask(l, r, 4, 0x0F0F0F0Fu);
}

// The Feistel function of a half kept rotated left by one.
inline std::uint32_t Feistel(std::uint32_t half, const std::uint32_t* subkey) {
    const std::uint32_t odd = RotateRight(half, 4) ^ subkey[0]; // groups 1, 3, 5, 7
    const std::uint32_t even = half ^ subkey[1];                // groups 2, 4, 6, 8
    return kSp.t[0][(odd >> 24) & 63u] ^ kSp.t[2][(odd >> 16) & 63u] ^ kSp.t[4][(odd >> 8) & 63u] ^
           kSp.t[6][odd & 63u] ^ kSp.t[1][(even >> 24) & 63u] ^ kSp.t[3][(even >> 16) & 63u] ^
           kSp.t[5][(even >> 8) & 63u] ^ kSp.t[7][even & 63u];
}

// Runs the sixteen rounds with the 32 words at `keys` over each block.
void CipherBlocks(const std::uint32_t* keys, std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += kDesBlockSize) {
        std::uint32_t l = LoadBe32(data);
        std::uint32_t r = LoadBe32(data + 4);
        InitialPermutation(l, r);
        l = RotateLeft(l, 1);
        r = RotateLeft(r, 1);
        for (unsigned round = 0; round < 16; round += 2) {
            l ^= Feistel(r, keys + 2 * round);
            r ^= Feistel(l, keys + 2 * round + 2);
        }
        // The output block is R16 L16.
        l = RotateRight(l, 1);
        r = RotateRight(r, 1);
        FinalPermutation(r, l);
        StoreBe32(data, r);
        StoreBe32(data + 4, l);
    }
}

// ---- Key schedule ---------------------------------------------------------------

// Bit `n` (1 = most significant bit of byte 0) of an 8-byte string.
constexpr unsigned KeyBit(const std::uint8_t* key, unsigned n) {
    return (key[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1u;
}

constexpr std::uint32_t kHalfMask = 0x0FFFFFFFu; // 28 bits

constexpr std::uint32_t Rotate28(std::uint32_t v, unsigned n) {
    return ((v << n) | (v >> (28 - n))) & kHalfMask;
}

// The 48-bit subkey of C and D, as 6-bit groups 1..8.
void SubkeyGroups(std::uint32_t c, std::uint32_t d, std::uint8_t groups[8]) {
    const std::uint64_t cd = (static_cast<std::uint64_t>(c) << 28) | d; // bit 1 at bit 55
    for (unsigned g = 0; g < 8; ++g) {
        unsigned value = 0;
        for (unsigned i = 0; i < 6; ++i)
            value = (value << 1) | static_cast<unsigned>((cd >> (56 - kPc2[g * 6 + i])) & 1u);
        groups[g] = static_cast<std::uint8_t>(value);
    }
}

} // namespace

void DesSetupKey(const std::uint8_t key[kDesKeySize], DesSchedule* schedule) {
    std::uint32_t c = 0;
    std::uint32_t d = 0;
    for (unsigned i = 0; i < 28; ++i) {
        c = (c << 1) | KeyBit(key, kPc1[i]);
        d = (d << 1) | KeyBit(key, kPc1[28 + i]);
    }
    for (unsigned round = 0; round < 16; ++round) {
        c = Rotate28(c, kRotations[round]);
        d = Rotate28(d, kRotations[round]);
        std::uint8_t g[8];
        SubkeyGroups(c, d, g);
        const std::uint32_t odd = (static_cast<std::uint32_t>(g[0]) << 24) |
                                  (static_cast<std::uint32_t>(g[2]) << 16) |
                                  (static_cast<std::uint32_t>(g[4]) << 8) | g[6];
        const std::uint32_t even = (static_cast<std::uint32_t>(g[1]) << 24) |
                                   (static_cast<std::uint32_t>(g[3]) << 16) |
                                   (static_cast<std::uint32_t>(g[5]) << 8) | g[7];
        schedule->words[2 * round] = odd;
        schedule->words[2 * round + 1] = even;
        schedule->words[32 + 2 * (15 - round)] = odd;
        schedule->words[32 + 2 * (15 - round) + 1] = even;
    }
}

void DesEncipher(const DesSchedule* schedule, void* data, std::size_t blocks) {
    CipherBlocks(schedule->words, static_cast<std::uint8_t*>(data), blocks);
}

void DesDecipher(const DesSchedule* schedule, void* data, std::size_t blocks) {
    CipherBlocks(schedule->words + 32, static_cast<std::uint8_t*>(data), blocks);
}

void DesKeyFromPassword(const char* password, std::uint8_t key[kDesKeySize]) {
    std::uint8_t buffer[kDesPasswordBytes] = {};
    if (password != nullptr)
        for (std::size_t i = 0; i < kDesPasswordBytes && password[i] != '\0'; ++i)
            buffer[i] = static_cast<std::uint8_t>(password[i]);
    std::uint64_t sum = 0;
    for (std::size_t q = 0; q < kDesPasswordBytes; q += 8) {
        std::uint64_t word = 0;
        for (unsigned b = 0; b < 8; ++b)
            word |= static_cast<std::uint64_t>(buffer[q + b]) << (8 * b);
        sum += word;
    }
    for (unsigned b = 0; b < kDesKeySize; ++b)
        key[b] = static_cast<std::uint8_t>(sum >> (8 * b));
}
