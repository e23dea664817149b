// MD5 against the RFC 1321 test suite, against the system's md5sum tool for
// every length around the padding boundaries, and across ways of feeding it.
#include "disccore/Md5sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string ToHex(const std::uint8_t* d) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < kMd5DigestSize; ++i) {
        s += kDigits[d[i] >> 4];
        s += kDigits[d[i] & 15];
    }
    return s;
}

std::string DigestWhole(const void* data, std::size_t length) {
    Md5State st;
    Md5Begin(&st);
    Md5Add(&st, data, length);
    std::uint8_t out[kMd5DigestSize];
    Md5End(&st, out);
    return ToHex(out);
}

TEST(Md5, Rfc1321Suite) {
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456"
         "7890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.digest, DigestWhole(c.text, std::strlen(c.text))) << '"' << c.text << '"';
}

TEST(Md5, MillionAs) {
    std::vector<std::uint8_t> data(1000000, 'a');
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", DigestWhole(data.data(), data.size()));
}

// The coreutils md5sum program as an independent reference, over every
// length that puts the end of the message near a block or padding boundary.
TEST(Md5, AgreesWithMd5sumToolAroundPaddingBoundaries) {
    char dir[] = "/tmp/orvik-md5-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/data";
    std::mt19937 rng(11);
    int compared = 0;
    for (std::size_t length = 0; length <= 200; ++length) {
        if (length > 8 && length % 64 > 8 && length % 64 < 48)
            continue;
        std::vector<std::uint8_t> data(length);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        if (length != 0) {
            ASSERT_EQ(length, std::fwrite(data.data(), 1, length, f));
        }
        std::fclose(f);
        FILE* p = popen(("md5sum " + path).c_str(), "r");
        ASSERT_NE(nullptr, p);
        char line[128] = {};
        ASSERT_NE(nullptr, std::fgets(line, sizeof line, p));
        ASSERT_EQ(0, pclose(p));
        EXPECT_EQ(std::string(line, 32), DigestWhole(data.data(), length)) << "length " << length;
        ++compared;
    }
    std::remove(path.c_str());
    rmdir(dir);
    EXPECT_GT(compared, 80);
}

// One call, many small calls of random sizes, 4096-byte pieces through
// Md5AddBlocks with a short tail through Md5Add: the same digest.
TEST(Md5, FeedingPatternsGiveTheSameDigest) {
    std::mt19937 rng(3);
    for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 4095u, 4096u, 4097u,
                               3 * 4096u + 1000u, 20000u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> data(length);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        const std::string whole = DigestWhole(data.data(), length);

        Md5State st;
        std::uint8_t out[kMd5DigestSize];
        Md5Begin(&st);
        for (std::size_t pos = 0; pos < length;) {
            std::size_t n = std::min<std::size_t>(rng() % 150, length - pos);
            Md5Add(&st, data.data() + pos, n);
            pos += n;
        }
        Md5End(&st, out);
        EXPECT_EQ(whole, ToHex(out));

        Md5Begin(&st);
        std::size_t pos = 0;
        for (; length - pos >= 4096; pos += 4096)
            Md5AddBlocks(&st, data.data() + pos, 4096);
        Md5Add(&st, data.data() + pos, length - pos);
        Md5End(&st, out);
        EXPECT_EQ(whole, ToHex(out));
    }
}

// Md5AddBlocks called outside its contract (bytes waiting in the buffer, or
// a length that is not whole blocks) still digests the bytes in order.
TEST(Md5, AddBlocksOutsideItsContractStaysCorrect) {
    std::vector<std::uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    const std::string whole = DigestWhole(data.data(), data.size());
    Md5State st;
    std::uint8_t out[kMd5DigestSize];
    Md5Begin(&st);
    Md5Add(&st, data.data(), 10);
    Md5AddBlocks(&st, data.data() + 10, 128);
    Md5AddBlocks(&st, data.data() + 138, 100);
    Md5Add(&st, data.data() + 238, 62);
    Md5End(&st, out);
    EXPECT_EQ(whole, ToHex(out));
}

TEST(Md5, StateLayoutAndCount) {
    EXPECT_EQ(0u, offsetof(Md5State, a));
    EXPECT_EQ(16u, offsetof(Md5State, countLow));
    EXPECT_EQ(20u, offsetof(Md5State, countHigh));
    EXPECT_EQ(24u, offsetof(Md5State, buffered));
    EXPECT_EQ(28u, offsetof(Md5State, buffer));
    Md5State st;
    Md5Begin(&st);
    std::vector<std::uint8_t> data(4096 * 3 + 5);
    Md5AddBlocks(&st, data.data(), 4096 * 3);
    Md5Add(&st, data.data(), 5);
    EXPECT_EQ(4096u * 3 + 5, st.countLow);
    EXPECT_EQ(0u, st.countHigh);
    EXPECT_EQ(5u, st.buffered);

    // Images pass 4 GiB: the count carries into its high half.
    st.countLow = 0xFFFFFFF0u;
    Md5Add(&st, data.data(), 40);
    EXPECT_EQ(0x18u, st.countLow);
    EXPECT_EQ(1u, st.countHigh);
}

} // namespace
