/*
 * Opens a UIF image for reading and hands out its content block by block. OpenRaw reads the
 * trailer, settles the password of an enciphered image and loads the block table; after that
 * ProduceBlock expands the requested block, either on the calling thread or through UifReadAhead,
 * which keeps a ring of jobs on worker threads. These steps share the RawFile handle, the Blocks
 * table and the Schedule key, so flags and key must be in place before the table is loaded, and
 * running jobs must finish before the file is closed. The free functions at the end set a
 * password, check a file's trailer or digest, and fetch a single record.
 */
#include "OrvikUIFFile.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <utility>

#include "UifWorkers.h"
#include "disccore/Md5sum.h"

namespace {

// Pieces in which UifVerify reads the file.
constexpr std::uint32_t kVerifyPiece = 64u << 10;

// Returns the bytes read, or 0 when the offset cannot be reached; the callers here compare the
// result with the length asked for, so a short read counts as a failure. Each call moves the
// file's one position, so two threads must not read the same file at once.
std::uint32_t RawReadAt(void* context, std::uint64_t offset, void* buffer, std::uint32_t length) {
    auto* raw = static_cast<OrvikRAWFile*>(context);
    // Seek takes a signed offset, and a value above INT64_MAX would turn negative in the cast.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        raw->Seek(static_cast<std::int64_t>(offset), kSeekStart) != 0)
        return 0;
    return raw->Read(buffer, 1, length);
}

UifSource SourceOf(OrvikRAWFile* raw) {
    return UifSource{raw, RawReadAt};
}

// Measures by seeking to the end and then returns to the start, so the caller's position in the
// file is lost.
bool RawFileSize(OrvikRAWFile* raw, std::uint64_t* size) {
    if (raw->Seek(0, kSeekEnd) != 0)
        return false;
    *size = raw->Tell();
    return raw->Seek(0, kSeekStart) == 0;
}

// Makes sure buffer holds at least `bytes` bytes, keeping a larger one.
bool Reserve(_bufferPtr<char>* buffer, std::size_t bytes) {
    return buffer->Size() >= bytes || buffer->Allocate(bytes);
}

} // namespace

// ---------------------------------------------------------------------------
// Expanding blocks ahead of a reader that moves front to back. The calling
// thread reads each block's stored bytes (the file is not shared) and hands
// them to a worker that deciphers and expands them; the reader takes the
// blocks in order. Memory: two blocks per worker.

namespace {

// One slot of the ring. The calling thread fills the fields before Submit, the worker uses them
// during Run, and the reader looks at status_ and content_ after Wait. The inflate stream lives as
// long as the slot and serves one block after another.
class ExpandJob final : public UifTask {
public:
    ExpandJob() = default;
    ExpandJob(const ExpandJob&) = delete;
    ExpandJob& operator=(const ExpandJob&) = delete;
    ~ExpandJob() {
        if (streamReady_)
            inflateEnd(&stream_);
    }

    // The zeroed allocator fields make zlib use its own allocators. streamReady_ keeps the result,
    // so the destructor does not end a stream that was not begun.
    [[nodiscard]] bool Init() {
        std::memset(&stream_, 0, sizeof stream_);
        streamReady_ = inflateInit(&stream_) == Z_OK;
        return streamReady_;
    }

    void Run() override {
        // Set before the allocation, so that the early return leaves a failure behind and not the
        // status of the slot's previous block.
        status_ = UifStatus::BufferTooSmall;
        if (!content_.Allocate(UifBlockBufferBytes(item_, sectorSize_)))
            return;
        std::uint32_t length = 0;
        status_ =
            UifExpandBlock(item_, sectorSize_, &stream_, key_, stored_.Data(), content_.Data(),
                           static_cast<std::uint32_t>(content_.Size()), &length);
    }

    std::uint32_t index_ = 0;
    ISO_COMPRESS_BLOCK_ITEM item_{};
    std::uint32_t sectorSize_ = 0;
    // Null for an image that is not enciphered; otherwise it points at the read-ahead's copy,
    // which must not change while a job runs.
    const DesSchedule* key_ = nullptr;
    _bufferPtr<char> stored_;
    _bufferPtr<char> content_;
    UifStatus status_ = UifStatus::Ok;

private:
    z_stream stream_{};
    bool streamReady_ = false;
};

} // namespace

// The inFlight_ slots from head_ on hold consecutive blocks, and next_ is the block to queue after
// them. With 8 slots, head_ 6 and inFlight_ 3, the blocks sit in slots 6, 7 and 0, and the next
// one goes into slot (6 + 3) % 8 = 1.
class UifReadAhead {
public:
    UifReadAhead(OrvikUIFFile* file, unsigned threads) : file_(file), threads_(threads) {}
    // The wait is needed here: jobs_ is declared after workers_ and so is destroyed first, when a
    // worker could still be writing into a job.
    ~UifReadAhead() { Drop(); }

    // Starts expanding the blocks from `from` on; false when no worker or
    // buffer can be had (the reader then goes on alone).
    bool Begin(std::uint32_t from) {
        // Must come before key_ is overwritten below, because running jobs read it through their
        // pointer.
        Drop();
        if (!Ready())
            return false;
        // The workers decipher with a copy: the file's own key may be set
        // again while they run.
        keyed_ = file_->Key() != nullptr;
        key_ = file_->Schedule;
        next_ = from;
        TopUp();
        return true;
    }

    // True when block `index` is the next one ahead: *content holds it, or
    // *ok is false when it could not be read or expanded. Any other block
    // ends the read-ahead.
    bool Take(std::uint32_t index, _bufferPtr<char>* content, bool* ok) {
        // Blocks are queued in order, so a look at the head slot is enough to tell whether the
        // reader has jumped.
        if (inFlight_ == 0 || jobs_[head_].index_ != index) {
            Drop();
            return false;
        }
        ExpandJob& job = jobs_[head_];
        workers_.Wait(&job);
        *ok = job.status_ == UifStatus::Ok;
        *content = std::move(job.content_);
        // The result has to be taken out before this point, because TopUp refills the freed slot.
        // With 8 full slots and head_ 0, head_ becomes 1 and inFlight_ 7, and the next block goes
        // into slot (1 + 7) % 8 = 0.
        head_ = (head_ + 1) % slots_;
        --inFlight_;
        TopUp();
        return true;
    }

    // Waits for the blocks still being expanded and forgets them.
    void Drop() {
        while (inFlight_ != 0) {
            workers_.Wait(&jobs_[head_]);
            jobs_[head_].content_.Release();
            head_ = (head_ + 1) % slots_;
            --inFlight_;
        }
    }

private:
    bool Ready() {
        // Workers and jobs are set up on first use; a non-null jobs_ means that every step of it
        // succeeded.
        if (jobs_)
            return true;
        if (workers_.Start(threads_) == 0)
            return false;
        // The second slot lets a block wait while another is being expanded: 4 workers get 8
        // slots.
        slots_ = 2 * workers_.Threads();
        jobs_.reset(new (std::nothrow) ExpandJob[slots_]);
        if (!jobs_)
            return false;
        for (unsigned i = 0; i < slots_; ++i) {
            if (!jobs_[i].Init()) {
                // Deleting the array ends the streams already begun, and a null jobs_ keeps a
                // half-built ring from passing as ready.
                jobs_.reset();
                return false;
            }
        }
        return true;
    }

    void TopUp() {
        while (inFlight_ < slots_ && next_ < file_->Blocks.Count()) {
            ExpandJob& job = jobs_[(head_ + inFlight_) % slots_];
            const std::uint32_t index = next_++;
            job.index_ = index;
            job.item_ = file_->Blocks[index];
            job.sectorSize_ = file_->SectorSize;
            job.key_ = keyed_ ? &key_ : nullptr;
            // Counted before the read is tried, so a block that cannot be read keeps its place in
            // the ring and Take reports the failure when the reader reaches it.
            ++inFlight_;
            // A block flagged kUifBlockZero skips the read and goes straight to a worker.
            if ((job.item_.Flags & kUifBlockZero) == 0 &&
                (!Reserve(&job.stored_, job.item_.StoredLength) ||
                 UifReadStored(file_->Source(), job.item_, job.stored_.Data()) != UifStatus::Ok)) {
                job.status_ = UifStatus::ReadFailed;
                job.content_.Release();
                continue; // never submitted: Wait returns at once
            }
            workers_.Submit(&job);
        }
    }

    OrvikUIFFile* file_;
    unsigned threads_;
    DesSchedule key_{};
    bool keyed_ = false;
    UifWorkers workers_;
    std::unique_ptr<ExpandJob[]> jobs_;
    unsigned slots_ = 0;
    unsigned head_ = 0;
    unsigned inFlight_ = 0;
    std::uint32_t next_ = 0;
};

// ---------------------------------------------------------------------------

OrvikUIFFile::OrvikUIFFile() = default;

OrvikUIFFile::~OrvikUIFFile() {
    // Qualified because a virtual call in a destructor cannot reach the Close of a derived class.
    OrvikUIFFile::Close();
}

UifSource OrvikUIFFile::Source() {
    return SourceOf(RawFile);
}

// A null result tells the expanding code that there is nothing to decipher. It depends on Flags,
// so it is meaningful once OpenRaw has copied them from the trailer.
const DesSchedule* OrvikUIFFile::Key() const {
    return (Flags & kUifFlagEnciphered) != 0 ? &Schedule : nullptr;
}

// 0 stands for the hardware's thread count, and 1 starts no read-ahead. A read-ahead that already
// exists keeps the count it was built with.
void OrvikUIFFile::SetReadAheadThreads(unsigned threads) {
    readAheadThreads_ = threads;
}

bool OrvikUIFFile::Open(const char* path, const char* mode) {
    if (IsOpen())
        Close();
    // The class never writes: a mode that creates or truncates would destroy
    // the image.
    if (path == nullptr || mode == nullptr || strcasecmp(mode, "rb") != 0) {
        status_ = UifStatus::NotUif;
        return false;
    }
    OrvikRAWFile* raw = NewRAWFile(path, "rb");
    if (raw == nullptr) {
        status_ = UifStatus::ReadFailed;
        return false;
    }
    return OpenRaw(raw);
}

// Undoes a half-finished open, whatever step it had reached, and returns false so that callers can
// leave in one statement.
bool OrvikUIFFile::Fail(UifStatus status) {
    status_ = status;
    Blocks.Clear();
    StopBlocks();
    OrvikFile::Close();
    if (streamReady_) {
        inflateEnd(&stream_);
        streamReady_ = false;
    }
    return false;
}

bool OrvikUIFFile::OpenRaw(OrvikRAWFile* raw) {
    if (IsOpen())
        Close();
    // Set after the old file is closed and before the first check, because Source reads through
    // RawFile.
    RawFile = raw;
    if (raw == nullptr)
        return Fail(UifStatus::ReadFailed);
    if (!RawFileSize(raw, &FileSize))
        return Fail(UifStatus::ReadFailed);
    UIF_TRAILER trailer;
    UifGeometry geometry;
    if (const UifStatus status = UifReadTrailer(Source(), FileSize, &trailer, &geometry);
        status != UifStatus::Ok)
        return Fail(status);
    Blocks.Clear();
    RecordAreaOffset = trailer.RecordAreaOffset;
    SectorSize = trailer.SectorSize;
    SectorCount = trailer.SectorCount;
    Flags = trailer.Flags;
    // The key must be settled before LoadTable, which passes Key() on to decode the table.
    if ((Flags & kUifFlagEnciphered) != 0) {
        if (const UifStatus status = AskPassword(trailer, geometry); status != UifStatus::Ok)
            return Fail(status);
    }
    if (const UifStatus status = LoadTable(geometry); status != UifStatus::Ok)
        return Fail(status);
    StartBlocks(geometry.ImageSize, SectorSize);
    status_ = UifStatus::Ok;
    return true;
}

// Makes up to three tries. A password set before opening is used for attempt 0 without asking; if
// it is wrong, the handler is asked with attempt 1 and then 2. A missing handler, a non-zero
// answer or a handler that sets no password ends the tries early, also with WrongPassword.
UifStatus OrvikUIFFile::AskPassword(const UIF_TRAILER& trailer, const UifGeometry& geometry) {
    std::uint8_t check[kUifCheckRecordSize];
    if (const UifStatus status = UifReadCheckRecord(Source(), geometry, check);
        status != UifStatus::Ok)
        return status;
    for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
        if (PasswordSet == 0) {
            if (EventHandler == nullptr ||
                EventHandler(this, PasswordRequest, attempt, nullptr) != 0)
                break;
            if (PasswordSet == 0)
                break;
        }
        if (UifPasswordMatches(&Schedule, check, trailer))
            return UifStatus::Ok;
        // Cleared so that the next round asks again and does not test the same key twice.
        PasswordSet = 0;
        Schedule = DesSchedule{};
    }
    return UifStatus::WrongPassword;
}

// Works in two passes: the scan yields the block count and the largest stored length, so the table
// and the scratch buffer get their size before the second pass fills them.
UifStatus OrvikUIFFile::LoadTable(const UifGeometry& geometry) {
    UifTableScan scan;
    if (const UifStatus status = UifScanTables(Source(), geometry, &scan); status != UifStatus::Ok)
        return status;
    if (!Blocks.SetCount(scan.Count))
        return UifStatus::TooLarge;
    _bufferPtr<char> scratch;
    if (scan.LargestStored != 0 && !scratch.Allocate(scan.LargestStored))
        return UifStatus::TooLarge;
    std::memset(&stream_, 0, sizeof stream_);
    if (inflateInit(&stream_) != Z_OK)
        return UifStatus::NoStream;
    // Set before the load, so that Fail ends the stream if the load goes wrong. After a success
    // the stream stays for ExpandInline.
    streamReady_ = true;
    return UifLoadTables(Source(), geometry, scan, &stream_, Key(), scratch.Data(), Blocks.Items());
}

// Runs on the calling thread with the file's own stream_ and stored_, which the jobs do not share.
bool OrvikUIFFile::ExpandInline(std::uint32_t index, _bufferPtr<char>* content) {
    const ISO_COMPRESS_BLOCK_ITEM& item = Blocks[index];
    if ((item.Flags & kUifBlockZero) == 0) {
        if (!Reserve(&stored_, item.StoredLength) ||
            UifReadStored(Source(), item, stored_.Data()) != UifStatus::Ok)
            return false;
    }
    // content holds the buffer of the block before, reused when large enough:
    // expansion writes every byte of the content.
    const std::uint32_t capacity = UifBlockBufferBytes(item, SectorSize);
    if (!Reserve(content, capacity))
        return false;
    std::uint32_t length = 0;
    // The capacity passed is what this block needs, since a reused buffer may be larger than that.
    return UifExpandBlock(item, SectorSize, &stream_, Key(), stored_.Data(), content->Data(),
                          capacity, &length) == UifStatus::Ok;
}

std::uint32_t OrvikUIFFile::BlockCount() const {
    return static_cast<std::uint32_t>(Blocks.Count());
}

SortedBlockExtent OrvikUIFFile::BlockExtent(std::uint32_t index) const {
    return {Blocks[index].FirstSector, Blocks[index].SectorCount};
}

// Asks the read-ahead first. If that holds another block, Take drops it and the block is expanded
// here. Two blocks in order start it again: when 5 is requested after 4, 5 is expanded here and
// the workers begin at 6.
bool OrvikUIFFile::ProduceBlock(std::uint32_t index, _bufferPtr<char>* content) {
    bool ok = true;
    if (readAhead_ != nullptr && readAhead_->Take(index, content, &ok))
        return ok;
    // Two blocks in a row: the reader is moving front to back.
    const bool frontToBack = LastProducedBlock() >= 0 && index == LastProducedBlock() + 1;
    if (!ExpandInline(index, content))
        return false;
    const unsigned threads = readAheadThreads_ == 0 ? UifHardwareThreads() : readAheadThreads_;
    if (frontToBack && threads > 1 && index + 1 < Blocks.Count()) {
        if (readAhead_ == nullptr)
            readAhead_.reset(new (std::nothrow) UifReadAhead(this, threads));
        // The requested block is already in content, so a read-ahead that cannot start costs speed
        // and not the result.
        if (readAhead_ != nullptr && !readAhead_->Begin(index + 1))
            readAhead_.reset();
    }
    return true;
}

void OrvikUIFFile::Close() {
    // Goes first because its destructor waits for running jobs. If it stayed, Take could hand a
    // block of this image to a reader of the next one.
    readAhead_.reset();
    OrvikFile::Close();
    StopBlocks();
    Blocks.Clear();
    stored_.Release();
    Flags = 0;
    // A password lasts until the file is closed; the next image needs it set again.
    PasswordSet = 0;
    Schedule = DesSchedule{};
    if (streamReady_) {
        inflateEnd(&stream_);
        streamReady_ = false;
    }
}

// ---------------------------------------------------------------------------

bool UifSetPassword(OrvikUIFFile* file, const char* password) {
    // To be called on a closed file before opening, or from the password handler: opening over an
    // open file closes it first, which clears the password.
    if (file == nullptr)
        return false;
    std::uint8_t key[kDesKeySize];
    DesKeyFromPassword(password, key);
    DesSetupKey(key, &file->Schedule);
    // Tells AskPassword that Schedule holds a key to try; whether it is the right one shows when
    // the image is opened.
    file->PasswordSet = 1;
    return true;
}

// The results are those AskPassword expects from its handler: 0 to go on, anything else to give
// up. Events other than a password request get 0.
int UifAnswerPasswordRequest(OrvikFile* file, std::uint32_t event, std::uint32_t attempt,
                             UifPasswordQuestion question, void* context) {
    if (event != PasswordRequest)
        return 0;
    auto* uif = dynamic_cast<OrvikUIFFile*>(file);
    if (uif == nullptr)
        return 1;
    std::optional<std::string> answer = question(context, attempt);
    if (!answer)
        return 1;
    (void)UifSetPassword(uif, answer->c_str());
    std::fill(answer->begin(), answer->end(), '\0');
    return 0;
}

namespace {

// Reads the trailer of an open file; false when it is not a UIF file.
bool ReadTrailerOf(OrvikRAWFile* raw, std::uint64_t* size, UIF_TRAILER* trailer) {
    // The size must be filled in before it is compared, and a file no longer than the trailer is
    // refused before the subtraction below could wrap.
    if (raw == nullptr || !RawFileSize(raw, size) || *size <= kUifTrailerSize)
        return false;
    if (RawReadAt(raw, *size - kUifTrailerSize, trailer, kUifTrailerSize) != kUifTrailerSize)
        return false;
    return UifCheckTrailerBytes(trailer, *size) == UifStatus::Ok;
}

// Opens the file at path and reads its trailer; null when it is not a UIF file.
std::unique_ptr<OrvikRAWFile> OpenWithTrailer(const char* path, std::uint64_t* size,
                                              UIF_TRAILER* trailer) {
    std::unique_ptr<OrvikRAWFile> raw(path != nullptr ? NewRAWFile(path, "rb") : nullptr);
    if (!ReadTrailerOf(raw.get(), size, trailer))
        raw.reset();
    return raw;
}

} // namespace

// Looks at the trailer alone, not at the digest or the block table. imageType may be null and is
// written only on success.
bool UifCheckTrailer(const char* path, std::int32_t* imageType) {
    std::uint64_t size = 0;
    UIF_TRAILER trailer;
    if (!OpenWithTrailer(path, &size, &trailer))
        return false;
    if (imageType != nullptr)
        *imageType = trailer.ImageType;
    return true;
}

bool UifVerify(const char* path, UifProgress progress, void* context) {
    std::uint64_t size = 0;
    UIF_TRAILER trailer;
    std::unique_ptr<OrvikRAWFile> raw = OpenWithTrailer(path, &size, &trailer);
    if (!raw)
        return false;
    // The digest covers all bytes before the trailer, which itself stores the digest. There is at
    // least one such byte, as OpenWithTrailer refuses shorter files.
    const std::uint64_t total = size - kUifTrailerSize;
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kVerifyPiece]);
    if (!piece || raw->Seek(0, kSeekStart) != 0)
        return false;
    // progress is told 0 before the first piece and the running count after each one. When it
    // returns false, the check stops and gives the same result as a mismatch.
    if (progress != nullptr && !progress(context, total, 0))
        return false;
    Md5State md5;
    Md5Begin(&md5);
    for (std::uint64_t done = 0; done < total;) {
        // The smaller value is chosen in 64 bits before the cast, so a large remainder is not cut
        // off. A total of 150000 bytes is read as 65536, 65536 and 18928.
        const auto want =
            static_cast<std::uint32_t>(total - done < kVerifyPiece ? total - done : kVerifyPiece);
        if (raw->Read(piece.get(), 1, want) != want)
            return false;
        // A full piece is exactly 1024 MD5 blocks of 64 bytes. Only the last piece can be shorter,
        // and it goes through Md5Add.
        if (want == kVerifyPiece)
            Md5AddBlocks(&md5, piece.get(), want);
        else
            Md5Add(&md5, piece.get(), want);
        done += want;
        if (progress != nullptr && !progress(context, total, done))
            return false;
    }
    std::uint8_t digest[kMd5DigestSize];
    Md5End(&md5, digest);
    return std::memcmp(digest, trailer.Digest, sizeof digest) == 0;
}

namespace {

// Reads a record's stored part (after `head` fixed bytes) and expands it into
// `expanded` bytes at out + at.
bool DecodeRecordPart(const UifSource& source, const UifRecord& record, std::uint32_t head,
                      bool compressed, std::uint32_t expanded, const DesSchedule* key, char* out) {
    // Relies on TakeRecord having checked that the record is at least head bytes long; otherwise
    // the subtraction would wrap.
    const std::uint32_t storedLength = record.Length - head;
    // Refuses a length the stored bytes cannot yield: 100 uncompressed bytes must be declared as
    // exactly 100, and compressed ones may not exceed UifInflateBound.
    if (compressed ? expanded > UifInflateBound(storedLength) : expanded != storedLength)
        return false;
    _bufferPtr<char> stored;
    if (!stored.Allocate(storedLength))
        return false;
    if (storedLength != 0 && source.ReadAt(source.Context, record.PayloadOffset + head,
                                           stored.Data(), storedLength) != storedLength)
        return false;
    z_stream stream{};
    if (compressed && inflateInit(&stream) != Z_OK)
        return false;
    const UifStatus status = UifDecodeStored(compressed ? &stream : nullptr, key, stored.Data(),
                                             storedLength, compressed, out, expanded);
    if (compressed)
        inflateEnd(&stream);
    return status == UifStatus::Ok;
}

// A "blms" or "blss" record: the fixed fields, then the stored part
// expanded; a descriptor's result starts with its 4-byte kind, and its stored
// part is not read when its expanded length is 0.
bool TakeRecord(const UifSource& source, const UifRecord& record, const DesSchedule* key,
                _bufferPtr<char>* out) {
    static_assert(offsetof(UIF_DESCRIPTOR_HEADER, ExpandedLength) ==
                      offsetof(UIF_LAYOUT_HEADER, ExpandedLength),
                  "the layout's fixed fields are the first of the descriptor's");
    const bool descriptor = record.Tag == kUifTagDescriptor;
    const std::uint32_t headBytes =
        descriptor ? sizeof(UIF_DESCRIPTOR_HEADER) : sizeof(UIF_LAYOUT_HEADER);
    const std::uint32_t limit = descriptor ? kUifMaxDescriptorBytes : kUifMaxLayoutBytes;
    UIF_DESCRIPTOR_HEADER head{};
    if (record.Length < headBytes ||
        source.ReadAt(source.Context, record.PayloadOffset, &head, headBytes) != headBytes)
        return false;
    // Checked before the allocation, because this length comes straight from the file.
    if (head.ExpandedLength > limit)
        return false;
    // A descriptor with an expanded length of 0 therefore gives a result holding the kind alone.
    const std::size_t prefix = descriptor ? sizeof head.Kind : 0;
    _bufferPtr<char> result;
    if (!result.Allocate(prefix + head.ExpandedLength))
        return false;
    if (descriptor)
        std::memcpy(result.Data(), &head.Kind, sizeof head.Kind);
    if ((!descriptor || head.ExpandedLength != 0) &&
        !DecodeRecordPart(source, record, headBytes, head.Compressed != 0, head.ExpandedLength, key,
                          result.Data() + prefix))
        return false;
    *out = result;
    return true;
}

} // namespace

// The walk goes on after a match, so out ends up with the last matching record. TakeRecord writes
// out only on success: if a later match fails, the walk stops, out still holds the earlier record
// and the result is true.
bool UifFindRecord(OrvikUIFFile* file, const char* tag, _bufferPtr<char>* out) {
    if (file == nullptr || tag == nullptr || out == nullptr || !file->IsOpen() ||
        std::strlen(tag) != 4)
        return false;
    std::uint32_t wanted = 0;
    std::memcpy(&wanted, tag, sizeof wanted);
    if (wanted != kUifTagLayout && wanted != kUifTagDescriptor)
        return false;
    const UifSource source = SourceOf(file->RawFile);
    std::uint64_t size = 0;
    UIF_TRAILER trailer;
    UifGeometry geometry;
    // The geometry was a local of OpenRaw and is not kept in the object, so the trailer is read
    // again.
    if (!RawFileSize(file->RawFile, &size) ||
        UifReadTrailer(source, size, &trailer, &geometry) != UifStatus::Ok)
        return false;
    const DesSchedule* key = (trailer.Flags & kUifFlagEnciphered) != 0 ? &file->Schedule : nullptr;
    bool taken = false;
    std::uint64_t cursor = geometry.RecordAreaStart;
    UifRecord record;
    while (UifNextRecord(source, geometry, &cursor, &record) == UifWalk::Record) {
        if (record.Tag != wanted)
            continue;
        if (!TakeRecord(source, record, key, out))
            break;
        taken = true;
    }
    return taken;
}
