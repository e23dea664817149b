// libFuzzer target: the driver's UIF readers on any file. The first input byte steers the
// run, the rest is the file (the seeds of fuzz_uif_seeds have the same shape):
//   bit 0: the password "fuzz" is given before the open
//   bit 1: the password "wrong" is given instead
// The file goes through the probe that picks the kind, the open (trailer, check record,
// tables, stored layout), then reads of sectors, raw sectors and bytes at jumps, and the
// table of contents.
#include "FuzzCommon.h"

#include "readers/ReaderKinds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace fuzz_control;

namespace {

// The file lives in memory-backed storage: every run writes it anew.
const std::string& FilePath() {
    static const std::string path = "/dev/shm/tvxfuzz-uif-" + std::to_string(::getpid());
    return path;
}

bool WriteInput(const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(FilePath().c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

void Exercise(PTVX_IMAGE_READER r) {
    static std::uint8_t buffer[16 * 2352];
    ULONG sectors = 0, bytes = 0, length = 0;
    std::uint8_t cap[8];
    (void)r->ReadCapacity(r, cap, sizeof(cap));
    (void)r->ReadToc(r, FALSE, 0, 0, buffer, 804, &length);
    const ULONGLONG size = r->ImageSize > 0 ? (ULONGLONG)r->ImageSize : 0;
    const ULONGLONG jumps[] = {0, size / 2, size > 3000 ? size - 3000 : 0, 1ull << 33, 70000,
                               4096};
    for (ULONGLONG at : jumps)
        (void)r->ReadBytes(r, at, buffer, 9000, &length);
    for (ULONG lba : {0u, 1u, 16u, 300u})
        for (ULONG flags : {0x10u, 0xF8u})
            (void)r->ReadCd(r, 0, flags, lba, 4, buffer, sizeof(buffer), &sectors, &bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    (void)TheDriver(); // the kernel layer: pool and file access
    if (!WriteInput(data + 1, size - 1))
        return 0;
    PTVX_IMAGE_READER r = CreateReaderForFile(FilePath().c_str());
    if (!r)
        return 0;
    if (data[0] & 1)
        (void)SetReaderPassword(r, "fuzz");
    else if (data[0] & 2)
        (void)SetReaderPassword(r, "wrong");
    if (r->Open(r, FilePath().c_str()) == TvxReaderOk)
        Exercise(r);
    DestroyReader(r);
    return 0;
}
