// The UIF readers (kinds 4 and 5) on UIF files written by the image library's engine from
// real and built images, and on containers put together here whose table, layout or
// blocks lie: which kind a file gets, reads equal to the source, passwords, the partial
// last sector, a two-track layout, damaged containers, and pool failures while a block
// is loaded.
#include "DriverTestSupport.h"
#include "Ecma130Check.h"
#include "LayoutBuilder.h"

#include "OrvikFile.h"
#include "UifConvert.h"
#include "disccore/UifFormat.h"
#include "readers/UifReader.h"

#include <cstring>
#include <functional>
#include <random>

namespace {

// User data per sector as READ(10) returns it. The audio track in the last test uses 2352 bytes
// instead, so its sizes are not multiples of this.
constexpr std::uint32_t kSector = 2048;

// The seed fixes the sequence, so a failing run repeats with the same bytes. Each byte is the low
// eight bits of one generator output, which leaves deflate nothing to gain.
Bytes RandomData(std::size_t n, std::uint32_t seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(g());
    return b;
}

// Text-like bytes that compress well.
Bytes TextData(std::size_t n, std::uint32_t seed) {
    // The modulus in the loop below must stay equal to the number of words here.
    static const char* const kWords[] = {"sector ", "track ", "disc ", "image ", "block\n"};
    std::mt19937 g(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = kWords[g() % 5];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    // Whole words are appended, so the last one can overshoot n by up to six bytes; cutting to n
    // makes the length exact.
    b.resize(n);
    return b;
}

// Provider of the engine over an image in memory, with an optional stored layout.
struct Provided {
    Bytes image;
    Bytes layout;
};

// What data points to depends on the event: a 64-bit length to fill in, a read request, or a
// buffer for the layout. Returning false means the event has no answer here.
bool Provide(void* context, std::int32_t event, void* data, std::uint32_t) {
    auto* p = static_cast<Provided*>(context);
    switch (event) {
    case kUifEventLength: {
        const std::uint64_t n = p->image.size();
        // The length is written as a full 64-bit value, so n must keep that type even for small
        // images.
        std::memcpy(data, &n, sizeof n);
        return true;
    }
    case kUifEventRead: {
        auto* r = static_cast<UIF_PROVIDER_READ*>(data);
        // Precondition: the requested range lies inside the length reported for kUifEventLength.
        std::memcpy(r->Buffer, p->image.data() + r->Offset, r->Length);
        return true;
    }
    case kUifEventLayout:
        // An empty layout is how a test asks for a plain image; the probe test relies on this to
        // get both image types from the same source bytes.
        if (p->layout.empty())
            return false;
        std::memcpy(data, p->layout.data(), p->layout.size());
        return true;
    default:
        return false;
    }
}

// Writes a UIF file of the image through the engine; protected when password is set.
void WriteUif(const std::string& path, Provided& source, const char* password = nullptr,
              std::int32_t sectorsPerBlock = kUifDefaultSectorsPerBlock) {
    ISO_COMPRESS_REQUEST request;
    UifInitRequest(&request);
    if (password) {
        // The flag and the password go together; without a password the request stays as
        // UifInitRequest left it.
        request.Flags |= kUifFlagEnciphered;
        std::strncpy(request.Password, password, sizeof request.Password - 1);
    }
    request.SectorsPerBlock = sectorsPerBlock;
    request.Provider = Provide;
    // The source is lent by pointer and is read during UifConvert, so it has to stay alive and
    // unchanged until the conversion returns.
    request.ProviderContext = &source;
    OrvikFile target;
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on and fails
    // at its mount or open.
    ASSERT_TRUE(target.Create(path.c_str()));
    ASSERT_TRUE(UifConvert(nullptr, &target, &request, UifConvertOptions{}))
        << "engine result " << request.Result;
    target.Close();
}

// ---------------------------------------------------------------------------
// Containers put together by hand: data area, records, trailer (digest left zero: the
// driver does not check it).

struct Record {
    // Build copies exactly four bytes from here, so a tag needs at least four characters and any
    // beyond them are dropped.
    const char* tag;
    Bytes payload;
};

Bytes Le32(std::uint32_t v) {
    Bytes b(4);
    // Copies the host's own byte order, which is little endian only on a little-endian host.
    std::memcpy(b.data(), &v, 4);
    return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Makes a zlib stream. The buffer starts at the worst-case size, compress() puts the real length
// into n, and the result is trimmed to it.
Bytes Deflated(const Bytes& in) {
    uLongf n = compressBound(in.size());
    Bytes out(n);
    EXPECT_EQ(compress(out.data(), &n, in.data(), in.size()), Z_OK);
    out.resize(n);
    return out;
}

// The payload is a 4-byte compression flag, a 4-byte item count, then the items. The count
// therefore sits at offset 4 and the items or their stream at offset 8, positions that the damage
// cases patch directly. The count is that of the items before compression.
Bytes TablePayload(const std::vector<ISO_COMPRESS_BLOCK_ITEM>& items, bool compressed = false) {
    Bytes raw(items.size() * sizeof(ISO_COMPRESS_BLOCK_ITEM));
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (!items.empty())
        std::memcpy(raw.data(), items.data(), raw.size());
    return Join({Le32(compressed ? 1 : 0), Le32(static_cast<std::uint32_t>(items.size())),
                 compressed ? Deflated(raw) : raw});
}

// Fields go into the file as they stand and are not checked against each other, which is what lets
// a test change one of them and leave the rest truthful.
struct Container {
    Bytes data;
    std::vector<Record> records;
    std::uint32_t sectorCount = 0;
    std::uint32_t sectorSize = kSector;
    std::uint32_t lastSectorLength = 0;
    std::uint32_t flags = 0;
    std::uint16_t imageType = kUifImagePlain;

    // Writes the data area at file offset 0, then each record as a 4-byte tag, a 4-byte payload
    // length and the payload, and the trailer last. The object is not changed, so damage has to be
    // done before this call or on the returned bytes.
    Bytes Build() const {
        Bytes file = data;
        // Taken before any record is appended, so it is the offset where the data area ends and
        // the first record begins.
        const std::uint64_t recordArea = file.size();
        for (const Record& r : records) {
            Bytes head(8);
            std::memcpy(head.data(), r.tag, 4);
            const auto length = static_cast<std::uint32_t>(r.payload.size());
            std::memcpy(head.data() + 4, &length, 4);
            file.insert(file.end(), head.begin(), head.end());
            file.insert(file.end(), r.payload.begin(), r.payload.end());
        }
        UIF_TRAILER t;
        UifBuildTrailer(&t, imageType, flags, sectorCount, sectorSize, lastSectorLength,
                        recordArea);
        // The tail runs from the first record to the end of the file, trailer included. The
        // trailer is not yet in the file, so its size is added: one record with a 20-byte payload
        // gives 8 + 20 + kUifTrailerSize.
        t.TailLength = static_cast<std::uint32_t>(file.size() + kUifTrailerSize - recordArea);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&t);
        file.insert(file.end(), p, p + sizeof t);
        return file;
    }
};

// Three blocks of four sectors: deflated text, stored random bytes, zeros.
struct SmallImage {
    // The bytes a correct reader must return, 12 sectors or 24576 bytes. Damage is done to the
    // container only, so this stays the reference.
    Bytes image;
    Container container;
    std::vector<ISO_COMPRESS_BLOCK_ITEM> items;

    SmallImage() {
        const Bytes a = TextData(4 * kSector, 1);
        const Bytes b = RandomData(4 * kSector, 2);
        image = Join({a, b, Bytes(4 * kSector, 0)});
        const Bytes da = Deflated(a);
        container.data = Join({da, b});
        // Each item gives offset in the data area, stored length, first sector, sector count and
        // flags. The random block starts where the deflated text ends, at da.size(), and the zero
        // block stores no bytes at all.
        items = {
            {0, static_cast<std::uint32_t>(da.size()), 0, 4, kUifBlockCompressed},
            {da.size(), static_cast<std::uint32_t>(b.size()), 4, 4, kUifBlockStored},
            {0, 0, 8, 4, kUifBlockZeros},
        };
        container.sectorCount = 12;
        Table();
    }
    // Has to be called again after each change to items, because the records hold a copy. It
    // replaces the whole record list, so extra records must be added after it.
    void Table(bool compressed = false) {
        container.records = {{"blhr", TablePayload(items, compressed)}};
    }
};

// Adds pool accounting under the tag "tvxb" to the driver fixture, along with helpers that read a
// mounted image through SCSI commands.
class UifReaderTest : public DriverFixture {
protected:
    void TearDown() override {
        DriverFixture::TearDown();
        // Counted after the base class has torn down, so a block still in use at this point is a
        // leak of the test that just ran.
        EXPECT_EQ(host_.PoolInUse("tvxb").blocks, 0u);
    }

    std::uint64_t PoolBlocks() { return host_.PoolInUse("tvxb").blocks; }

    ULONG KindOf(const std::string& path) {
        PTVX_IMAGE_READER reader = CreateReaderForFile(path.c_str());
        EXPECT_NE(reader, nullptr);
        // The fallback value matches no real kind, so a missing reader fails the caller's
        // comparison instead of being dereferenced.
        const ULONG kind = reader ? reader->Kind : ~0u;
        DestroyReader(reader);
        return kind;
    }

    // Every sector through READ(10) in runs of 32.
    Bytes ReadAll(PTVX_DRIVE_EXTENSION drive, std::uint32_t sectors) {
        Bytes out;
        for (std::uint32_t lba = 0; lba < sectors; lba += 32) {
            // The last run is cut to what is left: 40 sectors are read as 32 and then 8.
            const std::uint32_t n = std::min<std::uint32_t>(32, sectors - lba);
            ScsiReply r = Execute(drive, Read10(lba, n), n * kSector);
            EXPECT_EQ(r.srbStatus, TVX_SRB_SUCCESS) << "at " << lba;
            // Appends only what was transferred, so a short reply makes the result shorter and the
            // caller's comparison fails.
            out.insert(out.end(), r.data.begin(), r.data.begin() + r.transfer);
        }
        return out;
    }

    // READ CAPACITY(10) returns the address of the last sector in big-endian order; one is added
    // to get the count, so a reply of 9 means 10 sectors.
    std::uint32_t Capacity(PTVX_DRIVE_EXTENSION drive) {
        ScsiReply r = Execute(drive, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
        EXPECT_EQ(r.srbStatus, TVX_SRB_SUCCESS);
        return (r.data[0] << 24 | r.data[1] << 16 | r.data[2] << 8 | r.data[3]) + 1u;
    }
};

TEST_F(UifReaderTest, TheProbeGivesEachImageTypeItsKind) {
    Provided plain{TextData(64 * kSector, 3), {}};
    WriteUif(PathOf("plain.uif"), plain);
    layout_test::LayoutBuilder b;
    b.SessionHead(1, 1, 1);
    // A single data track: 64 sectors from address 150, at byte 0 of the stream, 2048 bytes each.
    // Address 150 is logical sector 0, which the two-track test confirms through the table of
    // contents.
    b.Track(1, 1, 1, 150, 64, 0, 2048);
    b.LeadOut(1, 150 + 64);
    Provided layout{plain.image, b.Layout()};
    WriteUif(PathOf("layout.uif"), layout);
    WriteFile(PathOf("plain.iso"), plain.image);

    EXPECT_EQ(KindOf(PathOf("plain.uif")), (ULONG)TvxReaderUif);
    EXPECT_EQ(KindOf(PathOf("layout.uif")), (ULONG)TvxReaderUifLayout);
    EXPECT_EQ(KindOf(PathOf("plain.iso")), (ULONG)TvxReaderDetecting);
    // Each kind refuses the other type, should a reader be given the wrong file.
    PTVX_IMAGE_READER r = AllocateReader(TvxReaderUif);
    // AllocateReader takes the kind from the caller and no probe chooses it, so Open itself has to
    // notice the wrong image type.
    EXPECT_NE(r->Open(r, PathOf("layout.uif").c_str()), TvxReaderOk);
    DestroyReader(r);
    r = AllocateReader(TvxReaderUifLayout);
    EXPECT_NE(r->Open(r, PathOf("plain.uif").c_str()), TvxReaderOk);
    DestroyReader(r);
}

// A real ISO, compressed plain and enciphered, reads back byte for byte through
// READ(10) with the capacity of the ISO itself; the query name is the path opened.
TEST_F(UifReaderTest, RealIsoReadsBackEqual) {
    // Needs xorriso on the machine that runs the tests.
    ASSERT_TRUE(MakeToolImage(PathOf("work"), "xorriso -as mkisofs", PathOf("src.iso")));
    Provided iso{ReadFileBytes(PathOf("src.iso")), {}};
    PTVX_DRIVE_EXTENSION drive = AddDrive();
    // The ISO is mounted first so that its capacity, as the same drive reports it, is the
    // reference for both UIF files.
    ASSERT_EQ(Mount(drive, PathOf("src.iso")), TvxReaderOk);
    const std::uint32_t isoCapacity = Capacity(drive);
    struct Case {
        const char* name;
        const char* password;
    } cases[] = {{"plain", nullptr}, {"enciphered", "s3cret"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf(std::string(c.name) + ".uif");
        WriteUif(path, iso, c.password);
        ASSERT_EQ(Mount(drive, path, c.password), TvxReaderOk);
        EXPECT_EQ(Capacity(drive), isoCapacity);
        EXPECT_EQ(ReadAll(drive, isoCapacity), iso.image);
        EXPECT_STREQ(ReaderImageName(drive->Reader), path.c_str());
        // A plain image carries no layout, so none may be reported.
        EXPECT_EQ(ReaderSavedLayout(drive->Reader), nullptr);
    }
}

TEST_F(UifReaderTest, EncipheredImageOpensOnlyWithItsPassword) {
    Provided src{TextData(40 * kSector, 4), {}};
    WriteUif(PathOf("p.uif"), src, "right", 16);
    PTVX_DRIVE_EXTENSION drive = AddDrive();
    EXPECT_NE(Mount(drive, PathOf("p.uif")), TvxReaderOk);
    // A refused mount must leave no reader behind on the drive.
    EXPECT_EQ(drive->Reader, nullptr);
    EXPECT_NE(Mount(drive, PathOf("p.uif"), "wrong"), TvxReaderOk);
    EXPECT_NE(Mount(drive, PathOf("p.uif"), ""), TvxReaderOk);
    // A prefix of the right password must fail like any other wrong one.
    EXPECT_NE(Mount(drive, PathOf("p.uif"), "righ"), TvxReaderOk);
    // Uses the drive that has just refused four mounts, so it also shows that a refusal leaves the
    // drive usable.
    ASSERT_EQ(Mount(drive, PathOf("p.uif"), "right"), TvxReaderOk);
    EXPECT_EQ(ReadAll(drive, 40), src.image);
    // A password given for a plain image is not used.
    WriteUif(PathOf("open.uif"), src);
    EXPECT_EQ(Mount(drive, PathOf("open.uif"), "anything"), TvxReaderOk);
}

// An image whose length is not a whole number of 2048-byte sectors: the partial sector
// is not part of the disc, its bytes are still in the stream.
TEST_F(UifReaderTest, PartialLastSectorIsNotPartOfTheDisc) {
    Provided src{RandomData(10 * kSector + 100, 5), {}};
    WriteUif(PathOf("tail.uif"), src, nullptr, 4);
    PTVX_DRIVE_EXTENSION drive = AddDrive();
    ASSERT_EQ(Mount(drive, PathOf("tail.uif")), TvxReaderOk);
    // The cast holds only as long as the reader for plain UIF images begins with the flat reader's
    // structure.
    EXPECT_EQ(((PTVX_FLAT_READER)drive->Reader)->SectorCount, 10u);
    EXPECT_EQ(Capacity(drive), 10u);
    EXPECT_EQ(ReadAll(drive, 10), Slice(src.image, 0, 10 * kSector));
    // Sector 10 is the partial one. With 20580 bytes in the image, the disc ends after sector 9
    // and a read of sector 10 must fail.
    ExpectCheck(Execute(drive, Read10(10, 1), kSector), 0x0B, 0x11, 0x11);
    Bytes tail(200, 0xEE);
    ULONG got = 0;
    PTVX_IMAGE_READER r = drive->Reader;
    // Asks for 200 bytes at offset 20480, where only 100 are left. A read over the end of the
    // stream succeeds and reports the shorter length.
    ASSERT_EQ(r->ReadBytes(r, 10 * kSector, tail.data(), 200, &got), TvxReaderOk);
    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 100, src.image.end() - 100));
}

// Stored, deflated and zero blocks, read across their boundaries in odd pieces and out of
// order (the lookup starts from the last block read, in both directions).
TEST_F(UifReaderTest, StreamAcrossBlocksOfEveryKind) {
    SmallImage s;
    WriteFile(PathOf("small.uif"), s.container.Build());
    PTVX_IMAGE_READER r = CreateReaderForFile(PathOf("small.uif").c_str());
    ASSERT_EQ(r->Open(r, PathOf("small.uif").c_str()), TvxReaderOk);
    // Blocks are 8192 bytes, so they start at 0, 8192 and 16384 and the image ends at 24576. The
    // first read covers all three; {8191, 2} takes the last byte of one block and the first of the
    // next; {16383, 8193} takes one stored byte and the whole zero block. {24575, 10} gets one
    // byte, and {3 * 8192, 5} starts at the end and gets none.
    const std::pair<ULONGLONG, ULONG> reads[] = {
        {0, 3 * kSector * 4},   {8191, 2},   {20000, 4000}, {100, 5000}, {16383, 8193},
        {12 * kSector - 1, 10}, {6000, 1},   {0, 1},        {24575, 1},  {3 * 8192, 5}};
    for (auto [offset, length] : reads) {
        SCOPED_TRACE(offset);
        Bytes out(length, 0xEE);
        ULONG got = 0;
        ASSERT_EQ(r->ReadBytes(r, offset, out.data(), length, &got), TvxReaderOk);
        // The end is tested first because the size minus a larger offset would wrap around in
        // unsigned arithmetic.
        const ULONG expected =
            offset >= s.image.size() ? 0 : std::min<ULONG>(length, s.image.size() - offset);
        ASSERT_EQ(got, expected);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, s.image.begin() + offset));
    }
    DestroyReader(r);
}

// Containers whose trailer, records, table or layout lie are refused at open; the pool
// holds nothing afterwards.
TEST_F(UifReaderTest, DamagedContainersAreRefusedAtOpen) {
    struct Case {
        const char* name;
        std::function<void(SmallImage&)> damage;
    };
    // Each case starts from a fresh SmallImage, which StreamAcrossBlocksOfEveryKind shows to be
    // readable, so the refusal comes from the damage done here.
    const Case cases[] = {
        {"no table", [](SmallImage& s) { s.container.records.clear(); }},
        {"empty table", [](SmallImage& s) { s.items.clear(), s.Table(); }},
        {"count beyond payload",
         [](SmallImage& s) { std::memcpy(s.container.records[0].payload.data() + 4, "\x04", 1); }},
        {"huge count of a short stream",
         [](SmallImage& s) {
             // The table is rebuilt in compressed form first; patching the count before this would
             // be undone.
             s.Table(true);
             s.container.sectorCount = 0xFFFFFFFF;
             // The count becomes 1000 (0x3E8), but the stream expands to only three items.
             std::memcpy(s.container.records[0].payload.data() + 4, "\xE8\x03\x00\x00", 4);
         }},
        {"table stream damaged",
         [](SmallImage& s) {
             s.Table(true);
             // Byte 12 is the fifth byte of the zlib stream, which begins at 8, so the damage
             // falls behind the two-byte stream header.
             s.container.records[0].payload[12] ^= 0xFF;
         }},
        {"overlapping blocks", [](SmallImage& s) { s.items[1].FirstSector = 3, s.Table(); }},
        {"gap between blocks", [](SmallImage& s) { s.items[2].FirstSector = 9, s.Table(); }},
        {"blocks beyond the sector count", [](SmallImage& s) { s.container.sectorCount = 11; }},
        {"block outside the data area",
         [](SmallImage& s) { s.items[1].Offset = s.container.data.size(), s.Table(); }},
        {"block without the data flag", [](SmallImage& s) { s.items[0].Flags = 4, s.Table(); }},
        {"block larger than any writer makes",
         [](SmallImage& s) {
             // 8 + 4000 is 4008, so the blocks still match the sector count and only the size of
             // the block is out of range.
             s.items[2].SectorCount = 4000, s.container.sectorCount = 4008, s.Table();
         }},
        {"record runs past the trailer",
         [](SmallImage& s) { s.container.records.push_back({"zzzz", Bytes(4)}); }},
        {"enciphered without a check record",
         [](SmallImage& s) { s.container.flags = kUifFlagEnciphered; }},
        {"sector size zero", [](SmallImage& s) { s.container.sectorSize = 0; }},
        {"type 9 without a layout",
         [](SmallImage& s) { s.container.imageType = kUifImageLayout; }},
        {"layout longer than its record",
         [](SmallImage& s) {
             layout_test::LayoutBuilder b;
             b.SessionHead(1, 1, 1);
             b.Track(1, 1, 1, 150, 12, 0, 2048);
             b.LeadOut(1, 162);
             Bytes layout = b.Layout();
             // The layout starts with its own length. It is raised by 4096 while the record around
             // it keeps the true size, so the two disagree.
             const auto claimed = static_cast<std::uint32_t>(layout.size() + 4096);
             std::memcpy(layout.data(), &claimed, 4);
             s.container.imageType = kUifImageLayout;
             s.container.records.push_back(
                 {"blms", Join({Le32(0), Le32(static_cast<std::uint32_t>(layout.size())),
                                layout})});
         }},
        {"layout expanding past the limit",
         [](SmallImage& s) {
             // The record claims one byte more than the limit, although its stream expands to just
             // 64 bytes.
             s.container.imageType = kUifImageLayout;
             s.container.records.push_back(
                 {"blms", Join({Le32(1), Le32(kUifMaxLayoutBytes + 1), Deflated(Bytes(64))})});
         }},
    };
    const std::uint64_t pool = PoolBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallImage s;
        c.damage(s);
        Bytes file = s.container.Build();
        if (std::string(c.name) == "record runs past the trailer") {
            // The last record claims more bytes than lie before the trailer.
            const std::size_t at = file.size() - kUifTrailerSize - 4 - 8 + 4;
            const std::uint32_t length = 1000;
            std::memcpy(file.data() + at, &length, 4);
        }
        WriteFile(PathOf("bad.uif"), file);
        // The reader's kind follows the image type, so that a refusal is not merely the wrong-type
        // refusal of the probe test.
        PTVX_IMAGE_READER r = AllocateReader(s.container.imageType == kUifImageLayout
                                                 ? TvxReaderUifLayout
                                                 : TvxReaderUif);
        EXPECT_NE(r->Open(r, PathOf("bad.uif").c_str()), TvxReaderOk);
        EXPECT_FALSE(r->IsOpen(r));
        DestroyReader(r);
        // Compared after DestroyReader, so it covers both what the failed open gave back and the
        // reader itself.
        EXPECT_EQ(PoolBlocks(), pool);
    }
}

// Blocks that do not expand as their record says shorten the read of that block only;
// the command fails with a read error and the other blocks still read.
TEST_F(UifReaderTest, DamagedBlocksFailTheirReadsOnly) {
    struct Case {
        const char* name;
        std::function<void(SmallImage&)> damage;
    };
    const Case cases[] = {
        {"stream expands beyond its block and a sector",
         [](SmallImage& s) {
             // Six sectors of text expand to 12288 bytes, where the block has room for 8192 and a
             // further sector would end at 10240.
             const Bytes big = Deflated(TextData(6 * kSector, 9));
             s.container.data = Join({big, RandomData(4 * kSector, 2)});
             s.items[0].StoredLength = static_cast<std::uint32_t>(big.size());
             // The new stream has another length, so the random block moves with it. It is made
             // from seed 2 as before, and its sectors still equal the source image.
             s.items[1].Offset = big.size();
             s.Table();
         }},
        {"stream cut short", [](SmallImage& s) { s.items[0].StoredLength -= 20, s.Table(); }},
        {"stream bytes damaged", [](SmallImage& s) { s.container.data[40] ^= 0x5A; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallImage s;
        c.damage(s);
        WriteFile(PathOf("bad.uif"), s.container.Build());
        PTVX_DRIVE_EXTENSION drive = AddDrive();
        // The table is consistent, so mounting succeeds; the damage shows only when the first
        // block is expanded.
        ASSERT_EQ(Mount(drive, PathOf("bad.uif")), TvxReaderOk);
        ScsiReply bad = Execute(drive, Read10(0, 1), kSector);
        // The failure is reported as sense 05/24/00, which SCSI defines as an illegal request with
        // an invalid field, not as a medium error.
        ExpectCheck(bad, 0x05, 0x24, 0x00);
        // Sectors 4 to 11 are the stored and the zero block, read right after the failure on the
        // same mount.
        ScsiReply good = Execute(drive, Read10(4, 8), 8 * kSector);
        ASSERT_EQ(good.srbStatus, TVX_SRB_SUCCESS);
        EXPECT_EQ(good.data, Slice(s.image, 4 * kSector, 8 * kSector));
        Unmount(drive);
    }
}

// Pool failures while a block is loaded (its buffers, zlib's state and window): the read
// fails cleanly, nothing leaks, and the next read after the failure works.
TEST_F(UifReaderTest, PoolFailureWhileLoadingABlock) {
    Provided src{TextData(64 * kSector, 6), {}};
    WriteUif(PathOf("pool.uif"), src, nullptr, 16);
    PTVX_DRIVE_EXTENSION drive = AddDrive();
    const std::uint64_t pool = PoolBlocks();
    int failedReads = 0;
    for (std::uint32_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        // Mounted anew in each round, and before the failure is armed, so the allocations counted
        // are those of the read and no block from an earlier round is loaded.
        ASSERT_EQ(Mount(drive, PathOf("pool.uif")), TvxReaderOk);
        host_.FailNthAllocation("tvxb", n);
        // With 16 sectors per block, sector 20 lies in the second block, sectors 16 to 31.
        ScsiReply r = Execute(drive, Read10(20, 1), kSector);
        // Passing 0 disarms the failure, which must happen before the full read below, since the
        // counted allocation may not have been reached.
        host_.FailNthAllocation("tvxb", 0);
        if (r.srbStatus != TVX_SRB_SUCCESS) {
            ++failedReads;
            // The low four bits are the sense key; zero would mean no error on a command that
            // failed.
            EXPECT_NE(r.sense[2] & 0x0F, 0);
        } else {
            EXPECT_EQ(r.data, Slice(src.image, 20 * kSector, kSector));
        }
        // Runs on the same mount, so a block whose load failed must not be taken for a loaded one.
        EXPECT_EQ(ReadAll(drive, 64), src.image);
        Unmount(drive);
        EXPECT_EQ(PoolBlocks(), pool);
    }
    // The content and stored buffers of the first block load.
    EXPECT_GE(failedReads, 2);
    // And at open: every allocation of the open in turn.
    for (std::uint32_t n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        host_.FailNthAllocation("tvxb", n);
        const int rc = Mount(drive, PathOf("pool.uif"));
        host_.FailNthAllocation("tvxb", 0);
        // Success is allowed, because n may exceed the number of allocations an open makes. What
        // is not allowed is an image that mounts and reads wrong data.
        if (rc == TvxReaderOk) {
            EXPECT_EQ(ReadAll(drive, 64), src.image);
        }
        Unmount(drive);
        EXPECT_EQ(PoolBlocks(), pool);
    }
}

// A type-9 image holding a data track of 2048-byte sectors and an audio track: a
// two-track disc whose data sectors are built raw and whose audio is the source's bytes.
TEST_F(UifReaderTest, LayoutImageMountsAsTwoTrackDisc) {
    constexpr std::uint32_t kData = 60, kAudio = 30;
    const Bytes data = TextData(kData * kSector, 7);
    const Bytes audio = RandomData(kAudio * 2352, 8);
    layout_test::LayoutBuilder b;
    // A path that does not exist: the sectors must come from the UIF file itself, whatever name
    // the layout carries.
    b.dataName = "/nowhere/disc.bin";
    b.SessionHead(1, 1, 2);
    b.Track(1, 1, 1, 150, kData, 0, 2048);
    // The audio starts right behind the data in the stream, at byte 60 * 2048 = 122880, and on the
    // disc at address 210.
    b.Track(1, 2, TVX_TRACK_AUDIO, 150 + kData, kAudio, data.size(), 2352);
    b.LeadOut(1, 150 + kData + kAudio);
    // The cast gives both list elements the same type; a bare nullptr would stop the compiler from
    // deducing the list.
    for (const char* password : {(const char*)nullptr, "pw"}) {
        SCOPED_TRACE(password ? "enciphered" : "plain");
        Provided src{Join({data, audio}), b.Layout()};
        WriteUif(PathOf("two.uif"), src, password, 8);
        PTVX_DRIVE_EXTENSION drive = AddDrive();
        ASSERT_EQ(Mount(drive, PathOf("two.uif"), password), TvxReaderOk);
        EXPECT_EQ(drive->Reader->Kind, (ULONG)TvxReaderUifLayout);
        EXPECT_STREQ(ReaderImageName(drive->Reader), PathOf("two.uif").c_str());
        // The image does hold a layout, yet none is reported as saved.
        EXPECT_EQ(ReaderSavedLayout(drive->Reader), nullptr);

        // READ TOC with addresses as sector numbers. The allocation length 0x324 is 804 bytes,
        // room for the 4-byte header and 100 descriptors of 8 bytes.
        ScsiReply toc = Execute(drive, {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 0x324);
        ASSERT_EQ(toc.srbStatus, TVX_SRB_SUCCESS);
        EXPECT_EQ(toc.data[2], 1);
        EXPECT_EQ(toc.data[3], 2);
        // Past the header, each descriptor has the control bits in byte 1, the track number in
        // byte 2 and the big-endian start address in bytes 4 to 7.
        const std::uint8_t* d = toc.data.data() + 4;
        EXPECT_EQ(d[2], 1);
        // Control value 4 marks a data track; the audio track below must have 0.
        EXPECT_EQ(d[1] & 0x0F, 0x4);
        EXPECT_EQ(d[4] << 24 | d[5] << 16 | d[6] << 8 | d[7], 0);
        EXPECT_EQ(d[8 + 2], 2);
        EXPECT_EQ(d[8 + 1] & 0x0F, 0x0);
        EXPECT_EQ(d[12] << 24 | d[13] << 16 | d[14] << 8 | d[15], (int)kData);
        // 0xAA is the track number of the lead-out, which starts at 60 + 30 = 90, where the audio
        // ends.
        EXPECT_EQ(d[16 + 2], 0xAA);
        EXPECT_EQ(d[20] << 24 | d[21] << 16 | d[22] << 8 | d[23], (int)(kData + kAudio));

        // Raw READ CD of the data track: sync, header, user data, EDC/ECC.
        for (std::uint32_t lba = 0; lba < kData; lba += 15) {
            ScsiReply raw =
                Execute(drive, {0xBE, 0, 0, 0, (UCHAR)(lba >> 8), (UCHAR)lba, 0, 0, 1, 0xF8, 0, 0},
                        2352);
            ASSERT_EQ(raw.srbStatus, TVX_SRB_SUCCESS);
            EXPECT_TRUE(ecma130::SectorPasses(raw.data.data(), 1)) << lba;
            // In a raw sector the user data follows 12 sync bytes and a 4-byte header, hence
            // offset 16.
            EXPECT_TRUE(std::equal(raw.data.begin() + 16, raw.data.begin() + 16 + kSector,
                                   data.begin() + lba * kSector));
        }
        // Reads the whole audio track in one command. 0x10 asks for user data alone, which for
        // audio is the full 2352 bytes. The start sector and the count each fill a single byte of
        // the command, so kData and kAudio must stay below 256.
        ScsiReply a = Execute(
            drive, {0xBE, 0, 0, 0, 0, (UCHAR)kData, 0, 0, (UCHAR)kAudio, 0x10, 0, 0}, kAudio * 2352);
        ASSERT_EQ(a.srbStatus, TVX_SRB_SUCCESS);
        EXPECT_EQ(a.data, audio);
    }
}

} // namespace
