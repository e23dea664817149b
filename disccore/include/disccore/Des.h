// Single DES (FIPS 46-3) in electronic-codebook use, and the rule that turns
// a typed password into the 8-byte key of a protected UIF image.
//
// Key bytes and block bytes are in the FIPS 46 bit order (bit 1 is the most
// significant bit of byte 0); the parity bit of each key byte is ignored, and
// neither parity nor weak keys are checked. Results equal any standard DES in
// ECB mode. Nothing here allocates or keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kDesKeySize = 8;
inline constexpr std::size_t kDesBlockSize = 8;
// Passwords are summed over this many leading bytes.
inline constexpr std::size_t kDesPasswordBytes = 32;

// Key schedule, owned by the caller, built once per protected image. Words
// 0..31 hold the sixteen enciphering subkeys in order, two words each; words
// 32..63 the same subkeys in reverse order, for deciphering. Each subkey's
// eight 6-bit groups sit at bits 24..29, 16..21, 8..13 and 0..5 of its two
// words (groups 1, 3, 5, 7 in the first word; 2, 4, 6, 8 in the second).
struct DesSchedule {
    std::uint32_t words[64];
};

// The key of a password: the first 32 bytes of the zero-terminated text
// (zero-padded) read as four little-endian 64-bit numbers, added modulo 2^64,
// written little-endian. A null password is the empty password.
void DesKeyFromPassword(const char* password, std::uint8_t key[kDesKeySize]);

// Fills both halves of the schedule from an 8-byte key.
void DesSetupKey(const std::uint8_t key[kDesKeySize], DesSchedule* schedule);

// Enciphers / deciphers `blocks` consecutive 8-byte blocks in place. The data
// need not be aligned. A record of n bytes is passed as n / 8 blocks; its last
// n mod 8 bytes stay as they are.
void DesEncipher(const DesSchedule* schedule, void* data, std::size_t blocks);
void DesDecipher(const DesSchedule* schedule, void* data, std::size_t blocks);
