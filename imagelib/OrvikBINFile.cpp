#include "OrvikBINFile.h"

#include <new>

#include "SectorImage.h"
#include "cdsector/CdSector.h"

namespace {

// Sectors read, finished and written back together by the finishing pass,
// and moved by one read of the stream.
constexpr std::uint32_t kFinishBatchSectors = 32;
constexpr std::uint32_t kBounceSectors = 64;
constexpr std::size_t kBounceSize = std::size_t{kBounceSectors} * kBinSectorStride;

// Subheader of a form 1 data sector: file 0, channel 0, submode data (0x08),
// coding 0 (stored twice by the sector finisher).
constexpr std::uint8_t kForm1Subheader[4] = {0x00, 0x00, 0x08, 0x00};
// Sector addresses repeat every 100 minutes (two BCD digits), so the index is
// reduced to that cycle before it is handed over as a 32-bit address.
constexpr std::uint64_t kAddressCycleFrames = 100 * 60 * 75;

// Completes one raw sector whose user data is in place (mode 1 at byte 16,
// mode 2 form 1 at byte 24).
void FinishRawSector(std::uint8_t* sector, std::uint64_t index, std::uint8_t mode) {
    const auto lba = static_cast<std::uint32_t>(index % kAddressCycleFrames);
    if (mode == 1)
        CdFinishMode1Sector(sector, lba);
    else
        CdFinishMode2Form1Sector(sector, lba, kForm1Subheader);
}

} // namespace

void BinSectorAddress(std::uint64_t index, std::uint8_t msf[3]) {
    const std::uint64_t frames = index + 150;
    msf[0] = ToBcd(static_cast<unsigned>((frames / 4500) % 100));
    msf[1] = ToBcd(static_cast<unsigned>((frames / 75) % 60));
    msf[2] = ToBcd(static_cast<unsigned>(frames % 75));
}

OrvikBINFile::~OrvikBINFile() {
    OrvikBINFile::Close();
    delete[] Bounce;
}

bool OrvikBINFile::Open(const char* path, const char* mode) {
    Close();
    RawFile = NewRAWFile(path, mode);
    if (RawFile == nullptr)
        return false;
    std::uint64_t first = 0;
    if (!FindFirstDescriptor(RawFile, kBinSectorStride, 0, first)) {
        Close();
        return false;
    }
    DataOffset = first;
    Position = 0;
    if (Seek(0, kSeekEnd) != 0) {
        Close();
        return false;
    }
    Size = Tell();
    if (Seek(0, kSeekStart) != 0) {
        Close();
        return false;
    }
    return true;
}

std::uint32_t OrvikBINFile::Read(void* buffer, std::uint32_t length) {
    if (RawFile == nullptr)
        return 0;
    if (Bounce == nullptr)
        Bounce = new (std::nothrow) std::uint8_t[kBounceSize];
    return ReadStrided(RawFile, {DataOffset, kBinSectorStride}, Position, buffer, length, Bounce,
                       Bounce == nullptr ? 0 : kBounceSize);
}

std::uint32_t OrvikBINFile::Write(const void* buffer, std::uint32_t length) {
    if (RawFile == nullptr)
        return 0;
    Dirty = 1;
    return WriteStrided(RawFile, {DataOffset, kBinSectorStride}, Position, buffer, length);
}

int OrvikBINFile::Seek(std::int64_t offset, int origin) {
    if (RawFile == nullptr)
        return 1;
    const StridedSectors layout{DataOffset, kBinSectorStride};
    return SeekStream(Position, offset, origin, StridedStreamLength(layout, RawFileSize(RawFile)));
}

std::uint64_t OrvikBINFile::Tell() {
    return RawFile == nullptr ? 0 : Position;
}

void OrvikBINFile::Close() {
    if (RawFile != nullptr && Dirty) {
        if (PadRawFile(RawFile, kBinSectorStride) &&
            (DataOffset == kBinMode2Form1DataOffset || DataOffset == kBinMode1DataOffset))
            FinishSectors();
    }
    OrvikFile::Close();
    DataOffset = 0;
    Position = 0;
    Dirty = 0;
}

bool OrvikBINFile::Create(const char* path) {
    Close();
    RawFile = NewRAWFile(path, "wb");
    if (RawFile == nullptr)
        return false;
    if (!WriteZeros(RawFile, 16 * std::uint64_t{kBinSectorStride}) ||
        RawFile->Seek(0, kSeekStart) != 0) {
        OrvikFile::Close();
        return false;
    }
    Size = 0;
    Position = 0;
    DataOffset = kBinMode2Form1DataOffset;
    Dirty = 1;
    return true;
}

void OrvikBINFile::FinishSectors() {
    const std::uint8_t mode = DataOffset == kBinMode1DataOffset ? 1 : 2;
    const std::uint64_t sectors = RawFileSize(RawFile) / kBinSectorStride;
    constexpr std::size_t kBatchBytes = std::size_t{kFinishBatchSectors} * kBinSectorStride;
    auto* batch = new (std::nothrow) std::uint8_t[kBatchBytes];
    if (batch == nullptr)
        return;
    for (std::uint64_t first = 0; first < sectors; first += kFinishBatchSectors) {
        std::uint64_t count = sectors - first;
        if (count > kFinishBatchSectors)
            count = kFinishBatchSectors;
        const auto bytes = static_cast<std::uint32_t>(count * kBinSectorStride);
        const auto offset = static_cast<std::int64_t>(first * kBinSectorStride);
        if (RawFile->Seek(offset, kSeekStart) != 0 || RawFile->Read(batch, 1, bytes) != bytes)
            break;
        for (std::uint64_t i = 0; i < count; ++i)
            FinishRawSector(batch + i * kBinSectorStride, first + i, mode);
        if (RawFile->Seek(offset, kSeekStart) != 0 || RawFile->Write(batch, 1, bytes) != bytes)
            break;
    }
    delete[] batch;
}
