// Error detection and correction codes of raw 2352-byte CD-ROM sectors
// (ECMA-130): the 32-bit EDC and the P and Q layers of the Reed-Solomon
// product code. Pure, table-driven, no allocation: usable from the driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disccore/CdAddress.h"

// Byte offsets inside a raw sector.
inline constexpr std::size_t kSectorHeaderOffset = 12;    // minute, second, frame (BCD), mode
inline constexpr std::size_t kMode1EdcOffset = 2064;      // EDC over bytes 0..2063
inline constexpr std::size_t kMode2Form1EdcOffset = 2072; // EDC over bytes 16..2071
inline constexpr std::size_t kPParityOffset = 2076;       // 172 bytes
inline constexpr std::size_t kQParityOffset = 2248;       // 104 bytes

// CRC of ECMA-130 (x^32+x^31+x^16+x^15+x^4+x^3+x+1), LSB first, start 0,
// no final inversion. The caller stores it least significant byte first.
// No bytes (length 0, bytes may then be null) give 0.
[[nodiscard]] std::uint32_t EdcCompute(const std::uint8_t* bytes, std::size_t length);

// P parity over the 2064 bytes at sectorFrom12[0..2063] (sector bytes
// 12..2075), written to sector bytes 2076..2247.
void EccPParity(std::uint8_t* sectorFrom12);

// Q parity over the 2236 bytes at sectorFrom12[0..2235] (sector bytes
// 12..2247, P parity included), written to sector bytes 2248..2351.
// Runs after EccPParity.
void EccQParity(std::uint8_t* sectorFrom12);

// The forms of a data sector that carry error codes.
enum class CdSectorForm {
    Mode1,
    Mode2Form1,
    Mode2Form2,
};

// Writes the error codes of a raw sector whose sync, header, subheader (mode 2) and user
// data are already in place. Mode 1: EDC over bytes 0..2063, the zero field 2068..2075, P
// and Q parity. Mode 2 form 1: EDC over bytes 16..2071, P and Q parity computed over a
// zero header (the header itself is kept). Mode 2 form 2: its optional EDC (bytes
// 2348..2351) is written as zero; it has no parity.
void CdFinishCodes(std::uint8_t* sector, CdSectorForm form);

// Whole-sector helpers shared by every writer of raw sectors. The 2048 bytes
// of user data are already in place (mode 1: bytes 16..2063; mode 2 form 1:
// bytes 24..2071); these fill sync, header (BCD address of lba + 150 frames;
// minutes past 99 do not fit two BCD digits and are written modulo 100),
// subheader where there is one, EDC, the zero field and the P and Q parity.
// The sector is 2352 bytes; nothing outside it is touched.
void CdFinishMode1Sector(std::uint8_t* sector, std::uint32_t lba);
// subheader: the 4 bytes file, channel, submode, coding; stored twice.
void CdFinishMode2Form1Sector(std::uint8_t* sector, std::uint32_t lba,
                              const std::uint8_t subheader[4]);
