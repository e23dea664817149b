#include "UifTestSupport.h"

#include <cstring>
#include <memory>
#include <random>

#include <zlib.h>

#include "disccore/Md5sum.h"

ISO_COMPRESS_REQUEST DefaultRequest(const char* password) {
    ISO_COMPRESS_REQUEST request;
    UifInitRequest(&request);
    if (password != nullptr) {
        request.Flags |= kUifFlagEnciphered;
        std::strncpy(request.Password, password, sizeof request.Password - 1);
    }
    return request;
}

std::int32_t ConvertFile(const std::string& sourcePath, const std::string& targetPath,
                         ISO_COMPRESS_REQUEST request, unsigned threads) {
    OrvikFile source;
    OrvikFile target;
    if (!source.Open(sourcePath.c_str(), "rb")) {
        ADD_FAILURE() << "cannot open " << sourcePath;
        return -1;
    }
    if (!target.Create(targetPath.c_str())) {
        ADD_FAILURE() << "cannot create " << targetPath;
        return -1;
    }
    UifConvertOptions options;
    options.Threads = threads;
    const bool ok = UifConvert(&source, &target, &request, options);
    EXPECT_EQ(ok, request.Result == kUifResultOk);
    return request.Result;
}

int ScriptedPassword(OrvikFile* file, std::uint32_t event, std::uint32_t attempt, void*) {
    auto* script = static_cast<PasswordScript*>(file->EventContext);
    if (event != PasswordRequest)
        return 0;
    script->attempts.push_back(attempt);
    if (script->attempts.size() > script->answers.size())
        return 1;
    if (script->setPassword)
        UifSetPassword(static_cast<OrvikUIFFile*>(file),
                       script->answers[script->attempts.size() - 1].c_str());
    return 0;
}

Bytes ExpandUif(const std::string& path, const char* password, unsigned threads,
                std::uint32_t piece) {
    OrvikUIFFile file;
    file.SetReadAheadThreads(threads);
    if (password != nullptr)
        UifSetPassword(&file, password);
    if (!file.Open(path.c_str(), "rb")) {
        ADD_FAILURE() << "cannot open " << path << ": " << UifStatusText(file.LastStatus());
        return {};
    }
    Bytes out;
    out.reserve(file.Size);
    Bytes buffer(piece);
    for (;;) {
        const std::uint32_t n = file.Read(buffer.data(), piece);
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        if (n < piece)
            break;
    }
    EXPECT_EQ(out.size(), file.Size) << path;
    return out;
}

UIF_TRAILER TrailerOf(const Bytes& file) {
    UIF_TRAILER trailer{};
    if (file.size() >= sizeof trailer)
        std::memcpy(&trailer, file.data() + file.size() - sizeof trailer, sizeof trailer);
    return trailer;
}

void PutTrailer(Bytes& file, const UIF_TRAILER& trailer) {
    std::memcpy(file.data() + file.size() - sizeof trailer, &trailer, sizeof trailer);
}

void FixDigest(Bytes& file) {
    UIF_TRAILER trailer = TrailerOf(file);
    Md5State md5;
    Md5Begin(&md5);
    Md5Add(&md5, file.data(), file.size() - sizeof trailer);
    Md5End(&md5, trailer.Digest);
    PutTrailer(file, trailer);
}

std::vector<RecordAt> RecordsOf(const Bytes& file) {
    std::vector<RecordAt> records;
    const UIF_TRAILER trailer = TrailerOf(file);
    std::uint64_t at = file.size() - trailer.TailLength;
    while (at + 8 <= file.size() - sizeof trailer) {
        RecordAt r{std::string(reinterpret_cast<const char*>(&file[at]), 4), at, 0};
        std::memcpy(&r.length, &file[at + 4], 4);
        records.push_back(r);
        at += 8 + std::uint64_t{r.length};
    }
    return records;
}

Bytes AssembleUif(const Bytes& data, const std::vector<RecordSpec>& records,
                  std::uint32_t sectorCount, std::uint32_t sectorSize,
                  std::uint32_t lastSectorLength, std::uint32_t flags, std::uint16_t imageType) {
    Bytes file = data;
    for (const RecordSpec& r : records) {
        const std::uint32_t length = static_cast<std::uint32_t>(r.payload.size());
        file.insert(file.end(), r.tag.begin(), r.tag.begin() + 4);
        file.insert(file.end(), reinterpret_cast<const std::uint8_t*>(&length),
                    reinterpret_cast<const std::uint8_t*>(&length) + 4);
        file.insert(file.end(), r.payload.begin(), r.payload.end());
    }
    UIF_TRAILER trailer;
    UifBuildTrailer(&trailer, imageType, flags, sectorCount, sectorSize, lastSectorLength,
                    data.size());
    trailer.TailLength = static_cast<std::uint32_t>(file.size() - data.size() + sizeof trailer);
    file.resize(file.size() + sizeof trailer);
    PutTrailer(file, trailer);
    FixDigest(file);
    return file;
}

Bytes RawTablePayload(const std::vector<ISO_COMPRESS_BLOCK_ITEM>& items) {
    const UIF_TABLE_HEADER header{0, static_cast<std::uint32_t>(items.size())};
    Bytes payload(sizeof header + items.size() * sizeof(ISO_COMPRESS_BLOCK_ITEM));
    std::memcpy(payload.data(), &header, sizeof header);
    if (!items.empty())
        std::memcpy(payload.data() + sizeof header, items.data(),
                    items.size() * sizeof(ISO_COMPRESS_BLOCK_ITEM));
    return payload;
}

Bytes Deflate(const Bytes& bytes, int level) {
    uLongf length = compressBound(bytes.size());
    Bytes out(length);
    EXPECT_EQ(compress2(out.data(), &length, bytes.data(), bytes.size(), level), Z_OK);
    out.resize(length);
    return out;
}

Bytes RandomBytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(length);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(random());
    return out;
}

Bytes TextBytes(std::size_t length, std::uint32_t seed) {
    static const char* const kWords[] = {"sector ", "image ", "block ", "table ",
                                         "layout ", "track ", "disc ",  "\n"};
    std::mt19937 random(seed);
    Bytes out;
    out.reserve(length);
    while (out.size() < length) {
        const char* word = kWords[random() % 8];
        out.insert(out.end(), word, word + std::strlen(word));
    }
    out.resize(length);
    return out;
}

Bytes BytesOf(const _bufferPtr<char>& buffer, std::size_t from) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.Data());
    return from >= buffer.Size() ? Bytes{} : Bytes(bytes + from, bytes + buffer.Size());
}

namespace {

std::uint32_t ReadMemory(void* context, std::uint64_t offset, void* buffer, std::uint32_t length) {
    const auto* bytes = static_cast<const Bytes*>(context);
    if (offset >= bytes->size())
        return 0;
    const std::uint64_t n = std::min<std::uint64_t>(length, bytes->size() - offset);
    std::memcpy(buffer, bytes->data() + offset, n);
    return static_cast<std::uint32_t>(n);
}

} // namespace

UifSource MemorySource(const Bytes& bytes) {
    return UifSource{const_cast<Bytes*>(&bytes), ReadMemory};
}
