// libFuzzer target: the open path of the descriptor images as conversion reads them. The
// first byte picks the input's kind; the rest is an NRG file (its own data file), a CCD
// text or an MDS descriptor (both over a data file of 8 MiB of zeros), or a raw layout of
// 120-byte entries over the input's bytes. What opens is
// read: its stream, and raw sectors with the field selection of the second byte.
#include "MemoryFile.h"

#include "OrvikImageFile.h"
#include "OrvikLayout.h"
#include "OrvikRAWImage.h"
#include "descriptors/CcdReader.h"
#include "descriptors/MdsReader.h"
#include "descriptors/NrgReader.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

using fuzz_descriptors::MemoryFile;

constexpr std::uint32_t kStreamRead = 64 * 2048;
constexpr std::uint32_t kRawSectorsRead = 24;

// The data file of the CCD and MDS inputs.
constexpr std::size_t kDataFileSize = 8u << 20;
const std::uint8_t* ZeroData() {
    static const std::vector<std::uint8_t> zeros(kDataFileSize, 0);
    return zeros.data();
}

std::vector<std::uint8_t>& Buffer() {
    static std::vector<std::uint8_t> buffer(kStreamRead);
    return buffer;
}

// Reads the start and end of a raw image, and some sectors with the chosen fields.
void ReadRaw(OrvikRAWImage& raw, std::uint8_t fields, std::uint8_t type) {
    std::vector<std::uint8_t>& b = Buffer();
    (void)raw.Read(b.data(), 1, kStreamRead);
    (void)raw.Seek(-5000, kSeekEnd);
    (void)raw.Read(b.data(), 1, 5000);
    std::uint32_t done = 0;
    (void)raw.ReadSectors(0, kRawSectorsRead, b.data(), kStreamRead, type % 6, fields, &done);
}

void ReadImage(OrvikImageFile& image, std::uint8_t fields) {
    std::vector<std::uint8_t>& b = Buffer();
    (void)image.Read(b.data(), kStreamRead);
    (void)image.Seek(-4096, kSeekEnd);
    (void)image.Read(b.data(), 4096);
    std::uint32_t length = image.LayoutSize();
    std::vector<std::uint8_t> layout(length + 4);
    std::memcpy(layout.data(), &length, 4);
    (void)image.GetLayout(layout.data());
    if (image.LayoutImage != nullptr)
        ReadRaw(*image.LayoutImage, fields, 0);
}

// The description's layout over the input, handed to an image.
void OpenDescribed(const VcdDiscDescription& disc, const std::uint8_t* data, std::size_t size,
                   std::uint8_t fields) {
    _bufferPtr<std::uint8_t> layout;
    auto* file = new MemoryFile(data, size);
    if (!OrvikLayoutOfDiscWithFile(disc, file, &layout)) {
        delete file;
        return;
    }
    OrvikImageFile image;
    if (image.SetLayout(layout.Data()))
        ReadImage(image, fields);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::uint8_t kind = data[0] % 4;
    const std::uint8_t fields = data[1];
    data += 2;
    size -= 2;
    std::unique_ptr<VcdDiscDescription> disc(new VcdDiscDescription);
    switch (kind) {
    case 0: {
        MemoryFile file(data, size);
        if (VcdParseNrg("/fuzz/disc.nrg", file, size, *disc, VcdReading::Conversion))
            OpenDescribed(*disc, data, size, fields);
        break;
    }
    case 1:
        if (VcdParseCcd("/fuzz/disc.ccd", reinterpret_cast<const char*>(data), size,
                        kDataFileSize, *disc, VcdReading::Conversion))
            OpenDescribed(*disc, ZeroData(), kDataFileSize, fields);
        break;
    case 2: {
        MemoryFile file(ZeroData(), kDataFileSize);
        if (VcdParseMds("/fuzz/disc.mds", data, size, *disc, VcdReading::Conversion) &&
            VcdDescribeMdsTracks(*disc, file, kDataFileSize))
            OpenDescribed(*disc, ZeroData(), kDataFileSize, fields);
        break;
    }
    default: {
        // A layout as it comes: only the data file is ours.
        std::vector<std::uint8_t> layout(data, data + size);
        if (layout.size() < kOrvikLayoutHeaderSize)
            return 0;
        auto* file = new MemoryFile(data, size);
        ORVIK_DISC_LAYOUT head;
        std::memcpy(&head, layout.data(), sizeof head);
        head.DataNameOffset = 0;
        head.DataFile = file;
        std::memcpy(layout.data(), &head, sizeof head);
        OrvikRAWImage raw;
        if (raw.Attach(layout.data(), layout.size()))
            ReadRaw(raw, fields, data[0]);
        break;
    }
    }
    return 0;
}
