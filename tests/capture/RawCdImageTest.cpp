// The disc in a drive as a layout image: tvxbus drives holding an ISO and a mixed-mode CUE
// disc read as their sources (the CD path through the full table of contents), simulated
// DVD drives that build the layout from track information, sector writes by
// read-modify-write, and the drives and paths that do not open.
#include "disccore/CdSector.h"
#include "CueDisc.h"
#include "ImageFactory.h"
#include "LayoutBuilder.h"
#include "LayoutImages.h"
#include "OrvikLayout.h"
#include "OrvikRAWCD.h"
#include "OrvikRawCDImageFile.h"
#include "Qvcdapi.h"
#include "ServiceFixture.h"
#include "SimFixture.h"
#include "TestImages.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace capture_test {
namespace {

using orvik::test::ServiceProcess;

// A file that cannot be opened gives empty bytes and no error, so a test that compares against the
// result has to make the file first or check its size.
Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using layout_images::EntriesOf;
using layout_images::ReadStream;

// Finds the first entry with this session and point. Points 1 to 99 are tracks, while 0xA0, 0xA1
// and 0xA2 carry the first track, last track and lead-out. The result points into the caller's
// vector, so the vector must outlive it. Null means the layout has no such entry.
const ORVIK_TRACK_STRUCTURE* Entry(const std::vector<ORVIK_TRACK_STRUCTURE>& entries,
                                   std::uint8_t session, std::uint8_t point) {
    for (const ORVIK_TRACK_STRUCTURE& e : entries)
        if (e.Toc.Session == session && e.Toc.Point == point)
            return &e;
    return nullptr;
}

// A drive image made by the factory from a drive path.
std::unique_ptr<OrvikRawCDImageFile> DriveImage(const std::string& name) {
    // Registration comes before the factory call and is repeated for each image, because one of
    // the tests clears the drive maker.
    OrvikRegisterDriveImages();
    const std::string path = std::string(kOrvikDrivePathPrefix) + name;
    std::unique_ptr<OrvikFile> file(NewImageFile(path.c_str(), false));
    auto* image = dynamic_cast<OrvikRawCDImageFile*>(file.get());
    EXPECT_NE(image, nullptr) << "the factory's class for " << path;
    if (image == nullptr)
        return nullptr;
    // Both pointers name one object, so file gives it up before the new owner takes it, or it
    // would be deleted twice. When the cast fails, the early return leaves ownership with file,
    // which deletes the object.
    file.release();
    return std::unique_ptr<OrvikRawCDImageFile>(image);
}

// Runs the tests against a real service process with a single drive. SetUp leaves the control
// connection open and stores the drive's id and letter, so a test mounts its disc through id,
// starts the device layer and then opens the drive path built from Drive().
class DriveImages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.Start()) << service.LogText();
        ASSERT_TRUE(VcdOpenControl());
        unsigned n = 1;
        ASSERT_TRUE(VcdSetDriveCount(n));
        _Array<unsigned int> ids;
        // The letter can arrive later than the drive itself, so both are polled together: 1000
        // rounds with 10 ms sleeps, about 10 seconds. The loop ends as soon as letter is no longer
        // 0.
        for (int i = 0; i < 1000 && letter == 0; ++i) {
            if (VcdListDrives(ids) && ids.Count() == 1) {
                // The first word tells the call how large the buffer is and the rest starts as
                // zero. An array of 32-bit words also keeps the buffer aligned for reading it as
                // TVX_DRIVE_INFO below.
                std::uint32_t info[kVcdReplyBufferSize / 4] = {kVcdReplyBufferSize};
                if (VcdQueryDrive(ids[0], info)) {
                    id = ids[0];
                    letter = static_cast<char>(
                        reinterpret_cast<const TVX_DRIVE_INFO*>(info)->DriveLetter);
                }
            }
            if (letter == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A fatal failure here skips the test body, so the tests can rely on letter and id being
        // set. TearDown still runs.
        ASSERT_NE(letter, 0) << "a drive with a letter";
    }
    void TearDown() override {
        cdcShutdown();
        VcdCloseControl();
    }
    // The braces matter: they build a string of two characters, such as "D:". With parentheses the
    // letter would be taken as a repeat count, and 'D' would give 68 colons.
    std::string Drive() const { return std::string{letter, ':'}; }
    std::string PathOf(const std::string& name) const { return temp.Path() + "/" + name; }

    // Members are destroyed in reverse order, so the service object goes before the temporary
    // directory that holds the images it has mounted.
    TempDir temp;
    ServiceProcess service{orvik::test::TvxbusBinary()};
    std::uint32_t id = 0;
    // 0 stands for "no letter yet" and keeps the polling loop in SetUp going.
    char letter = 0;
};

TEST_F(DriveImages, AMountedIsoReadsAsItselfThroughTheFullToc) {
    const std::string iso = PathOf("disc.iso");
    ASSERT_TRUE(orvik::test::MakeIsoImage(iso, "RAWCD", false));
    ASSERT_TRUE(VcdMountImage(id, iso.c_str()));
    cdcStartup();
    auto image = DriveImage(Drive());
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->Open((std::string(kOrvikDrivePathPrefix) + Drive()).c_str(), "rb"));
    ASSERT_NE(image->RawCD, nullptr);
    const Bytes source = FileBytes(iso);
    // Comparing whole byte strings checks the length as well as the content, so a missing or an
    // extra sector at the end fails too.
    EXPECT_TRUE(ReadStream(*image) == source) << "every sector, the last one included";
    const auto entries = EntriesOf(*image);
    const ORVIK_TRACK_STRUCTURE* track = Entry(entries, 1, 1);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->Toc.Mode, TVX_TRACK_MODE1);
    // Length counts sectors, not bytes, so the ISO's size is divided by its 2048-byte sectors.
    EXPECT_EQ(track->Toc.Length, source.size() / 2048);
    EXPECT_EQ(track->Toc.FileOffset, 0u);
    EXPECT_EQ(track->Toc.UserDataStored, TVX_PART_STORED);
    ASSERT_EQ(image->Tracks.Count(), 1u);
    EXPECT_TRUE(image->Tracks[0].IsIso != 0);
    // A disc in a drive is not written when the drive cannot write it.
    std::uint8_t sector[2048] = {};
    EXPECT_EQ(image->Write(sector, sizeof sector), 0u);
    image->Close();
    EXPECT_EQ(image->RawCD, nullptr);
}

// Opens the same disc twice, once through the drive and once directly from its CUE sheet, and
// expects equal tracks and equal streams. The raw sectors are then compared with the BIN file
// itself.
TEST_F(DriveImages, AMixedModeDiscReadsAsItsCueSheet) {
    const std::string iso = PathOf("data.iso");
    ASSERT_TRUE(orvik::test::MakeIsoImage(iso, "MIXED", false));
    const cue_test::MixedDisc disc =
        cue_test::MakeMixedDisc(FileBytes(iso), PathOf("mixed.cue"), {{0, 300}, {0, 200}});
    ASSERT_FALSE(disc.Bin.empty());
    ASSERT_TRUE(VcdMountImage(id, disc.Cue.c_str()));
    cdcStartup();
    auto image = DriveImage(Drive());
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->Open((std::string(kOrvikDrivePathPrefix) + Drive()).c_str(), "rb"));
    std::unique_ptr<OrvikFile> source(NewImageFile(disc.Cue.c_str(), false));
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(source->Open(disc.Cue.c_str(), "rb"));
    auto* cue = dynamic_cast<OrvikCUEFile*>(source.get());
    ASSERT_NE(cue, nullptr);
    // This has to be fatal, because the loop below uses one index for both track lists.
    ASSERT_EQ(image->Tracks.Count(), cue->Tracks.Count());
    for (std::size_t i = 0; i < cue->Tracks.Count(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(image->Tracks[i].TrackNumber, cue->Tracks[i].TrackNumber);
        EXPECT_EQ(image->Tracks[i].StartSector, cue->Tracks[i].StartSector);
        EXPECT_EQ(image->Tracks[i].Mode, cue->Tracks[i].Mode);
    }
    EXPECT_TRUE(ReadStream(*image) == ReadStream(*source));
    // The raw sectors of every track are those of the BIN.
    const Bytes bin = FileBytes(disc.Bin);
    ASSERT_EQ(bin.size(), std::size_t{disc.TotalSectors} * 2352);
    for (const ORVIK_TRACK_STRUCTURE& e : EntriesOf(*image)) {
        // The lead-in entries 0xA0 to 0xA2 describe the session and have no sectors of their own
        // to compare.
        if (e.Toc.Point < 1 || e.Toc.Point > 99)
            continue;
        SCOPED_TRACE(int{e.Toc.Point});
        // Checked before the comparison, so that memcmp cannot run past the end of the BIN data.
        ASSERT_LE(e.Toc.FileOffset + std::uint64_t{e.Toc.Length} * 2352, bin.size());
        Bytes raw(std::size_t{e.Toc.Length} * 2352);
        // LayoutImage is addressed in raw 2352-byte sectors, unlike the image's own stream of
        // 2048-byte user data. The same FileOffset is used for the drive and the BIN, which holds
        // because the BIN stores the disc's sectors without a break from the start.
        ASSERT_EQ(image->LayoutImage->Seek(static_cast<std::int64_t>(e.Toc.FileOffset), 0), 0);
        ASSERT_EQ(image->LayoutImage->Read(raw.data(), 1, static_cast<std::uint32_t>(raw.size())),
                  raw.size());
        EXPECT_EQ(std::memcmp(raw.data(), bin.data() + e.Toc.FileOffset, raw.size()), 0);
    }
}

// Two sessions of mode 1 sectors mounted as a layout, with a multi-session pointer (ADR 5)
// in the first session's table of contents: the pointer stays out of the layout, both
// sessions keep their tracks, and the stream shows the last session.
TEST_F(DriveImages, ATwoSessionDiscLeavesOutMultiSessionPointers) {
    Bytes data(40 * 2352);
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::uint32_t lba = i < 20 ? i : 30 + i; // session 2 starts at LBA 50
        std::uint8_t* s = data.data() + std::size_t{i} * 2352;
        // User data follows the 12 sync bytes and 4 header bytes. Each sector is filled with its
        // file index plus one, so the first sector of session 2, index 20, holds the value 21 that
        // the end of the test looks for.
        std::memset(s + 16, static_cast<int>(i + 1), 2048);
        // Finishing comes after the fill, since a mode 1 sector's error codes cover its user data.
        // It takes the address on the disc, which for session 2 differs from the index in the
        // file.
        CdFinishMode1Sector(s, lba);
    }
    layout_test::LayoutBuilder b;
    b.dataName = PathOf("two.bin");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the service is asked to mount it.
    std::ofstream(b.dataName, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    b.descriptorName = PathOf("two.nrg");
    b.SessionHead(1, 1, 1);
    // Positions are in frames, which run 150 ahead of the LBA: LBA 0 is frame 150, and 20 sectors
    // later the lead-out is at 170. Session 2 starts at LBA 50, so frame 200, with its lead-out at
    // 220. Its data follows directly in the file, at 20 * 2352.
    b.Track(1, 1, TVX_TRACK_MODE1, 150, 20, 0, 2352);
    b.LeadOut(1, 170);
    b.Entry(1, 0x54, 0xB0).PMin = 1; // next session's start, ADR 5
    b.SessionHead(2, 2, 2);
    b.Track(2, 2, TVX_TRACK_MODE1, 200, 20, 20 * 2352, 2352);
    b.LeadOut(2, 220);
    const Bytes request = b.MountRequest(id);
    HANDLE control = CreateFileA("\\\\.\\tvxbus", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    // Not fatal on failure, so that the handle below is still closed.
    EXPECT_TRUE(DeviceIoControl(control, IOCTL_TVX_MOUNT, const_cast<std::uint8_t*>(request.data()),
                                static_cast<DWORD>(request.size()), nullptr, 0, &returned,
                                nullptr));
    CloseHandle(control);
    cdcStartup();
    auto image = DriveImage(Drive());
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->Open((std::string(kOrvikDrivePathPrefix) + Drive()).c_str(), "rb"));
    const auto entries = EntriesOf(*image);
    for (const ORVIK_TRACK_STRUCTURE& e : entries)
        EXPECT_NE(e.Toc.AdrControl >> 4, 5) << "point " << int{e.Toc.Point};
    ASSERT_NE(Entry(entries, 1, 1), nullptr);
    ASSERT_NE(Entry(entries, 2, 2), nullptr);
    // The offset follows the position on the disc, LBA 50, and not the place in the source file,
    // where this track's data begins at sector 20.
    EXPECT_EQ(Entry(entries, 2, 2)->Toc.FileOffset, 50u * 2352);
    EXPECT_EQ(Entry(entries, 2, 2)->Toc.Length, 20u);
    EXPECT_EQ(Entry(entries, 2, 2)->Pregap, 150u);
    std::uint8_t sector[2048];
    // The stream leaves room for the gap between the sessions, so a sector is found at its LBA
    // times 2048.
    ASSERT_EQ(image->Seek(50 * 2048, 0), 0);
    ASSERT_EQ(image->Read(sector, sizeof sector), sizeof sector);
    EXPECT_EQ(sector[0], 21) << "the first sector of session 2";
}

// Nothing is mounted here, so the drive exists but is empty. One image object is used for each
// refused path in turn.
TEST_F(DriveImages, DrivesAndPathsThatDoNotOpen) {
    cdcStartup();
    auto image = DriveImage(Drive());
    ASSERT_NE(image, nullptr);
    const std::string drive = std::string(kOrvikDrivePathPrefix) + Drive();
    EXPECT_FALSE(image->Open(drive.c_str(), "rb")) << "no disc in the drive";
    EXPECT_FALSE(image->IsOpen());
    EXPECT_FALSE(image->Open((std::string(kOrvikDrivePathPrefix) + "Q:").c_str(), "rb"))
        << "no such drive";
    EXPECT_FALSE(image->Open(PathOf("disc.iso").c_str(), "rb")) << "not a drive path";
    EXPECT_FALSE(image->OpenDevice(nullptr, 65536));
    // Without the device layer's maker, a drive path still never reaches the file readers.
    NewImageFileSetDriveMaker(nullptr);
    std::unique_ptr<OrvikFile> plain(NewImageFile(drive.c_str(), false));
    // The factory still returns an object for the drive path. It is of another class, and the
    // refusal comes only when it is opened.
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(dynamic_cast<OrvikRawCDImageFile*>(plain.get()), nullptr);
    EXPECT_FALSE(plain->Open(drive.c_str(), "rb"));
}

// Track information replies of the simulated drive.
Bytes DiscInfo(std::uint8_t lastTrack) {
    // The length field in bytes 0 and 1 does not count itself, hence 32 for 34 bytes. The session
    // count in byte 4 stays 1 even in the test with two sessions, so the sessions found there come
    // from the track replies.
    Bytes b(34, 0);
    b[1] = 32;
    b[2] = 0x0E; // complete disc, complete last session
    b[3] = 1;
    b[4] = 1;
    b[5] = 1;
    b[6] = lastTrack;
    return b;
}

Scripted Reply(Bytes data) {
    Scripted s;
    s.data = std::move(data);
    return s;
}

// Builds one track's reply, with start and size in sectors. A dataMode of 15 means that the drive
// does not report the mode. As in DiscInfo, the length of 34 leaves out its own two bytes.
Bytes TrackInfo(std::uint8_t number, std::uint8_t session, std::uint32_t start, std::uint32_t size,
                std::uint8_t dataMode, bool blank = false) {
    Bytes b(36, 0);
    b[1] = 34;
    b[2] = number;
    b[3] = session;
    b[5] = 4;
    b[6] = dataMode;
    auto put = [&](std::size_t at, std::uint32_t v) {
        // Stores the value with its highest byte first: 2295104 is 0x00230540 and becomes 00 23 05
        // 40.
        for (int k = 0; k < 4; ++k)
            b[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
    };
    put(8, start);
    put(24, size);
    if (blank) {
        b[7] = 0x01; // next writable address valid, at the track's start
        put(12, start);
    }
    return b;
}

class SimulatedDriveImages : public SimFixture {
protected:
    // A DVD drive: no CD reading, so the layout comes from track information.
    // The disc information names lastTrack; trackReplies answer READ TRACK INFORMATION in
    // order.
    void Dvd(std::uint32_t blocks, std::uint8_t lastTrack, std::vector<Bytes> trackReplies,
             std::uint16_t profile = 0x10) {
        drive->blocks = blocks;
        drive->profile = profile;
        drive->rawReading = false;
        drive->always[0x51] = Reply(DiscInfo(lastTrack));
        // Scripted replies are used up in order. The layout code asks once per track to list them
        // and once more to describe each, so a test must queue both passes. The disc information
        // above is a standing answer and can be asked for repeatedly.
        for (Bytes& reply : trackReplies)
            drive->scripts[0x52].push_back(Reply(std::move(reply)));
        // Starting comes last, so the device layer meets the drive with its profile, size and
        // replies already set.
        Start();
    }
};

TEST_F(SimulatedDriveImages, ADvdLayoutComesFromTrackInformation) {
    // Track 1, then a blank track that ends the list; track 1 again for its description.
    Dvd(2295104, 2,
        {TrackInfo(1, 1, 0, 2295104, 1), TrackInfo(2, 1, 2295104, 0, 15, true),
         TrackInfo(1, 1, 0, 2295104, 1)});
    OrvikRawCDImageFile image;
    ASSERT_TRUE(image.OpenDevice(dev, 65536));
    const auto entries = EntriesOf(image);
    // Three lead-in entries and track 1. The blank second track adds none.
    ASSERT_EQ(entries.size(), 4u);
    const ORVIK_TRACK_STRUCTURE* first = Entry(entries, 1, 0xA0);
    const ORVIK_TRACK_STRUCTURE* last = Entry(entries, 1, 0xA1);
    const ORVIK_TRACK_STRUCTURE* leadOut = Entry(entries, 1, 0xA2);
    const ORVIK_TRACK_STRUCTURE* track = Entry(entries, 1, 1);
    ASSERT_TRUE(first && last && leadOut && track);
    EXPECT_EQ(first->Toc.PMin, 1);
    // The disc information names track 2 as the last one, but the layout counts only the tracks it
    // kept.
    EXPECT_EQ(last->Toc.PMin, 1);
    // The track's 2295104 sectors plus the 150 frames before LBA 0.
    EXPECT_EQ(OrvikEntryFrames(leadOut->Toc), 2295254u);
    EXPECT_EQ(leadOut->Toc.AdrControl, 0x14);
    EXPECT_EQ(OrvikEntryFrames(track->Toc), 150u);
    EXPECT_EQ(track->Toc.Length, 2295104u);
    EXPECT_EQ(track->Toc.Mode, TVX_TRACK_MODE1);
    EXPECT_EQ(track->Pregap, 150u);
    std::uint8_t sector[2048];
    // The byte position is about 4.7 billion and does not fit in 32 bits, so the product is made
    // in 64 bits.
    ASSERT_EQ(image.Seek(2295103LL * 2048, 0), 0);
    ASSERT_EQ(image.Read(sector, sizeof sector), sizeof sector) << "the last sector";
    EXPECT_TRUE(Bytes(sector, sector + 2048) == SimulatedDrive::UserData(2295103));
}

// A track whose reported size runs past the disc's capacity: the track and its session's
// lead-out end with the disc, so no lead-out points past the sectors there are.
TEST_F(SimulatedDriveImages, AnOversizedDvdTrackEndsWithTheDisc) {
    Dvd(1000, 1, {TrackInfo(1, 1, 0, 5000, 1), TrackInfo(1, 1, 0, 5000, 1)});
    OrvikRawCDImageFile image;
    ASSERT_TRUE(image.OpenDevice(dev, 65536));
    const auto entries = EntriesOf(image);
    const ORVIK_TRACK_STRUCTURE* leadOut = Entry(entries, 1, 0xA2);
    const ORVIK_TRACK_STRUCTURE* track = Entry(entries, 1, 1);
    ASSERT_TRUE(leadOut && track);
    // The disc's 1000 sectors plus 150 frames. The reported size of 5000 would have given 5150.
    EXPECT_EQ(OrvikEntryFrames(leadOut->Toc), 1150u);
    EXPECT_EQ(track->Toc.Length, 1000u);
}

TEST_F(SimulatedDriveImages, TwoSessionsGetTheirPregapsAndUnreportedModesComeFromMode1) {
    // Session 1: LBA 0 (10000 sectors) and LBA 10152; session 2 at 30000. Data modes are
    // not reported and the drive cannot read raw sectors: mode 1.
    const Bytes t1 = TrackInfo(1, 1, 0, 10000, 15);
    const Bytes t2 = TrackInfo(2, 1, 10152, 5000, 15);
    const Bytes t3 = TrackInfo(3, 2, 30000, 1000, 15);
    // The three replies are queued twice, for the listing pass and then the describing pass.
    Dvd(31000, 3, {t1, t2, t3, t1, t2, t3});
    OrvikRawCDImageFile image;
    ASSERT_TRUE(image.OpenDevice(dev, 65536));
    const auto entries = EntriesOf(image);
    // Three lead-in entries for each of the two sessions, plus three tracks.
    ASSERT_EQ(entries.size(), 9u);
    // Track 1 ends at 10000 and track 2 starts at 10152. Of those 152 sectors, 150 are expected as
    // the pregap.
    EXPECT_EQ(Entry(entries, 1, 2)->Pregap, 150u);
    EXPECT_EQ(Entry(entries, 2, 3)->Pregap, 150u) << "a session's first track keeps 150";
    EXPECT_EQ(Entry(entries, 1, 0xA1)->Toc.PMin, 2);
    // The session ends with its last track: 10152 + 5000 = 15152, then 150 frames are added.
    EXPECT_EQ(OrvikEntryFrames(Entry(entries, 1, 0xA2)->Toc), 15152u + 150);
    EXPECT_EQ(Entry(entries, 2, 0xA0)->Toc.PMin, 3);
    EXPECT_EQ(OrvikEntryFrames(Entry(entries, 2, 0xA2)->Toc), 31000u + 150);
    for (std::uint8_t t = 1; t <= 3; ++t)
        EXPECT_EQ(Entry(entries, t == 3 ? 2 : 1, t)->Toc.Mode, TVX_TRACK_MODE1) << int{t};
}

TEST_F(SimulatedDriveImages, RefusedLayouts) {
    struct Case {
        const char* name;
        std::vector<Bytes> replies;
        bool medium;
        bool refuseTrackInfo;
    };
    const Case cases[] = {
        {"no disc", {TrackInfo(1, 1, 0, 1000, 1)}, false, false},
        {"track information refused", {}, true, true},
        {"only a blank track: the session has no tracks", {TrackInfo(1, 1, 0, 0, 15, true)}, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old drive is destroyed before its successor is built, because both use the same
        // directory and the same name.
        drive.reset();
        drive = std::make_unique<SimulatedDrive>(temp.Path(), "sr0");
        drive->medium = c.medium;
        if (c.refuseTrackInfo)
            drive->refused.insert(0x52);
        Dvd(1000, 1, c.replies);
        OrvikRawCDImageFile image;
        EXPECT_FALSE(image.OpenDevice(dev, 65536));
        EXPECT_FALSE(image.IsOpen());
        // Each round starts the device layer through Dvd, so it is shut down here before the next
        // round replaces the drive.
        cdcShutdown();
    }
}

// A CD drive: the layout of a two-session full table of contents. A track's length never
// runs past the next track, its session's lead-out or the disc, whether the drive reports
// no size or too large a size; a data track's unreported mode comes from its first sector.
TEST_F(SimulatedDriveImages, CdTrackLengthsStayWithinTheirSessionAndModesComeFromTheSector) {
    drive->blocks = 1000;
    drive->fullToc = TwoSessionFullToc(1000);
    Start();
    const char* cases[] = {"no track sizes", "oversized tracks"};
    for (const char* name : cases) {
        SCOPED_TRACE(name);
        // Replies left over from the previous round would otherwise answer this round's commands.
        drive->scripts.clear();
        drive->always.clear();
        // Compares pointers, not text. That works because name is copied straight from the array.
        if (name == cases[0])
            drive->refused.insert(0x52);
        else
            drive->always[0x52] = Reply(TrackInfo(1, 1, 0, 100000, 15));
        // Byte 15 of a raw sector is its mode, after 12 sync bytes and 3 address bytes. Only one
        // altered sector is queued, so track 1 becomes mode 2 while track 3 reads the drive's
        // ordinary sector and stays mode 1.
        Bytes mode2 = SimulatedDrive::RawSector(0);
        mode2[15] = 2;
        drive->scripts[0xBE].push_back(Reply(mode2)); // track 1's first sector
        OrvikRawCDImageFile image;
        ASSERT_TRUE(image.OpenDevice(dev, 65536));
        const auto entries = EntriesOf(image);
        ASSERT_EQ(entries.size(), 9u) << "the multi-session pointer left out";
        struct Expected {
            std::uint8_t session, point, mode;
            std::uint32_t length, pregap;
        } tracks[] = {
            {1, 1, TVX_TRACK_MODE2, 300, 150},
            {1, 2, TVX_TRACK_AUDIO, 150, 0},
            {2, 3, TVX_TRACK_MODE1, 400, 150},
        };
        for (const Expected& t : tracks) {
            SCOPED_TRACE(int{t.point});
            const ORVIK_TRACK_STRUCTURE* e = Entry(entries, t.session, t.point);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->Toc.Mode, t.mode);
            EXPECT_EQ(e->Toc.Length, t.length);
            EXPECT_EQ(e->Pregap, t.pregap);
            // A track's offset is its LBA times the raw sector size, whatever size the drive
            // reported. The ull suffix makes the product 64 bits wide.
            EXPECT_EQ(e->Toc.FileOffset, (OrvikEntryFrames(e->Toc) - 150) * 2352ull);
        }
        image.Close();
        // Lets the second round's standing track reply through, since the first round refused that
        // command.
        drive->refused.clear();
    }
}

// A drive takes whole sectors, so a write that covers part of one must first read it and keep the
// bytes around the new data. A write made of whole sectors has nothing to keep.
TEST_F(SimulatedDriveImages, PartialSectorsAreWrittenByReadModifyWrite) {
    drive->randomWritable = true;
    const Bytes t1 = TrackInfo(1, 1, 0, 1000, 1);
    Dvd(1000, 1, {t1, t1}, 0x1A); // DVD+RW
    OrvikRawCDImageFile image;
    ASSERT_TRUE(image.OpenDevice(dev, 65536));
    ASSERT_NE(image.RawCD, nullptr);
    Bytes data(3000 + 2 * 2048);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // 3000 bytes at 1000: the end of sector 0 and the start of sector 1.
    ASSERT_EQ(image.Seek(1000, 0), 0);
    ASSERT_EQ(image.Write(data.data(), 3000), 3000u);
    // written is looked up by sector address, so its size tells that no sector besides 0 and 1 was
    // touched.
    ASSERT_EQ(drive->written.size(), 2u);
    // The expected sectors start from the drive's own content. Sector 0 keeps its first 1000 bytes
    // and takes 1048 new ones. Sector 1 takes the remaining 1952 and keeps its last 96.
    Bytes s0 = SimulatedDrive::UserData(0);
    std::memcpy(s0.data() + 1000, data.data(), 1048);
    Bytes s1 = SimulatedDrive::UserData(1);
    std::memcpy(s1.data(), data.data() + 1048, 1952);
    EXPECT_TRUE(drive->written[0] == s0);
    EXPECT_TRUE(drive->written[1] == s1);
    // Whole sectors go as they are.
    drive->written.clear();
    ASSERT_EQ(image.Seek(10 * 2048, 0), 0);
    ASSERT_EQ(image.Write(data.data(), 2 * 2048), 2u * 2048);
    EXPECT_TRUE(drive->written[10] == Bytes(data.begin(), data.begin() + 2048));
    EXPECT_TRUE(drive->written[11] == Bytes(data.begin() + 2048, data.begin() + 4096));
    EXPECT_EQ(image.Write(data.data(), 0), 0u);
}

} // namespace
} // namespace capture_test
