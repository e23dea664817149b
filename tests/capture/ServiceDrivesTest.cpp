// The device layer, its command set and the raw disc reader on the tvxbus service's own
// drives, with images mounted: a genisoimage ISO (CD-sized, and stretched to DVD size), a
// mixed-mode disc and a two-session disc mounted as layouts over raw data files.
#include "disccore/CdSector.h"
#include "CdcCommands.h"
#include "Ecma130Check.h"
#include "LayoutBuilder.h"
#include "OrvikRAWCD.h"
#include "Qvcdapi.h"
#include "ServiceFixture.h"
#include "SimFixture.h"
#include "TestImages.h"
#include "disccore/TvxControl.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace capture_test {
namespace {

using orvik::test::ServiceProcess;

// The trailing space belongs to the name. The list adds " (G:)" after it, so the full name has two
// spaces before the bracket.
constexpr const char* kVirtualName = "OrvikISOVirtual DVD-ROM ";

// A file that cannot be opened gives an empty result, not an error.
Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets its own service process and talks to it in two ways: the control calls create,
// letter and mount virtual drives, and the cdc layer then opens those drives as a capture program
// would. The usual order is Drives, then a mount, then DeviceAt, which starts the layer, and then
// the commands or the reader. What comes back is compared with the bytes of the image file.
class ServiceDrives : public ::testing::Test {
protected:
    // When one of these assertions fails, the test body is skipped but TearDown still runs, so its
    // calls must cope with a reader that was never opened and a layer that was never started.
    void SetUp() override {
        ASSERT_TRUE(service.Start()) << service.LogText();
        ASSERT_TRUE(VcdOpenControl());
    }
    // Takes things down in the reverse order of their use: the reader holds a drive of the layer,
    // and the layer holds drives that belong to the service.
    void TearDown() override {
        reader.Close();
        cdcShutdown();
        VcdCloseControl();
    }

    // count drives, each with a letter; their ids in order.
    std::vector<std::uint32_t> Drives(unsigned count) {
        unsigned n = count;
        EXPECT_TRUE(VcdSetDriveCount(n));
        _Array<unsigned int> ids;
        std::vector<std::uint32_t> out;
        // Drives may get their letters some time after the count is set, so this polls up to 1000
        // times with 10 ms pauses, about ten seconds. The list is rebuilt on each round, otherwise
        // a drive seen twice would count twice.
        for (int i = 0; i < 1000 && out.size() != count; ++i) {
            out.clear();
            if (VcdListDrives(ids))
                for (std::size_t k = 0; k < ids.Count(); ++k)
                    if (Letter(ids[k]) != 0)
                        out.push_back(ids[k]);
            if (out.size() != count)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A function that returns a value cannot use ASSERT, so a shortfall is recorded here and
        // the short list is still returned. A test that indexes the result relies on the count
        // having been reached.
        EXPECT_EQ(out.size(), count) << "drives with letters";
        return out;
    }
    // Returns 0 both for a drive without a letter and for a failed query, and Drives treats the
    // two alike: not ready yet.
    static char Letter(std::uint32_t id) {
        // The first word tells the query how large the buffer is; the other words start as zero.
        std::uint32_t info[kVcdReplyBufferSize / 4] = {kVcdReplyBufferSize};
        if (!VcdQueryDrive(id, info))
            return 0;
        return static_cast<char>(reinterpret_cast<const TVX_DRIVE_INFO*>(info)->DriveLetter);
    }
    static void SetLetter(std::uint32_t id, char letter) {
        std::uint32_t info[kVcdReplyBufferSize / 4] = {kVcdReplyBufferSize};
        // The whole record is fetched first and sent back with one byte changed, so the drive's
        // other settings keep their values.
        ASSERT_TRUE(VcdQueryDrive(id, info));
        reinterpret_cast<TVX_DRIVE_INFO*>(info)->DriveLetter = static_cast<std::uint8_t>(letter);
        ASSERT_TRUE(VcdSetDriveLetter(id, info));
    }
    void MountLayout(std::uint32_t id, const layout_test::LayoutBuilder& layout) {
        // Layouts go straight to the bus device as a request, because the test supplies the table
        // of contents itself instead of having an image file parsed.
        HANDLE control = CreateFileA("\\\\.\\tvxbus", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control, INVALID_HANDLE_VALUE);
        Bytes request = layout.MountRequest(id);
        DWORD returned = 0;
        // EXPECT and not ASSERT: an early return here would leave the control handle open. The
        // byte count must be passed even though it is not used, since DeviceIoControl requires it
        // when there is no OVERLAPPED.
        EXPECT_TRUE(DeviceIoControl(control, IOCTL_TVX_MOUNT, request.data(),
                                    static_cast<DWORD>(request.size()), nullptr, 0, &returned,
                                    nullptr));
        CloseHandle(control);
    }
    // Starts the layer; the record of the drive with that letter.
    _CDC_HANDLE1* DeviceAt(char letter) {
        // Called after mounting in these tests. The reference taken here is given up by
        // cdcShutdown in TearDown, and the returned record is usable only while the layer holds
        // its drives.
        cdcStartup();
        _Array<_CDC_CDROM_INFO> list;
        EXPECT_TRUE(cdcCopyDeviceList(list));
        for (std::size_t i = 0; i < list.Count(); ++i)
            if (cdcDevicePath(list[i].Handle) == std::string{letter, ':'})
                return list[i].Handle;
        ADD_FAILURE() << "no drive " << letter;
        return nullptr;
    }
    std::string Iso(const std::string& name) {
        const std::string path = temp.Path() + "/" + name;
        EXPECT_TRUE(orvik::test::MakeIsoImage(path, "CAPTURE", false));
        return path;
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = temp.Path() + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller can mount the file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    Bytes ReadAll() {
        Bytes all(reader.Size);
        EXPECT_EQ(reader.Seek(0, kSeekStart), 0);
        std::size_t done = 0;
        while (done < all.size()) {
            // 100000 bytes are 42 raw sectors and 1216 bytes, so reads keep ending inside sectors.
            // The last request may exceed what is left of the buffer; it stays in bounds because
            // the buffer has the stream's size and the reader cuts at the end.
            const std::uint32_t chunk = 100000;
            const std::uint32_t n = reader.Read(all.data() + done, 1, chunk);
            // Stops the loop if the reader gives nothing before the end. The resize below then
            // makes the missing bytes show up in the caller's size check.
            if (n == 0)
                break;
            done += n;
        }
        all.resize(done);
        return all;
    }

    // Members are destroyed in reverse order, so the directory object outlives the service that
    // has images from it mounted.
    TempDir temp;
    ServiceProcess service{orvik::test::TvxbusBinary()};
    OrvikRAWCD reader;
};

// Raw mode 1 sectors over a pattern, and audio samples.
Bytes Mode1Sectors(std::uint32_t first, std::uint32_t count) {
    Bytes b(std::size_t(count) * 2352, 0);
    // The pattern depends on the index in this run, the header on first + i. Two runs with
    // different first sectors therefore share their user data and differ in their addresses.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* s = b.data() + std::size_t(i) * 2352;
        for (int k = 0; k < 2048; ++k)
            s[16 + k] = static_cast<std::uint8_t>(i * 13 + k);
        // Has to follow the pattern, because the sector's check codes are computed over the user
        // data.
        CdFinishMode1Sector(s, first + i);
    }
    return b;
}

Bytes Audio(std::uint32_t count) {
    Bytes b(std::size_t(count) * 2352);
    // The fixed seed gives the same samples on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// The descriptor of a full table of contents reply with that session and point.
const std::uint8_t* FullTocEntry(const _bufferPtr<unsigned char>& reply, std::uint8_t session,
                                 std::uint8_t point) {
    if (reply.Size() < 4)
        return nullptr;
    // The reply's length field does not count its own two bytes. With four descriptors it is 46,
    // so the end is 48 = 4 + 4 * 11. Taking the smaller of this and the buffer size keeps the
    // search inside the data when the drive announces more than was fetched.
    const std::size_t end = std::min<std::size_t>(reply.Size(), 2 + (reply[0] << 8 | reply[1]));
    // Only whole 11-byte descriptors are looked at; a cut one at the end is ignored. The result
    // points into the reply and is valid only as long as the reply is.
    for (std::size_t at = 4; at + 11 <= end; at += 11)
        if (reply[at] == session && reply[at + 3] == point)
            return reply.Data() + at;
    return nullptr;
}

TEST_F(ServiceDrives, TheListNamesVirtualDrivesInLetterOrderThenTheComputersDrives) {
    const std::vector<std::uint32_t> ids = Drives(2);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(VcdMountImage(ids[1], Iso("disc.iso").c_str()));
    // The first drive moves behind the second in letter order; it holds no disc.
    SetLetter(ids[0], 'G');
    const char second = Letter(ids[1]);
    // The order checked below needs the second drive's letter to come before G, so the test stops
    // here if the system gave out a later one.
    ASSERT_LT(second, 'G');
    // The simulated drive has to exist before cdcStartup, which is when the layer looks for
    // drives.
    SimulatedBus bus(temp.Path());
    SimulatedDrive computer(temp.Path(), "sr0");

    cdcStartup();
    _Array<_CDC_CDROM_INFO> list;
    ASSERT_TRUE(cdcCopyDeviceList(list));
    ASSERT_EQ(list.Count(), 3u);
    EXPECT_STREQ(list[0].Name, (std::string(kVirtualName) + " (" + second + ":)").c_str());
    EXPECT_STREQ(list[1].Name, (std::string(kVirtualName) + " (G:)").c_str());
    EXPECT_STREQ(list[2].Name, ("SIMULATE Optical Drive (" + computer.Path() + ")").c_str());
    EXPECT_EQ(list[0].MaxTransfer, 65536u);
}

TEST_F(ServiceDrives, AcquireTwiceReleaseOnceKeepsTheDrivesOpen) {
    ASSERT_EQ(Drives(2).size(), 2u);
    // Descriptors are counted on both sides, before the layer opens anything, so a drive left open
    // shows in this process or in the service.
    const int serviceIdle = service.OpenDescriptors();
    const int ownIdle = OpenDescriptors();
    cdcStartup();
    const int serviceOpen = service.OpenDescriptors();
    const int ownOpen = OpenDescriptors();
    EXPECT_GT(serviceOpen, serviceIdle);
    EXPECT_GT(ownOpen, ownIdle);
    // The count of holders goes from 1 to 2 and back to 1, so the drives must stay open. The later
    // single release is the one that closes them and empties the list.
    cdcAcquireDevices();
    cdcReleaseDevices();
    _Array<_CDC_CDROM_INFO> list;
    ASSERT_TRUE(cdcCopyDeviceList(list));
    EXPECT_EQ(list.Count(), 2u);
    // Nine is neither of the two possible answers, so a call that returns true without storing one
    // is noticed.
    std::uint8_t ready = 9;
    EXPECT_TRUE(cdcTestUnitReady(list[0].Handle, ready)) << "still open";
    EXPECT_EQ(service.OpenDescriptors(), serviceOpen);
    cdcReleaseDevices();
    ASSERT_TRUE(cdcCopyDeviceList(list));
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(OpenDescriptors(), ownIdle);
    // Our own descriptors are gone as soon as the release returns, but the service notices the
    // closed connections in its own time. It gets up to 200 * 10 ms, two seconds.
    for (int i = 0; i < 200 && service.OpenDescriptors() != serviceIdle; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service.OpenDescriptors(), serviceIdle);
}

TEST_F(ServiceDrives, CommandsOnAnIsoAnswerWhatTheImageHolds) {
    const std::vector<std::uint32_t> ids = Drives(2);
    const std::string iso = Iso("disc.iso");
    const Bytes image = FileBytes(iso);
    const std::uint32_t sectors = static_cast<std::uint32_t>(image.size() / 2048);
    ASSERT_TRUE(VcdMountImage(ids[0], iso.c_str()));
    _CDC_HANDLE1* dev = DeviceAt(Letter(ids[0]));
    ASSERT_NE(dev, nullptr);

    std::uint8_t ready = 9;
    ASSERT_TRUE(cdcTestUnitReady(dev, ready));
    EXPECT_EQ(ready, 1);
    std::uint32_t last = 0, blockSize = 0;
    ASSERT_TRUE(cdcReadCapacity(dev, last, blockSize));
    EXPECT_EQ(last, sectors - 1);
    EXPECT_EQ(blockSize, 2048u);

    std::uint8_t first = 1, lastTrack = 0;
    _Array<_CDC_TOC_DESC> toc(kCdcTocGrowStep);
    ASSERT_TRUE(cdcReadToc(dev, first, lastTrack, toc));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(lastTrack, 1);
    ASSERT_EQ(toc.Count(), 1u);
    EXPECT_EQ(toc[0].Control & 4, 4);
    EXPECT_EQ(std::uint32_t{toc[0].StartAddress}, 0u);
    // The three fields are packed as decimal digits: 00:02:00 becomes 200. Address 0 lies 150
    // frames, two seconds, after the start of the disc's time.
    EXPECT_EQ(toc[0].StartMinute * 10000 + toc[0].StartSecond * 100 + toc[0].StartFrame, 200);

    _bufferPtr<unsigned char> sessions = cdcReadTocSessions(dev, 1);
    ASSERT_GE(sessions.Size(), 12u);
    EXPECT_EQ(sessions[3], 1) << "one session";
    EXPECT_EQ(sessions[6], 1) << "its first track";

    _bufferPtr<unsigned char> full = cdcReadFullToc(dev, 1);
    const std::uint8_t* a0 = FullTocEntry(full, 1, 0xA0);
    const std::uint8_t* a1 = FullTocEntry(full, 1, 0xA1);
    const std::uint8_t* a2 = FullTocEntry(full, 1, 0xA2);
    const std::uint8_t* t1 = FullTocEntry(full, 1, 1);
    ASSERT_TRUE(a0 && a1 && a2 && t1);
    // In a full table of contents, byte 8 of point A0 is the session's first track and that of A1
    // its last. For A2 and for real tracks, bytes 8 to 10 are minute, second and frame.
    EXPECT_EQ(a0[8], 1);
    EXPECT_EQ(a1[8], 1);
    const std::uint32_t leadOut = sectors + 150;
    // These fields are plain binary, so they are used without FromBcd, unlike the addresses in
    // sector headers. A minute is 60 * 75 = 4500 frames.
    EXPECT_EQ(a2[8] * 4500 + a2[9] * 75 + a2[10], leadOut);
    EXPECT_EQ(t1[8] * 4500 + t1[9] * 75 + t1[10], 150u);

    _CDC_DISC_INFO disc = {};
    ASSERT_TRUE(cdcReadDiscInfo(dev, disc));
    EXPECT_EQ(disc.Sessions, 1);
    EXPECT_EQ(disc.FirstTrack, 1);
    EXPECT_EQ(disc.LastTrackLastSession, 1);
    _CDC_TRACK_INFO track = {};
    ASSERT_TRUE(cdcReadTrackInfo(dev, 1, 1, track));
    EXPECT_EQ(track.TrackNumber, 1);
    EXPECT_EQ(track.TrackStart, 0u);
    EXPECT_EQ(track.TrackSize, sectors);

    _Array<_CDC_DEVICE_PROFILE> profiles;
    std::uint16_t current = 0;
    ASSERT_TRUE(cdcGetProfiles(dev, profiles, current));
    EXPECT_EQ(current, 0x0008) << "CD-ROM";
    EXPECT_TRUE(cdcCanReadCD(dev));
    EXPECT_TRUE(cdcHasFeature(dev, 0x10));
    EXPECT_FALSE(cdcHasFeature(dev, 0x1F)) << "DVD reading is not current for a CD";

    Bytes user(2048);
    // Sector 16 holds the first volume descriptor of an ISO 9660 image, so the comparison is not
    // between blocks of zeros.
    ASSERT_TRUE(cdcRead10(dev, 16, 1, user.data(), 2048));
    EXPECT_EQ(user, Bytes(image.begin() + 16 * 2048, image.begin() + 17 * 2048));
    Bytes raw(2 * 2352);
    ASSERT_TRUE(cdcReadCD(dev, 16, 2, raw.data(), static_cast<std::uint32_t>(raw.size())));
    EXPECT_TRUE(ecma130::SectorPasses(raw.data(), 1));
    EXPECT_EQ(Bytes(raw.begin() + 16, raw.begin() + 2064), user);

    // What the virtual drives do not do fails cleanly.
    std::uint8_t mode = 0;
    EXPECT_FALSE(cdcReadHeader(dev, 16, mode));
    _CDC_WRITE_SPEED speed = {};
    EXPECT_FALSE(cdcGetWriteSpeed(dev, speed));
    EXPECT_FALSE(cdcSetStreaming(dev, _CDC_STREAMING{}));
    EXPECT_FALSE(cdcWrite10(dev, 16, 1, user.data(), 2048));
    // The addresses run from 0 to sectors - 1, so this is the first one outside the disc.
    EXPECT_FALSE(cdcRead10(dev, sectors, 1, user.data(), 2048)) << "past the end";

    // A drive without a disc is not ready.
    _CDC_HANDLE1* empty = nullptr;
    // Two drives were created and one has the image; whichever is not that one is the empty drive.
    _Array<_CDC_CDROM_INFO> list;
    ASSERT_TRUE(cdcCopyDeviceList(list));
    for (std::size_t i = 0; i < list.Count(); ++i)
        if (list[i].Handle != dev)
            empty = list[i].Handle;
    ASSERT_NE(empty, nullptr);
    ready = 9;
    ASSERT_TRUE(cdcTestUnitReady(empty, ready));
    EXPECT_EQ(ready, 0);
    EXPECT_FALSE(cdcReadCapacity(empty, last, blockSize));
}

TEST_F(ServiceDrives, TheRawReaderGivesTheIsoAsValidRawSectors) {
    const std::vector<std::uint32_t> ids = Drives(1);
    const std::string iso = Iso("disc.iso");
    const Bytes image = FileBytes(iso);
    const std::size_t sectors = image.size() / 2048;
    ASSERT_TRUE(VcdMountImage(ids[0], iso.c_str()));
    _CDC_HANDLE1* dev = DeviceAt(Letter(ids[0]));
    ASSERT_TRUE(reader.OpenDevice(dev, kCdcDirectMaxTransfer));
    ASSERT_EQ(reader.Size, sectors * 2352) << "the last sector is part of the stream";
    const Bytes all = ReadAll();
    ASSERT_EQ(all.size(), sectors * 2352);
    for (std::size_t s = 0; s < sectors; ++s) {
        const std::uint8_t* sector = all.data() + s * 2352;
        ASSERT_TRUE(ecma130::SectorPasses(sector, 1)) << s;
        ASSERT_EQ(std::memcmp(sector + 16, image.data() + s * 2048, 2048), 0) << s;
        // The header address is in BCD and runs 150 frames ahead of the sector number. Sector 75,
        // for example, carries 00:03:00, which is frame 225.
        ASSERT_EQ(FromBcd(sector[12]) * 4500 + FromBcd(sector[13]) * 75 + FromBcd(sector[14]),
                  s + 150);
    }
    EXPECT_EQ(reader.UnreadableSectors().Count(), 0u);
}

TEST_F(ServiceDrives, ADvdSizedImageReadsAsDvdAndItsSectorsAreBuilt) {
    const std::vector<std::uint32_t> ids = Drives(1);
    const std::string iso = Iso("dvd.iso");
    // Read before the file is stretched, so only the real image is held in memory and not the
    // 819200000 bytes it grows to.
    const Bytes head = FileBytes(iso);
    constexpr std::uint32_t kSectors = 400000; // beyond any CD
    // The added part reads as zeros. The ISO structures at the front stay as they were, and the
    // size alone makes the drive report a DVD.
    std::filesystem::resize_file(iso, std::uint64_t(kSectors) * 2048);
    ASSERT_TRUE(VcdMountImage(ids[0], iso.c_str()));
    _CDC_HANDLE1* dev = DeviceAt(Letter(ids[0]));
    _Array<_CDC_DEVICE_PROFILE> profiles;
    std::uint16_t current = 0;
    ASSERT_TRUE(cdcGetProfiles(dev, profiles, current));
    EXPECT_EQ(current, 0x0010) << "DVD-ROM";
    EXPECT_FALSE(cdcCanReadCD(dev));
    EXPECT_TRUE(cdcHasFeature(dev, 0x1F));

    ASSERT_TRUE(reader.OpenDevice(dev, kCdcDirectMaxTransfer));
    EXPECT_EQ(reader.RawCapable, 0);
    EXPECT_EQ(reader.Size, std::uint64_t(kSectors) * 2352);
    Bytes sectors(3 * 2352);
    // Sectors 15 to 17 cross from the unused area at the front of the ISO into its descriptors, so
    // the built sectors carry different contents.
    ASSERT_EQ(reader.Seek(15 * 2352, kSeekStart), 0);
    ASSERT_EQ(reader.Read(sectors.data(), 2352, 3), sectors.size());
    for (int i = 0; i < 3; ++i) {
        const std::uint8_t* s = sectors.data() + i * 2352;
        EXPECT_TRUE(ecma130::SectorPasses(s, 1));
        EXPECT_EQ(std::memcmp(s + 16, head.data() + (15 + i) * 2048, 2048), 0);
    }
    ASSERT_EQ(reader.Seek(-2352, kSeekEnd), 0);
    ASSERT_EQ(reader.Read(sectors.data(), 1, 3 * 2352), 2352u);
    // The last sector's frame is 399999 + 150 = 400149, or 88:55:24, which still fits the two BCD
    // digits for minutes.
    EXPECT_EQ(FromBcd(sectors[12]) * 4500 + FromBcd(sectors[13]) * 75 + FromBcd(sectors[14]),
              kSectors - 1 + 150);
    EXPECT_EQ(reader.UnreadableSectors().Count(), 0u);
}

TEST_F(ServiceDrives, AMixedModeDiscReadsAsItsRawSectors) {
    const std::vector<std::uint32_t> ids = Drives(1);
    Bytes data = Mode1Sectors(0, 40);
    const Bytes audio = Audio(30);
    data.insert(data.end(), audio.begin(), audio.end());
    layout_test::LayoutBuilder b;
    b.dataName = Write("mixed.bin", data);
    b.descriptorName = temp.Path() + "/mixed.cue";
    b.SessionHead(1, 1, 2);
    // Starts are given in disc time, 150 frames ahead of the address, and offsets in bytes of the
    // data file. Track 1 covers frames 150 to 189, track 2 takes over at 190 with its data at 40 *
    // 2352 = 94080, and the lead-out follows at 190 + 30 = 220.
    b.Track(1, 1, TVX_TRACK_MODE1, 150, 40, 0, 2352);
    b.Track(1, 2, TVX_TRACK_AUDIO, 190, 30, 40 * 2352, 2352);
    b.LeadOut(1, 220);
    MountLayout(ids[0], b);
    _CDC_HANDLE1* dev = DeviceAt(Letter(ids[0]));

    std::uint8_t first = 1, last = 0;
    _Array<_CDC_TOC_DESC> toc;
    ASSERT_TRUE(cdcReadToc(dev, first, last, toc));
    ASSERT_EQ(toc.Count(), 2u);
    EXPECT_EQ(toc[0].Control & 4, 4);
    EXPECT_EQ(toc[1].Control & 4, 0) << "audio";
    EXPECT_EQ(std::uint32_t{toc[1].StartAddress}, 40u);
    // Track 2 starts at 00:02:40, so 2 * 75 + 40 = 190; the minute is 0 and is left out of the
    // sum.
    EXPECT_EQ(toc[1].StartSecond * 75 + toc[1].StartFrame, 190);
    _bufferPtr<unsigned char> full = cdcReadFullToc(dev, 1);
    const std::uint8_t* a1 = FullTocEntry(full, 1, 0xA1);
    const std::uint8_t* a2 = FullTocEntry(full, 1, 0xA2);
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(a1[8], 2);
    EXPECT_EQ(a2[9] * 75 + a2[10], 220);

    ASSERT_TRUE(reader.OpenDevice(dev, kCdcDirectMaxTransfer));
    EXPECT_EQ(reader.RawCapable, 1);
    const Bytes all = ReadAll();
    ASSERT_EQ(all.size(), data.size());
    // The audio part is noise without sync or header. It can match only if the sectors were passed
    // through raw, not built around 2048 bytes of user data.
    EXPECT_TRUE(all == data) << "every sector as the image stores it";
    for (std::uint32_t s = 0; s < 40; ++s)
        EXPECT_TRUE(ecma130::SectorPasses(all.data() + s * 2352, 1)) << s;
    EXPECT_EQ(reader.UnreadableSectors().Count(), 0u);
}

TEST_F(ServiceDrives, ATwoSessionDiscShowsBothSessions) {
    const std::vector<std::uint32_t> ids = Drives(1);
    Bytes data = Mode1Sectors(0, 20);
    // The headers must carry the place on the disc, address 50, although these sectors come right
    // after the first 20 in the data file.
    const Bytes second = Mode1Sectors(50, 20);
    data.insert(data.end(), second.begin(), second.end());
    layout_test::LayoutBuilder b;
    b.dataName = Write("two.bin", data);
    b.descriptorName = temp.Path() + "/two.nrg";
    b.SessionHead(1, 1, 1);
    b.Track(1, 1, TVX_TRACK_MODE1, 150, 20, 0, 2352);
    b.LeadOut(1, 170);
    b.SessionHead(2, 2, 2);
    // Frame 200 is address 50. The first session ends at frame 170, so addresses 20 to 49 belong
    // to no track and have no bytes in the file.
    b.Track(2, 2, TVX_TRACK_MODE1, 200, 20, 20 * 2352, 2352);
    b.LeadOut(2, 220);
    MountLayout(ids[0], b);
    _CDC_HANDLE1* dev = DeviceAt(Letter(ids[0]));

    std::uint8_t first = 1, last = 0;
    _Array<_CDC_TOC_DESC> toc;
    ASSERT_TRUE(cdcReadToc(dev, first, last, toc));
    EXPECT_EQ(last, 2);
    ASSERT_EQ(toc.Count(), 2u);
    EXPECT_EQ(std::uint32_t{toc[1].StartAddress}, 50u);
    _bufferPtr<unsigned char> sessions = cdcReadTocSessions(dev, 1);
    ASSERT_GE(sessions.Size(), 12u);
    EXPECT_EQ(sessions[2], 1);
    EXPECT_EQ(sessions[3], 2) << "last session";
    EXPECT_EQ(sessions[6], 2) << "its first track";
    // The start of the last session's first track, stored with the high byte first.
    EXPECT_EQ((sessions[8] << 24 | sessions[9] << 16 | sessions[10] << 8 | sessions[11]), 50);
    _bufferPtr<unsigned char> full = cdcReadFullToc(dev, 1);
    ASSERT_TRUE(FullTocEntry(full, 1, 1) && FullTocEntry(full, 2, 2));
    EXPECT_EQ(FullTocEntry(full, 2, 0xA0)[8], 2);
    _CDC_DISC_INFO disc = {};
    ASSERT_TRUE(cdcReadDiscInfo(dev, disc));
    EXPECT_EQ(disc.Sessions, 2);
    EXPECT_EQ(disc.FirstTrackLastSession, 2);
    std::uint32_t lastBlock = 0, blockSize = 0;
    ASSERT_TRUE(cdcReadCapacity(dev, lastBlock, blockSize));
    // The second lead-out is at frame 220, address 70, so the last block is 69. The capacity spans
    // the gap as well.
    EXPECT_EQ(lastBlock, 69u);

    // Between the sessions there is nothing to read: those sectors are listed.
    ASSERT_TRUE(reader.OpenDevice(dev, kCdcDirectMaxTransfer));
    const Bytes all = ReadAll();
    ASSERT_EQ(all.size(), 70u * 2352);
    EXPECT_TRUE(std::equal(all.begin() + 50 * 2352, all.end(), second.begin()));
    // The gap from 20 to 49 is 30 sectors. They still take up room in the stream, which keeps the
    // second session at offset 50 * 2352.
    ASSERT_EQ(reader.UnreadableSectors().Count(), 30u);
    EXPECT_EQ(reader.UnreadableSectors()[0], 20u);
}

TEST_F(ServiceDrives, ADriveThatGoesAwayFailsItsCommandsWithoutHanging) {
    const std::vector<std::uint32_t> ids = Drives(1);
    ASSERT_TRUE(VcdMountImage(ids[0], Iso("disc.iso").c_str()));
    _CDC_HANDLE1* dev = DeviceAt(Letter(ids[0]));
    ASSERT_TRUE(reader.OpenDevice(dev, kCdcDirectMaxTransfer));
    Bytes sectors(4 * 2352);
    // This moves the position to sector 2. Each later read goes on from there even when the disc
    // or drive is gone, so the listed sectors are always new ones.
    ASSERT_EQ(reader.Read(sectors.data(), 2352, 2), 2 * 2352u);

    ASSERT_TRUE(VcdUnmount(ids[0]));
    // The reader still uses the size it found when it opened, and hands out full sectors in place
    // of those it cannot read.
    EXPECT_EQ(reader.Read(sectors.data(), 2352, 2), 2 * 2352u);
    EXPECT_EQ(reader.UnreadableSectors().Count(), 2u) << "the disc went away";
    std::uint8_t ready = 9;
    ASSERT_TRUE(cdcTestUnitReady(dev, ready));
    EXPECT_EQ(ready, 0);

    unsigned none = 0;
    ASSERT_TRUE(VcdSetDriveCount(none));
    // A removed drive is never ready: its commands fail or say NOT READY.
    ready = 9;
    // Two outcomes are accepted, as the layer still has the removed drive open: the command may
    // fail, or it may succeed and report not ready.
    const bool answered = cdcTestUnitReady(dev, ready);
    EXPECT_TRUE(!answered || ready == 0) << int(ready);
    EXPECT_EQ(reader.Read(sectors.data(), 2352, 2), 2 * 2352u);

    // The control connection is closed before the service is stopped. TearDown closes it once
    // more, so a second close has to be harmless.
    VcdCloseControl();
    EXPECT_EQ(service.Stop(), 0);
    // The limit covers one command and one read of two sectors, both sent after the service has
    // ended. A wait for a reply that cannot come would exceed it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cdcTestUnitReady(dev, ready)) << "the service went away";
    EXPECT_EQ(reader.Read(sectors.data(), 2352, 2), 2 * 2352u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Two sectors for each of three stages: disc unmounted, drive removed and service stopped.
    // Together they are sectors 2 to 7.
    EXPECT_EQ(reader.UnreadableSectors().Count(), 6u);
}

} // namespace
} // namespace capture_test
