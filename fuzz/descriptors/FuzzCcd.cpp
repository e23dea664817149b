// libFuzzer target: the CCD reader on any text beside an .img file of 100,000 sectors, and
// the mount request of what it accepts.
#include "descriptors/CcdReader.h"
#include "disccore/CdAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kVcdMaxCcdSize)
        return 0;
    VcdDiscDescription disc;
    if (VcdParseCcd("/fuzz/disc.ccd", reinterpret_cast<const char*>(data), size,
                    100000ull * kCdRawSectorSize, disc))
        VcdFreeMountRequest(VcdBuildLayoutRequest(disc));
    return 0;
}
