// orvikctl compress, decompress, verify and info as whole processes on an xorriso ISO: the
// round trip with and without a password, outputs that are the source, and a write that
// runs out of room.
#include "Cli.h"
#include "CliRunner.h"
#include "DiscImages.h"
#include "UdifImages.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orvik::cli::test {
namespace {

class ImageToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temp_.Path() + "/state";
        iso_ = Path("disc.iso");
        ASSERT_TRUE(MakeIso(iso_, "TOOLS"));
        ASSERT_TRUE(ReadFile(iso_, &isoBytes_));
    }
    std::string Path(const std::string& name) const { return temp_.Path() + "/" + name; }
    RunResult Run(const std::vector<std::string>& args, const std::string* input = nullptr) {
        return RunOrvikctl(home_, args, input);
    }
    std::string Bytes(const std::string& path) {
        std::string bytes;
        EXPECT_TRUE(ReadFile(path, &bytes)) << path;
        return bytes;
    }

    TempDir temp_;
    std::string home_;
    std::string iso_;
    std::string isoBytes_;
};

TEST_F(ImageToolsTest, RoundTripWithAndWithoutPassword) {
    ASSERT_TRUE(WriteFile(Path("pw"), "Secret 1\n"));
    ASSERT_TRUE(WriteFile(Path("empty"), ""));
    const std::string input = "Secret 1\n";
    struct Case {
        const char* name;
        std::vector<std::string> compressPassword;
        std::vector<std::string> decompressPassword;
        const std::string* input;
    } cases[] = {
        {"plain", {}, {}, nullptr},
        {"file", {"--password-file", Path("pw")}, {"--password-file", Path("pw")}, nullptr},
        {"stdin", {"--password-stdin"}, {"--password-stdin"}, &input},
        // An image protected by the empty password opens with that password.
        {"empty", {"--password-file", Path("empty")}, {"--password-file", Path("empty")}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uif = Path(std::string(c.name) + ".uif");
        std::vector<std::string> compress = {"compress", iso_, "-o", uif, "--threads", "2"};
        compress.insert(compress.end(), c.compressPassword.begin(), c.compressPassword.end());
        RunResult r = Run(compress, c.input);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "") << "no progress line when stderr is not a terminal";

        r = Run({"verify", uif, iso_});
        EXPECT_EQ(r.code, kExitCorrupt);
        EXPECT_EQ(r.out, uif + ": OK\n" + iso_ + ": FAILED (not a UIF image)\n");
        EXPECT_EQ(Run({"verify", uif}).code, 0);

        r = Run({"info", uif, "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        const bool protectedImage = !c.compressPassword.empty();
        for (const std::string& field :
             {std::string("\"class\": \"OrvikUIFFile\""), std::string("\"image_type\": 8"),
              std::string("\"sector_size\": 2048"),
              "\"sector_count\": " + std::to_string(isoBytes_.size() / 2048),
              "\"image_length\": " + std::to_string(isoBytes_.size()),
              std::string("\"protected\": ") + (protectedImage ? "true" : "false"),
              std::string("\"descriptor\": \"none\"")})
            EXPECT_NE(r.out.find(field), std::string::npos) << field << " in " << r.out;

        std::vector<std::string> decompress = {"decompress", uif, "-o", Path("back.any")};
        decompress.insert(decompress.end(), c.decompressPassword.begin(),
                          c.decompressPassword.end());
        r = Run(decompress, c.input);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, Path("back.iso") + "\n");
        EXPECT_EQ(Bytes(Path("back.iso")), isoBytes_);
        ASSERT_EQ(::unlink(Path("back.iso").c_str()), 0);
    }
    // The protected image refuses a missing and a wrong password with statuses of their own.
    RunResult r = Run({"decompress", Path("file.uif"), "-o", Path("x.iso")});
    EXPECT_EQ(r.code, kExitNoPassword) << r.err;
    const std::string wrong = "secret 1\n";
    r = Run({"decompress", Path("file.uif"), "-o", Path("y.iso"), "--password-stdin"}, &wrong);
    EXPECT_EQ(r.code, kExitWrongPassword) << r.err;
    EXPECT_NE(r.err.find("wrong password"), std::string::npos) << r.err;
    EXPECT_EQ(::access(Path("x.iso").c_str(), F_OK), -1);
    EXPECT_EQ(::access(Path("y.iso").c_str(), F_OK), -1);
}

TEST_F(ImageToolsTest, OutputThatIsTheSourceIsRefusedAndTheSourceStays) {
    ASSERT_EQ(::symlink(iso_.c_str(), Path("link.uif").c_str()), 0);
    ASSERT_EQ(::link(iso_.c_str(), Path("hard.uif").c_str()), 0);
    for (const std::string& output : {iso_, Path("link.uif"), Path("hard.uif"),
                                      temp_.Path() + "/./disc.iso"}) {
        SCOPED_TRACE(output);
        RunResult r = Run({"compress", iso_, "-o", output});
        EXPECT_EQ(r.code, kExitSameFile) << r.err;
        EXPECT_EQ(Bytes(iso_), isoBytes_);
    }
    // A UIF named .iso whose output name leads back to it.
    ASSERT_EQ(Run({"compress", iso_, "-o", Path("u.tmp")}).code, 0);
    ASSERT_EQ(::rename(Path("u.tmp").c_str(), Path("u.iso").c_str()), 0);
    const std::string uif = Bytes(Path("u.iso"));
    RunResult r = Run({"decompress", Path("u.iso"), "-o", Path("u.whatever")});
    EXPECT_EQ(r.code, kExitSameFile) << r.err;
    EXPECT_EQ(Bytes(Path("u.iso")), uif);
    // Default outputs are named after the file name alone: a source without extension in a
    // folder with a "." in its name gets its output beside it, not in the parent folder.
    ASSERT_EQ(::mkdir(Path("my.folder").c_str(), 0700), 0);
    ASSERT_EQ(::link(iso_.c_str(), Path("my.folder/plain").c_str()), 0);
    ASSERT_EQ(Run({"compress", Path("my.folder/plain")}).code, 0);
    ASSERT_EQ(::rename(Path("my.folder/plain.uif").c_str(), Path("my.folder/packed").c_str()), 0);
    ASSERT_EQ(Run({"decompress", Path("my.folder/packed")}).code, 0);
    EXPECT_EQ(Bytes(Path("my.folder/packed.iso")), isoBytes_);
    EXPECT_NE(::access(Path("my.uif").c_str(), F_OK), 0);
    EXPECT_NE(::access(Path("my.iso").c_str(), F_OK), 0);
    // Bad sources: one line each, a status of their own.
    EXPECT_EQ(Run({"decompress", iso_}).code, kExitBadImage);
    EXPECT_EQ(Run({"compress", Path("missing.iso")}).code, kExitBadImage);
    EXPECT_EQ(Run({"compress", iso_, "--level", "12"}).code, kExitUsage);
}

TEST_F(ImageToolsTest, AWriteThatRunsOutOfRoomEndsWithAnError) {
    // The file size limit stands in for a full disk: writes past it fail with EFBIG
    // (orvikctl ignores SIGXFSZ, so the limit does not end it).
    ASSERT_EQ(Run({"compress", iso_, "-o", Path("ok.uif")}).code, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096; // below the UIF of this ISO (about 8 KiB)
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const RunResult compress = Run({"compress", iso_, "-o", Path("full.uif")});
    const RunResult decompress = Run({"decompress", Path("ok.uif"), "-o", Path("full.iso")});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(compress.code, kExitWrite) << compress.err;
    EXPECT_NE(compress.err.find("writing"), std::string::npos) << compress.err;
    EXPECT_EQ(compress.out, "");
    EXPECT_EQ(decompress.code, kExitWrite) << decompress.err;
    EXPECT_NE(decompress.err.find("writing failed"), std::string::npos) << decompress.err;
    EXPECT_FALSE(Run({"verify", Path("full.uif")}).code == 0);
}

} // namespace
} // namespace orvik::cli::test

namespace orvik::cli::test {
namespace {

// Descriptor images and DMGs through info, and the descriptor images through compress and
// decompress, also when their UIF is compressed again: the data file and the descriptor
// files come back as they were.
class DescriptorToolsTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return temp_.Path() + "/" + name; }
    RunResult Run(const std::vector<std::string>& args) {
        return RunOrvikctl(temp_.Path() + "/state", args, nullptr);
    }
    std::string Contents(const std::string& path) {
        std::string bytes;
        EXPECT_TRUE(ReadFile(path, &bytes)) << path;
        return bytes;
    }
    TempDir temp_;
};

TEST_F(DescriptorToolsTest, InfoShowsTheDiscAndTheRoundTripGivesTheFilesBack) {
    using namespace disc_images;
    const DiscSpec disc{{{DataTrack(PatternData(200, 1), 2352), AudioTrack(Pcm(30, 2))}}};
    disc_images::WriteFile(Path("n.nrg"), BuildNrg(disc, NrgGeneration::Second));
    const MdsFiles mds = BuildMds(disc);
    disc_images::WriteFile(Path("m.mds"), mds.Mds);
    disc_images::WriteFile(Path("m.mdf"), mds.Mdf);
    const CcdFiles ccd = BuildCcd(disc);
    disc_images::WriteText(Path("c.ccd"), ccd.Ccd);
    disc_images::WriteFile(Path("c.img"), ccd.Img);
    disc_images::WriteFile(Path("c.sub"), ccd.Sub);
    struct Case {
        const char* source;
        const char* className;
        std::vector<std::string> files; // extensions the round trip gives back
    };
    const Case cases[] = {{"n.nrg", "OrvikNRGImageFile", {".nrg"}},
                          {"m.mds", "OrvikMDSImageFile", {".mdf", ".mds"}},
                          {"c.ccd", "OrvikCCDImageFile", {".img", ".ccd", ".sub"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        RunResult r = Run({"info", Path(c.source)});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("class: ") + c.className), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("sessions: 1\ntrack 1: session 1, MODE1, start 0\n"
                             "track 2: session 1, AUDIO, start 350\n"),
                  std::string::npos)
            << r.out;
        const std::string stem = std::string(c.source).substr(0, 1);
        ASSERT_EQ(Run({"compress", Path(c.source), "-o", Path(stem + ".uif")}).code, 0);
        r = Run({"decompress", Path(stem + ".uif"), "-o", Path("back-" + stem + ".any")});
        ASSERT_EQ(r.code, 0) << r.err;
        for (const std::string& ext : c.files)
            EXPECT_EQ(Contents(Path("back-" + stem + ext)), Contents(Path(stem + ext))) << ext;

        // The UIF, which holds the disc's layout, compressed again holds the same disc: info
        // tells the same from its image type on, and it gives the same files back.
        r = Run({"compress", Path(stem + ".uif"), "-o", Path(stem + "2.uif")});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string first = Run({"info", Path(stem + ".uif")}).out;
        const std::string again = Run({"info", Path(stem + "2.uif")}).out;
        ASSERT_NE(first.find("image type: 9 (disc layout)"), std::string::npos) << first;
        EXPECT_EQ(again.substr(again.find("image type:")), first.substr(first.find("image type:")));
        r = Run({"decompress", Path(stem + "2.uif"), "-o", Path("again-" + stem + ".any")});
        ASSERT_EQ(r.code, 0) << r.err;
        for (const std::string& ext : c.files)
            EXPECT_EQ(Contents(Path("again-" + stem + ext)), Contents(Path(stem + ext))) << ext;
    }

    using namespace udif_images;
    udif_images::WriteFile(Path("ok.dmg"), BuildDmg(Partition(12, 1), {{kZlib, 8}, {kRaw, 4}}));
    RunResult r = Run({"info", Path("ok.dmg")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("class: OrvikUDIFFile\nsize: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sector count: 12\nchunks: 2\n"), std::string::npos) << r.out;
    udif_images::WriteFile(Path("new.dmg"), BuildDmg(Partition(4, 1), {{kLzfse, 4}}));
    r = Run({"info", Path("new.dmg")});
    EXPECT_EQ(r.code, kExitBadImage);
    EXPECT_NE(r.err.find("LZFSE"), std::string::npos) << r.err;
}

} // namespace
} // namespace orvik::cli::test
