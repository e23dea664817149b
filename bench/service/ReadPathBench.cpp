// Where the time of a read goes: the same 64 KiB and 512 KiB sequential reads timed at each
// layer of the read path in one run, each printed as a ratio of a reference measured in
// the same run.
//   bare     a request/reply of the same size on a bare Unix socket between two processes
//            (the transport's limit: the reply is written from memory, no file is read);
//   wire     the protocol's read frames between two processes (a child that answers read
//            requests from memory): framing, codecs and copies without the service;
//   service  ReadFile and direct pass-through READ(10) on a tvxbus drive through the
//            service (user-mode layer, socket, kernel layer, CD-ROM class, driver);
//   kernel   the same two requests in this process through the kernel layer's host calls
//            with tvxbus loaded (no socket), and ExecuteScsiRequest alone on that drive.
// A SCSI command moves at most the adapter's maximum transfer (64 KiB): pass-through READ(10)
// is timed at 64 KiB only; ReadFile of 512 KiB is split into such commands by the CD-ROM
// class driver.
// Targets: through the service, pass-through 64 KiB >= 0.5x and ReadFile 64 KiB >= 0.6x the
// bare socket's 64 KiB rate, ReadFile 512 KiB >= 0.5x the bare socket's 512 KiB rate; in
// process, both 64 KiB reads through the device stack >= 0.5x ExecuteScsiRequest alone.
// The benchmark, its child and the service share one CPU: a request/reply between two CPUs
// costs what waking the other CPU costs, which swings by an order of magnitude with how
// deeply it sleeps, and would swamp every figure. ORVIK_BENCH_SPREAD=1 leaves placement to
// the scheduler.
// A miss is reported, not failed: the exit code is 0 unless a step or a read fails.
#include "BenchMount.h"
#include "BenchService.h"
#include "disccore/ByteOrder.h"
#include "core/Core.h"
#include "kernel/KernelHost.h"
#include "scsi/Scsi.h"
#include "user/User.h"
#include "wire/Wire.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace {

namespace wire = orvik::wire;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kImageBytes = 256ull << 20;
constexpr uint64_t kBytesPerRun = 64ull << 20; // read per layer, size and round
constexpr int kRounds = 7;
constexpr uint32_t kSizes[] = {64u << 10, 512u << 10};
constexpr uint32_t kSector = 2048;

// Reads length bytes at offset into buffer; false on any failure.
using ReadCall = std::function<bool(uint64_t offset, uint32_t length, uint8_t* buffer)>;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string LoadAverage() {
    char text[64] = {};
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f != nullptr) {
        if (std::fgets(text, sizeof(text), f) == nullptr)
            text[0] = '\0';
        std::fclose(f);
    }
    std::string s = text;
    size_t third = 0;
    for (int i = 0; i < 3 && third != std::string::npos; i++)
        third = s.find(' ', third + (i ? 1 : 0));
    return s.substr(0, third);
}

// A 2048-byte sector image whose volume descriptors make it a plain disc image.
bool WriteImage(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    std::vector<uint8_t> chunk(1 << 20);
    bool ok = true;
    for (uint64_t at = 0; at < kImageBytes && ok; at += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); i += kSector)
            std::memset(&chunk[i], static_cast<int>((at + i) / kSector % 251), kSector);
        if (at == 0) {
            std::memset(chunk.data(), 0, 16 * kSector);
            std::memcpy(&chunk[16 * kSector],
                        "\x01"
                        "CD001"
                        "\x01",
                        7);
            std::memcpy(&chunk[17 * kSector],
                        "\xff"
                        "CD001"
                        "\x01",
                        7);
        }
        ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    }
    ::close(fd);
    return ok;
}

bool ExactIo(bool write, int fd, void* p, size_t n) {
    uint8_t* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t done = write ? ::send(fd, b, n, MSG_NOSIGNAL) : ::recv(fd, b, n, 0);
        if (done <= 0)
            return false;
        b += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Child processes answering from memory. Forked before any thread exists.

struct BareRequest {
    uint64_t offset;
    uint32_t length;
    uint32_t fromImage; // 1: the reply is read from the image first
};

std::vector<uint8_t>& Source() {
    static std::vector<uint8_t> bytes(1u << 20, 0x5A);
    return bytes;
}

bool AnswerBare(int fd, int image) {
    BareRequest request;
    if (!ExactIo(false, fd, &request, sizeof(request)) || request.length > Source().size())
        return false;
    if (request.fromImage != 0 &&
        ::pread(image, Source().data(), request.length, static_cast<off_t>(request.offset)) !=
            static_cast<ssize_t>(request.length))
        return false;
    return ExactIo(true, fd, Source().data(), request.length);
}

// Answers read frames as the service does: the reply's head, then the data area gathered
// from where it lies.
bool AnswerWire(int fd, std::vector<uint8_t>& body) {
    wire::FrameHeader header;
    if (wire::ReceiveFrame(fd, false, &header, &body) != wire::IoResult::Ok)
        return false;
    wire::ReadRequest request;
    wire::Reader r(body.data(), body.size());
    if (!wire::Decode(r, &request) || request.length > Source().size())
        return false;
    wire::Writer head;
    wire::EncodeHead(head, wire::ReadReply{0, request.length, {}}, request.length);
    return wire::SendFrameParts(fd, header.op | wire::kReplyBit, header.tag, head.Data(),
                                Source().data(), request.length) == wire::IoResult::Ok;
}

// One child process answers both kinds of request, so that the references share its
// scheduling. The two client ends, or false.
bool ForkServer(const std::string& image, int* bareFd, int* wireFd, pid_t* child) {
    int bare[2], framed[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bare) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, framed) != 0)
        return false;
    for (int fd : {bare[0], bare[1], framed[0], framed[1]})
        wire::SizeSocketBuffers(fd);
    *child = ::fork();
    if (*child == 0) {
        ::close(bare[0]);
        ::close(framed[0]);
        int imageFd = -1;
        std::vector<uint8_t> body;
        pollfd fds[2] = {{bare[1], POLLIN, 0}, {framed[1], POLLIN, 0}};
        while (::poll(fds, 2, -1) > 0) {
            if (imageFd < 0)
                imageFd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
            if ((fds[0].revents != 0 && !AnswerBare(bare[1], imageFd)) ||
                (fds[1].revents != 0 && !AnswerWire(framed[1], body)))
                break;
        }
        ::_exit(0);
    }
    ::close(bare[1]);
    ::close(framed[1]);
    *bareFd = bare[0];
    *wireFd = framed[0];
    return true;
}

ReadCall BareRead(int fd, bool fromImage) {
    return [fd, fromImage](uint64_t offset, uint32_t length, uint8_t* buffer) {
        BareRequest request = {offset, length, fromImage ? 1u : 0u};
        return ExactIo(true, fd, &request, sizeof(request)) && ExactIo(false, fd, buffer, length);
    };
}

// A read request and its reply as the user-mode layer sends and receives them.
ReadCall WireRead(int fd) {
    return [fd, tag = uint32_t{0}](uint64_t offset, uint32_t length, uint8_t* buffer) mutable {
        wire::Writer w;
        wire::Encode(w, wire::ReadRequest{1, offset, length});
        wire::FrameHeader header;
        wire::ReadReply reply;
        uint32_t got = 0;
        return wire::SendFrame(fd, static_cast<uint16_t>(wire::Op::Read), ++tag, w.Data()) ==
                   wire::IoResult::Ok &&
               wire::ReceiveFrameHeader(fd, true, &header) == wire::IoResult::Ok &&
               wire::ReceiveReadReply(fd, header.length, &reply, buffer, length, &got) ==
                   wire::IoResult::Ok &&
               got == length;
    };
}

// ---------------------------------------------------------------------------
// Through the service

void FillPassThrough(SCSI_PASS_THROUGH_DIRECT* record, uint64_t offset, uint32_t length,
                     void* buffer) {
    std::memset(record, 0, sizeof(*record));
    record->Length = sizeof(*record);
    record->CdbLength = 10;
    record->DataIn = SCSI_IOCTL_DATA_IN;
    record->DataTransferLength = length;
    record->DataBuffer = buffer;
    record->TimeOutValue = 60;
    uint32_t lba = static_cast<uint32_t>(offset / kSector);
    uint32_t count = length / kSector;
    record->Cdb[0] = 0x28;
    record->Cdb[2] = static_cast<uint8_t>(lba >> 24);
    record->Cdb[3] = static_cast<uint8_t>(lba >> 16);
    record->Cdb[4] = static_cast<uint8_t>(lba >> 8);
    record->Cdb[5] = static_cast<uint8_t>(lba);
    record->Cdb[7] = static_cast<uint8_t>(count >> 8);
    record->Cdb[8] = static_cast<uint8_t>(count);
}

ReadCall ServiceReadFile(HANDLE drive) {
    return [drive](uint64_t offset, uint32_t length, uint8_t* buffer) {
        OVERLAPPED o{};
        o.Offset = static_cast<DWORD>(offset);
        o.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        return ReadFile(drive, buffer, length, &got, &o) && got == length;
    };
}

ReadCall ServicePassThrough(HANDLE drive) {
    return [drive](uint64_t offset, uint32_t length, uint8_t* buffer) {
        SCSI_PASS_THROUGH_DIRECT record;
        FillPassThrough(&record, offset, length, buffer);
        DWORD got = 0;
        return DeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &record, sizeof(record),
                               &record, sizeof(record), &got, nullptr) &&
               record.ScsiStatus == 0 && record.DataTransferLength == length;
    };
}

// ---------------------------------------------------------------------------
// In process, through the kernel layer's host calls

struct InProcess {
    orvik::kernel::KernelHost host;
    orvik::kernel::DeviceHandle control = 0;
    orvik::kernel::DeviceHandle drive = 0;
    PTVX_DRIVE_EXTENSION extension = nullptr;
};

bool StartInProcess(InProcess* p, const std::string& state, const std::string& image) {
    std::filesystem::create_directories(state);
    orvik::kernel::KernelConfig config;
    config.stateDir = state;
    std::string error;
    if (p->host.Start(config, &error) != STATUS_SUCCESS ||
        p->host.LoadDriver(DriverEntry, "tvxbus") != STATUS_SUCCESS ||
        p->host.Open("\\\\.\\tvxbus", &p->control) != STATUS_SUCCESS)
        return false;
    orvik::kernel::KernelHost* host = &p->host;
    orvik::kernel::DeviceHandle control = p->control;
    char letter = orvik::bench::MountInOneDrive(
        [host, control](uint32_t code, const void* in, uint32_t inLength, void* out,
                        uint32_t outLength) {
            auto r = host->DeviceControl(control, code, in, inLength, outLength);
            if (!NT_SUCCESS(r.status))
                return false;
            if (!r.output.empty())
                std::memcpy(out, r.output.data(), std::min<size_t>(outLength, r.output.size()));
            return true;
        },
        image);
    if (letter == 0 ||
        p->host.Open(std::string("\\\\.\\") + letter + ":", &p->drive) != STATUS_SUCCESS)
        return false;
    // The drive's extension, for ExecuteScsiRequest alone: the bus's table names it.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DosDevices\\tvxbus");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT bus = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &bus)))
        return false;
    auto* busExtension = static_cast<PTVX_BUS_EXTENSION>(bus->DeviceExtension);
    for (PTVX_DRIVE_EXTENSION d : busExtension->DriveTable)
        if (d != nullptr && d->Present && d->Reader != nullptr)
            p->extension = d;
    ObDereferenceObject(file);
    return p->extension != nullptr;
}

void StopInProcess(InProcess* p) {
    if (p->drive != 0)
        p->host.Close(p->drive);
    if (p->control != 0)
        p->host.Close(p->control);
    p->host.Stop();
}

ReadCall KernelRead(InProcess* p) {
    return [p](uint64_t offset, uint32_t length, uint8_t* buffer) {
        orvik::kernel::RequestResult r = p->host.Read(p->drive, offset, buffer, length);
        return NT_SUCCESS(r.status) && r.information == length;
    };
}

ReadCall KernelPassThrough(InProcess* p) {
    return [p](uint64_t offset, uint32_t length, uint8_t* buffer) {
        SCSI_PASS_THROUGH_DIRECT record;
        FillPassThrough(&record, offset, length, buffer);
        orvik::kernel::RequestResult r = p->host.DeviceControl(
            p->drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &record, sizeof(record), sizeof(record));
        if (!NT_SUCCESS(r.status) || r.output.size() < sizeof(record))
            return false;
        std::memcpy(&record, r.output.data(), sizeof(record));
        return record.ScsiStatus == 0 && record.DataTransferLength == length;
    };
}

ReadCall ExecuteAlone(InProcess* p) {
    return [p](uint64_t offset, uint32_t length, uint8_t* buffer) {
        SCSI_REQUEST_BLOCK srb;
        std::memset(&srb, 0, sizeof(srb));
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 10;
        srb.SrbFlags = SRB_FLAGS_DATA_IN;
        srb.Cdb[0] = 0x28;
        StoreBe32(srb.Cdb + 2, static_cast<ULONG>(offset / kSector));
        StoreBe16(srb.Cdb + 7, static_cast<USHORT>(length / kSector));
        srb.DataBuffer = buffer;
        srb.DataTransferLength = length;
        return ExecuteScsiRequest(p->extension, &srb) == STATUS_SUCCESS &&
               srb.SrbStatus == SRB_STATUS_SUCCESS && srb.DataTransferLength == length;
    };
}

// ---------------------------------------------------------------------------

// Bytes per second of sequential reads of `length` through the image, or -1.
double Rate(const ReadCall& read, uint32_t length, std::vector<uint8_t>& buffer) {
    uint64_t requests = kBytesPerRun / length;
    uint64_t offset = 0;
    auto start = Clock::now();
    for (uint64_t i = 0; i < requests; i++) {
        if (!read(offset, length, buffer.data()))
            return -1;
        offset += length;
        if (offset + length > kImageBytes)
            offset = 0;
    }
    return static_cast<double>(requests * length) / Seconds(start);
}

struct Layer {
    Layer(const char* name, ReadCall read, bool large = true)
        : name(name), read(std::move(read)), large(large) {}
    const char* name;
    ReadCall read;
    bool large;                    // also timed at 512 KiB
    double best[2] = {0, 0};       // per size, bytes per second
    std::vector<double> ratios[2]; // per size: of the bare socket in the same round
    std::vector<double> ofExecute; // 64 KiB: of ExecuteScsiRequest in the same round
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

enum LayerIndex {
    kBare,
    kBareFromImage,
    kWire,
    kServiceReadFile,
    kServicePassThrough,
    kKernelRead,
    kKernelPassThrough,
    kExecute,
    kLayerCount
};

// Two readers at once, each on a handle of its own, for kTwoReadersSeconds: the bytes per
// second of both together.
constexpr double kTwoReadersSeconds = 1.0;

double TwoReaders(const ReadCall& first, const ReadCall& second) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    auto reader = [&](const ReadCall& read, uint64_t start) {
        std::vector<uint8_t> buffer(64u << 10);
        uint64_t offset = start;
        while (!stop) {
            if (!read(offset, 64u << 10, buffer.data())) {
                failed = true;
                return;
            }
            bytes += 64u << 10;
            offset = (offset + (64u << 10)) % (kImageBytes / 2) + start;
        }
    };
    auto begin = Clock::now();
    std::thread a(reader, std::cref(first), 0);
    std::thread b(reader, std::cref(second), kImageBytes / 2);
    std::this_thread::sleep_for(std::chrono::duration<double>(kTwoReadersSeconds));
    stop = true;
    a.join();
    b.join();
    return failed ? -1 : static_cast<double>(bytes) / Seconds(begin);
}

void Target(const char* what, double ratio, double target) {
    std::printf("  %-58s %5.2fx  (target >= %.1fx) %s\n", what, ratio, target,
                ratio >= target ? "MET" : "MISSED");
}

} // namespace

// Keeps this process, and what it starts, on the CPU it runs on. The CPU, or -1.
int StayOnOneCpu() {
    const char* spread = std::getenv("ORVIK_BENCH_SPREAD");
    if (spread != nullptr && std::strcmp(spread, "1") == 0)
        return -1;
    int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return cpu >= 0 && sched_setaffinity(0, sizeof(set), &set) == 0 ? cpu : -1;
}

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int cpu = StayOnOneCpu();
    char pattern[] = "/tmp/orvik-bench-readpath-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string image = dir + "/image.iso";
    pid_t child = -1;
    int bareFd = -1, wireFd = -1;
    // Before any thread exists; the child opens the image at the first request.
    if (!ForkServer(image, &bareFd, &wireFd, &child) || !WriteImage(image)) {
        std::fprintf(stderr, "bench_readpath: set-up failed\n");
        return 1;
    }
    std::printf("load average at start: %s; %s\n", LoadAverage().c_str(),
                cpu >= 0 ? ("all on CPU " + std::to_string(cpu)).c_str()
                         : "placement left to the scheduler");
    pid_t service = orvik::bench::StartService(ORVIK_TVXBUS_BINARY, dir + "/state-service",
                                               dir + "/tvxbus.log");
    char letter = service < 0 ? 0 : orvik::bench::MountThroughService(image);
    std::string name = std::string("\\\\.\\") + letter + ":";
    HANDLE drive = letter == 0 ? INVALID_HANDLE_VALUE
                               : CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, 0, nullptr);
    InProcess inProcess;
    bool ok = drive != INVALID_HANDLE_VALUE &&
              StartInProcess(&inProcess, dir + "/state-inprocess", image);
    if (!ok)
        std::fprintf(stderr, "bench_readpath: a drive did not come up (see %s/tvxbus.log)\n",
                     dir.c_str());

    Layer layers[kLayerCount] = {
        {"bare Unix socket request/reply", BareRead(bareFd, false)},
        {"bare socket, reply pread() from the image", BareRead(bareFd, true)},
        {"wire read frames alone (no service)", WireRead(wireFd)},
        {"service: ReadFile", ServiceReadFile(drive)},
        {"service: pass-through READ(10)", ServicePassThrough(drive), false},
        {"in process: read through the device stack", KernelRead(&inProcess)},
        {"in process: pass-through READ(10)", KernelPassThrough(&inProcess), false},
        {"in process: ExecuteScsiRequest alone", ExecuteAlone(&inProcess), false},
    };
    std::vector<uint8_t> buffer(kSizes[1]);
    for (int round = 0; round < kRounds + 1 && ok; round++) {
        for (size_t s = 0; s < 2 && ok; s++) {
            double rates[kLayerCount] = {};
            for (int i = 0; i < kLayerCount && ok; i++) {
                Layer& layer = layers[i];
                if (s == 1 && !layer.large)
                    continue;
                rates[i] = Rate(layer.read, kSizes[s], buffer);
                if (rates[i] < 0) {
                    std::fprintf(stderr, "bench_readpath: a read failed: %s, %u KiB\n", layer.name,
                                 kSizes[s] >> 10);
                    ok = false;
                }
            }
            if (round == 0 || !ok) // the first round warms caches and connections
                continue;
            for (int i = 0; i < kLayerCount; i++) {
                if (rates[i] <= 0)
                    continue;
                layers[i].best[s] = std::max(layers[i].best[s], rates[i]);
                layers[i].ratios[s].push_back(rates[i] / rates[kBare]);
                if (s == 0)
                    layers[i].ofExecute.push_back(rates[i] / rates[kExecute]);
            }
        }
    }
    if (ok) {
        std::printf("sequential reads over a %llu MiB image, %d rounds: best MB/s, and the median "
                    "of the rounds' ratios to the bare socket of the same size\n",
                    static_cast<unsigned long long>(kImageBytes >> 20), kRounds);
        std::printf("  %-46s %16s %16s\n", "layer", "64 KiB", "512 KiB");
        for (const Layer& layer : layers) {
            std::printf("  %-46s %8.0f %5.2fx", layer.name, layer.best[0] / 1e6,
                        Median(layer.ratios[0]));
            if (layer.large)
                std::printf(" %8.0f %5.2fx\n", layer.best[1] / 1e6, Median(layer.ratios[1]));
            else
                std::printf(" %16s\n", "(max. 64 KiB)");
        }
        std::printf("targets (medians of the rounds' ratios):\n");
        Target("service pass-through READ(10) 64 KiB / bare socket 64 KiB",
               Median(layers[kServicePassThrough].ratios[0]), 0.5);
        Target("service ReadFile 64 KiB / bare socket 64 KiB",
               Median(layers[kServiceReadFile].ratios[0]), 0.6);
        Target("service ReadFile 512 KiB / bare socket 512 KiB",
               Median(layers[kServiceReadFile].ratios[1]), 0.5);
        Target("in process read 64 KiB / ExecuteScsiRequest 64 KiB",
               Median(layers[kKernelRead].ofExecute), 0.5);
        Target("in process pass-through 64 KiB / ExecuteScsiRequest 64 KiB",
               Median(layers[kKernelPassThrough].ofExecute), 0.5);
        // Whether readers that issue in parallel get more through than one reader alone.
        HANDLE second = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        double alone = layers[kServiceReadFile].best[0];
        double reads = TwoReaders(ServiceReadFile(drive), ServiceReadFile(second));
        double mixed = TwoReaders(ServiceReadFile(drive), ServicePassThrough(second));
        CloseHandle(second);
        std::printf("two readers at once, 64 KiB, a handle each (ratio of one ReadFile reader):\n"
                    "  ReadFile + ReadFile %8.0f MB/s %5.2fx\n"
                    "  ReadFile + pass-through READ(10) %8.0f MB/s %5.2fx\n",
                    reads / 1e6, reads / alone, mixed / 1e6, mixed / alone);
        std::printf("load average at end: %s\n", LoadAverage().c_str());
    }
    StopInProcess(&inProcess);
    if (drive != INVALID_HANDLE_VALUE)
        CloseHandle(drive);
    if (service >= 0)
        orvik::bench::StopService(service);
    ::close(bareFd);
    ::close(wireFd);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
