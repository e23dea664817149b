// An ECMA-130 check of raw 2352-byte CD-ROM sectors written apart from the driver's
// encoder: the EDC by a bit-wise CRC straight from the generator polynomial, the P and Q
// layers by the two syndromes of every code word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ecma130 {

inline std::uint8_t GfMul(std::uint8_t a, std::uint8_t b) {
    unsigned product = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1u)
            product ^= x;
        x <<= 1;
        if (x & 0x100u)
            x ^= 0x11Du; // x^8 + x^4 + x^3 + x^2 + 1
    }
    return static_cast<std::uint8_t>(product);
}

inline std::uint32_t Edc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            v = (v >> 1) ^ ((v & 1u) ? 0xD8018001u : 0u);
    }
    return v;
}

inline std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// Both syndromes (at 1 and alpha) of the code word whose symbols are word(i) vanish.
template <typename Word> bool CodewordHolds(int n, Word word) {
    std::uint8_t s0 = 0, s1 = 0;
    for (int i = 0; i < n; ++i) {
        s0 ^= word(i);
        s1 = static_cast<std::uint8_t>(GfMul(s1, 2) ^ word(i));
    }
    return s0 == 0 && s1 == 0;
}

// P (26-symbol columns) and Q (45-symbol diagonals) over the 16-bit words from byte 12.
inline bool ParityHolds(const std::uint8_t* from12) {
    for (int half = 0; half < 2; ++half) {
        auto w = [&](int n) { return from12[2 * n + half]; };
        for (int np = 0; np < 43; ++np)
            if (!CodewordHolds(26, [&](int mp) { return w(43 * mp + np); }))
                return false;
        for (int nq = 0; nq < 26; ++nq) {
            auto q = [&](int mq) {
                if (mq < 43)
                    return w((44 * mq + 43 * nq) % 1118);
                return mq == 43 ? w(1118 + nq) : w(1144 + nq);
            };
            if (!CodewordHolds(45, q))
                return false;
        }
    }
    return true;
}

// mode 1, or 2 for mode 2 form 1: sync, mode byte, EDC, zero field and both parity layers.
inline bool SectorPasses(const std::uint8_t* sector, int mode) {
    static const std::uint8_t kSync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    if (std::memcmp(sector, kSync, 12) != 0 || sector[15] != mode)
        return false;
    std::uint8_t copy[2352];
    std::memcpy(copy, sector, sizeof(copy));
    if (mode == 1) {
        if (Edc(sector, 2064) != Le32(sector + 2064))
            return false;
        for (int i = 2068; i < 2076; ++i)
            if (sector[i] != 0)
                return false;
    } else {
        if (Edc(sector + 16, 2056) != Le32(sector + 2072))
            return false;
        std::memset(copy + 12, 0, 4); // form 1 parity is computed over a zero header
    }
    return ParityHolds(copy + 12);
}

} // namespace ecma130
