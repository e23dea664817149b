// The tvxbus service of a state directory: whether it runs (status), starting and stopping
// it (service start|stop), and reaching its control device for the drive commands.
//
// The service holds an exclusive lock on "tvxbus.lock" in the state directory for its
// whole life and writes its pid there. Whether a service runs is asked of that lock, never
// guessed from a pid alone, so that a stale pid never makes orvikctl signal a stranger.
#include "Cli.h"

#include "user/User.h"
#include "wire/Wire.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace orvik::cli {

namespace {

constexpr int kStartWaitMs = 10000; // how long a start waits for the socket to answer
constexpr int kStopWaitMs = 20000;  // the service drains running requests for up to 10 s
// The start, stop and pid loops step by this, so a start polls up to 200 times (10000 / 50) and a
// stop up to 400. They add up the sleeps alone; time spent inside a query comes on top.
constexpr int kPollMs = 50;
constexpr const char* kLogName = "tvxbus.log";

// Splits ms for nanosleep: 1500 becomes 1 s and 500000000 ns, which keeps the nanosecond part
// below one second as the call demands.
void SleepMs(int ms) {
    timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into t, so a signal makes the next round sleep just
    // that rest, not the full time again.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Creates the state directory (and missing parents) with mode 0700.
bool MakeDirectories(const std::string& dir, std::string* error) {
    // Makes one prefix per slash and then the whole path: "/a/b" gives "/a" at 2 and "/a/b" at 4.
    // Starting at 1 skips the leading slash, so no empty name reaches mkdir.
    for (std::size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/')
            continue;
        const std::string part = dir.substr(0, at);
        // EEXIST is the normal case for parents. An existing directory keeps its mode; 0700
        // applies to new ones.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create '" + part + "': " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Runs in the child: a session of its own, stdin from /dev/null, output to the log.
[[noreturn]] void ExecService(const std::string& binary, const std::string& logPath) {
    ::setsid();
    // Both files are opened before any dup2, while the inherited descriptors are still in place.
    int in = ::open("/dev/null", O_RDONLY);
    // O_APPEND keeps the output of earlier runs. With O_NOFOLLOW a symbolic link under the log's
    // name makes the open fail, and the output then goes to /dev/null.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    // Never the caller's terminal or pipe: a script reading orvikctl's output would wait
    // for the service to end.
    if (log < 0)
        log = ::open("/dev/null", O_WRONLY);
    if (in >= 0)
        ::dup2(in, 0);
    if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
    }
    // The program path is the sole argument. The state directory is not passed on; execv hands
    // over the caller's environment.
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execv(binary.c_str(), argv);
    // Stderr is the log by now, so this text lands there. StartService sees exit status 127 and
    // points the user to the log. _exit leaves without running the exit handlers inherited from
    // the parent.
    std::fprintf(stderr, "orvikctl: cannot run '%s': %s\n", binary.c_str(), std::strerror(errno));
    ::_exit(127);
}

} // namespace

// The regular-file test is needed because access grants X_OK for a searchable directory too. stat
// follows symbolic links, so a link to a program passes.
bool IsExecutable(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string StateDir() {
    return wire::StateDirectory();
}

// Decides by whether the service answers a version query, not by the lock. The callers here return
// any code other than kExitOk at once; the message is already printed by then.
int NeedService(const char* remedy) {
    const std::string dir = StateDir();
    if (dir.empty())
        return Fail(kExitFailure, "no state directory: set ORVIKDISC_HOME or HOME");
    if (!user::QueryServiceVersion(nullptr, 0, nullptr))
        return Fail(kExitNotRunning,
                    "the tvxbus service does not run for " + dir + " (" + remedy + ")");
    return kExitOk;
}

// Asks for the service first, so that a stopped service yields kExitNotRunning and kExitFailure is
// left for a device that does not open.
int OpenControl() {
    if (int code = NeedService(); code != kExitOk)
        return code;
    if (!VcdOpenControl())
        return Fail(kExitFailure, "the service runs but its tvxbus control device does not open "
                                  "(driver not loaded?)");
    return kExitOk;
}

// Returns 0 when no service holds the lock, its pid when one does, and -1 when the lock is held
// but no pid can be read. Callers must tell -1 from a pid before they signal: kill with -1
// addresses every process the user may signal.
long RunningServicePid(const std::string& stateDir) {
    const std::string path = wire::LockPath(stateDir);
    // Opened without O_CREAT, so asking leaves no lock file behind; a missing file means no
    // service.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    long pid = 0;
    // A shared request is refused while the service holds its exclusive lock, yet two orvikctl
    // runs asking at once do not take each other for a service. LOCK_NB turns the refusal into
    // EWOULDBLOCK instead of a wait for the service's end.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN); // nobody holds it: no service
    } else if (errno == EWOULDBLOCK) {
        // Zeroed, and read with one byte to spare, so the text given to strtol always ends in NUL.
        char text[32] = {};
        // The service writes its pid just after taking the lock.
        for (int waited = 0; waited < 1000 && pid <= 0; waited += kPollMs) {
            // pread at offset 0 reads the file from its start on each try; a plain read would go
            // on from where the last one ended. An empty or non-numeric file gives 0 and another
            // try, about one second in all.
            ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
            pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
            if (pid <= 0)
                SleepMs(kPollMs);
        }
        if (pid <= 0)
            pid = -1; // held, but by a process that wrote no pid
    }
    ::close(fd);
    return pid;
}

// Looks at ORVIKDISC_TVXBUS first, then next to the running program, then along PATH. A set
// variable settles the matter: if it names no executable the result is empty, with no fallback, so
// a mistyped path does not quietly start another tvxbus.
std::string FindServiceBinary() {
    if (const char* env = std::getenv("ORVIKDISC_TVXBUS"); env != nullptr && env[0] != '\0')
        return IsExecutable(env) ? std::string(env) : std::string();
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        // readlink adds no NUL; the byte held back from its size is for this one.
        self[n] = '\0';
        std::string dir(self);
        // Keeps everything through the last slash: "/usr/bin/orvikctl" becomes "/usr/bin/", and
        // the name tried is "/usr/bin/tvxbus".
        dir.erase(dir.rfind('/') + 1);
        if (IsExecutable(dir + "tvxbus"))
            return dir + "tvxbus";
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // For "/a:/b" the folders start at 0 and 3. The last one ends at size 5, which sets start to 6
    // and ends the loop.
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        // Empty and relative entries, which a shell would resolve against the current directory,
        // are passed over.
        if (!folder.empty() && folder[0] == '/' && IsExecutable(folder + "/tvxbus"))
            return folder + "/tvxbus";
        start = end + 1;
    }
    return std::string();
}

// Starts the service in a child and returns once it answers, ends or the wait runs out. A running
// service counts as success, so a script may call start repeatedly.
int StartService(const std::string& stateDir) {
    if (long pid = RunningServicePid(stateDir); pid != 0) {
        std::printf("tvxbus already runs for %s (pid %ld)\n", stateDir.c_str(), pid);
        return kExitOk;
    }
    if (stateDir[0] != '/')
        return Fail(kExitFailure,
                    "the state directory '" + stateDir + "' must be an absolute path");
    // Read again to choose the message: an empty result means a wrong variable if one is set,
    // otherwise a search that found nothing.
    const char* chosen = std::getenv("ORVIKDISC_TVXBUS");
    const std::string binary = FindServiceBinary();
    if (binary.empty() && chosen != nullptr && chosen[0] != '\0')
        return Fail(kExitFailure, std::string("ORVIKDISC_TVXBUS names '") + chosen +
                                      "', which is not an executable file");
    if (binary.empty())
        return Fail(kExitFailure, "cannot find the tvxbus program (set ORVIKDISC_TVXBUS, or "
                                  "install it next to orvikctl or on PATH)");
    std::string error;
    // Must come before the fork, since the child opens its log inside this directory.
    if (!MakeDirectories(stateDir, &error))
        return Fail(kExitFailure, error);
    const std::string logPath = stateDir + "/" + kLogName;
    // Empties the stdio buffers so that the child does not begin with a copy of the parent's
    // pending output.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0)
        return Fail(kExitFailure, std::string("cannot start tvxbus: ") + std::strerror(errno));
    if (pid == 0)
        ExecService(binary, logPath);
    for (int waited = 0; waited < kStartWaitMs; waited += kPollMs) {
        int status = 0;
        // Looks for a child that has ended before asking for an answer, so a failed start is
        // reported at the next poll and not after the whole wait. WNOHANG returns 0 while the
        // child lives.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Status 3 is taken to mean that another service has this directory, as when two
            // starts race; the goal is met, so it is a success.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
                std::printf("tvxbus already runs for %s\n", stateDir.c_str());
                return kExitOk;
            }
            // A child killed by a signal is shown the shell's way: signal 9 gives 137.
            const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return Fail(kExitFailure, "tvxbus ended at start (exit status " + std::to_string(exit) +
                                          "); see " + logPath);
        }
        char version[64];
        std::uint16_t protocol = 0;
        if (user::QueryServiceVersion(version, sizeof(version), &protocol)) {
            std::printf("tvxbus started for %s (pid %ld)\n", stateDir.c_str(),
                        static_cast<long>(pid));
            return kExitOk;
        }
        SleepMs(kPollMs);
    }
    // The child is not signalled here and may still come up later; the pid in the message lets the
    // user find it.
    return Fail(kExitFailure, "tvxbus (pid " + std::to_string(pid) + ") did not answer within " +
                                  std::to_string(kStartWaitMs / 1000) + " s; see " + logPath);
}

// Sends SIGTERM once, then waits for the lock, not the pid, to go free. A service that does not
// run is a success.
int StopService(const std::string& stateDir) {
    const long pid = RunningServicePid(stateDir);
    if (pid == 0) {
        std::printf("tvxbus does not run for %s\n", stateDir.c_str());
        return kExitOk;
    }
    // Must stay before the kill, which would otherwise get -1 as its target.
    if (pid < 0)
        return Fail(kExitFailure, "the lock of " + stateDir + " is held but names no process");
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
        return Fail(kExitFailure, "cannot stop tvxbus (pid " + std::to_string(pid) +
                                      "): " + std::strerror(errno));
    for (int waited = 0; waited < kStopWaitMs; waited += kPollMs) {
        // A child of this very process (a start earlier in the same run) is reaped here.
        (void)::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        if (RunningServicePid(stateDir) == 0) {
            // Done only after the lock is seen free, when the service on the other end is gone.
            user::DropIdleConnections();
            std::printf("tvxbus stopped (pid %ld)\n", pid);
            return kExitOk;
        }
        SleepMs(kPollMs);
    }
    return Fail(kExitFailure, "tvxbus (pid " + std::to_string(pid) + ") did not stop within " +
                                  std::to_string(kStopWaitMs / 1000) + " s");
}

int RunStatus(const Args& args) {
    const std::string dir = StateDir();
    if (dir.empty())
        return Fail(kExitFailure, "no state directory: set ORVIKDISC_HOME or HOME");
    char version[64] = {};
    std::uint16_t protocol = 0;
    // Running means here that the service answers. The lock is read for the pid alone, and the
    // driver is tried only when there was an answer.
    const bool running = user::QueryServiceVersion(version, sizeof(version), &protocol);
    const long pid = running ? RunningServicePid(dir) : 0;
    const bool driver = running && VcdOpenControl();
    if (args.json) {
        // Both 0 and -1 become null here, and the text form leaves the pid line out.
        const std::string pidText = pid > 0 ? std::to_string(pid) : "null";
        const std::string protocolText = running ? std::to_string(protocol) : "null";
        std::printf("{\"running\": %s, \"version\": %s, \"protocol\": %s, \"pid\": %s, "
                    "\"driver_loaded\": %s, \"state_directory\": %s}\n",
                    running ? "true" : "false", running ? JsonString(version).c_str() : "null",
                    protocolText.c_str(), pidText.c_str(), driver ? "true" : "false",
                    JsonString(dir.c_str()).c_str());
    } else {
        std::printf("service: %s\n", running ? "running" : "stopped");
        if (running) {
            std::printf("version: %s (protocol %u)\n", version, protocol);
            if (pid > 0)
                std::printf("pid: %ld\n", pid);
            std::printf("driver: %s\n", driver ? "loaded" : "not loaded");
        }
        std::printf("state directory: %s\n", dir.c_str());
    }
    // The exit status carries the answer in both output forms, so a script can test it without
    // reading the text.
    return running ? kExitOk : kExitNotRunning;
}

int RunService(const Args& args) {
    if (args.words.size() != 1)
        return Usage("service", "wants start or stop");
    // Checked here once for both commands; StartService and StopService build paths from the
    // directory and count on it not being empty.
    const std::string dir = StateDir();
    if (dir.empty())
        return Fail(kExitFailure, "no state directory: set ORVIKDISC_HOME or HOME");
    if (std::strcmp(args.words[0], "start") == 0)
        return StartService(dir);
    if (std::strcmp(args.words[0], "stop") == 0)
        return StopService(dir);
    return Usage("service", std::string("'") + args.words[0] + "' is neither start nor stop");
}

const char kStatusUsage[] =
    "Usage: orvikctl status [--json]\n"
    "\n"
    "Shows whether the tvxbus service runs for the state directory, and its version\n"
    "and pid while it runs. Exit status 3 when it does not run.\n"
    "\n"
    "Example: orvikctl status --json\n";

const char kServiceUsage[] =
    "Usage: orvikctl service start|stop\n"
    "\n"
    "Starts the tvxbus service in the background for the state directory, its output\n"
    "going to tvxbus.log there, and waits until it answers; or stops it and waits until\n"
    "it has ended. Drives and mounts come back at the next start. Starting a running\n"
    "service or stopping a stopped one only says so.\n"
    "\n"
    "Example: orvikctl service start\n";

} // namespace orvik::cli
