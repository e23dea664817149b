// Timed program: the driver's read paths against plain pread() of the same file,
// measured in the same run.
//   1. READ(10) of 32 sectors at a time through ExecuteScsiRequest over a 700 MB ISO,
//      against pread() of 64 KiB pieces; target: at least 0.7x the pread throughput.
//   2. READ CD of whole raw sectors with EDC/ECC built from the 2048-byte image;
//      target: at least 100,000 sectors/s.
// A miss is reported, not failed: the exit code is 0 unless the setup fails.
#include "BenchDrive.h"
#include "core/Core.h"
#include "readers/ReaderKinds.h"
#include "scsi/ScsiOutcome.h"
#include "kernel/KernelHost.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using orvik::bench::ScsiReadPass;
using orvik::bench::Seconds;

// 358400 sectors, a multiple of the 32 read per command, so a pass is 11200 full commands and none
// runs past the end. It is also exactly 700 of the 1 MiB chunks WriteImage writes.
constexpr std::uint64_t kImageSectors = 700ull * 1024 * 1024 / 2048; // 700 MiB
constexpr ULONG kSectorsPerRead = 32;
constexpr int kRounds = 3;

bool WriteImage(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::uint64_t at = 0; at < kImageSectors * 2048; at += chunk.size()) {
        // Every byte of a sector is its number modulo 251, so sector 300 is filled with 49.
        for (std::size_t i = 0; i < chunk.size(); i += 2048)
            std::memset(&chunk[i], static_cast<int>((at + i) / 2048 % 251), 2048);
        if (at == 0) {
            // Clears sectors 0 to 17, then puts an ISO 9660 primary volume descriptor header at
            // sector 16 (byte 32768) and the set terminator at sector 17 (byte 34816).
            std::memset(chunk.data(), 0, 32768 + 4096);
            // The literal is split because C, D and the digits are hex digits too: in one piece,
            // the \x escape would swallow them. The copy takes 7 bytes and leaves out the closing
            // null.
            const char pvd[] = "\x01"
                               "CD001"
                               "\x01";
            const char end[] = "\xff"
                               "CD001"
                               "\x01";
            std::memcpy(&chunk[32768], pvd, 7);
            std::memcpy(&chunk[34816], end, 7);
        }
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// Seconds for one sequential pass in pieces of the buffer's size; opening the file is not timed.
double PreadPass(const std::string& path, std::vector<std::uint8_t>& buffer) {
    int fd = open(path.c_str(), O_RDONLY);
    auto start = std::chrono::steady_clock::now();
    std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < kImageSectors * 2048; at += buffer.size()) {
        if (pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)) <= 0)
            break;
        sum += buffer[100];
    }
    double t = Seconds(start);
    close(fd);
    // Using the sum makes the bytes read count as needed; the empty line is only a side effect for
    // the compiler to respect.
    if (sum == 1)
        std::puts("");
    return t;
}

// Calls the reader directly, without a SCSI request. A 64 KiB buffer holds 27 raw sectors (63504
// bytes), so 100000 sectors take 3704 calls and end 8 sectors further on, well inside the image.
// ok is only ever cleared, so one failure marks the whole run.
double RawPass(PTVX_IMAGE_READER reader, ULONG sectors, bool* ok) {
    std::vector<std::uint8_t> buffer(0x10000);
    const ULONG perCall = 0x10000 / 2352;
    auto start = std::chrono::steady_clock::now();
    for (ULONG lba = 16; lba < 16 + sectors; lba += perCall) {
        ULONG got = 0, bytes = 0;
        if (reader->ReadCd(reader, TVX_SECTOR_MODE1, 0xF8, lba, perCall, buffer.data(),
                           static_cast<ULONG>(buffer.size()), &got, &bytes) != TvxReaderOk ||
            got != perCall)
            *ok = false;
    }
    return Seconds(start);
}

} // namespace

int main() {
    const char* tmp = getenv("TMPDIR");
    // The process id keeps runs at the same time apart; an empty TMPDIR counts as unset.
    std::string dir =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/tvxbench." + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/state");
    const std::string image = dir + "/700mb.iso";
    if (!WriteImage(image)) {
        std::fprintf(stderr, "cannot write %s\n", image.c_str());
        return 2;
    }
    orvik::kernel::KernelHost host;
    DRIVER_OBJECT driver;
    if (!orvik::bench::StartBenchDriver(host, dir + "/state", &driver))
        return 2;
    static TVX_DRIVE_EXTENSION drive;
    PTVX_IMAGE_READER reader = orvik::bench::MountBenchImage(&drive, image);
    if (!reader)
        return 2;

    // Its size sets the transfer of both passes, 64 KiB, so they are compared at equal request
    // sizes.
    std::vector<std::uint8_t> buffer(kSectorsPerRead * 2048);
    bool ok = true;
    PreadPass(image, buffer); // page cache warm for both
    double bestPread = 1e9, bestScsi = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        bestPread = std::min(bestPread, PreadPass(image, buffer));
        bestScsi = std::min(bestScsi, ScsiReadPass(&drive, kImageSectors, buffer, &ok));
    }
    const double mb = kImageSectors * 2048.0 / (1024 * 1024);
    // Both are times for the same bytes, so pread's goes on top: 0.35 s against 0.50 s gives 0.70
    // of its throughput.
    const double ratio = bestPread / bestScsi;
    std::printf("READ(10) x32 via ExecuteScsiRequest: %.0f MiB/s; pread 64 KiB: %.0f MiB/s; "
                "ratio %.2f (target >= 0.70) %s\n",
                mb / bestScsi, mb / bestPread, ratio, ratio >= 0.7 ? "MET" : "MISSED");

    const ULONG rawSectors = 100000;
    double bestRaw = 1e9;
    for (int round = 0; round < kRounds; ++round)
        bestRaw = std::min(bestRaw, RawPass(reader, rawSectors, &ok));
    const double rate = rawSectors / bestRaw;
    std::printf("READ CD raw with EDC/ECC: %.0f sectors/s (target >= 100000) %s\n", rate,
                rate >= 100000 ? "MET" : "MISSED");

    // The drive lets go of the reader before it is destroyed, so the unload that follows finds no
    // pointer to freed memory there.
    drive.Reader = nullptr;
    DestroyReader(reader);
    TvxUnload(&driver);
    host.Stop();
    std::filesystem::remove_all(dir);
    // Checked after the clean-up, so a failed run also removes its image. A failed read gives 1, a
    // failed set-up 2, and a missed target still 0.
    if (!ok) {
        std::fprintf(stderr, "a read failed during the run\n");
        return 1;
    }
    return 0;
}
