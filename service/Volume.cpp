#include "Volume.h"

#include "disccore/ByteOrder.h"

#include <cstring>
#include <vector>

namespace orvik::service {

namespace {

// Limits of the scan.
constexpr uint32_t kFirstDescriptorSector = 16;
constexpr uint32_t kMaxDescriptorSectors = 64; // ISO descriptors and UDF recognition sequence
constexpr uint32_t kUdfAnchorSector = 256;
constexpr uint32_t kMaxVolumeDescriptorSequence = 64; // sectors of the UDF sequence read

// ISO 9660 volume descriptor: type (0), "CD001" (1..5), version (6).
constexpr uint8_t kIsoPrimary = 1;
constexpr size_t kIsoVolumeIdOffset = 40;
constexpr size_t kIsoVolumeIdSize = 32;

// UDF descriptor tag: identifier (0..1), location (12..15), both little-endian.
constexpr uint16_t kUdfTagAnchor = 2;
constexpr uint16_t kUdfTagLogicalVolume = 6;
constexpr uint16_t kUdfTagTerminator = 8;
constexpr size_t kUdfAnchorMainExtentLength = 16;
constexpr size_t kUdfAnchorMainExtentLocation = 20;
constexpr size_t kUdfLogicalVolumeIdOffset = 84;
constexpr size_t kUdfLogicalVolumeIdSize = 128;

constexpr uint32_t kCdfsMaxComponent = 110;
constexpr uint32_t kUdfMaxComponent = 254;
constexpr uint32_t kFlagsReadOnlyUnicode = 0x00080000 | 0x00000004;
constexpr uint32_t kFlagsUdf = kFlagsReadOnlyUnicode | 0x00000002 | 0x00000001;

std::string TrimmedText(const uint8_t* p, size_t size) {
    size_t n = size;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0'))
        n--;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Four byte lanes summed over the descriptor, lane 0 the lowest byte of the result.
uint32_t DescriptorChecksum(const uint8_t* sector) {
    uint8_t lanes[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < kSectorSize; i += 4)
        for (uint32_t lane = 0; lane < 4; lane++)
            lanes[lane] = static_cast<uint8_t>(lanes[lane] + sector[i + lane]);
    return LoadLe32(lanes);
}

bool IsUdfRecognition(const uint8_t* sector, const char* id) {
    return sector[0] == 0 && std::memcmp(sector + 1, id, 5) == 0;
}

// A UDF "dstring": compression id 8 (bytes) or 16 (UTF-16 big-endian), the used length
// in the last byte.
std::string DString(const uint8_t* p, size_t size) {
    size_t used = p[size - 1];
    if (used == 0 || used > size - 1)
        return std::string();
    std::string text;
    if (p[0] == 8) {
        for (size_t i = 1; i < used; i++)
            text += static_cast<char>(p[i]);
        return text;
    }
    if (p[0] != 16)
        return std::string();
    for (size_t i = 1; i + 1 < used; i += 2) {
        uint32_t c = static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

bool IsUdfTag(const uint8_t* sector, uint16_t id, uint32_t lba) {
    return LoadLe16(sector) == id && LoadLe32(sector + 12) == lba;
}

// The logical volume identifier of a UDF disc, or empty when it cannot be found.
std::string UdfLabel(const SectorReader& read) {
    std::vector<uint8_t> sector(kSectorSize);
    if (!NT_SUCCESS(read(kUdfAnchorSector, sector.data())) ||
        !IsUdfTag(sector.data(), kUdfTagAnchor, kUdfAnchorSector))
        return std::string();
    uint32_t length = LoadLe32(sector.data() + kUdfAnchorMainExtentLength) / kSectorSize;
    uint32_t first = LoadLe32(sector.data() + kUdfAnchorMainExtentLocation);
    if (length > kMaxVolumeDescriptorSequence)
        length = kMaxVolumeDescriptorSequence;
    for (uint32_t i = 0; i < length; i++) {
        uint32_t lba = first + i;
        if (lba < first || !NT_SUCCESS(read(lba, sector.data())))
            return std::string();
        if (IsUdfTag(sector.data(), kUdfTagTerminator, lba))
            return std::string();
        if (IsUdfTag(sector.data(), kUdfTagLogicalVolume, lba))
            return DString(sector.data() + kUdfLogicalVolumeIdOffset, kUdfLogicalVolumeIdSize);
    }
    return std::string();
}

} // namespace

NTSTATUS DescribeVolume(const SectorReader& read, VolumeFacts* facts) {
    std::vector<uint8_t> sector(kSectorSize);
    bool havePrimary = false;
    bool haveUdf = false;
    for (uint32_t i = 0; i < kMaxDescriptorSectors; i++) {
        NTSTATUS status = read(kFirstDescriptorSector + i, sector.data());
        if (!NT_SUCCESS(status)) {
            if (i == 0)
                return status;
            break; // a short disc ends the scan
        }
        if (std::memcmp(sector.data() + 1, "CD001", 5) == 0) {
            if (sector[0] == kIsoPrimary && !havePrimary) {
                havePrimary = true;
                facts->label = TrimmedText(sector.data() + kIsoVolumeIdOffset, kIsoVolumeIdSize);
                facts->serial = DescriptorChecksum(sector.data());
            }
            continue; // the terminator may be followed by a UDF sequence
        }
        if (IsUdfRecognition(sector.data(), "NSR02") || IsUdfRecognition(sector.data(), "NSR03")) {
            haveUdf = true;
            continue;
        }
        if (IsUdfRecognition(sector.data(), "BEA01") || IsUdfRecognition(sector.data(), "BOOT2") ||
            IsUdfRecognition(sector.data(), "CDW02"))
            continue;
        break; // "TEA01", or anything else, ends the descriptors
    }
    if (haveUdf) {
        if (!havePrimary)
            facts->label = UdfLabel(read);
        facts->fileSystem = "UDF";
        facts->maxComponentLength = kUdfMaxComponent;
        facts->flags = kFlagsUdf;
        return STATUS_SUCCESS;
    }
    if (!havePrimary)
        return STATUS_UNRECOGNIZED_VOLUME;
    facts->fileSystem = "CDFS";
    facts->maxComponentLength = kCdfsMaxComponent;
    facts->flags = kFlagsReadOnlyUnicode;
    return STATUS_SUCCESS;
}

} // namespace orvik::service
