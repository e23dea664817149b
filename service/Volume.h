// What a disc says about its volume: label, file system, serial number. Read from the
// descriptors at the start of the disc's first data track, 2048-byte sectors.
#pragma once

#include "kernel/Kernel.h"

#include <cstdint>
#include <functional>
#include <string>

namespace orvik::service {

constexpr uint32_t kSectorSize = 2048;

struct VolumeFacts {
    std::string label;
    std::string fileSystem; // "CDFS" or "UDF"
    uint32_t serial = 0;
    uint32_t maxComponentLength = 0;
    uint32_t flags = 0;
};

// Reads one 2048-byte sector at a logical block address; any failure status stops the
// description and is answered as it stands.
using SectorReader = std::function<NTSTATUS(uint32_t lba, uint8_t* sector)>;

// ISO 9660 volume descriptors from sector 16 and a UDF volume recognition sequence after
// them. The label is the primary volume descriptor's volume identifier without the blanks
// at its end; a UDF disc without one takes its logical volume identifier. A disc of
// neither kind: STATUS_UNRECOGNIZED_VOLUME.
[[nodiscard]] NTSTATUS DescribeVolume(const SectorReader& read, VolumeFacts* facts);

#ifndef STATUS_UNRECOGNIZED_VOLUME
#define STATUS_UNRECOGNIZED_VOLUME ((NTSTATUS)0xC000014FL)
#endif

} // namespace orvik::service
