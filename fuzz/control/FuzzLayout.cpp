// libFuzzer target: OpenLayout on any bytes (the layout's own length cut to the input, as
// the mount request guarantees), then every reply of an opened layout reader.
#include "FuzzCommon.h"

#include "readers/ReaderKinds.h"

#include "disccore/TvxControl.h"

#include <cstring>
#include <vector>

using namespace fuzz_control;

namespace {

void Exercise(PTVX_IMAGE_READER r) {
    static std::uint8_t buffer[3 * 2448 + 600];
    ULONG sectors = 0, bytes = 0, length = 0;
    std::uint8_t cap[8];
    (void)r->ReadCapacity(r, cap, sizeof(cap));
    (void)r->ReadDiscInfo(r, buffer, 34, &length);
    for (ULONG format : {0u, 1u, 2u, 5u})
        for (ULONG start : {0u, 1u, 2u, 0xAAu})
            for (BOOLEAN msf : {FALSE, TRUE})
                (void)r->ReadToc(r, msf, start, format, buffer, sizeof(buffer), &length);
    for (ULONG type : {0u, 1u, 2u})
        for (ULONG value : {0u, 1u, 2u, 150u})
            (void)r->ReadTrackInfo(r, type, value, buffer, 34, &length);
    for (ULONG type = 0; type <= 5; type++)
        for (ULONG flags : {0xF8u, 0x10u, 0x18u, 0x78u, 0x12u, 0xFCu})
            for (ULONG lba : {0u, 1u, 5u})
                (void)r->ReadCd(r, type, flags, lba, 3, buffer, sizeof(buffer), &sectors, &bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > 0x10000 || !PathsStayInside(data, size))
        return 0;
    (void)TheDriver(); // the kernel layer: pool and file access
    std::vector<std::uint8_t> layout(data, data + size);
    std::uint32_t length;
    std::memcpy(&length, layout.data(), 4);
    if (length > size) {
        length = static_cast<std::uint32_t>(size);
        std::memcpy(layout.data(), &length, 4);
    }
    PTVX_IMAGE_READER r = OpenLayoutImage(reinterpret_cast<const TVX_DISC_LAYOUT*>(layout.data()));
    if (!r)
        return 0;
    Exercise(r);
    DestroyReader(r);
    return 0;
}
