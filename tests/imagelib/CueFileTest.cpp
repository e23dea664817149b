// OrvikCUEFile on real discs: a MODE1/2352 BIN written from an xorriso image, a mixed-mode
// disc checked against what bchunk extracts, and a two-session disc whose second session
// is a genisoimage session read back with isoinfo.
#include "CueDisc.h"
#include "Ecma130Check.h"
#include "ImageFactory.h"
#include "ImageTestSupport.h"
#include "OrvikCUEFile.h"
#include "disccore/CdAddress.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

using cue_test::Msf;

class CueFileTest : public TempDirTest {
protected:
    Bytes RealIso(const std::string& name) {
        const std::string path = PathOf(name);
        EXPECT_TRUE(MakeRealImage(PathOf("work-" + name), "xorriso -as mkisofs", path));
        return ReadFile(path);
    }
};

// The standard output of a command, or "" when it fails.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        out.append(chunk, n);
    return ::pclose(pipe) == 0 ? out : "";
}

Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Counts SessionChoice events and answers with *data = choice (0: keep the proposal), or
// declines when choice is negative.
struct SessionAnswer {
    int calls = 0;
    std::int32_t proposal = 0;
    std::int32_t choice = 0;
};

int AnswerSession(OrvikFile* file, std::uint32_t event, std::uint32_t argument, void* data) {
    auto* answer = static_cast<SessionAnswer*>(file->EventContext);
    EXPECT_EQ(event, SessionChoice);
    EXPECT_EQ(argument, 0u);
    auto* session = static_cast<std::int32_t*>(data);
    ++answer->calls;
    answer->proposal = *session;
    if (answer->choice < 0)
        return 1;
    if (answer->choice > 0)
        *session = answer->choice;
    return 0;
}

// A single-track MODE1/2352 BIN written by the library's BIN writer from an xorriso image:
// every sector is a finished mode 1 sector and the stream is the image; the data file is
// found next to the sheet whatever the current folder is.
TEST_F(CueFileTest, SingleTrackBinFromAnXorrisoImageReadsAsTheImage) {
    const Bytes iso = RealIso("one.iso");
    ASSERT_FALSE(iso.empty());
    ASSERT_EQ(Bytes(iso.begin(), iso.begin() + 32768), Bytes(32768, 0));
    const cue_test::MixedDisc disc = cue_test::MakeMixedDisc(iso, PathOf("one.cue"), {}, "\n");
    ASSERT_FALSE(disc.Bin.empty());
    const Bytes bin = ReadFile(disc.Bin);
    ASSERT_EQ(bin.size(), iso.size() / 2048 * kCdRawSectorSize);
    for (std::size_t s = 0; s < bin.size() / kCdRawSectorSize; ++s)
        ASSERT_TRUE(ecma130::SectorPasses(&bin[s * kCdRawSectorSize], 1)) << s;

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(::chdir("/"), 0);
    std::unique_ptr<OrvikFile> file(NewImageFile(disc.Cue.c_str(), false));
    const bool opened = file->Open(disc.Cue.c_str(), "rb");
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(opened);
    auto* cue = dynamic_cast<OrvikCUEFile*>(file.get());
    ASSERT_NE(cue, nullptr);
    EXPECT_STREQ(cue->ImagePath.Data(), disc.Bin.c_str());
    EXPECT_EQ(cue->Size, 0u);
    EXPECT_EQ(ReadStream(*file, 10000), iso);
    EXPECT_EQ(cue->SessionView.Count(), 2u) << "primary and terminator";
}

// Track 1 MODE1/2352, then two audio tracks with two-second pregaps. bchunk cuts the same
// sheet into the image and the WAV data of each track from its INDEX 01; the library's
// stream holds the image where bchunk's data track lies.
TEST_F(CueFileTest, MixedModeDiscMatchesWhatBchunkExtracts) {
    const Bytes iso = RealIso("mixed.iso");
    const cue_test::MixedDisc disc =
        cue_test::MakeMixedDisc(iso, PathOf("mixed.cue"), {{150, 300}, {150, 200}});
    ASSERT_FALSE(disc.Bin.empty());
    const std::uint32_t d = disc.DataSectors;

    OrvikCUEFile cue;
    SessionAnswer answer;
    cue.EventHandler = AnswerSession;
    cue.EventContext = &answer;
    ASSERT_TRUE(cue.Open(disc.Cue.c_str(), "rb")) << static_cast<int>(cue.LastError.Problem);
    EXPECT_EQ(answer.calls, 0) << "one session: nobody is asked";
    EXPECT_EQ(cue.SectorCount, disc.TotalSectors);
    ASSERT_EQ(cue.Tracks.Count(), 3u);
    const std::uint32_t starts[] = {0, d + 150, d + 600};
    const std::uint32_t modes[] = {kCueModeMode1, kCueModeAudio, kCueModeAudio};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CUE_TRACK_INFO& t = cue.Tracks[i];
        EXPECT_EQ(t.TrackNumber, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(t.Session, 1);
        EXPECT_EQ(t.Mode, modes[i]);
        EXPECT_EQ(t.SectorSize, kCdRawSectorSize);
        EXPECT_EQ(t.StartSector, starts[i]);
        EXPECT_EQ(Msf(starts[i]), Msf(t.StartMsf[0] * 4500u + t.StartMsf[1] * 75u + t.StartMsf[2]));
        EXPECT_EQ(t.IsIso, i == 0 ? 1 : 0);
    }
    // The volume creation time of the primary descriptor, as text.
    const std::string created(cue.Tracks[0].CreationTime);
    // Digits where the pattern has '9', the separators as they stand.
    const std::string pattern = "9999-99-99-99 99:99:99";
    ASSERT_EQ(created.size(), pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i)
        EXPECT_TRUE(pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(created[i])) != 0
                                      : created[i] == pattern[i])
            << created;
    EXPECT_EQ(created.substr(0, 4),
              std::string(reinterpret_cast<const char*>(&iso[32768 + 813]), 4));

    ASSERT_TRUE(RunCommand("cd '" + dir_ + "' && bchunk -w mixed.bin mixed.cue out"));
    const Bytes stream = ReadStream(cue);
    ASSERT_EQ(stream.size(), std::size_t{disc.TotalSectors} * 2048);
    const Bytes data = ReadFile(PathOf("out01.iso"));
    EXPECT_EQ(data, iso);
    EXPECT_EQ(Slice(stream, 0, data.size()), data);
    for (std::size_t i = 0; i < 2; ++i) {
        const Bytes wav = ReadFile(PathOf("out0" + std::to_string(i + 2) + ".wav"));
        ASSERT_GT(wav.size(), 44u);
        EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), disc.Audio[i].Pcm) << "track " << i + 2;
    }
    // Stream sectors of audio tracks carry the first 2048 bytes of their PCM; a pregap
    // before INDEX 01 still belongs to the track before it (mode 1: offset 16).
    const Bytes& pcm2 = disc.Audio[0].Pcm;
    EXPECT_EQ(Slice(stream, std::size_t{d + 151} * 2048, 2048), Slice(pcm2, kCdRawSectorSize, 2048));
    EXPECT_EQ(Slice(stream, std::size_t{d} * 2048, 2048), Slice(disc.Audio[0].PregapPcm, 16, 2048));

    std::uint32_t offset = 99;
    EXPECT_EQ(cue.FindTrack(d - 1, &offset), 0);
    EXPECT_EQ(offset, 16u);
    EXPECT_EQ(cue.FindTrack(d + 149, nullptr), 0);
    EXPECT_EQ(cue.FindTrack(d + 150, &offset), 1);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(cue.FindTrack(disc.TotalSectors - 1, nullptr), 2);
    EXPECT_EQ(cue.FindTrack(disc.TotalSectors, nullptr), -1);

    // Seeking: the end is SectorCount x 2048; beyond it is put at it; before the start
    // and unknown origins are refused.
    const std::uint64_t end = std::uint64_t{disc.TotalSectors} * 2048;
    ASSERT_EQ(cue.Seek(0, kSeekEnd), 0);
    EXPECT_EQ(cue.Tell(), end);
    std::uint8_t byte = 0;
    EXPECT_EQ(cue.Read(&byte, 1), 0u);
    ASSERT_EQ(cue.Seek(-2047, kSeekEnd), 0);
    EXPECT_EQ(cue.Tell(), end - 2047);
    ASSERT_EQ(cue.Seek(10, kSeekEnd), 0);
    EXPECT_EQ(cue.Tell(), end);
    EXPECT_EQ(cue.Seek(-1, kSeekStart), 1);
    EXPECT_EQ(cue.Seek(0, 3), 1);
    EXPECT_EQ(cue.Tell(), end);

    // Read-only: nothing is written and nothing can be created.
    const Bytes before = ReadFile(disc.Bin);
    ASSERT_EQ(cue.Seek(16 * 2048, kSeekStart), 0);
    EXPECT_EQ(cue.Write("x", 1), 0u);
    EXPECT_FALSE(cue.Create(PathOf("new.cue").c_str()));
    EXPECT_TRUE(cue.IsOpen());
    EXPECT_EQ(ReadFile(disc.Bin), before);

    cue.Close();
    EXPECT_FALSE(cue.IsOpen());
    EXPECT_EQ(cue.Tracks.Count(), 0u);
    EXPECT_TRUE(cue.ImagePath.IsEmpty());
    EXPECT_EQ(cue.SectorCount, 0u);
}

// Session 1 an xorriso image, session 2 a genisoimage session made for its place on the
// disc: the stream shows the chosen session's descriptors at sector 16, and its directories
// at their absolute places.
TEST_F(CueFileTest, TwoSessionsShowTheChosenSessionsFileSystem) {
    const Bytes first = RealIso("first.iso");
    ASSERT_FALSE(first.empty());
    const std::uint32_t second = static_cast<std::uint32_t>(first.size() / 2048) + 100;
    std::filesystem::create_directories(PathOf("tree2/second"));
    WriteFile(PathOf("tree2/second/two.txt"), Bytes{'t', 'w', 'o', '\n'});
    ASSERT_TRUE(RunCommand("genisoimage -C 0," + std::to_string(second) + " -V SESSION2 -o '" +
                           PathOf("second.iso") + "' '" + PathOf("tree2") + "'"));
    Bytes disc = first;
    disc.resize(std::size_t{second} * 2048, 0);
    const Bytes session2 = ReadFile(PathOf("second.iso"));
    disc.insert(disc.end(), session2.begin(), session2.end());
    ASSERT_NE(cue_test::WriteMode1Bin(disc, PathOf("ms.bin")), 0u);
    cue_test::WriteText(PathOf("ms.cue"), "FILE \"ms.bin\" BINARY\r\nREM SESSION 01\r\n"
                                          "  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
                                          "REM SESSION 02\r\n  TRACK 02 MODE1/2352\r\n"
                                          "    INDEX 01 " +
                                              Msf(second) + "\r\n");

    OrvikCUEFile cue;
    SessionAnswer answer;
    cue.EventHandler = AnswerSession;
    cue.EventContext = &answer;
    ASSERT_TRUE(cue.Open(PathOf("ms.cue").c_str(), "rb"));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.proposal, 2);
    EXPECT_EQ(cue.Tracks[1].Session, 2);
    EXPECT_EQ(cue.Tracks[1].IsIso, 1);
    const std::size_t kept = cue.SessionView.Count();
    ASSERT_GE(kept, 2u);
    const Bytes stream = ReadStream(cue);
    EXPECT_EQ(Slice(stream, 16 * 2048, 2048), Slice(session2, 16 * 2048, 2048));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stream[16 * 2048 + 40]), 8), "SESSION2");
    // Past the kept descriptors the stream is the data file's own sectors again.
    EXPECT_EQ(Slice(stream, (16 + kept) * 2048, 2048), Slice(disc, (16 + kept) * 2048, 2048));
    WriteFile(PathOf("stream.iso"), stream);
    const std::string listing = Output("isoinfo -l -i '" + PathOf("stream.iso") + "'");
    EXPECT_NE(listing.find("TWO.TXT"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("BIG.BIN"), std::string::npos) << listing;

    // The handler picks session 1: its own descriptors and files.
    answer = SessionAnswer{0, 0, 1};
    ASSERT_TRUE(cue.Open(PathOf("ms.cue").c_str(), "rb"));
    EXPECT_EQ(answer.calls, 1);
    const Bytes stream1 = ReadStream(cue);
    EXPECT_EQ(Slice(stream1, 16 * 2048, 2048), Slice(first, 16 * 2048, 2048));
    WriteFile(PathOf("stream1.iso"), stream1);
    const std::string listing1 = Output("isoinfo -l -i '" + PathOf("stream1.iso") + "'");
    EXPECT_NE(listing1.find("BIG.BIN"), std::string::npos) << listing1;

    // Declined: no image, and Cancelled says so.
    answer = SessionAnswer{0, 0, -1};
    EXPECT_FALSE(cue.Open(PathOf("ms.cue").c_str(), "rb"));
    EXPECT_EQ(cue.Cancelled, 1);
    EXPECT_FALSE(cue.IsOpen());
    EXPECT_EQ(cue.Tracks.Count(), 0u);
}

} // namespace
