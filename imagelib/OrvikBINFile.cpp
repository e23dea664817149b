#include "OrvikBINFile.h"

#include <new>

#include "SectorImage.h"
#include "disccore/CdSector.h"

namespace {

// Sectors read, finished and written back together by the finishing pass.
constexpr std::uint32_t kFinishBatchSectors = 32;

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
        CdFinishMode2Form1Sector(sector, lba, kCdForm1Subheader);
}

} // namespace

void BinSectorAddress(std::uint64_t index, std::uint8_t msf[3]) {
    CdBcdAddress(index + kCdLbaZeroFrames, msf);
}

OrvikBINFile::~OrvikBINFile() {
    Close(); // finishes a written image while the object is whole
}

bool OrvikBINFile::Locate() {
    std::uint64_t first = 0;
    if (!FindFirstDescriptor(RawFile, kCdRawSectorSize, 0, first))
        return false;
    DataOffset = first;
    Stride = kCdRawSectorSize;
    return true;
}

bool OrvikBINFile::Create(const char* path) {
    Close();
    RawFile = NewRAWFile(path, "wb");
    if (RawFile == nullptr)
        return false;
    if (!WriteZeros(RawFile, 16 * std::uint64_t{kCdRawSectorSize}) ||
        RawFile->Seek(0, kSeekStart) != 0) {
        OrvikFile::Close();
        return false;
    }
    Size = 0;
    Position = 0;
    DataOffset = kBinMode2Form1DataOffset;
    Stride = kCdRawSectorSize;
    Dirty = 1;
    return true;
}

void OrvikBINFile::Finish() {
    if (!PadRawFile(RawFile, kCdRawSectorSize))
        return;
    if (DataOffset != kBinMode2Form1DataOffset && DataOffset != kBinMode1DataOffset)
        return;
    const std::uint8_t mode = DataOffset == kBinMode1DataOffset ? 1 : 2;
    const std::uint64_t sectors = RawFileSize(RawFile) / kCdRawSectorSize;
    constexpr std::size_t kBatchBytes = std::size_t{kFinishBatchSectors} * kCdRawSectorSize;
    auto* batch = new (std::nothrow) std::uint8_t[kBatchBytes];
    if (batch == nullptr)
        return;
    for (std::uint64_t first = 0; first < sectors; first += kFinishBatchSectors) {
        std::uint64_t count = sectors - first;
        if (count > kFinishBatchSectors)
            count = kFinishBatchSectors;
        const auto bytes = static_cast<std::uint32_t>(count * kCdRawSectorSize);
        const auto offset = static_cast<std::int64_t>(first * kCdRawSectorSize);
        if (RawFile->Seek(offset, kSeekStart) != 0 || RawFile->Read(batch, 1, bytes) != bytes)
            break;
        for (std::uint64_t i = 0; i < count; ++i)
            FinishRawSector(batch + i * kCdRawSectorSize, first + i, mode);
        if (RawFile->Seek(offset, kSeekStart) != 0 || RawFile->Write(batch, 1, bytes) != bytes)
            break;
    }
    delete[] batch;
}
