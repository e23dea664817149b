// UDIF images for the tests (see UdifImages.h).
#include "UdifImages.h"

#include <bzlib.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <lzma.h>
#include <stdexcept>
#include <zlib.h>

namespace udif_images {
namespace {

// Builds small disk images in memory from a partition and a list of chunk plans. BuildDmg cuts the
// partition in plan order, Stored encodes each cut, and Chunk records where it lies on the disc
// and in the data fork. The records form one table, which ResourceFork or Plist wraps, and a
// 512-byte trailer then points at the data and at the wrapped table. Multi-byte numbers are stored
// big-endian whatever the host. A test normally calls Partition, then ZeroedFor, then BuildDmg,
// because BuildDmg does not check that sectors planned as zeros really are zero.
void PutBe(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void SetBe(Bytes& out, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}
void Append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// n goes in as the room available and comes back as the size used, so the buffer is cut to it
// afterwards. Bzip2 works the same way.
Bytes Zlib(const Bytes& in) {
    uLongf n = compressBound(in.size());
    Bytes out(n);
    if (compress2(out.data(), &n, in.data(), in.size(), 6) != Z_OK)
        throw std::runtime_error("zlib");
    out.resize(n);
    return out;
}

Bytes Bzip2(const Bytes& in) {
    // bzip2 asks for room of 1% over the input plus 600 bytes; the extra hundred also covers what
    // the integer division drops.
    unsigned n = static_cast<unsigned>(in.size() + in.size() / 100 + 700);
    Bytes out(n);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                                 reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data())),
                                 static_cast<unsigned>(in.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(n);
    return out;
}

Bytes Xz(const Bytes& in) {
    Bytes out(lzma_stream_buffer_bound(in.size()));
    // liblzma takes n as the position to write at and advances it, so it must start at 0 and ends
    // as the compressed size.
    std::size_t n = 0;
    if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), out.data(),
                                &n, out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
    out.resize(n);
    return out;
}

Bytes Stored(std::uint32_t type, const Bytes& content) {
    switch (type) {
    case kRaw:
        return content;
    case kZlib:
        return Zlib(content);
    case kBzip2:
        return Bzip2(content);
    case kLzma:
        return Xz(content);
    case kAdc:
        return AdcCompress(content);
    case kLzfse:
        return Bytes{'b', 'v', 'x', '2', 1, 2, 3, 4}; // never expanded
    // Zero, zero-fill and comment chunks store no bytes, so their records get length 0 and the
    // data offset does not move.
    default:
        return {};
    }
}

std::string Base64(const Bytes& in) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // Three bytes become four characters from the top bits down. Bytes missing from the last
        // group count as zero here and are shown as '=' below, so a single byte 0x01 gives "AQ==".
        std::uint32_t v = in[i] << 16;
        if (i + 1 < in.size())
            v |= in[i + 1] << 8;
        if (i + 2 < in.size())
            v |= in[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
        // Breaks the line after 13 groups, which is 52 characters or 39 input bytes. The tabs
        // match the indentation in Plist.
        if ((i / 3 + 1) % 13 == 0)
            out += "\n\t\t\t";
    }
    return out;
}

std::string Plist(const Bytes& table) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n"
           "\t\t<key>blkx</key>\n\t\t<array>\n\t\t\t<dict>\n"
           "\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
           "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>disk image (Apple_HFS : 0)</string>\n"
           "\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n\t\t\t" +
           Base64(table) +
           "\n\t\t\t\t</data>\n\t\t\t\t<key>ID</key>\n\t\t\t\t<string>0</string>\n"
           "\t\t\t\t<key>Name</key>\n\t\t\t\t<string>disk image (Apple_HFS : 0)</string>\n"
           "\t\t\t</dict>\n\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
}

// A resource fork: 16-byte header (data offset 256), 240 bytes of zeros, the data (one
// resource: its length and the table), and a map that repeats the header.
Bytes ResourceFork(const Bytes& table) {
    Bytes header;
    const std::uint32_t dataLength = static_cast<std::uint32_t>(4 + table.size());
    PutBe(header, 256, 4);
    PutBe(header, 256 + dataLength, 4);
    PutBe(header, dataLength, 4);
    // Map length: the repeated 16-byte header and the 14 zero bytes appended at the end.
    PutBe(header, 30, 4);
    Bytes fork = header;
    fork.resize(256, 0);
    PutBe(fork, table.size(), 4);
    Append(fork, table);
    Append(fork, header);
    fork.resize(fork.size() + 14, 0);
    return fork;
}

// A record is always 40 bytes, 4 + 4 + 4 * 8. The comment is copied by count, not up to a
// terminator, so it must have four readable bytes; that is why callers spell out four zeros.
Bytes Chunk(std::uint32_t type, const char* comment, std::uint64_t first, std::uint64_t count,
            std::uint64_t offset, std::uint64_t length) {
    Bytes c;
    PutBe(c, type, 4);
    c.insert(c.end(), comment, comment + 4);
    PutBe(c, first, 8);
    PutBe(c, count, 8);
    PutBe(c, offset, 8);
    PutBe(c, length, 8);
    return c;
}

} // namespace

Bytes Partition(std::uint32_t sectors, std::uint32_t seed) {
    Bytes p(std::size_t{sectors} * 512);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const std::size_t sector = i / 512;
        // Sectors 3, 8, 13 and so on hold noise that hardly compresses, the others text with a
        // period of 25 bytes. The generator runs on from one noise sector to the next, so these
        // differ, and the same seed gives the same partition.
        if (sector % 5 == 3) {
            x = x * 1103515245u + 12345u;
            p[i] = static_cast<std::uint8_t>(x >> 16); // noise
        } else {
            p[i] = static_cast<std::uint8_t>("partition text, repeated "[(i + seed) % 25]);
        }
    }
    return p;
}

void ZeroedFor(Bytes& partition, const std::vector<ChunkPlan>& plan) {
    std::size_t at = 0;
    for (const ChunkPlan& c : plan) {
        const std::size_t n = std::size_t{c.Sectors} * 512;
        if (c.Type == kZeros || c.Type == kZeroFill)
            std::fill(partition.begin() + at, partition.begin() + at + n, 0);
        // Advances for every chunk, zero or not, to stay in step with the sectors BuildDmg cuts.
        // The plan must not cover more than the partition holds.
        at += n;
    }
}

Bytes BuildDmg(const Bytes& partition, const std::vector<ChunkPlan>& plan,
               const DmgOptions& options) {
    const std::uint64_t sectors = partition.size() / 512;
    Bytes data;
    Bytes chunks;
    std::uint32_t count = 0;
    if (options.Begin) {
        Append(chunks, Chunk(kComment, "+beg", 0, 0, 0, 0));
        ++count;
    }
    std::uint64_t sector = 0;
    for (const ChunkPlan& c : plan) {
        const Bytes content(partition.begin() + sector * 512,
                            partition.begin() + (sector + c.Sectors) * 512);
        const Bytes stored = Stored(c.Type, content);
        // Offsets count from the start of the data fork. With Begin set, a plan of 2 raw and 3
        // zero sectors gives a raw record at sector 0, offset 0, length 1024, and a zero record at
        // sector 2, offset 1024, length 0. With "+beg", "+end" and the terminator the count is 5.
        Append(chunks, Chunk(c.Type, c.Type == kComment ? "note" : "\0\0\0\0", sector, c.Sectors,
                             data.size(), stored.size()));
        Append(data, stored);
        sector += c.Sectors;
        ++count;
    }
    Append(chunks, Chunk(kComment, "+end", sector, 0, data.size(), 0));
    Append(chunks, Chunk(0xFFFFFFFF, "\0\0\0\0", sector, 0, data.size(), 0));
    count += 2;
    Bytes table;
    table.insert(table.end(), {'m', 'i', 's', 'h'});
    PutBe(table, 1, 4);       // version
    PutBe(table, 0, 8);       // first sector
    PutBe(table, sectors, 8); // sector count
    PutBe(table, 0, 8);       // data offset
    PutBe(table, 0x208, 4);   // buffers needed
    PutBe(table, 0, 4);       // block descriptor
    // The count then lands at byte 200 and the first record at 204, which is kTableChunks.
    table.resize(200, 0);     // reserved, checksum
    PutBe(table, count, 4);
    Append(table, chunks);

    Bytes file = data;
    const std::uint64_t dataForkLength = data.size();
    // A table that is not written keeps offset and length 0 in the trailer.
    std::uint64_t forkOffset = 0, forkLength = 0, plistOffset = 0, plistLength = 0;
    if (options.Where != TableIn::PropertyList) {
        const Bytes fork = ResourceFork(table);
        forkOffset = file.size();
        forkLength = fork.size();
        Append(file, fork);
    }
    if (options.Where != TableIn::ResourceFork) {
        const std::string xml = Plist(table);
        plistOffset = file.size();
        plistLength = xml.size();
        file.insert(file.end(), xml.begin(), xml.end());
    }
    Bytes koly;
    koly.insert(koly.end(), {'k', 'o', 'l', 'y'});
    PutBe(koly, 4, 4);   // version
    PutBe(koly, 512, 4); // header size
    PutBe(koly, 1, 4);   // flags
    PutBe(koly, 0, 8);   // running data fork offset
    PutBe(koly, 0, 8);   // data fork offset
    PutBe(koly, dataForkLength, 8);
    PutBe(koly, forkOffset, 8);
    PutBe(koly, forkLength, 8);
    PutBe(koly, 1, 4); // segment number
    PutBe(koly, 1, 4); // segment count
    // The padding fixes the field positions: the property list's offset at 216, the image variant
    // at 488. A field added before a resize must still fit below its limit.
    koly.resize(216, 0);
    PutBe(koly, plistOffset, 8);
    PutBe(koly, plistLength, 8);
    koly.resize(488, 0);
    PutBe(koly, 1, 4); // image variant
    PutBe(koly, sectors, 8);
    koly.resize(512, 0);
    Append(file, koly);
    return file;
}

std::size_t TrailerAt(const Bytes& dmg) {
    return dmg.size() - 512;
}

Bytes AdcCompress(const Bytes& in) {
    Bytes out;
    Bytes literal;
    // Writes pending literals in runs of at most 128, each after a byte 0x80 | (n - 1); 300
    // literals become runs of 128, 128 and 44. It must run before a back reference goes out, or
    // the output order would be wrong. With nothing pending it writes nothing.
    auto flush = [&] {
        for (std::size_t i = 0; i < literal.size(); i += 128) {
            const std::size_t n = std::min<std::size_t>(128, literal.size() - i);
            out.push_back(static_cast<std::uint8_t>(0x80 | (n - 1)));
            out.insert(out.end(), literal.begin() + i, literal.begin() + i + n);
        }
        literal.clear();
    };
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t best = 0, distance = 0;
        for (std::size_t d = 1; d <= 1024 && d <= i; ++d) {
            std::size_t n = 0;
            // The match may run past i into bytes it produces itself, so a run of equal bytes
            // matches at distance 1. 67 is the longest length the three-byte form can hold.
            while (n < 67 && i + n < in.size() && in[i + n] == in[i + n - d])
                ++n;
            // Strictly greater, so the nearest of equally long matches wins.
            if (n > best) {
                best = n;
                distance = d;
            }
        }
        // Two-byte form: four bits of length - 3, then ten bits of distance - 1. Length 5 at
        // distance 300 gives 0x09 0x2B. Longer matches, 19 to 67, take the three-byte form below;
        // matches of one or two bytes stay literals.
        if (best >= 3 && best <= 18 && distance <= 1024) {
            flush();
            out.push_back(static_cast<std::uint8_t>(((best - 3) << 2) | ((distance - 1) >> 8)));
            out.push_back(static_cast<std::uint8_t>(distance - 1));
            i += best;
        } else if (best >= 4) {
            flush();
            out.push_back(static_cast<std::uint8_t>(0x40 | (best - 4)));
            out.push_back(static_cast<std::uint8_t>((distance - 1) >> 8));
            out.push_back(static_cast<std::uint8_t>(distance - 1));
            i += best;
        } else {
            literal.push_back(in[i++]);
        }
    }
    flush();
    return out;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends here, since it leaves the stream in a failed state.
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

} // namespace udif_images
