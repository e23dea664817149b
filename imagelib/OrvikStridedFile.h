// The single-track sector images: a stream of 2048-byte logical sectors whose user data
// lies in the file from DataOffset on, one sector every Stride bytes. The first 16 sectors
// (the system area) read as zeros and what is written there is dropped, unless the stream
// is the file itself (StreamIsFile). This class owns the open skeleton, the position, the
// bounce buffer and Read/Write/Seek/Tell; a derived class says only where its data lies
// (Locate), how long its stream is when that differs from whole sectors (StreamLength),
// and how a written file is finished (Finish).
#pragma once

#include <cstddef>
#include <cstdint>

#include "OrvikFile.h"
#include "disccore/CdAddress.h"

class OrvikStridedFile : public OrvikFile {
public:
    OrvikStridedFile() = default;
    ~OrvikStridedFile() override;

    // Opens the raw file, locates the data and sets Size to the stream length.
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t length) override;
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t length) override;
    [[nodiscard]] int Seek(std::int64_t offset, int origin) override;
    std::uint64_t Tell() override;
    // Finishes a written file (Finish), then closes. A derived class with a Finish calls
    // Close from its own destructor, while it is still whole.
    void Close() override;

    // File offset of logical sector 16's user data; 64 bits wide, as the search may cover
    // files larger than 4 GiB.
    std::uint64_t DataOffset = 0;
    std::uint32_t SectorSize = kCdUserDataSize;
    // Distance from one sector's user data to the next.
    std::uint32_t Stride = kCdUserDataSize;
    // The stream position.
    std::uint64_t Position = 0;
    // Set by every Write; makes Close finish the file.
    std::uint8_t Dirty = 0;

protected:
    // Finds where the data of the open RawFile lies: sets DataOffset and Stride. False
    // refuses the file.
    [[nodiscard]] virtual bool Locate() = 0;
    // The stream length for a file of fileSize bytes: the system area and every sector
    // whose user data lies wholly in the file.
    [[nodiscard]] virtual std::uint64_t StreamLength(std::uint64_t fileSize) const;
    // Completes a written file before it closes (padding, sector codes); nothing here.
    virtual void Finish() {}
    // True while the stream is the file itself, system area included (an ordinary ISO).
    [[nodiscard]] virtual bool StreamIsFile() const { return false; }
    // The location fields of a closed image.
    virtual void ForgetLocation();

private:
    // Lets one file read bring several sectors; allocated on first use, and only when
    // sectors do not lie back to back.
    std::uint8_t* Bounce = nullptr;
};
