// OrvikUIFFile: a UIF image presented as the read-only stream of the image it
// was made from, and the small operations the tools and the mount command
// use around UIF files.
//
// The stream is that of every block container (OrvikBlockStream.h): the last
// expanded block is kept, a block that cannot be read or expanded ends a Read
// early, Seek clamps, Write writes nothing. Beyond it:
// - Reading front to back lets worker threads expand the next blocks ahead;
//   any other move falls back to the one-block cache.
// - An enciphered image asks its EventHandler for the password (event
//   PasswordRequest, attempt 0, 1, 2) unless UifSetPassword gave one before
//   Open; the handler calls UifSetPassword and answers 0, or nonzero to give
//   up. Close forgets the password.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Array.h"
#include "BufferPtr.h"
#include "disccore/Des.h"
#include "OrvikBlockStream.h"
#include "UifConvert.h"
#include "disccore/UifFormat.h"

class UifReadAhead;

class OrvikUIFFile : public OrvikBlockStream {
public:
    OrvikUIFFile();
    ~OrvikUIFFile() override;

    // Opens for reading; mode must be "rb" (the file is never written).
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    void Close() override;

    // Opens the image in an already open raw file, which the object takes
    // over (and frees, also when the open fails).
    [[nodiscard]] bool OpenRaw(OrvikRAWFile* raw);
    // Why the last Open failed (UifStatus::Ok after a successful one).
    UifStatus LastStatus() const { return status_; }
    // Threads that expand blocks ahead of reads front to back: 1 for none,
    // 0 for the machine's hardware threads (the default).
    void SetReadAheadThreads(unsigned threads);

    // The block table, sorted by first sector.
    _Array<ISO_COMPRESS_BLOCK_ITEM> Blocks{85};
    std::uint64_t FileSize = 0;
    std::uint64_t RecordAreaOffset = 0;
    std::uint32_t SectorCount = 0;
    std::uint32_t SectorSize = 0;
    std::uint32_t Flags = 0;
    // 1 when Schedule holds a key to try.
    std::uint8_t PasswordSet = 0;
    DesSchedule Schedule{};

protected:
    [[nodiscard]] std::uint32_t BlockCount() const override;
    [[nodiscard]] SortedBlockExtent BlockExtent(std::uint32_t index) const override;
    [[nodiscard]] bool ProduceBlock(std::uint32_t index, _bufferPtr<char>* content) override;

private:
    friend class UifReadAhead;
    UifSource Source();
    bool Fail(UifStatus status);
    UifStatus AskPassword(const UIF_TRAILER& trailer, const UifGeometry& geometry);
    UifStatus LoadTable(const UifGeometry& geometry);
    bool ExpandInline(std::uint32_t index, _bufferPtr<char>* content);
    const DesSchedule* Key() const;

    UifStatus status_ = UifStatus::Ok;
    z_stream stream_{};
    bool streamReady_ = false;
    _bufferPtr<char> stored_; // stored bytes of the block being expanded here
    unsigned readAheadThreads_ = 0;
    std::unique_ptr<UifReadAhead> readAhead_;
};

// Installs the key of a password (its first 32 bytes count) for the next
// attempt of Open. Called by the PasswordRequest handler before it answers 0.
bool UifSetPassword(OrvikUIFFile* file, const char* password);

// The password of an enciphered image, as a caller gives it: the password to try at this
// attempt (0, 1, 2), or none to give up.
using UifPasswordQuestion = std::optional<std::string> (*)(void* context,
                                                           std::uint32_t attempt);

// What every EventHandler that gives an image its password does: on PasswordRequest it
// asks question(context, attempt), gives the answer to the image with UifSetPassword and
// answers 0; it answers 1 without an answer or when file is not a UIF image, and 0 for any
// other event. The answer is wiped afterwards.
int UifAnswerPasswordRequest(OrvikFile* file, std::uint32_t event, std::uint32_t attempt,
                             UifPasswordQuestion question, void* context);

// Applies the trailer check to the file at path; gives the image type (8 or
// 9) when imageType is not null.
[[nodiscard]] bool UifCheckTrailer(const char* path, std::int32_t* imageType);

// The trailer check, then the MD5 digest of the file's bytes before the
// trailer compared with the stored one. Progress (may be null) sees the bytes
// to digest and those done; true only when the digests are equal and
// Progress never answered false.
[[nodiscard]] bool UifVerify(const char* path, UifProgress progress, void* context);

// Fetches a record of an open image: "blms" gives the expanded disc layout;
// "blss" gives the 4-byte descriptor kind followed by the expanded data. A
// later record of the tag replaces an earlier one. False when none was taken.
[[nodiscard]] bool UifFindRecord(OrvikUIFFile* file, const char* tag, _bufferPtr<char>* out);
