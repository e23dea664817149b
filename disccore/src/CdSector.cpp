// ECMA-130 error detection and correction codes of raw CD-ROM sectors.
//
// EDC: 32-bit CRC, least significant bit first, reflected polynomial
// 0xD8018001, start value 0, no final inversion.
//
// P and Q: Reed-Solomon product code over GF(2^8), field polynomial
// x^8 + x^4 + x^3 + x^2 + 1 (0x11D), primitive element alpha = 2. The bytes
// from sector byte 12 are read as 16-bit words; the even and the odd bytes of
// the words form two independent codes. A codeword c[0..n-1] whose last two
// symbols are the parity satisfies
//     sum c[i] = 0   and   sum c[i] * alpha^(n-1-i) = 0.
// With S0 = sum of the data symbols and S1 = sum d[i] * alpha^(n-1-i) over the
// data, the parity is p0 = (S0 + S1) / (alpha + 1) and p1 = S0 + p0.
//
// P: 43 columns of 24 words (stride 43 words), RS(26,24); parity words of
// column k at word 1032 + k and 1075 + k.
// Q: 26 diagonals of 43 words, word j of diagonal d at (44 j + 43 d) mod 1118,
// RS(45,43); parity words of diagonal d at word 1118 + d and 1144 + d.
#include "disccore/CdSector.h"

#include <cstring>

#include "disccore/ByteOrder.h"

namespace {

// ---- EDC ------------------------------------------------------------------

constexpr std::uint32_t kEdcPolynomial = 0xD8018001u;
constexpr unsigned kEdcSlices = 8;

struct EdcTables {
    std::uint32_t t[kEdcSlices][256];
};

constexpr EdcTables MakeEdcTables() {
    EdcTables tables{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint32_t v = i;
        for (int bit = 0; bit < 8; ++bit)
            v = (v >> 1) ^ ((v & 1u) ? kEdcPolynomial : 0u);
        tables.t[0][i] = v;
    }
    // Slice s advances a byte through s further zero bytes, so eight bytes
    // can be folded in with eight independent lookups.
    for (unsigned s = 1; s < kEdcSlices; ++s)
        for (unsigned i = 0; i < 256; ++i) {
            std::uint32_t v = tables.t[s - 1][i];
            tables.t[s][i] = (v >> 8) ^ tables.t[0][v & 0xFFu];
        }
    return tables;
}

constexpr EdcTables kEdc = MakeEdcTables();

// ---- GF(2^8) ----------------------------------------------------------------

constexpr unsigned kFieldPolynomial = 0x11D;

struct GfTables {
    std::uint8_t exp[512]; // alpha^i, doubled so that exp[log a + log b] needs no reduction
    std::uint8_t log[256]; // log[0] is unused
};

constexpr GfTables MakeGfTables() {
    GfTables g{};
    unsigned v = 1;
    for (unsigned i = 0; i < 255; ++i) {
        g.exp[i] = static_cast<std::uint8_t>(v);
        g.log[v] = static_cast<std::uint8_t>(i);
        v <<= 1;
        if (v & 0x100u)
            v ^= kFieldPolynomial;
    }
    for (unsigned i = 255; i < 512; ++i)
        g.exp[i] = g.exp[i - 255];
    return g;
}

constexpr GfTables kGf = MakeGfTables();

constexpr std::uint8_t GfMul(std::uint8_t a, std::uint8_t b) {
    if (a == 0 || b == 0)
        return 0;
    return kGf.exp[kGf.log[a] + kGf.log[b]];
}

constexpr std::uint8_t GfDiv(std::uint8_t a, std::uint8_t b) { // b != 0
    if (a == 0)
        return 0;
    return kGf.exp[kGf.log[a] + 255 - kGf.log[b]];
}

// Per-layer lookup tables: x * alpha^2 (the weight of the last data symbol)
// and x / (alpha + 1) (solving for the first parity symbol).
struct LayerTables {
    std::uint8_t mulAlpha2[256];
    std::uint8_t divAlpha1Plus1[256];
};

constexpr LayerTables MakeLayerTables() {
    LayerTables t{};
    for (unsigned x = 0; x < 256; ++x) {
        auto b = static_cast<std::uint8_t>(x);
        t.mulAlpha2[x] = GfMul(b, 4);
        t.divAlpha1Plus1[x] = GfDiv(b, 3);
    }
    return t;
}

constexpr LayerTables kLayer = MakeLayerTables();

// Eight field elements at once multiplied by alpha: shift each byte left and
// reduce the bytes whose top bit fell out.
inline std::uint64_t MulAlpha8(std::uint64_t v) {
    const std::uint64_t high = v & 0x8080808080808080ull;
    return ((v & 0x7F7F7F7F7F7F7F7Full) << 1) ^ ((high >> 7) * (kFieldPolynomial & 0xFFu));
}

inline std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store64(std::uint8_t* p, std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

// ---- Layer geometry -----------------------------------------------------------

constexpr std::size_t kPColumns = 43;                         // words per row, i.e. codewords
constexpr std::size_t kPDataWords = 24;                       // rows
constexpr std::size_t kPRowBytes = kPColumns * 2;             // 86 byte streams
constexpr std::size_t kPAreaBytes = kPRowBytes * kPDataWords; // 2064
constexpr std::size_t kQDiagonals = 26;
constexpr std::size_t kQDataWords = 43;
constexpr std::size_t kQAreaWords = kQDiagonals * kQDataWords;               // 1118
constexpr std::size_t kQAreaBytes = kQAreaWords * 2;                         // 2236
constexpr std::size_t kPParityFrom12 = kPParityOffset - kSectorHeaderOffset; // 2064
constexpr std::size_t kQParityFrom12 = kQParityOffset - kSectorHeaderOffset; // 2236

static_assert(kPParityFrom12 == kPAreaBytes);
static_assert(kQParityFrom12 == kQAreaBytes);
static_assert(kQParityOffset + 4 * kQDiagonals == kCdRawSectorSize);
static_assert(kPParityOffset + 4 * kPColumns == kQParityOffset);

// Parity of one byte stream from its two syndromes over the data.
inline void SolveParity(std::uint8_t s0, std::uint8_t s1Before, std::uint8_t* p0,
                        std::uint8_t* p1) {
    const std::uint8_t s1 = kLayer.mulAlpha2[s1Before];
    const std::uint8_t first = kLayer.divAlpha1Plus1[s0 ^ s1];
    *p0 = first;
    *p1 = static_cast<std::uint8_t>(s0 ^ first);
}

constexpr std::size_t kPLanes = (kPRowBytes + 7) / 8; // 11 lanes of 8 byte streams

} // namespace

std::uint32_t EdcCompute(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t value = 0;
    if (bytes == nullptr)
        return value;
    while (length >= 8) {
        const std::uint32_t lo = value ^ LoadLe32(bytes);
        const std::uint32_t hi = LoadLe32(bytes + 4);
        value = kEdc.t[7][lo & 0xFFu] ^ kEdc.t[6][(lo >> 8) & 0xFFu] ^
                kEdc.t[5][(lo >> 16) & 0xFFu] ^ kEdc.t[4][lo >> 24] ^ kEdc.t[3][hi & 0xFFu] ^
                kEdc.t[2][(hi >> 8) & 0xFFu] ^ kEdc.t[1][(hi >> 16) & 0xFFu] ^ kEdc.t[0][hi >> 24];
        bytes += 8;
        length -= 8;
    }
    while (length-- > 0)
        value = (value >> 8) ^ kEdc.t[0][(value ^ *bytes++) & 0xFFu];
    return value;
}

void EccPParity(std::uint8_t* sectorFrom12) {
    // All 86 byte streams advance together, a row at a time: the syndrome
    // accumulators are kept in 64-bit lanes of eight streams each.
    std::uint8_t row[kPLanes * 8] = {};
    std::uint64_t s0[kPLanes] = {};
    std::uint64_t s1[kPLanes] = {};
    for (std::size_t r = 0; r < kPDataWords; ++r) {
        std::memcpy(row, sectorFrom12 + r * kPRowBytes, kPRowBytes);
        for (std::size_t lane = 0; lane < kPLanes; ++lane) {
            const std::uint64_t v = Load64(row + lane * 8);
            s0[lane] ^= v;
            s1[lane] = MulAlpha8(s1[lane]) ^ v;
        }
    }
    std::uint8_t s0Bytes[kPLanes * 8];
    std::uint8_t s1Bytes[kPLanes * 8];
    for (std::size_t lane = 0; lane < kPLanes; ++lane) {
        Store64(s0Bytes + lane * 8, s0[lane]);
        Store64(s1Bytes + lane * 8, s1[lane]);
    }
    std::uint8_t* parity = sectorFrom12 + kPParityFrom12;
    for (std::size_t i = 0; i < kPRowBytes; ++i)
        SolveParity(s0Bytes[i], s1Bytes[i], &parity[i], &parity[kPRowBytes + i]);
}

void EccQParity(std::uint8_t* sectorFrom12) {
    // Word j of diagonal d lies in row (d + j) mod 26, column j of the
    // 26 x 43 word area, so step j of every diagonal reads column j rotated
    // by j rows. The 26 diagonals' two byte streams (52 bytes) are gathered
    // into lanes and advanced together.
    constexpr std::size_t kLanes = (kQDiagonals * 2 + 7) / 8; // 7
    std::uint8_t gathered[kLanes * 8] = {};
    std::uint64_t s0[kLanes] = {};
    std::uint64_t s1[kLanes] = {};
    for (std::size_t j = 0; j < kQDataWords; ++j) {
        std::size_t rowIndex = j % kQDiagonals;
        for (std::size_t d = 0; d < kQDiagonals; ++d) {
            const std::uint8_t* word = sectorFrom12 + (rowIndex * kQDataWords + j) * 2;
            gathered[2 * d] = word[0];
            gathered[2 * d + 1] = word[1];
            if (++rowIndex == kQDiagonals)
                rowIndex = 0;
        }
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            const std::uint64_t v = Load64(gathered + lane * 8);
            s0[lane] ^= v;
            s1[lane] = MulAlpha8(s1[lane]) ^ v;
        }
    }
    std::uint8_t s0Bytes[kLanes * 8];
    std::uint8_t s1Bytes[kLanes * 8];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        Store64(s0Bytes + lane * 8, s0[lane]);
        Store64(s1Bytes + lane * 8, s1[lane]);
    }
    std::uint8_t* parity = sectorFrom12 + kQParityFrom12;
    for (std::size_t i = 0; i < kQDiagonals * 2; ++i)
        SolveParity(s0Bytes[i], s1Bytes[i], &parity[i], &parity[kQDiagonals * 2 + i]);
}

void CdFinishCodes(std::uint8_t* sector, CdSectorForm form) {
    switch (form) {
    case CdSectorForm::Mode1:
        StoreLe32(sector + kMode1EdcOffset, EdcCompute(sector, kMode1EdcOffset));
        std::memset(sector + kMode1EdcOffset + 4, 0, 8);
        EccPParity(sector + kSectorHeaderOffset);
        EccQParity(sector + kSectorHeaderOffset);
        return;
    case CdSectorForm::Mode2Form1: {
        StoreLe32(sector + kMode2Form1EdcOffset,
                  EdcCompute(sector + 16, kMode2Form1EdcOffset - 16));
        // The header is not protected in mode 2: the parity is that of a zero header.
        std::uint8_t header[kCdHeaderSize];
        std::memcpy(header, sector + kSectorHeaderOffset, kCdHeaderSize);
        std::memset(sector + kSectorHeaderOffset, 0, kCdHeaderSize);
        EccPParity(sector + kSectorHeaderOffset);
        EccQParity(sector + kSectorHeaderOffset);
        std::memcpy(sector + kSectorHeaderOffset, header, kCdHeaderSize);
        return;
    }
    case CdSectorForm::Mode2Form2:
        std::memset(sector + kCdRawSectorSize - 4, 0, 4);
        return;
    }
}

void CdFinishMode1Sector(std::uint8_t* sector, std::uint32_t lba) {
    std::memcpy(sector, kCdSyncPattern, kCdSyncSize);
    CdWriteHeader(sector + kSectorHeaderOffset, lba, 1);
    CdFinishCodes(sector, CdSectorForm::Mode1);
}

void CdFinishMode2Form1Sector(std::uint8_t* sector, std::uint32_t lba,
                              const std::uint8_t subheader[4]) {
    std::memcpy(sector, kCdSyncPattern, kCdSyncSize);
    CdWriteHeader(sector + kSectorHeaderOffset, lba, 2);
    std::memcpy(sector + 16, subheader, 4);
    std::memcpy(sector + 20, subheader, 4);
    CdFinishCodes(sector, CdSectorForm::Mode2Form1);
}
