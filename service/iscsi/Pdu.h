// iSCSI protocol data units as they cross the wire: the 48-byte basic header segment,
// the text of login and text requests ("key=value" pairs, each ended by a NUL), and the
// CRC32C digest. Everything here is pure: no sockets, no allocation beyond the vectors
// and strings it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "disccore/ByteOrder.h"

namespace orvik::iscsi {

// Limits against hostile input.
constexpr uint32_t kMaxRecvDataSegment = 65536; // what this target declares it receives
constexpr uint32_t kMaxAhsBytes = 255 * 4;      // TotalAHSLength is a count of 4-byte words
constexpr size_t kMaxTextBytes = 65536;         // a login or text request, continuations joined
constexpr size_t kMaxKeys = 128;                // pairs in one such request
constexpr size_t kMaxKeyName = 63;
constexpr size_t kMaxValue = 8192;

constexpr size_t kBhsSize = 48;
constexpr size_t kDigestSize = 4;

// Opcodes (low six bits of byte 0).
enum Opcode : uint8_t {
    kOpNopOut = 0x00,
    kOpScsiCommand = 0x01,
    kOpTaskManagement = 0x02,
    kOpLoginRequest = 0x03,
    kOpTextRequest = 0x04,
    kOpDataOut = 0x05,
    kOpLogoutRequest = 0x06,
    kOpSnack = 0x10,
    kOpNopIn = 0x20,
    kOpScsiResponse = 0x21,
    kOpTaskResponse = 0x22,
    kOpLoginResponse = 0x23,
    kOpTextResponse = 0x24,
    kOpDataIn = 0x25,
    kOpLogoutResponse = 0x26,
    kOpR2t = 0x31,
    kOpAsyncMessage = 0x32,
    kOpReject = 0x3f,
};

constexpr uint8_t kImmediateBit = 0x40; // byte 0
constexpr uint8_t kFinalBit = 0x80;     // byte 1
constexpr uint32_t kReservedTag = 0xffffffff;

// Byte 1 of a SCSI command.
constexpr uint8_t kCommandRead = 0x40;
constexpr uint8_t kCommandWrite = 0x20;
// Byte 1 of a login request or response.
constexpr uint8_t kLoginTransit = 0x80;
constexpr uint8_t kLoginContinue = 0x40;
// Byte 1 of Data-In.
constexpr uint8_t kDataInStatus = 0x01;
constexpr uint8_t kResidualUnderflow = 0x02;
constexpr uint8_t kResidualOverflow = 0x04;
// Byte 1 of a text request or response.
constexpr uint8_t kTextContinue = 0x40;

// Reject reasons.
constexpr uint8_t kRejectDigestError = 0x02;
constexpr uint8_t kRejectSnack = 0x03;
constexpr uint8_t kRejectProtocolError = 0x04;
constexpr uint8_t kRejectNotSupported = 0x05;
constexpr uint8_t kRejectInvalidField = 0x09;


// Serial number arithmetic on 32-bit sequence numbers (RFC 1982): a < b.
inline bool SnLess(uint32_t a, uint32_t b) {
    return a != b && static_cast<int32_t>(a - b) < 0;
}

// The basic header segment: the fields every PDU has in the same place.
struct Bhs {
    uint8_t bytes[kBhsSize] = {};

    uint8_t Opcode() const { return bytes[0] & 0x3f; }
    bool Immediate() const { return (bytes[0] & kImmediateBit) != 0; }
    uint8_t Flags() const { return bytes[1]; }
    uint32_t AhsBytes() const { return bytes[4] * 4u; }
    uint32_t DataLength() const { return LoadBe24(bytes + 5); }
    uint32_t Itt() const { return LoadBe32(bytes + 16); }
    // CmdSN of requests (bytes 24..27).
    uint32_t CmdSn() const { return LoadBe32(bytes + 24); }
    // Field at an offset, for the per-opcode words.
    uint32_t Word(size_t offset) const { return LoadBe32(bytes + offset); }
};

// Bytes of the data segment with its padding to a multiple of four.
inline uint32_t Padded(uint32_t length) {
    return (length + 3u) & ~3u;
}

// What the header promises to follow it, checked against this target's limits before any
// of it is read. Answers false for a data segment larger than `maxData` (a protocol error:
// the connection ends).
[[nodiscard]] bool HeaderIsAcceptable(const Bhs& bhs, uint32_t maxData);

// CRC32C (Castagnoli), as the header and data digests use it: the digest of `size` bytes
// continued from `crc` (start with 0).
uint32_t Crc32c(uint32_t crc, const void* data, size_t size);

// One "key=value" pair of a login or text request.
using KeyValue = std::pair<std::string, std::string>;

// Splits text into pairs. Each pair ends with a NUL; a final pair without one is taken as
// ended by the end of the text; empty pairs between NULs are skipped. False for a pair
// without '=', an empty, over-long or non-printable key, an over-long value, or more than
// kMaxKeys pairs; *error then says which.
[[nodiscard]] bool ParseTextKeys(const uint8_t* data, size_t size, std::vector<KeyValue>* keys,
                                 std::string* error);
// The pairs as text: "key=value\0" each.
std::vector<uint8_t> FormatTextKeys(const std::vector<KeyValue>& keys);

// Hex ("0x" or "0X" then digits, any length that is even) or base64 ("0b"/"0B") binary
// values as CHAP uses them. False for anything else or more than maxBytes bytes.
[[nodiscard]] bool DecodeBinaryValue(const std::string& text, size_t maxBytes,
                                     std::vector<uint8_t>* out);
std::string HexValue(const uint8_t* data, size_t size); // "0x" + lower-case hex

// A numerical value (decimal, or hex with "0x") that fits 32 bits. False for anything else.
[[nodiscard]] bool ParseNumber(const std::string& text, uint32_t* value);

} // namespace orvik::iscsi
