// MDS images: a binary descriptor (.mds) beside a data file (normally .mdf) that holds the
// sectors. The descriptor starts with "MEDIA DESCRIPTOR" and lists its sessions, and for
// each session its table-of-contents entries in 80-byte blocks; a track's block points to
// an extra block (its length) and a file-name block (its data file). Integers are
// little-endian; every offset counts from the start of the .mds file.
//
// The data file name "*.mdf" (any case) stands for the descriptor's own path with ".mdf"
// in place of its extension; any other name is relative to the descriptor's folder, with
// '\' or '/' between folders.
#pragma once

#include "descriptors/DiscDescription.h"

#include <cstddef>

class OrvikRAWFile;

// Largest descriptor read (real ones are a few kilobytes).
inline constexpr std::uint64_t kVcdMaxMdsSize = 16u << 20;

// The descriptor's entries and the data file's path, from the whole .mds file in bytes.
// False, with disc left partly filled, for a descriptor the disc cannot be built from.
// Read for conversion, a track's pregap is the first word of its extra block.
[[nodiscard]] bool VcdParseMds(const char* path, const std::uint8_t* bytes, std::size_t size,
                               VcdDiscDescription& disc, VcdReading reading = VcdReading::Mount);
// Checks and describes every track of a parsed descriptor against its open data file of
// dataSize bytes: a data track of raw sectors takes its mode from its first sector's header.
[[nodiscard]] bool VcdDescribeMdsTracks(VcdDiscDescription& disc, OrvikRAWFile& data,
                                        std::uint64_t dataSize);

// The layout-form mount request of an MDS descriptor and its data file, or none.
[[nodiscard]] TVX_MOUNT_REQUEST* VcdReadMds(const char* path);
