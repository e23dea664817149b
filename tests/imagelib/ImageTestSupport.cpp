#include "ImageTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "OrvikFile.h"

namespace fs = std::filesystem;

void TempDirTest::SetUp() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/orvik-imagelib-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name.data();
}

void TempDirTest::TearDown() {
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void PutDescriptor(Bytes& image, std::size_t offset, std::uint8_t type, const char* identifier,
                   std::uint8_t version) {
    ASSERT_LE(offset + 7, image.size());
    image[offset] = type;
    std::memcpy(&image[offset + 1], identifier, 5);
    image[offset + 6] = version;
}

void FillUserData(std::uint8_t* data, std::uint32_t sector) {
    // Consecutive bytes differ by 7 (10 across a 256-byte boundary), so no
    // run of them reads as a volume descriptor identifier.
    for (std::uint32_t i = 0; i < 2048; ++i)
        data[i] = static_cast<std::uint8_t>(sector * 31 + i * 7 + (i >> 8) * 3 + 0x5A);
}

Bytes PatternSector(std::uint32_t sector) {
    Bytes data(2048);
    FillUserData(data.data(), sector);
    return data;
}

Bytes MakeSectorImage(std::uint32_t sectors, std::uint32_t stride, std::uint32_t dataInSector,
                      std::size_t header) {
    Bytes image(header + std::size_t{sectors} * stride, 0xEE);
    for (std::uint32_t s = 0; s < sectors; ++s) {
        std::uint8_t* sector = &image[header + std::size_t{s} * stride];
        if (stride >= 2352) {
            static const std::uint8_t kSync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
            std::memcpy(sector, kSync, 12);
            sector[15] = dataInSector == 16 ? 1 : 2;
        }
        FillUserData(sector + dataInSector, s);
    }
    if (sectors > 16)
        PutDescriptor(image, header + 16 * std::size_t{stride} + dataInSector, 1, "CD001");
    if (sectors > 17)
        PutDescriptor(image, header + 17 * std::size_t{stride} + dataInSector, 255, "CD001");
    return image;
}

Bytes ExpectedStream(const Bytes& image, std::uint32_t sectors, std::uint32_t stride,
                     std::uint32_t dataInSector, std::size_t header) {
    Bytes stream(32768, 0);
    for (std::uint32_t s = 16; s < sectors; ++s) {
        const std::uint8_t* data = &image[header + std::size_t{s} * stride + dataInSector];
        stream.insert(stream.end(), data, data + 2048);
    }
    return stream;
}

bool RunCommand(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool MakeRealImage(const std::string& workDir, const std::string& tool, const std::string& output) {
    const std::string tree = workDir + "/tree";
    fs::create_directories(tree + "/docs/deeper");
    Bytes big(300000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    WriteFile(tree + "/big.bin", big);
    WriteFile(tree + "/docs/readme.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    WriteFile(tree + "/docs/deeper/empty.dat", Bytes{});
    return RunCommand(tool + " -V ORVIKTEST -o '" + output + "' '" + tree + "'");
}

std::uint32_t ReferenceEdc(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0u);
    }
    return crc;
}

namespace {

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, generator 2.
struct Gf256 {
    std::uint8_t exp[512];
    int log[256];
    Gf256() {
        unsigned v = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = exp[i + 255] = static_cast<std::uint8_t>(v);
            log[v] = i;
            v <<= 1;
            if (v & 0x100)
                v ^= 0x11D;
        }
        exp[510] = exp[0];
        exp[511] = exp[1];
        log[0] = -1;
    }
    std::uint8_t Mul(std::uint8_t a, int alphaPower) const {
        return a == 0 ? 0 : exp[(log[a] + alphaPower) % 255];
    }
};

const Gf256& Field() {
    static const Gf256 field;
    return field;
}

// Both syndromes of one code word of n bytes (v[i] weighted by alpha^(n-1-i))
// are zero.
bool CodewordHolds(const std::uint8_t* v, int n) {
    std::uint8_t s0 = 0;
    std::uint8_t s1 = 0;
    for (int i = 0; i < n; ++i) {
        s0 ^= v[i];
        s1 ^= Field().Mul(v[i], n - 1 - i);
    }
    return s0 == 0 && s1 == 0;
}

// The 1170 16-bit words from sector byte 12 on; half 0 or 1 picks the byte
// stream.
bool ParityLayersHold(const std::uint8_t* from12) {
    for (int half = 0; half < 2; ++half) {
        auto word = [&](int n) { return from12[2 * n + half]; };
        for (int np = 0; np < 43; ++np) {
            std::uint8_t v[26];
            for (int mp = 0; mp < 26; ++mp)
                v[mp] = word(43 * mp + np);
            if (!CodewordHolds(v, 26))
                return false;
        }
        for (int nq = 0; nq < 26; ++nq) {
            std::uint8_t v[45];
            for (int mq = 0; mq < 43; ++mq)
                v[mq] = word((44 * mq + 43 * nq) % 1118);
            v[43] = word(1118 + nq);
            v[44] = word(1144 + nq);
            if (!CodewordHolds(v, 45))
                return false;
        }
    }
    return true;
}

std::uint32_t StoredLe32(const std::uint8_t* at) {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (std::uint32_t{at[3]} << 24);
}

} // namespace

bool RawSectorPassesEcma130(const std::uint8_t* sector, int mode) {
    static const std::uint8_t kSync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    if (std::memcmp(sector, kSync, 12) != 0 || sector[15] != mode)
        return false;
    Bytes copy(sector, sector + 2352);
    if (mode == 1) {
        if (ReferenceEdc(sector, 2064) != StoredLe32(sector + 2064))
            return false;
        for (int i = 2068; i < 2076; ++i) {
            if (sector[i] != 0)
                return false;
        }
    } else {
        if (ReferenceEdc(sector + 16, 2056) != StoredLe32(sector + 2072))
            return false;
        std::memset(&copy[12], 0, 4); // the header is outside mode 2's parity
    }
    return ParityLayersHold(&copy[12]);
}

Bytes ReadStream(OrvikFile& file, std::uint32_t piece) {
    Bytes stream;
    if (file.Seek(0, kSeekStart) != 0)
        return stream;
    Bytes buffer(piece);
    for (;;) {
        std::uint32_t got = file.Read(buffer.data(), piece);
        stream.insert(stream.end(), buffer.begin(), buffer.begin() + got);
        if (got < piece)
            break;
    }
    return stream;
}
