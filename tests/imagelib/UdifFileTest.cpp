// UDIF (DMG) images written by the tests: every chunk kind read back byte for byte with the
// table in the resource fork, the property list or both; Debian's dmg2img as a second
// reader; LZFSE refused by name; spoiled tables refused; the HFS test and the factory.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ImageFactory.h"
#include "ImageTestSupport.h"
#include "OrvikUDIFFile.h"
#include "UdifImages.h"

namespace {

using udif_images::BuildDmg;
using udif_images::ChunkPlan;
using udif_images::DmgOptions;
using udif_images::TableIn;

// Every kind the reader expands, a comment chunk among them.
const std::vector<ChunkPlan> kEveryKind = {
    {udif_images::kRaw, 9},   {udif_images::kZeros, 40},  {udif_images::kZlib, 64},
    {udif_images::kComment, 0}, {udif_images::kBzip2, 33}, {udif_images::kLzma, 20},
    {udif_images::kAdc, 16},  {udif_images::kZeroFill, 7}, {udif_images::kZlib, 1},
};

std::uint32_t SectorsOf(const std::vector<ChunkPlan>& plan) {
    std::uint32_t n = 0;
    for (const ChunkPlan& c : plan)
        n += c.Sectors;
    return n;
}

void PutBe(Bytes& b, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

class UdifFileTest : public TempDirTest {
protected:
    // A partition cut as the plan says, its image written as name.
    Bytes Make(const std::string& name, const std::vector<ChunkPlan>& plan,
               const DmgOptions& options = {}, std::uint32_t seed = 1) {
        partition_ = udif_images::Partition(SectorsOf(plan), seed);
        udif_images::ZeroedFor(partition_, plan);
        Bytes dmg = BuildDmg(partition_, plan, options);
        WriteFile(PathOf(name), dmg);
        return dmg;
    }
    Bytes partition_;
};

TEST_F(UdifFileTest, EveryChunkKindReadsBackWhereverTheTableIs) {
    for (TableIn where : {TableIn::ResourceFork, TableIn::PropertyList, TableIn::Both}) {
        SCOPED_TRACE(static_cast<int>(where));
        Make("disc.dmg", kEveryKind, {where});
        std::unique_ptr<OrvikFile> file(NewImageFile(PathOf("disc.dmg").c_str(), false));
        auto* udif = dynamic_cast<OrvikUDIFFile*>(file.get());
        ASSERT_NE(udif, nullptr);
        ASSERT_TRUE(udif->Open(PathOf("disc.dmg").c_str(), "rb")) << udif->LastError();
        EXPECT_EQ(udif->Size, partition_.size());
        EXPECT_EQ(udif->Blocks.Count(), kEveryKind.size() - 1); // the comment is not kept
        // Odd pieces cross chunk boundaries and start inside sectors.
        EXPECT_TRUE(ReadStream(*udif, 1000) == partition_);
        // Back to a sector inside an earlier compressed chunk.
        Bytes sector(512);
        ASSERT_EQ(udif->Seek(60 * 512 + 7, kSeekStart), 0);
        ASSERT_EQ(udif->Read(sector.data(), 512), 512u);
        EXPECT_TRUE(std::equal(sector.begin(), sector.end(), partition_.begin() + 60 * 512 + 7));
        EXPECT_EQ(udif->Seek(-5, kSeekEnd), 0);
        EXPECT_EQ(udif->Tell(), udif->Size);
        EXPECT_EQ(udif->Read(sector.data(), 512), 0u);
        EXPECT_EQ(udif->Write(sector.data(), 512), 0u);
    }
}

TEST_F(UdifFileTest, Dmg2imgExpandsTheSameBytes) {
    for (std::uint32_t type : {udif_images::kZlib, udif_images::kBzip2}) {
        SCOPED_TRACE(type);
        Make("z.dmg", {{udif_images::kZeros, 3}, {type, 100}, {type, 57}, {udif_images::kRaw, 2}});
        std::remove(PathOf("z.img").c_str());
        ASSERT_TRUE(RunCommand("dmg2img -s -i '" + PathOf("z.dmg") + "' -o '" + PathOf("z.img") +
                               "' >/dev/null 2>&1"));
        EXPECT_TRUE(ReadFile(PathOf("z.img")) == partition_);
        OrvikUDIFFile udif;
        ASSERT_TRUE(udif.Open(PathOf("z.dmg").c_str(), "rb"));
        EXPECT_TRUE(ReadStream(udif) == ReadFile(PathOf("z.img")));
    }
}

TEST_F(UdifFileTest, AnLzfseChunkIsRefusedByName) {
    Make("new.dmg", {{udif_images::kZlib, 8}, {udif_images::kLzfse, 8}});
    OrvikUDIFFile udif;
    EXPECT_FALSE(udif.Open(PathOf("new.dmg").c_str(), "rb"));
    EXPECT_FALSE(udif.IsOpen());
    EXPECT_NE(std::strstr(udif.LastError(), "LZFSE"), nullptr) << udif.LastError();
    EXPECT_NE(std::strstr(udif.LastError(), "chunk 2"), nullptr) << udif.LastError();
}

TEST_F(UdifFileTest, SpoiledImagesAreRefusedWithAReason) {
    const std::vector<ChunkPlan> plan = {{udif_images::kZlib, 8}, {udif_images::kRaw, 4}};
    // Chunk k of the table as written: the "+beg" comment is chunk 0.
    struct Case {
        const char* what;
        TableIn where;
        std::function<void(Bytes&, std::size_t table)> spoil;
        const char* reason;
    };
    auto chunkAt = [](std::size_t table, int k) { return table + udif_images::kTableChunks + 40 * k; };
    const Case cases[] = {
        {"no +beg first", TableIn::ResourceFork,
         [&](Bytes& b, std::size_t t) { std::memcpy(&b[chunkAt(t, 0) + 4], "+xyz", 4); }, "+beg"},
        {"data fork past the trailer", TableIn::ResourceFork,
         [](Bytes& b, std::size_t) { PutBe(b, udif_images::TrailerAt(b) + 32, b.size(), 8); },
         "koly"},
        {"resource fork past the file", TableIn::ResourceFork,
         [](Bytes& b, std::size_t) { PutBe(b, udif_images::TrailerAt(b) + 40, b.size() * 2, 8); },
         "koly"},
        {"chunks overlap", TableIn::ResourceFork,
         [&](Bytes& b, std::size_t t) { PutBe(b, chunkAt(t, 2) + 8, 5, 8); }, "overlap"},
        {"chunk past the file", TableIn::ResourceFork,
         [&](Bytes& b, std::size_t t) { PutBe(b, chunkAt(t, 1) + 32, 1u << 30, 8); },
         "past the end of the file"},
        {"chunk past the partition", TableIn::ResourceFork,
         [&](Bytes& b, std::size_t t) { PutBe(b, chunkAt(t, 2) + 16, 5, 8); }, "past the partition"},
        {"huge chunk start", TableIn::ResourceFork,
         [&](Bytes& b, std::size_t t) { PutBe(b, chunkAt(t, 2) + 8, ~0ull, 8); }, "past the partition"},
        {"unknown chunk type", TableIn::ResourceFork,
         [&](Bytes& b, std::size_t t) { PutBe(b, chunkAt(t, 1), 0x80000042, 4); }, "0x80000042"},
        {"property list cut short", TableIn::PropertyList,
         [](Bytes& b, std::size_t) {
             const std::size_t trailer = udif_images::TrailerAt(b);
             PutBe(b, trailer + 224, 300, 8);
         },
         "property list"},
        {"property list not XML", TableIn::PropertyList,
         [](Bytes& b, std::size_t) {
             const std::size_t trailer = udif_images::TrailerAt(b);
             std::uint64_t at = 0;
             for (int i = 0; i < 8; ++i)
                 at = at << 8 | b[trailer + 216 + i];
             b[at + 1] = '!';
         },
         "property list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes dmg = Make("bad.dmg", plan, {c.where});
        // The resource fork's table: after its 256-byte header and the 4-byte length.
        std::size_t table = 0;
        for (int i = 0; i < 8; ++i)
            table = table << 8 | dmg[udif_images::TrailerAt(dmg) + 40 + i];
        table += 256 + 4;
        c.spoil(dmg, table);
        WriteFile(PathOf("bad.dmg"), dmg);
        OrvikUDIFFile udif;
        EXPECT_FALSE(udif.Open(PathOf("bad.dmg").c_str(), "rb"));
        EXPECT_FALSE(udif.IsOpen());
        EXPECT_EQ(udif.Blocks.Count(), 0u);
        EXPECT_NE(std::strstr(udif.LastError(), c.reason), nullptr) << udif.LastError();
    }
}

TEST_F(UdifFileTest, ACompressedChunkThatCannotBeExpandedReadsShort) {
    // A zlib chunk of 8 sectors whose table entry claims 4: the open succeeds (the stream is
    // not expanded then), the read of that chunk stops before it.
    Bytes dmg = Make("long.dmg", {{udif_images::kRaw, 2}, {udif_images::kZlib, 8}},
                     {TableIn::ResourceFork});
    std::size_t table = 0;
    for (int i = 0; i < 8; ++i)
        table = table << 8 | dmg[udif_images::TrailerAt(dmg) + 40 + i];
    table += 256 + 4;
    PutBe(dmg, table + udif_images::kTableChunks + 40 * 2 + 16, 4, 8);
    PutBe(dmg, table + 16, 6, 8); // the partition: 6 sectors
    WriteFile(PathOf("long.dmg"), dmg);
    OrvikUDIFFile udif;
    ASSERT_TRUE(udif.Open(PathOf("long.dmg").c_str(), "rb")) << udif.LastError();
    Bytes out(6 * 512);
    EXPECT_EQ(udif.Read(out.data(), out.size()), 2u * 512);
    // A compressed chunk with no stored bytes at all (found by the fuzz target): the same.
    PutBe(dmg, table + udif_images::kTableChunks + 40 * 2 + 32, 0, 8);
    WriteFile(PathOf("empty.dmg"), dmg);
    ASSERT_TRUE(udif.Open(PathOf("empty.dmg").c_str(), "rb")) << udif.LastError();
    EXPECT_EQ(udif.Read(out.data(), out.size()), 2u * 512);
}

TEST_F(UdifFileTest, HfsTestAndTheFactory) {
    Bytes hfs(8192, 0);
    hfs[1024] = 'H';
    hfs[1025] = '+';
    WriteFile(PathOf("plain.iso"), hfs);
    Bytes wrapper(8192, 0);
    wrapper[1024] = 'B';
    wrapper[1025] = 'D';
    WriteFile(PathOf("wrapper.img"), wrapper);
    wrapper[1024 + 124] = 'H';
    wrapper[1025 + 124] = '+';
    WriteFile(PathOf("wrapped.img"), wrapper);
    // An Apple partition map: entry 1 a driver, entry 2 the HFS partition at block 8.
    Bytes map(16384, 0);
    for (int k = 1; k <= 2; ++k) {
        const std::size_t e = 512 * k;
        map[e] = 'P';
        map[e + 1] = 'M';
        PutBe(map, e + 4, 2, 4);
        PutBe(map, e + 8, k == 2 ? 8 : 1, 4);
        std::memcpy(&map[e + 48], k == 2 ? "Apple_HFS" : "Apple_Driver", k == 2 ? 10 : 13);
    }
    WriteFile(PathOf("mapped.dmg"), map);
    map[8 * 512 + 1024] = 'H';
    map[8 * 512 + 1025] = 'X';
    WriteFile(PathOf("mapped-hfsx.bin"), map);
    WriteFile(PathOf("tiny.dmg"), Bytes(512, 0));
    Make("real.dmg", {{udif_images::kZlib, 4}});

    struct Case {
        const char* name;
        bool hfs;
        const char* kind; // "plain", "udif" or "other"
    };
    const Case cases[] = {
        {"plain.iso", true, "plain"},       {"wrapper.img", false, "other"},
        {"wrapped.img", true, "plain"},     {"mapped.dmg", false, "plain"},
        {"mapped-hfsx.bin", true, "plain"}, {"tiny.dmg", false, "plain"},
        {"real.dmg", false, "udif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OrvikHfsTest(PathOf(c.name).c_str()), c.hfs);
        std::unique_ptr<OrvikFile> file(NewImageFile(PathOf(c.name).c_str(), false));
        ASSERT_NE(file, nullptr);
        const std::string kind = typeid(*file) == typeid(OrvikFile)          ? "plain"
                                 : dynamic_cast<OrvikUDIFFile*>(file.get()) ? "udif"
                                                                             : "other";
        EXPECT_EQ(kind, c.kind);
    }
    // Exactly 512 bytes, "koly" in front: not UDIF.
    Bytes koly(512, 0);
    std::memcpy(koly.data(), "koly", 4);
    WriteFile(PathOf("koly.dmg"), koly);
    EXPECT_FALSE(OrvikUdifTest(PathOf("koly.dmg").c_str()));
    EXPECT_TRUE(OrvikUdifTest(PathOf("real.dmg").c_str()));
}

} // namespace
