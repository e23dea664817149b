// A raw file over bytes in memory, for the descriptor fuzz targets: the readers see the
// fuzzer's input through the same stream contract as a file on disk.
#pragma once

#include "OrvikRAWFile.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz_descriptors {

class MemoryFile : public OrvikRAWFile {
public:
    MemoryFile(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    bool Open(const char*, const char*) override { return false; }
    void Close() override {}
    bool IsOpen() override { return true; }
    int Seek(std::int64_t offset, int origin) override {
        std::int64_t base = origin == kSeekStart     ? 0
                            : origin == kSeekCurrent ? static_cast<std::int64_t>(position_)
                            : origin == kSeekEnd     ? static_cast<std::int64_t>(size_)
                                                     : -1;
        if (base < 0 || offset < -base)
            return 1;
        position_ = static_cast<std::uint64_t>(base + offset);
        return 0;
    }
    std::uint32_t Read(void* buffer, std::uint32_t itemSize, std::uint32_t itemCount) override {
        const std::uint64_t want = std::uint64_t{itemSize} * itemCount;
        if (want == 0 || want > UINT32_MAX || position_ >= size_)
            return 0;
        const std::uint64_t n = want < size_ - position_ ? want : size_ - position_;
        std::memcpy(buffer, bytes_ + position_, n);
        position_ += n;
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t Write(const void*, std::uint32_t, std::uint32_t) override { return 0; }
    std::uint64_t Tell() override { return position_; }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
    std::uint64_t position_ = 0;
};

} // namespace fuzz_descriptors
