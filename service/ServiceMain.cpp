#include "Service.h"

#include "Log.h"
#include "Server.h"
#include "ServiceUsage.h"
#include "iscsi/Target.h"
#include "wire/Wire.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ORVIK_VERSION
#define ORVIK_VERSION "0.0.0"
#endif

namespace orvik::service {

namespace {

constexpr int kDrainMs = 10000; // how long stopping waits for requests in the driver

struct Options {
    bool help = false;
    bool version = false;
    LogLevel level = LogLevel::Info;
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            options->help = true;
        } else if (std::strcmp(arg, "-V") == 0 || std::strcmp(arg, "--version") == 0) {
            options->version = true;
        } else if (std::strcmp(arg, "--log-level") == 0 ||
                   std::strncmp(arg, "--log-level=", 12) == 0) {
            const char* value = arg[11] == '=' ? arg + 12 : (i + 1 < argc ? argv[++i] : nullptr);
            if (value == nullptr || !ParseLogLevel(value, &options->level)) {
                std::fprintf(stderr, "tvxbus: --log-level wants error, warning, info or debug\n");
                return false;
            }
        } else {
            std::fprintf(stderr, "tvxbus: unknown argument '%s' (try --help)\n", arg);
            return false;
        }
    }
    return true;
}

// Creates the directory and its missing parents (mode 0700); an existing one must be a
// directory of this user and is narrowed to 0700.
bool PrepareStateDirectory(const std::string& dir, std::string* error) {
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        std::string part = dir.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create '" + part + "': " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos)
            break;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "'" + dir + "' is not a directory";
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *error = "'" + dir + "' belongs to user id " + std::to_string(st.st_uid) + ", not to " +
                 std::to_string(::getuid());
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        *error = "cannot set mode 0700 on '" + dir + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

// Takes the state directory's lock for the life of the process. 1: taken; 0: another
// instance holds it; -1: failure (*error).
int TakeLock(const std::string& dir, int* lockFd, std::string* error) {
    std::string path = wire::LockPath(dir);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot open the lock file '" + path + "': " + std::strerror(errno);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        char pid[32] = {0};
        ssize_t n = ::pread(fd, pid, sizeof(pid) - 1, 0);
        ::close(fd);
        if (e == EWOULDBLOCK) {
            *error = n > 0 ? std::string(pid, strcspn(pid, "\n")) : std::string("?");
            return 0;
        }
        *error = "cannot lock '" + path + "': " + std::strerror(e);
        return -1;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
        Log(LogLevel::Warning, "cannot write the process id into '%s'", path.c_str());
    *lockFd = fd;
    return 1;
}

// SIGTERM and SIGINT arrive through a descriptor; every thread (the kernel layer's
// included, so block them before it starts) leaves them alone.
int BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    std::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

int LoadDrivers(kernel::KernelHost& host, const BuiltinDriver* drivers, size_t count) {
    if (count == 0)
        Log(LogLevel::Warning, "no driver is built into this service: clients will not find "
                               "the tvxbus control device");
    for (size_t i = 0; i < count; i++) {
        NTSTATUS status = host.LoadDriver(drivers[i].entry, drivers[i].serviceName);
        if (!NT_SUCCESS(status)) {
            Log(LogLevel::Error, "driver %s failed to load: status 0x%08x", drivers[i].serviceName,
                static_cast<unsigned>(status));
            return kExitFailure;
        }
        Log(LogLevel::Info, "driver %s loaded", drivers[i].serviceName);
    }
    return kExitOk;
}

int Serve(kernel::KernelHost& host, const std::string& dir, int stopFd,
          const BuiltinDriver* drivers, size_t count) {
    std::string error;
    NTSTATUS status = host.Start(kernel::KernelConfig{dir}, &error);
    if (!NT_SUCCESS(status)) {
        Log(LogLevel::Error, "the kernel layer did not start: %s (status 0x%08x)", error.c_str(),
            static_cast<unsigned>(status));
        return kExitFailure;
    }
    if (LoadDrivers(host, drivers, count) != kExitOk) {
        host.Stop();
        return kExitFailure;
    }
    // The iSCSI target goes before the server and stops after it: connection threads of
    // the server reach it until they have ended.
    auto* target = new iscsi::Target(&host, dir);
    target->LoadSaved();
    Server* server = new Server(&host, target);
    if (!server->Listen(wire::SocketPath(dir), &error)) {
        Log(LogLevel::Error, "%s", error.c_str());
        delete server;
        delete target;
        host.Stop();
        return kExitFailure;
    }
    Log(LogLevel::Info, "serving clients on %s", wire::SocketPath(dir).c_str());
    bool drained = server->Run(stopFd, kDrainMs);
    if (drained)
        target->Stop();
    // A system shutdown, never a removal of the bus: removal would forget the drives.
    status = host.SystemShutdown();
    if (!NT_SUCCESS(status))
        Log(LogLevel::Warning, "system shutdown request answered 0x%08x",
            static_cast<unsigned>(status));
    if (!drained) {
        // Threads still inside the driver: the layer cannot be torn down under them. The
        // registry is written at every change, so nothing is lost by leaving now.
        Log(LogLevel::Error, "leaving without tearing the kernel layer down");
        std::fflush(stderr);
        ::_exit(kExitFailure);
    }
    delete server;
    delete target;
    host.Stop();
    Log(LogLevel::Info, "stopped");
    return kExitOk;
}

} // namespace

int ServiceMain(int argc, char** argv, const BuiltinDriver* drivers, size_t driverCount) {
    Options options;
    if (!ParseOptions(argc, argv, &options))
        return kExitUsage;
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (options.version) {
        std::printf("tvxbus %s (protocol %u)\n", ORVIK_VERSION, wire::kProtocolVersion);
        return kExitOk;
    }
    SetLogLevel(options.level);
    std::string dir = wire::StateDirectory();
    if (dir.empty()) {
        Log(LogLevel::Error, "no state directory: set ORVIKDISC_HOME or HOME");
        return kExitFailure;
    }
    if (dir[0] != '/') {
        Log(LogLevel::Error, "the state directory '%s' must be an absolute path", dir.c_str());
        return kExitFailure;
    }
    std::string error;
    if (!PrepareStateDirectory(dir, &error)) {
        Log(LogLevel::Error, "state directory: %s", error.c_str());
        return kExitFailure;
    }
    int lockFd = -1;
    int locked = TakeLock(dir, &lockFd, &error);
    if (locked == 0) {
        Log(LogLevel::Error, "another tvxbus (pid %s) already serves %s", error.c_str(),
            dir.c_str());
        return kExitAlreadyRunning;
    }
    if (locked < 0) {
        Log(LogLevel::Error, "%s", error.c_str());
        return kExitFailure;
    }
    int stopFd = BlockStopSignals();
    if (stopFd < 0) {
        Log(LogLevel::Error, "cannot take over SIGTERM and SIGINT: %s", std::strerror(errno));
        return kExitFailure;
    }
    kernel::KernelHost host;
    int code = Serve(host, dir, stopFd, drivers, driverCount);
    ::close(stopFd);
    ::close(lockFd);
    return code;
}

} // namespace orvik::service
