// UDIF chunk kinds and their expansion (see UdifChunk.h).
#include "udif/UdifChunk.h"

#include <bzlib.h>
#include <cstring>
#include <lzma.h>
#include <zlib.h>

namespace {

// Memory the LZMA decoder may use: room for the largest dictionary of the standard presets
// (64 MiB), far below what a hostile header could ask.
constexpr std::uint64_t kLzmaMemoryLimit = 128u << 20;

bool ExpandBzip2(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                 std::size_t capacity, std::size_t* produced) {
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
        return false;
    bz.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in));
    bz.avail_in = static_cast<unsigned>(inSize);
    bz.next_out = reinterpret_cast<char*>(out);
    bz.avail_out = static_cast<unsigned>(capacity);
    int result = BZ_OK;
    // Each call goes as far as input and output allow; a call that moves neither means a
    // stream cut short or one that wants more room than the chunk has.
    while (result == BZ_OK) {
        const unsigned inBefore = bz.avail_in;
        const unsigned outBefore = bz.avail_out;
        result = BZ2_bzDecompress(&bz);
        if (result == BZ_OK && bz.avail_in == inBefore && bz.avail_out == outBefore)
            break;
    }
    *produced = capacity - bz.avail_out;
    BZ2_bzDecompressEnd(&bz);
    return result == BZ_STREAM_END;
}

// An .xz stream, or the older .lzma one: the decoder tells them apart by their header.
bool ExpandLzma(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                std::size_t capacity, std::size_t* produced) {
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_auto_decoder(&z, kLzmaMemoryLimit, 0) != LZMA_OK)
        return false;
    z.next_in = in;
    z.avail_in = inSize;
    z.next_out = out;
    z.avail_out = capacity;
    lzma_ret result = lzma_code(&z, LZMA_FINISH);
    *produced = capacity - z.avail_out;
    lzma_end(&z);
    return result == LZMA_STREAM_END;
}

} // namespace

UdifChunkKind UdifKindOf(std::uint32_t type) {
    switch (type) {
    case kUdifChunkZeroFill:
    case kUdifChunkZeros:
        return UdifChunkKind::Zeros;
    case kUdifChunkRaw:
        return UdifChunkKind::Raw;
    case kUdifChunkAdc:
    case kUdifChunkZlib:
    case kUdifChunkBzip2:
    case kUdifChunkLzma:
        return UdifChunkKind::Compressed;
    case kUdifChunkComment:
        return UdifChunkKind::Comment;
    case kUdifChunkEnd:
        return UdifChunkKind::End;
    case kUdifChunkLzfse:
        return UdifChunkKind::Unsupported;
    default:
        return UdifChunkKind::Unknown;
    }
}

const char* UdifChunkName(std::uint32_t type) {
    switch (type) {
    case kUdifChunkZeroFill:
    case kUdifChunkZeros:
        return "zero";
    case kUdifChunkRaw:
        return "raw";
    case kUdifChunkAdc:
        return "ADC";
    case kUdifChunkZlib:
        return "zlib";
    case kUdifChunkBzip2:
        return "bzip2";
    case kUdifChunkLzfse:
        return "LZFSE";
    case kUdifChunkLzma:
        return "LZMA";
    case kUdifChunkComment:
        return "comment";
    case kUdifChunkEnd:
        return "end";
    default:
        return "unknown";
    }
}

bool UdifExpandAdc(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                   std::size_t capacity, std::size_t* produced) {
    std::size_t i = 0;
    std::size_t o = 0;
    *produced = 0;
    while (i < inSize) {
        const std::uint8_t b = in[i++];
        if (b & 0x80) {
            // A literal run of 1 to 128 bytes.
            const std::size_t n = (b & 0x7F) + 1u;
            if (n > inSize - i || n > capacity - o)
                return false;
            std::memcpy(out + o, in + i, n);
            i += n;
            o += n;
            continue;
        }
        std::size_t length = 0;
        std::size_t distance = 0;
        if (b & 0x40) {
            // Three bytes: length 4..67, distance 1..65536.
            if (inSize - i < 2)
                return false;
            length = (b & 0x3Fu) + 4;
            distance = ((std::size_t{in[i]} << 8) | in[i + 1]) + 1;
            i += 2;
        } else {
            // Two bytes: length 3..18, distance 1..1024.
            if (inSize - i < 1)
                return false;
            length = ((b >> 2) & 0x0Fu) + 3;
            distance = ((std::size_t{b} & 0x03) << 8 | in[i]) + 1;
            i += 1;
        }
        if (distance > o || length > capacity - o)
            return false;
        // Byte by byte: a reference may overlap what it writes.
        for (std::size_t k = 0; k < length; ++k, ++o)
            out[o] = out[o - distance];
    }
    *produced = o;
    return true;
}

UdifExpander::~UdifExpander() {
    if (zlibReady_)
        inflateEnd(&zlib_);
}

bool UdifExpander::ExpandZlib(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                              std::size_t capacity, std::size_t* produced) {
    if (!zlibReady_) {
        if (inflateInit(&zlib_) != Z_OK)
            return false;
        zlibReady_ = true;
    } else if (inflateReset(&zlib_) != Z_OK) {
        return false;
    }
    zlib_.next_in = const_cast<Bytef*>(in);
    zlib_.avail_in = static_cast<uInt>(inSize);
    zlib_.next_out = out;
    zlib_.avail_out = static_cast<uInt>(capacity);
    const int result = inflate(&zlib_, Z_FINISH);
    *produced = capacity - zlib_.avail_out;
    // Z_BUF_ERROR with the output full: the stream wants to go past the chunk.
    return result == Z_STREAM_END;
}

bool UdifExpander::Expand(std::uint32_t type, const std::uint8_t* stored, std::size_t storedSize,
                          std::uint8_t* out, std::size_t capacity) {
    std::size_t produced = 0;
    bool ok = false;
    switch (type) {
    case kUdifChunkAdc:
        ok = UdifExpandAdc(stored, storedSize, out, capacity, &produced);
        break;
    case kUdifChunkZlib:
        ok = ExpandZlib(stored, storedSize, out, capacity, &produced);
        break;
    case kUdifChunkBzip2:
        ok = ExpandBzip2(stored, storedSize, out, capacity, &produced);
        break;
    case kUdifChunkLzma:
        ok = ExpandLzma(stored, storedSize, out, capacity, &produced);
        break;
    default:
        return false;
    }
    if (!ok)
        return false;
    std::memset(out + produced, 0, capacity - produced);
    return true;
}
