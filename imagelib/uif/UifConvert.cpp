/*
 * Turns a disc image, read from an open file, a descriptor path or a provider callback, into a UIF
 * file. An Engine, made for one call of UifConvert, validates the request, picks the source, sets
 * the key and measures the image. It then passes chunks through a ring of ChunkJob objects that
 * workers compress while the calling thread does the reading and writing. Every byte goes out
 * through TargetWriter, whose position supplies the offsets in the block table. The order on disk
 * is fixed: data, check record when protected, table, layout, descriptor, and the trailer last,
 * because its digest covers everything before it.
 */
#include "UifConvert.h"

#include <cstring>
#include <memory>
#include <new>

#include <zlib.h>

#include "Array.h"
#include "disccore/Md5sum.h"
#include "disccore/UifFormat.h"
#include "UifWorkers.h"

namespace {

// Pieces of the digest pass, and of its progress reports.
constexpr std::uint32_t kDigestPiece = 4096;
// Longest layout a caller may hand over with a source object: far beyond the
// table of any disc with its names.
constexpr std::uint32_t kUifMaxGivenLayout = 1048576;
// Most sectors a chunk may have: bounds the records and streams of a chunk.
constexpr std::int32_t kUifMaxSectorsPerBlock = 65536;

// One record of a compressed chunk: where its stored bytes lie in the job's
// arena (nothing for a zero record).
struct ChunkRecord {
    std::uint32_t FirstSector;
    std::uint32_t SectorCount;
    std::uint32_t Flags;
    // Counts from the start of the job's arena, not from the start of the file; Engine::WriteChunk
    // sets the file offset once the write position is known.
    std::uint32_t StoredOffset;
    std::uint32_t StoredLength;
};

// The settings shared by all jobs of one conversion. Schedule points into the Engine, so the
// Engine must outlive the jobs.
struct EncodeSetup {
    std::uint32_t SectorSize;
    std::uint32_t SectorsPerBlock;
    std::uint32_t ChunkBytes;
    int Level;
    const DesSchedule* Schedule; // null when not protected
};

// Compares the buffer with itself shifted by one byte: if the first byte is 0 and each byte equals
// the next, all are 0. The length must be at least 1, since length - 1 would wrap at 0;
// CheckRequest refuses a sector size of 0.
bool IsZero(const char* bytes, std::uint32_t length) {
    return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0;
}

// One chunk of the image on its way from the source to the target: read by
// the calling thread, split and compressed by a worker, written by the
// calling thread. The same code runs whatever thread runs it, so the stored
// bytes never depend on the number of threads.
class ChunkJob final : public UifTask {
public:
    ChunkJob() = default;
    // zlib's internal state points back to its z_stream, so a copied or moved job would hold a
    // broken stream. Jobs therefore stay where EncodeChunks allocates them.
    ChunkJob(const ChunkJob&) = delete;
    ChunkJob& operator=(const ChunkJob&) = delete;
    ~ChunkJob() {
        if (deflateReady_)
            deflateEnd(&stream_);
    }

    // Must succeed once before any other method is used. A job allocates only here and is then
    // reused for many chunks. With 5 sectors per block, data runs can start at sectors 0, 2 and 4
    // at most, which is 3 runs, and 5 / 2 + 1 = 3.
    [[nodiscard]] bool Init(const EncodeSetup& setup) {
        setup_ = setup;
        // Every run's stream fits its own bound, the runs of a chunk add up
        // to the chunk, and at most every other sector starts a data run:
        // the arena holds them all.
        arenaBytes_ = static_cast<std::uint32_t>(UifStoredBound(setup.ChunkBytes) +
                                                 13ull * (setup.SectorsPerBlock / 2 + 1));
        input_.reset(new (std::nothrow) char[setup.ChunkBytes]);
        arena_.reset(new (std::nothrow) char[arenaBytes_]);
        // One record per sector is the worst case, reached when zero and data sectors alternate.
        records_.reset(new (std::nothrow) ChunkRecord[setup.SectorsPerBlock]);
        if (!input_ || !arena_ || !records_)
            return false;
        std::memset(&stream_, 0, sizeof stream_);
        // deflateReady_ records the result so that the destructor calls deflateEnd only on a
        // stream that was really set up.
        deflateReady_ = deflateInit(&stream_, setup.Level) == Z_OK;
        return deflateReady_;
    }

    char* Input() { return input_.get(); }
    // Sets what the input holds: `bytes` image bytes of the chunk starting
    // at sector `firstSector`; pads a partial last sector with zeros.
    void Fill(std::uint32_t firstSector, std::uint32_t bytes) {
        // With 2048-byte sectors and 5000 bytes, the tail is 904, so 1144 zeros are added and
        // paddedBytes_ becomes 6144, or 3 sectors. The padding fits in the input buffer because a
        // chunk is a whole number of sectors. Without it, the last sector would carry leftovers of
        // the chunk that used this job before.
        firstSector_ = firstSector;
        imageBytes_ = bytes;
        const std::uint32_t tail = bytes % setup_.SectorSize;
        paddedBytes_ = bytes;
        if (tail != 0) {
            std::memset(input_.get() + bytes, 0, setup_.SectorSize - tail);
            paddedBytes_ += setup_.SectorSize - tail;
        }
    }
    // The count without padding, so that the progress of a conversion ends exactly at the image
    // length.
    std::uint32_t ImageBytes() const { return imageBytes_; }
    std::uint32_t RecordCount() const { return recordCount_; }
    const ChunkRecord& Record(std::uint32_t i) const { return records_[i]; }
    const char* Stored(const ChunkRecord& record) const {
        return arena_.get() + record.StoredOffset;
    }

    // Splits the chunk into the longest possible runs of all-zero and not all-zero sectors.
    // Neighbouring runs thus always differ in kind, which the arena size computed in Init relies
    // on. Sectors D D 0 0 0 D give three records: 2 data, 3 zero, 1 data. The counters are reset
    // first because the job is reused.
    void Run() override {
        recordCount_ = 0;
        arenaUsed_ = 0;
        const std::uint32_t size = setup_.SectorSize;
        const std::uint32_t sectors = paddedBytes_ / size;
        std::uint32_t s = 0;
        while (s < sectors) {
            const bool zero = IsZero(input_.get() + std::uint64_t{s} * size, size);
            std::uint32_t end = s + 1;
            while (end < sectors && IsZero(input_.get() + std::uint64_t{end} * size, size) == zero)
                ++end;
            if (zero)
                records_[recordCount_++] = {firstSector_ + s, end - s, kUifBlockZeros, 0, 0};
            else
                StoreRun(s, end - s);
            s = end;
        }
    }

private:
    // Compresses sectors [s, s + count) of the chunk into the arena; stores
    // them as they are when the stream does not fit a chunk.
    void StoreRun(std::uint32_t s, std::uint32_t count) {
        // Cannot overflow: a run never exceeds its chunk, whose size CheckRequest has bounded.
        const std::uint32_t bytes = count * setup_.SectorSize;
        const char* run = input_.get() + std::uint64_t{s} * setup_.SectorSize;
        char* out = arena_.get() + arenaUsed_;
        const std::uint32_t room = arenaBytes_ - arenaUsed_;
        ChunkRecord record{firstSector_ + s, count, kUifBlockCompressed, arenaUsed_, 0};
        // The same stream as zlib's compress call at this level, which may use
        // at most the chunk's size.
        deflateReset(&stream_);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(run));
        stream_.avail_in = bytes;
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        // The limit is the chunk size, not the run's own size. A short run that does not shrink
        // can therefore still be kept as a slightly longer stream, while a run filling the whole
        // chunk is stored raw as soon as its stream would exceed it.
        stream_.avail_out = room < setup_.ChunkBytes ? room : setup_.ChunkBytes;
        if (deflate(&stream_, Z_FINISH) == Z_STREAM_END) {
            record.StoredLength = static_cast<std::uint32_t>(stream_.total_out);
        } else {
            // The copy overwrites whatever part of the stream deflate had already put at the same
            // place in the arena.
            record.Flags = kUifBlockStored;
            record.StoredLength = bytes;
            std::memcpy(out, run, bytes);
        }
        // Enciphering comes after compression, because enciphered bytes would hardly compress. It
        // works in place and separately for each run.
        if (setup_.Schedule != nullptr)
            UifEncipher(setup_.Schedule, out, record.StoredLength);
        arenaUsed_ += record.StoredLength;
        records_[recordCount_++] = record;
    }

    EncodeSetup setup_{};
    std::unique_ptr<char[]> input_;
    std::unique_ptr<char[]> arena_;
    std::unique_ptr<ChunkRecord[]> records_;
    std::uint32_t arenaBytes_ = 0;
    std::uint32_t arenaUsed_ = 0;
    std::uint32_t recordCount_ = 0;
    std::uint32_t firstSector_ = 0;
    // Bytes that came from the image; paddedBytes_ is the same count rounded up to whole sectors,
    // and is what Run splits.
    std::uint32_t imageBytes_ = 0;
    std::uint32_t paddedBytes_ = 0;
    z_stream stream_{};
    bool deflateReady_ = false;
};

// Writes through the target, keeping its position and, while the file is
// written from its start, the digest of everything written.
class TargetWriter {
public:
    // The target need not be at offset 0. If it is further on, the bytes already in front were
    // never seen here, so hashing_ stays false and Engine::Digest has to read the file back.
    void Begin(OrvikFile* target) {
        target_ = target;
        position_ = target->Tell();
        hashing_ = position_ == 0;
        Md5Begin(&md5_);
    }
    // A short write counts as a failure, and the position and digest then stay as they were. A
    // length of 0 succeeds without touching data, which may be null: the check record passes no
    // second part.
    [[nodiscard]] bool Put(const void* data, std::uint32_t length) {
        if (length == 0)
            return true;
        if (target_->Write(data, length) != length)
            return false;
        if (hashing_)
            Md5Add(&md5_, data, length);
        position_ += length;
        return true;
    }
    std::uint64_t Position() const { return position_; }
    bool Hashing() const { return hashing_; }
    // Finishes the running digest, so it is called once, after the last record and before the
    // trailer. The result is meaningful only while Hashing() is true.
    void Digest(std::uint8_t out[kMd5DigestSize]) { Md5End(&md5_, out); }

private:
    OrvikFile* target_ = nullptr;
    std::uint64_t position_ = 0;
    bool hashing_ = false;
    Md5State md5_{};
};

// Compresses `length` bytes into a buffer of `capacity` bytes with zlib's
// compress call; false when the stream does not fit.
bool CompressInto(const void* data, std::uint32_t length, char* out, std::uint32_t capacity,
                  int level, std::uint32_t* produced) {
    // compress2 takes the capacity in this variable and replaces it with the length produced. The
    // output count is set only on success, so callers must fill it in themselves after a false.
    uLongf outLength = capacity;
    if (compress2(reinterpret_cast<Bytef*>(out), &outLength, static_cast<const Bytef*>(data),
                  length, level) != Z_OK)
        return false;
    *produced = static_cast<std::uint32_t>(outLength);
    return true;
}

// The layout of a mount request: copied when it is a layout whose data file
// name lies inside it.
std::int32_t KeepLayout(const TVX_MOUNT_REQUEST* request, _bufferPtr<char>* layout) {
    if (request->Form == TVX_MOUNT_FORM_NAME)
        return kUifResultNameForm;
    const auto* bytes = reinterpret_cast<const char*>(request);
    // Guarantees that the layout's length field can be read and that the subtraction from
    // request->Length below cannot wrap.
    if (request->Length < TVX_MOUNT_DATA_OFFSET + TVX_LAYOUT_HEADER_SIZE)
        return kUifResultNoMountRequest;
    std::uint32_t length = 0;
    std::memcpy(&length, bytes + TVX_MOUNT_DATA_OFFSET, sizeof length);
    // The layout, with the data file's name inside it, must lie in the request.
    if (length <= TVX_LAYOUT_HEADER_SIZE || length > request->Length - TVX_MOUNT_DATA_OFFSET ||
        std::memchr(bytes + TVX_MOUNT_DATA_OFFSET + TVX_LAYOUT_HEADER_SIZE, 0,
                    length - TVX_LAYOUT_HEADER_SIZE) == nullptr)
        return kUifResultNoMountRequest;
    if (!layout->Allocate(length))
        return kUifResultNoMemory;
    // A copy is needed because OpenPathSource frees the request right after this call.
    std::memcpy(layout->Data(), bytes + TVX_MOUNT_DATA_OFFSET, length);
    return kUifResultOk;
}

// A descriptor image by path: its layout, and its data file opened for reading.
std::int32_t OpenPathSource(const char* path, const UifPathSources& sources,
                            _bufferPtr<char>* layout, std::unique_ptr<OrvikFile>* data) {
    if (sources.BuildMountRequest == nullptr)
        return kUifResultNoMountRequest;
    TVX_MOUNT_REQUEST* request = sources.BuildMountRequest(path);
    if (request == nullptr)
        return kUifResultNoMountRequest;
    // The request is freed before the code is looked at, so a refused layout does not leak it.
    const std::int32_t code = KeepLayout(request, layout);
    if (sources.FreeMountRequest != nullptr)
        sources.FreeMountRequest(request);
    if (code != kUifResultOk)
        return code;
    // Points into the kept copy, not into the freed request. KeepLayout has made sure that a
    // terminating 0 lies inside the layout, so this is a proper C string.
    const char* dataName = layout->Data() + TVX_LAYOUT_HEADER_SIZE;
    data->reset(new (std::nothrow) OrvikFile);
    if (*data == nullptr)
        return kUifResultNoMemory;
    if (!(*data)->Open(dataName, "rb"))
        return kUifResultDataFile;
    return kUifResultOk;
}

// Carries one conversion from start to end. It holds plain pointers to the request, the files and
// the options, all of which must outlive Run; the only file it owns is the data file it opens
// itself for a descriptor path.
class Engine {
public:
    Engine(OrvikFile* source, OrvikFile* target, ISO_COMPRESS_REQUEST* request,
           const UifConvertOptions& options)
        : r_(request), source_(source), target_(target),
          sources_(options.Sources != nullptr ? options.Sources : &UifLibraryPathSources()),
          threads_(options.Threads == 0 ? UifHardwareThreads() : options.Threads),
          layout_given_(options.Layout), layoutGivenSize_(options.LayoutSize),
          descriptor_given_(options.Descriptor) {}

    // The order matters: the length can be asked only once the source is chosen, and the key must
    // be ready before the jobs copy their setup. Nothing is written until the first progress call
    // has agreed. A later failure leaves the bytes already written in the target.
    bool Run() {
        r_->Result = kUifResultOk;
        r_->Phase = 0;
        if (!CheckRequest())
            return Fail(kUifResultBadRequest);
        if (const std::int32_t code = ChooseSource(); code != kUifResultOk)
            return Fail(code);
        SetKey();
        if (!ImageLength())
            return Fail(kUifResultSourceRead);
        // Rounds up: 5000 bytes in 2048-byte sectors make 3 sectors. The count must fit 32 bits
        // because the block records and the trailer hold sector numbers of that width.
        const std::uint64_t sectors = (length_ + sectorSize_ - 1) / sectorSize_;
        if (sectors > UINT32_MAX)
            return Fail(kUifResultBadRequest);
        sectorCount_ = static_cast<std::uint32_t>(sectors);
        out_.Begin(target_);
        if (!Progress(length_, 0))
            return Fail(kUifResultStopped);
        if (const std::int32_t code = EncodeChunks(); code != kUifResultOk)
            return Fail(code);
        if (provider_ && !AskLayout())
            return Fail(kUifResultSourceRead);
        if (const std::int32_t code = WriteRecords(); code != kUifResultOk)
            return Fail(code);
        return Finish();
    }

private:
    // Returns false so that callers can store the code and leave in one statement.
    bool Fail(std::int32_t code) {
        r_->Result = code;
        return false;
    }

    // A request without a callback never stops the conversion.
    bool Progress(std::uint64_t total, std::uint64_t done) {
        return r_->Progress == nullptr || r_->Progress(r_->ProgressContext, total, done);
    }

    bool CheckRequest() {
        if (target_ == nullptr || !target_->IsOpen())
            return false;
        if (r_->SectorSize == 0 || r_->SectorsPerBlock <= 0 ||
            r_->SectorsPerBlock > kUifMaxSectorsPerBlock)
            return false;
        // Multiplied in 64 bits: 65536 sectors of 65536 bytes would wrap to 0 in 32 bits and pass
        // the limit.
        const std::uint64_t chunk = std::uint64_t{r_->SectorSize} * r_->SectorsPerBlock;
        if (chunk > kUifMaxBlockBytes)
            return false;
        // A level of 0 in the request selects zlib's default level, so zlib's own level 0, no
        // compression, cannot be asked for.
        level_ = r_->Level == 0 ? Z_DEFAULT_COMPRESSION : r_->Level;
        if (level_ < Z_DEFAULT_COMPRESSION || level_ > Z_BEST_COMPRESSION)
            return false;
        // The path is later used as a C string, so a full buffer without a terminating 0 is
        // refused here.
        if (std::memchr(r_->SourcePath, 0, sizeof r_->SourcePath) == nullptr)
            return false;
        sectorSize_ = r_->SectorSize;
        chunkBytes_ = static_cast<std::uint32_t>(chunk);
        return true;
    }

    // A source object wins over a path, and a path over a provider; the provider is used only when
    // neither of the others is there. With a provider source_ stays null, so later steps test
    // provider_ first.
    std::int32_t ChooseSource() {
        if (source_ != nullptr)
            return layout_given_ != nullptr ? KeepGivenLayout() : kUifResultOk;
        if (r_->SourcePath[0] != 0)
            return OpenSourcePath();
        if (r_->Provider == nullptr)
            return kUifResultNoSource;
        provider_ = true;
        return kUifResultOk;
    }

    // A descriptor image: its layout is kept and its data file is the source.
    std::int32_t OpenSourcePath() {
        const std::int32_t code = OpenPathSource(r_->SourcePath, *sources_, &layout_, &dataFile_);
        if (code == kUifResultOk)
            source_ = dataFile_.get();
        return code;
    }

    // A source object with the layout it is the data file of.
    std::int32_t KeepGivenLayout() {
        // The layout states its own length in its first four bytes. That length may be smaller
        // than the size handed over, in which case the rest is ignored. Unlike KeepLayout, no file
        // name is required, since the data file is already open.
        std::uint32_t length = 0;
        if (layoutGivenSize_ < sizeof length)
            return kUifResultBadRequest;
        std::memcpy(&length, layout_given_, sizeof length);
        if (length < TVX_LAYOUT_HEADER_SIZE || length > layoutGivenSize_ ||
            length > kUifMaxGivenLayout)
            return kUifResultBadRequest;
        if (!layout_.Allocate(length))
            return kUifResultNoMemory;
        std::memcpy(layout_.Data(), layout_given_, length);
        return kUifResultOk;
    }

    // A ready schedule takes precedence over the password. Otherwise the last password byte is set
    // to 0 in the caller's request, so the key derivation is sure to find an end.
    void SetKey() {
        if ((r_->Flags & kUifFlagEnciphered) == 0)
            return;
        if (r_->ScheduleGiven == 1) {
            schedule_ = r_->Schedule;
        } else {
            r_->Password[kUifPasswordSize - 1] = 0;
            std::uint8_t key[kDesKeySize];
            DesKeyFromPassword(r_->Password, key);
            DesSetupKey(key, &schedule_);
        }
        protect_ = true;
    }

    // For a file, finds the length by seeking to the end and then returns to the start. The rewind
    // is essential: ReadChunk does not seek, so the image is read from offset 0 wherever the
    // caller had left the file.
    bool ImageLength() {
        if (provider_) {
            std::uint64_t length = 0;
            if (!r_->Provider(r_->ProviderContext, kUifEventLength, &length, sizeof length))
                return false;
            length_ = length;
            return true;
        }
        if (source_->Seek(0, kSeekEnd) != 0)
            return false;
        length_ = source_->Tell();
        return source_->Seek(0, kSeekStart) == 0;
    }

    // For a file the offset is not used; the chunks must be asked for in order and without gaps. A
    // provider gets the offset and must leave Length at the number of bytes asked for, as any
    // other value is a read failure.
    bool ReadChunk(char* buffer, std::uint64_t offset, std::uint32_t bytes) {
        if (!provider_)
            return source_->Read(buffer, bytes) == bytes;
        UIF_PROVIDER_READ read{buffer, offset, bytes};
        return r_->Provider(r_->ProviderContext, kUifEventRead, &read, sizeof read) &&
               read.Length == bytes;
    }

    // Reads chunks ahead into free jobs, has them compressed, and writes the
    // oldest one as soon as it is done: the calling thread reads, writes and
    // reports, in the order of a run without workers. Four jobs per worker
    // keep the workers busy while the calling thread waits for its turn on a
    // busy machine; memory stays at that many chunks whatever the image size.
    std::int32_t EncodeChunks() {
        // An image of 100000 bytes in chunks of 32768 has 4 chunks. With 4 threads there would be
        // 17 slots, but never more than there are chunks, so 4 are made. An empty image still gets
        // one slot, which keeps the modulo below valid.
        const std::uint64_t chunks = (length_ + chunkBytes_ - 1) / chunkBytes_;
        std::uint64_t slots = threads_ <= 1 ? 1 : 4ull * threads_ + 1;
        if (slots > chunks)
            slots = chunks == 0 ? 1 : chunks;
        const EncodeSetup setup{sectorSize_, static_cast<std::uint32_t>(r_->SectorsPerBlock),
                                chunkBytes_, level_, protect_ ? &schedule_ : nullptr};
        std::unique_ptr<ChunkJob[]> jobs(new (std::nothrow) ChunkJob[slots]);
        if (!jobs)
            return kUifResultNoMemory;
        for (std::uint64_t i = 0; i < slots; ++i) {
            if (!jobs[i].Init(setup))
                return kUifResultNoMemory;
        }
        // Declared after jobs and therefore destroyed before them, so the buffers outlive the
        // workers on every return.
        UifWorkers workers;
        if (slots > 1)
            workers.Start(threads_);

        // The jobs form a ring: head is the oldest chunk not yet written, and the inFlight jobs
        // follow it in image order. With 5 slots, head 3 and 4 in flight, the next free job is (3
        // + 4) % 5 = 2.
        std::uint64_t nextOffset = 0;
        std::uint64_t head = 0;
        std::uint64_t inFlight = 0;
        std::uint64_t done = 0;
        std::int32_t code = kUifResultOk;
        bool readFailed = false;
        for (;;) {
            while (code == kUifResultOk && !readFailed && nextOffset < length_ &&
                   inFlight < slots) {
                ChunkJob& job = jobs[(head + inFlight) % slots];
                const std::uint64_t left = length_ - nextOffset;
                const auto bytes =
                    static_cast<std::uint32_t>(left < chunkBytes_ ? left : chunkBytes_);
                if (!ReadChunk(job.Input(), nextOffset, bytes)) {
                    // A failed read only ends the filling. Chunks read before it are still
                    // compressed, written and reported, and the error is returned after the loop
                    // unless a write error or a stop came first.
                    readFailed = true;
                    break;
                }
                // The offset is a multiple of the chunk size here, so the division is exact, and
                // Run has checked that sector numbers fit 32 bits.
                job.Fill(static_cast<std::uint32_t>(nextOffset / sectorSize_), bytes);
                nextOffset += bytes;
                workers.Submit(&job);
                ++inFlight;
            }
            // Reached when the whole image is written, or after a failure once the last submitted
            // job has been waited for.
            if (inFlight == 0)
                break;
            ChunkJob& oldest = jobs[head];
            // Waiting for the oldest job, even when a later one is done, keeps the data and the
            // table in sector order.
            workers.Wait(&oldest);
            head = (head + 1) % slots;
            --inFlight;
            if (code != kUifResultOk)
                continue; // let the jobs still running end before their buffers go
            code = WriteChunk(oldest);
            if (code != kUifResultOk)
                continue;
            done += oldest.ImageBytes();
            if (!Progress(length_, done))
                code = kUifResultStopped;
        }
        if (code == kUifResultOk && readFailed)
            code = kUifResultSourceRead;
        return code;
    }

    // Appends the chunk's stored runs to the file and its records to the table. Zero runs take no
    // file space; their offset and length stay 0. The position is taken before the write, so it is
    // the offset of the run's first byte in the target.
    std::int32_t WriteChunk(const ChunkJob& job) {
        for (std::uint32_t i = 0; i < job.RecordCount(); ++i) {
            const ChunkRecord& record = job.Record(i);
            ISO_COMPRESS_BLOCK_ITEM item{0, 0, record.FirstSector, record.SectorCount,
                                         record.Flags};
            if (record.Flags != kUifBlockZeros) {
                item.Offset = out_.Position();
                item.StoredLength = record.StoredLength;
                if (!out_.Put(job.Stored(record), record.StoredLength))
                    return kUifResultWrite;
            }
            if (!table_.Add(item))
                return kUifResultNoMemory;
        }
        return kUifResultOk;
    }

    // With a provider, the layout is asked for after the data.
    bool AskLayout() {
        _bufferPtr<char> buffer;
        if (!buffer.Allocate(kUifLayoutBufferSize))
            return false;
        if (!r_->Provider(r_->ProviderContext, kUifEventLayout, buffer.Data(),
                          kUifLayoutBufferSize))
            return true; // no layout: a plain image
        std::uint32_t length = 0;
        std::memcpy(&length, buffer.Data(), sizeof length);
        // The length comes from the provider, so it is checked against the buffer before it is
        // used for the copy. A bad one fails the conversion, whereas a provider that answers false
        // simply yields a plain image.
        if (length < TVX_LAYOUT_HEADER_SIZE || length > kUifLayoutBufferSize)
            return false;
        if (!layout_.Allocate(length))
            return false;
        std::memcpy(layout_.Data(), buffer.Data(), length);
        return true;
    }

    // Called only for an image with a layout. Finding no descriptor is not an error:
    // haveDescriptor_ stays false and no record is written. A layout handed over by the caller
    // brings its own descriptor or none, and no lookup is made for it.
    std::int32_t FindDescriptor() {
        if (layout_given_ != nullptr) {
            if (descriptor_given_ != nullptr) {
                descriptor_ = *descriptor_given_;
                haveDescriptor_ = true;
            }
            return kUifResultOk;
        }
        if (!provider_) {
            if (sources_->FindDescriptor != nullptr &&
                sources_->FindDescriptor(r_->SourcePath, &descriptor_))
                haveDescriptor_ = true;
            return kUifResultOk;
        }
        _bufferPtr<char> buffer;
        if (!buffer.Allocate(kUifDescriptorBufferSize))
            return kUifResultNoMemory;
        // Capacity works both ways: it goes in as the buffer size and comes back as the number of
        // bytes the provider filled in. It may come back as 0, which gives a descriptor that has a
        // kind but no data.
        UIF_PROVIDER_DESCRIPTOR request{buffer.Data(), kUifDescriptorBufferSize, -1};
        if (!r_->Provider(r_->ProviderContext, kUifEventDescriptor, &request, sizeof request))
            return kUifResultOk;
        if (request.Capacity > kUifDescriptorBufferSize)
            return kUifResultSourceRead;
        descriptor_.Kind = request.Kind;
        if (request.Capacity != 0) {
            if (!descriptor_.Data.Allocate(request.Capacity))
                return kUifResultNoMemory;
            std::memcpy(descriptor_.Data.Data(), buffer.Data(), request.Capacity);
        }
        haveDescriptor_ = true;
        return kUifResultOk;
    }

    // The length in the header counts the head and the stored bytes but not the header itself.
    bool PutRecord(std::uint32_t tag, const void* head, std::uint32_t headBytes, const void* stored,
                   std::uint32_t storedBytes) {
        const UIF_RECORD_HEADER header{tag, headBytes + storedBytes};
        return out_.Put(&header, sizeof header) && out_.Put(head, headBytes) &&
               out_.Put(stored, storedBytes);
    }

    // A part stored compressed when its stream fits its own length, else as it
    // is; enciphered when protected. *compressed tells which.
    bool StorePart(const char* data, std::uint32_t length, _bufferPtr<char>* stored,
                   std::uint32_t* storedLength, bool* compressed) {
        // A buffer of the part's own length is enough, because a stream that would be longer is
        // dropped in favour of the plain bytes. The source data is left unchanged; only the copy
        // is enciphered.
        if (!stored->Allocate(length))
            return false;
        *compressed = CompressInto(data, length, stored->Data(), length, level_, storedLength);
        if (!*compressed) {
            std::memcpy(stored->Data(), data, length);
            *storedLength = length;
        }
        if (protect_)
            UifEncipher(&schedule_, stored->Data(), *storedLength);
        return true;
    }

    std::int32_t WriteRecords() {
        imageType_ = layout_.IsEmpty() ? kUifImagePlain : kUifImageLayout;
        // Built before any record is written, so the current position is the start of the record
        // area, from which Finish computes the tail length. The remainder is the number of image
        // bytes in a partial last sector: 904 for 5000 bytes in 2048-byte sectors, and 0 when the
        // last sector is full.
        UifBuildTrailer(&trailer_, imageType_, r_->Flags, sectorCount_, sectorSize_,
                        static_cast<std::uint32_t>(length_ % sectorSize_), out_.Position());
        if (protect_) {
            std::uint8_t check[kUifCheckRecordSize];
            // Made from the trailer before Finish puts in the digest and the tail length, so it
            // cannot depend on their final values.
            UifMakeCheckRecord(&schedule_, trailer_, check);
            if (!PutRecord(kUifTagCheck, check, sizeof check, nullptr, 0))
                return kUifResultWrite;
        }
        const std::uint64_t tableBytes = table_.Count() * sizeof(ISO_COMPRESS_BLOCK_ITEM);
        // The margin leaves room for the table's head, which PutRecord adds to the same 32-bit
        // length.
        if (tableBytes > UINT32_MAX - 64)
            return kUifResultBadRequest;
        _bufferPtr<char> stored;
        std::uint32_t storedLength = 0;
        bool compressed = false;
        if (!StorePart(reinterpret_cast<const char*>(table_.Items()),
                       static_cast<std::uint32_t>(tableBytes), &stored, &storedLength, &compressed))
            return kUifResultNoMemory;
        const UIF_TABLE_HEADER table{compressed ? 1u : 0u,
                                     static_cast<std::uint32_t>(table_.Count())};
        if (!PutRecord(kUifTagTable, &table, sizeof table, stored.Data(), storedLength))
            return kUifResultWrite;
        if (imageType_ != kUifImageLayout)
            return kUifResultOk;

        const auto layoutBytes = static_cast<std::uint32_t>(layout_.Size());
        if (!StorePart(layout_.Data(), layoutBytes, &stored, &storedLength, &compressed))
            return kUifResultNoMemory;
        const UIF_LAYOUT_HEADER layout{compressed ? 1u : 0u, layoutBytes};
        if (!PutRecord(kUifTagLayout, &layout, sizeof layout, stored.Data(), storedLength))
            return kUifResultWrite;

        if (const std::int32_t code = FindDescriptor(); code != kUifResultOk)
            return code;
        if (!haveDescriptor_)
            return kUifResultOk;
        const auto dataBytes = static_cast<std::uint32_t>(descriptor_.Data.Size());
        UIF_DESCRIPTOR_HEADER head{0, dataBytes, descriptor_.Kind};
        // Still holds the stored length of the layout. Without the reset, a descriptor without
        // data would be written with the layout's bytes behind it.
        storedLength = 0;
        if (dataBytes != 0) {
            if (!StorePart(descriptor_.Data.Data(), dataBytes, &stored, &storedLength, &compressed))
                return kUifResultNoMemory;
            head.Compressed = compressed ? 1u : 0u;
        }
        if (!PutRecord(kUifTagDescriptor, &head, sizeof head, stored.Data(), storedLength))
            return kUifResultWrite;
        return kUifResultOk;
    }

    // The digest of the file from offset 0 to the current end, with the
    // progress of a pass over it in 4096-byte pieces. Written from its start,
    // the file's digest was kept while writing; otherwise it is read back.
    std::int32_t Digest(std::uint8_t digest[kMd5DigestSize]) {
        r_->Phase = 1;
        const std::uint64_t end = out_.Position();
        // A stop during this pass gives kUifResultDigest, not kUifResultStopped.
        if (!Progress(end, 0))
            return kUifResultDigest;
        if (out_.Hashing()) {
            // Nothing is read here; the loop only makes the same progress calls as a real pass.
            // For 10000 bytes it reports 4096, 8192 and 10000.
            for (std::uint64_t done = 0; done < end;) {
                done += end - done < kDigestPiece ? end - done : kDigestPiece;
                if (!Progress(end, done))
                    return kUifResultDigest;
            }
            out_.Digest(digest);
            return kUifResultOk;
        }
        Md5State md5;
        Md5Begin(&md5);
        if (target_->Seek(0, kSeekStart) != 0)
            return kUifResultDigest;
        char piece[kDigestPiece];
        for (std::uint64_t done = 0; done < end;) {
            const auto want =
                static_cast<std::uint32_t>(end - done < kDigestPiece ? end - done : kDigestPiece);
            if (target_->Read(piece, want) != want)
                return kUifResultDigest;
            // Only the last piece can be shorter than kDigestPiece; it goes through Md5Add, which
            // TargetWriter also uses for writes of any length.
            if (want == kDigestPiece)
                Md5AddBlocks(&md5, piece, want);
            else
                Md5Add(&md5, piece, want);
            done += want;
            if (!Progress(end, done))
                return kUifResultDigest;
        }
        Md5End(&md5, digest);
        // Reading has moved the file position, so it is put back to the end, where Finish writes
        // the trailer.
        return target_->Seek(static_cast<std::int64_t>(end), kSeekStart) == 0 ? kUifResultOk
                                                                              : kUifResultDigest;
    }

    bool Finish() {
        if (const std::int32_t code = Digest(trailer_.Digest); code != kUifResultOk)
            return Fail(code);
        // The tail runs from the first record to the end of the file, trailer included. If the
        // records start at 1000 and end at 1300, it is 300 plus kUifTrailerSize.
        trailer_.TailLength = static_cast<std::uint32_t>(
            out_.Position() - trailer_.RecordAreaOffset + kUifTrailerSize);
        if (!out_.Put(&trailer_, sizeof trailer_))
            return Fail(kUifResultWrite);
        return true;
    }

    ISO_COMPRESS_REQUEST* r_;
    // The caller's object, or dataFile_ after a descriptor path was opened; null with a provider.
    OrvikFile* source_;
    OrvikFile* target_;
    const UifPathSources* sources_;
    unsigned threads_;
    const void* layout_given_;
    std::size_t layoutGivenSize_;
    const UifDescriptor* descriptor_given_;

    bool provider_ = false;
    std::unique_ptr<OrvikFile> dataFile_;
    _bufferPtr<char> layout_;
    UifDescriptor descriptor_;
    bool haveDescriptor_ = false;

    bool protect_ = false;
    // The jobs keep a pointer to this schedule, so it must not change while chunks are being
    // compressed.
    DesSchedule schedule_{};
    int level_ = Z_DEFAULT_COMPRESSION;
    std::uint32_t sectorSize_ = 0;
    std::uint32_t chunkBytes_ = 0;
    std::uint64_t length_ = 0;
    std::uint32_t sectorCount_ = 0;
    std::uint16_t imageType_ = kUifImagePlain;

    TargetWriter out_;
    _Array<ISO_COMPRESS_BLOCK_ITEM> table_{85};
    UIF_TRAILER trailer_{};
};

} // namespace

// Clearing comes first, then the defaults. The cleared request has no path, provider, progress
// callback or flags, so the caller must still supply a source.
void UifInitRequest(ISO_COMPRESS_REQUEST* request) {
    std::memset(request, 0, sizeof *request);
    request->SectorSize = kUifDefaultSectorSize;
    request->SectorsPerBlock = kUifDefaultSectorsPerBlock;
    request->Level = kUifDefaultLevel;
}

// Runs the same steps as a conversion of this path, up to opening the data file, and so returns
// the code the conversion would fail with at that stage. The layout and the file object are
// dropped on return.
std::int32_t UifCheckSourcePath(const char* path, const UifConvertOptions& options) {
    if (path == nullptr || path[0] == 0)
        return kUifResultNoSource;
    _bufferPtr<char> layout;
    std::unique_ptr<OrvikFile> data;
    return OpenPathSource(path,
                          options.Sources != nullptr ? *options.Sources : UifLibraryPathSources(),
                          &layout, &data);
}

bool UifConvert(OrvikFile* source, OrvikFile* target, ISO_COMPRESS_REQUEST* request) {
    return UifConvert(source, target, request, UifConvertOptions{});
}

bool UifConvert(OrvikFile* source, OrvikFile* target, ISO_COMPRESS_REQUEST* request,
                const UifConvertOptions& options) {
    // Without a request there is nowhere to put a result code, so only false tells of this
    // failure; any other one also sets Result. The source and target files stay the caller's, and
    // what the options point to is needed only until the return.
    if (request == nullptr)
        return false;
    Engine engine(source, target, request, options);
    return engine.Run();
}
