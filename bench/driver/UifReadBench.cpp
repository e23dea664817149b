// Timed program: sequential READ(10) of 32 sectors (64 KiB) through ExecuteScsiRequest
// over a mounted UIF image, against zlib's uncompress of the same blocks (their stored
// bytes already in memory), measured in the same run. The expansion is the limit; the
// driver's reading of the file, its lookup and its copies should add little: target at
// least 0.85x the uncompress throughput. A miss is reported, not failed.
#include "BenchDrive.h"
#include "core/Core.h"
#include "readers/ReaderKinds.h"
#include "readers/UifReader.h"
#include "scsi/ScsiOutcome.h"
#include "kernel/KernelHost.h"

#include "OrvikFile.h"
#include "UifConvert.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using orvik::bench::ScsiReadPass;
using orvik::bench::Seconds;

// 96 MiB is 49152 sectors of 2048 bytes, which divides into 1536 reads of kSectorsPerRead with no
// short read at the end.
constexpr std::uint64_t kImageBytes = 96ull << 20;
constexpr ULONG kSectorsPerRead = 32;
constexpr int kRounds = 5;

// Text-like data with short runs of random bytes, so that blocks expand at a rate typical
// of disc content rather than of zeros.
struct Source {
    std::vector<std::uint8_t> image;
};

// Answers UifConvert's callbacks from the Source behind context. The length goes out as eight
// bytes through data. A read copies straight from the vector with no range check, so Offset plus
// Length must stay within the length reported. Other events get false.
bool Provide(void* context, std::int32_t event, void* data, std::uint32_t) {
    auto* s = static_cast<Source*>(context);
    if (event == kUifEventLength) {
        const std::uint64_t n = s->image.size();
        std::memcpy(data, &n, sizeof n);
        return true;
    }
    if (event == kUifEventRead) {
        auto* r = static_cast<UIF_PROVIDER_READ*>(data);
        std::memcpy(r->Buffer, s->image.data() + r->Offset, r->Length);
        return true;
    }
    return false;
}

// The fixed seed gives the same image on each run, so results can be compared. One draw in 64 adds
// 256 random bytes and the rest add a word of about 7 bytes, which makes roughly 37% of the image
// random.
std::vector<std::uint8_t> MakeImage() {
    static const char* const kWords[] = {"volume ", "sector ", "directory ", "record ",
                                         "extent ", "file\n",  "table ",     "index "};
    std::mt19937 g(7);
    std::vector<std::uint8_t> b;
    b.reserve(kImageBytes);
    while (b.size() < kImageBytes) {
        if (g() % 64 == 0) {
            for (int i = 0; i < 256; ++i)
                b.push_back(static_cast<std::uint8_t>(g()));
        } else {
            const char* w = kWords[g() % 8];
            b.insert(b.end(), w, w + std::strlen(w));
        }
    }
    // The last append can overshoot by up to 255 bytes; cutting back keeps the image a whole
    // number of sectors.
    b.resize(kImageBytes);
    return b;
}

// One block as it lies in the file. When deflated is false, bytes holds plain data that is copied
// instead of expanded.
struct StoredBlock {
    std::vector<std::uint8_t> bytes;
    uLongf expanded;
    bool deflated;
};

// Needs out to be at least as large as the largest expanded block. It clears *ok on a failure but
// never sets it, so the caller starts it as true and one flag can gather the results of many
// passes.
double UncompressPass(const std::vector<StoredBlock>& blocks, std::vector<std::uint8_t>& out,
                      bool* ok) {
    auto start = std::chrono::steady_clock::now();
    for (const StoredBlock& b : blocks) {
        // uncompress takes the room available in n and returns the length produced there, so n is
        // set afresh for each block.
        uLongf n = static_cast<uLongf>(out.size());
        if (!b.deflated) {
            std::memcpy(out.data(), b.bytes.data(), b.bytes.size());
            continue;
        }
        if (uncompress(out.data(), &n, b.bytes.data(), b.bytes.size()) != Z_OK ||
            n != b.expanded)
            *ok = false;
    }
    return Seconds(start);
}

} // namespace

int main() {
    const char* tmp = getenv("TMPDIR");
    std::string dir =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/tvxuifbench." + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/state");
    const std::string image = dir + "/image.uif";
    {
        // This scope ends the lives of the 96 MiB source and the target file object before the
        // image is mounted and timed.
        Source source{MakeImage()};
        ISO_COMPRESS_REQUEST request;
        UifInitRequest(&request);
        request.Provider = Provide;
        request.ProviderContext = &source;
        OrvikFile target;
        if (!target.Create(image.c_str()) ||
            !UifConvert(nullptr, &target, &request, UifConvertOptions{})) {
            std::fprintf(stderr, "cannot write %s\n", image.c_str());
            return 2;
        }
    }
    orvik::kernel::KernelHost host;
    DRIVER_OBJECT driver;
    if (!orvik::bench::StartBenchDriver(host, dir + "/state", &driver))
        return 2;
    static TVX_DRIVE_EXTENSION drive;
    PTVX_IMAGE_READER reader = orvik::bench::MountBenchImage(&drive, image, TvxReaderUif);
    if (!reader)
        return 2;

    // The same blocks, stored bytes read beforehand, for the reference.
    const TVX_UIF_STATE& uif = ((PTVX_UIF_READER)reader)->Uif;
    // uif refers to the reader's own block table, so it must not be used after DestroyReader.
    std::vector<StoredBlock> blocks;
    int fd = open(image.c_str(), O_RDONLY);
    std::uint64_t storedTotal = 0;
    for (ULONG i = 0; i < uif.BlockCount; ++i) {
        const ISO_COMPRESS_BLOCK_ITEM& item = uif.Blocks[i];
        // Zero blocks cost the reference nothing, though the SCSI pass still covers their sectors.
        if (item.Flags & kUifBlockZero)
            continue;
        StoredBlock b{std::vector<std::uint8_t>(item.StoredLength),
                      static_cast<uLongf>(item.SectorCount * uif.UifSectorSize),
                      (item.Flags & kUifBlockDeflated) != 0};
        // A short read ends the run, and so does a failed open, because pread on descriptor -1
        // returns -1.
        if (pread(fd, b.bytes.data(), b.bytes.size(), static_cast<off_t>(item.Offset)) !=
            static_cast<ssize_t>(b.bytes.size()))
            return 2;
        storedTotal += item.StoredLength;
        blocks.push_back(std::move(b));
    }
    close(fd);
    std::vector<std::uint8_t> out(uif.CachedCapacity ? uif.CachedCapacity : 1 << 20);
    // Room is made before the clock starts, so no allocation falls inside a timed pass. A block of
    // 65536 expanded bytes asks for at least 67584.
    for (const StoredBlock& b : blocks)
        out.resize(std::max<std::size_t>(out.size(), b.expanded + 2048));

    const ULONG sectors = static_cast<ULONG>(kImageBytes / 2048);
    std::vector<std::uint8_t> buffer(kSectorsPerRead * 2048);
    bool ok = true;
    ScsiReadPass(&drive, sectors, buffer, &ok); // page cache warm
    double bestScsi = 1e9, bestZlib = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        // Both sides run in every round, so a slow spell of the machine can touch both, and the
        // minimum drops rounds that were disturbed.
        bestZlib = std::min(bestZlib, UncompressPass(blocks, out, &ok));
        bestScsi = std::min(bestScsi, ScsiReadPass(&drive, sectors, buffer, &ok));
    }
    const double mb = kImageBytes / (1024.0 * 1024.0);
    // Both times cover the same 96 MiB, so dividing seconds gives the throughput ratio. With 0.40
    // s for zlib and 0.50 s for SCSI, 192 against 240 MiB/s is 0.80, printed as MISSED.
    const double ratio = bestZlib / bestScsi;
    std::printf("UIF image: %.0f MiB in %u blocks, %.0f MiB stored\n", mb, uif.BlockCount,
                storedTotal / (1024.0 * 1024.0));
    std::printf("READ(10) x32 over the UIF reader: %.0f MiB/s; uncompress of the same blocks: "
                "%.0f MiB/s; ratio %.2f (target >= 0.85) %s\n",
                mb / bestScsi, mb / bestZlib, ratio, ratio >= 0.85 ? "MET" : "MISSED");

    // The drive lets go of the reader before it is destroyed, so it never holds a dangling
    // pointer. The driver is unloaded while the host is still running.
    drive.Reader = nullptr;
    DestroyReader(reader);
    TvxUnload(&driver);
    host.Stop();
    std::filesystem::remove_all(dir);
    // Checked after the clean-up, so a failed run leaves no directory behind. The ratio has no
    // effect on the exit code.
    if (!ok) {
        std::fprintf(stderr, "a read or an expansion failed during the run\n");
        return 1;
    }
    return 0;
}
