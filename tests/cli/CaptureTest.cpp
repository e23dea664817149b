// orvikctl capture from the real tvxbus service's drives holding test images: ISO and
// BIN/CUE captures compared with their sources (and cut again by bchunk), a mixed-mode CUE
// disc, a two-session NRG disc (as NRG, and as ISO of either session), El Torito boot
// images from xorriso, a drive whose image loses its second half while mounted
// (unreadable sectors), Ctrl-C, and the refusals.
#include "ServiceFixture.h"

#include "Cli.h"
#include "CueDisc.h"
#include "DiscImages.h"
#include "TwoSessionDisc.h"
#include "disccore/CdAddress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvik::cli::test {
namespace {

using cue_test::Bytes;
using cue_test::ReadAll;

// Mounts test discs in a virtual drive, captures the drive with orvikctl and compares the files it
// writes with the source images byte by byte. The fixture supplies the drive (id_ to mount by,
// letter_ to capture by), and Capture adds the letter to each run. Several tests close the loop: a
// capture is mounted in the same drive and captured again, so the baseline named "orig" has to be
// taken while the source disc is still mounted. Outside tools such as bchunk, iat, nrg2iso and
// isoinfo read some captures too, so that a mistake shared by our writer and reader still shows.
class CaptureTest : public OneDriveTest {
protected:
    RunResult Capture(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"capture", letter_};
        args.insert(args.end(), options.begin(), options.end());
        return Run(args);
    }
    // Each name works once per test, because MakeIso creates a folder called name + ".content" and
    // fails if it is already there. The check is EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::string Iso(const std::string& name) {
        EXPECT_TRUE(MakeIso(Path(name), "CAPTURE"));
        return Path(name);
    }
    // Runs bchunk on a BIN/CUE pair in a folder of its own; the files it wrote, by name.
    std::vector<std::pair<std::string, Bytes>> Bchunk(const std::string& bin,
                                                      const std::string& cue,
                                                      const std::string& folder) {
        std::filesystem::create_directories(Path(folder));
        // bchunk writes its trk files into the current directory, hence the cd; bin and cue must
        // therefore be absolute paths. The single quotes keep spaces in a path together.
        const std::string command = "cd '" + Path(folder) + "' && bchunk '" + bin + "' '" + cue +
                                    "' trk >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<std::pair<std::string, Bytes>> files;
        for (const auto& entry : std::filesystem::directory_iterator(Path(folder)))
            files.emplace_back(entry.path().filename().string(), ReadAll(entry.path().string()));
        // A directory is listed in no fixed order. Sorting by name puts the first track at index
        // 0, which the callers rely on, and lets two results be compared directly.
        std::sort(files.begin(), files.end());
        return files;
    }
};

TEST_F(CaptureTest, AnIsoCapturesAsItselfAndAsBinCueWithEveryLastSector) {
    const std::string iso = Iso("disc.iso");
    const Bytes image = ReadAll(iso);
    const std::size_t sectors = image.size() / 2048;
    Ok({"mount", id_, iso});

    RunResult r = Capture({"-o", Path("out.iso")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Path("out.iso") + "\n");
    EXPECT_TRUE(ReadAll(Path("out.iso")) == image);

    r = Capture({"-o", Path("out.bin"), "--format", "bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Path("out.cue") + "\n" + Path("out.bin") + "\n");
    const Bytes bin = ReadAll(Path("out.bin"));
    ASSERT_EQ(bin.size(), sectors * kCdRawSectorSize) << "the last sector is part of the image";
    // A raw sector starts with 12 sync bytes and a 4-byte header, so the user data begins at byte
    // 16. Sector 1, for example, compares bytes 2368 to 4415 of the BIN with bytes 2048 to 4095 of
    // the ISO. The size check above keeps these reads inside the BIN.
    for (std::size_t s = 0; s < sectors; ++s)
        ASSERT_EQ(std::memcmp(bin.data() + s * kCdRawSectorSize + 16, image.data() + s * 2048, 2048), 0)
            << s;
    // The drive refuses READ HEADER: the mode comes from the sector's own header.
    std::string sheet;
    ASSERT_TRUE(ReadFile(Path("out.cue"), &sheet));
    EXPECT_EQ(sheet, "FILE \"out.bin\" BINARY\r\n   TRACK 01 MODE1/2352\r\n"
                     "      INDEX 01 00:00:00\r\n");
    // bchunk strips the raw framing of a data track again, so the single file it cuts must equal
    // the ISO.
    const auto tracks = Bchunk(Path("out.bin"), Path("out.cue"), "cut");
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_TRUE(tracks[0].second == image) << tracks[0].first;

    // The library's CUE reader takes the sheet: mounted, it captures as the ISO again.
    Ok({"mount", id_, Path("out.cue")});
    r = Capture({"-o", Path("again.iso")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadAll(Path("again.iso")) == image);
}

TEST_F(CaptureTest, AMixedModeDiscCapturesAsTheOriginalBinAndItsDataTrackAsIso) {
    ASSERT_TRUE(MakeIso(Path("data.iso"), "MIXED"));
    const Bytes iso = ReadAll(Path("data.iso"));
    // Both audio tracks are given 0 as their first number, so they follow one another directly:
    // track 2 starts at the end of the data track and track 3 another 300 sectors on, as the
    // expected sheet shows.
    const cue_test::MixedDisc disc =
        cue_test::MakeMixedDisc(iso, Path("mixed.cue"), {{0, 300}, {0, 200}});
    ASSERT_FALSE(disc.Bin.empty());
    Ok({"mount", id_, disc.Cue});

    RunResult r = Capture({"-o", Path("ours.bin"), "--format", "bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadAll(Path("ours.bin")) == ReadAll(disc.Bin)) << "sector for sector";
    std::string sheet;
    ASSERT_TRUE(ReadFile(Path("ours.cue"), &sheet));
    const std::uint32_t d = disc.DataSectors;
    EXPECT_EQ(sheet, "FILE \"ours.bin\" BINARY\r\nREM SESSION 01\r\n"
                     "   TRACK 01 MODE1/2352\r\n      INDEX 01 00:00:00\r\n"
                     "   TRACK 02 AUDIO\r\n      INDEX 01 " +
                         cue_test::Msf(d) + "\r\n   TRACK 03 AUDIO\r\n      INDEX 01 " +
                         cue_test::Msf(d + 300) + "\r\n");
    // Each pair is cut in its own folder under the same trk prefix, so comparing the two lists
    // checks file names as well as contents.
    const auto ours = Bchunk(Path("ours.bin"), Path("ours.cue"), "ours");
    const auto original = Bchunk(disc.Bin, disc.Cue, "original");
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_TRUE(ours == original) << "bchunk cuts the same data track and audio";
    EXPECT_TRUE(ours[0].second == iso) << ours[0].first;

    // As ISO: the data track's volume; the audio tracks are not read.
    r = Capture({"-o", Path("mixed.iso")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadAll(Path("mixed.iso")) == iso);
}

// Reads a big-endian number of up to 8 bytes by shifting in one byte at a time: 00 00 01 2C gives
// 1 * 256 + 44 = 300. There is no bounds check, so the caller must make sure that at + bytes lies
// within b.
std::uint64_t Be(const Bytes& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | b[at + i];
    return v;
}

// The chunks of an NRG file from its "NER5" footer: identifier and body offset, in order.
std::vector<std::pair<std::string, std::size_t>> NrgChunks(const Bytes& nrg) {
    std::vector<std::pair<std::string, std::size_t>> chunks;
    // The footer is the last 12 bytes: the identifier and an 8-byte offset of the first chunk. A
    // shorter file or another identifier gives an empty list, and the length test also keeps the
    // subtractions of 12 below from wrapping.
    if (nrg.size() < 12 || std::memcmp(nrg.data() + nrg.size() - 12, "NER5", 4) != 0)
        return chunks;
    // A chunk is a 4-byte identifier, a 4-byte body size and the body. The loop condition requires
    // the 8 header bytes to end before the footer, so a list without an end chunk stops there.
    for (std::size_t at = Be(nrg, nrg.size() - 8, 8); at + 8 <= nrg.size() - 12;) {
        const std::string id(nrg.begin() + at, nrg.begin() + at + 4);
        chunks.emplace_back(id, at + 8);
        // Steps over the header and the body: a chunk at 1000 with a body of 4 bytes puts the next
        // one at 1012.
        at += 8 + Be(nrg, at + 4, 4);
        if (id == "END!")
            break;
    }
    return chunks;
}

TEST_F(CaptureTest, NrgCapturesMountAgainAsTheSameDisc) {
    ASSERT_TRUE(MakeIso(Path("data.iso"), "MIXED"));
    const Bytes iso = ReadAll(Path("data.iso"));
    const cue_test::MixedDisc disc =
        cue_test::MakeMixedDisc(iso, Path("mixed.cue"), {{150, 300}, {75, 200}});
    ASSERT_FALSE(disc.Bin.empty());
    Ok({"mount", id_, disc.Cue});
    // The baseline for ExpectDriveHolds, taken from the CUE disc before the NRG replaces it in the
    // drive.
    RunResult r = Capture({"-o", Path("orig.bin"), "--format", "bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Capture({"-o", Path("mixed.nrg"), "--format", "nrg"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Path("mixed.nrg") + "\n");

    // The data area holds 150 zero sectors and then every sector of the disc, the last one
    // too; the chunks follow, and every track's end lies inside the data area.
    const Bytes nrg = ReadAll(Path("mixed.nrg"));
    // A file too short for the offset gives 0, which fails the comparison below instead of reading
    // before the start of the buffer.
    const std::uint64_t footer = nrg.size() >= 8 ? Be(nrg, nrg.size() - 8, 8) : 0;
    EXPECT_EQ(footer, std::uint64_t{disc.TotalSectors + 150} * kCdRawSectorSize);
    const auto chunks = NrgChunks(nrg);
    std::vector<std::string> ids;
    for (const auto& [id, at] : chunks)
        ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"CUEX", "DAOX", "SINF", "MTYP", "END!"}));
    // The comparison of identifiers does not end the test when it fails, so the count is asserted
    // before chunks[1] is used.
    ASSERT_GE(chunks.size(), 2u);
    const std::size_t dao = chunks[1].second;
    // The DAOX body is 22 bytes followed by 42 for each track, here 22 + 126 = 148. The offsets
    // read below hold only for this layout, so a different size ends the test.
    ASSERT_EQ(Be(nrg, dao, 4), 22u + 42 * 3);
    // The third track's entry starts at 22 + 84 = 106 and its end offset at 106 + 34 = 140, the
    // last 8 of the 148 bytes.
    EXPECT_EQ(Be(nrg, dao + 22 + 2 * 42 + 34, 8), footer) << "the last track ends with the data";
    // The mode is byte 14 of a track's entry: byte 36 of the body for track 1 and byte 78 for
    // track 2.
    EXPECT_EQ(nrg[dao + 22 + 14], 0) << "mode 1";
    EXPECT_EQ(nrg[dao + 22 + 42 + 14], 7) << "audio";
    EXPECT_TRUE(std::all_of(nrg.begin(), nrg.begin() + 150 * kCdRawSectorSize, [](auto b) { return b == 0; }));

    // Mounted, our NRG is the same disc: the same sheet and sectors again as BIN.
    Ok({"mount", id_, Path("mixed.nrg")});
    ExpectDriveHolds("orig");

    // An ISO disc as NRG: it mounts as the ISO, and nrg2iso takes it.
    const std::string plain = Iso("disc.iso");
    Ok({"mount", id_, plain});
    r = Capture({"-o", Path("disc.nrg"), "--format", "nrg"});
    ASSERT_EQ(r.code, 0) << r.err;
    Ok({"mount", id_, Path("disc.nrg")});
    r = Capture({"-o", Path("back.iso")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadAll(Path("back.iso")) == ReadAll(plain));
    // Only success and a file with something in it are asked of nrg2iso; the contents were
    // compared through the drive just above.
    const std::string command =
        "nrg2iso '" + Path("disc.nrg") + "' '" + Path("nrg2iso.out") + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_GT(std::filesystem::file_size(Path("nrg2iso.out")), 0u);
}

class TwoSessionCaptureTest : public CaptureTest {
protected:
    void SetUp() override {
        CaptureTest::SetUp();
        // A fatal failure inside the helper only returns from the helper. The wrapper ends SetUp
        // as well, so that a disc that was not finished is not mounted.
        ASSERT_NO_FATAL_FAILURE(MakeTwoSessionDisc(temp_.Path(), &disc_));
        Ok({"mount", id_, disc_.Nrg});
    }
    // The full table of contents of session 1 on, as the drive answers it.
    Bytes FullToc() {
        const std::string out = Path("toc.bin");
        // The SCSI command READ TOC/PMA/ATIP (43): format 2 asks for the full table of contents,
        // 01 in byte 6 is the first session wanted, and the allocation length 04 00 is 1024 bytes,
        // the same as --in.
        Ok({"scsi", letter_, "43 02 02 00 00 00 01 04 00 00", "--in", "1024", "--out", out});
        return ReadAll(out);
    }
    // The names isoinfo lists in an image's root and folders.
    std::string Listing(const std::string& image) {
        // The exit status of isoinfo is ignored and a failed run leaves an empty text. A test that
        // expects a name to be missing must therefore also look for one that has to be there.
        const std::string out = Path("listing.txt");
        (void)std::system(("isoinfo -l -i '" + image + "' >'" + out + "' 2>/dev/null").c_str());
        std::string text;
        EXPECT_TRUE(ReadFile(out, &text));
        return text;
    }

    // First and Second hold the two sessions' volumes as 2048-byte sectors, and SecondAt is the
    // sector address where the second one starts on the disc. SetUp fills it before each test.
    TwoSessionDisc disc_;
};

TEST_F(TwoSessionCaptureTest, NrgCaptureKeepsBothSessionsForOurReaderAndOthers) {
    const Bytes toc = FullToc();
    // The answer begins with a 4-byte header. Without anything after it, the comparison at the end
    // would match two empty tables.
    ASSERT_GT(toc.size(), 4u);
    RunResult r = Capture({"-o", Path("orig.bin"), "--format", "bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Capture({"-o", Path("ours.nrg"), "--format", "nrg"});
    ASSERT_EQ(r.code, 0) << r.err;

    const Bytes nrg = ReadAll(Path("ours.nrg"));
    const auto chunks = NrgChunks(nrg);
    std::vector<std::string> ids;
    for (const auto& [id, at] : chunks)
        ids.push_back(id);
    // Each session has its own CUEX and DAOX pair, and the SINF chunks, again one for each
    // session, follow after both pairs.
    EXPECT_EQ(ids, (std::vector<std::string>{"CUEX", "DAOX", "CUEX", "DAOX", "SINF", "SINF",
                                             "MTYP", "END!"}));
    ASSERT_EQ(chunks.size(), 8u);
    // The last two bytes of the 22 before the track entries are the first and last track number.
    // Each session of this disc has one track, so they are 1 and 1, then 2 and 2.
    EXPECT_EQ(nrg[chunks[1].second + 20], 1);
    EXPECT_EQ(nrg[chunks[1].second + 21], 1);
    EXPECT_EQ(nrg[chunks[3].second + 20], 2);
    EXPECT_EQ(nrg[chunks[3].second + 21], 2);

    // Mounted, our NRG is the same disc: the same full table of contents, sheet and sectors.
    Ok({"mount", id_, Path("ours.nrg")});
    EXPECT_TRUE(FullToc() == toc);
    ExpectDriveHolds("orig");

    // iat finds the raw sectors after the 150 lead sectors and gives every user data block
    // from address 0 to the data area's end: both sessions where the disc has them.
    const std::string command =
        "iat '" + Path("ours.nrg") + "' '" + Path("iat.iso") + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Bytes iat = ReadAll(Path("iat.iso"));
    const std::size_t track2 = std::size_t{disc_.SecondAt} * 2048;
    // The size is asserted first because the comparisons below walk through iat without checking
    // its end.
    ASSERT_EQ(iat.size(), track2 + disc_.Second.size());
    // Three stretches cover the whole file: the first volume from sector 0, zeros up to SecondAt,
    // and the second volume from there on.
    EXPECT_TRUE(std::equal(disc_.First.begin(), disc_.First.end(), iat.begin()));
    EXPECT_TRUE(std::all_of(iat.begin() + disc_.First.size(), iat.begin() + track2,
                            [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(disc_.Second.begin(), disc_.Second.end(), iat.begin() + track2));
}

TEST_F(TwoSessionCaptureTest, IsoCaptureShowsTheChosenSessionsFileSystem) {
    // Session 2: every sector to the end of its volume, its descriptors at sector 16 on,
    // the first session's sectors after them.
    RunResult r = Capture({"-o", Path("s2.iso"), "--session", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Bytes s2 = ReadAll(Path("s2.iso"));
    const std::size_t track2 = std::size_t{disc_.SecondAt} * 2048;
    ASSERT_EQ(s2.size(), track2 + disc_.Second.size());
    std::size_t view = 16;
    // Looks for the end of the second session's volume descriptors, which start at sector 16 and
    // finish with one of type 255. With the terminator at sector 17, view becomes 18 after the
    // step below, so sectors 16 and 17 come from session 2 and sector 18 on from session 1.
    while (view < 32 && disc_.Second[view * 2048] != 255)
        ++view;
    ++view; // the set terminator is copied too
    // If no terminator is found the loop stops at 32 and view is 33, so a volume without one fails
    // here.
    ASSERT_LT(view, 32u);
    EXPECT_TRUE(std::equal(s2.begin() + 16 * 2048, s2.begin() + view * 2048,
                           disc_.Second.begin() + 16 * 2048));
    EXPECT_TRUE(std::equal(s2.begin() + view * 2048, s2.begin() + disc_.First.size(),
                           disc_.First.begin() + view * 2048));
    EXPECT_TRUE(std::equal(disc_.Second.begin(), disc_.Second.end(), s2.begin() + track2));
    const std::string listing = Listing(Path("s2.iso"));
    // The two checks belong together: TWO.TXT shows that isoinfo read a directory at all, and the
    // missing README.TXT that it is not the first session's directory, although that session's
    // sectors are still in the image.
    EXPECT_NE(listing.find("TWO.TXT"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("README.TXT"), std::string::npos) << listing;
    // Without --session the last data track's session is shown.
    r = Capture({"-o", Path("last.iso")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadAll(Path("last.iso")) == s2);

    // Session 1: the first session's volume, as it was made.
    r = Capture({"-o", Path("s1.iso"), "--session", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadAll(Path("s1.iso")) == disc_.First);

    // A session the disc does not have: its own error, and no file.
    r = Capture({"-o", Path("s3.iso"), "--session", "3"});
    EXPECT_EQ(r.code, kExitCaptureTrackInfo) << r.err;
    EXPECT_NE(r.err.find("the disc has no session 3"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("s3.iso")));
}

TEST_F(CaptureTest, UifCapturesMountAgainAndDecompressToTheirSource) {
    // One data track: plain data, decompressing to the ISO itself.
    const std::string iso = Iso("disc.iso");
    const Bytes image = ReadAll(iso);
    Ok({"mount", id_, iso});
    RunResult r = Capture({"-o", Path("disc.uif"), "--format", "uif"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Path("disc.uif") + "\n");
    Ok({"decompress", Path("disc.uif"), "-o", Path("back.iso")});
    EXPECT_TRUE(ReadAll(Path("back.iso")) == image);
    Ok({"mount", id_, Path("disc.uif")});
    r = Capture({"-o", Path("again.iso")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadAll(Path("again.iso")) == image);

    // A mixed-mode disc with a password: the NRG capture inside, and the same disc mounted.
    ASSERT_TRUE(MakeIso(Path("data.iso"), "MIXED"));
    const cue_test::MixedDisc disc =
        cue_test::MakeMixedDisc(ReadAll(Path("data.iso")), Path("mixed.cue"), {{150, 300}, {0, 200}});
    ASSERT_FALSE(disc.Bin.empty());
    cue_test::WriteText(Path("pw"), "secret\n");
    Ok({"mount", id_, disc.Cue});
    // The BIN and the NRG are both captured from the CUE disc before the UIF is mounted. The first
    // is the baseline for the drive, the second for what the UIF decompresses to.
    r = Capture({"-o", Path("orig.bin"), "--format", "bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Capture({"-o", Path("mixed.nrg"), "--format", "nrg"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Capture({"-o", Path("mixed.uif"), "--format", "uif", "--password-file", Path("pw")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(Run({"decompress", Path("mixed.uif"), "-o", Path("x.nrg")}).code, 0)
        << "enciphered";
    Ok({"decompress", Path("mixed.uif"), "-o", Path("inside.nrg"), "--password-file", Path("pw")});
    // The UIF has to hold the same bytes as a plain NRG capture, not merely an equivalent disc.
    EXPECT_TRUE(ReadAll(Path("inside.nrg")) == ReadAll(Path("mixed.nrg")));
    Ok({"mount", id_, Path("mixed.uif"), "--password-file", Path("pw")});
    ExpectDriveHolds("orig");

    // A password is for UIF output only.
    r = Capture({"-o", Path("p.iso"), "--password-file", Path("pw")});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("UIF output only"), std::string::npos) << r.err;
}

TEST_F(CaptureTest, UnreadableSectorsAreListedTheRestSavedAndTheRunFails) {
    const std::string iso = Iso("disc.iso");
    // Read before the file is resized, since only these sectors have known contents for the
    // comparison below.
    const Bytes head = ReadAll(iso);
    std::filesystem::resize_file(iso, 4 << 20); // 2048 sectors
    // The mount has to come between the two resizes. The drive takes the disc to be 4 MiB, or 2048
    // sectors, long; the file is then cut to 2 MiB, so reads from sector 1024 on find no data.
    Ok({"mount", id_, iso});
    std::filesystem::resize_file(iso, 2 << 20); // the second half is gone under the drive

    const RunResult r = Capture({"-o", Path("cut.bin"), "--format", "bin"});
    EXPECT_EQ(r.code, kExitCaptureUnreadable) << r.err;
    EXPECT_NE(r.err.find("1024 sectors could not be read (written as zeros): 1024-2047"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Failed to Read CD Sector"), std::string::npos);
    const Bytes bin = ReadAll(Path("cut.bin"));
    ASSERT_EQ(bin.size(), 2048u * kCdRawSectorSize) << "everything written";
    for (std::size_t s = 0; s < head.size() / 2048; ++s)
        ASSERT_EQ(std::memcmp(bin.data() + s * kCdRawSectorSize + 16, head.data() + s * 2048, 2048), 0) << s;
    // An unreadable sector is zero over its full 2352 bytes, sync pattern and header included, so
    // the sectors behind it keep their places in the file.
    EXPECT_TRUE(std::all_of(bin.begin() + 1024 * kCdRawSectorSize, bin.end(), [](auto b) { return b == 0; }));
}

TEST_F(CaptureTest, BootImagesExportWholeAndBadBootDiscsAreRefused) {
    const std::string files = Path("files");
    std::filesystem::create_directories(files);
    Bytes boot(1474560);
    // i * 29 alone repeats every 256 bytes, which would make all sectors alike. Adding i / 2048
    // shifts the pattern by one for each sector (byte 0 holds 0, byte 2048 holds 1), so a sector
    // in the wrong place is noticed.
    for (std::size_t i = 0; i < boot.size(); ++i)
        boot[i] = static_cast<std::uint8_t>(i * 29 + i / 2048);
    // 2560 bytes are the five 512-byte sectors that -boot-load-size 5 declares. They do not fill
    // two CD sectors, which tests the rounding.
    cue_test::WriteAll(files + "/boot.img", Bytes(boot.begin(), boot.begin() + 2560));
    cue_test::WriteAll(files + "/floppy.img", boot);
    struct Case {
        const char* name;
        const char* options;
        std::size_t size;
    } cases[] = {
        {"noemul", "-b boot.img -no-emul-boot -boot-load-size 5", 4096},
        {"floppy", "-b floppy.img", 1474560},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string iso = Path(std::string(c.name) + ".iso");
        const std::string command = std::string("xorriso -as mkisofs -quiet -o '") + iso + "' " +
                                    c.options + " '" + files + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        Ok({"mount", id_, iso});
        const std::string out = Path(std::string(c.name) + ".bif");
        const RunResult r = Capture({"-o", out, "--boot"});
        ASSERT_EQ(r.code, 0) << r.err;
        const Bytes got = ReadAll(out);
        ASSERT_EQ(got.size(), c.size);
        // Only the bytes that came from the source file are compared. For the first case that is
        // 2560 of 4096, and the remaining 1536 are left unchecked.
        const std::size_t stored = std::min<std::size_t>(c.size, c.size == 4096 ? 2560 : c.size);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + stored, boot.begin()));
    }
    Ok({"mount", id_, Iso("plain.iso")});
    const RunResult r = Capture({"-o", Path("none.bif"), "--boot"});
    EXPECT_EQ(r.code, kExitCaptureBoot);
    EXPECT_NE(r.err.find("Can't found boot volume,this is nonbootable CD!"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(Path("none.bif")));
}

TEST_F(CaptureTest, BadRequestsFailWithTheirOwnStatusAndChangeNothing) {
    // An empty drive first.
    RunResult r = Capture({"-o", Path("x.iso")});
    EXPECT_EQ(r.code, kExitCaptureNotReady) << r.err;
    EXPECT_NE(r.err.find("No CD in CD-ROM"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(Path("x.iso")));

    const std::string iso = Iso("disc.iso");
    const Bytes image = ReadAll(iso);
    Ok({"mount", id_, iso});
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{"capture", letter_, "-o", iso}, kExitSameFile, "is the image the drive reads from"},
        {{"capture", letter_, "-o", Path("disc.bin"), "--format", "bin"}, kExitOk, ""},
        {{"capture", letter_, "-o", Path("no/such/dir/x.iso")}, kExitWrite,
         "Can not create output file"},
        {{"capture", "Q:", "-o", Path("q.iso")}, kExitFailure, "no CD/DVD drive 'Q:'"},
        {{"capture", letter_, "-o", Path("y.iso"), "--format", "zip"}, kExitUsage, "--format"},
        {{"capture", letter_, "-o", Path("y.bin"), "--format", "bin", "--session", "2"},
         kExitUsage, "--session"},
        {{"capture", letter_}, kExitUsage, "-o OUT"},
    };
    // The arguments are given in full, not through Capture, because one case names another drive.
    // The case that succeeds has an empty text to look for, which is found in any output, and it
    // leaves the disc.bin and disc.cue that the last step mounts.
    for (const Case& c : cases) {
        r = RunOrvikctl(home_, c.args);
        EXPECT_EQ(r.code, c.code) << c.args[2] << " " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_TRUE(ReadAll(iso) == image) << "the mounted image is untouched";
    // The BIN's sheet sits beside it; an output named like the source's sheet is refused.
    Ok({"mount", id_, Path("disc.cue")});
    r = Capture({"-o", Path("disc.bin"), "--format", "bin"});
    EXPECT_EQ(r.code, kExitSameFile) << r.err;
}

TEST_F(CaptureTest, CtrlCCancelsAndLeavesWhatWasWritten) {
    const std::string iso = Iso("big.iso");
    // The added part is a hole, so the file takes little disk space, yet its 307200 sectors make a
    // capture long enough to be interrupted.
    std::filesystem::resize_file(iso, std::uint64_t{600} << 20);
    Ok({"mount", id_, iso});
    const std::string out = Path("big.bin");
    // Started by hand because RunOrvikctl waits for the program to end, and the signal has to be
    // sent while it is still running.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("ORVIKDISC_HOME", home_.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(ORVIK_ORVIKCTL_BINARY, "orvikctl", "capture", letter_.c_str(), "-o", out.c_str(),
                "--format", "bin", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits up to 1000 * 10 ms, about ten seconds, for more than 1 MiB of output, so that the
    // signal arrives in the middle of the copy and not during start-up.
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        // The form with an error code does not throw while the output file does not exist yet.
        const std::uintmax_t size = std::filesystem::file_size(out, ec);
        if (!ec && size > (1u << 20))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // orvikctl has to handle SIGINT and exit by itself; being killed by the signal would fail
    // here.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kExitCancelled);
    const std::uint64_t size = std::filesystem::file_size(out);
    EXPECT_GT(size, 0u);
    // A full capture would be 307200 * 2352 = 722534400 bytes.
    EXPECT_LT(size, (std::uint64_t{600} << 20) / 2048 * 2352) << "stopped before the end";
    // A remainder would mean that the copy was broken off inside a sector.
    EXPECT_EQ(size % kCdRawSectorSize, 0u) << "whole steps";
}

} // namespace
} // namespace orvik::cli::test
