// Readers on real files: detection of the sector layout, the logical stream, raw
// sector synthesis and the disc-description replies of the flat view.
#include "DriverTestSupport.h"
#include "Ecma130Check.h"

#include "disccore/CdSector.h"
#include "OrvikBINFile.h"

#include <cstring>

#include <unistd.h>

namespace {

// Tests open image files through OpenReader and look both at the fields the reader found and at
// what it returns. The fixture owns the opened readers and destroys them in TearDown, so a test
// never does so itself.
class ReaderTest : public DriverFixture {
protected:
    // Opens the file with the reader a mount by name would use.
    PTVX_FLAT_READER OpenReader(const std::string& path, int* rc) {
        PTVX_IMAGE_READER reader = CreateReaderForFile(path.c_str());
        EXPECT_NE(reader, nullptr);
        *rc = reader->Open(reader, path.c_str());
        // Kept whether or not Open succeeded, so a refused reader can still be examined and is
        // destroyed later.
        readers_.push_back(reader);
        // The generic reader is the Common part of the flat one. Tests use the flat type to see
        // the detected layout and pass &r->Common back for calls.
        return (PTVX_FLAT_READER)reader;
    }
    void TearDown() override {
        // The readers have to go before the base fixture is taken down.
        for (PTVX_IMAGE_READER r : readers_)
            DestroyReader(r);
        DriverFixture::TearDown();
    }

    Bytes ReadStream(PTVX_IMAGE_READER r, ULONGLONG offset, ULONG length) {
        // The filler 0xEE keeps bytes the reader counted but never wrote from passing as the zeros
        // that many tests expect.
        Bytes out(length, 0xEE);
        ULONG got = 0;
        EXPECT_EQ(r->ReadBytes(r, offset, out.data(), length, &got), TvxReaderOk);
        // Cut to the count reported, so a short read shows in the size while the result is still
        // TvxReaderOk.
        out.resize(got);
        return out;
    }

    // A small ISO made by xorriso, read back as bytes.
    Bytes ToolIso(const std::string& name) {
        EXPECT_TRUE(MakeToolImage(PathOf("work-" + name), "xorriso -as mkisofs", PathOf(name)));
        return ReadFileBytes(PathOf(name));
    }

    std::vector<PTVX_IMAGE_READER> readers_;
};

// What a plain 2048-byte reading of the ISO shows: sectors 0-15 as zeros.
Bytes Presented(Bytes iso) {
    // 16 sectors of 2048 bytes are 32768. The image is taken by value, so the caller's copy keeps
    // its real bytes; it must be at least that long.
    std::fill(iso.begin(), iso.begin() + 32768, 0);
    return iso;
}

// One way of storing the same ISO: the stored size of a sector, where the user data begins in it,
// and the file offset at which the first descriptor must be found.
struct LayoutCase {
    const char* name;
    std::uint32_t stride;
    std::uint32_t dataOffset;
    bool finish;
    LONGLONG firstDescriptor;
};

TEST_F(ReaderTest, RawLayoutsAreFoundByTheirDescriptors) {
    const Bytes iso = ToolIso("src.iso");
    // The first descriptor is in sector 16, so its offset is 16 * stride + dataOffset: for mode 1
    // that is 16 * 2352 + 16 = 37648.
    const LayoutCase cases[] = {
        {"plain", 2048, 0, false, 32768},
        {"mode1", 2352, 16, true, 37648},
        {"mode2-nosync", 2336, 8, false, 16 * 2336 + 8},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf(std::string(c.name) + ".img");
        WriteFile(path, c.stride == 2048 ? iso : RawFromIso(iso, c.stride, c.dataOffset, c.finish));
        int rc = -1;
        PTVX_FLAT_READER r = OpenReader(path, &rc);
        ASSERT_EQ(rc, TvxReaderOk);
        EXPECT_EQ(r->FirstDescriptorOffset, c.firstDescriptor);
        EXPECT_EQ(r->Stride, c.stride);
        // Every sector of the source, the last one included.
        EXPECT_EQ(r->SectorCount, iso.size() / 2048);
        // The image size is that of the logical stream, so it equals the ISO's size even when the
        // stored sectors are longer.
        EXPECT_EQ(r->Common.ImageSize, (LONGLONG)iso.size());
        EXPECT_EQ(r->Common.IsDvd, 0);
        EXPECT_EQ(ReadStream(&r->Common, 0, (ULONG)iso.size()), Presented(iso));
        // Unaligned ranges that cross sector boundaries map piece by piece.
        EXPECT_EQ(ReadStream(&r->Common, 32768 + 1000, 5000), Slice(iso, 32768 + 1000, 5000));
        // This range starts in the zeroed area: 2768 zeros up to offset 32768, then real bytes.
        EXPECT_EQ(ReadStream(&r->Common, 30000, 5000), Slice(Presented(iso), 30000, 5000));
        // Past the end the read is short.
        EXPECT_EQ(ReadStream(&r->Common, iso.size() - 100, 1000).size(), 100u);
    }
}

TEST_F(ReaderTest, Mode2Form1BinFromTheImageLibrary) {
    const Bytes iso = ToolIso("src.iso");
    {
        // The file is closed before the reader opens it.
        OrvikBINFile out;
        ASSERT_TRUE(out.Create(PathOf("m2.bin").c_str()));
        ASSERT_EQ(out.Write(iso.data(), (std::uint32_t)iso.size()), iso.size());
        out.Close();
    }
    int rc = -1;
    PTVX_FLAT_READER r = OpenReader(PathOf("m2.bin"), &rc);
    ASSERT_EQ(rc, TvxReaderOk);
    // 16 * 2352 + 24: in mode 2 form 1 the user data follows sync, header and the 8 subheader
    // bytes.
    EXPECT_EQ(r->FirstDescriptorOffset, 37656);
    EXPECT_EQ(r->Stride, 2352u);
    EXPECT_EQ(r->SectorCount, iso.size() / 2048);
    EXPECT_EQ(ReadStream(&r->Common, 0, (ULONG)iso.size()), Presented(iso));
}

TEST_F(ReaderTest, UdfImagesAreAccepted) {
    ASSERT_TRUE(MakeToolImage(PathOf("w"), "genisoimage -quiet -udf", PathOf("bridge.iso")));
    int rc = -1;
    PTVX_FLAT_READER bridge = OpenReader(PathOf("bridge.iso"), &rc);
    ASSERT_EQ(rc, TvxReaderOk);
    EXPECT_EQ(bridge->Stride, 2048u);

    // UDF only: BEA01, NSR02, TEA01 from sector 16; the stride is BEA01 to NSR02.
    Bytes udf(64 * 2048, 0);
    // The number before the identifier is the descriptor's type byte, which is 0 for these three.
    PutDescriptor(udf, 16 * 2048, 0, "BEA01");
    PutDescriptor(udf, 17 * 2048, 0, "NSR02");
    PutDescriptor(udf, 18 * 2048, 0, "TEA01");
    WriteFile(PathOf("udf.img"), udf);
    PTVX_FLAT_READER only = OpenReader(PathOf("udf.img"), &rc);
    ASSERT_EQ(rc, TvxReaderOk);
    EXPECT_EQ(only->FirstDescriptorOffset, 32768);
    EXPECT_EQ(only->Stride, 2048u);
    EXPECT_EQ(only->SectorCount, 64u);
}

TEST_F(ReaderTest, RefusedContentLeavesTheReaderClosed) {
    const Bytes iso = ToolIso("src.iso");
    Bytes bootFirst(40 * 2048, 0);
    PutDescriptor(bootFirst, 16 * 2048, 0, "CD001"); // an ISO 9660 boot record first
    PutDescriptor(bootFirst, 17 * 2048, 1, "CD001");
    // The stride is the distance between two descriptors, so one alone cannot give it.
    Bytes single(40 * 2048, 0);
    PutDescriptor(single, 16 * 2048, 1, "CD001");
    // 0x480000 is 4.5 MiB into a 5 MiB file.
    Bytes late(0x500000, 0); // descriptors only after the first 4 MiB
    PutDescriptor(late, 0x480000, 1, "CD001");
    PutDescriptor(late, 0x480800, 255, "CD001");
    // A stray identifier inside the first descriptor would give sectors that overlap.
    Bytes overlapping(40 * 2048, 0);
    PutDescriptor(overlapping, 16 * 2048, 1, "CD001");
    // Gives a distance of 1000 bytes between identifiers, less than the 2048 bytes of user data a
    // sector must hold, even though a proper second descriptor follows.
    PutDescriptor(overlapping, 16 * 2048 + 1000, 255, "CD001");
    PutDescriptor(overlapping, 17 * 2048, 255, "CD001");
    Bytes badVersion(40 * 2048, 0);
    PutDescriptor(badVersion, 16 * 2048, 1, "CD001", 2);
    PutDescriptor(badVersion, 17 * 2048, 255, "CD001", 2);
    const struct {
        const char* name;
        Bytes image;
    } cases[] = {
        {"subchannel-2448", RawFromIso(iso, 2448, 16, true)},
        {"boot-record-first", bootFirst},
        {"one-descriptor", single},
        {"beyond-4MiB", late},
        {"stride-1000", overlapping},
        {"version-2", badVersion},
        {"empty", Bytes{}},
        {"tiny", Bytes(5, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(PathOf(c.name), c.image);
        // Starts at a value that is no expected result, so a code left unset cannot pass.
        int rc = -1;
        PTVX_FLAT_READER r = OpenReader(PathOf(c.name), &rc);
        EXPECT_EQ(rc, TvxReaderUnknownFormat);
        EXPECT_FALSE(r->Common.IsOpen(&r->Common));
        // The name is cleared as well: a refused file leaves nothing of itself in the reader.
        EXPECT_EQ(r->Common.Name, nullptr);
    }
    int rc = -1;
    PTVX_FLAT_READER missing = OpenReader(PathOf("no-such-file"), &rc);
    // A file that cannot be opened is told apart from one whose content is not recognised.
    EXPECT_EQ(rc, TvxReaderNotOpen);
    EXPECT_FALSE(missing->Common.IsOpen(&missing->Common));
}

TEST_F(ReaderTest, DescriptorInTheLastSixBytesOfABufferIsFoundInTheNext) {
    Bytes image(64 * 2048, 0);
    // 2348 is no multiple of 2048, so the descriptor is found by searching the bytes and not by
    // stepping from sector to sector.
    PutDescriptor(image, 2348, 1, "CD001");
    PutDescriptor(image, 2348 + 2048, 255, "CD001");
    WriteFile(PathOf("odd.img"), image);
    int rc = -1;
    PTVX_FLAT_READER r = OpenReader(PathOf("odd.img"), &rc);
    ASSERT_EQ(rc, TvxReaderOk);
    EXPECT_EQ(r->FirstDescriptorOffset, 2348);
    EXPECT_EQ(r->Stride, 2048u);
    // Logical sector 16 starts at the first descriptor.
    EXPECT_EQ(ReadStream(&r->Common, 32768, 8), Slice(image, 2348, 8));
}

TEST_F(ReaderTest, BootCodeInTheSystemAreaReadsAsZeros) {
    // With 0x55 everywhere, zeros in the reply can come only from the reader.
    Bytes image(40 * 2048, 0x55);
    PutDescriptor(image, 16 * 2048, 1, "CD001");
    PutDescriptor(image, 17 * 2048, 255, "CD001");
    WriteFile(PathOf("boot.img"), image);
    int rc = -1;
    PTVX_FLAT_READER r = OpenReader(PathOf("boot.img"), &rc);
    ASSERT_EQ(rc, TvxReaderOk);
    EXPECT_EQ(ReadStream(&r->Common, 0, 32768), Bytes(32768, 0));
    // Eight bytes on each side of the border, zeros first and then the start of the descriptor.
    EXPECT_EQ(ReadStream(&r->Common, 32760, 16), Slice(Presented(image), 32760, 16));
}

TEST_F(ReaderTest, EightyMinutesIsTheLastCdSize) {
    // 80 minutes at 75 sectors a second are 360000 sectors. The image with exactly that many
    // already counts as a DVD; one fewer is the largest CD.
    MakeSparseIso(PathOf("cd.iso"), 359999);
    MakeSparseIso(PathOf("dvd.iso"), 360000);
    int rc = -1;
    PTVX_FLAT_READER cd = OpenReader(PathOf("cd.iso"), &rc);
    ASSERT_EQ(rc, TvxReaderOk);
    EXPECT_EQ(cd->SectorCount, 359999u);
    EXPECT_EQ(cd->Common.IsDvd, 0);
    PTVX_FLAT_READER dvd = OpenReader(PathOf("dvd.iso"), &rc);
    ASSERT_EQ(rc, TvxReaderOk);
    EXPECT_EQ(dvd->SectorCount, 360000u);
    EXPECT_EQ(dvd->Common.IsDvd, 1);
}

// ---------------------------------------------------------------------------
// Raw sectors built from 2048-byte user data

class ReadCdTest : public ReaderTest {
protected:
    void SetUp() override {
        // The base fixture comes first, because the image is written into its directory.
        ReaderTest::SetUp();
        iso_ = ToolIso("cd.iso");
        int rc = -1;
        // Borrowed: readers_ owns the reader, so this pointer needs no cleanup.
        reader_ = &OpenReader(PathOf("cd.iso"), &rc)->Common;
        ASSERT_EQ(rc, TvxReaderOk);
    }
    int ReadCd(ULONG type, ULONG flags, ULONG lba, ULONG count, ULONG length, Bytes* out,
               ULONG* sectors) {
        // The output is filled with 0xEE and later cut to the reported byte count. `sectors` is
        // not reset here, so a test can give it a value beforehand to see whether the reader
        // writes it.
        out->assign(length, 0xEE);
        ULONG bytes = 0;
        int rc =
            reader_->ReadCd(reader_, type, flags, lba, count, out->data(), length, sectors, &bytes);
        out->resize(bytes);
        return rc;
    }
    Bytes iso_;
    PTVX_IMAGE_READER reader_ = nullptr;
};

TEST_F(ReadCdTest, HeadersCarryTheBcdAddress) {
    Bytes out;
    ULONG sectors = 0;
    ASSERT_EQ(ReadCd(TVX_SECTOR_MODE1, TVX_CD_HEADER, 0, 1, 16, &out, &sectors), TvxReaderOk);
    // LBA 0 is 00:02:00, followed by the mode byte 1.
    EXPECT_EQ(out, (Bytes{0x00, 0x02, 0x00, 0x01}));
    ASSERT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_HEADER, 16, 1, 16, &out, &sectors), TvxReaderOk);
    EXPECT_EQ(out, (Bytes{0x00, 0x02, 0x16, 0x01}));
    // Sync, header and subheader of mode 2 form 1, without error codes.
    ASSERT_EQ(ReadCd(TVX_SECTOR_MODE2_FORM1, 0xE0, 16, 1, 100, &out, &sectors), TvxReaderOk);
    // 12 sync, 4 header and 8 subheader bytes. The mode byte is 2 although the same image gave 1
    // above: the file stores only user data, so the requested type decides which sector is built.
    // Submode 0x08 lacks the form 2 bit 0x20.
    EXPECT_EQ(out, (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                          0x00, 0x02, 0x16, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00}));
}

TEST_F(ReadCdTest, UserDataWithEdcEccIs2336BytesASector) {
    Bytes out;
    ULONG sectors = 0;
    ASSERT_EQ(
        ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA | TVX_CD_EDC_ECC, 16, 3, 65536, &out, &sectors),
        TvxReaderOk);
    EXPECT_EQ(sectors, 3u);
    ASSERT_EQ(out.size(), 3u * 2336);
    for (ULONG s = 0; s < 3; ++s)
        EXPECT_EQ(Slice(out, s * 2336, 2048), Slice(iso_, (16 + s) * 2048, 2048));
}

TEST_F(ReadCdTest, WholeRawSectorsPassTheEcma130Check) {
    // Leaves out the 16 sectors of the system area, which the stream presents as zeros.
    const ULONG count = (ULONG)(iso_.size() / 2048) - 16;
    for (ULONG type : {TVX_SECTOR_MODE1, TVX_SECTOR_MODE2_FORM1}) {
        int mode = type == TVX_SECTOR_MODE1 ? 1 : 2;
        SCOPED_TRACE(mode);
        // The step of 27 samples the disc instead of building each sector, while seconds and
        // frames still vary.
        for (ULONG lba = 16; lba < 16 + count; lba += 27) {
            Bytes out;
            ULONG sectors = 0;
            ASSERT_EQ(ReadCd(type, 0xF8, lba, 1, 2352, &out, &sectors), TvxReaderOk);
            ASSERT_EQ(out.size(), 2352u);
            EXPECT_TRUE(ecma130::SectorPasses(out.data(), mode)) << "lba " << lba;
            EXPECT_EQ(Slice(out, mode == 1 ? 16 : 24, 2048), Slice(iso_, lba * 2048, 2048));
            // For LBA 97 the frame count is 247, so the second is 3 and the frame 22, written as
            // 0x03 and 0x22.
            EXPECT_EQ(out[13], ToBcd((lba + 150) / 75 % 60));
            EXPECT_EQ(out[14], ToBcd((lba + 150) % 75));
        }
    }
}

TEST_F(ReadCdTest, ABufferEndingInsideASectorStopsWithoutError) {
    Bytes out;
    ULONG sectors = 0;
    ASSERT_EQ(ReadCd(TVX_SECTOR_MODE1, 0xF8, 16, 4, 2352 + 100, &out, &sectors), TvxReaderOk);
    // The second sector's sync and header still fit; its user data does not.
    EXPECT_EQ(sectors, 1u);
    // A sector is written part by part. Of the 100 bytes left, 12 sync and 4 header bytes are
    // used, so the byte count can go past the whole sectors reported.
    EXPECT_EQ(out.size(), 2352u + 16);
    // User data only: whole sectors that fit.
    ASSERT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 16, 4, 3 * 2048 + 5, &out, &sectors),
              TvxReaderOk);
    // 3 * 2048 + 5 bytes leave 5 that cannot hold a fourth sector.
    EXPECT_EQ(sectors, 3u);
    EXPECT_EQ(out, Slice(iso_, 16 * 2048, 3 * 2048));
    // The usable length is capped at 64 KiB.
    ASSERT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 0, 40, 40 * 2048, &out, &sectors),
              TvxReaderOk);
    // 65536 / 2048 = 32, although both the request and the buffer would allow 40.
    EXPECT_EQ(sectors, 32u);
}

TEST_F(ReadCdTest, ErrorFieldIsZeroFilled) {
    Bytes out;
    ULONG sectors = 0;
    ASSERT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA | 0x02, 17, 2, 65536, &out, &sectors),
              TvxReaderOk);
    ASSERT_EQ(out.size(), 2u * (2048 + 294));
    EXPECT_EQ(Slice(out, 0, 2048), Slice(iso_, 17 * 2048, 2048));
    // No read errors are reported, as each error bit is zero.
    EXPECT_EQ(Slice(out, 2048, 294), Bytes(294, 0));
}

TEST_F(ReadCdTest, RefusedRequests) {
    Bytes out;
    // A value other than zero, so that the check for 0 below shows that the reader set it.
    ULONG sectors = 7;
    const ULONG last = (ULONG)(iso_.size() / 2048) - 1;
    EXPECT_EQ(ReadCd(TVX_SECTOR_CDDA, TVX_CD_USER_DATA, 16, 1, 4096, &out, &sectors),
              TvxReaderBadSectorType);
    // The image has 2048-byte sectors, and a form 2 sector is not built from them.
    EXPECT_EQ(ReadCd(TVX_SECTOR_MODE2_FORM2, TVX_CD_USER_DATA, 16, 1, 4096, &out, &sectors),
              TvxReaderBadSectorType);
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, last, 2, 4096, &out, &sectors),
              TvxReaderOutOfRange);
    // In 32 bits 0xFFFFFFFF + 2 wraps round to 1, so a check on the plain sum would take this
    // range for valid.
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 0xFFFFFFFF, 2, 4096, &out, &sectors),
              TvxReaderOutOfRange);
    EXPECT_EQ(sectors, 0u);
    // The last sector by itself is fine, so the refusal of two sectors from the same address came
    // from the second one.
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, last, 1, 4096, &out, &sectors), TvxReaderOk);
    EXPECT_EQ(out, Slice(iso_, last * 2048, 2048));
}

TEST_F(ReadCdTest, AFileThatShrankGivesAReadError) {
    // The reader keeps the size taken at open; a file cut short afterwards reads short.
    ASSERT_EQ(truncate(PathOf("cd.iso").c_str(), 20 * 2048), 0);
    Bytes out;
    ULONG sectors = 0;
    // LBA 30 still passes the range check, which uses the size taken at open, and fails only when
    // the file gives no bytes.
    EXPECT_EQ(ReadCd(TVX_SECTOR_ANY, TVX_CD_USER_DATA, 30, 2, 4096, &out, &sectors),
              TvxReaderShortRead);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ReadCd(TVX_SECTOR_MODE1, 0xF8, 30, 1, 4096, &out, &sectors), TvxReaderShortRead);
    EXPECT_TRUE(out.empty());
    // Sectors read ahead of the cut are whole; the first one past it stops the read.
    ASSERT_EQ(truncate(PathOf("cd.iso").c_str(), 32 * 2048), 0);
    EXPECT_EQ(ReadCd(TVX_SECTOR_MODE1, 0xF8, 30, 4, 65536, &out, &sectors), TvxReaderShortRead);
    // Two sectors could be read before the shortage, but none of their bytes are handed over.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ReadCd(TVX_SECTOR_MODE1, 0xF8, 30, 2, 65536, &out, &sectors), TvxReaderOk);
    EXPECT_EQ(out.size(), 2u * 2352);
}

} // namespace
