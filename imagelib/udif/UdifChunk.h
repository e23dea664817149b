// The chunks of a UDIF block table: their kinds, by exact type value, and the expansion of
// the compressed ones into a chunk's sectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zlib.h>

// Chunk types as stored (big-endian in the file).
inline constexpr std::uint32_t kUdifChunkZeroFill = 0x00000000;
inline constexpr std::uint32_t kUdifChunkRaw = 0x00000001;
inline constexpr std::uint32_t kUdifChunkZeros = 0x00000002;
inline constexpr std::uint32_t kUdifChunkAdc = 0x80000004;
inline constexpr std::uint32_t kUdifChunkZlib = 0x80000005;
inline constexpr std::uint32_t kUdifChunkBzip2 = 0x80000006;
inline constexpr std::uint32_t kUdifChunkLzfse = 0x80000007;
inline constexpr std::uint32_t kUdifChunkLzma = 0x80000008;
inline constexpr std::uint32_t kUdifChunkComment = 0x7FFFFFFE;
inline constexpr std::uint32_t kUdifChunkEnd = 0xFFFFFFFF;

inline constexpr std::uint32_t kUdifSectorSize = 512;

enum class UdifChunkKind { Zeros, Raw, Compressed, Comment, End, Unsupported, Unknown };

// What a chunk of this type is.
[[nodiscard]] UdifChunkKind UdifKindOf(std::uint32_t type);
// A short name of a type ("zlib", "LZFSE", ...), "unknown" for types without one.
[[nodiscard]] const char* UdifChunkName(std::uint32_t type);

// Expands the stored bytes of compressed chunks (ADC, zlib, bzip2, LZMA) into out, which
// holds capacity bytes (the chunk's sectors x 512); the rest of out after the expanded
// bytes is zeroed. False for a stream that does not decode, or that expands past capacity.
// The zlib state is kept from one chunk to the next: most images are zlib chunks only.
class UdifExpander {
public:
    UdifExpander() = default;
    ~UdifExpander();
    UdifExpander(const UdifExpander&) = delete;
    UdifExpander& operator=(const UdifExpander&) = delete;

    [[nodiscard]] bool Expand(std::uint32_t type, const std::uint8_t* stored,
                              std::size_t storedSize, std::uint8_t* out, std::size_t capacity);

private:
    [[nodiscard]] bool ExpandZlib(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                                  std::size_t capacity, std::size_t* produced);

    z_stream zlib_{};
    bool zlibReady_ = false;
};

// Apple Data Compression: literal runs and back references of 3 to 67 bytes. False for a
// reference before the start of the output or output past capacity. *produced is the bytes
// written.
[[nodiscard]] bool UdifExpandAdc(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                                 std::size_t capacity, std::size_t* produced);
