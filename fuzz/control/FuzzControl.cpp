// libFuzzer target: device-control requests to the bus device, as any process holding a
// handle to "\\.\tvxbus" may send them. Input: byte 0 picks the request, bytes 1-2 the
// output length, byte 3 bit 0 a 32-bit caller; the rest is the input buffer.
#include "FuzzCommon.h"

#include "disccore/TvxControl.h"

#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace {

using namespace fuzz_control;

constexpr ULONG kCodes[] = {
    IOCTL_TVX_LIST_DRIVES,
    IOCTL_TVX_SET_DRIVE_COUNT,
    IOCTL_TVX_QUERY_DRIVE,
    IOCTL_TVX_MOUNT,
    IOCTL_TVX_UNMOUNT,
    IOCTL_TVX_SET_DRIVE_LETTER,
    IOCTL_SCSI_GET_INQUIRY_DATA,
    IOCTL_SCSI_GET_CAPABILITIES,
    IOCTL_SCSI_RESCAN_BUS,
    IOCTL_SCSI_PASS_THROUGH,
    IOCTL_SCSI_PASS_THROUGH_DIRECT,
    IOCTL_STORAGE_QUERY_PROPERTY,
};
constexpr std::size_t kHeader = 4;
constexpr std::size_t kCallerBufferSize = 0x20000;

// The caller's buffer of a direct pass-through: the kernel layer trusts the address a
// caller gives (the platform would probe it), so the harness points it at real memory,
// below 4 GiB so that a 32-bit caller can name it too.
std::uint8_t* CallerBuffer() {
    static std::uint8_t* buffer = [] {
        void* p = mmap(nullptr, kCallerBufferSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }();
    return buffer;
}

void PointDirectBufferAtCallerMemory(std::vector<std::uint8_t>& in, bool caller32) {
    std::uint8_t* buffer = CallerBuffer();
    if (!buffer)
        return;
    std::size_t lengthAt = 12;
    if (in.size() < lengthAt + 4)
        return;
    std::uint32_t length;
    std::memcpy(&length, in.data() + lengthAt, 4);
    if (length > kCallerBufferSize) {
        length = kCallerBufferSize;
        std::memcpy(in.data() + lengthAt, &length, 4);
    }
    if (caller32 && in.size() >= 24) {
        std::uint32_t address =
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
        std::memcpy(in.data() + 20, &address, 4);
    } else if (!caller32 && in.size() >= 32) {
        std::memcpy(in.data() + 24, &buffer, 8);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader || size > 0x10000 || !PathsStayInside(data, size))
        return 0;
    tvx_test::TestBus& d = TheDriver();
    ULONG code = kCodes[data[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];
    ULONG outputLength = (data[1] | (data[2] << 8)) & 0x1FFF;
    bool caller32 = data[3] & 1;
    std::vector<std::uint8_t> in(data + kHeader, data + size);
    if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT)
        PointDirectBufferAtCallerMemory(in, caller32);
    orvik::kernel::RequestOptions options;
    options.caller32 = caller32;
    (void)d.host.DeviceControl(d.handle, code, in.empty() ? nullptr : in.data(),
                               static_cast<ULONG>(in.size()), outputLength, options);
    d.host.WaitForPnpIdle();
    tvx_test::DeleteRemovedDrives(d);
    return 0;
}
