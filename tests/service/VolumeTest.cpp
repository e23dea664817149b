// The volume description read from disc images directly (without the service).
#include "Volume.h"
#include "ServiceFixture.h"
#include "TestImages.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace orvik::test {
namespace {

using service::DescribeVolume;
using service::VolumeFacts;

// Sectors of an image held in memory; reads past the end fail as a short disc does.
service::SectorReader ReaderOf(const std::vector<uint8_t>* image, int* reads) {
    return [image, reads](uint32_t lba, uint8_t* sector) -> NTSTATUS {
        (*reads)++;
        uint64_t offset = static_cast<uint64_t>(lba) * service::kSectorSize;
        if (offset + service::kSectorSize > image->size())
            return STATUS_END_OF_FILE;
        std::memcpy(sector, image->data() + offset, service::kSectorSize);
        return STATUS_SUCCESS;
    };
}

std::vector<uint8_t> Load(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

TEST(DescribeVolume, IsoAndUdfImages) {
    TempDir temp;
    for (bool udf : {false, true}) {
        std::string path = temp.Path() + (udf ? "/udf.iso" : "/plain.iso");
        ASSERT_TRUE(MakeIsoImage(path, "MY DISC", udf));
        std::vector<uint8_t> image = Load(path);
        int reads = 0;
        VolumeFacts facts;
        ASSERT_EQ(DescribeVolume(ReaderOf(&image, &reads), &facts), STATUS_SUCCESS);
        EXPECT_EQ(facts.label, "MY DISC"); // blanks at the end of the identifier are gone
        EXPECT_EQ(facts.fileSystem, udf ? "UDF" : "CDFS");
        EXPECT_LE(reads, 64);
    }
}

TEST(DescribeVolume, UdfWithoutPrimaryDescriptorTakesTheLogicalVolumeName) {
    TempDir temp;
    std::string path = temp.Path() + "/udf.iso";
    ASSERT_TRUE(MakeIsoImage(path, "LOGICAL", true));
    std::vector<uint8_t> image = Load(path);
    // Turn every ISO 9660 descriptor into something else.
    for (uint32_t lba = 16; lba < 32; lba++) {
        uint8_t* s = image.data() + lba * 2048;
        if (std::memcmp(s + 1, "CD001", 5) == 0) {
            s[0] = 0;
            std::memcpy(s + 1, "BEA01", 5);
        }
    }
    int reads = 0;
    VolumeFacts facts;
    ASSERT_EQ(DescribeVolume(ReaderOf(&image, &reads), &facts), STATUS_SUCCESS);
    EXPECT_EQ(facts.fileSystem, "UDF");
    EXPECT_EQ(facts.label, "LOGICAL");
}

TEST(DescribeVolume, DamagedAndShortDiscs) {
    int reads = 0;
    VolumeFacts facts;
    std::vector<uint8_t> empty;
    EXPECT_EQ(DescribeVolume(ReaderOf(&empty, &reads), &facts), STATUS_END_OF_FILE);
    std::vector<uint8_t> zeros(40 * 2048);
    EXPECT_EQ(DescribeVolume(ReaderOf(&zeros, &reads), &facts), STATUS_UNRECOGNIZED_VOLUME);

    // A disc that is nothing but descriptors stops at the scan's limit.
    std::vector<uint8_t> endless(200 * 2048);
    for (uint32_t lba = 16; lba < 200; lba++)
        std::memcpy(endless.data() + lba * 2048 + 1, "CD001", 5);
    endless[16 * 2048] = 1;
    reads = 0;
    ASSERT_EQ(DescribeVolume(ReaderOf(&endless, &reads), &facts), STATUS_SUCCESS);
    EXPECT_EQ(reads, 64);

    // A UDF sequence whose anchor points far away: the label stays empty.
    std::vector<uint8_t> udf(300 * 2048);
    std::memcpy(udf.data() + 16 * 2048 + 1, "BEA01", 5);
    std::memcpy(udf.data() + 17 * 2048 + 1, "NSR02", 5);
    std::memcpy(udf.data() + 18 * 2048 + 1, "TEA01", 5);
    uint8_t* anchor = udf.data() + 256 * 2048;
    anchor[0] = 2;
    anchor[12] = 0;
    anchor[13] = 1; // location 256
    anchor[16] = 0;
    anchor[17] = 0;
    anchor[18] = 0x10; // 1 MiB of sequence
    anchor[20] = 0xF0;
    anchor[21] = 0xFF;
    anchor[22] = 0xFF;
    anchor[23] = 0xFF; // at the very end of the address space
    facts = VolumeFacts{};
    ASSERT_EQ(DescribeVolume(ReaderOf(&udf, &reads), &facts), STATUS_SUCCESS);
    EXPECT_EQ(facts.fileSystem, "UDF");
    EXPECT_EQ(facts.label, "");
}

} // namespace
} // namespace orvik::test
