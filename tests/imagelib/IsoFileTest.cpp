#include <cstring>
#include <string>

#include "ImageTestSupport.h"
#include "OrvikCIFFile.h"
#include "OrvikISOFile.h"

namespace {

class IsoFileTest : public TempDirTest {};

TEST_F(IsoFileTest, OrdinaryImageStreamIsTheFile) {
    const Bytes image = MakeSectorImage(40, 2048, 0);
    WriteFile(PathOf("a.iso"), image);
    OrvikISOFile iso;
    ASSERT_TRUE(iso.Open(PathOf("a.iso").c_str(), "rb"));
    EXPECT_EQ(iso.DataOffset, 32768u);
    EXPECT_EQ(iso.Size, image.size());
    // The system area of an ordinary image is the file's own.
    EXPECT_EQ(ReadStream(iso, 5000), image);
}

struct ShiftCase {
    const char* name;
    std::size_t header;  // bytes before a whole image
    bool dropSystemArea; // the file starts at sector 16
    std::uint32_t expectedOffset;
};

TEST_F(IsoFileTest, ShiftedDataAreasShowAZeroSystemArea) {
    const ShiftCase cases[] = {
        {"no system area", 0, true, 0},
        {"512-byte header", 512, false, 33280},
        {"odd header", 3001, true, 3001},
        {"identifier across read blocks", 2044, true, 2044},
    };
    for (const ShiftCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = MakeSectorImage(30, 2048, 0);
        if (c.dropSystemArea)
            image.erase(image.begin(), image.begin() + 32768);
        Bytes file(c.header, 0xEE);
        file.insert(file.end(), image.begin(), image.end());
        WriteFile(PathOf("s.iso"), file);

        OrvikISOFile iso;
        ASSERT_TRUE(iso.Open(PathOf("s.iso").c_str(), "rb"));
        EXPECT_EQ(iso.DataOffset, c.expectedOffset);
        EXPECT_EQ(iso.Size, file.size() - c.expectedOffset + 32768);
        Bytes expected(32768, 0);
        expected.insert(expected.end(), file.begin() + c.expectedOffset, file.end());
        EXPECT_EQ(ReadStream(iso, 3000), expected);

        // Seek and Tell speak stream positions.
        ASSERT_EQ(iso.Seek(-10, kSeekEnd), 0);
        EXPECT_EQ(iso.Tell(), iso.Size - 10);
        ASSERT_EQ(iso.Seek(32760, kSeekStart), 0);
        std::uint8_t piece[16];
        ASSERT_EQ(iso.Read(piece, 16), 16u);
        EXPECT_EQ(0, std::memcmp(piece, expected.data() + 32760, 16));
        EXPECT_EQ(iso.Tell(), 32776u);
        EXPECT_EQ(iso.Seek(1, 3), 1);
        EXPECT_EQ(iso.Seek(-32777, kSeekCurrent), 1);
        EXPECT_EQ(iso.Tell(), 32776u);
        ASSERT_EQ(iso.Seek(100, kSeekEnd), 0);
        EXPECT_EQ(iso.Read(piece, 16), 0u);
    }
}

struct RefusedCase {
    const char* name;
    void (*build)(Bytes& file);
};

TEST_F(IsoFileTest, OpenFailsWithoutAnAcceptableFirstDescriptor) {
    const RefusedCase cases[] = {
        {"no descriptor", [](Bytes& f) { f.assign(40000, 0x20); }},
        {"empty file", [](Bytes& f) { f.clear(); }},
        {"boot record before the primary",
         [](Bytes& f) {
             f = MakeSectorImage(30, 2048, 0);
             PutDescriptor(f, 32768 - 2048, 0, "CD001");
         }},
        {"terminator first",
         [](Bytes& f) {
             f = MakeSectorImage(30, 2048, 0);
             PutDescriptor(f, 32768, 255, "CD001");
         }},
        {"primary beyond the first MiB",
         [](Bytes& f) {
             f.assign(1048576 + 4096, 0);
             PutDescriptor(f, 1048576 + 2048, 1, "CD001");
         }},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        c.build(file);
        WriteFile(PathOf("bad.iso"), file);
        OrvikISOFile iso;
        EXPECT_FALSE(iso.Open(PathOf("bad.iso").c_str(), "rb"));
        EXPECT_FALSE(iso.IsOpen());
        EXPECT_EQ(iso.Size, 0u);
        EXPECT_EQ(ReadFile(PathOf("bad.iso")), file);
    }
}

TEST_F(IsoFileTest, AcceptanceFollowsIdentifierVersionAndType) {
    struct {
        const char* identifier;
        std::uint8_t type;
        std::uint8_t version;
        bool opens;
    } cases[] = {
        {"CD001", 1, 1, true},  {"CD001", 0, 1, false}, {"CD001", 2, 1, false},
        {"BEA01", 0, 1, true},  {"BEA01", 1, 1, true},  {"BOOT2", 0, 1, true},
        {"TEA01", 0, 1, true},  {"NSR02", 0, 1, true},  {"NSR03", 0, 1, true},
        {"NSR0x", 0, 1, true},  {"BEA01", 3, 1, false}, {"CD001", 1, 2, false},
        {"CD002", 1, 1, false}, {"nsr02", 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.identifier) + " type " + std::to_string(c.type) + " version " +
                     std::to_string(c.version));
        Bytes file(36 * 2048, 0);
        PutDescriptor(file, 32768, c.type, c.identifier, c.version);
        WriteFile(PathOf("v.iso"), file);
        OrvikISOFile iso;
        EXPECT_EQ(iso.Open(PathOf("v.iso").c_str(), "rb"), c.opens);
    }
}

TEST_F(IsoFileTest, WrongVersionIsSkippedAndTheSearchGoesOn) {
    Bytes file = MakeSectorImage(30, 2048, 0);
    PutDescriptor(file, 100, 255, "CD001", 2); // looks known but version 2
    WriteFile(PathOf("w.iso"), file);
    OrvikISOFile iso;
    ASSERT_TRUE(iso.Open(PathOf("w.iso").c_str(), "rb"));
    EXPECT_EQ(iso.DataOffset, 32768u);
}

TEST_F(IsoFileTest, CreateWritesAnOrdinaryImage) {
    Bytes stream = MakeSectorImage(20, 2048, 0);
    OrvikISOFile iso;
    ASSERT_TRUE(iso.Create(PathOf("new.iso").c_str()));
    EXPECT_TRUE(iso.IsOpen());
    EXPECT_EQ(iso.Size, 0u);
    EXPECT_EQ(iso.Write(stream.data(), 1000), 1000u);
    EXPECT_EQ(iso.Write(stream.data() + 1000, static_cast<std::uint32_t>(stream.size() - 1000)),
              stream.size() - 1000);
    iso.Close();
    EXPECT_EQ(ReadFile(PathOf("new.iso")), stream);
    ASSERT_TRUE(iso.Open(PathOf("new.iso").c_str(), "rb"));
    EXPECT_EQ(ReadStream(iso), stream);

    // A short write leaves the 32768 zeros in place.
    ASSERT_TRUE(iso.Create(PathOf("short.iso").c_str()));
    iso.Close();
    EXPECT_EQ(ReadFile(PathOf("short.iso")), Bytes(32768, 0));
    EXPECT_FALSE(iso.Create((dir_ + "/no/such/folder.iso").c_str()));
    EXPECT_FALSE(iso.IsOpen());
}

TEST_F(IsoFileTest, WritesIntoAShiftedImageDropTheSystemArea) {
    Bytes image = MakeSectorImage(24, 2048, 0);
    image.erase(image.begin(), image.begin() + 32768);
    WriteFile(PathOf("sh.iso"), image);
    OrvikISOFile iso;
    ASSERT_TRUE(iso.Open(PathOf("sh.iso").c_str(), "rb+"));
    ASSERT_EQ(iso.Seek(32768 - 4, kSeekStart), 0);
    EXPECT_EQ(iso.Write("abcdefgh", 8), 8u);
    EXPECT_EQ(iso.Tell(), 32772u);
    iso.Close();
    Bytes after = ReadFile(PathOf("sh.iso"));
    ASSERT_EQ(after.size(), image.size());
    EXPECT_EQ(0, std::memcmp(after.data(), "efgh", 4));
    EXPECT_EQ(0, std::memcmp(after.data() + 4, image.data() + 4, image.size() - 4));
}

struct RealTool {
    const char* name;
    const char* command;
};

// Images made by real mastering tools open through both the ISO reader and
// the generic reader, and their streams equal the file.
TEST_F(IsoFileTest, RealIso9660AndUdfImagesOpen) {
    const RealTool tools[] = {
        {"xorriso", "xorriso -as mkisofs"},
        {"genisoimage", "genisoimage -quiet -r -J"},
        {"genisoimage udf", "genisoimage -quiet -udf"},
    };
    for (const RealTool& tool : tools) {
        SCOPED_TRACE(tool.name);
        const std::string path = PathOf(std::string(tool.name) + ".iso");
        ASSERT_TRUE(MakeRealImage(PathOf("work"), tool.command, path));
        const Bytes file = ReadFile(path);
        ASSERT_GT(file.size(), 300000u);

        OrvikISOFile iso;
        ASSERT_TRUE(iso.Open(path.c_str(), "rb"));
        EXPECT_EQ(iso.DataOffset, 32768u);
        EXPECT_EQ(iso.Size, file.size());
        EXPECT_EQ(ReadStream(iso, 262144), file);

        OrvikCIFFile cif;
        ASSERT_TRUE(cif.Open(path.c_str(), "rb"));
        EXPECT_EQ(cif.DataOffset, 32768u);
        EXPECT_EQ(cif.Stride, 2048u);
        EXPECT_EQ(cif.Size, file.size());
        Bytes stream = ReadStream(cif, 262144);
        ASSERT_EQ(stream.size(), file.size());
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 32768), Bytes(32768, 0));
        EXPECT_TRUE(std::equal(stream.begin() + 32768, stream.end(), file.begin() + 32768));
    }
}

TEST_F(IsoFileTest, UdfOnlyDescriptorSequenceOpens) {
    // A bare UDF volume recognition sequence: BEA01, NSR03, TEA01.
    Bytes file(40 * 2048, 0);
    PutDescriptor(file, 16 * 2048, 0, "BEA01");
    PutDescriptor(file, 17 * 2048, 0, "NSR03");
    PutDescriptor(file, 18 * 2048, 0, "TEA01");
    WriteFile(PathOf("udf.img"), file);
    OrvikISOFile iso;
    ASSERT_TRUE(iso.Open(PathOf("udf.img").c_str(), "rb"));
    EXPECT_EQ(iso.DataOffset, 32768u);
    OrvikCIFFile cif;
    ASSERT_TRUE(cif.Open(PathOf("udf.img").c_str(), "rb"));
    EXPECT_EQ(cif.Stride, 2048u);
}

} // namespace
