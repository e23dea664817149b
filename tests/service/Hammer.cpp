// Load for the service: threads that open and close handles, send echo requests of
// varied sizes and check every byte, and write and read their own registry values, for a
// bounded time. Used by the robustness test (two processes, a few seconds) and as a manual
// soak:  ORVIKDISC_HOME=<dir> service_hammer --seconds 600 --threads 8
// against a tvxbus_testhost serving <dir>. Exit status 0 when every answer was right.
#include "TestDriver.h"
#include "user/User.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Starts threads that load the service until a common end time and turns the outcome into the exit
// status. Each thread runs Run with its own device handle, registry key and data sequence, so the
// threads share only these two counters. Fail counts and prints an error and the loop goes on;
// only a failed open ends a thread early.
std::atomic<uint64_t> gRequests{0};
std::atomic<uint64_t> gFailures{0};

void Fail(const char* what, int thread, DWORD error) {
    gFailures++;
    std::fprintf(stderr, "hammer %d/%d: %s failed (error %u)\n", static_cast<int>(getpid()), thread,
                 what, static_cast<unsigned>(error));
}

HANDLE OpenControl() {
    return CreateFileA("\\\\.\\orviktest", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

bool Echo(HANDLE h, uint32_t seed, size_t size) {
    // The spare byte gives even a size of 0 a real output buffer, and got == size rejects a reply
    // that uses it.
    std::vector<uint8_t> in(size), out(size + 1, 0);
    for (size_t i = 0; i < size; i++)
        in[i] = static_cast<uint8_t>(seed + i * 13);
    DWORD got = 0;
    return DeviceIoControl(h, IOCTL_TEST_ECHO, in.data(), static_cast<DWORD>(size), out.data(),
                           static_cast<DWORD>(out.size()), &got, nullptr) &&
           got == size && std::equal(in.begin(), in.end(), out.begin());
}

bool RegistryRoundTrip(const std::string& key, DWORD value) {
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
        return false;
    DWORD back = 0, size = sizeof(back), type = 0;
    // Collected in ok and not returned at once, so that the key is closed on failure too.
    bool ok = RegSetValueExA(h, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof(value)) == ERROR_SUCCESS &&
              RegQueryValueExA(h, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&back), &size) ==
                  ERROR_SUCCESS &&
              type == REG_DWORD && back == value;
    RegCloseKey(h);
    return ok;
}

void Run(int thread, std::chrono::steady_clock::time_point end) {
    // Process and thread number keep the keys apart; with a shared key another writer could change
    // the value before it is read back.
    std::string key =
        "SOFTWARE\\OrvikHammer\\p" + std::to_string(getpid()) + "t" + std::to_string(thread);
    HANDLE h = OpenControl();
    if (h == INVALID_HANDLE_VALUE) {
        Fail("open", thread, GetLastError());
        return;
    }
    uint32_t seed = static_cast<uint32_t>(thread * 7919 + getpid());
    for (uint32_t i = 0; std::chrono::steady_clock::now() < end; i++) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, so the size comes from bit 8 upwards
        // and lies between 0 and 16383.
        if (!Echo(h, seed, (seed >> 8) % 16384))
            Fail("echo", thread, GetLastError());
        if (i % 8 == 0 && !RegistryRoundTrip(key, i))
            Fail("registry", thread, 0);
        // Round 0 meets every interval, so even a very short run does each kind of step once.
        if (i % 16 == 0) {
            CloseHandle(h);
            h = OpenControl();
            if (h == INVALID_HANDLE_VALUE) {
                Fail("reopen", thread, GetLastError());
                return;
            }
        }
        if (i % 32 == 0 && GetDriveTypeA("T:\\") != DRIVE_CDROM)
            Fail("drive type", thread, 0);
        gRequests++;
    }
    CloseHandle(h);
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 2, threads = 4;
    // Options are read in pairs: a last option without a value is ignored, and a value that is no
    // number becomes 0 and ends in the usage text.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threads") == 0)
            threads = std::atoi(argv[i + 1]);
    }
    if (seconds <= 0 || threads <= 0 || threads > 64) {
        std::fprintf(stderr, "usage: service_hammer [--seconds N] [--threads 1..64]\n");
        return 2;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back(Run, t, end);
    for (std::thread& w : workers)
        w.join();
    std::printf("hammer %d: %llu rounds, %llu failures\n", static_cast<int>(getpid()),
                static_cast<unsigned long long>(gRequests.load()),
                static_cast<unsigned long long>(gFailures.load()));
    // A run without one finished round also fails, since it proved nothing.
    return gFailures == 0 && gRequests > 0 ? 0 : 1;
}
