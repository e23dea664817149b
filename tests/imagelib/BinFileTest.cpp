#include <cstring>
#include <string>

#include "Ecma130Check.h"
#include "ImageTestSupport.h"
#include "OrvikBINFile.h"
#include "OrvikCIFFile.h"
#include "disccore/CdSector.h"

namespace {

class BinFileTest : public TempDirTest {};

TEST_F(BinFileTest, ReferenceEdcMatchesTheKnownValues) {
    // Guards the independent checker itself.
    const std::uint8_t one = 0x01;
    EXPECT_EQ(ecma130::Edc(&one, 0), 0u);
    EXPECT_EQ(ecma130::Edc(&one, 1), 0x90910101u);
}

struct RawLayoutCase {
    const char* name;
    std::uint32_t dataInSector;
    std::uint64_t expectedOffset;
};

TEST_F(BinFileTest, RawImagesOfEitherModeOpenAndMapTheirUserData) {
    const RawLayoutCase cases[] = {
        {"mode 1", 16, 37648},
        {"mode 2 form 1", 24, 37656},
    };
    for (const RawLayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = MakeSectorImage(100, 2352, c.dataInSector);
        WriteFile(PathOf("a.bin"), image);
        OrvikBINFile bin;
        ASSERT_TRUE(bin.Open(PathOf("a.bin").c_str(), "rb"));
        EXPECT_EQ(bin.DataOffset, c.expectedOffset);
        EXPECT_EQ(bin.Size, 204800u);
        const Bytes expected = ExpectedStream(image, 100, 2352, c.dataInSector);
        ASSERT_EQ(expected.size(), 204800u);
        for (std::uint32_t piece : {1u, 100u, 2048u, 5000u, 262144u}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(ReadStream(bin, piece), expected);
        }
        // Sector 99 is the last one; nothing follows it.
        ASSERT_EQ(bin.Seek(99 * 2048, kSeekStart), 0);
        std::uint8_t sector[2048];
        EXPECT_EQ(bin.Read(sector, 2048), 2048u);
        EXPECT_EQ(0, std::memcmp(sector, PatternSector(99).data(), 2048));
        EXPECT_EQ(bin.Read(sector, 2048), 0u);
    }
}

TEST_F(BinFileTest, ReadAcrossASectorBoundarySkipsTheOverhead) {
    const Bytes image = MakeSectorImage(40, 2352, 16);
    WriteFile(PathOf("b.bin"), image);
    OrvikBINFile bin;
    ASSERT_TRUE(bin.Open(PathOf("b.bin").c_str(), "rb"));
    ASSERT_EQ(bin.Seek(32768 + 2000, kSeekStart), 0);
    std::uint8_t got[100];
    ASSERT_EQ(bin.Read(got, 100), 100u);
    EXPECT_EQ(0, std::memcmp(got, &image[16 * 2352 + 16 + 2000], 48));
    EXPECT_EQ(0, std::memcmp(got + 48, &image[17 * 2352 + 16], 52));
    EXPECT_EQ(bin.Tell(), 32768u + 2100);
    // Reading from inside the system area into sector 16.
    ASSERT_EQ(bin.Seek(32768 - 10, kSeekStart), 0);
    ASSERT_EQ(bin.Read(got, 20), 20u);
    EXPECT_EQ(Bytes(got, got + 10), Bytes(10, 0));
    EXPECT_EQ(0, std::memcmp(got + 10, &image[16 * 2352 + 16], 10));
}

TEST_F(BinFileTest, StreamEndsWithTheLastWholeSectorAndTrailingBytesDoNotCount) {
    struct {
        const char* name;
        std::size_t cut; // bytes removed from the end of a 30-sector image
        std::uint64_t size;
    } cases[] = {
        {"whole", 0, 32768 + 14 * 2048},
        {"error codes missing", 288, 32768 + 14 * 2048},
        {"user data cut", 300, 32768 + 13 * 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = MakeSectorImage(30, 2352, 16);
        image.resize(image.size() - c.cut);
        WriteFile(PathOf("c.bin"), image);
        OrvikBINFile bin;
        ASSERT_TRUE(bin.Open(PathOf("c.bin").c_str(), "rb"));
        EXPECT_EQ(bin.Size, c.size);
    }
}

TEST_F(BinFileTest, DescriptorAcrossSearchBlocksAndDeepInTheFileIsFound) {
    struct {
        const char* name;
        std::size_t header;
    } cases[] = {
        {"identifier straddles the first block", 2348},
        {"beyond 4 MiB", 5 * 1048576 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = MakeSectorImage(24, 2352, 16);
        image.erase(image.begin(), image.begin() + 16 * 2352 + 16);
        Bytes file(c.header, 0x33);
        file.insert(file.end(), image.begin(), image.end());
        WriteFile(PathOf("d.bin"), file);
        OrvikBINFile bin;
        ASSERT_TRUE(bin.Open(PathOf("d.bin").c_str(), "rb"));
        EXPECT_EQ(bin.DataOffset, c.header);
        std::uint8_t data[2048];
        ASSERT_EQ(bin.Seek(18 * 2048, kSeekStart), 0);
        ASSERT_EQ(bin.Read(data, 2048), 2048u);
        EXPECT_EQ(0, std::memcmp(data, PatternSector(18).data(), 2048));
    }
}

TEST_F(BinFileTest, OpenFailsWithoutDescriptorOrWithARefusedOneFirst) {
    Bytes none(200000, 0x41);
    WriteFile(PathOf("none.bin"), none);
    Bytes refused = MakeSectorImage(24, 2352, 16);
    PutDescriptor(refused, 15 * 2352 + 16, 0, "CD001"); // boot record first
    WriteFile(PathOf("refused.bin"), refused);
    for (const char* name : {"none.bin", "refused.bin", "missing.bin"}) {
        SCOPED_TRACE(name);
        OrvikBINFile bin;
        EXPECT_FALSE(bin.Open(PathOf(name).c_str(), "rb"));
        EXPECT_FALSE(bin.IsOpen());
    }
}

// Sector address in BCD at index i (00:02:00 at 0).
void ExpectAddress(const std::uint8_t* sector, unsigned m, unsigned s, unsigned f) {
    EXPECT_EQ(sector[12], ToBcd(m));
    EXPECT_EQ(sector[13], ToBcd(s));
    EXPECT_EQ(sector[14], ToBcd(f));
}

void ExpectFinishedBin(const Bytes& bin, std::size_t sectors) {
    ASSERT_EQ(bin.size(), sectors * 2352);
    static const std::uint8_t kSubheader[8] = {0, 0, 8, 0, 0, 0, 8, 0};
    for (std::size_t i = 0; i < sectors; ++i) {
        SCOPED_TRACE(i);
        const std::uint8_t* sector = &bin[i * 2352];
        const std::size_t frames = i + 150;
        ExpectAddress(sector, static_cast<unsigned>(frames / 4500),
                      static_cast<unsigned>(frames / 75 % 60), static_cast<unsigned>(frames % 75));
        ASSERT_EQ(0, std::memcmp(sector + 16, kSubheader, 8));
        ASSERT_TRUE(ecma130::SectorPasses(sector, 2));
    }
}

// The image a real tool makes, written through Create/Close as a BIN: every
// sector complete, and the BIN reads back as the image from sector 16 on.
TEST_F(BinFileTest, CreateFromARealIsoFinishesEverySector) {
    const std::string isoPath = PathOf("src.iso");
    ASSERT_TRUE(MakeRealImage(PathOf("work"), "xorriso -as mkisofs", isoPath));
    const Bytes iso = ReadFile(isoPath);
    ASSERT_EQ(iso.size() % 2048, 0u);
    const std::size_t sectors = iso.size() / 2048;

    {
        OrvikBINFile out;
        ASSERT_TRUE(out.Create(PathOf("out.bin").c_str()));
        // Written in uneven pieces, the system area included (it is dropped).
        std::size_t at = 0;
        std::uint32_t piece = 777;
        while (at < iso.size()) {
            std::uint32_t n =
                static_cast<std::uint32_t>(std::min<std::size_t>(piece, iso.size() - at));
            ASSERT_EQ(out.Write(iso.data() + at, n), n);
            at += n;
            piece = piece * 3 % 70001 + 1;
        }
        out.Close();
        EXPECT_FALSE(out.IsOpen());
    }
    const Bytes bin = ReadFile(PathOf("out.bin"));
    ExpectFinishedBin(bin, sectors);
    for (std::size_t s = 16; s < sectors; ++s)
        ASSERT_EQ(0, std::memcmp(&bin[s * 2352 + 24], &iso[s * 2048], 2048)) << s;

    Bytes expected(32768, 0);
    expected.insert(expected.end(), iso.begin() + 32768, iso.end());
    OrvikBINFile bin2;
    ASSERT_TRUE(bin2.Open(PathOf("out.bin").c_str(), "rb"));
    EXPECT_EQ(bin2.DataOffset, 37656u);
    EXPECT_EQ(bin2.Size, iso.size());
    EXPECT_EQ(ReadStream(bin2, 262144), expected);
    OrvikCIFFile cif;
    ASSERT_TRUE(cif.Open(PathOf("out.bin").c_str(), "rb"));
    EXPECT_EQ(cif.DataOffset, 37656u);
    EXPECT_EQ(cif.Stride, 2352u);
    EXPECT_EQ(ReadStream(cif, 65536), expected);
}

TEST_F(BinFileTest, AddressesCountFramesSecondsAndMinutesInBcd) {
    // 4500 + 2 sectors: 00:02:00 at 0, 00:03:00 at 75, 01:02:00 at 4500.
    const std::size_t sectors = 4502;
    {
        OrvikBINFile out;
        ASSERT_TRUE(out.Create(PathOf("long.bin").c_str()));
        Bytes data(2048);
        ASSERT_EQ(out.Seek(32768, kSeekStart), 0);
        for (std::size_t s = 16; s < sectors; ++s) {
            FillUserData(data.data(), static_cast<std::uint32_t>(s));
            ASSERT_EQ(out.Write(data.data(), 2048), 2048u);
        }
    } // the destructor finishes the image
    const Bytes bin = ReadFile(PathOf("long.bin"));
    ASSERT_EQ(bin.size(), sectors * 2352);
    ExpectAddress(&bin[0], 0, 2, 0);
    ExpectAddress(&bin[74 * 2352], 0, 2, 74);
    ExpectAddress(&bin[75 * 2352], 0, 3, 0);
    ExpectAddress(&bin[4500 * 2352], 1, 2, 0);
    ExpectAddress(&bin[4501 * 2352], 1, 2, 1);
    for (std::size_t s : {std::size_t{0}, std::size_t{16}, std::size_t{75}, sectors - 1})
        EXPECT_TRUE(ecma130::SectorPasses(&bin[s * 2352], 2)) << s;
}

TEST(BinSectorAddress, MinutesWrapAfter99) {
    struct {
        std::uint64_t index;
        std::uint8_t m, s, f;
    } cases[] = {
        {0, 0x00, 0x02, 0x00},      {74, 0x00, 0x02, 0x74},     {75, 0x00, 0x03, 0x00},
        {4500, 0x01, 0x02, 0x00},   {449849, 0x99, 0x59, 0x74}, {449850, 0x00, 0x00, 0x00},
        {449851, 0x00, 0x00, 0x01}, {900000, 0x00, 0x02, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        std::uint8_t msf[3] = {0xAA, 0xAA, 0xAA};
        BinSectorAddress(c.index, msf);
        EXPECT_EQ(msf[0], c.m);
        EXPECT_EQ(msf[1], c.s);
        EXPECT_EQ(msf[2], c.f);
    }
}

TEST_F(BinFileTest, PartialLastSectorIsPaddedAndFinished) {
    {
        OrvikBINFile out;
        ASSERT_TRUE(out.Create(PathOf("p.bin").c_str()));
        ASSERT_EQ(out.Seek(32768, kSeekStart), 0);
        Bytes data = PatternSector(16);
        ASSERT_EQ(out.Write(data.data(), 2048), 2048u);
        ASSERT_EQ(out.Write(data.data(), 100), 100u);
        out.Close();
    }
    const Bytes bin = ReadFile(PathOf("p.bin"));
    ExpectFinishedBin(bin, 18);
    EXPECT_EQ(0, std::memcmp(&bin[17 * 2352 + 24], PatternSector(16).data(), 100));
    EXPECT_EQ(Bytes(&bin[17 * 2352 + 124], &bin[17 * 2352 + 2072]), Bytes(1948, 0));
}

TEST_F(BinFileTest, RewritingAMode1ImageRefinishesItAsMode1) {
    Bytes image = MakeSectorImage(20, 2352, 16);
    WriteFile(PathOf("m1.bin"), image);
    OrvikBINFile bin;
    ASSERT_TRUE(bin.Open(PathOf("m1.bin").c_str(), "rb+"));
    ASSERT_EQ(bin.DataOffset, 37648u);
    ASSERT_EQ(bin.Seek(18 * 2048 + 5, kSeekStart), 0);
    ASSERT_EQ(bin.Write("changed", 7), 7u);
    bin.Close();
    const Bytes after = ReadFile(PathOf("m1.bin"));
    ASSERT_EQ(after.size(), image.size());
    for (std::size_t s = 0; s < 20; ++s) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(ecma130::SectorPasses(&after[s * 2352], 1));
    }
    EXPECT_EQ(0, std::memcmp(&after[18 * 2352 + 16 + 5], "changed", 7));
    // A corrupted byte breaks the check: the checker is not blind.
    Bytes broken(after.begin(), after.begin() + 2352);
    broken[500] ^= 0x01;
    EXPECT_FALSE(ecma130::SectorPasses(broken.data(), 1));
}

TEST_F(BinFileTest, CreateFailsForAnUnwritablePath) {
    OrvikBINFile bin;
    EXPECT_FALSE(bin.Create((dir_ + "/missing/x.bin").c_str()));
    EXPECT_FALSE(bin.IsOpen());
}

TEST_F(BinFileTest, SeekRefusesBadOriginsAndNegativeTargets) {
    WriteFile(PathOf("s.bin"), MakeSectorImage(30, 2352, 24));
    OrvikBINFile bin;
    ASSERT_TRUE(bin.Open(PathOf("s.bin").c_str(), "rb"));
    ASSERT_EQ(bin.Seek(40000, kSeekStart), 0);
    EXPECT_EQ(bin.Seek(0, 3), 1);
    EXPECT_EQ(bin.Seek(-40001, kSeekCurrent), 1);
    EXPECT_EQ(bin.Tell(), 40000u);
    ASSERT_EQ(bin.Seek(-2048, kSeekEnd), 0);
    EXPECT_EQ(bin.Tell(), 32768u + 13 * 2048);
    ASSERT_EQ(bin.Seek(4096, kSeekEnd), 0);
    std::uint8_t b[16];
    EXPECT_EQ(bin.Read(b, 16), 0u);
}

} // namespace
