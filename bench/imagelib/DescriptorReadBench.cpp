// Reading speed of the conversion readers, each beside a reference measured in the same run:
//
//   OrvikNRGImageFile on a 700 MB NRG of 2352-byte sectors, its 2048-byte stream read in
//   256 KiB pieces, beside read() of the .nrg file: target >= 0.5x
//   OrvikUDIFFile on a zlib DMG (256 MiB partition, 1 MiB chunks), its whole stream, beside
//   dmg2img expanding the same file: target >= 1.0x
//
// The files are made under $TMPDIR (or /tmp) and deleted at the end; best of 3 rounds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "disccore/CdSector.h"
#include "OrvikImageFile.h"
#include "OrvikUDIFFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPiece = 256 * 1024;
// Rounds down to 297619 sectors, or 699,999,888 bytes, so the file ends on a whole sector.
constexpr std::uint32_t kNrgSectors = 700u * 1000 * 1000 / 2352;
constexpr std::uint32_t kDmgSectors = 256u * 2048; // 256 MiB of 512-byte sectors
// 2048 sectors of 512 bytes make a 1 MiB chunk, and kDmgSectors must stay a multiple of this
// because MakeDmg writes full chunks throughout. Here that gives 256 chunks.
constexpr std::uint32_t kDmgChunkSectors = 2048;
constexpr int kRounds = 3;

// Appends the low `bytes` bytes of v, highest first; anything above them is dropped. PutBe(chain,
// 2352, 2) appends 09 30.
void PutBe(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Makes a single write() call and treats a short write as failure instead of resuming it.
bool WriteAll(int fd, const Bytes& b) {
    return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
}

// An NRG of one mode 1 track of raw sectors at LBA 0: the sectors, a cue chunk, a track
// chunk, "END!" and the footer.
bool MakeNrg(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    Bytes batch(512 * 2352);
    for (std::uint32_t first = 0; first < kNrgSectors && ok; first += 512) {
        // The last batch is shorter: after 581 full batches, 147 sectors remain.
        const std::uint32_t n = kNrgSectors - first < 512 ? kNrgSectors - first : 512;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint8_t* s = batch.data() + std::size_t{i} * 2352;
            // User data starts 16 bytes into a raw mode 1 sector, after sync and header. It is
            // filled with the words 0, 4, 8 and so on up to 2044, then the first word is replaced
            // by the LBA so that sectors differ.
            for (std::uint32_t b = 0; b < 2048; b += 4)
                std::memcpy(s + 16 + b, &b, 4);
            const std::uint32_t lba = first + i;
            std::memcpy(s + 16, &lba, 4);
            // Comes after the user data is final, since the check bytes of a mode 1 sector depend
            // on it.
            CdFinishMode1Sector(s, lba);
        }
        // WriteAll writes the whole vector, so it is cut to the sectors filled and then grown back
        // for the next round.
        batch.resize(std::size_t{n} * 2352);
        ok = WriteAll(fd, batch);
        batch.resize(512 * 2352);
    }
    // The chunks follow the sectors directly, so this is both the end of the track and the file
    // offset of the first chunk.
    const std::uint64_t data = std::uint64_t{kNrgSectors} * 2352;
    Bytes chain;
    auto cue = [&](std::uint8_t track, std::uint8_t index, std::uint32_t lba) {
        chain.insert(chain.end(), {0x41, track, index, 0});
        PutBe(chain, lba, 4);
    };
    chain.insert(chain.end(), {'C', 'U', 'E', 'X'});
    // The length counts the four cue entries below at 8 bytes each. Adding an entry means raising
    // it.
    PutBe(chain, 32, 4);
    // The cast keeps the two's complement form, so -150 is stored as FF FF FF 6A.
    cue(0, 0, static_cast<std::uint32_t>(-150));
    cue(1, 0, static_cast<std::uint32_t>(-150));
    cue(1, 1, 0);
    cue(0xAA, 1, kNrgSectors);
    chain.insert(chain.end(), {'D', 'A', 'O', 'X'});
    // 22 bytes of chunk header (20 zeros and the two track numbers) and 42 for the one track: 12 +
    // 2 + 4 + 3 * 8. The length must match what is appended, or a reader would look for the next
    // chunk in the wrong place.
    PutBe(chain, 22 + 42, 4);
    chain.resize(chain.size() + 20, 0);
    chain.insert(chain.end(), {1, 1});
    chain.resize(chain.size() + 12, 0);
    PutBe(chain, 2352, 2);
    chain.insert(chain.end(), {0, 0, 0, 0});
    PutBe(chain, 0, 8);
    PutBe(chain, 0, 8);
    PutBe(chain, data, 8);
    // The NER5 footer has to be the last 12 bytes of the file, because readers start from the end
    // and follow its offset back to the chunks.
    chain.insert(chain.end(), {'E', 'N', 'D', '!', 0, 0, 0, 0, 'N', 'E', 'R', '5'});
    PutBe(chain, data, 8);
    ok = ok && WriteAll(fd, chain);
    // close() stands first so that the descriptor is released even when a write has failed.
    return ::close(fd) == 0 && ok;
}

// Turns three bytes into four characters, counting absent bytes as zero and writing '=' in their
// place. The bytes "mis" become "bWlz"; the 10564-byte table leaves one byte over and so ends in
// "==".
std::string Base64(const Bytes& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = in[i] << 16;
        v |= i + 1 < in.size() ? in[i + 1] << 8 : 0;
        v |= i + 2 < in.size() ? in[i + 2] : 0;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? a[v & 63] : '=';
    }
    return out;
}

// A DMG of zlib chunks of text-like data, its table in the property list.
bool MakeDmg(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    Bytes chunks;
    // Appends one 40-byte table entry. The comment is copied as exactly four bytes and not as a C
    // string, so it may consist of zeros.
    auto chunk = [&](std::uint32_t type, const char* comment, std::uint64_t first,
                     std::uint64_t count, std::uint64_t offset, std::uint64_t length) {
        PutBe(chunks, type, 4);
        chunks.insert(chunks.end(), comment, comment + 4);
        PutBe(chunks, first, 8);
        PutBe(chunks, count, 8);
        PutBe(chunks, offset, 8);
        PutBe(chunks, length, 8);
    };
    chunk(0x7FFFFFFE, "+beg", 0, 0, 0, 0);
    Bytes plain(std::size_t{kDmgChunkSectors} * 512);
    // compressBound covers the worst case, so compress2 cannot run out of room.
    Bytes packed(compressBound(plain.size()));
    std::uint64_t offset = 0;
    bool ok = true;
    std::uint32_t x = 1;
    for (std::uint32_t first = 0; first < kDmgSectors && ok; first += kDmgChunkSectors) {
        for (std::size_t i = 0; i < plain.size(); ++i) {
            // x carries on from chunk to chunk, so their contents differ, while the fixed start
            // keeps the file the same on each run. The index comes from the upper bits because the
            // low bits of such a generator repeat quickly.
            x = x * 1103515245u + 12345u;
            plain[i] = static_cast<std::uint8_t>("abcdefgh "[(x >> 16) % 9]);
        }
        // compress2 reads the capacity from n and leaves the packed size there, so it is reset for
        // each chunk.
        uLongf n = packed.size();
        ok = compress2(packed.data(), &n, plain.data(), plain.size(), 6) == Z_OK &&
             ::write(fd, packed.data(), n) == static_cast<ssize_t>(n);
        chunk(0x80000005, "\0\0\0\0", first, kDmgChunkSectors, offset, n);
        offset += n;
    }
    // Both closing entries cover no sectors and sit at the end of the disc and of the packed data.
    chunk(0x7FFFFFFE, "+end", kDmgSectors, 0, offset, 0);
    chunk(0xFFFFFFFF, "\0\0\0\0", kDmgSectors, 0, offset, 0);
    Bytes table = {'m', 'i', 's', 'h'};
    PutBe(table, 1, 4);
    PutBe(table, 0, 8);
    PutBe(table, kDmgSectors, 8);
    table.resize(200, 0);
    // 256 data chunks plus the "+beg", "+end" and terminator entries make 259. The count lands at
    // byte 200, and the entries follow at 204.
    PutBe(table, static_cast<std::uint32_t>(kDmgSectors / kDmgChunkSectors + 3), 4);
    table.insert(table.end(), chunks.begin(), chunks.end());
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>resource-fork</key><dict><key>blkx</key><array><dict>"
        "<key>Attributes</key><string>0x0050</string><key>Data</key><data>" +
        Base64(table) + "</data><key>Name</key><string>bench</string></dict></array></dict>"
        "</dict></plist>\n";
    Bytes tail(xml.begin(), xml.end());
    Bytes koly = {'k', 'o', 'l', 'y'};
    PutBe(koly, 4, 4);
    PutBe(koly, 512, 4);
    PutBe(koly, 1, 4);
    PutBe(koly, 0, 8);
    PutBe(koly, 0, 8);
    PutBe(koly, offset, 8); // data fork length
    PutBe(koly, 0, 8);      // no resource fork
    PutBe(koly, 0, 8);
    koly.resize(216, 0);
    // The property list is written right after the packed chunks, so its offset equals the data
    // fork's length. The resize calls pad with zeros to bring the next fields to their fixed
    // places in the 512-byte trailer.
    PutBe(koly, offset, 8);
    PutBe(koly, xml.size(), 8);
    koly.resize(492, 0);
    PutBe(koly, kDmgSectors, 8);
    koly.resize(512, 0);
    // The trailer goes last because a UDIF reader looks for it in the final 512 bytes.
    tail.insert(tail.end(), koly.begin(), koly.end());
    ok = ok && WriteAll(fd, tail);
    return ::close(fd) == 0 && ok;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimePlainRead(const std::string& path) {
    Bytes buffer(kPiece);
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    while (fd >= 0 && ::read(fd, buffer.data(), kPiece) > 0) {
    }
    if (fd >= 0)
        ::close(fd);
    return Seconds(start);
}

// T needs a default constructor, Open and a Read that returns 0 at the end. Construction and Open
// are timed too, so parsing the tables counts against the reader. A failed Open leaves total at 0
// and ends in the mismatch exit below.
template <class T> double TimeStream(const std::string& path, std::uint64_t expect) {
    Bytes buffer(kPiece);
    const auto start = Clock::now();
    T image;
    std::uint64_t total = 0;
    if (image.Open(path.c_str(), "rb")) {
        std::uint32_t n = 0;
        while ((n = image.Read(buffer.data(), kPiece)) > 0)
            total += n;
    }
    const double s = Seconds(start);
    if (total != expect) {
        std::fprintf(stderr, "bench_descriptors: %s gave %llu bytes, expected %llu\n", path.c_str(),
                     static_cast<unsigned long long>(total), static_cast<unsigned long long>(expect));
        std::exit(2);
    }
    return s;
}

// The time includes starting the shell and the program. A missing program also gives a nonzero
// status and stops the run.
double TimeCommand(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_descriptors: %s failed\n", command.c_str());
        std::exit(2);
    }
    return Seconds(start);
}

void Report(const char* name, double reference, double reader, double mb, const char* what,
            double target) {
    // Both arguments are seconds, so a higher ratio means a faster reader: 0.20 s against 0.40 s
    // gives 0.50, which just meets a target of 0.5.
    const double ratio = reference / reader;
    std::printf("%-40s %-8s %7.1f MB/s  reader %7.1f MB/s  ratio %.2fx (target >= %.1fx) %s\n",
                name, what, mb / reference, mb / reader, ratio, target,
                ratio >= target ? "ok" : "BELOW TARGET");
}

} // namespace

int main() {
    const char* base = std::getenv("TMPDIR");
    const std::string dir = base != nullptr && base[0] != 0 ? base : "/tmp";
    const std::string stem = dir + "/orvik-bench-" + std::to_string(::getpid());
    const std::string nrg = stem + ".nrg";
    const std::string dmg = stem + ".dmg";
    int status = 0;
    if (!MakeNrg(nrg) || !MakeDmg(dmg)) {
        std::fprintf(stderr, "bench_descriptors: cannot write the images under %s\n", dir.c_str());
        status = 2;
    } else {
        double plain = 1e9, nrgRead = 1e9, dmg2img = 1e9, udif = 1e9;
        // The quotes keep a path with spaces in one piece, and /dev/null spares the reference the
        // cost of writing its output.
        const std::string command = "dmg2img -s -i '" + dmg + "' -o /dev/null >/dev/null 2>&1";
        for (int round = 0; round < kRounds; ++round) {
            plain = std::min(plain, TimePlainRead(nrg));
            // The expected stream is 2048 bytes per sector, 609,523,712 in all, while Report below
            // rates both sides by the 2352-byte file size.
            nrgRead = std::min(nrgRead, TimeStream<OrvikNRGImageFile>(nrg, std::uint64_t{kNrgSectors} * 2048));
            dmg2img = std::min(dmg2img, TimeCommand(command));
            udif = std::min(udif, TimeStream<OrvikUDIFFile>(dmg, std::uint64_t{kDmgSectors} * 512));
        }
        std::printf("best of %d rounds, %u KiB pieces, files in the page cache\n", kRounds,
                    kPiece / 1024);
        Report("OrvikNRGImageFile, 700 MB, 2352-byte", plain, nrgRead, kNrgSectors * 2352.0 / 1e6,
               "read()", 0.5);
        Report("OrvikUDIFFile, 256 MiB zlib DMG", dmg2img, udif, kDmgSectors * 512.0 / 1e6,
               "dmg2img", 1.0);
    }
    ::unlink(nrg.c_str());
    ::unlink(dmg.c_str());
    // 2 means the images could not be written; a result below target still returns 0.
    return status;
}
