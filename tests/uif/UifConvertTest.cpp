// The conversion engine: what it writes for the shapes of image that matter,
// every way it can be fed, every result code, and output that does not
// depend on the number of threads.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <zlib.h>

#include "UifTestSupport.h"

namespace {

// One chunk is 128 sectors of 2048 bytes, 262144 bytes. Chunk counts, call indexes and offsets
// expected below are worked out from it, so it has to match the chunk that DefaultRequest() asks
// for.
constexpr std::uint32_t kChunk = 128 * 2048;

// Records every provider event; answers from an image in memory.
struct TestProvider {
    Bytes image;
    bool giveLayout = false;
    Bytes layout;
    bool giveDescriptor = false;
    std::int32_t kind = kUifDescriptorCcd;
    Bytes descriptor;
    // Failures on demand.
    bool failLength = false;
    // Counted from 0 over the read events only, so 1 refuses the second chunk. The default of -1
    // matches no call.
    int failReadCall = -1;  // index of the event-2 call that answers false
    int shortReadCall = -1; // ... that produces one byte less
    // When not 0, this replaces the first four bytes of the layout answer, its length word. The
    // rest of the layout stays intact, so only the stated length is wrong.
    std::uint32_t badLayoutLength = 0;
    // Events in order of arrival, refused ones included, because each is logged before its answer
    // is chosen.
    std::vector<std::string> calls;
    int reads = 0;
};

// The callback given to the engine; context is the TestProvider of the test. Each event is logged,
// its arguments are checked, and then it is answered or refused by returning false. The checks are
// EXPECT and not ASSERT because ASSERT can only be used in a function that returns void.
bool Provide(void* context, std::int32_t event, void* data, std::uint32_t size) {
    auto* p = static_cast<TestProvider*>(context);
    switch (event) {
    case kUifEventLength: {
        p->calls.push_back("length");
        EXPECT_EQ(size, 8u);
        const std::uint64_t length = p->image.size();
        // The length is written even when failLength is set, so the engine has to go by the return
        // value and not by whether a number arrived.
        std::memcpy(data, &length, 8);
        return !p->failLength;
    }
    case kUifEventRead: {
        EXPECT_EQ(size, sizeof(UIF_PROVIDER_READ));
        auto* read = static_cast<UIF_PROVIDER_READ*>(data);
        p->calls.push_back("read " + std::to_string(read->Offset) + " " +
                           std::to_string(read->Length));
        // The counter moves before the failure test, so a refused read uses up an index too and
        // failReadCall and shortReadCall count in the same way.
        const int call = p->reads++;
        if (call == p->failReadCall)
            return false;
        EXPECT_LE(read->Offset + read->Length, p->image.size());
        std::memcpy(read->Buffer, p->image.data() + read->Offset, read->Length);
        // A short read still answers true; only the Length handed back tells. All the bytes were
        // copied, so the engine must compare the returned Length with what it asked for.
        if (call == p->shortReadCall)
            --read->Length;
        return true;
    }
    case kUifEventLayout:
        p->calls.push_back("layout");
        EXPECT_EQ(size, kUifLayoutBufferSize);
        if (!p->giveLayout)
            return false;
        // The copy comes first and the bad length after it, since the layout begins with its own
        // length word and the copy would otherwise overwrite the bad value.
        std::memcpy(data, p->layout.data(), p->layout.size());
        if (p->badLayoutLength != 0)
            std::memcpy(data, &p->badLayoutLength, 4);
        return true;
    case kUifEventDescriptor: {
        p->calls.push_back("descriptor");
        EXPECT_EQ(size, sizeof(UIF_PROVIDER_DESCRIPTOR));
        auto* d = static_cast<UIF_PROVIDER_DESCRIPTOR*>(data);
        // On entry Capacity is the room in Buffer and Kind is -1 for not set. The answer replaces
        // both: Kind names the descriptor type and Capacity becomes the number of bytes written.
        EXPECT_EQ(d->Capacity, kUifDescriptorBufferSize);
        EXPECT_EQ(d->Kind, -1);
        if (!p->giveDescriptor)
            return false;
        d->Kind = p->kind;
        // An empty vector may give a null data pointer, which memcpy must not receive even for 0
        // bytes. An empty descriptor is still a valid answer, with Capacity 0.
        if (!p->descriptor.empty())
            std::memcpy(d->Buffer, p->descriptor.data(), p->descriptor.size());
        d->Capacity = static_cast<std::uint32_t>(p->descriptor.size());
        return true;
    }
    default:
        ADD_FAILURE() << "event " << event;
        return false;
    }
}

// Records every progress call with the phase; answers false at one call.
struct ProgressLog {
    // Must point at the very request the engine works on, since Phase is read from it at each
    // call. ConvertProvided sets it to its own copy, which is gone when it returns, so afterwards
    // only calls may be read.
    ISO_COMPRESS_REQUEST* request = nullptr;
    std::vector<std::string> calls;
    // Index of the call that answers false, counted from 0 over both phases. The default of -1
    // stops nothing.
    int stopAt = -1;
};

// Each entry reads "phase:done/total", so the first of two chunks gives "0:262144/524288". Note
// that the engine passes total before done. The call that stops the run is logged too, so a run
// stopped at index 2 leaves three entries.
bool LogProgress(void* context, std::uint64_t total, std::uint64_t done) {
    auto* log = static_cast<ProgressLog*>(context);
    const int index = static_cast<int>(log->calls.size());
    log->calls.push_back(std::to_string(log->request->Phase) + ":" + std::to_string(done) + "/" +
                         std::to_string(total));
    return index != log->stopAt;
}

// A two-track layout (data then audio) with no file names.
Bytes TwoTrackLayout() {
    // Everything starts as zero, so the name offsets in the head stay 0, which is how this layout
    // says it has no file names.
    Bytes layout(TVX_LAYOUT_HEADER_SIZE + 2 * sizeof(TVX_TRACK_STRUCTURE), 0);
    auto* head = reinterpret_cast<TVX_DISC_LAYOUT*>(layout.data());
    head->Length = static_cast<std::uint32_t>(layout.size());
    head->TrackCount = 2;
    head->TrackOffset = TVX_LAYOUT_HEADER_SIZE;
    auto* tracks = reinterpret_cast<TVX_TRACK_STRUCTURE*>(layout.data() + TVX_LAYOUT_HEADER_SIZE);
    tracks[0] = TVX_TRACK_STRUCTURE{};
    tracks[0].Session = 1;
    tracks[0].AdrControl = 0x14;
    tracks[0].Point = 1;
    tracks[0].Mode = TVX_TRACK_MODE1;
    tracks[0].Length = 100;
    tracks[0].SectorSize = 2352;
    // The second track takes session, length and sector size from the first, and then only what
    // differs is set. Its data starts after 100 sectors of 2352 bytes, at byte 235200.
    tracks[1] = tracks[0];
    tracks[1].AdrControl = 0x10;
    tracks[1].Point = 2;
    tracks[1].Mode = TVX_TRACK_AUDIO;
    tracks[1].FileOffset = 100 * 2352;
    return layout;
}

// Fixture that runs a conversion and hands back the result code or the block table. PathOf is made
// public because the case lambdas in the result code test reach it through a UifConvertTest
// reference, from outside the class.
class UifConvertTest : public TempDirTest {
public:
    using TempDirTest::PathOf;

    // Converts through a provider into `name`; returns the request's result.
    std::int32_t ConvertProvided(TestProvider& provider, const std::string& name,
                                 ISO_COMPRESS_REQUEST request, unsigned threads = 1,
                                 ProgressLog* log = nullptr) {
        // The request is taken by value, so the provider, progress and result fields set here
        // never reach the caller's copy. The target is created first and goes out of scope on
        // return, so the tests can then read the file by its path.
        OrvikFile target;
        EXPECT_TRUE(target.Create(PathOf(name).c_str()));
        request.Provider = Provide;
        request.ProviderContext = &provider;
        if (log != nullptr) {
            log->request = &request;
            request.Progress = LogProgress;
            request.ProgressContext = log;
        }
        UifConvertOptions options;
        options.Threads = threads;
        const bool ok = UifConvert(nullptr, &target, &request, options);
        // Checked on each run through this helper: the return value is true exactly when Result is
        // kUifResultOk, so a caller may rely on either one.
        EXPECT_EQ(ok, request.Result == kUifResultOk);
        return request.Result;
    }

    // Writes `image` to a file and converts it into `name`.
    std::int32_t ConvertBytes(const Bytes& image, const std::string& name,
                              ISO_COMPRESS_REQUEST request = DefaultRequest(),
                              unsigned threads = 1) {
        // The source lies beside the target with ".src" added, so several conversions in one test
        // keep their sources apart as long as their names differ.
        WriteFile(PathOf(name + ".src"), image);
        return ConvertFile(PathOf(name + ".src"), PathOf(name), request, threads);
    }

    std::vector<ISO_COMPRESS_BLOCK_ITEM> BlocksOf(const std::string& name,
                                                  const char* password = nullptr) {
        // Reads the block table back through the reader class and not from raw bytes. The password
        // has to be set before Open, and the items are copied into the returned vector because the
        // file object ends with this method.
        OrvikUIFFile file;
        if (password != nullptr)
            UifSetPassword(&file, password);
        EXPECT_TRUE(file.Open(PathOf(name).c_str(), "rb")) << UifStatusText(file.LastStatus());
        return {file.Blocks.Items(), file.Blocks.Items() + file.Blocks.Count()};
    }
};

TEST_F(UifConvertTest, A300000ByteSourceMakesTwoChunksAndReadsBackExactly) {
    const Bytes image = TextBytes(300000, 1);
    ASSERT_EQ(ConvertBytes(image, "a.uif"), kUifResultOk);
    const Bytes file = ReadFile(PathOf("a.uif"));
    const UIF_TRAILER t = TrailerOf(file);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.Tag), 4), "bbis");
    EXPECT_EQ(t.Length, 64u);
    EXPECT_EQ(t.Version, 1);
    EXPECT_EQ(t.ImageType, kUifImagePlain);
    // 300000 bytes fill 146 sectors (299008 bytes) and leave 992 over, so the count rounds up to
    // 147 and LastSectorLength keeps the 992 needed to cut the padding off again.
    EXPECT_EQ(t.SectorCount, 147u);
    EXPECT_EQ(t.SectorSize, 2048u);
    EXPECT_EQ(t.LastSectorLength, 992u);
    // The tail runs from the first record to the end of the file, the trailer included.
    EXPECT_EQ(t.TailLength, file.size() - t.RecordAreaOffset);

    const auto blocks = BlocksOf("a.uif");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].FirstSector, 0u);
    EXPECT_EQ(blocks[0].SectorCount, 128u);
    EXPECT_EQ(blocks[1].FirstSector, 128u);
    // 147 sectors less the 128 of the first chunk leave 19, and 19 * 2048 is the 38912 bytes
    // expected from the stream below.
    EXPECT_EQ(blocks[1].SectorCount, 19u);
    // The second chunk (37856 bytes) was padded with zeros to 38912.
    Bytes stream(file.begin() + blocks[1].Offset,
                 file.begin() + blocks[1].Offset + blocks[1].StoredLength);
    Bytes padded(38912);
    // uncompress takes the room in the buffer and returns the bytes produced. The buffer is
    // exactly the padded size, so a longer stream would fail with an error, and a shorter one is
    // caught by the check of length.
    uLongf length = padded.size();
    ASSERT_EQ(uncompress(padded.data(), &length, stream.data(), stream.size()), Z_OK);
    EXPECT_EQ(length, 38912u);
    EXPECT_TRUE(std::equal(image.begin() + kChunk, image.end(), padded.begin()));
    EXPECT_TRUE(
        std::all_of(padded.begin() + 37856, padded.end(), [](std::uint8_t b) { return b == 0; }));

    EXPECT_EQ(ExpandUif(PathOf("a.uif")), image);
    EXPECT_TRUE(UifVerify(PathOf("a.uif").c_str(), nullptr, nullptr));
}

TEST_F(UifConvertTest, ZeroRunsBecomeZeroRecordsAndDataRunsStayInTheirChunk) {
    // Chunk 0: sectors 0-9 zero, 10-19 data, 20-127 zero; chunk 1 all data
    // but its last sector, which is zero.
    Bytes image(2 * kChunk, 0);
    const Bytes text = TextBytes(10 * 2048, 2);
    // The text covers sectors 10 to 19, so the zeros on both sides form separate runs within chunk
    // 0: 10 sectors before it and 128 - 20 = 108 after it.
    std::copy(text.begin(), text.end(), image.begin() + 10 * 2048);
    const Bytes more = TextBytes(kChunk - 2048, 3);
    std::copy(more.begin(), more.end(), image.begin() + kChunk);
    ASSERT_EQ(ConvertBytes(image, "z.uif"), kUifResultOk);

    const auto blocks = BlocksOf("z.uif");
    struct Expected {
        std::uint32_t first, count, flags;
    } expected[] = {
        {0, 10, kUifBlockZeros},         {10, 10, kUifBlockCompressed}, {20, 108, kUifBlockZeros},
        {128, 127, kUifBlockCompressed}, {255, 1, kUifBlockZeros},
    };
    // This has to be an ASSERT: the loop indexes expected by the position in blocks and would run
    // past its end if there were more blocks than five.
    ASSERT_EQ(blocks.size(), std::size(expected));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i].FirstSector, expected[i].first);
        EXPECT_EQ(blocks[i].SectorCount, expected[i].count);
        EXPECT_EQ(blocks[i].Flags, expected[i].flags);
        // A zero run takes no room in the file, so offset and length are both 0. They are
        // unsigned, so one check of the sum covers the two.
        if (blocks[i].Flags == kUifBlockZeros) {
            EXPECT_EQ(blocks[i].Offset + blocks[i].StoredLength, 0u);
        }
    }
    // Data is stored back to back in sector order.
    EXPECT_EQ(blocks[1].Offset, 0u);
    // The zero run in blocks[2] lies between these two in sector order but stores nothing, so the
    // second data run starts right where the first one ends.
    EXPECT_EQ(blocks[3].Offset, blocks[1].StoredLength);
    EXPECT_EQ(ExpandUif(PathOf("z.uif")), image);
}

TEST_F(UifConvertTest, SmallAndAllZeroImages) {
    struct Case {
        const char* name;
        Bytes image;
        const char* password;
        std::uint32_t sectorCount, lastSector;
    } cases[] = {
        {"1000", TextBytes(1000, 4), nullptr, 1, 1000},
        {"4096", TextBytes(4096, 5), nullptr, 2, 0},
        {"zeros", Bytes(5 * 2048 + 7, 0), nullptr, 6, 7},
        {"zeros-protected", Bytes(3 * kChunk, 0), "secret", 384, 0},
    };
    // A last sector of 0 means that the last sector is full: 4096 bytes are 2 whole sectors, while
    // 5 * 2048 + 7 bytes are 6 sectors with 7 bytes in the last. The three zero chunks give 3 *
    // 128 = 384 sectors.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ConvertBytes(c.image, c.name, DefaultRequest(c.password)), kUifResultOk);
        const Bytes file = ReadFile(PathOf(c.name));
        const UIF_TRAILER t = TrailerOf(file);
        EXPECT_EQ(t.SectorCount, c.sectorCount);
        EXPECT_EQ(t.LastSectorLength, c.lastSector);
        EXPECT_EQ(ExpandUif(PathOf(c.name), c.password), c.image);
        // The first byte tells the all-zero cases from the text ones; only the former have no data
        // area to look past.
        if (c.image[0] != 0)
            continue;
        // Nothing stored: the records start the file, the check record first.
        EXPECT_EQ(std::uint64_t{t.RecordAreaOffset}, 0u);
        const std::vector<RecordAt> records = RecordsOf(file);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].offset, 0u);
        // The check record exists only in a protected image, where it comes before the block
        // table. Without a password the table itself is the first record.
        EXPECT_EQ(records[0].tag, c.password != nullptr ? "bsdr" : "blhr");
        for (const auto& block : BlocksOf(c.name, c.password))
            EXPECT_EQ(block.Flags, kUifBlockZeros);
    }
}

TEST_F(UifConvertTest, IncompressibleDataIsStoredAsIsOnlyWhenAWholeChunkWouldNotFit) {
    Bytes image = RandomBytes(kChunk, 6);        // chunk 0: all random
    const Bytes run = RandomBytes(10 * 2048, 7); // chunk 1: 10 random sectors, then zeros
    image.insert(image.end(), run.begin(), run.end());
    // The resize adds 118 zero sectors to fill chunk 1. They end the random run after 10 sectors
    // and make the third block.
    image.resize(2 * kChunk, 0);
    ASSERT_EQ(ConvertBytes(image, "r.uif"), kUifResultOk);
    const auto blocks = BlocksOf("r.uif");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].Flags, kUifBlockStored);
    // Deflating random bytes makes them slightly longer, so the stream of a full chunk would
    // exceed 262144 bytes. The chunk is kept as it was read and its stored length is exactly the
    // chunk size.
    EXPECT_EQ(blocks[0].StoredLength, kChunk);
    // The stream of a shorter run is longer than the run yet fits the chunk.
    EXPECT_EQ(blocks[1].Flags, kUifBlockCompressed);
    EXPECT_GT(blocks[1].StoredLength, 10u * 2048);
    EXPECT_EQ(ExpandUif(PathOf("r.uif")), image);
}

TEST_F(UifConvertTest, ATenRecordTableIsStoredCompressedAndReadsTheSameStoredAsIs) {
    // Five chunks, each a data run and a zero run: ten records, 240 bytes.
    Bytes image(5 * kChunk, 0);
    // Each chunk gets its own seed so that the data runs differ, and only its first 30 sectors are
    // filled. The 98 zero sectors left over give the second record of the chunk.
    for (int chunk = 0; chunk < 5; ++chunk) {
        const Bytes text = TextBytes(30 * 2048, 30 + chunk);
        std::copy(text.begin(), text.end(), image.begin() + chunk * kChunk);
    }
    ASSERT_EQ(ConvertBytes(image, "ten.uif"), kUifResultOk);
    const Bytes file = ReadFile(PathOf("ten.uif"));
    const RecordAt table = RecordsOf(file).front();
    ASSERT_EQ(table.tag, "blhr");
    EXPECT_EQ(file[table.offset + 8], 1);   // compressed
    EXPECT_EQ(file[table.offset + 12], 10); // records
    // Ten records of 24 bytes would take 240 bytes, plus 8 bytes of fixed fields. A smaller length
    // shows that the table was really deflated and not just marked so.
    EXPECT_LT(table.length, 8u + 240);

    // The same table stored as its 240 bytes.
    const auto blocks = BlocksOf("ten.uif");
    ASSERT_EQ(blocks.size(), 10u);
    const UIF_TRAILER t = TrailerOf(file);
    // The data area is copied unchanged and still begins at byte 0, so the block offsets in the
    // rebuilt table remain right. Only the form of the table differs between the two files.
    const Bytes data(file.begin(), file.begin() + t.RecordAreaOffset);
    WriteFile(PathOf("ten-raw.uif"),
              AssembleUif(data, {{"blhr", RawTablePayload(blocks)}}, t.SectorCount, 2048));
    EXPECT_EQ(ExpandUif(PathOf("ten-raw.uif")), image);
}

TEST_F(UifConvertTest, ProviderImageWithLayoutAndDescriptor) {
    // The cast gives both list entries one type; with a bare nullptr beside a string the compiler
    // could not deduce the element type of the list.
    for (const char* password : {static_cast<const char*>(nullptr), "layout pw"}) {
        SCOPED_TRACE(password == nullptr ? "plain" : "protected");
        TestProvider provider;
        // 200 sectors of 2352 bytes are 470400 bytes, matching the two tracks of 100 sectors. The
        // engine still cuts by its own chunk size, so it reads 262144 bytes and then the remaining
        // 208256.
        provider.image = TextBytes(200 * 2352, 8);
        provider.giveLayout = true;
        provider.layout = TwoTrackLayout();
        provider.giveDescriptor = true;
        provider.descriptor = RandomBytes(333, 9); // stored as is: it does not compress
        ASSERT_EQ(ConvertProvided(provider, "p.uif", DefaultRequest(password)), kUifResultOk);

        // The order is part of the contract: length first, the data in rising offsets, and only
        // then the layout and the descriptor.
        const std::vector<std::string> expectedCalls = {
            "length", "read 0 262144", "read 262144 208256", "layout", "descriptor"};
        EXPECT_EQ(provider.calls, expectedCalls);
        const Bytes file = ReadFile(PathOf("p.uif"));
        EXPECT_EQ(TrailerOf(file).ImageType, kUifImageLayout);
        std::vector<std::string> tags;
        for (const RecordAt& r : RecordsOf(file))
            tags.push_back(r.tag);
        // A password adds one record in front and leaves the order of the others as it was.
        const std::vector<std::string> expectedTags =
            password == nullptr ? std::vector<std::string>{"blhr", "blms", "blss"}
                                : std::vector<std::string>{"bsdr", "blhr", "blms", "blss"};
        EXPECT_EQ(tags, expectedTags);

        OrvikUIFFile uif;
        if (password != nullptr)
            UifSetPassword(&uif, password);
        ASSERT_TRUE(uif.Open(PathOf("p.uif").c_str(), "rb"));
        _bufferPtr<char> record;
        ASSERT_TRUE(UifFindRecord(&uif, "blms", &record));
        EXPECT_EQ(BytesOf(record), provider.layout);
        ASSERT_TRUE(UifFindRecord(&uif, "blss", &record));
        // The record holds four bytes of kind followed by the descriptor, 4 + 333 = 337 bytes once
        // read back, whether or not it was deflated in the file.
        ASSERT_EQ(record.Size(), 4 + provider.descriptor.size());
        std::int32_t kind = 0;
        std::memcpy(&kind, record.Data(), 4);
        EXPECT_EQ(kind, kUifDescriptorCcd);
        EXPECT_EQ(BytesOf(record, 4), provider.descriptor);
        // The block table is there, as the tags above show, but this lookup does not hand it out.
        EXPECT_FALSE(UifFindRecord(&uif, "blhr", &record));
        uif.Close();
        EXPECT_EQ(ExpandUif(PathOf("p.uif"), password), provider.image);
    }
}

TEST_F(UifConvertTest, ProviderWithoutLayoutGivesAPlainImageWithoutDescriptor) {
    TestProvider provider;
    provider.image = TextBytes(5000, 10);
    provider.giveDescriptor = true; // never asked: there is no layout
    ASSERT_EQ(ConvertProvided(provider, "plain.uif", DefaultRequest()), kUifResultOk);
    // The last event is the refused layout, which proves that the descriptor was not asked for
    // although the provider had one ready.
    EXPECT_EQ(provider.calls.back(), "layout");
    EXPECT_EQ(TrailerOf(ReadFile(PathOf("plain.uif"))).ImageType, kUifImagePlain);
    OrvikUIFFile uif;
    ASSERT_TRUE(uif.Open(PathOf("plain.uif").c_str(), "rb"));
    _bufferPtr<char> record;
    EXPECT_FALSE(UifFindRecord(&uif, "blss", &record));
    EXPECT_FALSE(UifFindRecord(&uif, "blms", &record));

    // A descriptor kind without data: only the 12 fixed bytes.
    provider = TestProvider{};
    // The provider was replaced as a whole just before, which also clears its call log and read
    // counter. The descriptor is left empty on purpose, while the provider still answers with a
    // kind.
    provider.image = TextBytes(5000, 10);
    provider.giveLayout = true;
    provider.layout = TwoTrackLayout();
    provider.giveDescriptor = true;
    provider.kind = kUifDescriptorNrg;
    ASSERT_EQ(ConvertProvided(provider, "nrg.uif", DefaultRequest()), kUifResultOk);
    const Bytes file = ReadFile(PathOf("nrg.uif"));
    EXPECT_EQ(RecordsOf(file).back().tag, "blss");
    EXPECT_EQ(RecordsOf(file).back().length, 12u);
    ASSERT_TRUE(uif.Open(PathOf("nrg.uif").c_str(), "rb"));
    ASSERT_TRUE(UifFindRecord(&uif, "blss", &record));
    ASSERT_EQ(record.Size(), 4u);
    // The kind is a small number stored low byte first, so looking at the first byte is enough.
    EXPECT_EQ(record.Data()[0], kUifDescriptorNrg);
}

TEST_F(UifConvertTest, EveryResultCodeAndNoTrailerAfterAFailure) {
    // 3 * 262144 + 100 bytes make four chunks, the last of 100 bytes. The call indexes in the
    // cases below count on this, so a different size means new indexes.
    const Bytes image = TextBytes(3 * kChunk + 100, 11);
    WriteFile(PathOf("src.iso"), image);
    struct Case {
        const char* what;
        std::int32_t result;
        // Takes the fixture as an argument, so the table can hold plain lambdas and each case
        // starts only when the loop at the end calls it.
        std::function<std::int32_t(UifConvertTest&)> run;
    };
    // Turns a small change into a full case: each run gets a fresh provider, request and log, the
    // setup alters them, and then the conversion runs on one thread. The setup is captured by
    // copy, because the returned lambda is called long after this one has returned.
    const auto provided =
        [](std::function<void(TestProvider&, ISO_COMPRESS_REQUEST&, ProgressLog&)> setup) {
            return [setup](UifConvertTest& t) {
                TestProvider provider;
                provider.image = TextBytes(3 * kChunk + 100, 11);
                ISO_COMPRESS_REQUEST request = DefaultRequest();
                ProgressLog log;
                setup(provider, request, log);
                return t.ConvertProvided(provider, "out.uif", request, 1, &log);
            };
        };
    const auto fromFile = [](std::function<void(ISO_COMPRESS_REQUEST&)> setup) {
        return [setup](UifConvertTest& t) {
            ISO_COMPRESS_REQUEST request = DefaultRequest();
            setup(request);
            return ConvertFile(t.PathOf("src.iso"), t.PathOf("out.uif"), request);
        };
    };
    // Progress calls with four chunks: index 0 is the start, 1 to 4 the chunks, 5 the start of the
    // digest and 6 its first piece. So stopAt 2 stops in the data phase and 6 in the digest, each
    // with its own code. Read 1 is the second chunk and read 3 the short last one.
    const Case cases[] = {
        {"nothing to read", kUifResultNoSource,
         [](UifConvertTest& t) {
             OrvikFile target;
             EXPECT_TRUE(target.Create(t.PathOf("out.uif").c_str()));
             ISO_COMPRESS_REQUEST request = DefaultRequest();
             // With no source object, no provider and the source path left as DefaultRequest()
             // gives it, there is nothing to read from.
             EXPECT_FALSE(UifConvert(nullptr, &target, &request));
             return request.Result;
         }},
        {"no image length", kUifResultSourceRead,
         provided(
             [](TestProvider& p, ISO_COMPRESS_REQUEST&, ProgressLog&) { p.failLength = true; })},
        {"chunk refused", kUifResultSourceRead,
         provided(
             [](TestProvider& p, ISO_COMPRESS_REQUEST&, ProgressLog&) { p.failReadCall = 1; })},
        {"chunk short", kUifResultSourceRead,
         provided(
             [](TestProvider& p, ISO_COMPRESS_REQUEST&, ProgressLog&) { p.shortReadCall = 3; })},
        {"layout longer than its buffer", kUifResultSourceRead,
         provided([](TestProvider& p, ISO_COMPRESS_REQUEST&, ProgressLog&) {
             p.giveLayout = true;
             p.layout = TwoTrackLayout();
             // Only the length word lies, by one byte over the buffer; the layout itself is valid.
             // The failure must therefore come from checking the word.
             p.badLayoutLength = kUifLayoutBufferSize + 1;
         })},
        {"stopped before the first chunk", kUifResultStopped,
         provided([](TestProvider&, ISO_COMPRESS_REQUEST&, ProgressLog& l) { l.stopAt = 0; })},
        {"stopped after a chunk", kUifResultStopped,
         provided([](TestProvider&, ISO_COMPRESS_REQUEST&, ProgressLog& l) { l.stopAt = 2; })},
        {"stopped while digesting", kUifResultDigest,
         provided([](TestProvider&, ISO_COMPRESS_REQUEST&, ProgressLog& l) { l.stopAt = 6; })},
        {"source file cut short", kUifResultSourceRead,
         [](UifConvertTest& t) {
             OrvikFile source;
             OrvikFile target;
             EXPECT_TRUE(source.Open(t.PathOf("src.iso").c_str(), "rb"));
             EXPECT_TRUE(target.Create(t.PathOf("out.uif").c_str()));
             ISO_COMPRESS_REQUEST request = DefaultRequest();
             // Progress is a plain function pointer, so this lambda can't capture anything and the
             // path travels as the context instead.
             request.Progress = [](void* path, std::uint64_t, std::uint64_t done) {
                 // Once the first chunk is in, the rest of the source goes.
                 if (done > 0) {
                     // The source was opened at its full length, so the engine still expects the
                     // second chunk in full but finds only 5 bytes of it. The first call reports 0
                     // bytes done and must not cut anything.
                     EXPECT_EQ(::truncate(static_cast<const char*>(path), kChunk + 5), 0);
                 }
                 return true;
             };
             // The context points into this string, so it has to live until UifConvert returns.
             // The const_cast only fits the type of the context; the callback just reads the path.
             const std::string path = t.PathOf("src.iso");
             request.ProgressContext = const_cast<char*>(path.c_str());
             UifConvertOptions oneThread; // reads no chunk ahead of the cut
             oneThread.Threads = 1;
             EXPECT_FALSE(UifConvert(&source, &target, &request, oneThread));
             return request.Result;
         }},
        {"disk full", kUifResultWrite,
         [](UifConvertTest& t) {
             OrvikFile source;
             OrvikFile target;
             EXPECT_TRUE(source.Open(t.PathOf("src.iso").c_str(), "rb"));
             // /dev/full is a Linux device on which writes fail with "no space left". It is opened
             // and not created, since it already exists.
             EXPECT_TRUE(target.Open("/dev/full", "rb+"));
             ISO_COMPRESS_REQUEST request = DefaultRequest();
             EXPECT_FALSE(UifConvert(&source, &target, &request));
             return request.Result;
         }},
        {"sector size 0", kUifResultBadRequest,
         fromFile([](ISO_COMPRESS_REQUEST& r) { r.SectorSize = 0; })},
        {"no sectors per block", kUifResultBadRequest,
         fromFile([](ISO_COMPRESS_REQUEST& r) { r.SectorsPerBlock = 0; })},
        {"chunk above the largest block", kUifResultBadRequest,
         fromFile([](ISO_COMPRESS_REQUEST& r) { r.SectorsPerBlock = 2049; })},
        {"level 10", kUifResultBadRequest, fromFile([](ISO_COMPRESS_REQUEST& r) { r.Level = 10; })},
        {"source path: a sheet that does not exist", kUifResultNoMountRequest,
         [](UifConvertTest& t) {
             OrvikFile target;
             EXPECT_TRUE(target.Create(t.PathOf("out.uif").c_str()));
             ISO_COMPRESS_REQUEST request = DefaultRequest();
             std::strcpy(request.SourcePath, "/nonexistent/disc.cue");
             EXPECT_FALSE(UifConvert(nullptr, &target, &request));
             return request.Result;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A file left by the case before could satisfy or spoil the trailer check, so it goes
        // first. The source is written anew each time because one case truncates it.
        std::remove(PathOf("out.uif").c_str());
        WriteFile(PathOf("src.iso"), image);
        EXPECT_EQ(c.run(*this), c.result);
        // The disk full case writes to the device and creates no out.uif, so there the check must
        // also answer false for a file that does not exist.
        EXPECT_FALSE(UifCheckTrailer(PathOf("out.uif").c_str(), nullptr));
    }
}

TEST_F(UifConvertTest, ProgressReportsEachChunkThenTheDigestIn4096BytePieces) {
    TestProvider provider;
    provider.image = TextBytes(2 * kChunk + 10, 12);
    ProgressLog log;
    ISO_COMPRESS_REQUEST request = DefaultRequest();
    ASSERT_EQ(ConvertProvided(provider, "g.uif", request, 1, &log), kUifResultOk);
    const std::uint64_t total = provider.image.size();
    // The digest covers all that comes before the 64 byte trailer, so this is the total reported
    // in phase 1.
    const std::uint64_t end = ReadFile(PathOf("g.uif")).size() - 64;
    std::vector<std::string> expected = {
        "0:0/" + std::to_string(total), "0:262144/" + std::to_string(total),
        "0:524288/" + std::to_string(total),
        "0:" + std::to_string(total) + "/" + std::to_string(total), "1:0/" + std::to_string(end)};
    // Every step is 4096 bytes and the last is cut to the end. With an end of 10000 the entries
    // are 4096, 8192 and 10000; with 8192 they are 4096 and 8192, without a repeated last entry.
    for (std::uint64_t done = 4096; done < end + 4096; done += 4096)
        expected.push_back("1:" + std::to_string(std::min(done, end)) + "/" + std::to_string(end));
    EXPECT_EQ(log.calls, expected);
}

TEST_F(UifConvertTest, OutputIsTheSameForAnyNumberOfThreads) {
    Bytes mixed = TextBytes(3 * kChunk, 13);
    // Sectors 5 to 39 become zero, so the first chunk holds data, zeros and data again. With the
    // random part that follows, one image has zero, deflated and stored blocks, whose sizes and
    // working times differ between threads.
    std::fill(mixed.begin() + 5 * 2048, mixed.begin() + 40 * 2048, 0);
    const Bytes noise = RandomBytes(2 * kChunk + 3000, 14);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.resize(mixed.size() + 777, 0); // partial last sector
    struct Case {
        const char* name;
        Bytes image;
        const char* password;
        std::int32_t level;
    } cases[] = {
        {"mixed", mixed, nullptr, -1},
        {"mixed-protected", mixed, "thread pw", -1},
        {"mixed-level-1", mixed, nullptr, 1},
        {"short", TextBytes(5000, 15), "p", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ISO_COMPRESS_REQUEST request = DefaultRequest(c.password);
        request.Level = c.level;
        std::vector<std::vector<std::string>> progress;
        std::vector<std::vector<std::string>> providerCalls;
        // The single thread run has to come first, since its file, progress log and provider calls
        // are what the other runs are compared with.
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            const std::string name = std::string(c.name) + "-" + std::to_string(threads);
            TestProvider provider;
            provider.image = c.image;
            ProgressLog log;
            ASSERT_EQ(ConvertProvided(provider, name, request, threads, &log), kUifResultOk);
            progress.push_back(log.calls);
            providerCalls.push_back(provider.calls);
            if (threads == 1)
                continue;
            EXPECT_TRUE(RunCommand("cmp '" + PathOf(std::string(c.name) + "-1") + "' '" +
                                   PathOf(name) + "'"))
                << threads << " threads";
            // More threads must not change the order of the callbacks either: chunks are still
            // asked for and reported one after another in source order.
            EXPECT_EQ(progress.back(), progress.front()) << threads << " threads";
            EXPECT_EQ(providerCalls.back(), providerCalls.front()) << threads << " threads";
        }
        // One expansion is enough for the case, as cmp has already compared this file byte for
        // byte with the single thread one.
        EXPECT_EQ(ExpandUif(PathOf(std::string(c.name) + "-8"), c.password), c.image);
    }
}

TEST_F(UifConvertTest, AFailedChunkEndsTheRunAfterTheChunksBeforeItAsWithoutThreads) {
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        TestProvider provider;
        provider.image = TextBytes(6 * kChunk, 16);
        // Reads 0 to 3 succeed and read 4, the fifth of six chunks, is refused.
        provider.failReadCall = 4;
        ProgressLog log;
        EXPECT_EQ(ConvertProvided(provider, "f.uif", DefaultRequest(), threads, &log),
                  kUifResultSourceRead);
        // The four chunks before the failed one were written and reported.
        ASSERT_EQ(log.calls.size(), 5u);
        // The start and four chunks make five calls, the last of them "0:1048576/1572864". With
        // four threads the failure may be known while earlier chunks are still being worked on,
        // yet those must be finished and reported first.
        EXPECT_EQ(log.calls.back(),
                  "0:" + std::to_string(4 * kChunk) + "/" + std::to_string(6 * kChunk));
    }
}

TEST_F(UifConvertTest, PasswordIsCutTo31CharactersOrReplacedByAGivenSchedule) {
    const Bytes image = TextBytes(9000, 17);
    ISO_COMPRESS_REQUEST request = DefaultRequest();
    request.Flags = kUifFlagEnciphered | 0x80; // other bits travel into the trailer
    // With no terminating zero in the field, the engine has to limit the length itself. That 31
    // characters open the result below shows where it cuts.
    std::memset(request.Password, 'x', sizeof request.Password); // no terminating zero
    ASSERT_EQ(ConvertBytes(image, "cut.uif", request), kUifResultOk);
    EXPECT_EQ(TrailerOf(ReadFile(PathOf("cut.uif"))).Flags, kUifFlagEnciphered | 0x80);
    const std::string thirtyOne(31, 'x');
    EXPECT_EQ(ExpandUif(PathOf("cut.uif"), thirtyOne.c_str()), image);

    ISO_COMPRESS_REQUEST given = DefaultRequest();
    given.Flags = kUifFlagEnciphered;
    // A different password is put in so that the test can tell which one was used: if it took
    // part, the image would not open with "from schedule".
    std::strcpy(given.Password, "ignored");
    std::uint8_t key[kDesKeySize];
    DesKeyFromPassword("from schedule", key);
    DesSchedule schedule;
    DesSetupKey(key, &schedule);
    given.Schedule = schedule;
    // This flag makes the engine take the ready schedule and pass over Password. The schedule is
    // built as a reader would build it, from password to key and from key to schedule.
    given.ScheduleGiven = 1;
    ASSERT_EQ(ConvertBytes(image, "given.uif", given), kUifResultOk);
    EXPECT_EQ(ExpandUif(PathOf("given.uif"), "from schedule"), image);
}

TEST_F(UifConvertTest, ATargetThatDoesNotStartAtZeroIsDigestedFromTheFile) {
    const Bytes image = TextBytes(70000, 18);
    WriteFile(PathOf("src"), image);
    OrvikFile source;
    OrvikFile target;
    ASSERT_TRUE(source.Open(PathOf("src").c_str(), "rb"));
    ASSERT_TRUE(target.Create(PathOf("prefixed.uif").c_str()));
    const Bytes prefix = RandomBytes(100, 19);
    // This moves the write position to 100 before the engine starts, so the file begins with bytes
    // that the engine never wrote and has to read back for the digest.
    ASSERT_EQ(target.Write(prefix.data(), 100), 100u);
    ISO_COMPRESS_REQUEST request = DefaultRequest("pre");
    ProgressLog log;
    log.request = &request;
    request.Progress = LogProgress;
    request.ProgressContext = &log;
    ASSERT_TRUE(UifConvert(&source, &target, &request));
    target.Close();
    // The digest runs from byte 0 of the file, so this total counts the 100 bytes in front as
    // well.
    const std::uint64_t end = ReadFile(PathOf("prefixed.uif")).size() - 64;
    EXPECT_EQ(log.calls.back(), "1:" + std::to_string(end) + "/" + std::to_string(end));
    EXPECT_TRUE(UifVerify(PathOf("prefixed.uif").c_str(), nullptr, nullptr));
    // Expanding also checks the offsets: the stored data is found although it does not start at
    // byte 0 of the file.
    EXPECT_EQ(ExpandUif(PathOf("prefixed.uif"), "pre"), image);
}

// ---------------------------------------------------------------------------
// Descriptor images by path, through the sources the engine is given.

struct FakeBuilder {
    // Static because the engine takes plain functions with no context to carry state. The values
    // outlive a test, so whoever changes the two flags must set them back.
    static inline std::string dataFile;
    static inline bool nameForm = false;
    static inline bool none = false;

    // Builds one zeroed block: the mount part, then the layout as head, data file name, descriptor
    // name and tracks, and the slack at the end. The path is ignored; the statics decide the
    // answer. The caller owns the block and returns it through Free.
    static TVX_MOUNT_REQUEST* Build(const char*) {
        if (none)
            return nullptr;
        const Bytes tracks = TwoTrackLayout();
        const std::string descriptorName = "/media/disc.ccd";
        // Each name takes one byte more for its terminating zero.
        const std::size_t length = TVX_LAYOUT_HEADER_SIZE + dataFile.size() + 1 +
                                   descriptorName.size() + 1 + 2 * sizeof(TVX_TRACK_STRUCTURE);
        auto* request = static_cast<TVX_MOUNT_REQUEST*>(
            std::calloc(1, TVX_MOUNT_DATA_OFFSET + length + TVX_MOUNT_REQUEST_SLACK));
        request->Length =
            static_cast<std::uint32_t>(TVX_MOUNT_DATA_OFFSET + length + TVX_MOUNT_REQUEST_SLACK);
        // The name form carries the same layout behind it, so only this field can make the engine
        // refuse the request.
        request->Form = nameForm ? TVX_MOUNT_FORM_NAME : TVX_MOUNT_FORM_LAYOUT;
        char* layout = reinterpret_cast<char*>(request) + TVX_MOUNT_DATA_OFFSET;
        TVX_DISC_LAYOUT head{};
        head.Length = static_cast<std::uint32_t>(length);
        head.DataNameOffset = TVX_LAYOUT_HEADER_SIZE;
        head.TrackCount = 2;
        head.DescriptorNameOffset =
            static_cast<std::uint32_t>(TVX_LAYOUT_HEADER_SIZE + dataFile.size() + 1);
        // The tracks follow the names directly. A data file name of 10 characters puts the
        // descriptor name 11 bytes after the head, and its 15 characters and zero put the tracks
        // at 27. Such an offset may be unaligned, which is why the tracks are copied as bytes and
        // not written through a pointer.
        head.TrackOffset =
            static_cast<std::uint32_t>(head.DescriptorNameOffset + descriptorName.size() + 1);
        std::memcpy(layout, &head, sizeof head);
        std::memcpy(layout + head.DataNameOffset, dataFile.c_str(), dataFile.size() + 1);
        std::memcpy(layout + head.DescriptorNameOffset, descriptorName.c_str(),
                    descriptorName.size() + 1);
        std::memcpy(layout + head.TrackOffset, tracks.data() + TVX_LAYOUT_HEADER_SIZE,
                    2 * sizeof(TVX_TRACK_STRUCTURE));
        return request;
    }
    static void Free(TVX_MOUNT_REQUEST* request) { std::free(request); }
    // Fixes the kind, since the function type in the sources takes only a path and a descriptor.
    static bool Ccd(const char* path, UifDescriptor* descriptor) {
        return UifReadDescriptorFiles(kUifDescriptorCcd, path, descriptor);
    }
};

TEST_F(UifConvertTest, SourcePathKeepsTheLayoutAndReadsItsDataFile) {
    // The file holds 150 sectors although the tracks describe 200. The image must follow the data
    // file, as the expansion below shows, while the layout is kept as it was built.
    const Bytes data = TextBytes(100 * 2352 + 50 * 2352, 20);
    WriteFile(PathOf("disc.img"), data);
    const Bytes ccd = TextBytes(700, 21);
    // 96 bytes for each of the 150 sectors, 14400 in all. The file shares the base name of the
    // sheet, which is how it is found.
    const Bytes sub = RandomBytes(150 * 96, 22);
    WriteFile(PathOf("disc.ccd"), ccd);
    WriteFile(PathOf("disc.sub"), sub);
    const UifPathSources sources{FakeBuilder::Build, FakeBuilder::Free, FakeBuilder::Ccd};
    UifConvertOptions options;
    // Only a pointer is kept in the options, so sources has to outlive each conversion and check
    // that uses them.
    options.Sources = &sources;

    auto convert = [&](const std::string& name) {
        OrvikFile target;
        EXPECT_TRUE(target.Create(PathOf(name).c_str()));
        ISO_COMPRESS_REQUEST request = DefaultRequest("ccd pw");
        std::strcpy(request.SourcePath, PathOf("disc.ccd").c_str());
        const bool ok = UifConvert(nullptr, &target, &request, options);
        EXPECT_EQ(ok, request.Result == kUifResultOk);
        return request.Result;
    };
    FakeBuilder::dataFile = PathOf("disc.img");
    ASSERT_EQ(convert("ccd.uif"), kUifResultOk);
    EXPECT_EQ(TrailerOf(ReadFile(PathOf("ccd.uif"))).ImageType, kUifImageLayout);
    EXPECT_EQ(ExpandUif(PathOf("ccd.uif"), "ccd pw"), data);

    OrvikUIFFile uif;
    UifSetPassword(&uif, "ccd pw");
    ASSERT_TRUE(uif.Open(PathOf("ccd.uif").c_str(), "rb"));
    _bufferPtr<char> record;
    ASSERT_TRUE(UifFindRecord(&uif, "blms", &record));
    // Built again from the same static values, so it holds the same bytes the engine got. This
    // must happen before dataFile is changed further down.
    TVX_MOUNT_REQUEST* built = FakeBuilder::Build(nullptr);
    const char* layout = reinterpret_cast<const char*>(built) + TVX_MOUNT_DATA_OFFSET;
    EXPECT_EQ(BytesOf(record), Bytes(layout, layout + record.Size()));
    FakeBuilder::Free(built);
    ASSERT_TRUE(UifFindRecord(&uif, "blss", &record));
    // The numbers are stored low byte first: 0xBC, 2 is 0x02BC or 700, and 0x40, 0x38 is 0x3840 or
    // 14400. The two lengths let a reader split the joined files again.
    Bytes expected = {3, 0, 0, 0, 0xBC, 2, 0, 0, 0x40, 0x38, 0, 0}; // kind, 700, 14400
    expected.insert(expected.end(), ccd.begin(), ccd.end());
    expected.insert(expected.end(), sub.begin(), sub.end());
    EXPECT_EQ(BytesOf(record), expected);

    // The check before a run gives the code the run would give.
    const std::string ccdPath = PathOf("disc.ccd");
    EXPECT_EQ(UifCheckSourcePath(ccdPath.c_str(), options), kUifResultOk);
    FakeBuilder::dataFile = PathOf("missing.img");
    EXPECT_EQ(convert("missing.uif"), kUifResultDataFile);
    EXPECT_EQ(UifCheckSourcePath(ccdPath.c_str(), options), kUifResultDataFile);
    // The data file is still the missing one here, so this also fixes the order of the checks: the
    // form of the request is judged before the data file is looked for.
    FakeBuilder::nameForm = true;
    EXPECT_EQ(convert("name.uif"), kUifResultNameForm);
    EXPECT_EQ(UifCheckSourcePath(ccdPath.c_str(), options), kUifResultNameForm);
    FakeBuilder::nameForm = false;
    FakeBuilder::none = true;
    EXPECT_EQ(convert("none.uif"), kUifResultNoMountRequest);
    EXPECT_EQ(UifCheckSourcePath(ccdPath.c_str(), options), kUifResultNoMountRequest);
    // Left set, this would make a later use of the builder in the same process return no request.
    FakeBuilder::none = false;
}

// A source object handed over with its layout and descriptor (a layout UIF, a drive)
// gives a layout image that keeps both as they are.
TEST_F(UifConvertTest, ASourceObjectWithAGivenLayoutKeepsItAndItsDescriptor) {
    const Bytes data = TextBytes(200 * 2352, 23);
    WriteFile(PathOf("data.bin"), data);
    const Bytes layout = TwoTrackLayout();
    UifDescriptor descriptor;
    descriptor.Kind = kUifDescriptorCue;
    const std::string sheet = "FILE \"x.bin\" BINARY\r\n";
    ASSERT_TRUE(descriptor.Data.Allocate(sheet.size()));
    std::memcpy(descriptor.Data.Data(), sheet.data(), sheet.size());
    // The layout and descriptor are lent through the options as pointers, so the caller's objects
    // have to stay alive during the call. No provider and no source path is set; the data comes
    // from the open source file.
    auto convert = [&](const std::string& name, const Bytes& given, const UifDescriptor* kept) {
        OrvikFile source;
        EXPECT_TRUE(source.Open(PathOf("data.bin").c_str(), "rb"));
        OrvikFile target;
        EXPECT_TRUE(target.Create(PathOf(name).c_str()));
        ISO_COMPRESS_REQUEST request = DefaultRequest("given pw");
        UifConvertOptions options;
        options.Layout = given.data();
        options.LayoutSize = given.size();
        options.Descriptor = kept;
        const bool ok = UifConvert(&source, &target, &request, options);
        EXPECT_EQ(ok, request.Result == kUifResultOk);
        return request.Result;
    };
    ASSERT_EQ(convert("kept.uif", layout, &descriptor), kUifResultOk);
    EXPECT_EQ(TrailerOf(ReadFile(PathOf("kept.uif"))).ImageType, kUifImageLayout);
    EXPECT_EQ(ExpandUif(PathOf("kept.uif"), "given pw"), data);
    OrvikUIFFile uif;
    UifSetPassword(&uif, "given pw");
    ASSERT_TRUE(uif.Open(PathOf("kept.uif").c_str(), "rb"));
    _bufferPtr<char> record;
    ASSERT_TRUE(UifFindRecord(&uif, "blms", &record));
    EXPECT_EQ(BytesOf(record), layout);
    ASSERT_TRUE(UifFindRecord(&uif, "blss", &record));
    // The kind comes first, low byte first, and the sheet follows directly. With a single file
    // there are no inner lengths, unlike the CCD form with its two files.
    Bytes expected = {1, 0, 0, 0};
    expected.insert(expected.end(), sheet.begin(), sheet.end());
    EXPECT_EQ(BytesOf(record), expected);
    uif.Close();

    // A null descriptor is allowed beside a layout: the image is still a layout image and just
    // lacks the descriptor record.
    ASSERT_EQ(convert("bare.uif", layout, nullptr), kUifResultOk);
    UifSetPassword(&uif, "given pw");
    ASSERT_TRUE(uif.Open(PathOf("bare.uif").c_str(), "rb"));
    EXPECT_TRUE(UifFindRecord(&uif, "blms", &record));
    EXPECT_FALSE(UifFindRecord(&uif, "blss", &record));
    uif.Close();

    // A length word shorter than the head, or longer than the buffer holding it (a damaged
    // layout record), is refused before anything is read or written.
    for (const std::uint32_t length :
         {std::uint32_t{TVX_LAYOUT_HEADER_SIZE - 1}, static_cast<std::uint32_t>(layout.size() + 1)}) {
        SCOPED_TRACE(length);
        Bytes bad = layout;
        // Only the length word is changed; LayoutSize still gives the true size of the buffer. The
        // two values lie one below the smallest and one above the largest length that can be
        // right.
        std::memcpy(bad.data(), &length, sizeof length);
        EXPECT_EQ(convert("bad.uif", bad, nullptr), kUifResultBadRequest);
        // The target was created by the test itself, so the file exists. That it is empty shows
        // that the refusal came before the first write.
        EXPECT_TRUE(ReadFile(PathOf("bad.uif")).empty());
    }
}

TEST_F(UifConvertTest, DescriptorFilesOfEachKind) {
    WriteFile(PathOf("disc.cue"), TextBytes(300, 23));
    // One byte over the limit is refused and the file below, exactly at the limit, is accepted, so
    // the limit itself is still allowed.
    WriteFile(PathOf("big.mds"), Bytes(kUifMaxDescriptorFile + 1, 'm'));
    WriteFile(PathOf("edge.mds"), Bytes(kUifMaxDescriptorFile, 'm'));
    WriteFile(PathOf("alone.ccd"), TextBytes(90, 24));
    struct Case {
        std::int32_t kind;
        const char* name;
        bool found;
        std::size_t size;
    } cases[] = {
        {kUifDescriptorCue, "disc.cue", true, 300},
        {kUifDescriptorMds, "edge.mds", true, kUifMaxDescriptorFile},
        {kUifDescriptorMds, "big.mds", false, 0},
        {kUifDescriptorMds, "missing.mds", false, 0},
        {kUifDescriptorCcd, "alone.ccd", true, 8 + 90}, // no .sub: SUB length 0
        {kUifDescriptorNrg, "anything.nrg", true, 0},
        {5, "disc.cue", false, 0},
    };
    // The NRG case succeeds without a file on disk and with no data, because that kind keeps only
    // its number. A CCD sheet alone gives two 4 byte lengths and its 90 bytes, 98 in all. Kind 5
    // is refused although the file it names exists.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UifDescriptor descriptor;
        EXPECT_EQ(UifReadDescriptorFiles(c.kind, PathOf(c.name).c_str(), &descriptor), c.found);
        // After a refusal the descriptor is not looked at, so its contents are left open in that
        // case.
        if (!c.found)
            continue;
        EXPECT_EQ(descriptor.Kind, c.kind);
        EXPECT_EQ(descriptor.Data.Size(), c.size);
    }
}

} // namespace
