// The layout reader on layouts built here, over data files written here: opening and its
// refusals, READ CD per track (stored and built parts), READ TOC, capacity, disc and track
// information.
#include "Ecma130Check.h"
#include "LayoutBuilder.h"

#include "core/Core.h"
#include "kernel/KernelHost.h"
#include "readers/LayoutReader.h"
#include "readers/ReaderKinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using layout_test::Bytes;
using layout_test::LayoutBuilder;

// Layout entries give absolute frames while reads take LBAs that count from 00:02:00, so a track
// at kStart + n starts at LBA n throughout these tests.
constexpr std::uint32_t kStart = 150; // 00:02:00

// Each test describes a disc in a LayoutBuilder, turns it into the one `reader` with Open and
// reads it through the helpers below. A test that opens a second reader must first destroy the
// current one and clear the member, because Open overwrites the pointer.
class LayoutReaderTest : public ::testing::Test {
protected:
    // The directory has to exist before the host starts, since it is handed over as the host's
    // state directory.
    void SetUp() override {
        char pattern[] = "/tmp/orvik-layout-XXXXXX";
        // mkdtemp replaces the X letters in place, so the pattern must be a writable array and not
        // a string literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::string error;
        orvik::kernel::KernelConfig config;
        config.stateDir = dir;
        ASSERT_EQ(host.Start(config, &error), STATUS_SUCCESS) << error;
    }
    void TearDown() override {
        // The reader goes before the pool check and the host after it. The pointer is null here
        // when a test has already destroyed its own reader.
        DestroyReader(reader);
        reader = nullptr;
        // Blocks left under this pool tag fail the very test that leaked them, refused opens
        // included.
        EXPECT_EQ(host.PoolInUse("tvxb").blocks, 0u);
        host.Stop();
        std::filesystem::remove_all(dir);
    }

    // The file name is fixed, so a second call in one test replaces the first file. A test that
    // needs two data files writes the other one itself.
    std::string WriteData(const Bytes& bytes) {
        std::string path = dir + "/data.bin";
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before a reader can open it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Fills in a default descriptor name in the caller's builder, not in a copy, so that the test
    // can compare the reader's image name with it afterwards. The ASSERT ends only this helper;
    // the calling test goes on.
    void Open(LayoutBuilder& b) {
        if (b.descriptorName.empty())
            b.descriptorName = dir + "/disc.cue";
        // These bytes are gone when Open returns, so the tests that follow also depend on the
        // reader not needing them after opening.
        Bytes layout = b.Layout();
        reader = OpenLayoutImage(reinterpret_cast<const TVX_DISC_LAYOUT*>(layout.data()));
        ASSERT_NE(reader, nullptr);
    }

    // Outcome of one read: `sectors` is the count the reader reported and `data` is cut to the
    // byte count it reported. The two are kept apart because they can disagree, as after a short
    // read.
    struct Read {
        int rc;
        ULONG sectors;
        Bytes data;
    };
    // The default room of 1 MiB holds 445 raw sectors, more than any test here asks for; a smaller
    // room tests how a read is cut. Since the buffer is resized to the reported byte count, a
    // check on data.size() is a check on that count.
    Read ReadCd(ULONG type, ULONG flags, ULONG lba, ULONG count, ULONG room = 1 << 20) {
        Read r{};
        r.data.resize(room);
        ULONG bytes = 0;
        r.rc = reader->ReadCd(reader, type, flags, lba, count, r.data.data(), room, &r.sectors,
                              &bytes);
        r.data.resize(bytes);
        return r;
    }
    // Returns the reply cut to its reported length. The result code is handed out only if asked
    // for, so a caller that leaves `rc` null sees a refusal only through the bytes.
    Bytes Toc(BOOLEAN msf, ULONG start, ULONG format, int* rc = nullptr) {
        Bytes out(2048);
        ULONG n = 0;
        int result = reader->ReadToc(reader, msf, start, format, out.data(), 2048, &n);
        if (rc)
            *rc = result;
        out.resize(n);
        return out;
    }

    std::string dir;
    orvik::kernel::KernelHost host;
    PTVX_IMAGE_READER reader = nullptr;
};

// The same seed gives the same bytes on every run, so a failure can be repeated. Different seeds
// within a test make data taken from the wrong track or file show up.
Bytes Pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// One mode 1 track of `sectors` 2048-byte sectors at 00:02:00 and its lead-out.
LayoutBuilder Mode1Disc(const std::string& data, std::uint32_t sectors) {
    LayoutBuilder b;
    b.dataName = data;
    // The arguments are the session, its first track and its last track.
    b.SessionHead(1, 1, 1);
    // After the type come the start frame, the sector count, the offset in the data file and the
    // stored bytes per sector. The lead-out below starts at the frame right after the last sector.
    b.Track(1, 1, TVX_TRACK_MODE1, kStart, sectors, 0, 2048);
    b.LeadOut(1, kStart + sectors);
    return b;
}

// Asks for all parts of a sector, 2352 bytes in total. A mode 1 sector has no subheader, so that
// flag adds nothing there: 12 sync + 4 header + 2048 user + 288 EDC/ECC bytes.
constexpr ULONG kRawFlags =
    TVX_CD_SYNC | TVX_CD_HEADER | TVX_CD_SUBHEADER | TVX_CD_USER_DATA | TVX_CD_EDC_ECC;

// Only user data is stored here, so the sync, header and error codes in the replies have to be
// made by the reader.
TEST_F(LayoutReaderTest, Mode1TrackOf2048ByteSectorsGivesCompleteRawSectors) {
    Bytes data = Pattern(20 * 2048, 1);
    LayoutBuilder b = Mode1Disc(WriteData(data), 20);
    Open(b);
    EXPECT_EQ(reader->Kind, TvxReaderLayout);
    EXPECT_STREQ(LayoutReaderImageName(reader), b.descriptorName.c_str());

    Read r = ReadCd(TVX_SECTOR_MODE1, kRawFlags, 15, 3);
    ASSERT_EQ(r.rc, TvxReaderOk);
    ASSERT_EQ(r.sectors, 3u);
    ASSERT_EQ(r.data.size(), 3u * 2352);
    for (int k = 0; k < 3; k++) {
        const std::uint8_t* s = r.data.data() + k * 2352;
        EXPECT_TRUE(ecma130::SectorPasses(s, 1)) << "sector " << 15 + k;
        // User data follows 12 sync and 4 header bytes. Sector 15 must carry its stored bytes too:
        // a layout read does not blank what lies below sector 16.
        EXPECT_EQ(0, std::memcmp(s + 16, data.data() + (15 + k) * 2048, 2048));
    }
    // LBA 16 lies at 00:02:16 (BCD in the header).
    const std::uint8_t* s16 = r.data.data() + 2352;
    EXPECT_EQ(s16[12], 0x00);
    EXPECT_EQ(s16[13], 0x02);
    EXPECT_EQ(s16[14], 0x16);
    EXPECT_EQ(s16[15], 0x01);

    // User data with EDC/ECC: 2048 + 288 bytes per sector, the same as the raw tail.
    Read ue = ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA | TVX_CD_EDC_ECC, 15, 1);
    ASSERT_EQ(ue.rc, TvxReaderOk);
    ASSERT_EQ(ue.data.size(), 2336u);
    // The tail starts at offset 16, so this also shows that asking for fewer parts packs them
    // without a hole.
    EXPECT_EQ(0, std::memcmp(ue.data.data(), r.data.data() + 16, 2336));

    // Raw parts that are not stored and cannot be read straight: user data only works.
    Read u = ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 0, 20);
    ASSERT_EQ(u.rc, TvxReaderOk);
    EXPECT_EQ(u.data, data);

    // READ CAPACITY: lead-out frames - 150 - 1.
    std::uint8_t cap[8];
    ASSERT_EQ(reader->ReadCapacity(reader, cap, 8), TvxReaderOk);
    // The reply holds the last address, not the number of sectors: the lead-out is at frame 170,
    // and 170 - 150 - 1 = 19.
    EXPECT_EQ(LoadBe32(cap), 19u);
    EXPECT_EQ(LoadBe32(cap + 4), 2048u);
    // A capacity buffer that is one byte short is refused, whereas ReadToc cuts its reply to the
    // room given.
    EXPECT_EQ(reader->ReadCapacity(reader, cap, 7), TvxReaderBufferTooSmall);
}

TEST_F(LayoutReaderTest, RawTrackReturnsStoredBytesUnchanged) {
    // Stored raw sectors of random content whose header says mode 1: nothing is rebuilt.
    Bytes data = Pattern(6 * 2352, 2);
    // Byte 15 is the mode byte of the header. The sync and address stay random, so a reader that
    // rebuilt them would return other bytes than the file's.
    for (int k = 0; k < 6; k++)
        data[k * 2352 + 15] = 1;
    LayoutBuilder b;
    b.dataName = WriteData(data);
    // There is no session head in this layout: track and lead-out entries alone are enough to open
    // it.
    b.Track(1, 1, TVX_TRACK_MODE1, kStart, 6, 0, 2352);
    b.LeadOut(1, kStart + 6);
    Open(b);
    Read r = ReadCd(TVX_SECTOR_ANY, kRawFlags, 0, 6);
    ASSERT_EQ(r.rc, TvxReaderOk);
    EXPECT_EQ(r.data, data);
}

TEST_F(LayoutReaderTest, TrackWithSubchannelSkipsTheSubchannelBytes) {
    // 2352 bytes of sector and 96 bytes of subchannel.
    const std::uint32_t stride = 2448;
    // The 100 bytes in front give the track a file offset that is no multiple of the stride, so
    // LBA n must be looked up at 100 + n * 2448.
    Bytes data = Pattern(100 + 5 * stride, 3);
    for (int k = 0; k < 5; k++)
        data[100 + k * stride + 15] = 1;
    LayoutBuilder b;
    b.dataName = WriteData(data);
    b.Track(1, 1, TVX_TRACK_MODE1, kStart, 5, 100, stride);
    b.LeadOut(1, kStart + 5);
    Open(b);
    // Starting at LBA 1 makes the stride count twice: once to find the first sector, at 100 + 2448
    // = 2548, and again between sectors.
    Read r = ReadCd(TVX_SECTOR_MODE1, kRawFlags, 1, 4);
    ASSERT_EQ(r.rc, TvxReaderOk);
    ASSERT_EQ(r.data.size(), 4u * 2352);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(0,
                  std::memcmp(r.data.data() + k * 2352, data.data() + 100 + (1 + k) * stride, 2352))
            << k;
}

TEST_F(LayoutReaderTest, Mode2Form2SectorsGiveUserDataAndTheirEdcField) {
    // Track 1: raw mode 2 sectors, form 2 in the stored subheader; track 2: mode 2 stored
    // as 2336 bytes (subheader stored, header built); track 3: 2324 bytes of form 2 user
    // data only (subheader from the template).
    Bytes t1 = Pattern(2 * 2352, 4);
    for (int k = 0; k < 2; k++) {
        t1[k * 2352 + 15] = 2;
        // Byte 18 is the submode byte, the third of the subheader at offset 16, and bit 0x20 in it
        // marks form 2. The form is a property of each sector here, not of the track entry.
        t1[k * 2352 + 18] = 0x20;
    }
    // A 2336-byte sector lacks sync and header and begins with its subheader, so the submode byte
    // moves from offset 18 to 2.
    Bytes t2 = Pattern(2 * 2336, 5);
    for (int k = 0; k < 2; k++)
        t2[k * 2336 + 2] = 0x20;
    Bytes t3 = Pattern(2 * 2324, 15);
    Bytes data = t1;
    data.insert(data.end(), t2.begin(), t2.end());
    data.insert(data.end(), t3.begin(), t3.end());
    LayoutBuilder b;
    b.dataName = WriteData(data);
    b.Track(1, 1, TVX_TRACK_MODE2, kStart, 2, 0, 2352);
    // The three tracks lie back to back in one file although their sector sizes differ: track 2
    // starts at 2 * 2352 = 4704 and track 3 at 4704 + 2 * 2336 = 9376.
    b.Track(1, 2, TVX_TRACK_MODE2, kStart + 2, 2, t1.size(), 2336);
    b.Track(1, 3, TVX_TRACK_MODE2, kStart + 4, 2, t1.size() + t2.size(), 2324);
    b.LeadOut(1, kStart + 6);
    Open(b);

    // Stored sectors: user data and the stored EDC field, as they are.
    Read r = ReadCd(TVX_SECTOR_MODE2_FORM2, TVX_CD_USER_DATA, 0, 2);
    ASSERT_EQ(r.rc, TvxReaderOk);
    // Form 2 user data counts as 2328 bytes in a reply: 2324 of data and the 4 of the EDC field.
    ASSERT_EQ(r.data.size(), 2u * 2328);
    for (int k = 0; k < 2; k++)
        EXPECT_EQ(0, std::memcmp(r.data.data() + k * 2328, t1.data() + k * 2352 + 24, 2328));

    // Built header or subheader: the sector is assembled and its EDC field is zero.
    const std::uint8_t zero[4] = {};
    // LBA 2 to 5 covers tracks 2 and 3 in one call, so two ways of storing a sector have to give
    // the same reply shape.
    Read built = ReadCd(TVX_SECTOR_MODE2_FORM2, TVX_CD_USER_DATA, 2, 4);
    ASSERT_EQ(built.rc, TvxReaderOk);
    ASSERT_EQ(built.data.size(), 4u * 2328);
    for (int k = 0; k < 4; k++) {
        // Track 2 keeps 8 subheader bytes in front of the user data; track 3 stores nothing but
        // user data.
        const std::uint8_t* user = k < 2 ? t2.data() + k * 2336 + 8 : t3.data() + (k - 2) * 2324;
        EXPECT_EQ(0, std::memcmp(built.data.data() + k * 2328, user, 2324)) << k;
        EXPECT_EQ(0, std::memcmp(built.data.data() + k * 2328 + 2324, zero, 4)) << k;
    }
    // The template subheader and the built header of LBA 4 (00:02:04, mode 2).
    Read sub = ReadCd(TVX_SECTOR_MODE2, TVX_CD_HEADER | TVX_CD_SUBHEADER, 4, 1);
    ASSERT_EQ(sub.rc, TvxReaderOk);
    // LBA 4 is frame 154, or 2 * 75 + 4. The subheader is four bytes written twice, and 0x28 in it
    // includes the form 2 bit 0x20.
    const std::uint8_t expect[12] = {0x00, 0x02, 0x04, 0x02, 0, 0, 0x28, 0, 0, 0, 0x28, 0};
    ASSERT_EQ(sub.data.size(), 12u);
    EXPECT_EQ(0, std::memcmp(sub.data.data(), expect, 12));

    // The expected type must match the sector's form.
    EXPECT_EQ(ReadCd(TVX_SECTOR_MODE2_FORM1, TVX_CD_USER_DATA, 0, 1).rc, TvxReaderBadSectorType);
    EXPECT_EQ(ReadCd(TVX_SECTOR_MODE1, TVX_CD_USER_DATA, 2, 1).rc, TvxReaderBadSectorType);
}

TEST_F(LayoutReaderTest, Mode2Form1TrackBuildsSectorsThatPassTheCheck) {
    Bytes data = Pattern(3 * 2048, 6);
    LayoutBuilder b;
    b.dataName = WriteData(data);
    b.Track(1, 1, TVX_TRACK_MODE2, kStart, 3, 0, 2048);
    b.LeadOut(1, kStart + 3);
    Open(b);
    Read r = ReadCd(TVX_SECTOR_MODE2_FORM1, kRawFlags, 0, 3);
    ASSERT_EQ(r.rc, TvxReaderOk);
    ASSERT_EQ(r.data.size(), 3u * 2352);
    for (int k = 0; k < 3; k++) {
        EXPECT_TRUE(ecma130::SectorPasses(r.data.data() + k * 2352, 2)) << k;
        // In mode 2 the 8 subheader bytes push the user data from offset 16 to 24.
        EXPECT_EQ(0, std::memcmp(r.data.data() + k * 2352 + 24, data.data() + k * 2048, 2048));
    }
    EXPECT_EQ(ReadCd(TVX_SECTOR_MODE1, kRawFlags, 0, 1).rc, TvxReaderBadSectorType);
    // The same read passes with any type allowed, so the refusal above comes from the expected
    // type alone.
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, kRawFlags, 0, 1).rc, TvxReaderOk);
}

TEST_F(LayoutReaderTest, AudioTrackAfterDataTrackReadsAcrossTheBoundary) {
    Bytes d = Pattern(10 * 2048, 7);
    Bytes a = Pattern(5 * 2352, 8);
    // Audio sectors are stored whole at 2352 bytes, behind 10 * 2048 = 20480 bytes of data sectors
    // in the same file.
    Bytes data = d;
    data.insert(data.end(), a.begin(), a.end());
    LayoutBuilder b;
    b.dataName = WriteData(data);
    b.SessionHead(1, 1, 2);
    b.Track(1, 1, TVX_TRACK_MODE1, kStart, 10, 0, 2048);
    b.Track(1, 2, TVX_TRACK_AUDIO, kStart + 10, 5, d.size(), 2352);
    b.LeadOut(1, kStart + 15);
    Open(b);

    Read r = ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 8, 4);
    ASSERT_EQ(r.rc, TvxReaderOk);
    EXPECT_EQ(r.sectors, 4u);
    // LBA 8 and 9 give 2048 bytes each, while the audio sectors 10 and 11 give 2352 each, since
    // all of an audio sector is user data. A caller cannot assume one sector size for a whole
    // reply.
    ASSERT_EQ(r.data.size(), 2u * 2048 + 2u * 2352);
    EXPECT_EQ(0, std::memcmp(r.data.data(), d.data() + 8 * 2048, 2 * 2048));
    EXPECT_EQ(0, std::memcmp(r.data.data() + 2 * 2048, a.data(), 2 * 2352));

    EXPECT_EQ(ReadCd(TVX_SECTOR_CDDA, TVX_CD_USER_DATA, 12, 2).rc, TvxReaderOk);
    // LBA 9 is data and LBA 10 is audio: one sector of the wrong kind is enough to refuse the
    // request.
    EXPECT_EQ(ReadCd(TVX_SECTOR_CDDA, TVX_CD_USER_DATA, 9, 2).rc, TvxReaderBadSectorType);
    EXPECT_EQ(ReadCd(TVX_SECTOR_MODE1, TVX_CD_USER_DATA, 11, 1).rc, TvxReaderBadSectorType);
    // Past the last track and flags that ask for nothing.
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 14, 2).rc, TvxReaderOutOfRange);
    Read none = ReadCd(TVX_SECTOR_ANY, 0, 0, 5);
    EXPECT_EQ(none.rc, TvxReaderOk);
    EXPECT_EQ(none.sectors, 0u);

    // A buffer that ends inside the third sector: two sectors and no error.
    Read cut = ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 0, 5, 2 * 2048 + 100);
    // The room is 4196 bytes. The 100 bytes left after two sectors cannot hold the third sector's
    // user data, and no fragment of it is counted.
    EXPECT_EQ(cut.rc, TvxReaderOk);
    EXPECT_EQ(cut.sectors, 2u);
    EXPECT_EQ(cut.data.size(), 2u * 2048);

    // Error field asked: 294 zero bytes after each sector.
    Read err = ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA | 0x02, 0, 1);
    // 294 is 2352 / 8, one bit for each byte of a raw sector.
    ASSERT_EQ(err.data.size(), 2048u + 294);

    // TOC: track 1 data, track 2 audio; a listing from track 2 takes the lead-out's
    // control byte from track 1 (the last track below the start).
    Bytes toc = Toc(FALSE, 0, 0);
    // The length field does not count its own two bytes: 0x1A = 26, two track numbers and three
    // entries of 8 bytes. Control 0x14 stands for data and 0x10 for audio.
    const std::uint8_t expect[] = {0x00, 0x1A, 1,    2,               // header
                                   0,    0x14, 1,    0, 0, 0, 0, 0,   // track 1 at LBA 0
                                   0,    0x10, 2,    0, 0, 0, 0, 10,  // track 2 at LBA 10
                                   0,    0x14, 0xAA, 0, 0, 0, 0, 15}; // lead-out
    EXPECT_EQ(toc, Bytes(expect, expect + sizeof(expect)));
    Bytes from2 = Toc(TRUE, 2, 0);
    // Length 0x12 = 18 now covers two entries, and the header names track 2 as the first. With MSF
    // addresses LBA 10 becomes 00:02:10 and the lead-out 00:02:15.
    const std::uint8_t expect2[] = {0x00, 0x12, 2, 2,    0,    0x10, 2, 0, 0, 0,
                                    2,    10,   0, 0x14, 0xAA, 0,    0, 0, 2, 15};
    EXPECT_EQ(from2, Bytes(expect2, expect2 + sizeof(expect2)));
    // The lead-out is listed as track 0xAA, so a start above it leaves just the 4-byte header.
    EXPECT_EQ(Toc(FALSE, 0xAB, 0).size(), 4u);

    // Track information by track number, by LBA and at the lead-out.
    std::uint8_t info[34];
    ULONG n = 0;
    // The second argument picks how the third is read: 0 takes an LBA, 1 a track number and 2 a
    // session number.
    ASSERT_EQ(reader->ReadTrackInfo(reader, 1, 2, info, 34, &n), TvxReaderOk);
    EXPECT_EQ(n, 34u);
    EXPECT_EQ(info[2], 2);
    // The low half of this byte is the track's control value: 0 for audio here and 4 for the data
    // track below.
    EXPECT_EQ(info[5], 0x00);
    EXPECT_EQ(info[6], 0x0F);
    // The start address lies at offset 8 of the reply and the track size at offset 24, both
    // big-endian.
    EXPECT_EQ(LoadBe32(info + 8), 10u);
    EXPECT_EQ(LoadBe32(info + 24), 5u);
    // LBA 9 is the last sector of track 1, the nearest address below the boundary.
    ASSERT_EQ(reader->ReadTrackInfo(reader, 0, 9, info, 34, &n), TvxReaderOk);
    EXPECT_EQ(info[2], 1);
    EXPECT_EQ(info[5], 0x04);
    // LBA 15 is the lead-out, which belongs to no track, and the layout has no track 3: both are
    // answered as not offered.
    EXPECT_EQ(reader->ReadTrackInfo(reader, 0, 15, info, 34, &n), TvxReaderNotOffered);
    EXPECT_EQ(reader->ReadTrackInfo(reader, 1, 3, info, 34, &n), TvxReaderNotOffered);
    EXPECT_EQ(reader->ReadTrackInfo(reader, 1, 2, info, 33, &n), TvxReaderBufferTooSmall);
}

TEST_F(LayoutReaderTest, TwoSessionsInTheTableOfContents) {
    Bytes data = Pattern(30 * 2048, 9);
    LayoutBuilder b;
    b.dataName = WriteData(data);
    b.SessionHead(1, 1, 1);
    b.Track(1, 1, TVX_TRACK_MODE1, kStart, 10, 0, 2048);
    b.LeadOut(1, kStart + 10);
    b.SessionHead(2, 2, 2);
    // The second session starts 6750 frames, or 90 seconds, after the first lead-out, at LBA 10 +
    // 6750 = 6760. Its data still follows directly in the file, so the gap takes no bytes there.
    b.Track(2, 2, TVX_TRACK_MODE1, kStart + 10 + 6750, 20, 10 * 2048, 2048);
    b.LeadOut(2, kStart + 10 + 6750 + 20);
    Open(b);

    Bytes s = Toc(FALSE, 0, 1);
    // The header counts sessions 1 to 2, and the single entry names the first track of the last
    // session. 0x1A68 is 6760.
    const std::uint8_t expect1[] = {0x00, 0x0A, 0x01, 0x02, 0, 0x14, 2, 0, 0, 0, 0x1A, 0x68};
    EXPECT_EQ(s, Bytes(expect1, expect1 + sizeof(expect1))); // LBA 6760

    // For format 2 the start argument is a session number, not a track number.
    Bytes full = Toc(FALSE, 2, 2);
    ASSERT_EQ(full.size(), 4u + 4 * 11);
    // Four entries of 11 bytes plus the two session numbers make 46; as in the other formats, the
    // field leaves itself out.
    EXPECT_EQ(LoadBe16(full.data()), 4u * 11 + 2);
    EXPECT_EQ(full[2], 2);
    EXPECT_EQ(full[3], 2);
    EXPECT_EQ(full[4], 2);          // session
    EXPECT_EQ(full[4 + 3], 0xA0);   // POINT of the first entry
    // The third entry starts at 4 + 2 * 11, behind the two that the session head put first.
    EXPECT_EQ(full[4 + 22 + 3], 2); // track 2
    // From session 1 on, the entries of both sessions are listed, four for each.
    EXPECT_EQ(Toc(FALSE, 1, 2).size(), 4u + 8 * 11);

    std::uint8_t disc[34];
    ULONG n = 0;
    ASSERT_EQ(reader->ReadDiscInfo(reader, disc, 34, &n), TvxReaderOk);
    EXPECT_EQ(disc[4], 2); // sessions
    EXPECT_EQ(disc[5], 2); // first track of the last session
    EXPECT_EQ(disc[6], 2);
    EXPECT_EQ(disc[8], 0x00);
    std::uint8_t info[34];
    ASSERT_EQ(reader->ReadTrackInfo(reader, 2, 2, info, 34, &n), TvxReaderOk);
    EXPECT_EQ(info[2], 2);
    EXPECT_EQ(info[3], 2);
    EXPECT_EQ(LoadBe32(info + 8), 6760u);

    int rc = 0;
    // Length 2 with no entries behind it: the request succeeds with an empty list, unlike format
    // 3, which is refused.
    EXPECT_EQ(Toc(FALSE, 0, 5, &rc), Bytes({0x00, 0x02, 0x01, 0x01}));
    (void)Toc(FALSE, 0, 3, &rc);
    EXPECT_EQ(rc, TvxReaderNotOffered);
    std::uint8_t small[6];
    ULONG got = 0;
    // The whole reply is 12 bytes. A table of contents cut to the buffer is a success, and the
    // count says how much was written.
    ASSERT_EQ(reader->ReadToc(reader, FALSE, 0, 1, small, sizeof(small), &got), TvxReaderOk);
    EXPECT_EQ(got, sizeof(small));
}

TEST_F(LayoutReaderTest, GapBetweenTracksIsNotDescribed) {
    Bytes data = Pattern(20 * 2048, 10);
    LayoutBuilder b;
    b.dataName = WriteData(data);
    b.Track(1, 1, TVX_TRACK_MODE1, kStart, 10, 0, 2048);
    // Track 1 ends at LBA 9 and this one starts at 15, so LBA 10 to 14 belong to no track. In the
    // file the two are adjacent.
    b.Track(1, 2, TVX_TRACK_MODE1, kStart + 15, 10, 10 * 2048, 2048);
    b.LeadOut(1, kStart + 25);
    Open(b);
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 12, 1).rc, TvxReaderOutOfRange);
    // The first sector of this range is readable, but the second falls in the gap, and the request
    // is refused.
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 9, 2).rc, TvxReaderOutOfRange);
    Read r = ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 15, 2);
    ASSERT_EQ(r.rc, TvxReaderOk);
    // LBA 15 is the eleventh stored sector: its place comes from the track's own file offset, not
    // from its LBA.
    EXPECT_EQ(0, std::memcmp(r.data.data(), data.data() + 10 * 2048, 2 * 2048));
}

TEST_F(LayoutReaderTest, PartsThatAreNotStoredAndDataThatIsShort) {
    // A mode 1 track whose EDC/ECC is stored but whose sectors are cut short in the file.
    Bytes data = Pattern(2 * 2352 + 1000, 11);
    data[15] = 1;
    data[2352 + 15] = 1;
    data[2 * 2352 + 15] = 1;
    LayoutBuilder b;
    b.dataName = WriteData(data);
    b.Track(1, 1, TVX_TRACK_MODE1, kStart, 3, 0, 2352);
    b.LeadOut(1, kStart + 3);
    Open(b);
    Read r = ReadCd(TVX_SECTOR_ANY, kRawFlags, 0, 3);
    EXPECT_EQ(r.rc, TvxReaderShortRead);
    // The two sectors read before the shortage are counted, but the byte count stays zero, so the
    // caller gets no data to use.
    EXPECT_EQ(r.sectors, 2u);
    EXPECT_TRUE(r.data.empty());
    // Destroyed by hand because the next Open would overwrite the pointer and lose the reader.
    DestroyReader(reader);
    reader = nullptr;

    // User data flagged as not stored: asking for it fails with 7.
    LayoutBuilder c;
    c.dataName = b.dataName;
    // Track returns the entry it added, so a single flag can be changed in place.
    c.Track(1, 1, TVX_TRACK_MODE1, kStart, 2, 0, 2352).UserDataStored = TVX_PART_NOT_STORED;
    c.LeadOut(1, kStart + 2);
    Open(c);
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 0, 1).rc, TvxReaderPartMissing);
    // A missing part matters only when it is asked for: the header of the same sector is still
    // readable.
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_HEADER, 0, 1).rc, TvxReaderOk);
    DestroyReader(reader);
    reader = nullptr;

    // Parts claimed stored that do not fit in the stored sector are never taken from the
    // next one: 2048-byte sectors that claim their header besides the user data.
    LayoutBuilder d;
    d.dataName = b.dataName;
    d.Track(1, 1, TVX_TRACK_MODE1, kStart, 2, 0, 2048).HeaderStored = TVX_PART_STORED;
    d.LeadOut(1, kStart + 2);
    Open(d);
    // With its header claimed as stored, a sector would need 4 + 2048 bytes of the 2048 it has.
    // The file is 5704 bytes long, so neither of these refusals comes from reaching its end.
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 0, 1).rc, TvxReaderShortRead);
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, kRawFlags, 1, 1).rc, TvxReaderShortRead);
}

// A spoiled copy of a good two-track layout: entries changed before the layout is
// written, or the written bytes changed.
struct Malformed {
    const char* what;
    int expected;
    // Runs on the builder, so the layout is still written around the wrong entries in the usual
    // way. Null when the case does not need it.
    void (*entries)(LayoutBuilder& b);
    // Runs on the finished bytes, for values such as Length and the offsets that exist only after
    // Layout() has run.
    void (*bytes)(Bytes& layout);
};

// A view into the vector: writes through it change the layout bytes themselves.
TVX_DISC_LAYOUT* Head(Bytes& l) {
    return reinterpret_cast<TVX_DISC_LAYOUT*>(l.data());
}

// The entry indexes used here rely on the layout in MalformedLayoutsAreRefused, which has no
// session head: entries[0] is track 1, entries[1] is track 2 and the lead-out comes last.
const Malformed kMalformed[] = {
    {"shorter than its head", TvxReaderBadLayout, nullptr, [](Bytes& l) { Head(l)->Length = 63; }},
    {"entry table past the end", TvxReaderBadLayout, nullptr,
     [](Bytes& l) { Head(l)->TrackCount += 1; }},
    {"entry table offset past the end", TvxReaderBadLayout, nullptr,
     [](Bytes& l) { Head(l)->TrackOffset = 0xFFFFFFF0u; }},
    {"data name without NUL", TvxReaderBadLayout, nullptr,
     [](Bytes& l) {
         // The name starts at the last byte, and that byte is no NUL, so the name would run out of
         // the layout.
         Head(l)->DataNameOffset = Head(l)->Length - 1;
         l.back() = 'x';
     }},
    {"descriptor name outside", TvxReaderBadLayout, nullptr,
     [](Bytes& l) { Head(l)->DescriptorNameOffset = Head(l)->Length; }},
    {"session going down", TvxReaderBadLayout, [](LayoutBuilder& b) { b.entries[0].Session = 2; },
     nullptr},
    {"track number going down", TvxReaderBadLayout,
     [](LayoutBuilder& b) { b.entries[0].Point = 3; }, nullptr},
    {"no track", TvxReaderBadLayout,
     [](LayoutBuilder& b) {
         // The high half of the byte becomes 2 where a track's position entry has 1, as in 0x14,
         // so neither entry counts as a track.
         b.entries[0].AdrControl = 0x24;
         b.entries[1].AdrControl = 0x24;
     },
     nullptr},
    {"no session", TvxReaderBadLayout,
     [](LayoutBuilder& b) {
         for (auto& e : b.entries)
             e.Session = 0;
     },
     nullptr},
    {"no lead-out behind track 1", TvxReaderBadLayout,
     [](LayoutBuilder& b) { b.entries.pop_back(); }, nullptr},
    {"data file missing", TvxReaderNotOpen, [](LayoutBuilder& b) { b.dataName += ".missing"; },
     nullptr},
    {"no data file name", TvxReaderNotOpen, nullptr, [](Bytes& l) { Head(l)->DataNameOffset = 0; }},
    {"unknown revision", TvxReaderBadLayout, nullptr, [](Bytes& l) { Head(l)->Revision = 2; }},
    {"track before 00:02:00", TvxReaderBadLayout,
     [](LayoutBuilder& b) { layout_test::SetMsf(b.entries[0], 149); }, nullptr},
    {"pieces with a hole", TvxReaderBadLayout,
     [](LayoutBuilder& b) {
         // Track 1 has sectors 0 and 1. The first piece covers sector 0 and the next starts at 2,
         // which leaves sector 1 in no piece.
         b.Piece(1, 0, 1, 0, 0);
         b.Piece(1, 2, 0, 0, 0);
     },
     nullptr},
    {"second data file missing", TvxReaderNotOpen,
     [](LayoutBuilder& b) {
         // File 0 is the main data file and moreFiles counts from 1. The main file is present
         // here, so the refusal is due to file 1.
         b.moreFiles.push_back({b.dataName + ".missing", 0});
         b.Piece(2, 0, 2, 1, 0);
     },
     nullptr},
};

TEST_F(LayoutReaderTest, MalformedLayoutsAreRefused) {
    std::string data = WriteData(Pattern(4 * 2048, 12));
    for (const Malformed& m : kMalformed) {
        LayoutBuilder b;
        b.dataName = data;
        b.descriptorName = dir + "/disc.ccd";
        b.Track(1, 1, TVX_TRACK_MODE1, kStart, 2, 0, 2048);
        // Offset 4096 is right behind the two sectors of track 1. Apart from the change a case
        // makes, the layout describes the four sectors in the file.
        b.Track(1, 2, TVX_TRACK_MODE1, kStart + 2, 2, 4096, 2048);
        b.LeadOut(1, kStart + 4);
        if (m.entries)
            m.entries(b);
        // The order matters: entry changes go in before the layout is written, byte changes after
        // it.
        Bytes layout = b.Layout();
        if (m.bytes)
            m.bytes(layout);
        // The reader is built by hand because OpenLayoutImage gives back only a pointer, which
        // would hide the result code that each case checks.
        auto* r = (PTVX_IMAGE_READER)ExAllocatePoolZero(NonPagedPool, sizeof(TVX_LAYOUT_READER),
                                                        TVX_POOL_TAG);
        ASSERT_NE(r, nullptr);
        (void)LayoutReaderInit(r);
        EXPECT_EQ(r->OpenLayout(r, reinterpret_cast<const TVX_DISC_LAYOUT*>(layout.data())),
                  m.expected)
            << m.what;
        // A refusal must leave no half-open state behind: the reader counts as closed and holds no
        // file.
        EXPECT_FALSE(r->IsOpen(r)) << m.what;
        EXPECT_EQ(r->File, nullptr) << m.what;
        // Destroyed in each round, so the pool check in TearDown covers the refusal paths as well.
        DestroyReader(r);
    }
    EXPECT_EQ(OpenLayoutImage(nullptr), nullptr);
    // A layout reader is only opened from a layout.
    LayoutBuilder good = Mode1Disc(data, 4);
    Open(good);
    EXPECT_EQ(reader->Open(reader, data.c_str()), TvxReaderNotOffered);
}

TEST_F(LayoutReaderTest, ImageNameFallsBackToTheDataFileName) {
    std::string data = WriteData(Pattern(2048, 13));
    LayoutBuilder b = Mode1Disc(data, 1);
    b.descriptorName = "";
    // The Open helper is not used here, since it would put a descriptor name into the empty field.
    Bytes layout = b.Layout();
    // Offset 0 means that the layout carries no descriptor name.
    Head(layout)->DescriptorNameOffset = 0;
    reader = OpenLayoutImage(reinterpret_cast<const TVX_DISC_LAYOUT*>(layout.data()));
    ASSERT_NE(reader, nullptr);
    EXPECT_STREQ(LayoutReaderImageName(reader), data.c_str());
}

TEST_F(LayoutReaderTest, LongDiscIsPresentedAsDvd) {
    std::string data = WriteData(Pattern(2048, 14));
    // 80 minutes are 80 * 60 * 75 = 360000 frames. The file holds a single sector, so opening does
    // not ask for all the sectors a layout describes; a shortage shows only when they are read.
    for (std::uint32_t sectors : {359999u, 360000u}) {
        LayoutBuilder b = Mode1Disc(data, sectors);
        Open(b);
        EXPECT_EQ(reader->IsDvd, sectors > 359999 ? 1 : 0) << sectors;
        DestroyReader(reader);
        reader = nullptr;
    }
}

// A revision-1 layout over two files, every sector read as its piece says: track 1 at
// 00:02:10 (LBA 10) with its ten first sectors stored before INDEX 01; track 2, audio in a
// big-endian file after a pregap stored nowhere; track 3, data after an unstored pregap,
// its last sectors unstored too. LBA 0 is 00:02:00 in every reply.
TEST_F(LayoutReaderTest, RevisionOnePiecesFromTwoFilesAndSectorsStoredNowhere) {
    const Bytes user = Pattern(65 * 2048, 21); // track 1: 10 + 40 sectors; track 3: 15
    Bytes pcm = Pattern(30 * 2352, 22);        // track 2 as a player hears it
    // Each 16-bit sample has its two bytes swapped in the file, and the reader has to swap them
    // back because of the flag given with the file below.
    Bytes bigEndian = pcm;
    for (std::size_t i = 0; i + 1 < bigEndian.size(); i += 2)
        std::swap(bigEndian[i], bigEndian[i + 1]);
    const std::string data = WriteData(user);
    const std::string audio = dir + "/audio.raw";
    std::ofstream(audio, std::ios::binary)
        .write(reinterpret_cast<const char*>(bigEndian.data()),
               static_cast<std::streamsize>(bigEndian.size()));

    LayoutBuilder b;
    b.dataName = data;
    b.moreFiles = {{audio, TVX_FILE_AUDIO_BIG_ENDIAN}};
    b.SessionHead(1, 1, 3);
    // The track entry points at INDEX 01, so its file offset skips the ten pregap sectors stored
    // in front: 10 * 2048 = 20480.
    b.Track(1, 1, TVX_TRACK_MODE1, kStart + 10, 40, 10 * 2048, 2048);
    b.Track(1, 2, TVX_TRACK_AUDIO, kStart + 200, 30, 0, 2352);
    b.Track(1, 3, TVX_TRACK_MODE1, kStart + 250, 20, 50 * 2048, 2048);
    b.LeadOut(1, kStart + 270);
    // A piece gives the track, the first sector counted from INDEX 01, the sector count, the file
    // and the offset in it. Together the pieces cover the disc without a hole: LBA 0-49, 50-199,
    // 200-229, 230-249, 250-264 and 265-269, then the lead-out at 270.
    b.Piece(1, -10, 50, 0, 0);
    b.Piece(2, -150, 150, TVX_PIECE_NOT_STORED);
    b.Piece(2, 0, 30, 1, 0);
    b.Piece(3, -20, 20, TVX_PIECE_NOT_STORED);
    b.Piece(3, 0, 15, 0, 50 * 2048);
    b.Piece(3, 15, 5, TVX_PIECE_NOT_STORED);
    Open(b);

    // Table of contents and capacity in one numbering.
    const Bytes lba = Toc(FALSE, 1, 0);
    ASSERT_EQ(lba.size(), 4u + 4 * 8);
    // Tracks are listed at INDEX 01, not at the start of their pregap.
    const std::uint32_t starts[] = {10, 200, 250, 270};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(LoadBe32(lba.data() + 4 + 8 * i + 4), starts[i]) << i;
    const Bytes msf = Toc(TRUE, 1, 0);
    EXPECT_EQ((Bytes{msf[4 + 5], msf[4 + 6], msf[4 + 7]}), (Bytes{0, 2, 10}));
    UCHAR capacity[8] = {};
    ASSERT_EQ(reader->ReadCapacity(reader, capacity, 8), TvxReaderOk);
    // The unstored sectors at the end of track 3 count towards the capacity: frame 420 - 150 - 1 =
    // 269.
    EXPECT_EQ(LoadBe32(capacity), 269u);
    // Requests by track number (type 1) and by LBA (type 0). An address in a pregap belongs to the
    // track that follows it: LBA 3 gives track 1, 120 gives track 2 and 240 gives track 3. The
    // reported start and size leave the pregap out.
    struct Info {
        ULONG type, value;
        UCHAR track;
        std::uint32_t start, size;
    } infos[] = {{1, 1, 1, 10, 40},  {1, 3, 3, 250, 20},  {0, 3, 1, 10, 40},
                 {0, 120, 2, 200, 30}, {0, 240, 3, 250, 20}, {0, 269, 3, 250, 20}};
    for (const Info& in : infos) {
        UCHAR reply[34] = {};
        ULONG n = 0;
        ASSERT_EQ(reader->ReadTrackInfo(reader, in.type, in.value, reply, 34, &n), TvxReaderOk)
            << in.type << " " << in.value;
        EXPECT_EQ(reply[2], in.track) << in.value;
        EXPECT_EQ(LoadBe32(reply + 8), in.start) << in.value;
        EXPECT_EQ(LoadBe32(reply + 24), in.size) << in.value;
    }

    // Track 1 from its stored pregap on: the file's sectors, raw ones passing the check.
    Read r = ReadCd(TVX_SECTOR_DATA, TVX_CD_USER_DATA, 0, 50);
    ASSERT_EQ(r.rc, TvxReaderOk);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), user.begin(), user.begin() + 50 * 2048));
    r = ReadCd(TVX_SECTOR_MODE1, kRawFlags, 0, 50);
    ASSERT_EQ(r.data.size(), 50u * 2352);
    for (std::uint32_t k = 0; k < 50; ++k) {
        const std::uint8_t* sector = r.data.data() + k * 2352;
        EXPECT_TRUE(ecma130::SectorPasses(sector, 1)) << k;
        // Addresses run on from LBA 0 through the pregap and do not start again at INDEX 01:
        // sector 12 has frame 162 % 75 = 12.
        EXPECT_EQ(sector[14], ToBcd((k + 150) % 75)) << k;
    }

    // Track 2: silence, then the samples little-endian.
    r = ReadCd(TVX_SECTOR_CDDA, TVX_CD_USER_DATA, 50, 180);
    ASSERT_EQ(r.rc, TvxReaderOk);
    ASSERT_EQ(r.data.size(), 180u * 2352);
    EXPECT_TRUE(std::all_of(r.data.begin(), r.data.begin() + 150 * 2352,
                            [](std::uint8_t x) { return x == 0; }));
    EXPECT_TRUE(std::equal(r.data.begin() + 150 * 2352, r.data.end(), pcm.begin()));

    // Track 3: built sectors with zero user data around its stored ones.
    r = ReadCd(TVX_SECTOR_MODE1, kRawFlags, 230, 40);
    ASSERT_EQ(r.rc, TvxReaderOk);
    ASSERT_EQ(r.data.size(), 40u * 2352);
    for (std::uint32_t k = 0; k < 40; ++k) {
        const std::uint8_t* sector = r.data.data() + k * 2352;
        EXPECT_TRUE(ecma130::SectorPasses(sector, 1)) << k;
        const CdMsf address = CdLbaToMsf(230 + k);
        EXPECT_EQ((Bytes{sector[12], sector[13], sector[14], sector[15]}),
                  (Bytes{ToBcd(address.Minute), ToBcd(address.Second), ToBcd(address.Frame), 1}))
            << k;
        // k = 20 is LBA 250, where INDEX 01 lies, and the 15 stored sectors end before k = 35.
        const bool stored = k >= 20 && k < 35;
        const std::uint8_t* expected = user.data() + (50 + (k - 20)) * 2048;
        if (stored)
            EXPECT_EQ(std::memcmp(sector + 16, expected, 2048), 0) << k;
        else
            EXPECT_TRUE(std::all_of(sector + 16, sector + 16 + 2048,
                                    [](std::uint8_t x) { return x == 0; }))
                << k;
    }
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 270, 1).rc, TvxReaderOutOfRange);
    // LBA 60 is stored in no file, yet it can be read as audio because it lies in the pregap of
    // track 2.
    EXPECT_EQ(ReadCd(TVX_SECTOR_CDDA, TVX_CD_USER_DATA, 60, 1).rc, TvxReaderOk);
    EXPECT_EQ(ReadCd(TVX_SECTOR_MODE1, TVX_CD_USER_DATA, 60, 1).rc, TvxReaderBadSectorType)
        << "a pregap sector is of its track's kind";
}

// Without pieces the rule is the same: a first track at 00:02:10 is at LBA 10, and the
// sectors before it hold nothing.
TEST_F(LayoutReaderTest, AFirstTrackAfter0200IsAtItsOwnAddress) {
    const std::string data = WriteData(Pattern(20 * 2048, 23));
    LayoutBuilder b;
    b.dataName = data;
    b.SessionHead(1, 1, 1);
    // File offset 0 belongs to LBA 10, so the position in the file counts from the track and not
    // from the disc.
    b.Track(1, 1, TVX_TRACK_MODE1, kStart + 10, 20, 0, 2048);
    b.LeadOut(1, kStart + 30);
    Open(b);
    // The address is the last four bytes of the first entry: 4 header bytes, then offset 4 in the
    // entry.
    EXPECT_EQ(LoadBe32(Toc(FALSE, 1, 0).data() + 8), 10u);
    UCHAR capacity[8] = {};
    ASSERT_EQ(reader->ReadCapacity(reader, capacity, 8), TvxReaderOk);
    // The ten empty sectors in front count in the addressing: frame 180 - 150 - 1 = 29.
    EXPECT_EQ(LoadBe32(capacity), 29u);
    // With no piece for it, the space before the track is out of range; it is not read as zeros
    // the way an unstored piece is.
    EXPECT_EQ(ReadCd(TVX_SECTOR_DATA, TVX_CD_USER_DATA, 9, 1).rc, TvxReaderOutOfRange);
    Read r = ReadCd(TVX_SECTOR_DATA, TVX_CD_USER_DATA, 10, 1);
    ASSERT_EQ(r.rc, TvxReaderOk);
    EXPECT_EQ(r.data.size(), 2048u);
}

} // namespace
