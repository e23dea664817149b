// The raw disc reader over a simulated drive: the stream's size and positions, raw and
// built sectors, unreadable sectors, and writing to a DVD+RW.
#include "disccore/CdSector.h"
#include "CdcCommands.h"
#include "Ecma130Check.h"
#include "OrvikRAWCD.h"
#include "SimFixture.h"

#include <cstring>

namespace capture_test {
namespace {

// Every test here runs the reader against a simulated disc of 60 blocks. What a test changes on
// the drive before OpenReader decides the size, raw ability and writability that the reader finds
// when it opens; what it changes afterwards affects only later commands. The drive's recorded
// commands and counters then show how the reader got its bytes.
class RawCd : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        // Sixty raw sectors need more than two full READ CD commands of 27 sectors, so reading the
        // whole disc also covers splitting and a short last run.
        drive->blocks = 60;
    }
    // Starts the layer and opens the reader with the maximum transfer.
    void OpenReader(std::uint32_t maxTransfer = kCdcDirectMaxTransfer) {
        Start();
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(reader.OpenDevice(dev, maxTransfer));
    }
    // Reads from the current position until Read returns 0, so a second pass over the disc needs a
    // Seek to 0 first. The last part may be short, which is why n bytes are appended and not the
    // whole chunk.
    Bytes ReadAll(std::uint32_t chunk) {
        Bytes all;
        Bytes part(chunk);
        std::uint32_t n = 0;
        while ((n = reader.Read(part.data(), 1, chunk)) > 0)
            all.insert(all.end(), part.begin(), part.begin() + n);
        return all;
    }

    OrvikRAWCD reader;
};

TEST_F(RawCd, TheStreamHoldsEverySectorUpToTheLastOne) {
    OpenReader();
    EXPECT_EQ(reader.Size, 60u * 2352) << "READ CAPACITY's last address counts its block";
    EXPECT_TRUE(reader.IsOpen());
    EXPECT_EQ(reader.RawCapable, 1);
    // Chunks that end inside sectors, and runs longer than one command carries.
    for (std::uint32_t chunk : {1000u, 2352u * 40 + 17}) {
        SCOPED_TRACE(chunk);
        // The first pass leaves the position at the end; without this seek the second chunk size
        // would read nothing.
        ASSERT_EQ(reader.Seek(0, kSeekStart), 0);
        Bytes all = ReadAll(chunk);
        ASSERT_EQ(all.size(), 60u * 2352);
        for (std::uint32_t s = 0; s < 60; ++s)
            ASSERT_EQ(Bytes(all.begin() + s * 2352, all.begin() + (s + 1) * 2352),
                      SimulatedDrive::RawSector(s))
                << "sector " << s;
    }
    EXPECT_EQ(reader.Tell(), reader.Size);
    std::uint8_t byte = 0;
    EXPECT_EQ(reader.Read(&byte, 1, 1), 0u);
    EXPECT_EQ(reader.UnreadableSectors().Count(), 0u);
    // 27 whole sectors per READ CD with a 64 KiB transfer.
    for (const Bytes& cdb : drive->cdbs) {
        if (cdb[0] == 0xBE) {
            // Byte 8 is the low byte of the command's sector count. 27 * 2352 = 63504 bytes fit
            // into 65536, while 28 sectors would take 65856.
            EXPECT_LE(cdb[8], 27);
        }
    }
}

TEST_F(RawCd, ReadsAcrossSectorsAndSeeks) {
    OpenReader();
    // Two bytes remain in sector 0 from offset 2350, so ten bytes take those two and the first
    // eight of sector 1, ending at 2360.
    ASSERT_EQ(reader.Seek(2350, kSeekStart), 0);
    std::uint8_t ten[10];
    ASSERT_EQ(reader.Read(ten, 1, 10), 10u);
    const Bytes s0 = SimulatedDrive::RawSector(0);
    const Bytes s1 = SimulatedDrive::RawSector(1);
    EXPECT_EQ(Bytes(ten, ten + 2), Bytes(s0.end() - 2, s0.end()));
    EXPECT_EQ(Bytes(ten + 2, ten + 10), Bytes(s1.begin(), s1.begin() + 8));
    EXPECT_EQ(reader.Tell(), 2360u);

    struct Case {
        std::int64_t offset;
        int origin;
        int result;
        std::uint64_t position;
    };
    const std::uint64_t size = reader.Size;
    // The rows depend on their order, as each starts where the previous one left the position. A
    // target past the end is clamped to the size, even where adding INT64_MAX would overflow. A
    // target before the start or an unknown origin returns 1 and leaves the position alone, so the
    // last row still finds 5.
    const Case cases[] = {
        {-2352, kSeekEnd, 0, size - 2352},
        {1, kSeekEnd, 0, size},
        {-60, kSeekCurrent, 0, size - 60},
        {INT64_MAX, kSeekCurrent, 0, size},
        {-1, kSeekStart, 1, size},
        {0, 7, 1, size},
        {5, kSeekStart, 0, 5},
        {INT64_MIN, kSeekCurrent, 1, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reader.Seek(c.offset, c.origin), c.result) << c.offset << " " << c.origin;
        EXPECT_EQ(reader.Tell(), c.position) << c.offset << " " << c.origin;
    }
    ASSERT_EQ(reader.Seek(-2352, kSeekEnd), 0);
    Bytes last(2352);
    // Two sectors are asked for but one is left, so the one-sector buffer is enough. The result
    // counts bytes, not items as fread does.
    ASSERT_EQ(reader.Read(last.data(), 2352, 2), 2352u) << "cut at the end";
    EXPECT_EQ(last, SimulatedDrive::RawSector(59));
}

TEST_F(RawCd, WithoutRawReadingSectorsAreBuiltAroundTheirUserData) {
    drive->rawReading = false;
    // The second case below reads address 4350, which a disc of 60 blocks does not have.
    drive->blocks = 5000;
    OpenReader();
    EXPECT_EQ(reader.RawCapable, 0);
    struct Case {
        std::uint32_t lba;
        std::uint8_t minute, second, frame;
    };
    // The header holds the address plus 150 frames, in BCD. Address 0 gives frame 150, or
    // 00:02:00; address 4350 gives 4500 = 60 * 75, or 01:00:00.
    for (const Case& c : {Case{0, 0x00, 0x02, 0x00}, Case{4350, 0x01, 0x00, 0x00}}) {
        SCOPED_TRACE(c.lba);
        Bytes sector(2352);
        ASSERT_EQ(reader.Seek(std::int64_t(c.lba) * 2352, kSeekStart), 0);
        ASSERT_EQ(reader.Read(sector.data(), 1, 2352), 2352u);
        EXPECT_EQ(sector[12], c.minute);
        EXPECT_EQ(sector[13], c.second);
        EXPECT_EQ(sector[14], c.frame);
        EXPECT_EQ(sector[15], 1) << "mode 1";
        EXPECT_TRUE(ecma130::SectorPasses(sector.data(), 1));
        EXPECT_EQ(Bytes(sector.begin() + 16, sector.begin() + 2064),
                  SimulatedDrive::UserData(c.lba));
    }
    // Runs of whole sectors take one READ(10) each, and come out as the drive's own raw
    // sectors would (the simulated disc is mode 1).
    ASSERT_EQ(reader.Seek(100 * 2352, kSeekStart), 0);
    const std::size_t reads = drive->Count(0x28);
    Bytes run(30 * 2352);
    ASSERT_EQ(reader.Read(run.data(), 2352, 30), run.size());
    // Thirty sectors of user data are 61440 bytes and would fit one 64 KiB transfer, yet two
    // commands are expected. That agrees with the limit of 27 sectors that raw reads have.
    EXPECT_EQ(drive->Count(0x28), reads + 2);
    for (std::uint32_t i = 0; i < 30; ++i)
        ASSERT_EQ(Bytes(run.begin() + i * 2352, run.begin() + (i + 1) * 2352),
                  SimulatedDrive::RawSector(100 + i));
}

TEST_F(RawCd, UnreadableSectorsAreListedAndTheirNeighboursKeepTheirRawForm) {
    drive->badSectors = {5, 40};
    OpenReader();
    // Seven sectors at a time put each bad sector in the middle of a run: 5 lies in 0 to 6, and 40
    // in 35 to 41. The good sectors of those runs must still match the drive's raw form exactly.
    Bytes all = ReadAll(7 * 2352);
    ASSERT_EQ(all.size(), 60u * 2352);
    for (std::uint32_t s = 0; s < 60; ++s) {
        const Bytes sector(all.begin() + s * 2352, all.begin() + (s + 1) * 2352);
        if (s == 5 || s == 40) {
            EXPECT_EQ(Bytes(sector.begin() + 16, sector.begin() + 2064), Bytes(2048, 0));
            EXPECT_TRUE(ecma130::SectorPasses(sector.data(), 1)) << "a valid sector of zeros";
        } else {
            ASSERT_EQ(sector, SimulatedDrive::RawSector(s)) << s;
        }
    }
    // Only the bad sectors were asked with READ(10).
    EXPECT_EQ(drive->Count(0x28), 2u);
    // Read again, in pieces that take some sectors twice: each is listed once, in order.
    ASSERT_EQ(reader.Seek(0, kSeekStart), 0);
    (void)ReadAll(5000);
    // Sector 40 covers bytes 94080 to 96431, and the 5000-byte pieces meet at 95000, so two reads
    // touch it in the second pass alone.
    const _Array<std::uint32_t>& bad = reader.UnreadableSectors();
    ASSERT_EQ(bad.Count(), 2u);
    EXPECT_EQ(bad[0], 5u);
    EXPECT_EQ(bad[1], 40u);
}

TEST_F(RawCd, ADriveThatVanishesGivesSectorsOfZerosNeverAHang) {
    OpenReader();
    Scripted gone;
    gone.ioctlFails = true;
    // Both the raw read and its READ(10) fallback fail from here on. The reader is already open,
    // so it keeps the size it found earlier.
    drive->always[0xBE] = gone;
    drive->always[0x28] = gone;
    Bytes all = ReadAll(10 * 2352);
    ASSERT_EQ(all.size(), 60u * 2352) << "the reader never reports failure";
    EXPECT_EQ(reader.UnreadableSectors().Count(), 60u);
    // This is the first user data byte of the last sector, behind 12 sync and 4 header bytes.
    EXPECT_EQ(all[16 + 59 * 2352], 0);
}

TEST_F(RawCd, WithoutCapacityTheStreamIsEmpty) {
    // Refusing READ CAPACITY does not make OpenDevice fail; the reader opens with size 0.
    drive->refused.insert(0x25);
    OpenReader();
    EXPECT_EQ(reader.Size, 0u);
    std::uint8_t byte = 0;
    EXPECT_EQ(reader.Read(&byte, 1, 1), 0u);
}

TEST_F(RawCd, OpenAndCloseHoldTheDrivesOnce) {
    Start();
    EXPECT_FALSE(reader.OpenDevice(nullptr, kCdcDirectMaxTransfer));
    EXPECT_FALSE(reader.Open("/dev/sr0", "rb"));
    // Start holds one reference, and the two refused opens must not add another.
    EXPECT_EQ(cdcOpenCount(), 1u);
    ASSERT_TRUE(reader.OpenDevice(dev, kCdcDirectMaxTransfer));
    EXPECT_EQ(cdcOpenCount(), 2u);
    ASSERT_TRUE(reader.OpenDevice(dev, kCdcDirectMaxTransfer));
    EXPECT_EQ(cdcOpenCount(), 2u) << "opening again closes first";
    reader.Close();
    reader.Close();
    EXPECT_EQ(cdcOpenCount(), 1u) << "a second Close releases nothing";
    EXPECT_FALSE(reader.IsOpen());
    std::uint8_t byte = 0;
    EXPECT_EQ(reader.Read(&byte, 1, 1), 0u);
    EXPECT_EQ(reader.Write(&byte, 1, 1), 0u);
    EXPECT_EQ(reader.Printf("%d", 1), 0);
}

TEST_F(RawCd, WriteSectorsToDvdPlusRw) {
    drive->profile = kCdcProfileDvdPlusRw;
    drive->randomWritable = true;
    OpenReader();
    ASSERT_EQ(reader.Writable, 1);
    Bytes data(40 * 2048);
    // 2048 is a multiple of 256, so i alone would give every block the same bytes. Adding the
    // block number makes block k start with k, and a swapped block shows.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i / 2048 + i);
    drive->cdbs.clear();
    ASSERT_EQ(reader.WriteSectors(1000, 40, data.data(), true), 40u);
    // GET PERFORMANCE and SET STREAMING come before the data. The 40 blocks are then split at
    // 65536 / 2048 = 32: 32 blocks at 1000 (0x03E8) and 8 at 1032 (0x0408).
    ASSERT_EQ(drive->cdbs.size(), 4u);
    EXPECT_EQ(drive->cdbs[0][0], 0xAC);
    EXPECT_EQ(drive->cdbs[1][0], 0xB6);
    EXPECT_EQ(drive->cdbs[2], (Bytes{0x2A, 0, 0, 0, 0x03, 0xE8, 0, 0, 32, 0}));
    EXPECT_EQ(drive->cdbs[3], (Bytes{0x2A, 0, 0, 0, 0x04, 0x08, 0, 0, 8, 0}));
    for (std::uint32_t i = 0; i < 40; ++i)
        ASSERT_EQ(drive->written[1000 + i],
                  Bytes(data.begin() + i * 2048, data.begin() + (i + 1) * 2048));
    // The speed: end from GET PERFORMANCE, read size its read speed, write size its write
    // speed but at most 1500, both times 1000 ms.
    Bytes streaming(28, 0);
    // Stores a 32-bit value with its high byte first, as the SET STREAMING descriptor needs.
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int b = 0; b < 4; ++b)
            streaming[at + b] = static_cast<std::uint8_t>(v >> (24 - 8 * b));
    };
    put(8, drive->speedEnd);
    put(12, drive->readSpeed);
    put(16, 1000);
    // This holds only while the simulated drive's write speed is at least 1500.
    put(20, 1500);
    put(24, 1000);
    EXPECT_EQ(drive->dataOut[0xB6], streaming);

    drive->cdbs.clear();
    ASSERT_EQ(reader.WriteSectors(7, 1, data.data(), false), 1u);
    ASSERT_EQ(drive->cdbs.size(), 1u) << "no speed setting asked for";
    drive->refused.insert(0x2A);
    EXPECT_EQ(reader.WriteSectors(0, 40, data.data(), false), 0u) << "a failed write";
    EXPECT_EQ(reader.WriteSectors(0, 0, data.data(), true), 0u);
}

TEST_F(RawCd, OnlyARandomWritableDvdPlusRwIsWritten) {
    struct Case {
        const char* what;
        std::uint16_t profile;
        bool randomWritable;
    };
    // Each case meets one of the two conditions and misses the other, so neither is enough alone.
    for (const Case& c : {Case{"CD-R in a DVD writer", 0x0009, true},
                          Case{"DVD+RW without random writing", kCdcProfileDvdPlusRw, false}}) {
        SCOPED_TRACE(c.what);
        drive->profile = c.profile;
        drive->randomWritable = c.randomWritable;
        OpenReader();
        EXPECT_EQ(reader.Writable, 0);
        Bytes block(2048, 1);
        const std::size_t before = drive->Count(0x2A);
        EXPECT_EQ(reader.WriteSectors(0, 1, block.data(), true), 0u);
        EXPECT_EQ(drive->Count(0x2A), before);
        reader.Close();
        // OpenReader starts the layer again on the next pass, so it has to be down before the
        // drive's profile changes.
        cdcShutdown();
    }
}

} // namespace
} // namespace capture_test
