// orvikctl compress from the sources that are not plain files: descriptor images (the
// ratio line against the image they hold), protected UIF images that hold a disc layout
// (opened with the password given), sources that cannot be read (nothing left at the
// output path), and a drive of the real tvxbus service named "?*\" + letter (a one- and a
// two-session disc; the names a drive is found by).
#include "ServiceFixture.h"

#include "Cli.h"
#include "CueDisc.h"
#include "TwoSessionDisc.h"
#include "disccore/CdAddress.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik::cli::test {
namespace {

using cue_test::ReadAll;

class CompressSourcesTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return temp_.Path() + "/" + name; }
    RunResult Run(const std::vector<std::string>& args, const std::string* input = nullptr) {
        return RunOrvikctl(temp_.Path() + "/state", args, input);
    }
    std::string Contents(const std::string& path) {
        std::string bytes;
        EXPECT_TRUE(ReadFile(path, &bytes)) << path;
        return bytes;
    }
    // What info says of a UIF image from its image type on (not its path).
    std::string UifFacts(const std::string& path) {
        const RunResult r = Run({"info", path});
        EXPECT_EQ(r.code, 0) << r.err;
        const std::size_t at = r.out.find("image type:");
        return at == std::string::npos ? r.out : r.out.substr(at);
    }
    bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
    // d.iso with the sheet d.cue over it.
    bool MakeCueDisc() {
        return MakeIso(Path("d.iso"), "SHEET") &&
               WriteFile(Path("d.cue"), "FILE \"d.iso\" BINARY\r\n  TRACK 01 MODE1/2048\r\n"
                                        "    INDEX 01 00:00:00\r\n");
    }
    // p.uif: d.cue compressed with the password in the file pw, a layout UIF.
    bool MakeProtectedUif() {
        return MakeCueDisc() && WriteFile(Path("pw"), "Secret 1\n") &&
               Run({"compress", Path("d.cue"), "-o", Path("p.uif"), "--password-file", Path("pw")})
                       .code == 0;
    }

    TempDir temp_;
};

TEST_F(CompressSourcesTest, TheRatioIsTakenAgainstTheImageNotTheDescriptor) {
    ASSERT_TRUE(MakeCueDisc());
    const std::size_t image = Contents(Path("d.iso")).size();
    for (const char* source : {"d.cue", "d.iso"}) {
        SCOPED_TRACE(source);
        const RunResult r = Run({"compress", Path(source), "-o", Path("out.uif")});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::size_t stored = Contents(Path("out.uif")).size();
        char percent[32];
        std::snprintf(percent, sizeof percent, "%.1f%%", 100.0 * stored / image);
        EXPECT_EQ(r.out, Path("out.uif") + ": " + std::to_string(stored) + " bytes (" + percent +
                             " of " + std::to_string(image) + ")\n");
    }
}

TEST_F(CompressSourcesTest, AProtectedLayoutUifNeedsItsPasswordWhichProtectsTheCopy) {
    ASSERT_TRUE(MakeProtectedUif());
    RunResult r = Run({"compress", Path("p.uif"), "-o", Path("none.uif")});
    EXPECT_EQ(r.code, kExitNoPassword) << r.err;
    EXPECT_NE(r.err.find("is protected"), std::string::npos) << r.err;
    const std::string wrong = "secret 1\n";
    r = Run({"compress", Path("p.uif"), "-o", Path("wrong.uif"), "--password-stdin"}, &wrong);
    EXPECT_EQ(r.code, kExitWrongPassword) << r.err;
    EXPECT_FALSE(Exists(Path("none.uif")));
    EXPECT_FALSE(Exists(Path("wrong.uif")));

    r = Run({"compress", Path("p.uif"), "-o", Path("copy.uif"), "--password-file", Path("pw")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(UifFacts(Path("copy.uif")), UifFacts(Path("p.uif")));
    EXPECT_NE(UifFacts(Path("copy.uif")).find("protected: yes"), std::string::npos);
    EXPECT_EQ(Run({"decompress", Path("copy.uif"), "-o", Path("x.any")}).code, kExitNoPassword);
    ASSERT_EQ(Run({"decompress", Path("copy.uif"), "-o", Path("back.any"), "--password-file",
                   Path("pw")})
                  .code,
              0);
    EXPECT_EQ(Contents(Path("back.bin")), Contents(Path("d.iso")));
}

// A source that fails before anything is written creates no output and leaves a file
// already at the output path as it was.
TEST_F(CompressSourcesTest, ASourceThatCannotBeReadLeavesTheOutputPathAlone) {
    ASSERT_TRUE(WriteFile(Path("lost.cue"), "FILE \"lost.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n"
                                            "    INDEX 01 00:00:00\r\n"));
    ASSERT_TRUE(WriteFile(Path("bad.uif"), std::string(4096, 'x')));
    ASSERT_TRUE(MakeProtectedUif());
    struct Case {
        const char* source;
        int code;
    } cases[] = {{"lost.cue", kExitBadImage}, {"missing.iso", kExitBadImage},
                 {"p.uif", kExitNoPassword}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        RunResult r = Run({"compress", Path(c.source), "-o", Path("new.uif")});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_FALSE(Exists(Path("new.uif")));
        ASSERT_TRUE(WriteFile(Path("kept.uif"), "what the user had"));
        r = Run({"compress", Path(c.source), "-o", Path("kept.uif")});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(Contents(Path("kept.uif")), "what the user had");
    }
}

// A virtual drive of the service holding a mixed-mode CUE disc, read as an image.
class DriveSourceTest : public OneDriveTest {};

TEST_F(DriveSourceTest, ADriveCompressesIntoAUifThatMountsAsTheSameDisc) {
    ASSERT_TRUE(MakeIso(Path("data.iso"), "MIXED"));
    const cue_test::MixedDisc disc = cue_test::MakeMixedDisc(ReadAll(Path("data.iso")),
                                                             Path("mixed.cue"), {{150, 300}, {0, 200}});
    ASSERT_FALSE(disc.Bin.empty());
    Ok({"mount", id_, disc.Cue});
    const std::string drive = "?*\\" + letter_;

    RunResult r = Run({"info", drive});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("class: OrvikRawCDImageFile"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sessions: 1\ntrack 1: session 1, MODE1, start 0\ntrack 2: session 1, "
                         "AUDIO, start "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("track 3: session 1, AUDIO"), std::string::npos) << r.out;

    r = Run({"capture", letter_, "-o", Path("orig.bin"), "--format", "bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"compress", drive, "-o", Path("disc.uif")});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string raw = std::to_string(std::uint64_t{disc.TotalSectors} * kCdRawSectorSize);
    EXPECT_NE(r.out.find(" of " + raw + ")\n"), std::string::npos) << "the disc's raw size\n"
                                                                   << r.out;
    r = Run({"info", Path("disc.uif")});
    EXPECT_NE(r.out.find("image type: 9 (disc layout)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("descriptor: cue"), std::string::npos) << r.out;

    // The UIF in the drive is the same disc.
    Ok({"mount", id_, Path("disc.uif")});
    ExpectDriveHolds("orig");

    // It decompresses to the disc's raw sectors with a sheet that names them, which mount
    // as the same disc again.
    r = Run({"decompress", Path("disc.uif")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Path("disc.cue") + "\n" + Path("disc.bin") + "\n");
    EXPECT_TRUE(ReadAll(Path("disc.bin")) == ReadAll(Path("orig.bin")));
    Ok({"mount", id_, Path("disc.cue")});
    ExpectDriveHolds("orig");

    // A drive that is not there is named, and nothing is written.
    r = Run({"compress", "?*\\Q:", "-o", Path("none.uif")});
    EXPECT_EQ(r.code, kExitBadImage);
    EXPECT_NE(r.err.find("no CD/DVD drive 'Q:'"), std::string::npos) << r.err;
    EXPECT_NE(::access(Path("none.uif").c_str(), F_OK), 0);
}

// A two-session disc from its drive: the UIF mounts as the same disc and decompresses to
// the BIN and sheet a BIN capture of the drive gives, every sector at its address (the gap
// between the sessions too) and the sessions named.
TEST_F(DriveSourceTest, ATwoSessionDiscDecompressesAsItsBinCapture) {
    TwoSessionDisc disc;
    ASSERT_NO_FATAL_FAILURE(MakeTwoSessionDisc(temp_.Path(), &disc));
    Ok({"mount", id_, disc.Nrg});
    RunResult r = Run({"capture", letter_, "-o", Path("orig.bin"), "--format", "bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"compress", "?*\\" + letter_, "-o", Path("two.uif")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(Run({"info", Path("two.uif")}).out.find("descriptor: cue"), std::string::npos);

    r = Run({"decompress", Path("two.uif")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Path("two.cue") + "\n" + Path("two.bin") + "\n");
    const cue_test::Bytes bin = ReadAll(Path("two.bin"));
    EXPECT_TRUE(bin == ReadAll(Path("orig.bin")));
    ASSERT_GE(bin.size(), std::size_t{disc.SecondAt + 16} * kCdRawSectorSize);
    EXPECT_EQ(std::memcmp(bin.data() + std::size_t{disc.SecondAt + 16} * kCdRawSectorSize + 16,
                          disc.Second.data() + 16 * 2048, 2048),
              0)
        << "the second session's volume descriptor at its address";
    std::string sheet, captured;
    ASSERT_TRUE(ReadFile(Path("two.cue"), &sheet));
    ASSERT_TRUE(ReadFile(Path("orig.cue"), &captured));
    EXPECT_EQ(sheet, "FILE \"two.bin\" BINARY\r\nREM SESSION 01\r\n"
                     "   TRACK 01 MODE1/2352\r\n      INDEX 01 00:00:00\r\nREM SESSION 02\r\n"
                     "   TRACK 02 MODE1/2352\r\n      INDEX 01 " +
                         cue_test::Msf(disc.SecondAt) + "\r\n");
    EXPECT_EQ(sheet.substr(sheet.find('\n')), captured.substr(captured.find('\n')));

    Ok({"mount", id_, Path("two.uif")});
    ExpectDriveHolds("orig");
}

// A drive is found by its letter in either case, with or without the colon, or by the name
// the device layer lists; nothing else names it.
TEST_F(DriveSourceTest, ADriveIsNamedByItsLetterInEitherCaseOrByItsListedName) {
    const std::string iso = Path("disc.iso");
    ASSERT_TRUE(MakeIso(iso, "NAMES"));
    Ok({"mount", id_, iso});
    std::string listed;
    for (const std::string& line : Lines(Ok({"devices"}).out))
        if (line.compare(0, 3, letter_ + "\t") == 0)
            listed = line.substr(3);
    ASSERT_FALSE(listed.empty());
    std::string listedLower = listed;
    for (char& c : listedLower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_NE(listedLower, listed);
    const char upper = letter_[0];
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(upper)));
    const struct {
        std::string name;
        bool opens;
    } cases[] = {
        {std::string{upper, ':'}, true},
        {std::string{lower, ':'}, true},
        {std::string{lower}, true},
        {std::string{upper}, true},
        {listed, true},
        {listedLower, false}, // a listed name is compared as it stands
        {std::string{lower, ':', ':'}, false},
        {std::string{lower, lower, ':'}, false},
        {std::string{':', upper}, false},
        {std::string{upper, ':', '/'}, false},
        {"", false},
    };
    for (const auto& c : cases) {
        const RunResult r = Run({"info", "?*\\" + c.name});
        EXPECT_EQ(r.code == 0, c.opens) << "'" << c.name << "': " << r.err;
        if (c.opens) {
            EXPECT_NE(r.out.find("class: OrvikRawCDImageFile"), std::string::npos) << r.out;
        }
    }
}

// Sectors the drive cannot read are named and fail the run; what could be read is kept.
TEST_F(DriveSourceTest, UnreadableSectorsOfADriveAreListedAndFailTheRun) {
    const std::string iso = Path("disc.iso");
    ASSERT_TRUE(MakeIso(iso, "CUT"));
    const cue_test::Bytes head = ReadAll(iso);
    std::filesystem::resize_file(iso, 4 << 20); // 2048 sectors
    Ok({"mount", id_, iso});
    std::filesystem::resize_file(iso, 2 << 20); // the second half is gone under the drive

    const RunResult r = Run({"compress", "?*\\" + letter_, "-o", Path("cut.uif")});
    EXPECT_EQ(r.code, kExitCaptureUnreadable) << r.err;
    EXPECT_NE(r.err.find("1024 sectors could not be read (stored as zeros in '" +
                         Path("cut.uif") + "'): 1024-2047"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(Run({"decompress", Path("cut.uif"), "-o", Path("cut.any")}).code, 0);
    const cue_test::Bytes bin = ReadAll(Path("cut.bin"));
    ASSERT_EQ(bin.size(), 2048u * kCdRawSectorSize);
    for (std::size_t s = 0; s < head.size() / 2048; ++s)
        ASSERT_EQ(std::memcmp(bin.data() + s * kCdRawSectorSize + 16, head.data() + s * 2048, 2048), 0)
            << s;
}

} // namespace
} // namespace orvik::cli::test
