// A CUE/BIN disc mounted through orvikctl into the real tvxbus: a MODE1/2352 data track
// from an xorriso image and two audio tracks with pregaps, read back with SCSI commands;
// refused sheets say why in one line and leave the drive empty.
#include "ServiceFixture.h"

#include "Cli.h"
#include "CueDisc.h"
#include "Ecma130Check.h"
#include "disccore/CdAddress.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvik::cli::test {
namespace {

using cue_test::Bytes;

constexpr int kRestoreWaitMs = 10000;

class CueMountTest : public ServiceStateTest {
protected:
    // The image column of the first drive of "orvikctl drives".
    std::string FirstDriveImage() {
        const std::vector<std::string> lines = Lines(Ok({"drives"}).out);
        if (lines.empty())
            return "";
        return lines[0].substr(lines[0].rfind('\t') + 1);
    }
    std::string FirstDriveId() {
        const std::vector<std::string> lines = Lines(Ok({"drives"}).out);
        return lines.empty() ? "" : lines[0].substr(0, lines[0].find('\t'));
    }
    // The reply of a CDB (hex) of `in` bytes, expecting GOOD.
    Bytes Scsi(const std::string& drive, const std::string& cdb, std::size_t in) {
        const std::string out = temp_.Path() + "/reply.bin";
        ::unlink(out.c_str());
        RunResult r =
            RunOrvikctl(home_, {"scsi", drive, cdb, "--in", std::to_string(in), "--out", out});
        EXPECT_EQ(r.code, 0) << cdb << "\n" << r.err;
        return cue_test::ReadAll(out);
    }
};

std::string Hex(std::uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) {
        char b[4];
        std::snprintf(b, sizeof(b), "%02x ", (v >> (8 * i)) & 0xFF);
        s += b;
    }
    return s;
}

std::string Read10(std::uint32_t lba, std::uint32_t count) {
    return "28 00 " + Hex(lba, 4) + "00 " + Hex(count, 2) + "00";
}

std::string ReadCd(std::uint32_t type, std::uint32_t lba, std::uint32_t count, int flags) {
    return "be " + Hex(type << 2, 1) + Hex(lba, 4) + Hex(count, 3) + Hex(flags, 1) + "00 00";
}

std::uint32_t Be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

TEST_F(CueMountTest, MixedModeSheetMountsAsAMultiTrackDisc) {
    const std::string isoPath = temp_.Path() + "/data.iso";
    ASSERT_TRUE(MakeIso(isoPath, "CUEDISC"));
    const Bytes iso = cue_test::ReadAll(isoPath);
    const cue_test::MixedDisc disc =
        cue_test::MakeMixedDisc(iso, temp_.Path() + "/mixed.cue", {{150, 300}, {150, 200}});
    ASSERT_FALSE(disc.Bin.empty());
    const std::uint32_t d = disc.DataSectors;
    // Track starts as the host sees them (LBA), from each track's first INDEX line.
    const std::uint32_t starts[] = {0, d, d + 450};
    const std::uint32_t end = disc.TotalSectors;

    Ok({"service", "start"});
    Ok({"count", "1"});
    const std::string id = FirstDriveId();
    Ok({"mount", id, disc.Cue});
    EXPECT_EQ(FirstDriveImage(), disc.Cue) << "the query reports the sheet";

    // READ TOC format 0, LBA: three tracks and the lead-out.
    const Bytes toc = Scsi(id, "43 00 00 00 00 00 00 03 24 00", 804);
    ASSERT_EQ(toc.size(), 4u + 4 * 8);
    EXPECT_EQ(Slice(toc, 0, 4), (Bytes{0x00, 34, 1, 3}));
    // A listing from track 1 gives the lead-out the data control byte.
    const std::uint8_t controls[] = {0x14, 0x10, 0x10, 0x14};
    const std::uint8_t points[] = {1, 2, 3, 0xAA};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(toc[4 + 8 * i + 1], controls[i]);
        EXPECT_EQ(toc[4 + 8 * i + 2], points[i]);
        EXPECT_EQ(Be32(toc, 4 + 8 * i + 4), i < 3 ? starts[i] : end);
    }
    // The same in MSF form: 150 frames later.
    const Bytes msf = Scsi(id, "43 02 00 00 00 00 00 03 24 00", 804);
    ASSERT_EQ(msf.size(), toc.size());
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t frames = (i < 3 ? starts[i] : end) + 150;
        EXPECT_EQ(Slice(msf, 4 + 8 * i + 4, 4), (Bytes{0, static_cast<std::uint8_t>(frames / 4500),
                                                       static_cast<std::uint8_t>(frames / 75 % 60),
                                                       static_cast<std::uint8_t>(frames % 75)}))
            << i;
    }
    // Format 1: one session, its first track at LBA 0.
    EXPECT_EQ(Scsi(id, "43 00 01 00 00 00 00 00 0c 00", 12),
              (Bytes{0x00, 0x0A, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}));
    // Format 2: A0, A1, A2, then the tracks, all in session 1.
    const Bytes full = Scsi(id, "43 00 02 00 00 00 01 03 24 00", 804);
    ASSERT_EQ(full.size(), 4u + 6 * 11);
    EXPECT_EQ(Slice(full, 2, 2), (Bytes{1, 1}));
    const std::uint8_t fullPoints[] = {0xA0, 0xA1, 0xA2, 1, 2, 3};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(full[4 + 11 * i], 1) << i;
        EXPECT_EQ(full[4 + 11 * i + 3], fullPoints[i]) << i;
    }
    EXPECT_EQ(full[4 + 8], 1);      // first track
    EXPECT_EQ(full[4 + 11 + 8], 3); // last track
    const std::uint32_t leadOut = end + 150;
    EXPECT_EQ(Slice(full, 4 + 22 + 8, 3), (Bytes{static_cast<std::uint8_t>(leadOut / 4500),
                                                 static_cast<std::uint8_t>(leadOut / 75 % 60),
                                                 static_cast<std::uint8_t>(leadOut % 75)}));

    // READ(10) over the data track gives the image.
    Bytes data;
    for (std::uint32_t lba = 0; lba < d; lba += 128) {
        const std::uint32_t n = std::min<std::uint32_t>(128, d - lba);
        const Bytes part = Scsi(id, Read10(lba, n), n * 2048);
        data.insert(data.end(), part.begin(), part.end());
    }
    EXPECT_EQ(data, iso);
    // Raw READ CD of data sectors: whole mode 1 sectors that pass the ECMA-130 check.
    const Bytes raw = Scsi(id, ReadCd(2, 16, 2, 0xF8), 2 * kCdRawSectorSize);
    ASSERT_EQ(raw.size(), 2 * kCdRawSectorSize);
    for (int s = 0; s < 2; ++s) {
        EXPECT_TRUE(ecma130::SectorPasses(&raw[s * kCdRawSectorSize], 1)) << s;
        EXPECT_EQ(Slice(raw, s * kCdRawSectorSize + 16, 2048), Slice(iso, (16 + s) * 2048, 2048));
    }
    // Audio sectors read back as the sheet's PCM bytes: a pregap, a track, the last sector.
    EXPECT_EQ(Scsi(id, ReadCd(1, d, 2, 0x10), 2 * kCdRawSectorSize),
              Slice(disc.Audio[0].PregapPcm, 0, 2 * kCdRawSectorSize));
    EXPECT_EQ(Scsi(id, ReadCd(0, d + 150, 3, 0x10), 3 * kCdRawSectorSize),
              Slice(disc.Audio[0].Pcm, 0, 3 * kCdRawSectorSize));
    EXPECT_EQ(Scsi(id, ReadCd(1, end - 1, 1, 0x10), kCdRawSectorSize),
              Slice(disc.Audio[1].Pcm, (disc.Audio[1].Length - 1) * kCdRawSectorSize, kCdRawSectorSize));
    // READ(10) of audio sectors: illegal mode for this track, one sector or several.
    for (const std::string& cdb : {Read10(d + 10, 1), Read10(d + 10, 2), Read10(d - 1, 2)}) {
        SCOPED_TRACE(cdb);
        RunResult r = RunOrvikctl(home_, {"scsi", id, cdb, "--in", "8192"});
        EXPECT_EQ(r.code, kExitCheckStatus);
        EXPECT_NE(r.err.find("Sense: key 0x5, ASC 0x64, ASCQ 0x00"), std::string::npos) << r.err;
    }

    // A restart brings the disc back.
    Ok({"service", "stop"});
    Ok({"service", "start"});
    std::string restored;
    for (int waited = 0; waited < kRestoreWaitMs && restored != disc.Cue; waited += 100) {
        restored = FirstDriveImage();
        if (restored != disc.Cue)
            ::usleep(100 * 1000);
    }
    EXPECT_EQ(restored, disc.Cue);
    EXPECT_EQ(Scsi(id, "43 00 00 00 00 00 00 03 24 00", 804), toc);
    EXPECT_EQ(Scsi(id, Read10(16, 1), 2048), Slice(iso, 16 * 2048, 2048));
}

TEST_F(CueMountTest, RefusedSheetsSayWhyInOneLineAndLeaveTheDriveEmpty) {
    const std::string isoPath = temp_.Path() + "/data.iso";
    ASSERT_TRUE(MakeIso(isoPath, "CUEDISC"));
    const std::string cue = temp_.Path() + "/bad.cue";
    cue_test::WriteText(cue,
                        "FILE \"data.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:60:00\n");
    const std::string self = temp_.Path() + "/self.cue";
    cue_test::WriteText(self,
                        "FILE \"self.cue\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
    Ok({"service", "start"});
    Ok({"count", "1"});
    const std::string id = FirstDriveId();
    const std::pair<std::string, std::string> cases[] = {
        {cue, "is refused: line 3: a time must be mm:ss:ff with seconds below 60"},
        {self, "is refused: the data file is the sheet itself"},
    };
    for (const auto& [sheet, reason] : cases) {
        SCOPED_TRACE(sheet);
        Ok({"mount", id, isoPath});
        RunResult r = RunOrvikctl(home_, {"mount", id, sheet});
        EXPECT_EQ(r.code, kExitFailure);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find("Fail to mount CD/DVD image! ('" + sheet + "' " + reason),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(FirstDriveImage(), "No Media");
    }
}

} // namespace
} // namespace orvik::cli::test
