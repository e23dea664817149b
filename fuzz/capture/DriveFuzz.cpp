// Plays a CD/DVD drive from the fuzzer's bytes: every SG_IO the pass-through layer sends
// to the drive is answered with the next reply of the input. Each input runs every
// command of the command set once, then the disc layout reader and the raw disc reader
// (open, reads at places the input picks, a write), so that any reply a drive can give
// reaches every parser.
//
// Input: replies one after another, each
//   byte     outcome: 0 good, 1 CHECK CONDITION with the 18 sense bytes that follow,
//            2 CHECK CONDITION without sense, 3 the ioctl fails, 4 host adapter error,
//            5 kernel driver error, 6 BUSY (taken modulo 7)
//   u16 LE   data bytes in the reply (cut to the transfer)
//   u16 LE   residual count to report, 0xFFFF: what the data leaves over
//   [18]     sense bytes (outcome 1)
//   [n]      the data bytes
// An input that runs out fails every further ioctl. Choices of the harness (track numbers,
// places to read) come from the input as well, between the replies.
#include "CdcCommands.h"
#include "DiscLayoutReader.h"
#include "OrvikRAWCD.h"
#include "disccore/CdAddress.h"
#include "passthrough/PassThrough.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <scsi/sg.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kSenseSize = 18;

struct Input {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;

    bool Take(void* out, std::size_t n) {
        if (size - at < n)
            return false;
        std::memcpy(out, data + at, n);
        at += n;
        return true;
    }
    template <typename T> T Value() {
        T v{};
        if (!Take(&v, sizeof(v)))
            at = size;
        return v;
    }
};

Input gInput;

int PlayDrive(int, unsigned long request, void* argument) {
    auto* h = static_cast<sg_io_hdr_t*>(argument);
    std::uint8_t outcome = 0;
    std::uint16_t length = 0;
    std::uint16_t residual = 0;
    if (request != SG_IO || !gInput.Take(&outcome, 1) || !gInput.Take(&length, 2) ||
        !gInput.Take(&residual, 2)) {
        errno = EIO;
        return -1;
    }
    outcome %= 7;
    std::uint8_t sense[kSenseSize] = {};
    if (outcome == 1 && !gInput.Take(sense, kSenseSize)) {
        errno = EIO;
        return -1;
    }
    std::size_t n = length;
    if (n > gInput.size - gInput.at)
        n = gInput.size - gInput.at;
    const std::size_t room = h->dxfer_direction == SG_DXFER_FROM_DEV ? h->dxfer_len : 0;
    if (n > room)
        n = room;
    if (n > 0)
        std::memcpy(h->dxferp, gInput.data + gInput.at, n);
    gInput.at += length < gInput.size - gInput.at ? length : gInput.size - gInput.at;
    h->status = 0;
    h->host_status = 0;
    h->driver_status = 0;
    h->sb_len_wr = 0;
    h->resid = residual == 0xFFFF ? static_cast<int>(h->dxfer_len - n) : residual;
    switch (outcome) {
    case 1: {
        h->status = 2;
        const std::size_t s = h->mx_sb_len < kSenseSize ? h->mx_sb_len : kSenseSize;
        if (s > 0)
            std::memcpy(h->sbp, sense, s);
        h->sb_len_wr = static_cast<unsigned char>(s);
        break;
    }
    case 2:
        h->status = 2;
        break;
    case 3:
        errno = ENODEV;
        return -1;
    case 4:
        h->host_status = 0x01;
        break;
    case 5:
        h->driver_status = 0x04;
        break;
    case 6:
        h->status = 0x08;
        break;
    default:
        break;
    }
    return 0;
}

// The layer started once over one played drive: a plain file standing for /dev/sr0, in a
// folder of this user's that every run reuses (libFuzzer ends without running exit
// handlers, so nothing made here could be removed at the end). The drive stays acquired:
// listing it anew for each input would also ask the service for 24 drive letters, which
// costs more than the rest of the input.
_CDC_HANDLE1* StartLayer() {
    static _CDC_HANDLE1* const handle = [] {
        const std::string dir = "/tmp/orvik-drivefuzz-" + std::to_string(::getuid());
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            std::abort();
        std::ofstream(dir + "/sr0").put('\0');
        ::setenv("ORVIKDISC_HOME", (dir + "/no-service").c_str(), 1);
        orvik::passthrough::SetIoctlForTests(PlayDrive);
        orvik::passthrough::SetDeviceFoldersForTests(dir.c_str(), (dir + "/none").c_str());
        cdcStartup();
        _Array<_CDC_CDROM_INFO> list;
        if (!cdcCopyDeviceList(list) || list.Count() != 1)
            std::abort();
        return list[0].Handle;
    }();
    return handle;
}

void CommandSet(_CDC_HANDLE1* dev) {
    std::uint8_t buffer[kCdcInquirySize];
    (void)cdcInquiry(dev, buffer);
    std::uint8_t ready = 0;
    (void)cdcTestUnitReady(dev, ready);
    std::uint32_t last = 0, blockSize = 0;
    (void)cdcReadCapacity(dev, last, blockSize);
    _CDC_DISC_INFO disc;
    (void)cdcReadDiscInfo(dev, disc);
    std::uint8_t first = gInput.Value<std::uint8_t>();
    std::uint8_t lastTrack = 0;
    _Array<_CDC_TOC_DESC> toc(kCdcTocGrowStep);
    (void)cdcReadToc(dev, first, lastTrack, toc);
    _bufferPtr<unsigned char> sessions = cdcReadTocSessions(dev, 1);
    _bufferPtr<unsigned char> full = cdcReadFullToc(dev, 1);
    std::uint8_t raw[64];
    (void)cdcReadTocRaw(dev, gInput.Value<std::uint8_t>(), 1, raw, sizeof(raw));
    _CDC_TRACK_INFO track;
    (void)cdcReadTrackInfo(dev, 1, 1, track);
    (void)cdcReadTrackInfoRaw(dev, 1, 1, raw, sizeof(raw));
    (void)cdcHasFeature(dev, gInput.Value<std::uint16_t>());
    (void)cdcCanReadCD(dev);
    _Array<_CDC_DEVICE_PROFILE> profiles;
    std::uint16_t current = 0;
    (void)cdcGetProfiles(dev, profiles, current);
    std::vector<std::uint8_t> sectors(2 * kCdRawSectorSize);
    (void)cdcRead10(dev, 16, 2, sectors.data(), static_cast<std::uint32_t>(sectors.size()));
    (void)cdcReadCD(dev, 16, 2, sectors.data(), static_cast<std::uint32_t>(sectors.size()));
    std::uint8_t mode = 0;
    (void)cdcReadHeader(dev, 16, mode);
    _CDC_WRITE_SPEED speed;
    (void)cdcGetWriteSpeed(dev, speed);
    (void)cdcSetStreaming(dev, _CDC_STREAMING{});
    (void)cdcWrite10(dev, 16, 1, sectors.data(), kCdUserDataSize);
}

void RawReader(_CDC_HANDLE1* dev) {
    OrvikRAWCD reader;
    // A small transfer makes reads and writes take several commands.
    const std::uint32_t transfer = gInput.Value<std::uint8_t>() % 4 == 0 ? 5000 : 65536;
    if (!reader.OpenDevice(dev, transfer))
        return;
    std::vector<std::uint8_t> buffer(3 * kCdRawSectorSize + 100);
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t sectors = reader.Size / kCdRawSectorSize + 1;
        const std::uint64_t sector = gInput.Value<std::uint32_t>() % sectors;
        const std::uint64_t offset = gInput.Value<std::uint16_t>() % kCdRawSectorSize;
        const auto at = static_cast<std::int64_t>(sector * kCdRawSectorSize + offset);
        if (reader.Seek(at, kSeekStart) != 0)
            continue;
        const std::uint32_t length = gInput.Value<std::uint16_t>() % buffer.size();
        (void)reader.Read(buffer.data(), 1, length);
    }
    const std::uint32_t blocks = gInput.Value<std::uint8_t>() % 8;
    std::vector<std::uint8_t> data(std::size_t(blocks) * kCdUserDataSize + 1);
    const std::uint32_t address = gInput.Value<std::uint32_t>();
    (void)reader.WriteSectors(address, blocks, data.data(), true);
    reader.Close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    _CDC_HANDLE1* dev = StartLayer();
    gInput = Input{data, size, 0};
    CommandSet(dev);
    DriveLayout layout;
    (void)ReadDriveLayout(dev, &layout);
    RawReader(dev);
    return 0;
}
