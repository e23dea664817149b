// UDIF (DMG) images written from their published layout, apart from the reader: a data
// fork of chunks of every kind, the partition table in a resource fork, in an XML
// property list or in both, and the "koly" trailer. Shared by the tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace udif_images {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kRaw = 0x00000001;
inline constexpr std::uint32_t kZeroFill = 0x00000000;
inline constexpr std::uint32_t kZeros = 0x00000002;
inline constexpr std::uint32_t kAdc = 0x80000004;
inline constexpr std::uint32_t kZlib = 0x80000005;
inline constexpr std::uint32_t kBzip2 = 0x80000006;
inline constexpr std::uint32_t kLzfse = 0x80000007;
inline constexpr std::uint32_t kLzma = 0x80000008;
inline constexpr std::uint32_t kComment = 0x7FFFFFFE;

// One chunk of the partition: its type and sectors (a comment chunk has none).
struct ChunkPlan {
    std::uint32_t Type;
    std::uint32_t Sectors;
};

enum class TableIn { ResourceFork, PropertyList, Both };

// A partition of `sectors` 512-byte sectors mixing text, zeros and noise; the zero chunks
// of a plan must fall on zero sectors (ZeroedFor clears them).
Bytes Partition(std::uint32_t sectors, std::uint32_t seed);
void ZeroedFor(Bytes& partition, const std::vector<ChunkPlan>& plan);

struct DmgOptions {
    TableIn Where = TableIn::PropertyList;
    bool Begin = true; // chunk 0 is the "+beg" comment
};
// The image of a partition cut as the plan says.
Bytes BuildDmg(const Bytes& partition, const std::vector<ChunkPlan>& plan,
               const DmgOptions& options = {});

// Offsets inside an image built above, for tests that spoil it.
inline constexpr std::size_t kTableChunks = 204;
std::size_t TrailerAt(const Bytes& dmg);

// A greedy Apple Data Compression encoder (literal runs and back references).
Bytes AdcCompress(const Bytes& in);

void WriteFile(const std::string& path, const Bytes& bytes);

} // namespace udif_images
