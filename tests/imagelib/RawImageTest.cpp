// OrvikRAWImage over layouts written here byte by byte: every stored form of a data track
// reads back as complete raw sectors that pass an ECMA-130 check, the READ CD field
// selection, the block cache, pregaps and refused layouts; OrvikUIFIO as a data file.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disccore/CdAddress.h"
#include "disccore/CdSector.h"
#include "Ecma130Check.h"
#include "ImageTestSupport.h"
#include "OrvikLayout.h"
#include "OrvikRAWImage.h"
#include "OrvikUIFFile.h"
#include "OrvikUIFIO.h"
#include "UifConvert.h"
#include "descriptors/LayoutRequest.h"

namespace {

const std::uint8_t kForm1[4] = {0, 0, 0x08, 0};

// `count` complete raw sectors from LBA lba on, user data from a pattern.
Bytes RawSectors(std::uint32_t lba, std::uint32_t count, int mode) {
    Bytes out(std::size_t{count} * kCdRawSectorSize);
    for (std::uint32_t k = 0; k < count; ++k) {
        std::uint8_t* s = out.data() + std::size_t{k} * kCdRawSectorSize;
        std::uint8_t* user = s + (mode == 1 ? 16 : 24);
        for (int i = 0; i < 2048; ++i)
            user[i] = static_cast<std::uint8_t>((lba + k) * 7 + i * 13);
        if (mode == 1)
            CdFinishMode1Sector(s, lba + k);
        else
            CdFinishMode2Form1Sector(s, lba + k, kForm1);
    }
    return out;
}

// The bytes [from, from + n) of each raw sector, then `tail` bytes of subchannel.
Bytes Slice(const Bytes& raw, std::size_t from, std::size_t n, std::size_t tail = 0) {
    Bytes out;
    for (std::size_t at = 0; at < raw.size(); at += kCdRawSectorSize) {
        out.insert(out.end(), raw.begin() + at + from, raw.begin() + at + from + n);
        out.insert(out.end(), tail, 0x5A);
    }
    return out;
}

struct TrackDef {
    std::uint8_t Point;
    std::uint32_t Frames;
    bool Data = true;
    std::uint8_t Mode = TVX_TRACK_MODE1;
    std::uint32_t Size = kCdRawSectorSize;      // in the file
    std::uint32_t SizeNoSub = kCdRawSectorSize; // without subchannel
    std::uint64_t Offset = 0;
    std::uint32_t Length = 0;
    std::uint32_t Pregap = 150;
    std::uint8_t Session = 1;
};

ORVIK_TRACK_STRUCTURE Special(std::uint8_t point, std::uint32_t frames, std::uint8_t session = 1) {
    ORVIK_TRACK_STRUCTURE e{};
    e.Toc.Session = session;
    e.Toc.AdrControl = 0x14;
    e.Toc.Point = point;
    e.Toc.Mode = TVX_TRACK_AUDIO;
    OrvikSetEntryFrames(e.Toc, frames);
    return e;
}

ORVIK_TRACK_STRUCTURE Track(const TrackDef& d) {
    ORVIK_TRACK_STRUCTURE e{};
    e.Toc.Session = d.Session;
    e.Toc.AdrControl = d.Data ? 0x14 : 0x10;
    e.Toc.Point = d.Point;
    e.Toc.Mode = d.Data ? d.Mode : TVX_TRACK_AUDIO;
    e.Toc.Length = d.Length;
    e.Toc.FileOffset = d.Offset;
    e.Toc.SectorSize = d.Size;
    e.Toc.SectorSizeNoSub = d.SizeNoSub;
    EXPECT_TRUE(VcdDescribeTrackSectors(e.Toc));
    OrvikSetEntryFrames(e.Toc, d.Frames);
    e.Pregap = d.Pregap;
    return e;
}

// A layout as the library defines it: 64-byte head, the data name (or an open file at
// offset 20), then the entries.
Bytes MakeLayout(const std::vector<ORVIK_TRACK_STRUCTURE>& entries, const std::string& dataName,
                 OrvikRAWFile* file = nullptr) {
    Bytes out(64, 0);
    auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    if (file == nullptr) {
        put(4, 64);
        out.insert(out.end(), dataName.begin(), dataName.end());
        out.push_back(0);
    } else {
        std::memcpy(out.data() + 20, &file, sizeof file);
    }
    put(8, static_cast<std::uint32_t>(entries.size()));
    put(12, static_cast<std::uint32_t>(out.size()));
    for (const ORVIK_TRACK_STRUCTURE& e : entries) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
        out.insert(out.end(), p, p + sizeof e);
    }
    put(0, static_cast<std::uint32_t>(out.size()));
    return out;
}

// One data track of `count` sectors at 00:02:00 and its lead-out.
std::vector<ORVIK_TRACK_STRUCTURE> OneTrack(TrackDef d) {
    d.Point = 1;
    d.Frames = 150;
    return {Special(0xA0, 0), Special(0xA1, 0), Special(0xA2, 150 + d.Length), Track(d)};
}

// A raw file that counts its reads.
class CountingFile : public OrvikRAWFile {
public:
    std::uint32_t Read(void* buffer, std::uint32_t size, std::uint32_t count) override {
        ++reads;
        return OrvikRAWFile::Read(buffer, size, count);
    }
    int reads = 0;
};

class RawImageTest : public TempDirTest {
protected:
    Bytes ReadAll(OrvikRAWImage& image) {
        Bytes out(image.Size);
        EXPECT_EQ(image.Seek(0, kSeekStart), 0);
        // Odd pieces: reads that start and end inside sectors and cross blocks.
        for (std::size_t at = 0; at < out.size();) {
            const std::uint32_t n = std::min<std::size_t>(5000, out.size() - at);
            EXPECT_EQ(image.Read(out.data() + at, 1, n), n);
            at += n;
        }
        return out;
    }
};

TEST_F(RawImageTest, EveryStoredFormReadsAsCompleteCheckedSectors) {
    constexpr std::uint32_t kCount = 40;
    struct Case {
        const char* what;
        int mode;
        std::uint32_t size, noSub;
        std::size_t from, keep, tail; // what the file keeps of each raw sector
    };
    const Case cases[] = {
        {"mode 1, user data", 1, 2048, 2048, 16, 2048, 0},
        {"mode 1, raw", 1, 2352, 2352, 0, 2352, 0},
        {"mode 1, raw with subchannel", 1, 2448, 2352, 0, 2352, 96},
        {"mode 2 form 1, raw", 2, 2352, 2352, 0, 2352, 0},
        {"mode 2 form 1, without sync and header", 2, 2336, 2336, 16, 2336, 0},
        {"mode 2 form 1, user data", 2, 2048, 2048, 24, 2048, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes raw = RawSectors(0, kCount, c.mode);
        WriteFile(PathOf("data.bin"), Slice(raw, c.from, c.keep, c.tail));
        TrackDef d{};
        d.Mode = static_cast<std::uint8_t>(c.mode);
        d.Size = c.size;
        d.SizeNoSub = c.noSub;
        d.Length = kCount;
        const Bytes layout = MakeLayout(OneTrack(d), PathOf("data.bin"));
        OrvikRAWImage image;
        ASSERT_TRUE(image.Attach(layout.data(), layout.size()));
        ASSERT_EQ(image.Size, std::uint64_t{kCount} * kCdRawSectorSize);
        const Bytes got = ReadAll(image);
        EXPECT_TRUE(got == raw);
        EXPECT_TRUE(ecma130::SectorPasses(got.data(), c.mode));
        EXPECT_TRUE(ecma130::SectorPasses(got.data() + 39 * kCdRawSectorSize, c.mode));
        // 00:02:00 in BCD, then the mode.
        EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 16), (Bytes{0x00, 0x02, 0x00, std::uint8_t(c.mode)}));
    }
}

TEST_F(RawImageTest, ReadSectorsDeliversExactlyTheChosenFields) {
    const Bytes raw1 = RawSectors(0, 4, 1);
    WriteFile(PathOf("m1.bin"), Slice(raw1, 16, 2048));
    TrackDef d{};
    d.Size = d.SizeNoSub = 2048;
    d.Length = 4;
    const Bytes layout = MakeLayout(OneTrack(d), PathOf("m1.bin"));
    OrvikRAWImage image;
    ASSERT_TRUE(image.Attach(layout.data(), layout.size()));
    const Bytes s2(raw1.begin() + 2 * kCdRawSectorSize, raw1.begin() + 3 * kCdRawSectorSize);
    auto part = [&](std::size_t from, std::size_t n) { return Bytes(s2.begin() + from, s2.begin() + from + n); };
    auto cat = [](Bytes a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); return a; };
    struct Case {
        std::uint32_t fields;
        Bytes expected;
    };
    const Case cases[] = {
        {0x80, part(0, 12)},
        {0x20, part(12, 4)},
        {0x10, part(16, 2048)},
        {0x08, part(2064, 288)},
        {0xA0, part(0, 16)},
        {0x18, part(16, 2336)},
        {0xF8, s2},
        {0x12, cat(part(16, 2048), Bytes(294, 0))}, // one error bit: 294 bytes follow
        {0x16, part(16, 2048)},                     // both bits: nothing follows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        Bytes out(3000, 0xEE);
        std::uint32_t done = 9;
        ASSERT_TRUE(image.ReadSectors(2, 1, out.data(), out.size(), TVX_SECTOR_ANY, c.fields, &done));
        EXPECT_EQ(done, 1u);
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + c.expected.size()) == c.expected);
        EXPECT_EQ(out[c.expected.size()], 0xEE);
    }
    std::uint32_t done = 0;
    Bytes out(3 * kCdRawSectorSize);
    // Expected types: mode 1 reads as any or mode 1, not as audio or a mode 2 form.
    EXPECT_TRUE(image.ReadSectors(0, 1, out.data(), kCdRawSectorSize, TVX_SECTOR_MODE1, 0xF8, &done));
    EXPECT_FALSE(image.ReadSectors(0, 1, out.data(), kCdRawSectorSize, TVX_SECTOR_CDDA, 0xF8, &done));
    EXPECT_FALSE(image.ReadSectors(0, 1, out.data(), kCdRawSectorSize, TVX_SECTOR_MODE2_FORM1, 0xF8, &done));
    // A buffer with room for two and a half sectors: two done, and true.
    EXPECT_TRUE(image.ReadSectors(0, 3, out.data(), 2 * kCdRawSectorSize + 1000, TVX_SECTOR_ANY, 0xF8, &done));
    EXPECT_EQ(done, 2u);
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + 2 * kCdRawSectorSize) == Bytes(raw1.begin(), raw1.begin() + 2 * kCdRawSectorSize));
    // Past the last track.
    EXPECT_FALSE(image.ReadSectors(4, 1, out.data(), kCdRawSectorSize, TVX_SECTOR_ANY, 0xF8, &done));
    EXPECT_EQ(done, 0u);
}

TEST_F(RawImageTest, AudioAndPregapsBetweenTracks) {
    // Track 1: 30 data sectors; track 2: audio at 00:02:40 (frames 190) after a 10-sector
    // pregap the file does not hold.
    const Bytes raw = RawSectors(0, 30, 1);
    Bytes audio(20 * kCdRawSectorSize);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<std::uint8_t>(i * 31);
    Bytes file = raw;
    file.insert(file.end(), audio.begin(), audio.end());
    WriteFile(PathOf("disc.bin"), file);
    TrackDef t1{1, 150};
    t1.Length = 30;
    TrackDef t2{2, 190};
    t2.Data = false;
    t2.Offset = raw.size();
    t2.Length = 20;
    t2.Pregap = 10;
    const Bytes layout = MakeLayout(
        {Special(0xA0, 0), Special(0xA1, 0), Special(0xA2, 210), Track(t1), Track(t2)},
        PathOf("disc.bin"));
    OrvikRAWImage image;
    ASSERT_TRUE(image.Attach(layout.data(), layout.size()));
    const Bytes got = ReadAll(image);
    ASSERT_EQ(got.size(), 60u * kCdRawSectorSize);
    EXPECT_TRUE(Bytes(got.begin(), got.begin() + raw.size()) == raw);
    EXPECT_TRUE(Bytes(got.begin() + 30 * kCdRawSectorSize, got.begin() + 40 * kCdRawSectorSize) == Bytes(10 * kCdRawSectorSize, 0));
    EXPECT_TRUE(Bytes(got.begin() + 40 * kCdRawSectorSize, got.end()) == audio);
    std::uint32_t done = 0;
    Bytes out(kCdRawSectorSize);
    EXPECT_TRUE(image.ReadSectors(35, 1, out.data(), kCdRawSectorSize, TVX_SECTOR_CDDA, 0xF8, &done));
    EXPECT_FALSE(image.ReadSectors(45, 1, out.data(), kCdRawSectorSize, TVX_SECTOR_MODE1, 0xF8, &done));
}

TEST_F(RawImageTest, SmallReadsBuildOneBlockThatLaterReadsShare) {
    const Bytes raw = RawSectors(0, 200, 1);
    WriteFile(PathOf("m1.bin"), Slice(raw, 16, 2048));
    auto* file = new CountingFile;
    ASSERT_TRUE(file->Open(PathOf("m1.bin").c_str(), "rb"));
    TrackDef d{};
    d.Size = d.SizeNoSub = 2048;
    d.Length = 200;
    const Bytes layout = MakeLayout(OneTrack(d), "", file);
    OrvikRAWImage image;
    ASSERT_TRUE(image.Attach(layout.data(), layout.size()));
    Bytes out(kCdRawSectorSize);
    ASSERT_EQ(image.Read(out.data(), 1, kCdRawSectorSize), kCdRawSectorSize);
    EXPECT_TRUE(out == Bytes(raw.begin(), raw.begin() + kCdRawSectorSize));
    const int afterFirst = file->reads;
    EXPECT_GE(afterFirst, 1);
    ASSERT_EQ(image.Cache.Count(), 1u);
    EXPECT_EQ(image.Cache.Items[0].FirstSector, 0u);
    EXPECT_EQ(image.Cache.Items[0].LastSector, 15u);
    for (std::uint32_t s : {1u, 15u, 3u}) {
        ASSERT_EQ(image.Seek(std::int64_t{s} * kCdRawSectorSize, kSeekStart), 0);
        ASSERT_EQ(image.Read(out.data(), kCdRawSectorSize, 1), kCdRawSectorSize);
        EXPECT_TRUE(out == Bytes(raw.begin() + s * kCdRawSectorSize, raw.begin() + (s + 1) * kCdRawSectorSize));
    }
    EXPECT_EQ(file->reads, afterFirst);
    EXPECT_EQ(image.Cache.Count(), 1u);
    // Eight more blocks: eight are kept, the oldest goes.
    for (std::uint32_t b = 1; b <= 8; ++b) {
        ASSERT_EQ(image.Seek(std::int64_t{b} * 16 * kCdRawSectorSize, kSeekStart), 0);
        (void)image.Read(out.data(), 1, 1);
    }
    EXPECT_EQ(image.Cache.Count(), kOrvikRawImageBlocks);
    EXPECT_EQ(image.Cache.Find(0, 15), nullptr);
}

TEST_F(RawImageTest, SeekClampsIntoTheImage) {
    WriteFile(PathOf("m1.bin"), Bytes(10 * 2048, 1));
    TrackDef d{};
    d.Size = d.SizeNoSub = 2048;
    d.Length = 10;
    const Bytes layout = MakeLayout(OneTrack(d), PathOf("m1.bin"));
    OrvikRAWImage image;
    ASSERT_TRUE(image.Attach(layout.data(), layout.size()));
    EXPECT_EQ(image.Seek(-1, kSeekStart), 0);
    EXPECT_EQ(image.Tell(), 0u);
    EXPECT_EQ(image.Seek(1, kSeekEnd), 0);
    EXPECT_EQ(image.Tell(), image.Size);
    EXPECT_EQ(image.Seek(-std::int64_t{kCdRawSectorSize}, kSeekCurrent), 0);
    EXPECT_EQ(image.Tell(), image.Size - kCdRawSectorSize);
    EXPECT_EQ(image.Seek(0, 3), 1);
    Bytes out(10);
    EXPECT_EQ(image.Seek(0, kSeekEnd), 0);
    EXPECT_EQ(image.Read(out.data(), 1, 10), 0u);
    EXPECT_EQ(image.Write(out.data(), 1, 10), 0u);
    EXPECT_FALSE(image.Open(PathOf("m1.bin").c_str(), "rb"));
}

TEST_F(RawImageTest, LayoutsItCannotServeAreRefused) {
    WriteFile(PathOf("d.bin"), Bytes(40 * kCdRawSectorSize, 0));
    TrackDef t1{1, 150};
    t1.Length = 10;
    TrackDef t2{2, 160};
    t2.Length = 10;
    auto with = [&](std::vector<ORVIK_TRACK_STRUCTURE> entries, const std::string& name = "d.bin") {
        const Bytes layout = MakeLayout(entries, PathOf(name));
        OrvikRAWImage image;
        const bool ok = image.Attach(layout.data(), layout.size());
        EXPECT_EQ(image.IsOpen(), ok);
        return ok;
    };
    const ORVIK_TRACK_STRUCTURE lead = Special(0xA2, 170);
    EXPECT_TRUE(with({Track(t1), Track(t2), lead}));
    EXPECT_FALSE(with({Track(t2), Track(t1), lead})) << "track numbers going down";
    TrackDef late = t2;
    late.Session = 2;
    ORVIK_TRACK_STRUCTURE lead2 = Special(0xA2, 170, 2);
    EXPECT_FALSE(with({Track(late), Track(t1), lead2})) << "sessions going down";
    EXPECT_FALSE(with({Track(t1), Track(t2)})) << "no lead-out";
    EXPECT_FALSE(with({lead})) << "no track";
    EXPECT_FALSE(with({Track(t1), lead}, "missing.bin"));
    // A length past what was given, or entries past the layout's end.
    Bytes layout = MakeLayout({Track(t1), lead}, PathOf("d.bin"));
    OrvikRAWImage image;
    EXPECT_FALSE(image.Attach(layout.data(), layout.size() - 1));
    std::uint32_t count = 3;
    std::memcpy(layout.data() + 8, &count, 4);
    EXPECT_FALSE(image.Attach(layout.data(), layout.size()));
}

TEST_F(RawImageTest, AnExpandedUifServesAsTheDataFile) {
    const Bytes raw = RawSectors(0, 300, 1);
    WriteFile(PathOf("raw.bin"), raw);
    {
        OrvikFile source;
        OrvikFile target;
        ASSERT_TRUE(source.Open(PathOf("raw.bin").c_str(), "rb"));
        ASSERT_TRUE(target.Create(PathOf("raw.uif").c_str()));
        ISO_COMPRESS_REQUEST request;
        UifInitRequest(&request);
        ASSERT_TRUE(UifConvert(&source, &target, &request)) << request.Result;
    }
    auto* io = new OrvikUIFIO;
    ASSERT_TRUE(io->Open(PathOf("raw.uif").c_str(), "rb"));
    EXPECT_TRUE(io->IsOpen());
    TrackDef d{};
    d.Length = 300;
    const Bytes layout = MakeLayout(OneTrack(d), "", io);
    OrvikRAWImage image;
    ASSERT_TRUE(image.Attach(layout.data(), layout.size()));
    EXPECT_TRUE(ReadAll(image) == raw);

    // Closing twice, or closing and then destroying, frees the UIF file once.
    OrvikUIFIO twice;
    ASSERT_TRUE(twice.Open(PathOf("raw.uif").c_str(), "rb"));
    twice.Close();
    twice.Close();
    EXPECT_FALSE(twice.IsOpen());
    Bytes out(16);
    EXPECT_EQ(twice.Read(out.data(), 1, 16), 0u);
    EXPECT_EQ(twice.Seek(0, kSeekStart), 1);
    EXPECT_FALSE(twice.Attach(nullptr));
    auto* held = new OrvikUIFFile;
    ASSERT_TRUE(held->Open(PathOf("raw.uif").c_str(), "rb"));
    ASSERT_TRUE(twice.Attach(held));
    EXPECT_EQ(twice.Read(out.data(), 4, 4), 16u);
    EXPECT_TRUE(out == Bytes(raw.begin(), raw.begin() + 16));
    EXPECT_FALSE(twice.Open(PathOf("raw.bin").c_str(), "rb")) << "not a UIF image";
    EXPECT_FALSE(twice.IsOpen());
}

} // namespace
