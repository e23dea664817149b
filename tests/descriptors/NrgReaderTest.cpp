// NRG files of both footer generations read into layout-form mount requests: every stored
// form of the tracks, the cue rules, and one table of refused files.
#include "DiscImages.h"
#include "LayoutCheck.h"
#include "ServiceFixture.h"

#include "descriptors/MountRequest.h"
#include "descriptors/NrgReader.h"

#include <gtest/gtest.h>

#include <functional>

namespace descriptor_test {
namespace {

using namespace disc_images;

class NrgReader : public ::testing::Test {
protected:
    std::string Write(const Bytes& file, const std::string& name = "disc.nrg") {
        const std::string path = temp_.Path() + "/" + name;
        WriteFile(path, file);
        return path;
    }
    orvik::test::TempDir temp_;
};

DiscSpec DataAndAudio(std::uint32_t storedSize) {
    return {{{DataTrack(PatternData(20, 1), storedSize), AudioTrack(Pcm(12, 2))}}};
}
DiscSpec TwoSessions() {
    return {{{DataTrack(PatternData(20, 1), 2048)},
             {DataTrack(PatternData(8, 3), 2352), AudioTrack(Pcm(5, 4))}}};
}

TEST_F(NrgReader, EveryStoredFormBecomesItsLayout) {
    struct Case {
        const char* name;
        NrgGeneration generation;
        DiscSpec disc;
    };
    const Case cases[] = {
        {"data 2048", NrgGeneration::Second, {{{DataTrack(PatternData(30, 1), 2048)}}}},
        {"data 2352", NrgGeneration::Second, {{{DataTrack(PatternData(30, 1), 2352)}}}},
        {"mode 2 raw", NrgGeneration::Second, {{{DataTrack(PatternData(9, 1), 2352, 2)}}}},
        {"data and audio", NrgGeneration::Second, DataAndAudio(2352)},
        {"two sessions", NrgGeneration::Second, TwoSessions()},
        {"first generation, data and audio", NrgGeneration::First, DataAndAudio(2048)},
        {"first generation, two sessions", NrgGeneration::First, TwoSessions()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = BuildNrg(c.disc, c.generation);
        const std::string path = Write(file);
        DecodedLayout layout;
        ASSERT_TRUE(DecodeRequest(VcdReadNrg(path.c_str()), &layout));
        EXPECT_EQ(layout.DataName, path);
        EXPECT_EQ(layout.DescriptorName, path);
        ExpectDisc(layout, c.disc, file);
        // Per session: first track, last track, lead-out, then the tracks.
        EXPECT_EQ(layout.Entries.size(), TracksOf(layout).size() + 3 * c.disc.Sessions.size());
        EXPECT_EQ(layout.Entries[0].Point, 0xA0);
        for (const TVX_TRACK_STRUCTURE& t : TracksOf(layout))
            EXPECT_EQ(t.Length, Place(c.disc).Tracks[t.Point - 1].Spec->Sectors());
    }
    // The routing: an upper-case extension reaches the same reader.
    const std::string upper = Write(BuildNrg(DataAndAudio(2048), NrgGeneration::Second), "d.Nrg");
    DecodedLayout layout;
    EXPECT_TRUE(DecodeRequest(VcdBuildMountRequest(upper.c_str()), &layout));
}

// The cue point of track 1's index 1, rewritten; the track keeps its sectors.
TEST_F(NrgReader, CueAddressesAsLbaOrMinuteSecondFrame) {
    struct Case {
        std::uint8_t index;
        std::uint8_t address[4];
        std::vector<unsigned> msf;
    };
    const Case cases[] = {
        {0x01, {0, 0, 0, 0}, {0, 2, 0}},        // LBA 0
        {0x01, {0, 0, 0x10, 0xFE}, {1, 0, 0}},  // LBA 4350
        {0x11, {0x7F, 5, 10, 20}, {5, 10, 20}}, // index byte bit 4: M, S, F as they stand
    };
    for (const Case& c : cases) {
        NrgParts parts =
            NrgLayout({{{DataTrack(PatternData(10, 1), 2048)}}}, NrgGeneration::Second);
        Bytes& cues = parts.Chunks[0].Body; // lead-in, track 1 index 0, track 1 index 1, lead-out
        cues[16 + 2] = c.index;
        std::copy(c.address, c.address + 4, cues.begin() + 16 + 4);
        // A lead-out behind every start of the table (LBA 32768, 07:18:68).
        const Bytes leadOut = {0, 0, 0x80, 0};
        std::copy(leadOut.begin(), leadOut.end(), cues.begin() + 24 + 4);
        const std::string path = Write(AssembleNrg(parts, NrgGeneration::Second));
        DecodedLayout layout;
        ASSERT_TRUE(DecodeRequest(VcdReadNrg(path.c_str()), &layout)) << int{c.index};
        EXPECT_EQ(PmsfOf(TracksOf(layout)[0]), c.msf);
    }
}

// Sixty-four one-sector audio tracks: track numbers are BCD in the cue entries (track 64
// is written 0x64) and plain numbers in the track records.
TEST_F(NrgReader, TrackNumbersAreBcdInCuesAndPlainInTrackRecords) {
    DiscSpec disc;
    disc.Sessions.resize(1);
    for (int t = 0; t < 64; ++t)
        disc.Sessions[0].push_back(AudioTrack(Pcm(1, t)));
    const Bytes file = BuildNrg(disc, NrgGeneration::Second);
    const std::string path = Write(file);
    DecodedLayout layout;
    ASSERT_TRUE(DecodeRequest(VcdReadNrg(path.c_str()), &layout));
    ExpectDisc(layout, disc, file);
    EXPECT_EQ(TracksOf(layout).back().Point, 64);
}

// A record of sector size 2448 and mode byte 15: a mode 1 track of raw sectors followed by
// subchannel bytes.
TEST_F(NrgReader, SectorsWithSubchannelAreRawWithTheirWholeSize) {
    NrgParts parts = NrgLayout({{{DataTrack(PatternData(24, 1), 2352)}}}, NrgGeneration::Second);
    Bytes& record = parts.Chunks[1].Body; // the track chunk: head, then the record
    record[22 + 12] = 2448 >> 8;
    record[22 + 13] = 2448 & 0xFF;
    record[22 + 14] = 15;
    const std::string path = Write(AssembleNrg(parts, NrgGeneration::Second));
    DecodedLayout layout;
    ASSERT_TRUE(DecodeRequest(VcdReadNrg(path.c_str()), &layout));
    const TVX_TRACK_STRUCTURE t = TracksOf(layout)[0];
    EXPECT_EQ(t.Mode, 1);
    EXPECT_EQ(t.SectorSize, 2448u);
    EXPECT_EQ(t.SectorSizeNoSub, 2352u);
    EXPECT_EQ(t.Length, 24u * 2352 / 2448);
    EXPECT_EQ((std::vector<int>{t.SyncStored, t.HeaderStored, t.SubheaderStored, t.UserDataStored,
                                t.EdcEccStored}),
              (std::vector<int>{1, 1, -1, 1, 1}));
}

void PutBe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void PutBe64(Bytes& b, std::size_t at, std::uint64_t v) {
    PutBe32(b, at, static_cast<std::uint32_t>(v >> 32));
    PutBe32(b, at + 4, static_cast<std::uint32_t>(v));
}

// Where chunk k of an assembled file starts.
std::size_t ChunkAt(const NrgParts& p, std::size_t k) {
    std::size_t at = p.Data.size();
    for (std::size_t i = 0; i < k; ++i)
        at += 8 + p.Chunks[i].Body.size();
    return at;
}

TEST_F(NrgReader, MalformedFilesAreRefused) {
    // Chunks of the two-session image: 0 cues, 1 tracks, 2 session (session 1); 3 cues,
    // 4 tracks, 5 session (session 2); 6 media type; 7 end. Cue entries (8 bytes) of
    // session 1: lead-in, track 1 index 0, track 1 index 1, lead-out; of session 2: track 2
    // index 0 and 1, track 3 index 0 and 1, lead-out. Track chunks: 22 bytes, then 42-byte
    // records (size at 12, mode at 14, index 1 offset at 26, end offset at 34).
    const DiscSpec disc = TwoSessions();
    struct Case {
        const char* name;
        std::function<void(NrgParts&)> parts;
        std::function<void(const NrgParts&, Bytes&)> file = {};
    };
    const Case cases[] = {
        {"another footer", {}, [](const NrgParts&, Bytes& b) { b[b.size() - 12] = 'X'; }},
        {"shorter than a footer", {}, [](const NrgParts&, Bytes& b) { b.resize(11); }},
        {"truncated", {}, [](const NrgParts&, Bytes& b) { b.resize(b.size() - 100); }},
        {"footer offset beyond the file",
         {},
         [](const NrgParts&, Bytes& b) { PutBe64(b, b.size() - 8, b.size()); }},
        {"footer offset into the footer",
         {},
         [](const NrgParts&, Bytes& b) { PutBe64(b, b.size() - 8, b.size() - 4); }},
        {"track chunk running past the end",
         {},
         [](const NrgParts& p, Bytes& b) { PutBe32(b, ChunkAt(p, 4) + 4, 60000); }},
        {"skipped chunk running past the end",
         {},
         [](const NrgParts& p, Bytes& b) { PutBe32(b, ChunkAt(p, 6) + 4, 4 + 8 + 12); }},
        {"endless chain",
         [](NrgParts& p) {
             p.Chunks.insert(p.Chunks.begin(), 5000, NrgChunk{"FREE", {}});
         }},
        {"cue chunk larger than 65536", [](NrgParts& p) { p.Chunks[0].Body.resize(65544, 0); }},
        {"cue chunk without a track",
         [](NrgParts& p) {
             p.Chunks[3].Body.erase(p.Chunks[3].Body.begin(), p.Chunks[3].Body.end() - 8);
         }},
        {"first track numbered 2", [](NrgParts& p) { p.Chunks[0].Body[17] = 0x02; }},
        {"numbering starting again in session 2", [](NrgParts& p) { p.Chunks[3].Body[9] = 0x01; }},
        {"track starts going back", [](NrgParts& p) { PutBe32(p.Chunks[0].Body, 20, 20000); }},
        {"mode byte 5", [](NrgParts& p) { p.Chunks[1].Body[22 + 14] = 5; }},
        {"sector size 0",
         [](NrgParts& p) { p.Chunks[1].Body[22 + 12] = p.Chunks[1].Body[22 + 13] = 0; }},
        {"first track above last", [](NrgParts& p) { p.Chunks[4].Body[20] = 4; }},
        {"track chunk of 21 bytes", [](NrgParts& p) { p.Chunks[4].Body.resize(21); }},
        {"record of a track no cue names",
         [](NrgParts& p) {
             Bytes& dao = p.Chunks[4].Body;
             dao[21] = 4;
             const Bytes record(dao.begin() + 22, dao.begin() + 22 + 42);
             dao.insert(dao.end(), record.begin(), record.end());
         }},
        {"track without a record", [](NrgParts& p) { p.Chunks[4].Body.resize(22 + 42); }},
        {"track starting beyond the file",
         [](NrgParts& p) {
             PutBe64(p.Chunks[1].Body, 22 + 26, 1ull << 40);
             PutBe64(p.Chunks[1].Body, 22 + 34, (1ull << 40) + 2048 * 20);
         }},
        {"track ending beyond the file",
         [](NrgParts& p) { PutBe64(p.Chunks[4].Body, 22 + 34, 1ull << 40); }},
        {"track ending before its start",
         [](NrgParts& p) { PutBe64(p.Chunks[1].Body, 22 + 34, 0); }},
        {"session without lead-out", [](NrgParts& p) { p.Chunks[0].Body.resize(24); }},
        {"lead-out past 255 minutes",
         [](NrgParts& p) { PutBe32(p.Chunks[3].Body, p.Chunks[3].Body.size() - 4, 1200000); }},
    };
    {
        const std::string path = Write(BuildNrg(disc, NrgGeneration::Second));
        DecodedLayout layout;
        ASSERT_TRUE(DecodeRequest(VcdReadNrg(path.c_str()), &layout)) << "the unchanged image";
    }
    for (const Case& c : cases) {
        NrgParts p = NrgLayout(disc, NrgGeneration::Second);
        if (c.parts)
            c.parts(p);
        Bytes image = AssembleNrg(p, NrgGeneration::Second);
        if (c.file)
            c.file(p, image);
        const std::string path = Write(image);
        EXPECT_EQ(VcdReadNrg(path.c_str()), nullptr) << c.name;
        EXPECT_EQ(VcdBuildMountRequest(path.c_str()), nullptr) << c.name;
    }
    // The first generation: an address whose digits are not BCD, and a first-generation
    // footer whose offset points beyond the file.
    NrgParts first = NrgLayout(disc, NrgGeneration::First);
    first.Chunks[0].Body[16 + 6] = 0x6A;
    EXPECT_EQ(VcdReadNrg(Write(AssembleNrg(first, NrgGeneration::First)).c_str()), nullptr);
    Bytes beyond = BuildNrg(disc, NrgGeneration::First);
    PutBe32(beyond, beyond.size() - 4, static_cast<std::uint32_t>(beyond.size()));
    EXPECT_EQ(VcdReadNrg(Write(beyond).c_str()), nullptr);
}

} // namespace
} // namespace descriptor_test
