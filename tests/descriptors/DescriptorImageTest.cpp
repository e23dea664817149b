// The descriptor images as conversion reads them: the stream of each format equals the ISO
// its data track was made from, what conversion reads beyond mounting (pregaps, start
// minutes past 255, CCD tracks that end at the next pregap), the layout hand-back, the
// session choice, and conversions to UIF through the library's own sources.
#include "CueDisc.h"
#include "DiscImages.h"
#include "LayoutImages.h"
#include "ServiceFixture.h"

#include "ImageFactory.h"
#include "OrvikImageFile.h"
#include "OrvikLayout.h"
#include "OrvikUIFFile.h"
#include "OrvikUIFImageFile.h"
#include "UifConvert.h"
#include "disccore/UifFormat.h"
#include "descriptors/CcdReader.h"
#include "descriptors/MountRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace descriptor_test {
namespace {

using namespace disc_images;

using layout_images::EntriesOf;
using layout_images::ReadStream;

const ORVIK_TRACK_STRUCTURE& TrackEntry(const std::vector<ORVIK_TRACK_STRUCTURE>& entries,
                                        unsigned point) {
    for (const ORVIK_TRACK_STRUCTURE& e : entries)
        if (e.Toc.Point == point)
            return e;
    throw std::runtime_error("no such track");
}

class DescriptorImages : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return temp_.Path() + "/" + name; }
    // Writes the image of a disc in a format; the path to open.
    std::string Write(const std::string& format, const DiscSpec& disc, const std::string& base = "disc") {
        if (format == "nrg" || format == "nrg1") {
            const std::string path = PathOf(base + ".nrg");
            WriteFile(path, BuildNrg(disc, format == "nrg" ? NrgGeneration::Second : NrgGeneration::First));
            return path;
        }
        if (format == "mds") {
            const MdsFiles f = BuildMds(disc);
            WriteFile(PathOf(base + ".mds"), f.Mds);
            WriteFile(PathOf(base + ".mdf"), f.Mdf);
            return PathOf(base + ".mds");
        }
        const CcdFiles f = BuildCcd(disc);
        WriteText(PathOf(base + ".ccd"), f.Ccd);
        WriteFile(PathOf(base + ".img"), f.Img);
        WriteFile(PathOf(base + ".sub"), f.Sub);
        return PathOf(base + ".ccd");
    }
    std::unique_ptr<OrvikImageFile> Open(const std::string& path) {
        std::unique_ptr<OrvikImageFile> image(
            dynamic_cast<OrvikImageFile*>(NewImageFile(path.c_str(), false)));
        EXPECT_NE(image, nullptr) << path;
        if (image != nullptr && !image->Open(path.c_str(), "rb"))
            image.reset();
        return image;
    }
    orvik::test::TempDir temp_;
};

TEST_F(DescriptorImages, TheStreamOfEachFormatIsTheIsoOfItsDataTrack) {
    ASSERT_TRUE(MakeIso(temp_.Path(), PathOf("disc.iso")));
    const Bytes iso = ReadFile(PathOf("disc.iso"));
    for (const char* format : {"nrg", "nrg1", "mds", "ccd"}) {
        for (std::uint32_t stored : {2048u, 2352u}) {
            if (std::string(format) == "ccd" && stored == 2048)
                continue; // a CCD image always stores raw sectors
            SCOPED_TRACE(std::string(format) + " " + std::to_string(stored));
            const std::string path = Write(format, {{{DataTrack(iso, stored), AudioTrack(Pcm(30, 5))}}});
            std::unique_ptr<OrvikImageFile> image = Open(path);
            ASSERT_NE(image, nullptr);
            ASSERT_EQ(image->Tracks.Count(), 2u);
            EXPECT_EQ(image->Tracks[0].IsIso, 1);
            EXPECT_EQ(image->Tracks[0].Mode, kCueModeMode1);
            EXPECT_EQ(image->Tracks[1].Mode, kCueModeAudio);
            const Bytes stream = ReadStream(*image);
            ASSERT_GE(stream.size(), iso.size());
            EXPECT_TRUE(std::equal(iso.begin(), iso.end(), stream.begin()));
            // Raw sectors of the data track are complete whatever the file stored.
            Bytes raw(2352);
            ASSERT_EQ(image->LayoutImage->Seek(16 * 2352, kSeekStart), 0);
            ASSERT_EQ(image->LayoutImage->Read(raw.data(), 1, 2352), 2352u);
            EXPECT_EQ(Bytes(raw.begin() + 12, raw.begin() + 16), (Bytes{0x00, 0x02, 0x16, 0x01}));
            EXPECT_TRUE(std::equal(iso.begin() + 16 * 2048, iso.begin() + 17 * 2048, raw.begin() + 16));
        }
    }
}

TEST_F(DescriptorImages, CcdPregapsComeFromIndexZeroAndEndThePreviousTrack) {
    // Track 2 at LBA 975 (00:15:00, frames 1125) after an 825-sector data track.
    const DiscSpec disc{{{DataTrack(PatternData(825, 1), 2352), AudioTrack(Pcm(20, 2))}}};
    const CcdFiles files = BuildCcd(disc);
    WriteFile(PathOf("p.img"), files.Img);
    struct Case {
        const char* index0; // of track 2; null: none
        bool opens;
        std::uint32_t pregap, track1Length;
    };
    const Case cases[] = {
        {"INDEX 0=1000", false, 0, 0},   // a start below p + 150
        {"INDEX 0=900", true, 75, 900},  // 1125 - 150 - 900
        {"INDEX 0=975", true, 0, 975},
        {nullptr, true, 150, 825},       // the default pregap
        {"INDEX 0", false, 0, 0},        // index 0 without its value
        {"INDEX x=3", false, 0, 0},      // an index number that does not parse
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index0 != nullptr ? c.index0 : "none");
        std::string text = files.Ccd;
        const std::size_t at = text.find("INDEX 0=825");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::strlen("INDEX 0=825"), c.index0 != nullptr ? c.index0 : "");
        WriteText(PathOf("p.ccd"), text);
        std::unique_ptr<OrvikImageFile> image = Open(PathOf("p.ccd"));
        EXPECT_EQ(image != nullptr, c.opens);
        if (image == nullptr)
            continue;
        const auto entries = EntriesOf(*image);
        EXPECT_EQ(TrackEntry(entries, 2).Pregap, c.pregap);
        EXPECT_EQ(TrackEntry(entries, 1).Toc.Length, c.track1Length);
    }
    // Mounting reads the same text without pregaps: track 1 runs to track 2's start.
    TVX_MOUNT_REQUEST* request = VcdBuildMountRequest(PathOf("p.ccd").c_str());
    ASSERT_NE(request, nullptr);
    TVX_TRACK_STRUCTURE t1;
    const auto* layout = reinterpret_cast<const std::uint8_t*>(request) + TVX_MOUNT_DATA_OFFSET;
    TVX_DISC_LAYOUT head;
    std::memcpy(&head, layout, sizeof head);
    std::memcpy(&t1, layout + head.TrackOffset + 3 * sizeof t1, sizeof t1);
    EXPECT_EQ(t1.Point, 1);
    EXPECT_EQ(t1.Length, 975u);
    VcdFreeMountRequest(request);
}

TEST_F(DescriptorImages, NrgPregapsComeFromIndexZeroCuePoints) {
    const DiscSpec disc{{{DataTrack(PatternData(40, 1), 2048), AudioTrack(Pcm(20, 2)), AudioTrack(Pcm(9, 3))}}};
    NrgParts parts = NrgLayout(disc, NrgGeneration::Second);
    // Track 3's index 0 cue point (the 6th cue: lead-in, then index 0 and 1 of each track)
    // moved 100 sectors later: its pregap becomes 50.
    Bytes& cues = parts.Chunks[0].Body;
    std::uint32_t lba = 0;
    for (int i = 0; i < 4; ++i)
        lba = lba << 8 | cues[5 * 8 + 4 + i];
    lba += 100;
    for (int i = 0; i < 4; ++i)
        cues[5 * 8 + 4 + i] = static_cast<std::uint8_t>(lba >> (24 - 8 * i));
    WriteFile(PathOf("p.nrg"), AssembleNrg(parts, NrgGeneration::Second));
    std::unique_ptr<OrvikImageFile> image = Open(PathOf("p.nrg"));
    ASSERT_NE(image, nullptr);
    const auto entries = EntriesOf(*image);
    EXPECT_EQ(TrackEntry(entries, 1).Pregap, 150u) << "index 0 at LBA -150";
    EXPECT_EQ(TrackEntry(entries, 2).Pregap, 150u);
    EXPECT_EQ(TrackEntry(entries, 3).Pregap, 50u);
    // An index 0 point after its track's start: refused.
    lba += 1000;
    for (int i = 0; i < 4; ++i)
        cues[5 * 8 + 4 + i] = static_cast<std::uint8_t>(lba >> (24 - 8 * i));
    WriteFile(PathOf("q.nrg"), AssembleNrg(parts, NrgGeneration::Second));
    EXPECT_EQ(Open(PathOf("q.nrg")), nullptr);
    TVX_MOUNT_REQUEST* mount = VcdBuildMountRequest(PathOf("q.nrg").c_str());
    EXPECT_NE(mount, nullptr) << "mounting ignores it";
    VcdFreeMountRequest(mount);
}

TEST_F(DescriptorImages, StartsPastMinute255KeepTheirHighByte) {
    // One data track at LBA 1200000 (frames 1200150): every cue point moved there.
    const DiscSpec disc{{{DataTrack(PatternData(20, 1), 2048)}}};
    NrgParts parts = NrgLayout(disc, NrgGeneration::Second);
    Bytes& cues = parts.Chunks[0].Body;
    for (std::size_t at = 0; at + 8 <= cues.size(); at += 8) {
        std::uint32_t lba = 0;
        for (int i = 0; i < 4; ++i)
            lba = lba << 8 | cues[at + 4 + i];
        lba += 1200000;
        for (int i = 0; i < 4; ++i)
            cues[at + 4 + i] = static_cast<std::uint8_t>(lba >> (24 - 8 * i));
    }
    WriteFile(PathOf("dvd.nrg"), AssembleNrg(parts, NrgGeneration::Second));
    std::unique_ptr<OrvikImageFile> image = Open(PathOf("dvd.nrg"));
    ASSERT_NE(image, nullptr);
    const ORVIK_TRACK_STRUCTURE t = TrackEntry(EntriesOf(*image), 1);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&t);
    EXPECT_EQ(Bytes(b + 7, b + 11), (Bytes{1, 10, 42, 0}));
    EXPECT_EQ(OrvikEntryFrames(t.Toc), 1200150u);
    EXPECT_EQ(ReadStream(*image), PatternData(20, 1));
    // The mount layout cannot carry it.
    EXPECT_EQ(VcdBuildMountRequest(PathOf("dvd.nrg").c_str()), nullptr);
}

TEST_F(DescriptorImages, LayoutHandBackAndSessionChoice) {
    const DiscSpec two{{{DataTrack(PatternData(20, 1), 2048)}, {DataTrack(PatternData(8, 3), 2048)}}};
    const std::string path = Write("nrg", two);
    std::unique_ptr<OrvikImageFile> image = Open(path);
    ASSERT_NE(image, nullptr);
    const std::uint32_t length = image->LayoutSize();
    EXPECT_EQ(length, 66 + 2 * path.size() + 120 * EntriesOf(*image).size());
    Bytes small(length, 0xCC);
    const std::uint32_t tooSmall = length - 1;
    std::memcpy(small.data(), &tooSmall, 4);
    const Bytes before = small;
    EXPECT_FALSE(image->GetLayout(small.data()));
    EXPECT_EQ(small, before);
    image->Close();
    EXPECT_EQ(image->LayoutSize(), 0u);
    EXPECT_FALSE(image->IsOpen());

    // The handler sees the last session proposed; declining fails the open.
    struct Seen {
        std::int32_t proposed = 0;
        int answer = 0;
    } seen;
    OrvikNRGImageFile nrg;
    nrg.EventContext = &seen;
    nrg.EventHandler = [](OrvikFile* file, std::uint32_t event, std::uint32_t, void* data) {
        auto* s = static_cast<Seen*>(file->EventContext);
        EXPECT_EQ(event, SessionChoice);
        s->proposed = *static_cast<std::int32_t*>(data);
        return s->answer;
    };
    ASSERT_TRUE(nrg.Open(path.c_str(), "rb"));
    EXPECT_EQ(seen.proposed, 2);
    EXPECT_EQ(nrg.Cancelled, 0);
    seen.answer = 1;
    EXPECT_FALSE(nrg.Open(path.c_str(), "rb"));
    EXPECT_EQ(nrg.Cancelled, 1);
    EXPECT_FALSE(nrg.IsOpen());
    EXPECT_EQ(nrg.LayoutImage, nullptr);
}

// A CUE sheet and three descriptor formats converted to UIF through the library's own
// sources: the layout of their mount request and their descriptor files are kept, and the
// UIF expands to their data file.
TEST_F(DescriptorImages, EachFormatConvertsToALayoutUif) {
    const DiscSpec disc{{{DataTrack(PatternData(300, 1), 2352), AudioTrack(Pcm(40, 2))}}};
    struct Case {
        const char* format;
        std::int32_t kind;
        std::string data; // the data file
    };
    Write("nrg", disc, "n");
    Write("mds", disc, "m");
    Write("ccd", disc, "c");
    const Case cases[] = {{"n.nrg", kUifDescriptorNrg, "n.nrg"},
                          {"m.mds", kUifDescriptorMds, "m.mdf"},
                          {"c.ccd", kUifDescriptorCcd, "c.img"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        OrvikFile target;
        ASSERT_TRUE(target.Create(PathOf("out.uif").c_str()));
        ISO_COMPRESS_REQUEST request;
        UifInitRequest(&request);
        std::strcpy(request.SourcePath, PathOf(c.format).c_str());
        ASSERT_TRUE(UifConvert(nullptr, &target, &request)) << request.Result;
        target.Close();
        std::int32_t type = 0;
        ASSERT_TRUE(UifCheckTrailer(PathOf("out.uif").c_str(), &type));
        EXPECT_EQ(type, kUifImageLayout);
        OrvikUIFFile uif;
        ASSERT_TRUE(uif.Open(PathOf("out.uif").c_str(), "rb"));
        EXPECT_TRUE(ReadStream(uif) == ReadFile(PathOf(c.data)));
        _bufferPtr<char> record;
        ASSERT_TRUE(UifFindRecord(&uif, "blss", &record));
        std::int32_t kind = 0;
        std::memcpy(&kind, record.Data(), 4);
        EXPECT_EQ(kind, c.kind);
        ASSERT_TRUE(UifFindRecord(&uif, "blms", &record));
        TVX_MOUNT_REQUEST* mount = VcdBuildMountRequest(PathOf(c.format).c_str());
        ASSERT_NE(mount, nullptr);
        const auto* layout = reinterpret_cast<const char*>(mount) + TVX_MOUNT_DATA_OFFSET;
        EXPECT_EQ(std::memcmp(record.Data(), layout, record.Size()), 0);
        VcdFreeMountRequest(mount);
    }
    // A CUE sheet whose data file is missing gives no mount request.
    WriteText(PathOf("lost.cue"), "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
    OrvikFile target;
    ASSERT_TRUE(target.Create(PathOf("lost.uif").c_str()));
    ISO_COMPRESS_REQUEST request;
    UifInitRequest(&request);
    std::strcpy(request.SourcePath, PathOf("lost.cue").c_str());
    EXPECT_FALSE(UifConvert(nullptr, &target, &request));
    EXPECT_EQ(request.Result, kUifResultNoMountRequest);
}

// Converts an image to a UIF of the layout kind, optionally with a password.
bool ToLayoutUif(const std::string& source, const std::string& target, const char* password) {
    OrvikFile out;
    if (!out.Create(target.c_str()))
        return false;
    ISO_COMPRESS_REQUEST request;
    UifInitRequest(&request);
    std::strcpy(request.SourcePath, source.c_str());
    if (password != nullptr) {
        request.Flags |= 1;
        std::strcpy(request.Password, password);
    }
    const bool made = UifConvert(nullptr, &out, &request);
    out.Close();
    std::int32_t type = 0;
    return made && UifCheckTrailer(target.c_str(), &type) && type == kUifImageLayout;
}

// Answers the password question from a list, then declines.
struct Passwords {
    std::vector<std::string> answers;
    std::size_t asked = 0;
};
int AnswerPassword(OrvikFile* file, std::uint32_t event, std::uint32_t, void*) {
    auto* p = static_cast<Passwords*>(file->EventContext);
    if (event != PasswordRequest)
        return 0;
    if (p->asked == p->answers.size())
        return 1;
    UifSetPassword(static_cast<OrvikUIFFile*>(file), p->answers[p->asked++].c_str());
    return 0;
}

// A UIF made from an NRG (two sessions) and from a mixed-mode CUE sheet opens through the
// factory as a layout image: the source's table of contents, tracks and stream.
TEST_F(DescriptorImages, LayoutUifsOpenWithTheTracksOfTheirSource) {
    const DiscSpec two{{{DataTrack(PatternData(60, 1), 2352), AudioTrack(Pcm(30, 2))},
                        {DataTrack(PatternData(25, 3), 2048)}}};
    const std::string nrg = Write("nrg", two);
    const cue_test::MixedDisc mixed =
        cue_test::MakeMixedDisc(PatternData(40, 5), PathOf("mixed.cue"), {{0, 30}, {10, 20}});
    ASSERT_FALSE(mixed.Bin.empty());
    for (const std::string& source : {nrg, mixed.Cue}) {
        SCOPED_TRACE(source);
        const std::string uif = source + ".uif";
        ASSERT_TRUE(ToLayoutUif(source, uif, nullptr));
        std::unique_ptr<OrvikFile> file(NewImageFile(uif.c_str(), false));
        auto* image = dynamic_cast<OrvikUIFImageFile*>(file.get());
        ASSERT_NE(image, nullptr);
        ASSERT_TRUE(image->Open(uif.c_str(), "rb"));
        // The table of contents is the source's mount layout, entry for entry.
        TVX_MOUNT_REQUEST* mount = VcdBuildMountRequest(source.c_str());
        ASSERT_NE(mount, nullptr);
        TVX_DISC_LAYOUT head;
        const auto* layout = reinterpret_cast<const std::uint8_t*>(mount) + TVX_MOUNT_DATA_OFFSET;
        std::memcpy(&head, layout, sizeof head);
        const auto entries = EntriesOf(*image);
        ASSERT_EQ(entries.size(), head.TrackCount);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(std::memcmp(&entries[i].Toc, layout + head.TrackOffset + i * 68,
                                  offsetof(TVX_TRACK_STRUCTURE, StartFrames)),
                      0)
                << i;
            EXPECT_EQ(entries[i].Pregap, 150u);
        }
        VcdFreeMountRequest(mount);
        std::unique_ptr<OrvikFile> original(NewImageFile(source.c_str(), false));
        ASSERT_TRUE(original->Open(source.c_str(), "rb"));
        EXPECT_TRUE(ReadStream(*image) == ReadStream(*original));
        // A mounted CUE sheet starts a track at its first INDEX line, the sheet read as a
        // file at INDEX 01: the track starts are compared for the NRG.
        if (source != nrg)
            continue;
        auto* cue = dynamic_cast<OrvikCUEFile*>(original.get());
        ASSERT_NE(cue, nullptr);
        ASSERT_EQ(image->Tracks.Count(), cue->Tracks.Count());
        for (std::size_t i = 0; i < cue->Tracks.Count(); ++i) {
            EXPECT_EQ(image->Tracks[i].StartSector, cue->Tracks[i].StartSector) << i;
            EXPECT_EQ(image->Tracks[i].Mode, cue->Tracks[i].Mode) << i;
            EXPECT_EQ(image->Tracks[i].Session, cue->Tracks[i].Session) << i;
        }
    }
}

TEST_F(DescriptorImages, LayoutUifsThatDoNotOpen) {
    const DiscSpec disc{{{DataTrack(PatternData(30, 1), 2048), AudioTrack(Pcm(10, 2))}}};
    const std::string nrg = Write("nrg", disc);
    // Enciphered: the right password opens it, three wrong ones do not.
    ASSERT_TRUE(ToLayoutUif(nrg, PathOf("locked.uif"), "secret"));
    struct Case {
        std::vector<std::string> answers;
        bool opens;
        std::size_t asked;
    };
    const Case cases[] = {{{"secret"}, true, 1},
                          {{"a", "b", "c", "secret"}, false, 3},
                          {{}, false, 0}};
    for (const Case& c : cases) {
        Passwords passwords{c.answers};
        OrvikUIFImageFile image;
        image.EventHandler = AnswerPassword;
        image.EventContext = &passwords;
        EXPECT_EQ(image.Open(PathOf("locked.uif").c_str(), "rb"), c.opens);
        EXPECT_EQ(passwords.asked, c.asked);
        EXPECT_EQ(image.IsOpen(), c.opens);
    }
    // Damaged: the file cut short; and no file at all.
    ASSERT_TRUE(ToLayoutUif(nrg, PathOf("good.uif"), nullptr));
    const Bytes good = ReadFile(PathOf("good.uif"));
    Bytes cut(good.begin(), good.begin() + good.size() / 2);
    WriteFile(PathOf("cut.uif"), cut);
    OrvikUIFImageFile image;
    EXPECT_FALSE(image.Open(PathOf("cut.uif").c_str(), "rb"));
    EXPECT_FALSE(image.Open(PathOf("missing.uif").c_str(), "rb"));
    EXPECT_FALSE(image.IsOpen());
}

} // namespace
} // namespace descriptor_test
