// Helpers of the UIF tests: conversions between real files, reading a UIF
// image back, taking a UIF file apart and putting hand-made ones together
// (with a correct digest unless a test wants it wrong).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImageTestSupport.h"
#include "OrvikUIFFile.h"
#include "UifConvert.h"
#include "disccore/UifFormat.h"

// A request with the defaults; protected with `password` when not null.
ISO_COMPRESS_REQUEST DefaultRequest(const char* password = nullptr);

// Converts the file at sourcePath (as a plain OrvikFile) into a new file at
// targetPath. Returns request.Result (0 on success).
std::int32_t ConvertFile(const std::string& sourcePath, const std::string& targetPath,
                         ISO_COMPRESS_REQUEST request, unsigned threads = 1);

// Opens a UIF image (with password when not null) and reads it front to back
// in pieces of `piece` bytes. ADD_FAILURE when it does not open.
Bytes ExpandUif(const std::string& path, const char* password = nullptr, unsigned threads = 1,
                std::uint32_t piece = 65536);

// Password handler for EventContext: answers with the texts in order (one
// per attempt) and gives up when they run out; notes every attempt.
struct PasswordScript {
    std::vector<std::string> answers;
    std::vector<std::uint32_t> attempts;
    bool setPassword = true; // false: answer 0 without giving a password
};
int ScriptedPassword(OrvikFile* file, std::uint32_t event, std::uint32_t attempt, void* data);

// The last 64 bytes, and writing them back.
UIF_TRAILER TrailerOf(const Bytes& file);
void PutTrailer(Bytes& file, const UIF_TRAILER& trailer);
// Recomputes the digest of a file whose bytes before the trailer changed.
void FixDigest(Bytes& file);

struct RecordAt {
    std::string tag;
    std::uint64_t offset; // of the record header
    std::uint32_t length; // of the payload
};
// The records from the record area start to the trailer.
std::vector<RecordAt> RecordsOf(const Bytes& file);

// Puts a UIF file together: the data area, then the records (tag, payload),
// then a trailer with the given fields whose record-area offset, tail length
// and digest are filled in to match.
struct RecordSpec {
    std::string tag;
    Bytes payload;
};
Bytes AssembleUif(const Bytes& data, const std::vector<RecordSpec>& records,
                  std::uint32_t sectorCount, std::uint32_t sectorSize,
                  std::uint32_t lastSectorLength = 0, std::uint32_t flags = 0,
                  std::uint16_t imageType = kUifImagePlain);
// A "blhr" payload holding the items as they are (not compressed).
Bytes RawTablePayload(const std::vector<ISO_COMPRESS_BLOCK_ITEM>& items);
// zlib's compress call on bytes.
Bytes Deflate(const Bytes& bytes, int level = -1);

// Bytes of a pseudo-random stream (does not compress).
Bytes RandomBytes(std::size_t length, std::uint32_t seed);
// Text-like bytes that compress well.
Bytes TextBytes(std::size_t length, std::uint32_t seed);

// The bytes of a buffer from `from` on.
Bytes BytesOf(const _bufferPtr<char>& buffer, std::size_t from = 0);

// A UifSource over bytes in memory.
UifSource MemorySource(const Bytes& bytes);
