// The layout rules shared by the driver and the manager: both revisions checked, faults
// named, and where a revision-1 track's sectors come from.
#include "LayoutBuilder.h"
#include "disccore/DiscLayout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using layout_test::Bytes;
using layout_test::LayoutBuilder;

// Builds disc layouts in memory with LayoutBuilder, turns them into bytes and checks what the
// layout functions make of them. CheckDiscLayout comes first, because the lookups by file, track
// and sector are then made on a layout known to be sound. TwoFileDisc supplies the revision-1 disc
// that is read back sector by sector and that the fault cases each spoil in one place. Track
// positions are absolute frames, 150 ahead of the LBA, while piece positions are sectors counted
// from the track's own start, so pregap sectors are negative.
constexpr std::uint32_t kNone = TVX_PIECE_NOT_STORED;

// Two sessions' worth of a disc: session 1 a data track at 00:02:10 (LBA 10) with a
// stored 10-sector pregap from file 0's start, an audio track with an unstored 150-sector
// pregap and its body in file 1; session 2 a data track wholly in file 2 after an
// unstored pregap.
LayoutBuilder TwoFileDisc() {
    LayoutBuilder b;
    b.dataName = "/discs/data.bin";
    b.descriptorName = "/discs/disc.cue";
    // dataName is file 0, so these two become files 1 and 2, the numbers the pieces below use.
    b.moreFiles = {{"/discs/audio.bin", TVX_FILE_AUDIO_BIG_ENDIAN}, {"/discs/two.bin", 0}};
    b.SessionHead(1, 1, 2);
    // The track starts at frame 160, LBA 10. Its data offset skips the ten pregap sectors that
    // open file 0, and the piece starting at -10 covers both parts in one run from offset 0.
    b.Track(1, 1, 1, 160, 300, 10 * 2352, 2352);
    b.Track(1, 2, 15, 160 + 300 + 150, 400, 0, 2352);
    b.LeadOut(1, 160 + 300 + 150 + 400);
    b.SessionHead(2, 3, 3);
    // The first session's lead-out is at 160 + 850 = 1010, and this track starts 11400 frames
    // later, at 12410.
    b.Track(2, 3, 1, 160 + 850 + 11400, 50, 0, 2048);
    b.LeadOut(2, 160 + 850 + 11400 + 50);
    b.Piece(1, -10, 310, 0, 0);
    b.Piece(2, -150, 150, kNone);
    b.Piece(2, 0, 400, 1, 0);
    // This pregap comes in two parts: 100 sectors with no stored data, then 50 from the start of
    // file 2. The track body therefore begins at byte 50 * 2048 of that file.
    b.Piece(3, -150, 100, kNone);
    b.Piece(3, -50, 50, 2, 0);
    b.Piece(3, 0, 50, 2, 50 * 2048);
    return b;
}

// Passes the exact buffer size, so a header length even one byte larger is caught. Callers that
// want only the verdict leave facts null.
LayoutFault Check(const Bytes& layout, LayoutFacts* facts = nullptr) {
    return CheckDiscLayout(layout.data(), static_cast<std::uint32_t>(layout.size()), facts);
}

TEST(DiscLayout, RevisionZeroKeepsItsMeaning) {
    LayoutBuilder b;
    b.dataName = "/d/x.bin";
    b.SessionHead(1, 1, 1);
    b.Track(1, 1, 1, 150, 100, 0, 2352);
    b.LeadOut(1, 250);
    const Bytes layout = b.Layout();
    LayoutFacts facts{};
    ASSERT_EQ(Check(layout, &facts), LayoutFault::None);
    EXPECT_EQ(facts.Revision, 0u);
    EXPECT_EQ(facts.FirstTrackFrames, 150u);
    EXPECT_EQ(facts.LeadOutFrames, 250u);
    EXPECT_EQ(LayoutFileCount(layout.data()), 1u);
    EXPECT_STREQ(LayoutFileName(layout.data(), 0), "/d/x.bin");
    // SessionHead fills entries 0 and 1, so the first track is entry 2.
    const TVX_TRACK_STRUCTURE& track = LayoutEntries(layout.data())[2];
    EXPECT_EQ(LayoutTrackPregap(layout.data(), track), 0u);
    LayoutPiece piece{};
    // With no pieces added, the whole track counts as a single piece from file 0. Its 100 sectors
    // are 0 to 99, so 99 is found while 100 and -1 are not.
    ASSERT_TRUE(LayoutFindPiece(layout.data(), track, 99, &piece));
    EXPECT_EQ(piece.Start, 0);
    EXPECT_EQ(piece.Count, 100u);
    EXPECT_EQ(piece.File, 0u);
    EXPECT_FALSE(LayoutFindPiece(layout.data(), track, 100, &piece));
    EXPECT_FALSE(LayoutFindPiece(layout.data(), track, -1, &piece));
}

TEST(DiscLayout, RevisionOneSaysWhereEverySectorComesFrom) {
    const Bytes layout = TwoFileDisc().Layout();
    LayoutFacts facts{};
    ASSERT_EQ(Check(layout, &facts), LayoutFault::None) << LayoutFaultText(Check(layout));
    EXPECT_EQ(facts.Revision, 1u);
    EXPECT_EQ(facts.LastTrackNumber, 3u);
    EXPECT_EQ(facts.LastSessionNumber, 2u);
    const std::uint8_t* l = layout.data();
    ASSERT_EQ(LayoutFileCount(l), 3u);
    EXPECT_STREQ(LayoutFileName(l, 1), "/discs/audio.bin");
    EXPECT_EQ(LayoutFileFlags(l, 1), TVX_FILE_AUDIO_BIG_ENDIAN);
    EXPECT_EQ(LayoutFileFlags(l, 2), 0u);

    const TVX_TRACK_STRUCTURE* entries = LayoutEntries(l);
    const TVX_TRACK_STRUCTURE& audio = entries[3];
    ASSERT_EQ(audio.Point, 2);
    // The pregap length follows from the track's first piece: a start of -10 gives 10 sectors and
    // a start of -150 gives 150.
    EXPECT_EQ(LayoutTrackPregap(l, entries[2]), 10u);
    EXPECT_EQ(LayoutTrackPregap(l, audio), 150u);
    // The sectors sit on both sides of each boundary: -151 and 400 lie just outside the track, -1
    // is the last pregap sector and 0 the first of the body. Start and File are compared only
    // where Found is true.
    struct Case {
        std::int32_t Sector;
        bool Found;
        std::int32_t Start;
        std::uint32_t File;
    } cases[] = {{-151, false, 0, 0}, {-150, true, -150, kNone}, {-1, true, -150, kNone},
                 {0, true, 0, 1},     {399, true, 0, 1},         {400, false, 0, 0}};
    for (const Case& c : cases) {
        LayoutPiece piece{};
        ASSERT_EQ(LayoutFindPiece(l, audio, c.Sector, &piece), c.Found) << c.Sector;
        if (c.Found) {
            EXPECT_EQ(piece.Start, c.Start) << c.Sector;
            EXPECT_EQ(piece.File, c.File) << c.Sector;
        }
    }
}

// One change to the sound two-file disc each, and the fault it must give.
TEST(DiscLayout, UnsoundLayoutsAreRefusedWithTheirReason) {
    // Change edits the builder before the bytes are made; Damage patches the finished bytes, for
    // faults in the header or the file table. Each case sets one of them and leaves the other
    // null.
    struct Case {
        const char* What;
        std::function<void(LayoutBuilder&)> Change;
        std::function<void(Bytes&)> Damage;
        LayoutFault Fault;
    };
    auto header = [](Bytes& b) { return reinterpret_cast<TVX_DISC_LAYOUT*>(b.data()); };
    // Indexes follow the order of calls in TwoFileDisc: piece 0 is track 1, pieces 1 and 2 are
    // track 2, pieces 3 to 5 are track 3, and entry 7 is track 3. Adding a call there shifts them.
    // Counts are chosen to reach the intended check: 90 files pass the count limit but overrun the
    // layout, while 101 break the limit itself.
    const Case cases[] = {
        {"unknown revision", nullptr, [&](Bytes& b) { header(b)->Revision = 2; },
         LayoutFault::UnknownRevision},
        {"length past the buffer", nullptr, [&](Bytes& b) { header(b)->Length += 1; },
         LayoutFault::TooShort},
        {"entries outside", nullptr, [&](Bytes& b) { header(b)->TrackCount += 40; },
         LayoutFault::EntriesOutside},
        {"file table outside", nullptr, [&](Bytes& b) { header(b)->FileCount = 90; },
         LayoutFault::FilesOutside},
        {"too many files", nullptr, [&](Bytes& b) { header(b)->FileCount = 101; },
         LayoutFault::TooManyFiles},
        {"no files", nullptr, [&](Bytes& b) { header(b)->FileCount = 0; }, LayoutFault::NoFiles},
        {"piece table outside", nullptr, [&](Bytes& b) { header(b)->PieceCount = 7; },
         LayoutFault::PiecesOutside},
        {"too many pieces", nullptr, [&](Bytes& b) { header(b)->PieceCount = 1025; },
         LayoutFault::TooManyPieces},
        {"file name not ended",
         nullptr,
         [&](Bytes& b) {
             auto* files = reinterpret_cast<TVX_DATA_FILE*>(b.data() + header(b)->FileTableOffset);
             // The name now starts on the layout's last byte, which is overwritten with 'x', so no
             // terminating zero is left inside the layout.
             files[2].NameOffset = header(b)->Length - 1;
             b[header(b)->Length - 1] = 'x';
         },
         LayoutFault::NameOutside},
        {"first file not the data file",
         nullptr,
         [&](Bytes& b) {
             // The descriptor's name is a properly ended string within the layout, so only the
             // mismatch with the data file's name can be at fault.
             reinterpret_cast<TVX_DATA_FILE*>(b.data() + header(b)->FileTableOffset)[0]
                 .NameOffset = header(b)->DescriptorNameOffset;
         },
         LayoutFault::FirstFileNotDataFile},
        {"unknown file flag", [](LayoutBuilder& b) { b.moreFiles[1].Flags = 4; }, nullptr,
         LayoutFault::UnknownFileFlags},
        {"piece of no track", [](LayoutBuilder& b) { b.pieces[0].Point = 7; }, nullptr,
         LayoutFault::PieceOfNoTrack},
        {"empty piece", [](LayoutBuilder& b) { b.pieces[3].Count = 0; }, nullptr,
         LayoutFault::PieceEmpty},
        {"piece in no file", [](LayoutBuilder& b) { b.pieces[2].File = 3; }, nullptr,
         LayoutFault::PieceInNoFile},
        {"hole between pieces", [](LayoutBuilder& b) { b.pieces[1].Count = 149; }, nullptr,
         LayoutFault::PiecesOutOfOrder},
        {"tracks out of order", [](LayoutBuilder& b) { std::swap(b.pieces[0], b.pieces[1]); },
         nullptr, LayoutFault::PiecesOutOfOrder},
        {"first piece after INDEX 01", [](LayoutBuilder& b) { b.pieces[0].Start = 1; }, nullptr,
         LayoutFault::PiecesOutOfOrder},
        {"pieces stop short", [](LayoutBuilder& b) { b.pieces[5].Count = 49; }, nullptr,
         LayoutFault::PiecesDoNotEndTrack},
        {"pieces run long", [](LayoutBuilder& b) { b.pieces[2].Count = 401; }, nullptr,
         LayoutFault::PiecesDoNotEndTrack},
        {"pregap before LBA 0",
         [](LayoutBuilder& b) {
             // Start and count move together, so the piece still ends at 300 and only its
             // beginning is wrong: LBA 10 - 11 is -1.
             b.pieces[0].Start = -11;
             b.pieces[0].Count = 311;
         },
         nullptr, LayoutFault::PregapBeforeDisc},
        {"pregap over the track before",
         [](LayoutBuilder& b) {
             // The piece still ends at 0, where the next begins. Track 2 starts at frame 610, and
             // 610 - 151 = 459 is the last frame of track 1.
             b.pieces[1].Start = -151;
             b.pieces[1].Count = 151;
         },
         nullptr, LayoutFault::PregapOverlapsTrack},
        {"piece past the largest offset",
         [](LayoutBuilder& b) { b.pieces[2].FileOffset = UINT64_MAX - 2352; }, nullptr,
         LayoutFault::PieceTooLong},
        {"repeated track number", [](LayoutBuilder& b) { b.entries[7].Point = 2; }, nullptr,
         LayoutFault::TrackDown},
        {"track before 00:02:00", [](LayoutBuilder& b) { layout_test::SetMsf(b.entries[2], 149); },
         nullptr, LayoutFault::TrackBeforeDisc},
        {"session going down", [](LayoutBuilder& b) { b.entries[7].Session = 1; }, nullptr,
         LayoutFault::SessionDown},
    };
    for (const Case& c : cases) {
        // A fresh disc for each case keeps one fault from carrying over into the next.
        LayoutBuilder b = TwoFileDisc();
        // An empty std::function tests false; calling it would throw.
        if (c.Change)
            c.Change(b);
        Bytes layout = b.Layout();
        if (c.Damage)
            c.Damage(layout);
        EXPECT_EQ(Check(layout), c.Fault)
            << c.What << ": " << LayoutFaultText(Check(layout)) << " instead of "
            << LayoutFaultText(c.Fault);
    }
}

} // namespace
