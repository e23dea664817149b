// Images of 2048-byte sectors. The data area is found by searching the first
// 1 MiB for the file system's first volume descriptor (logical sector 16), so
// files with a header in front or without their system area open too.
#pragma once

#include <cstdint>

#include "OrvikFile.h"

class OrvikISOFile : public OrvikFile {
public:
    OrvikISOFile() = default;
    ~OrvikISOFile() override;

    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t length) override;
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t length) override;
    [[nodiscard]] int Seek(std::int64_t offset, int origin) override;
    std::uint64_t Tell() override;
    void Close() override;
    // Starts an ordinary image: 32768 zero bytes that the caller's first
    // 32768 stream bytes overwrite.
    [[nodiscard]] bool Create(const char* path) override;

    // File offset of the first accepted volume descriptor, i.e. of logical
    // sector 16; kSystemAreaSize for an ordinary image.
    std::uint32_t DataOffset = static_cast<std::uint32_t>(kSystemAreaSize);
    std::uint32_t SectorSize = kUserDataSize;
    // The stream position while the data area is shifted.
    std::uint64_t Position = 0;

private:
    bool IsShifted() const { return DataOffset != kSystemAreaSize; }
};
