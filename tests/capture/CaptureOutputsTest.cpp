// The NRG and UIF capture outputs over simulated drives: a drive without CD reading, runs
// cancelled midway, tables of contents that cannot be right, and sectors that stay
// unreadable. The outputs are read back through the image library's own readers.
#include "DiscCapture.h"
#include "ImageFactory.h"
#include "LayoutImages.h"
#include "OrvikImageFile.h"
#include "OrvikUIFFile.h"
#include "SimFixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace capture_test {
namespace {

using layout_images::EntriesOf;
using layout_images::ReadStream;

Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The user data of blocks [first, first + count) as the drive holds them.
Bytes UserRun(std::uint32_t first, std::uint32_t count) {
    Bytes out;
    for (std::uint32_t lba = first; lba < first + count; ++lba) {
        const Bytes b = SimulatedDrive::UserData(lba);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

bool EndsWithNrgFooter(const Bytes& file) {
    return file.size() >= 12 && std::equal(file.end() - 12, file.end() - 8, "NER5");
}

class CaptureOutputs : public SimFixture {
protected:
    CaptureJob Job(std::int32_t kind, const std::string& name) {
        CaptureJob job;
        job.Device = dev;
        job.MaxTransfer = 65536;
        job.Kind = kind;
        job.Output = Path(name);
        return job;
    }
    std::string Path(const std::string& name) const { return temp.Path() + "/" + name; }
    // A mixed-mode disc: a data track of 300 sectors, then audio up to the capacity.
    void MixedDisc(std::uint32_t blocks) {
        drive->blocks = blocks;
        drive->tracks = {{1, 4, 0}, {2, 0, 300}};
    }
};

// Without CD reading, the layout comes from the disc and track information (READ TOC is
// not asked), the NRG holds 2048-byte sectors, and the library reads it back as the disc.
TEST_F(CaptureOutputs, ADriveWithoutCdReadingWritesNrgOf2048ByteSectorsAndUifAsPlainData) {
    drive->rawReading = false;
    drive->blocks = 500;
    drive->tracks = {{1, 4, 0}, {2, 4, 300}};
    Start();
    CaptureJob job = Job(kCaptureNrg, "disc.nrg");
    RunCapture(job);
    ASSERT_EQ(job.CaptureCode, kCaptureOk) << job.Reason;
    EXPECT_EQ(drive->Count(0x43), 0u) << "no READ TOC";
    EXPECT_EQ(drive->Count(0xBE), 0u) << "no READ CD";
    const Bytes nrg = FileBytes(job.Output);
    ASSERT_TRUE(EndsWithNrgFooter(nrg));
    EXPECT_TRUE(std::all_of(nrg.begin(), nrg.begin() + 150 * 2048, [](auto b) { return b == 0; }));
    EXPECT_TRUE(Bytes(nrg.begin() + 150 * 2048, nrg.begin() + 650 * 2048) == UserRun(0, 500))
        << "every sector, the last one too";

    // The library's NRG reader takes the chunks: every track stored as 2048-byte mode 1
    // sectors (DAOX mode 0) where the disc has it.
    std::unique_ptr<OrvikFile> file(NewImageFile(job.Output.c_str(), false));
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Open(job.Output.c_str(), "rb"));
    auto* image = dynamic_cast<OrvikImageFile*>(file.get());
    ASSERT_NE(image, nullptr);
    std::size_t tracks = 0;
    for (const ORVIK_TRACK_STRUCTURE& e : EntriesOf(*image)) {
        if (e.Toc.Point < 1 || e.Toc.Point > 99)
            continue;
        SCOPED_TRACE(int{e.Toc.Point});
        ++tracks;
        EXPECT_EQ(e.Toc.SectorSize, 2048u);
        EXPECT_EQ(e.Toc.Mode, TVX_TRACK_MODE1);
        EXPECT_EQ(e.Toc.Length, e.Toc.Point == 1 ? 300u : 200u);
        EXPECT_EQ(e.Toc.FileOffset, (e.Toc.Point == 1 ? 150u : 450u) * 2048);
    }
    EXPECT_EQ(tracks, 2u);
    EXPECT_TRUE(ReadStream(*file) == UserRun(0, 500));
    file->Close();

    // The UIF output takes the single-data-track way: a type 8 image of the disc's data.
    job = Job(kCaptureUif, "disc.uif");
    RunCapture(job);
    ASSERT_EQ(job.CaptureCode, kCaptureOk);
    ASSERT_EQ(job.EngineCode, 0);
    std::int32_t type = 0;
    ASSERT_TRUE(UifCheckTrailer(job.Output.c_str(), &type));
    EXPECT_EQ(type, 8);
    file.reset(NewImageFile(job.Output.c_str(), false));
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Open(job.Output.c_str(), "rb"));
    EXPECT_TRUE(ReadStream(*file) == UserRun(0, 500));
}

// A two-session CD: both sessions in the chunk chain, each track's sectors where the
// chain says, the gap between the sessions zeros; the library reads the NRG back as the
// same disc.
TEST_F(CaptureOutputs, ATwoSessionCdWritesBothSessionsToTheNrg) {
    drive->blocks = 1000;
    drive->tracks = {{1, 4, 0}, {2, 0, 300}, {3, 4, 600}};
    drive->fullToc = TwoSessionFullToc(1000);
    Start();
    CaptureJob job = Job(kCaptureNrg, "two.nrg");
    RunCapture(job);
    ASSERT_EQ(job.CaptureCode, kCaptureOk) << job.Reason;
    const Bytes nrg = FileBytes(job.Output);
    ASSERT_TRUE(EndsWithNrgFooter(nrg));
    ASSERT_GE(nrg.size(), 1150u * 2352);
    auto sector = [&](std::uint32_t lba) {
        const auto at = nrg.begin() + static_cast<std::ptrdiff_t>((lba + 150) * 2352);
        return Bytes(at, at + 2352);
    };
    EXPECT_TRUE(sector(449) == SimulatedDrive::RawSector(449)) << "the audio track's end";
    EXPECT_TRUE(sector(450) == Bytes(2352, 0)) << "between the sessions";
    EXPECT_TRUE(sector(999) == SimulatedDrive::RawSector(999)) << "the disc's last sector";

    std::unique_ptr<OrvikFile> file(NewImageFile(job.Output.c_str(), false));
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Open(job.Output.c_str(), "rb"));
    auto* image = dynamic_cast<OrvikImageFile*>(file.get());
    ASSERT_NE(image, nullptr);
    struct Expected {
        std::uint8_t session, point;
        std::uint32_t lba, length;
    } tracks[] = {{1, 1, 0, 300}, {1, 2, 300, 150}, {2, 3, 600, 400}};
    const auto entries = EntriesOf(*image);
    for (const Expected& t : tracks) {
        SCOPED_TRACE(int{t.point});
        const auto e = std::find_if(entries.begin(), entries.end(), [&](const auto& x) {
            return x.Toc.Session == t.session && x.Toc.Point == t.point;
        });
        ASSERT_NE(e, entries.end());
        EXPECT_EQ(OrvikEntryFrames(e->Toc), t.lba + 150);
        EXPECT_EQ(e->Toc.Length, t.length);
        EXPECT_EQ(e->Toc.FileOffset, (t.lba + 150) * 2352ull);
    }
}

// A run cancelled midway is never a success: the NRG has no chunk chain, the UIF image no
// trailer, and what was written stays.
TEST_F(CaptureOutputs, CancelledRunsLeaveNoChunkChainAndNoTrailer) {
    MixedDisc(6000);
    Start();
    struct Case {
        const char* name;
        std::int32_t kind;
        bool singleDataTrack;
    } cases[] = {
        {"nrg", kCaptureNrg, false},
        {"uif of a mixed-mode disc", kCaptureUif, false},
        {"uif of one data track", kCaptureUif, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive->tracks = c.singleDataTrack ? std::vector<SimTrack>{{1, 4, 0}}
                                          : std::vector<SimTrack>{{1, 4, 0}, {2, 0, 300}};
        CaptureJob job = Job(c.kind, std::string(c.name) + ".out");
        int asked = 0;
        job.Context = &asked;
        job.IsCancelled = [](void* context) { return ++*static_cast<int*>(context) > 3; };
        RunCapture(job);
        EXPECT_TRUE(job.Cancelled);
        EXPECT_GT(asked, 3);
        EXPECT_EQ(job.EngineCode, 0) << "a cancel is not an engine failure";
        ASSERT_EQ(job.Written, std::vector<std::string>{job.Output});
        const Bytes written = FileBytes(job.Output);
        EXPECT_GT(written.size(), 0u);
        if (c.kind == kCaptureNrg) {
            EXPECT_FALSE(EndsWithNrgFooter(written));
            EXPECT_EQ(written.size() % 2352, 0u) << "whole steps";
            EXPECT_LT(written.size(), (6000u + 150) * 2352);
        } else {
            EXPECT_FALSE(UifCheckTrailer(job.Output.c_str(), nullptr));
        }
    }
}

// A table of contents that cannot be right ends the run with code 2 and the reason,
// before any output is created.
TEST_F(CaptureOutputs, TablesOfContentsThatLieAreRefusedWithTheirReason) {
    Bytes noTracks = {0, 0, 1, 2};
    AddFullTocDescriptor(noTracks, 1, 0x14, 0xA0, 1 * 4500);
    AddFullTocDescriptor(noTracks, 1, 0x14, 0xA1, 1 * 4500);
    AddFullTocDescriptor(noTracks, 1, 0x14, 0xA2, 400 + 150);
    AddFullTocDescriptor(noTracks, 1, 0x14, 1, 150);
    AddFullTocDescriptor(noTracks, 2, 0x14, 0xA0, 2 * 4500);
    AddFullTocDescriptor(noTracks, 2, 0x14, 0xA1, 2 * 4500);
    AddFullTocDescriptor(noTracks, 2, 0x14, 0xA2, 1000 + 150);
    Bytes noLeadOut = {0, 0, 1, 1};
    AddFullTocDescriptor(noLeadOut, 1, 0x14, 0xA0, 1 * 4500);
    AddFullTocDescriptor(noLeadOut, 1, 0x14, 0xA1, 2 * 4500);
    AddFullTocDescriptor(noLeadOut, 1, 0x14, 1, 150);
    AddFullTocDescriptor(noLeadOut, 1, 0x10, 2, 300 + 150);
    struct Case {
        const char* name;
        bool cdRead;
        std::vector<SimTrack> tracks;
        Bytes fullToc;
        const char* reason;
    } cases[] = {
        {"a track beyond the capacity", true, {{1, 4, 0}, {2, 0, 5000}}, {},
         "track 2 starts at sector 5000, beyond the disc's last sector 999"},
        {"a session without tracks", true, {{1, 4, 0}, {2, 0, 300}}, noTracks,
         "session 2 has no tracks"},
        {"a session without lead-out", true, {{1, 4, 0}, {2, 0, 300}}, noLeadOut,
         "session 1 has no lead-out"},
        {"track information beyond the capacity", false, {{1, 4, 0}, {2, 4, 5000}}, {},
         "track 2 starts at sector 5000, beyond the disc's last sector 999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive.reset();
        drive = std::make_unique<SimulatedDrive>(temp.Path(), "sr0");
        drive->rawReading = c.cdRead;
        drive->tracks = c.tracks;
        drive->fullToc = c.fullToc;
        Start();
        // Without CD reading the UIF output needs no layout: only the NRG output asks.
        for (std::int32_t kind : {kCaptureNrg, kCaptureUif}) {
            if (kind == kCaptureUif && !c.cdRead)
                continue;
            CaptureJob job = Job(kind, "lie.out");
            RunCapture(job);
            EXPECT_EQ(job.CaptureCode, kCaptureTrackInfo) << kind;
            EXPECT_EQ(job.Reason, c.reason) << kind;
            EXPECT_FALSE(job.Cancelled);
            EXPECT_TRUE(job.Written.empty()) << kind;
            EXPECT_FALSE(std::filesystem::exists(job.Output)) << kind;
        }
        cdcShutdown();
    }
}

// Sectors that stay unreadable are listed, every other sector is saved, and the run ends
// with code 4 in both outputs, with and without CD reading.
TEST_F(CaptureOutputs, UnreadableSectorsEndNrgAndUifRunsWithTheirRanges) {
    struct Case {
        const char* name;
        std::int32_t kind;
        bool cdRead;
    } cases[] = {
        {"nrg of raw sectors", kCaptureNrg, true},
        {"nrg of 2048-byte sectors", kCaptureNrg, false},
        {"uif of a mixed-mode disc", kCaptureUif, true},
        {"uif of plain data", kCaptureUif, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive.reset();
        drive = std::make_unique<SimulatedDrive>(temp.Path(), "sr0");
        MixedDisc(500);
        drive->rawReading = c.cdRead;
        drive->badSectors = {40, 41, 42, 299};
        Start();
        CaptureJob job = Job(c.kind, "bad.out");
        RunCapture(job);
        EXPECT_EQ(job.CaptureCode, kCaptureReadSector);
        EXPECT_EQ(job.EngineCode, 0);
        ASSERT_EQ(job.Unreadable.size(), 2u);
        EXPECT_EQ(job.Unreadable[0].First, 40u);
        EXPECT_EQ(job.Unreadable[0].Count, 3u);
        EXPECT_EQ(job.Unreadable[1].First, 299u);
        EXPECT_EQ(job.UnreadableCount, 4u);
        if (c.kind == kCaptureNrg) {
            // The sectors around the bad ones are there, the bad ones zeros, and the chunk
            // chain follows.
            const std::size_t size = c.cdRead ? 2352 : 2048;
            const Bytes nrg = FileBytes(job.Output);
            EXPECT_TRUE(EndsWithNrgFooter(nrg));
            ASSERT_GE(nrg.size(), 650 * size);
            auto sector = [&](std::uint32_t lba) {
                const auto at = nrg.begin() + static_cast<std::ptrdiff_t>((lba + 150) * size);
                return Bytes(at, at + static_cast<std::ptrdiff_t>(size));
            };
            const Bytes good = c.cdRead ? SimulatedDrive::RawSector(43) : SimulatedDrive::UserData(43);
            EXPECT_TRUE(sector(43) == good);
            EXPECT_TRUE(sector(40) == Bytes(size, 0));
        } else {
            EXPECT_TRUE(UifCheckTrailer(job.Output.c_str(), nullptr)) << "a whole image";
        }
        cdcShutdown();
    }
}

} // namespace
} // namespace capture_test
