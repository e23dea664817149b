// An ECMA-130 check of raw 2352-byte sectors, independent of the encoder: the EDC by a
// bitwise CRC, every P codeword (RS(26,24), columns) and Q codeword (RS(45,43),
// diagonals) by its syndromes at the roots 1 and alpha of the generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ecma {

inline std::uint8_t GfMul(std::uint8_t a, std::uint8_t b) {
    unsigned product = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1u)
            product ^= x;
        x <<= 1;
        if (x & 0x100u)
            x ^= 0x11Du;
    }
    return static_cast<std::uint8_t>(product);
}

// Offsets (from sector byte 12) of the symbols of one codeword, in order.
inline std::vector<std::size_t> PCodeword(unsigned column, unsigned byteOfWord) {
    std::vector<std::size_t> c;
    for (unsigned i = 0; i < 26; ++i)
        c.push_back((43 * i + column) * 2 + byteOfWord);
    return c;
}

inline std::vector<std::size_t> QCodeword(unsigned diagonal, unsigned byteOfWord) {
    std::vector<std::size_t> c;
    for (unsigned j = 0; j < 43; ++j)
        c.push_back(((44 * j + 43 * diagonal) % 1118) * 2 + byteOfWord);
    c.push_back((1118 + diagonal) * 2 + byteOfWord);
    c.push_back((1118 + 26 + diagonal) * 2 + byteOfWord);
    return c;
}

inline bool CodewordHolds(const std::uint8_t* from12, const std::vector<std::size_t>& c) {
    std::uint8_t s0 = 0;
    std::uint8_t s1 = 0;
    for (std::size_t off : c) {
        s0 ^= from12[off];
        s1 = static_cast<std::uint8_t>(GfMul(s1, 2) ^ from12[off]);
    }
    return s0 == 0 && s1 == 0;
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

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// mode 1, or 2 (form 1). True when the sync pattern, the EDC and both parity layers hold.
inline bool SectorPasses(const std::uint8_t* sector, int mode) {
    static const std::uint8_t sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (int i = 0; i < 12; ++i)
        if (sector[i] != sync[i])
            return false;
    if (mode == 1 && Edc(sector, 2064) != LoadLe32(sector + 2064))
        return false;
    if (mode == 2 && Edc(sector + 16, 2056) != LoadLe32(sector + 2072))
        return false;
    std::vector<std::uint8_t> copy(sector, sector + 2352);
    if (mode == 2)
        for (int i = 12; i < 16; ++i)
            copy[i] = 0; // the header is not protected in mode 2
    for (unsigned k = 0; k < 43; ++k)
        for (unsigned b = 0; b < 2; ++b)
            if (!CodewordHolds(copy.data() + 12, PCodeword(k, b)))
                return false;
    for (unsigned d = 0; d < 26; ++d)
        for (unsigned b = 0; b < 2; ++b)
            if (!CodewordHolds(copy.data() + 12, QCodeword(d, b)))
                return false;
    return true;
}

} // namespace ecma
