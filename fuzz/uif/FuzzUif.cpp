// libFuzzer target: OrvikUIFFile on any bytes held in memory (trailer, check
// record, block table, blocks, layout and descriptor records), with and
// without a password, then reads front to back and at jumps, and both
// records. The first input byte steers the run; the rest is the file.
//   bit 0: the password handler offers "wrong", then "fuzz"
//   bit 1: two threads expand blocks ahead of the reads
//   bits 2-4: piece size of the reads (512 bytes to 64 KiB)
//   bit 5: open the file as a layout image instead (OrvikUIFImageFile: its stored
//          disc layout over the expanded stream) and read its stream and raw sectors
#include <cstdint>
#include <cstring>
#include <vector>

#include "OrvikRAWImage.h"
#include "OrvikUIFFile.h"
#include "OrvikUIFImageFile.h"

#include <memory>

namespace {

// Most bytes one input may read from the expanded image.
constexpr std::uint64_t kReadBudget = 1u << 20;

// The file as an OrvikRAWFile over the fuzzer's bytes.
class MemoryRawFile final : public OrvikRAWFile {
public:
    MemoryRawFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Open(const char*, const char*) override { return false; }
    void Close() override {}
    int Seek(std::int64_t offset, int origin) override {
        std::int64_t base = origin == kSeekStart     ? 0
                            : origin == kSeekCurrent ? static_cast<std::int64_t>(position_)
                            : origin == kSeekEnd     ? static_cast<std::int64_t>(size_)
                                                     : -1;
        if (base < 0 || (offset < 0 && -offset > base) || offset > INT64_MAX - base)
            return 1;
        position_ = static_cast<std::uint64_t>(base + offset);
        return 0;
    }
    std::uint32_t Read(void* buffer, std::uint32_t itemSize, std::uint32_t itemCount) override {
        const std::uint64_t want = std::uint64_t{itemSize} * itemCount;
        if (position_ >= size_)
            return 0;
        const std::uint64_t n = want < size_ - position_ ? want : size_ - position_;
        std::memcpy(buffer, data_ + position_, n);
        position_ += n;
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t Write(const void*, std::uint32_t, std::uint32_t) override { return 0; }
    std::uint64_t Tell() override { return position_; }
    bool IsOpen() override { return true; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint64_t position_ = 0;
};

int OfferPasswords(OrvikFile* file, std::uint32_t event, std::uint32_t attempt, void*) {
    if (event != PasswordRequest || attempt > 1)
        return 1;
    UifSetPassword(static_cast<OrvikUIFFile*>(file), attempt == 0 ? "wrong" : "fuzz");
    return 0;
}

// The file as a layout image: its stream, then a few raw sectors of every field
// selection the layout describes.
void ReadAsLayoutImage(std::unique_ptr<OrvikUIFFile> uif, std::uint32_t piece) {
    OrvikUIFImageFile image;
    if (!image.OpenUif(std::move(uif)))
        return;
    std::vector<std::uint8_t> buffer(piece < 2448 * 4 ? 2448 * 4 : piece);
    std::uint64_t budget = kReadBudget;
    for (std::uint32_t n; budget >= piece && (n = image.Read(buffer.data(), piece)) > 0;)
        budget -= n;
    if (image.LayoutImage != nullptr) {
        // Whole raw sectors of any type, then user data of data sectors, at a few places.
        for (const std::uint32_t sector : {0u, 16u, 150u, 0xFFFFFFF0u}) {
            std::uint32_t done = 0;
            (void)image.LayoutImage->ReadSectors(sector, 4, buffer.data(),
                                                 static_cast<std::uint32_t>(buffer.size()),
                                                 TVX_SECTOR_ANY, TVX_CD_ALL_FIELDS, &done);
            (void)image.LayoutImage->ReadSectors(sector, 4, buffer.data(),
                                                 static_cast<std::uint32_t>(buffer.size()),
                                                 TVX_SECTOR_ANY, TVX_CD_USER_DATA, &done);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    if ((control & 0x20) != 0) {
        std::unique_ptr<OrvikUIFFile> uif(new OrvikUIFFile);
        if ((control & 1) != 0)
            uif->EventHandler = OfferPasswords;
        if (uif->OpenRaw(new MemoryRawFile(data + 1, size - 1)))
            ReadAsLayoutImage(std::move(uif), 512u << ((control >> 2) & 7));
        return 0;
    }
    OrvikUIFFile file;
    file.SetReadAheadThreads((control & 2) != 0 ? 2 : 1);
    if ((control & 1) != 0)
        file.EventHandler = OfferPasswords;
    if (!file.OpenRaw(new MemoryRawFile(data + 1, size - 1)))
        return 0;

    const std::uint32_t piece = 512u << ((control >> 2) & 7);
    std::vector<std::uint8_t> buffer(piece);
    std::uint64_t budget = kReadBudget;
    // Front to back, then a few jumps around the end and the middle.
    for (std::uint32_t n; budget >= piece && (n = file.Read(buffer.data(), piece)) > 0;)
        budget -= n;
    for (const std::int64_t at : {std::int64_t{-1}, std::int64_t(file.Size / 2),
                                  std::int64_t(file.Size) - 3000, std::int64_t{0}}) {
        if (file.Seek(at, kSeekStart) == 0)
            (void)file.Read(buffer.data(), piece);
    }
    (void)file.Seek(-2048, kSeekEnd);
    (void)file.Read(buffer.data(), piece);
    _bufferPtr<char> record;
    (void)UifFindRecord(&file, "blms", &record);
    (void)UifFindRecord(&file, "blss", &record);
    return 0;
}
