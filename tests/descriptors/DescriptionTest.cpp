// The disc description every descriptor reader fills: the sector description of a track
// by mode and size, and the layout-form request made from it.
#include "LayoutCheck.h"

#include "descriptors/DiscDescription.h"

#include <gtest/gtest.h>

#include <cstring>

namespace descriptor_test {
namespace {

TEST(DiscDescription, SectorPartsFollowModeAndSize) {
    struct Case {
        std::uint8_t mode;
        std::uint32_t size;
        bool ok;
        int sync, header, subheader, edc;
        std::uint8_t headerMode;
        std::uint8_t submode; // of the subheader template, both copies
    };
    const Case cases[] = {
        {15, 2352, true, -1, -1, -1, -1, 0, 0},   {1, 2352, true, 1, 1, -1, 1, 0, 0},
        {1, 2048, true, -1, -1, -1, -1, 1, 0},    {2, 2352, true, 1, 1, 1, 1, 0, 0},
        {2, 2336, true, -1, -1, 1, 1, 2, 0},      {2, 2048, true, -1, -1, -1, -1, 2, 0x08},
        {2, 2324, true, -1, -1, -1, -1, 2, 0x28}, {15, 2048, false, 0, 0, 0, 0, 0, 0},
        {1, 2336, false, 0, 0, 0, 0, 0, 0},       {2, 2448, false, 0, 0, 0, 0, 0, 0},
        {3, 2352, false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TVX_TRACK_STRUCTURE t{};
        t.Mode = c.mode;
        t.SectorSize = t.SectorSizeNoSub = c.size;
        const TVX_TRACK_STRUCTURE before = t;
        ASSERT_EQ(VcdDescribeTrackSectors(t), c.ok) << int{c.mode} << "/" << c.size;
        if (!c.ok) {
            EXPECT_EQ(std::memcmp(&t, &before, sizeof(t)), 0) << "a refused pair changes nothing";
            continue;
        }
        EXPECT_EQ((std::vector<int>{t.SyncStored, t.HeaderStored, t.SubheaderStored,
                                    t.UserDataStored, t.EdcEccStored}),
                  (std::vector<int>{c.sync, c.header, c.subheader, 1, c.edc}))
            << int{c.mode} << "/" << c.size;
        EXPECT_EQ(t.HeaderTemplate[3], c.headerMode);
        const std::uint8_t sub[8] = {0, 0, c.submode, 0, 0, 0, c.submode, 0};
        EXPECT_EQ(std::memcmp(t.SubheaderTemplate, sub, 8), 0);
    }
}

TEST(DiscDescription, TheRequestCarriesBothNamesAndEveryEntry) {
    VcdDiscDescription disc;
    const std::string data(30, 'd');
    const std::string descriptor(31, 'c');
    ASSERT_TRUE(VcdSetDiscNames(disc, data.c_str(), descriptor.c_str()));
    for (std::uint8_t point : {std::uint8_t{1}, TVX_POINT_FIRST_TRACK, TVX_POINT_LEAD_OUT}) {
        VcdDiscEntry* e = VcdAppendEntry(disc, 1);
        ASSERT_NE(e, nullptr);
        e->Toc.Point = point;
        e->Toc.AdrControl = 0x10;
        VcdSetEntryStart(*e, point == 1 ? 150 : 4350 + 150);
    }
    TVX_MOUNT_REQUEST* request = VcdBuildLayoutRequest(disc);
    ASSERT_NE(request, nullptr);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request);
    EXPECT_EQ(request->Length, 343u);
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + 9, 4);
    EXPECT_EQ(word, 331u) << "layout length";
    std::memcpy(&word, bytes + 9 + 12, 4);
    EXPECT_EQ(word, 127u) << "entry offset";
    DecodedLayout layout;
    ASSERT_TRUE(DecodeRequest(request, &layout));
    EXPECT_EQ(layout.DataName, data);
    EXPECT_EQ(layout.DescriptorName, descriptor);
    ASSERT_EQ(layout.Entries.size(), 3u);
    EXPECT_EQ(PmsfOf(layout.Entries[2]), (std::vector<unsigned>{1, 0, 0}));
    EXPECT_EQ(layout.Entries[0].SectorSize, 2352u);
    EXPECT_EQ(layout.Entries[0].Mode, 15);

    // An address a one-byte minute cannot carry (256:00:00) is refused, not wrapped.
    VcdSetEntryStart(disc.Entries[2], 256 * 4500);
    EXPECT_EQ(VcdBuildLayoutRequest(disc), nullptr);
    // Names longer than a request carries.
    const std::string tooLong(kVcdMaxNameLength + 1, 'x');
    EXPECT_FALSE(VcdSetDiscNames(disc, tooLong.c_str(), "d"));
}

// A disc in two files with a stored pregap and unstored stretches becomes a revision-1
// layout that says so, and its pieces are checked against the sizes of their files.
TEST(DiscDescription, PiecesAndFilesMakeARevisionOneRequest) {
    VcdDiscDescription disc;
    ASSERT_TRUE(VcdSetDiscNames(disc, "/d/data.bin", "/d/disc.cue"));
    struct Track {
        std::uint8_t Point, Mode;
        std::uint32_t Frames, Length;
    };
    for (const Track& t : {Track{1, 1, 160, 300}, Track{2, 15, 610, 400}}) {
        VcdDiscEntry* e = VcdAppendEntry(disc, 1);
        ASSERT_NE(e, nullptr);
        e->Toc.Point = t.Point;
        e->Toc.AdrControl = t.Mode == 1 ? 0x14 : 0x10;
        e->Toc.Mode = t.Mode;
        e->Toc.Length = t.Length;
        ASSERT_TRUE(VcdDescribeTrackSectors(e->Toc));
        VcdSetEntryStart(*e, t.Frames);
    }
    VcdDiscEntry* leadOut = VcdAppendEntry(disc, 1);
    leadOut->Toc.Point = TVX_POINT_LEAD_OUT;
    leadOut->Toc.AdrControl = 0x10;
    VcdSetEntryStart(*leadOut, 1010);
    ASSERT_EQ(VcdAddDataFile(disc, "/d/audio.raw", TVX_FILE_AUDIO_BIG_ENDIAN), 1u);
    ASSERT_TRUE(VcdAddPiece(disc, 1, -10, 310, 0, 0));
    ASSERT_TRUE(VcdAddPiece(disc, 2, -150, 150, TVX_PIECE_NOT_STORED, 99));
    ASSERT_TRUE(VcdAddPiece(disc, 2, 0, 400, 1, 0));

    const std::uint64_t sizes[] = {310 * 2352, 400 * 2352};
    EXPECT_TRUE(VcdCheckTracks(disc, sizes[0], sizes));
    const std::uint64_t short1[] = {310 * 2352, 400 * 2352 - 1};
    EXPECT_FALSE(VcdCheckTracks(disc, sizes[0], short1));
    EXPECT_FALSE(VcdCheckTracks(disc, sizes[0])) << "a second file without its size";

    LayoutFault fault = LayoutFault::TooShort;
    TVX_MOUNT_REQUEST* request = VcdBuildLayoutRequest(disc, &fault);
    ASSERT_NE(request, nullptr) << LayoutFaultText(fault);
    EXPECT_EQ(fault, LayoutFault::None);
    const auto* layout = reinterpret_cast<const std::uint8_t*>(request) + TVX_MOUNT_DATA_OFFSET;
    LayoutFacts facts{};
    ASSERT_EQ(CheckDiscLayout(layout, request->Length - 12, &facts), LayoutFault::None);
    EXPECT_EQ(facts.Revision, 1u);
    ASSERT_EQ(LayoutFileCount(layout), 2u);
    EXPECT_STREQ(LayoutFileName(layout, 0), "/d/data.bin");
    EXPECT_STREQ(LayoutFileName(layout, 1), "/d/audio.raw");
    EXPECT_EQ(LayoutFileFlags(layout, 1), TVX_FILE_AUDIO_BIG_ENDIAN);
    const TVX_TRACK_STRUCTURE& audio = LayoutEntries(layout)[1];
    EXPECT_EQ(LayoutTrackPregap(layout, audio), 150u);
    LayoutPiece piece{};
    ASSERT_TRUE(LayoutFindPiece(layout, audio, -1, &piece));
    EXPECT_EQ(piece.File, TVX_PIECE_NOT_STORED);
    EXPECT_EQ(piece.FileOffset, 0u) << "an unstored piece has no offset";
    VcdFreeMountRequest(request);

    // A layout the driver would refuse is not built, and says why.
    disc.Pieces[1].Start = -151;
    disc.Pieces[1].Count = 151;
    EXPECT_EQ(VcdBuildLayoutRequest(disc, &fault), nullptr);
    EXPECT_EQ(fault, LayoutFault::PregapOverlapsTrack);
}

TEST(DiscDescription, AnEntryTableHasItsLimit) {
    VcdDiscDescription disc;
    for (std::size_t i = 0; i < kVcdMaxDiscEntries; ++i)
        ASSERT_NE(VcdAppendEntry(disc, 1), nullptr);
    EXPECT_EQ(VcdAppendEntry(disc, 1), nullptr);
}

} // namespace
} // namespace descriptor_test
