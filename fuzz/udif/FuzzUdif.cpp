// libFuzzer target: OrvikUDIFFile on any file held in memory (trailer, resource fork or
// property list, partition table, chunks), reading from the start of every chunk of what
// it accepts, and the HFS test on the same bytes.
#include "MemoryFile.h"

#include "OrvikUDIFFile.h"

#include <vector>

namespace {

// Chunks read from, and bytes read at each: reading one byte of a chunk expands it whole.
constexpr std::size_t kChunksRead = 16;
constexpr std::uint32_t kReadLength = 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        fuzz_descriptors::MemoryFile hfs(data, size);
        (void)OrvikHfsTestFile(hfs);
    }
    OrvikUDIFFile image;
    if (!image.OpenRaw(new fuzz_descriptors::MemoryFile(data, size)))
        return 0;
    static std::vector<std::uint8_t> buffer(kReadLength);
    for (std::size_t i = 0; i < image.Blocks.Count() && i < kChunksRead; ++i) {
        const std::uint64_t at = std::uint64_t{image.Blocks[i].FirstSector} * 512;
        if (image.Seek(static_cast<std::int64_t>(at), kSeekStart) == 0)
            (void)image.Read(buffer.data(), kReadLength);
    }
    (void)image.Seek(-1, kSeekEnd);
    (void)image.Read(buffer.data(), 1);
    return 0;
}
