// EDC and P/Q parity checked against the code definitions of ECMA-130: every
// P codeword (RS(26,24), columns) and Q codeword (RS(45,43), diagonals) of a
// finished sector must vanish at the roots 1 and alpha of the generator.
// The field arithmetic here is bitwise and shares nothing with the encoder.
#include "disccore/CdSector.h"
#include "Ecma130Check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using ecma130::AllCodewords;
using ecma130::BadCodewords;
using ecma130::Codeword;
using ecma130::Edc;
using ecma130::Evaluate;
using ecma130::GfMul;
using ecma130::LoadLe32;
using ecma130::PCodeword;
using ecma130::Syndromes;

std::uint8_t AlphaPow(unsigned n) {
    std::uint8_t v = 1;
    for (unsigned i = 0; i < n; ++i)
        v = GfMul(v, 2);
    return v;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

TEST(Edc, KnownValues) {
    EXPECT_EQ(0u, EdcCompute(nullptr, 0));
    const std::uint8_t one = 0x01;
    EXPECT_EQ(0x90910101u, EdcCompute(&one, 1));
    for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 2064u, 2056u, 2333u}) {
        auto data = RandomBytes(n, static_cast<unsigned>(n));
        EXPECT_EQ(Edc(data.data(), n), EdcCompute(data.data(), n)) << n;
    }
}

struct Sector {
    std::uint8_t b[kCdRawSectorSize];
};

Sector Mode1(unsigned seed, std::uint32_t lba) {
    Sector s{};
    auto user = RandomBytes(2048, seed);
    std::memcpy(s.b + 16, user.data(), 2048);
    std::memset(s.b + 2068, 0xEE, 8); // must be cleared
    CdFinishMode1Sector(s.b, lba);
    return s;
}

TEST(CdSector, Mode1ZeroSectorAtFirstAddress) {
    Sector s{};
    CdFinishMode1Sector(s.b, 0);
    const std::uint8_t head[16] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0,    0x00, 0x02, 0x00, 0x01};
    EXPECT_EQ(0, std::memcmp(s.b, head, 16));
    EXPECT_EQ(Edc(s.b, 2064), LoadLe32(s.b + 2064));
    EXPECT_EQ(0, BadCodewords(s.b));
}

TEST(CdSector, Mode1SectorsAreValidCodewords) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        Sector s = Mode1(seed, seed * 12345);
        EXPECT_EQ(Edc(s.b, 2064), LoadLe32(s.b + 2064));
        for (int i = 2068; i < 2076; ++i)
            EXPECT_EQ(0, s.b[i]);
        EXPECT_EQ(0, BadCodewords(s.b)) << seed;
    }
}

TEST(CdSector, HeaderAddresses) {
    struct Case {
        std::uint32_t lba;
        std::uint8_t m, s, f;
    };
    const Case cases[] = {{0, 0x00, 0x02, 0x00},      {74, 0x00, 0x02, 0x74},
                          {75, 0x00, 0x03, 0x00},     {4350, 0x01, 0x00, 0x00},
                          {449849, 0x99, 0x59, 0x74}, {449850, 0x00, 0x00, 0x00}};
    for (const Case& c : cases) {
        Sector s{};
        CdFinishMode1Sector(s.b, c.lba);
        EXPECT_EQ(c.m, s.b[12]) << c.lba;
        EXPECT_EQ(c.s, s.b[13]) << c.lba;
        EXPECT_EQ(c.f, s.b[14]) << c.lba;
    }
    Sector s{};
    CdFinishMode1Sector(s.b, 0xFFFFFFFFu); // must not overflow
    EXPECT_EQ(0, BadCodewords(s.b));
}

// A single damaged byte anywhere after the sync, at every position, shows in
// the EDC and the syndromes, and the P or Q layer locates and repairs it.
TEST(CdSector, SingleByteErrorsAreDetectedAndCorrected) {
    const Sector good = Mode1(42, 1000);
    std::mt19937 rng(5);
    const auto codewords = AllCodewords();
    std::uint8_t alphaPow[45];
    for (unsigned n = 0; n < 45; ++n)
        alphaPow[n] = AlphaPow(n);
    for (std::size_t pos = 12; pos < kCdRawSectorSize; ++pos) {
        SCOPED_TRACE(pos);
        Sector bad = good;
        bad.b[pos] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        EXPECT_GT(BadCodewords(bad.b), 0);
        if (pos < 2064) {
            EXPECT_NE(Edc(bad.b, 2064), LoadLe32(bad.b + 2064));
        }
        // Correct with the first failing codeword: error e at index i gives
        // s0 = e and s1 = e * alpha^(n-1-i).
        bool fixed = false;
        for (const Codeword& c : codewords) {
            Syndromes s = Evaluate(bad.b + 12, c);
            if (s.s0 == 0 && s.s1 == 0)
                continue;
            ASSERT_NE(0, s.s0);
            const std::size_t n = c.size();
            for (std::size_t i = 0; i < n && !fixed; ++i)
                if (GfMul(s.s0, alphaPow[n - 1 - i]) == s.s1) {
                    bad.b[12 + c[i]] ^= s.s0;
                    fixed = true;
                }
            break;
        }
        EXPECT_TRUE(fixed);
        EXPECT_EQ(0, std::memcmp(good.b, bad.b, kCdRawSectorSize));
    }
}

TEST(CdSector, Mode2Form1KeepsHeaderAndProtectsZeroHeader) {
    const std::uint8_t subheader[4] = {0x01, 0x02, 0x08, 0x00};
    Sector s{};
    auto user = RandomBytes(2048, 9);
    std::memcpy(s.b + 24, user.data(), 2048);
    CdFinishMode2Form1Sector(s.b, 300, subheader);
    const std::uint8_t header[4] = {0x00, 0x06, 0x00, 0x02}; // 300 + 150 frames = 00:06:00
    EXPECT_EQ(0, std::memcmp(s.b + 12, header, 4));
    EXPECT_EQ(0, std::memcmp(s.b + 16, subheader, 4));
    EXPECT_EQ(0, std::memcmp(s.b + 20, subheader, 4));
    EXPECT_EQ(0, std::memcmp(s.b + 24, user.data(), 2048));
    EXPECT_EQ(Edc(s.b + 16, 2056), LoadLe32(s.b + 2072));

    // The parity is that of the same sector with a zero header.
    EXPECT_GT(BadCodewords(s.b), 0);
    Sector zeroHeader = s;
    std::memset(zeroHeader.b + 12, 0, 4);
    EXPECT_EQ(0, BadCodewords(zeroHeader.b));

    // Another address changes only the header.
    Sector other{};
    std::memcpy(other.b + 24, user.data(), 2048);
    CdFinishMode2Form1Sector(other.b, 301, subheader);
    EXPECT_NE(0, std::memcmp(other.b + 12, s.b + 12, 4));
    EXPECT_EQ(0, std::memcmp(other.b + 16, s.b + 16, kCdRawSectorSize - 16));
}

// The layer functions on their own: P over bytes 12..2075 only, Q over
// 12..2247 only, nothing outside their parity bytes written.
TEST(CdSector, LayersWriteOnlyTheirParity) {
    Sector s{};
    auto fill = RandomBytes(kCdRawSectorSize, 77);
    std::memcpy(s.b, fill.data(), kCdRawSectorSize);
    Sector before = s;
    EccPParity(s.b + 12);
    EXPECT_EQ(0, std::memcmp(s.b, before.b, kPParityOffset));
    EXPECT_EQ(0, std::memcmp(s.b + kQParityOffset, before.b + kQParityOffset, 104));
    for (unsigned k = 0; k < 43; ++k)
        for (unsigned b = 0; b < 2; ++b) {
            Syndromes syn = Evaluate(s.b + 12, PCodeword(k, b));
            EXPECT_EQ(0, syn.s0 | syn.s1);
        }
    Sector afterP = s;
    EccQParity(s.b + 12);
    EXPECT_EQ(0, std::memcmp(s.b, afterP.b, kQParityOffset));
    EXPECT_EQ(0, BadCodewords(s.b));
}

} // namespace
