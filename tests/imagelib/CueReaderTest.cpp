// The mount-time CUE reader: the layout-form request it builds, entry by entry, and the
// refusals of bad sheets by both CUE readers (the image and the mount).
#include "descriptors/CueReader.h"
#include "CueDisc.h"
#include "ImageFactory.h"
#include "ImageTestSupport.h"
#include "OrvikCUEFile.h"
#include "descriptors/MountRequest.h"
#include "disccore/CdAddress.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

void PrintTo(CueProblem problem, std::ostream* os);

namespace {


// A request taken apart: its two names and its entries.
struct Layout {
    std::string data;
    std::string descriptor;
    std::vector<TVX_TRACK_STRUCTURE> entries;
    std::uint32_t requestLength = 0;
};

Layout Unpack(const TVX_MOUNT_REQUEST* request) {
    Layout l;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request);
    TVX_DISC_LAYOUT head;
    std::memcpy(&head, bytes + TVX_MOUNT_DATA_OFFSET, sizeof(head));
    const auto* layout = bytes + TVX_MOUNT_DATA_OFFSET;
    l.requestLength = request->Length;
    l.data = reinterpret_cast<const char*>(layout + head.DataNameOffset);
    l.descriptor = reinterpret_cast<const char*>(layout + head.DescriptorNameOffset);
    l.entries.resize(head.TrackCount);
    std::memcpy(l.entries.data(), layout + head.TrackOffset, head.TrackCount * 68);
    EXPECT_EQ(request->Length, head.Length + 12);
    EXPECT_EQ(bytes[8], TVX_MOUNT_FORM_LAYOUT);
    return l;
}

std::string MsfOf(const TVX_TRACK_STRUCTURE& e) {
    return cue_test::Msf(e.PMin * 4500u + e.PSec * 75u + e.PFrame);
}

class CueReaderTest : public TempDirTest {
protected:
    // A data file of `bytes` zero bytes (sparse).
    std::string Data(const std::string& name, std::uint64_t bytes) {
        const std::string path = PathOf(name);
        WriteFile(path, Bytes{});
        std::filesystem::resize_file(path, bytes);
        return path;
    }
    std::string Sheet(const std::string& text, const std::string& name = "disc.cue") {
        cue_test::WriteText(PathOf(name), text);
        return PathOf(name);
    }
    // The layout of a sheet that must be accepted.
    Layout Read(const std::string& sheet) {
        CueError error{};
        TVX_MOUNT_REQUEST* request = VcdReadCueExplained(sheet.c_str(), &error);
        EXPECT_NE(request, nullptr) << static_cast<int>(error.Problem);
        if (request == nullptr)
            return Layout{};
        Layout l = Unpack(request);
        VcdFreeMountRequest(request);
        return l;
    }
    CueProblem Refusal(const std::string& sheet) {
        CueError error{};
        TVX_MOUNT_REQUEST* request = VcdReadCueExplained(sheet.c_str(), &error);
        EXPECT_EQ(request, nullptr);
        VcdFreeMountRequest(request);
        return error.Problem;
    }
};

TEST_F(CueReaderTest, OneMode1TrackGivesTheLeadInEntriesAndTheTrack) {
    const std::string data = Data("disc.bin", 1000 * kCdRawSectorSize);
    const std::string sheet =
        Sheet("FILE \"disc.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n");
    const Layout l = Read(sheet);
    ASSERT_EQ(l.entries.size(), 4u);
    EXPECT_EQ(l.data, data);
    EXPECT_EQ(l.descriptor, sheet);
    EXPECT_EQ(l.requestLength, 78 + data.size() + sheet.size() + 4 * 68);

    const std::uint8_t points[] = {0xA0, 0xA1, 0xA2, 1};
    const char* addresses[] = {"01:00:00", "01:00:00", "00:15:25", "00:02:00"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const TVX_TRACK_STRUCTURE& e = l.entries[i];
        EXPECT_EQ(e.Session, 1);
        EXPECT_EQ(e.AdrControl, 0x14);
        EXPECT_EQ(e.Tno, 0);
        EXPECT_EQ(e.Point, points[i]);
        EXPECT_EQ(MsfOf(e), addresses[i]);
        EXPECT_EQ(e.Mode, 1);
        EXPECT_EQ(e.SectorSize, 2352u);
        EXPECT_EQ(e.SectorSizeNoSub, 2352u);
    }
    // The lead-in entries carry nothing else; their part flags stay 0.
    for (std::size_t i = 0; i < 3; ++i) {
        const TVX_TRACK_STRUCTURE& e = l.entries[i];
        EXPECT_EQ(e.Length | e.FileOffset | e.SyncStored | e.HeaderStored | e.SubheaderStored |
                      e.UserDataStored | e.EdcEccStored | e.StartFrames,
                  0u);
    }
    const TVX_TRACK_STRUCTURE& t = l.entries[3];
    EXPECT_EQ(t.Length, 1000u);
    EXPECT_EQ(std::uint64_t{t.FileOffset}, 0u); // a copy: the field is not aligned
    EXPECT_EQ(t.StartFrames, 150);
    const std::int32_t flags[] = {t.SyncStored, t.HeaderStored, t.SubheaderStored, t.UserDataStored,
                                  t.EdcEccStored};
    EXPECT_EQ(std::vector<std::int32_t>(flags, flags + 5),
              (std::vector<std::int32_t>{1, 1, -1, 1, 1}));

    // The routing table sends .cue files, in any case, to this reader.
    std::filesystem::copy_file(sheet, PathOf("UPPER.CUE"));
    TVX_MOUNT_REQUEST* routed = VcdBuildMountRequest(PathOf("UPPER.CUE").c_str());
    ASSERT_NE(routed, nullptr);
    EXPECT_EQ(Unpack(routed).entries.size(), 4u);
    VcdFreeMountRequest(routed);
}

// Tracks in one data file: each from its first INDEX line (+150 frames), each after the
// one before it in the file (sizes may differ), the last to the end of the file.
TEST_F(CueReaderTest, TracksFollowOneAnotherInTheDataFile) {
    struct Expect {
        std::uint8_t adrControl;
        std::uint8_t mode;
        const char* start;
        std::uint32_t length;
        std::uint64_t offset;
        std::uint32_t size;
    };
    const struct {
        const char* what;
        std::string sheet;
        std::uint64_t dataBytes;
        std::vector<Expect> tracks;
        const char* leadOut;
        std::uint8_t discType; // byte 9 of the 0xA0 entry
    } cases[] = {
        {"INDEX 00 before INDEX 01: the first INDEX line counts",
         "FILE 'd.bin' BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:02:00\n",
         300 * kCdRawSectorSize,
         {{0x10, 15, "00:02:00", 300, 0, 2352}},
         "00:06:00",
         0},
        {"two audio tracks with a pregap, FLAGS PRE and 4CH",
         "FILE 'd.bin' BINARY\nTRACK 01 AUDIO\nFLAGS PRE\nINDEX 01 00:00:00\n"
         "TRACK 02 AUDIO\nFLAGS 4CH\nFLAGS PRE\nINDEX 00 00:04:00\nINDEX 01 00:06:00\n",
         800 * kCdRawSectorSize,
         {{0x11, 15, "00:02:00", 300, 0, 2352}, {0x19, 15, "00:06:00", 500, 300 * kCdRawSectorSize, 2352}},
         "00:12:50",
         0},
        {"MODE1/2048 data, then audio: each track its own sector size",
         "FILE 'd.bin' BINARY\nTRACK 01 MODE1/2048\nFLAGS DCP\nINDEX 01 00:00:00\n"
         "TRACK 02 AUDIO\nINDEX 01 00:00:10\n",
         10 * 2048 + 5 * kCdRawSectorSize,
         {{0x16, 1, "00:02:00", 10, 0, 2048}, {0x10, 15, "00:02:10", 5, 10 * 2048, 2352}},
         "00:02:15",
         0},
        {"MODE2 first: the disc type is 2; REM SESSION changes no session",
         "FILE 'd.bin' BINARY\nREM SESSION 01\nTRACK 01 MODE2/2336\nINDEX 01 00:00:00\n"
         "REM SESSION 02\nTRACK 02 MODE2/2324\nINDEX 01 00:01:00\n",
         75 * 2336 + 20 * 2324,
         {{0x14, 2, "00:02:00", 75, 0, 2336}, {0x14, 2, "00:03:00", 20, 75 * 2336, 2324}},
         "00:03:20",
         2},
        {"MODE0 is audio and takes no size",
         "FILE 'd.bin' BINARY\nTRACK 01 MODE0 whatever\nINDEX 01 00:00:00\n",
         10 * kCdRawSectorSize,
         {{0x10, 15, "00:02:00", 10, 0, 2352}},
         "00:02:10",
         0},
        {"a first track at 00:02:00 has its sectors 150 sectors into the file",
         "FILE 'd.bin' BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:02:00\n",
         200 * kCdRawSectorSize,
         {{0x14, 1, "00:04:00", 50, 150 * kCdRawSectorSize, 2352}},
         "00:04:50",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Data("d.bin", c.dataBytes);
        const Layout l = Read(Sheet(c.sheet));
        ASSERT_EQ(l.entries.size(), c.tracks.size() + 3);
        EXPECT_EQ(l.entries[0].AdrControl, c.tracks[0].adrControl);
        EXPECT_EQ(l.entries[0].PSec, c.discType);
        EXPECT_EQ(l.entries[0].Mode, c.tracks[0].mode);
        EXPECT_EQ(l.entries[1].PMin, c.tracks.size());
        EXPECT_EQ(MsfOf(l.entries[2]), c.leadOut);
        for (std::size_t i = 0; i < c.tracks.size(); ++i) {
            SCOPED_TRACE(i);
            const TVX_TRACK_STRUCTURE& e = l.entries[3 + i];
            const Expect& x = c.tracks[i];
            EXPECT_EQ(e.Session, 1);
            EXPECT_EQ(e.Point, i + 1);
            EXPECT_EQ(e.AdrControl, x.adrControl);
            EXPECT_EQ(e.Mode, x.mode);
            EXPECT_EQ(MsfOf(e), x.start);
            EXPECT_EQ(e.Length, x.length);
            EXPECT_EQ(std::uint64_t{e.FileOffset}, x.offset);
            EXPECT_EQ(e.SectorSize, x.size);
            EXPECT_EQ(e.SectorSizeNoSub, x.size);
        }
    }
    // The sector descriptions of the MODE2 sizes.
    Data("d.bin", 75 * 2336 + 20 * 2324);
    const Layout m2 = Read(Sheet(cases[3].sheet));
    ASSERT_EQ(m2.entries.size(), 5u);
    const std::uint8_t header2[4] = {0, 0, 0, 2};
    const std::uint8_t sub2324[8] = {0, 0, 0x28, 0, 0, 0, 0x28, 0};
    EXPECT_EQ(std::memcmp(m2.entries[3].HeaderTemplate, header2, 4), 0);
    EXPECT_EQ(m2.entries[3].SyncStored, -1);
    EXPECT_EQ(m2.entries[3].HeaderStored, -1);
    EXPECT_EQ(m2.entries[3].SubheaderStored, 1);
    EXPECT_EQ(std::memcmp(m2.entries[4].SubheaderTemplate, sub2324, 8), 0);
}

// Every bad sheet of this table is refused by both readers with the reason given, and the
// image object is left closed.
TEST_F(CueReaderTest, BadSheetsAreRefusedByBothReaders) {
    Data("d.bin", 100 * kCdRawSectorSize);
    Data("short.bin", 1000);
    std::filesystem::create_directories(PathOf("folder.bin"));
    Bytes binary(4096);
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<std::uint8_t>(i * 37);
    const std::string t1 = "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n";
    std::string hundred = "FILE 'd.bin' BINARY\n";
    for (int n = 1; n <= 100; ++n)
        hundred += "TRACK " + std::to_string(n) + " AUDIO\nINDEX 01 " +
                   cue_test::Msf(static_cast<std::uint32_t>(n - 1)) + "\n";
    const struct {
        const char* what;
        std::string sheet;
        CueProblem image;
        CueProblem mount;
    } rows[] = {
        {"a sheet that is not text", std::string(binary.begin(), binary.end()), CueProblem::NotText,
         CueProblem::NotText},
        {"FILE naming a missing file", "FILE 'none.bin' BINARY\n" + t1, CueProblem::DataFile,
         CueProblem::DataFile},
        {"FILE naming a folder", "FILE 'folder.bin' BINARY\n" + t1, CueProblem::DataFile,
         CueProblem::DataFile},
        {"FILE naming a device", "FILE '/dev/null' BINARY\n" + t1, CueProblem::DataFile,
         CueProblem::DataFile},
        {"INDEX times out of order",
         "FILE 'd.bin' BINARY\n" + t1 + "TRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         CueProblem::IndexOrder, CueProblem::IndexOrder},
        {"INDEX beyond the data file",
         "FILE 'd.bin' BINARY\n" + t1 + "TRACK 02 AUDIO\nINDEX 01 00:10:00\n",
         CueProblem::DataTooShort, CueProblem::DataTooShort},
        {"INDEX at the end of the data file",
         "FILE 'd.bin' BINARY\n" + t1 + "TRACK 02 AUDIO\nINDEX 01 00:01:25\n",
         CueProblem::DataTooShort, CueProblem::DataTooShort},
        {"a track without INDEX 01",
         "FILE 'd.bin' BINARY\n" + t1 + "TRACK 02 AUDIO\nINDEX 00 00:00:50\n",
         CueProblem::MissingIndex1, CueProblem::MissingIndex1},
        {"seconds of 60", "FILE 'd.bin' BINARY\nTRACK 01 AUDIO\nINDEX 01 00:60:00\n",
         CueProblem::Time, CueProblem::Time},
        {"frames of 75", "FILE 'd.bin' BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:75\n",
         CueProblem::Time, CueProblem::Time},
        {"100 tracks", hundred, CueProblem::TooManyTracks, CueProblem::TooManyTracks},
        {"a line of 100 KB",
         "FILE 'd.bin' BINARY\nTITLE \"" + std::string(100 * 1024, 'x') + "\"\n" + t1,
         CueProblem::LineTooLong, CueProblem::LineTooLong},
        {"a sheet larger than 1 MiB", "FILE 'd.bin' BINARY\n" + t1 + std::string(1024 * 1024, '\n'),
         CueProblem::TooLarge, CueProblem::TooLarge},
        {"a data file shorter than one sector", "FILE 'short.bin' BINARY\n" + t1,
         CueProblem::DataTooShort, CueProblem::TrackTooShort},
        {"a sheet naming itself as its data file", "FILE 'disc.cue' BINARY\n" + t1,
         CueProblem::DataIsSheet, CueProblem::DataIsSheet},
        {"a mode the layout cannot store in that size",
         "FILE 'd.bin' BINARY\nTRACK 01 MODE1/2336\nINDEX 01 00:00:00\n",
         CueProblem::SectorSizeNot2352, CueProblem::SectorSizeMode},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string sheet = Sheet(r.sheet);
        std::unique_ptr<OrvikFile> file(NewImageFile(sheet.c_str(), false));
        auto* cue = dynamic_cast<OrvikCUEFile*>(file.get());
        ASSERT_NE(cue, nullptr);
        EXPECT_FALSE(cue->Open(sheet.c_str(), "rb"));
        EXPECT_EQ(cue->LastError.Problem, r.image);
        EXPECT_FALSE(cue->IsOpen());
        EXPECT_EQ(cue->Tracks.Count(), 0u);
        EXPECT_EQ(VcdBuildMountRequest(sheet.c_str()), nullptr);
        EXPECT_EQ(Refusal(sheet), r.mount);
    }
    // A missing or unreadable sheet.
    EXPECT_EQ(Refusal(PathOf("none.cue")), CueProblem::Unreadable);
    EXPECT_EQ(Refusal(PathOf("folder.bin")), CueProblem::Unreadable);
}

// A layout entry holds minutes in one byte: a disc reaching past 255:59:74 is refused
// rather than described with wrapped addresses.
TEST_F(CueReaderTest, AddressesEndAt255Minutes) {
    const std::uint64_t last = 255 * 4500 + 59 * 75 + 74; // 1151999 frames
    const std::string sheet = Sheet("FILE 'big.bin' BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    Data("big.bin", (last - 150) * kCdRawSectorSize);
    EXPECT_EQ(MsfOf(Read(sheet).entries[2]), "255:59:74");
    Data("big.bin", (last - 150 + 1) * kCdRawSectorSize);
    EXPECT_EQ(Refusal(sheet), CueProblem::AddressTooLarge);
    // A track starting there is refused as well; the image reader has no such limit.
    Sheet("FILE 'big.bin' BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
          "INDEX 01 256:00:00\n");
    Data("big.bin", (256 * 4500 + 10) * kCdRawSectorSize);
    EXPECT_EQ(Refusal(sheet), CueProblem::AddressTooLarge);
    OrvikCUEFile cue;
    EXPECT_TRUE(cue.Open(sheet.c_str(), "rb"));
}

} // namespace
