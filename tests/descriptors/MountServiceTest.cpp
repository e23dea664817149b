// NRG, MDS and CCD images mounted through the real tvxbus service, as the tray and
// orvikctl mount them: the drive reports the descriptor, its table of contents lists the
// sessions and tracks where the image places them, data tracks read back the ISO and pass
// an ECMA-130 check raw, audio tracks read back their PCM, and the mount comes back after
// the service restarts.
#include "Cli.h"
#include "DiscImages.h"
#include "Ecma130Check.h"
#include "MountPath.h"
#include "Qvcdapi.h"
#include "ServiceFixture.h"
#include "disccore/TvxControl.h"
#include "UifConvert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>

namespace descriptor_test {
namespace {

using namespace disc_images;
using orvik::test::ServiceProcess;

constexpr std::uint32_t kSectorsPerRead = 64;

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::vector<unsigned> MsfBytes(std::uint32_t lba) {
    const std::uint32_t f = lba + 150;
    return {0, f / 4500, f / 75 % 60, f % 75};
}

enum class Format { Nrg, NrgFirstGeneration, Mds, Ccd, CcdWithSub };
enum class Content { Data2048, Data2352, DataAudio2048, DataAudio2352, TwoSessions };

struct ImageCase {
    const char* name;
    Format format;
    Content content;
};

const ImageCase kCases[] = {
    {"nrg_2048", Format::Nrg, Content::Data2048},
    {"nrg_2352", Format::Nrg, Content::Data2352},
    {"nrg_data_audio", Format::Nrg, Content::DataAudio2048},
    {"nrg_two_sessions", Format::Nrg, Content::TwoSessions},
    {"nrg_first_generation_2352", Format::NrgFirstGeneration, Content::DataAudio2352},
    {"nrg_first_generation_two_sessions", Format::NrgFirstGeneration, Content::TwoSessions},
    {"mds_2048", Format::Mds, Content::Data2048},
    {"mds_2352", Format::Mds, Content::Data2352},
    {"mds_data_audio", Format::Mds, Content::DataAudio2352},
    {"ccd_without_sub", Format::Ccd, Content::Data2352},
    {"ccd_data_audio_with_sub", Format::CcdWithSub, Content::DataAudio2352},
};

// Test names show the case by its name.
void PrintTo(const ImageCase& c, std::ostream* out) {
    *out << c.name;
}

// The disc of a case: the ISO as track 1, and the tracks after it.
DiscSpec DiscOf(Content content, const Bytes& iso) {
    switch (content) {
    case Content::Data2048:
        return {{{DataTrack(iso, 2048)}}};
    case Content::Data2352:
        return {{{DataTrack(iso, 2352)}}};
    case Content::DataAudio2048:
        return {{{DataTrack(iso, 2048), AudioTrack(Pcm(40, 7))}}};
    case Content::DataAudio2352:
        return {{{DataTrack(iso, 2352), AudioTrack(Pcm(40, 7))}}};
    case Content::TwoSessions:
        return {{{DataTrack(iso, 2048)},
                 {DataTrack(PatternData(30, 5), 2352), AudioTrack(Pcm(20, 9))}}};
    }
    return {};
}

// Writes the image files of a case into the folder; the path to mount.
std::string WriteImage(Format format, const DiscSpec& disc, const std::string& folder) {
    switch (format) {
    case Format::Nrg:
    case Format::NrgFirstGeneration:
        WriteFile(
            folder + "/disc.nrg",
            BuildNrg(disc, format == Format::Nrg ? NrgGeneration::Second : NrgGeneration::First));
        return folder + "/disc.nrg";
    case Format::Mds: {
        const MdsFiles f = BuildMds(disc);
        WriteFile(folder + "/disc.mdf", f.Mdf);
        WriteFile(folder + "/disc.mds", f.Mds);
        return folder + "/disc.mds";
    }
    case Format::Ccd:
    case Format::CcdWithSub: {
        const CcdFiles f = BuildCcd(disc);
        WriteText(folder + "/disc.ccd", f.Ccd);
        WriteFile(folder + "/disc.img", f.Img);
        if (format == Format::CcdWithSub)
            WriteFile(folder + "/disc.sub", f.Sub);
        return folder + "/disc.ccd";
    }
    }
    return "";
}

class MountedImage : public ::testing::TestWithParam<ImageCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(MakeIso(temp_.Path(), temp_.Path() + "/disc.iso"));
        iso_ = ReadFile(temp_.Path() + "/disc.iso");
        disc_ = DiscOf(GetParam().content, iso_);
        path_ = WriteImage(GetParam().format, disc_, temp_.Path());
        placed_ = Place(disc_);
        ASSERT_TRUE(service_.Start()) << service_.LogText();
        ASSERT_TRUE(VcdOpenControl());
        unsigned count = 1;
        ASSERT_TRUE(VcdSetDriveCount(count));
        _Array<unsigned int> ids;
        ASSERT_TRUE(VcdListDrives(ids));
        ASSERT_EQ(ids.Count(), 1u);
        id_ = ids[0];
    }
    void TearDown() override { VcdCloseControl(); }

    // The image name the drive reports, "" without one.
    static std::string ImageName(unsigned id) {
        std::uint32_t info[kVcdReplyBufferSize / 4] = {kVcdReplyBufferSize};
        if (!VcdQueryDrive(id, info))
            return "";
        const auto* head = reinterpret_cast<const TVX_DRIVE_INFO*>(info);
        return head->NameOffset == 0 ? "" : reinterpret_cast<const char*>(info) + head->NameOffset;
    }

    // One command to the drive in slot 0; the reply, empty unless the status is GOOD.
    Bytes Scsi(const Bytes& cdb, std::uint32_t dataIn) {
        orvik::cli::ScsiRequest request;
        request.viaBus = true;
        request.target = 0;
        std::copy(cdb.begin(), cdb.end(), request.cdb);
        request.cdbLength = cdb.size();
        request.dataIn = dataIn;
        Bytes data(dataIn);
        orvik::cli::ScsiResult result;
        std::string error;
        if (!orvik::cli::SendScsi(request, data.data(), &result, &error)) {
            ADD_FAILURE() << error;
            return {};
        }
        if (result.status != 0) {
            ADD_FAILURE() << "status " << int{result.status} << " sense key "
                          << (result.senseLength > 2 ? result.sense[2] & 0x0F : -1);
            return {};
        }
        data.resize(result.transferred);
        return data;
    }
    Bytes ReadToc(bool msf, std::uint8_t format, std::uint8_t start) {
        return Scsi(
            {0x43, static_cast<std::uint8_t>(msf ? 2 : 0), format, 0, 0, 0, start, 0x10, 0, 0},
            4096);
    }
    // count sectors from lba: READ(10), or READ CD of the expected sector type with the
    // flags of the parts asked.
    Bytes Read10(std::uint32_t lba, std::uint32_t count) {
        return Scsi(Cdb({0x28, 0}, lba, {0, Hi(count), Lo(count), 0}), count * 2048);
    }
    Bytes ReadCd(std::uint8_t type, std::uint8_t flags, std::uint32_t lba, std::uint32_t count,
                 std::uint32_t perSector) {
        return Scsi(Cdb({0xBE, static_cast<std::uint8_t>(type << 2)}, lba,
                        {0, Hi(count), Lo(count), flags, 0, 0}),
                    count * perSector);
    }
    static std::uint8_t Hi(std::uint32_t v) { return static_cast<std::uint8_t>(v >> 8); }
    static std::uint8_t Lo(std::uint32_t v) { return static_cast<std::uint8_t>(v); }
    // A CDB: its head, a big-endian LBA, its tail.
    static Bytes Cdb(Bytes head, std::uint32_t lba, std::initializer_list<std::uint8_t> tail) {
        for (int shift = 24; shift >= 0; shift -= 8)
            head.push_back(static_cast<std::uint8_t>(lba >> shift));
        head.insert(head.end(), tail);
        return head;
    }

    void ExpectTrackList() {
        for (bool msf : {false, true}) {
            SCOPED_TRACE(msf ? "MSF" : "LBA");
            const Bytes toc = ReadToc(msf, 0, 1);
            ASSERT_EQ(toc.size(), 4 + 8 * (placed_.Tracks.size() + 1));
            EXPECT_EQ(toc[2], 1);
            EXPECT_EQ(toc[3], placed_.Tracks.size());
            for (std::size_t i = 0; i <= placed_.Tracks.size(); ++i) {
                const std::uint8_t* d = toc.data() + 4 + 8 * i;
                const bool leadOut = i == placed_.Tracks.size();
                const std::uint32_t lba = leadOut ? placed_.LeadOuts.back() : placed_.Tracks[i].Lba;
                EXPECT_EQ(d[2], leadOut ? 0xAA : placed_.Tracks[i].Number);
                if (!leadOut) {
                    EXPECT_EQ(d[1], placed_.Tracks[i].Spec->AdrControl());
                }
                if (msf) {
                    EXPECT_EQ((std::vector<unsigned>{d[4], d[5], d[6], d[7]}), MsfBytes(lba)) << i;
                } else {
                    EXPECT_EQ(Be32(d + 4), lba) << i;
                }
            }
        }
    }

    void ExpectSessionsAndFullToc() {
        const Bytes sessions = ReadToc(false, 1, 0);
        ASSERT_EQ(sessions.size(), 12u);
        EXPECT_EQ(sessions[3], disc_.Sessions.size()) << "last session";
        const PlacedTrack* firstOfLast = nullptr;
        for (const PlacedTrack& t : placed_.Tracks)
            if (t.Session == disc_.Sessions.size() && firstOfLast == nullptr)
                firstOfLast = &t;
        EXPECT_EQ(sessions[6], firstOfLast->Number);
        EXPECT_EQ(Be32(sessions.data() + 8), firstOfLast->Lba);

        const Bytes full = ReadToc(false, 2, 1);
        ASSERT_GE(full.size(), 4u);
        ASSERT_EQ((full.size() - 4) % 11, 0u);
        EXPECT_EQ(full[2], 1);
        EXPECT_EQ(full[3], disc_.Sessions.size());
        std::size_t tracksSeen = 0;
        for (std::size_t at = 4; at < full.size(); at += 11) {
            const std::uint8_t* d = full.data() + at; // session, ADR/CONTROL, TNO, POINT, ..., PMSF
            const std::vector<unsigned> pmsf = {0, d[8], d[9], d[10]};
            if (d[3] >= 1 && d[3] <= 99) {
                const PlacedTrack& t = placed_.Tracks.at(d[3] - 1);
                EXPECT_EQ(d[0], t.Session);
                EXPECT_EQ(pmsf, MsfBytes(t.Lba));
                ++tracksSeen;
            } else if (d[3] == 0xA2) {
                EXPECT_EQ(pmsf, MsfBytes(placed_.LeadOuts.at(d[0] - 1)));
            } else if (d[3] == 0xA0 || d[3] == 0xA1) {
                unsigned first = 100, last = 0;
                for (const PlacedTrack& t : placed_.Tracks)
                    if (t.Session == d[0]) {
                        first = std::min(first, t.Number);
                        last = std::max(last, t.Number);
                    }
                EXPECT_EQ(d[8], d[3] == 0xA0 ? first : last);
            }
        }
        EXPECT_EQ(tracksSeen, placed_.Tracks.size());
    }

    void ExpectSectors() {
        for (const PlacedTrack& t : placed_.Tracks) {
            SCOPED_TRACE("track " + std::to_string(t.Number));
            const TrackSpec& spec = *t.Spec;
            for (std::uint32_t k = 0; k < spec.Sectors(); k += kSectorsPerRead) {
                const std::uint32_t n = std::min(kSectorsPerRead, spec.Sectors() - k);
                if (spec.Audio) {
                    const Bytes pcm = ReadCd(1, 0x10, t.Lba + k, n, 2352);
                    ASSERT_EQ(pcm.size(), n * 2352u);
                    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), spec.Data.begin() + k * 2352u));
                    continue;
                }
                const Bytes user = Read10(t.Lba + k, n);
                ASSERT_EQ(user.size(), n * 2048u);
                EXPECT_TRUE(std::equal(user.begin(), user.end(), spec.Data.begin() + k * 2048u))
                    << "sectors from " << k;
                const Bytes raw = ReadCd(0, 0xF8, t.Lba + k, n, 2352);
                ASSERT_EQ(raw.size(), n * 2352u);
                for (std::uint32_t i = 0; i < n; ++i) {
                    const std::uint8_t* sector = raw.data() + i * 2352u;
                    EXPECT_TRUE(ecma130::SectorPasses(sector, spec.Mode)) << "sector " << k + i;
                    EXPECT_EQ(std::memcmp(sector + (spec.Mode == 2 ? 24 : 16),
                                          spec.Data.data() + (k + i) * 2048u, 2048),
                              0);
                }
            }
        }
    }

    orvik::test::TempDir temp_;
    ServiceProcess service_{orvik::test::TvxbusBinary()};
    Bytes iso_;
    std::string path_;
    DiscSpec disc_;
    Placement placed_;
    unsigned id_ = 0;
};

TEST_P(MountedImage, ShowsItsDiscAndComesBackAfterARestart) {
    // The descriptor cut in half is refused before the driver is asked: the drive keeps
    // what it held, nothing and then the image.
    const std::string ext = path_.substr(path_.rfind('.'));
    const std::string bad = temp_.Path() + "/bad" + ext;
    Bytes half = ReadFile(path_);
    half.resize(half.size() / 2);
    WriteFile(bad, half);
    EXPECT_EQ(VcdMountPath(id_, bad.c_str()), VcdMountOutcome::ImageRefused);
    EXPECT_EQ(ImageName(id_), "");
    ASSERT_EQ(VcdMountPath(id_, path_.c_str()), VcdMountOutcome::Mounted);
    EXPECT_EQ(ImageName(id_), path_);
    EXPECT_EQ(VcdMountPath(id_, bad.c_str()), VcdMountOutcome::ImageRefused);
    EXPECT_EQ(ImageName(id_), path_);
    ExpectTrackList();
    ExpectSessionsAndFullToc();
    ExpectSectors();

    VcdCloseControl();
    ASSERT_EQ(service_.Stop(), 0);
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    ASSERT_TRUE(VcdOpenControl());
    std::string restored;
    for (int waited = 0; waited < 10000 && restored != path_; waited += 50) {
        _Array<unsigned int> ids;
        if (VcdListDrives(ids) && ids.Count() == 1)
            restored = ImageName(ids[0]);
        if (restored != path_)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(restored, path_);
    ExpectTrackList();
    const Bytes sector16 = Read10(16, 1);
    EXPECT_TRUE(std::equal(sector16.begin(), sector16.end(), iso_.begin() + 16 * 2048));
}

// The image converted to a UIF of its layout by the image library mounts with the same
// table of contents and the same sectors.
TEST_P(MountedImage, ItsUifMountsWithTheSameDisc) {
    const std::string uif = temp_.Path() + "/disc.uif";
    OrvikFile target;
    ASSERT_TRUE(target.Create(uif.c_str()));
    ISO_COMPRESS_REQUEST request;
    UifInitRequest(&request);
    std::strcpy(request.SourcePath, path_.c_str());
    ASSERT_TRUE(UifConvert(nullptr, &target, &request)) << request.Result;
    target.Close();
    ASSERT_EQ(VcdMountPath(id_, uif.c_str()), VcdMountOutcome::Mounted);
    ExpectTrackList();
    ExpectSessionsAndFullToc();
    ExpectSectors();
}

INSTANTIATE_TEST_SUITE_P(Descriptors, MountedImage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace descriptor_test
