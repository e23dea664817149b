// Prints MD5 and DES throughput beside OpenSSL's, and finished mode 1
// sectors per second against the absolute target. Each figure is the best of
// several timed rounds. The outputs are compared with OpenSSL's first: a
// difference fails the run (exit 1); a missed speed target is printed as
// MISSED but keeps the exit status 0, so later benchmarks still run.
//
//   bench_crypto [seconds-per-measurement]   (default 0.4)
#define OPENSSL_SUPPRESS_DEPRECATED // DES_ecb_encrypt: the block-level reference
#include "disccore/CdSector.h"
#include "disccore/Des.h"
#include "disccore/Md5sum.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A whole number of 4096-byte MD5 pieces (256) and of 8-byte DES blocks (131072). The loops below
// rely on both, as none of them handles a shorter last piece.
constexpr std::size_t kBufferBytes = 1 << 20;
constexpr int kRounds = 5;
// Lowest accepted ratio of our throughput to OpenSSL's. The sector target further down is an
// absolute rate, since that work has no OpenSSL counterpart here.
constexpr double kMd5Target = 0.8;
constexpr double kDesTarget = 0.5;
constexpr double kSectorTarget = 150000.0;

// Time for one BestRate call, shared among its rounds: the default gives 0.4 / 5 = 0.08 s a round.
double g_secondsPerMeasurement = 0.4;
// Each timed lambda stores a byte of its result here. The volatile write keeps the compiler from
// dropping the work as unused.
volatile std::uint8_t g_sink;
int g_missed = 0; // targets missed; reported, but only wrong outputs fail the run

using Clock = std::chrono::steady_clock;

// Runs `work` (which processes `bytes` units each call) repeatedly for about
// the measurement time, kRounds times; returns the best units per second.
template <typename Work> double BestRate(double unitsPerCall, Work&& work) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        long calls = 0;
        double elapsed = 0;
        // The body runs before the time is checked, so even a call longer than the round's share
        // is counted once. The rate uses the real elapsed time, so overshooting the share does not
        // distort it.
        do {
            work();
            ++calls;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < g_secondsPerMeasurement / kRounds);
        const double rate = unitsPerCall * calls / elapsed;
        if (rate > best)
            best = rate;
    }
    return best;
}

// Fills v with repeatable pseudo-random bytes, the low byte of each xorshift step. A state of zero
// would stay zero for ever; the seeds used here, 1 to 3, all start from a nonzero state.
void Fill(std::vector<std::uint8_t>& v, unsigned seed) {
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
}

// Feeds the data in 4096-byte pieces, 256 calls for the 1 MiB buffer. The size must be a multiple
// of 4096, or the last call would read past the end.
void Md5Ours(const std::vector<std::uint8_t>& data, std::uint8_t out[16]) {
    Md5State st;
    Md5Begin(&st);
    for (std::size_t pos = 0; pos < data.size(); pos += 4096)
        Md5AddBlocks(&st, data.data() + pos, 4096);
    Md5End(&st, out);
}

// Hashes the whole buffer in a single call, so our side alone carries the cost of being fed
// piecewise.
void Md5Reference(const std::vector<std::uint8_t>& data, std::uint8_t out[16]) {
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, EVP_md5(), nullptr);
}

// Compares the unrounded ratio, so 0.797 against 0.8 prints as 0.80x and is still MISSED. A ratio
// equal to the target is MET.
void Verdict(const char* name, double ratio, double target) {
    const bool ok = ratio >= target;
    std::printf("  %-34s %.2fx (target %.2fx) %s\n", name, ratio, target, ok ? "MET" : "MISSED");
    g_missed += !ok;
}

bool BenchMd5() {
    std::vector<std::uint8_t> data(kBufferBytes);
    Fill(data, 1);
    std::uint8_t a[16];
    std::uint8_t b[16];
    Md5Ours(data, a);
    Md5Reference(data, b);
    if (std::memcmp(a, b, 16) != 0) {
        std::printf("MD5: digest differs from OpenSSL's\n");
        return false;
    }
    const double mb = kBufferBytes / 1e6;
    const double ours = BestRate(mb, [&] {
        Md5Ours(data, a);
        g_sink = a[0];
    });
    const double ref = BestRate(mb, [&] {
        Md5Reference(data, b);
        g_sink = b[0];
    });
    std::printf("MD5 (4096-byte pieces): ours %.1f MB/s, OpenSSL %.1f MB/s\n", ours, ref);
    Verdict("MD5 ratio", ours / ref, kMd5Target);
    return true;
}

// OpenSSL 3 keeps DES in the legacy provider; when it loads, the bulk EVP
// ECB path is the reference, else (or as well) DES_ecb_encrypt block by block.
bool BenchDes() {
    std::vector<std::uint8_t> data(kBufferBytes);
    Fill(data, 2);
    // DesEncipher works in place, so it gets a copy and data stays the plaintext for both OpenSSL
    // paths.
    std::vector<std::uint8_t> ours = data;
    std::vector<std::uint8_t> ref(data.size());
    const std::uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    DesSchedule schedule;
    DesSetupKey(key, &schedule);
    DES_key_schedule ks;
    DES_cblock cblock;
    std::memcpy(cblock, key, 8);
    // The unchecked variant takes the key without testing its parity bits or looking for weak
    // keys.
    DES_set_key_unchecked(&cblock, &ks);

    const std::size_t blocks = data.size() / 8;
    // ECB has no chaining, so each block can be enciphered by a call of its own and the result
    // still compares with a bulk run over the buffer.
    auto legacyBlocks = [&] {
        for (std::size_t i = 0; i < blocks; ++i)
            DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(data.data() + 8 * i),
                            reinterpret_cast<DES_cblock*>(ref.data() + 8 * i), &ks, DES_ENCRYPT);
    };
    DesEncipher(&schedule, ours.data(), blocks);
    legacyBlocks();
    if (ours != ref) {
        std::printf("DES: ciphertext differs from OpenSSL's\n");
        return false;
    }
    const double mb = kBufferBytes / 1e6;
    // Each call enciphers the output of the one before. That is fine for timing, but ours no
    // longer matches ref afterwards.
    const double oursRate = BestRate(mb, [&] {
        DesEncipher(&schedule, ours.data(), blocks);
        g_sink = ours[0];
    });
    const double legacyRate = BestRate(mb, [&] {
        legacyBlocks();
        g_sink = ref[0];
    });
    double evpRate = 0; // stays 0 when the legacy provider is missing or the outputs differ
    bool evpMismatch = false;
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider by name turns off OpenSSL's automatic loading of the default one, so that
    // is loaded explicitly as well.
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    // Without the legacy provider cipher stays null, the EVP part is skipped and the free calls
    // below accept the null.
    EVP_CIPHER* cipher = legacy ? EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr) : nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (cipher && ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr) == 1) {
        // The buffer is whole blocks, so with padding off one update call yields all the
        // ciphertext and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int outLength = 0;
        EVP_EncryptUpdate(ctx, ref.data(), &outLength, data.data(), static_cast<int>(data.size()));
        // Restores the plaintext that the timed rounds enciphered over; without it the comparison
        // with EVP would fail.
        ours = data;
        DesEncipher(&schedule, ours.data(), blocks);
        evpMismatch = ours != ref;
        if (evpMismatch)
            std::printf("DES: ciphertext differs from OpenSSL's EVP DES-ECB\n");
        else
            evpRate = BestRate(mb, [&] {
                int n = 0;
                EVP_EncryptUpdate(ctx, ref.data(), &n, data.data(), static_cast<int>(data.size()));
                g_sink = ref[0];
            });
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (legacy)
        OSSL_PROVIDER_unload(legacy);
    if (deflt)
        OSSL_PROVIDER_unload(deflt);

    std::printf("DES-ECB encipher: ours %.1f MB/s, OpenSSL DES_ecb_encrypt %.1f MB/s", oursRate,
                legacyRate);
    if (evpRate > 0)
        std::printf(", OpenSSL EVP DES-ECB (legacy provider) %.1f MB/s", evpRate);
    std::printf("\n");
    Verdict("DES ratio vs DES_ecb_encrypt", oursRate / legacyRate, kDesTarget);
    if (evpRate > 0)
        Verdict("DES ratio vs EVP DES-ECB", oursRate / evpRate, kDesTarget);
    // A missing legacy provider is no failure; only differing ciphertext is.
    return !evpMismatch;
}

// Times finishing whole sectors, then the EDC and the two parities alone, over the same 64
// sectors. Nothing is compared with a reference, so it returns true and a slow result shows only
// in g_missed.
bool BenchSectors() {
    constexpr std::size_t kSectors = 64;
    std::vector<std::uint8_t> sectors(kSectors * kCdRawSectorSize);
    Fill(sectors, 3);
    // Runs on through every call and into the mode 2 measurement, so successive sectors are
    // finished for different addresses.
    std::uint32_t lba = 0;
    const double mode1 = BestRate(kSectors, [&] {
        for (std::size_t i = 0; i < kSectors; ++i)
            CdFinishMode1Sector(sectors.data() + i * kCdRawSectorSize, lba++);
        g_sink = sectors[kMode1EdcOffset];
    });
    const std::uint8_t subheader[4] = {0, 0, 8, 0};
    const double mode2 = BestRate(kSectors, [&] {
        for (std::size_t i = 0; i < kSectors; ++i)
            CdFinishMode2Form1Sector(sectors.data() + i * kCdRawSectorSize, lba++, subheader);
        g_sink = sectors[kMode2Form1EdcOffset];
    });
    std::uint8_t* s = sectors.data();
    const double edc = BestRate(kSectors, [&] {
        // XORing the 64 checksums makes the stored byte depend on every one of them, so none can
        // be optimised away.
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < kSectors; ++i)
            v ^= EdcCompute(s + i * kCdRawSectorSize, kMode1EdcOffset);
        g_sink = static_cast<std::uint8_t>(v);
    });
    const double p = BestRate(kSectors, [&] {
        for (std::size_t i = 0; i < kSectors; ++i)
            EccPParity(s + i * kCdRawSectorSize + kSectorHeaderOffset);
        g_sink = s[kPParityOffset];
    });
    const double q = BestRate(kSectors, [&] {
        for (std::size_t i = 0; i < kSectors; ++i)
            EccQParity(s + i * kCdRawSectorSize + kSectorHeaderOffset);
        g_sink = s[kQParityOffset];
    });
    std::printf("Mode 1 EDC+P+Q: %.0f sectors/s (mode 2 form 1: %.0f); parts alone: EDC %.0f/s, "
                "P %.0f/s, Q %.0f/s\n",
                mode1, mode2, edc, p, q);
    const bool ok = mode1 >= kSectorTarget;
    std::printf("  %-34s %.0f/s (target %.0f/s) %s\n", "mode 1 sectors", mode1, kSectorTarget,
                ok ? "MET" : "MISSED");
    g_missed += !ok;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        g_secondsPerMeasurement = std::atof(argv[1]);
        // Written as a negation so that NaN is refused too, along with zero, negative values and
        // text, which atof turns into 0.
        if (!(g_secondsPerMeasurement > 0)) {
            std::fprintf(stderr, "usage: %s [seconds-per-measurement]\n", argv[0]);
            return 2;
        }
    }
    bool ok = BenchMd5();
    // The call stands left of &&, so it runs even when an earlier benchmark has failed.
    ok = BenchDes() && ok;
    ok = BenchSectors() && ok;
    if (!ok)
        std::printf("FAILED: an output differs from the reference\n");
    else if (g_missed > 0)
        std::printf("%d target(s) missed\n", g_missed);
    else
        std::printf("all targets met\n");
    return ok ? 0 : 1;
}
