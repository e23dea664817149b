// The container format shared with the driver: trailer and record checks,
// the password check, enciphering, the block table and block expansion, over
// hand-made files in memory.
#include <algorithm>
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

#include "disccore/UifFormat.h"
#include "UifTestSupport.h"

namespace {

DesSchedule ScheduleOf(const char* password) {
    std::uint8_t key[kDesKeySize];
    DesKeyFromPassword(password, key);
    DesSchedule schedule;
    DesSetupKey(key, &schedule);
    return schedule;
}

// A small valid file: a raw-stored block, a compressed block and a zero
// block over 6 sectors of 512 bytes, with a raw table.
struct SmallUif {
    Bytes content;                              // the expanded image
    Bytes data;                                 // data area
    std::vector<ISO_COMPRESS_BLOCK_ITEM> items; // its table

    SmallUif() {
        const Bytes raw = RandomBytes(1024, 1);
        const Bytes text = TextBytes(2048, 2);
        const Bytes deflated = Deflate(text);
        content = raw;
        content.insert(content.end(), text.begin(), text.end());
        content.resize(content.size() + 1024 - 512, 0); // last sector 512 bytes: 3584 total
        data = raw;
        data.insert(data.end(), deflated.begin(), deflated.end());
        items = {
            {0, 1024, 0, 2, kUifBlockStored},
            {1024, static_cast<std::uint32_t>(deflated.size()), 2, 4, kUifBlockCompressed},
            {0, 0, 6, 1, kUifBlockZeros},
        };
    }
    Bytes File(const std::vector<ISO_COMPRESS_BLOCK_ITEM>& table) const {
        return AssembleUif(data, {{"blhr", RawTablePayload(table)}}, 7, 512, 0);
    }
    Bytes File() const { return File(items); }
};

struct Opened {
    UifStatus status;
    UifGeometry geometry;
    std::vector<ISO_COMPRESS_BLOCK_ITEM> table;
};

// The reader's open sequence over a file in memory.
Opened OpenTable(const Bytes& file, const DesSchedule* schedule = nullptr) {
    Opened result{};
    const UifSource source = MemorySource(file);
    UIF_TRAILER trailer;
    result.status = UifReadTrailer(source, file.size(), &trailer, &result.geometry);
    if (result.status != UifStatus::Ok)
        return result;
    UifTableScan scan;
    result.status = UifScanTables(source, result.geometry, &scan);
    if (result.status != UifStatus::Ok)
        return result;
    result.table.resize(scan.Count);
    Bytes scratch(scan.LargestStored);
    z_stream stream{};
    EXPECT_EQ(inflateInit(&stream), Z_OK);
    result.status = UifLoadTables(source, result.geometry, scan, &stream, schedule, scratch.data(),
                                  result.table.data());
    inflateEnd(&stream);
    return result;
}

TEST(UifFormat, TrailerCheckAcceptsOnlyWhatEveryReaderAccepts) {
    const Bytes good = SmallUif().File();
    struct Case {
        const char* what;
        void (*change)(UIF_TRAILER&);
        UifStatus trailerCheck; // the six steps
        UifStatus geometry;     // what a reader that goes on says
    } cases[] = {
        {"as written", [](UIF_TRAILER&) {}, UifStatus::Ok, UifStatus::Ok},
        {"version 0", [](UIF_TRAILER& t) { t.Version = 0; }, UifStatus::Ok, UifStatus::Ok},
        {"version 2", [](UIF_TRAILER& t) { t.Version = 2; }, UifStatus::NotUif, UifStatus::NotUif},
        {"type 7", [](UIF_TRAILER& t) { t.ImageType = 7; }, UifStatus::NotUif, UifStatus::NotUif},
        {"type 9", [](UIF_TRAILER& t) { t.ImageType = 9; }, UifStatus::Ok, UifStatus::Ok},
        {"tag", [](UIF_TRAILER& t) { t.Tag[3] = 'S'; }, UifStatus::NotUif, UifStatus::NotUif},
        {"last sector longer than a sector", [](UIF_TRAILER& t) { t.LastSectorLength = 513; },
         UifStatus::NotUif, UifStatus::NotUif},
        {"record area beyond the file", [](UIF_TRAILER& t) { t.RecordAreaOffset = 1ull << 40; },
         UifStatus::NotUif, UifStatus::NotUif},
        {"tail length 0", [](UIF_TRAILER& t) { t.TailLength = 0; }, UifStatus::Ok,
         UifStatus::BadTrailer},
        {"tail length 64: no record area", [](UIF_TRAILER& t) { t.TailLength = 64; }, UifStatus::Ok,
         UifStatus::BadTrailer},
        {"tail length beyond the file", [](UIF_TRAILER& t) { t.TailLength = 0xFFFFFFF0; },
         UifStatus::Ok, UifStatus::BadTrailer},
        {"sector size 0",
         [](UIF_TRAILER& t) {
             t.SectorSize = 0;
             t.LastSectorLength = 0;
         },
         UifStatus::Ok, UifStatus::BadTrailer},
        {"partial sector of no sector",
         [](UIF_TRAILER& t) {
             t.SectorCount = 0;
             t.LastSectorLength = 100;
         },
         UifStatus::Ok, UifStatus::BadTrailer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = good;
        UIF_TRAILER t = TrailerOf(file);
        c.change(t);
        PutTrailer(file, t);
        EXPECT_EQ(UifCheckTrailerBytes(&t, file.size()), c.trailerCheck);
        UifGeometry geometry;
        UIF_TRAILER read;
        EXPECT_EQ(UifReadTrailer(MemorySource(file), file.size(), &read, &geometry), c.geometry);
    }
    // A file of 64 bytes or fewer is never a UIF file, even if it is a trailer.
    const Bytes trailerOnly(good.end() - 64, good.end());
    EXPECT_EQ(UifCheckTrailerBytes(trailerOnly.data(), 64), UifStatus::NotUif);
}

TEST(UifFormat, ImageSizeCountsThePartialLastSector) {
    UIF_TRAILER t;
    UifBuildTrailer(&t, kUifImagePlain, 0, 1, 2048, 1000, 0);
    EXPECT_EQ(UifImageSize(t), 1000u);
    UifBuildTrailer(&t, kUifImagePlain, 0, 2, 2048, 0, 0);
    EXPECT_EQ(UifImageSize(t), 4096u);
    UifBuildTrailer(&t, kUifImagePlain, 0, 147, 2048, 992, 0);
    EXPECT_EQ(UifImageSize(t), 300000u);
}

TEST(UifFormat, PasswordCheckRecordMatchesOnlyItsOwnKeyAndTrailer) {
    UIF_TRAILER t;
    UifBuildTrailer(&t, kUifImagePlain, kUifFlagEnciphered, 10, 2048, 0, 12345);
    const DesSchedule right = ScheduleOf("open sesame");
    std::uint8_t record[kUifCheckRecordSize];
    UifMakeCheckRecord(&right, t, record);

    // Tail length and digest are not known when the record is made.
    t.TailLength = 777;
    std::memset(t.Digest, 0xAB, sizeof t.Digest);
    EXPECT_TRUE(UifPasswordMatches(&right, record, t));

    const DesSchedule wrong = ScheduleOf("open sesamE");
    EXPECT_FALSE(UifPasswordMatches(&wrong, record, t));
    UIF_TRAILER changed = t;
    changed.Flags |= 0x100;
    EXPECT_FALSE(UifPasswordMatches(&right, record, changed));

    // Every one of the 8 blocks is enciphered.
    std::uint8_t plain[kUifCheckRecordSize];
    std::memcpy(plain, &t, sizeof plain);
    std::memset(plain + 36, 0, 20);
    for (int block = 0; block < 8; ++block)
        EXPECT_NE(std::memcmp(plain + 8 * block, record + 8 * block, 8), 0) << block;
}

TEST(UifFormat, A13ByteRecordHasItsFirst8BytesEncipheredAndTheRestPlain) {
    const DesSchedule schedule = ScheduleOf("pw");
    Bytes record = TextBytes(13, 3);
    const Bytes plain = record;
    UifEncipher(&schedule, record.data(), record.size());
    Bytes firstBlock(plain.begin(), plain.begin() + 8);
    DesEncipher(&schedule, firstBlock.data(), 1);
    EXPECT_TRUE(std::equal(firstBlock.begin(), firstBlock.end(), record.begin()));
    EXPECT_TRUE(std::equal(plain.begin() + 8, plain.end(), record.begin() + 8));
    UifDecipher(&schedule, record.data(), record.size());
    EXPECT_EQ(record, plain);
}

TEST(UifFormat, ReadCheckRecordFindsTheFirst64ByteBsdr) {
    UIF_TRAILER t;
    UifBuildTrailer(&t, kUifImagePlain, kUifFlagEnciphered, 7, 512, 0, 0);
    Bytes check(64, 0x11);
    const SmallUif small;
    const Bytes table = RawTablePayload(small.items);
    struct Case {
        const char* what;
        std::vector<RecordSpec> records;
        UifStatus status;
    } cases[] = {
        {"first", {{"bsdr", check}, {"blhr", table}}, UifStatus::Ok},
        {"after a short one",
         {{"bsdr", Bytes(8)}, {"blhr", table}, {"bsdr", check}},
         UifStatus::Ok},
        {"none", {{"blhr", table}}, UifStatus::NoCheckRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = AssembleUif(small.data, c.records, 7, 512, 0, kUifFlagEnciphered);
        UifGeometry geometry;
        ASSERT_EQ(UifReadTrailer(MemorySource(file), file.size(), &t, &geometry), UifStatus::Ok);
        std::uint8_t record[64] = {};
        EXPECT_EQ(UifReadCheckRecord(MemorySource(file), geometry, record), c.status);
        if (c.status == UifStatus::Ok) {
            EXPECT_EQ(Bytes(record, record + 64), check);
        }
    }
}

TEST(UifFormat, TableLoadsSortsAndExpandsBlocks) {
    const SmallUif small;
    // Out of order as stored: readers sort by first sector.
    std::vector<ISO_COMPRESS_BLOCK_ITEM> shuffled = {small.items[2], small.items[0],
                                                     small.items[1]};
    const Bytes file = small.File(shuffled);
    Opened opened = OpenTable(file);
    ASSERT_EQ(opened.status, UifStatus::Ok);
    ASSERT_EQ(opened.table.size(), 3u);
    EXPECT_EQ(opened.table[0].FirstSector, 0u);
    EXPECT_EQ(opened.table[2].FirstSector, 6u);

    z_stream stream{};
    ASSERT_EQ(inflateInit(&stream), Z_OK);
    Bytes image;
    for (const ISO_COMPRESS_BLOCK_ITEM& item : opened.table) {
        Bytes stored(item.StoredLength);
        ASSERT_EQ(UifReadStored(MemorySource(file), item, stored.data()), UifStatus::Ok);
        Bytes content(UifBlockBufferBytes(item, 512));
        std::uint32_t length = 0;
        ASSERT_EQ(UifExpandBlock(item, 512, &stream, nullptr, stored.data(), content.data(),
                                 content.size(), &length),
                  UifStatus::Ok);
        ASSERT_EQ(length, item.SectorCount * 512);
        image.insert(image.end(), content.begin(), content.begin() + length);
    }
    inflateEnd(&stream);
    EXPECT_EQ(image, small.content);
}

TEST(UifFormat, DamagedTablesAreRefused) {
    const SmallUif small;
    using Items = std::vector<ISO_COMPRESS_BLOCK_ITEM>;
    struct Case {
        const char* what;
        void (*change)(Items&);
        UifStatus status;
    } cases[] = {
        {"gap", [](Items& t) { t[2].FirstSector = 7; }, UifStatus::BadTable},
        {"overlap", [](Items& t) { t[1].FirstSector = 1; }, UifStatus::BadTable},
        {"missing last block", [](Items& t) { t.pop_back(); }, UifStatus::BadTable},
        {"beyond the sector count", [](Items& t) { t[2].SectorCount = 2; }, UifStatus::BadTable},
        {"stored data beyond the data area", [](Items& t) { t[0].Offset = 900; },
         UifStatus::BadTable},
        {"offset wrapping around", [](Items& t) { t[0].Offset = ~0ull - 10; }, UifStatus::BadTable},
        {"no data flag", [](Items& t) { t[1].Flags = kUifBlockDeflated; }, UifStatus::BadTable},
        {"zero flag without the data flag", [](Items& t) { t[2].Flags = kUifBlockZero; },
         UifStatus::BadTable},
        {"no sectors",
         [](Items& t) {
             t.insert(t.begin() + 1, {0, 0, 2, 0, kUifBlockZeros});
         },
         UifStatus::BadTable},
        {"one zero block for the whole image",
         [](Items& t) {
             t = {{0, 0, 0, 7, kUifBlockZeros}};
         },
         UifStatus::Ok},
        {"stored longer than its content can need",
         [](Items& t) {
             t[0].SectorCount = 1;
             t.insert(t.begin() + 1, {0, 0, 1, 1, kUifBlockZeros});
         },
         UifStatus::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Items items = small.items;
        c.change(items);
        EXPECT_EQ(OpenTable(small.File(items)).status, c.status);
    }
    // The largest block and one sector more: no writer makes it.
    const std::uint32_t sectors = kUifMaxBlockBytes / 512 + 1;
    const Bytes huge = AssembleUif(
        {}, {{"blhr", RawTablePayload({{0, 0, 0, sectors, kUifBlockZeros}})}}, sectors, 512);
    EXPECT_EQ(OpenTable(huge).status, UifStatus::TooLarge);
}

TEST(UifFormat, TableRecordsThatLieAboutTheirSizeAreRefused) {
    const SmallUif small;
    Bytes raw = RawTablePayload(small.items);
    Bytes compressedTable = Deflate(Bytes(raw.begin() + 8, raw.end()));
    auto compressed = [&](std::uint32_t count, const Bytes& stream) {
        Bytes payload(8);
        const UIF_TABLE_HEADER h{1, count};
        std::memcpy(payload.data(), &h, 8);
        payload.insert(payload.end(), stream.begin(), stream.end());
        return payload;
    };
    Bytes countTooHigh = raw;
    countTooHigh[4] = 4;
    struct Case {
        const char* what;
        Bytes payload;
        UifStatus status;
    } cases[] = {
        {"compressed, right count", compressed(3, compressedTable), UifStatus::Ok},
        {"raw count above the payload", countTooHigh, UifStatus::BadRecord},
        {"compressed count above what it expands to", compressed(4, compressedTable),
         UifStatus::BadRecord},
        {"compressed count below what it expands to", compressed(2, compressedTable),
         UifStatus::BadStream},
        {"compressed count no stream of its length can reach",
         compressed(0x7FFFFFFF, compressedTable), UifStatus::BadRecord},
        {"not a stream", compressed(3, Bytes(40, 0x55)), UifStatus::BadStream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = AssembleUif(small.data, {{"blhr", c.payload}}, 7, 512);
        EXPECT_EQ(OpenTable(file).status, c.status);
    }

    // A record whose length runs past the trailer.
    Bytes file = small.File();
    const std::vector<RecordAt> records = RecordsOf(file);
    ASSERT_EQ(records.size(), 1u);
    const std::uint32_t longer = records[0].length + 1;
    std::memcpy(&file[records[0].offset + 4], &longer, 4);
    FixDigest(file);
    EXPECT_EQ(OpenTable(file).status, UifStatus::BadRecord);

    // No table at all, and a table of no blocks.
    EXPECT_EQ(OpenTable(AssembleUif(small.data, {{"blxx", raw}}, 7, 512)).status,
              UifStatus::NoTable);
    EXPECT_EQ(OpenTable(AssembleUif(small.data, {{"blhr", RawTablePayload({})}}, 7, 512)).status,
              UifStatus::NoTable);
}

TEST(UifFormat, BlockExpansionHoldsToItsContentPlusOneSector) {
    const std::uint32_t sector = 512;
    z_stream stream{};
    ASSERT_EQ(inflateInit(&stream), Z_OK);
    struct Case {
        const char* what;
        std::size_t expandsTo; // bytes the stream holds
        UifStatus status;
    } cases[] = {
        {"its content", 2048, UifStatus::Ok},
        {"less: zero-padded", 1000, UifStatus::Ok},
        {"one sector more", 2048 + 512, UifStatus::Ok},
        {"one byte beyond that", 2048 + 513, UifStatus::BadStream},
        {"a bomb", 4u << 20, UifStatus::BadStream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes text = TextBytes(c.expandsTo, 9);
        Bytes stored = Deflate(text);
        const ISO_COMPRESS_BLOCK_ITEM item{0, static_cast<std::uint32_t>(stored.size()), 0, 4,
                                           kUifBlockCompressed};
        Bytes content(UifBlockBufferBytes(item, sector), 0xEE);
        std::uint32_t length = 0;
        EXPECT_EQ(UifExpandBlock(item, sector, &stream, nullptr, stored.data(), content.data(),
                                 content.size(), &length),
                  c.status);
        if (c.status != UifStatus::Ok)
            continue;
        EXPECT_EQ(length, 2048u);
        Bytes expected = text;
        expected.resize(2048, 0);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), content.begin()));
    }
    inflateEnd(&stream);

    // Stored as is: cut or zero-padded to the content; zero blocks need no data.
    Bytes stored = TextBytes(3000, 4);
    Bytes content(2560);
    std::uint32_t length = 0;
    ISO_COMPRESS_BLOCK_ITEM item{0, 3000, 0, 4, kUifBlockStored};
    ASSERT_EQ(UifExpandBlock(item, sector, nullptr, nullptr, stored.data(), content.data(),
                             content.size(), &length),
              UifStatus::Ok);
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + 2048, stored.begin()));
    item.StoredLength = 100;
    ASSERT_EQ(UifExpandBlock(item, sector, nullptr, nullptr, stored.data(), content.data(),
                             content.size(), &length),
              UifStatus::Ok);
    EXPECT_TRUE(std::all_of(content.begin() + 100, content.begin() + 2048,
                            [](std::uint8_t b) { return b == 0; }));
    item = {0, 0, 0, 4, kUifBlockZeros | kUifBlockDeflated};
    ASSERT_EQ(UifExpandBlock(item, sector, nullptr, nullptr, nullptr, content.data(),
                             content.size(), &length),
              UifStatus::Ok);
    EXPECT_TRUE(std::all_of(content.begin(), content.begin() + 2048,
                            [](std::uint8_t b) { return b == 0; }));
    // A compressed block and no stream to expand it with.
    item = {0, 10, 0, 4, kUifBlockCompressed};
    EXPECT_EQ(UifExpandBlock(item, sector, nullptr, nullptr, stored.data(), content.data(),
                             content.size(), &length),
              UifStatus::NoStream);
    EXPECT_EQ(UifExpandBlock(item, sector, nullptr, nullptr, stored.data(), content.data(), 2048,
                             &length),
              UifStatus::BufferTooSmall);
}

TEST(UifFormat, FindBlockAgreesWithALinearSearchFromAnyHint) {
    // Blocks of 1 to 5 sectors over 1000 sectors.
    std::vector<ISO_COMPRESS_BLOCK_ITEM> table;
    std::mt19937 random(5);
    for (std::uint32_t first = 0; first < 1000;) {
        const std::uint32_t count = std::min<std::uint32_t>(1 + random() % 5, 1000 - first);
        table.push_back({0, 0, first, count, kUifBlockZeros});
        first += count;
    }
    const auto n = static_cast<std::uint32_t>(table.size());
    for (int i = 0; i < 5000; ++i) {
        const std::uint64_t sector = random() % 1100;
        const std::uint32_t hint = random() % (n + 3);
        std::int32_t expected = -1;
        for (std::uint32_t b = 0; b < n; ++b) {
            if (sector >= table[b].FirstSector &&
                sector < table[b].FirstSector + table[b].SectorCount)
                expected = static_cast<std::int32_t>(b);
        }
        ASSERT_EQ(UifFindBlock(table.data(), n, hint, sector), expected)
            << "sector " << sector << " hint " << hint;
    }
    EXPECT_EQ(UifFindBlock(table.data(), 0, 0, 0), -1);
}

TEST(UifFormat, EncipheredTableDecipheresWithTheRightKeyOnly) {
    const SmallUif small;
    const DesSchedule key = ScheduleOf("table key");
    Bytes payload = RawTablePayload(small.items);
    UifEncipher(&key, payload.data() + 8, payload.size() - 8);
    const Bytes file = AssembleUif(small.data, {{"blhr", payload}}, 7, 512, 0, kUifFlagEnciphered);
    const Opened right = OpenTable(file, &key);
    ASSERT_EQ(right.status, UifStatus::Ok);
    EXPECT_EQ(right.table[1].StoredLength, small.items[1].StoredLength);
    const DesSchedule wrong = ScheduleOf("other key");
    EXPECT_NE(OpenTable(file, &wrong).status, UifStatus::Ok);
}

} // namespace
