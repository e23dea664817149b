/*
 * Runs the service and other programs as child processes and gives them a temporary directory to
 * work in. The ServiceProcess constructor names a state directory and exports it in
 * ORVIKDISC_HOME, where children started later find it. Start() forks the service and polls it
 * through the user-mode layer until it answers, and Stop() ends it and collects its exit status.
 * Both work on pid_, which is above 0 while there is a child to wait for.
 */
#include "ServiceFixture.h"

#include "user/User.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvik::test {

TempDir::TempDir() {
    char pattern[] = "/tmp/orvik-svc-XXXXXX";
    char* made = ::mkdtemp(pattern);
    // An empty path marks a failed mkdtemp, and the destructor then removes nothing.
    path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

// Returns the program's exit status, or -1 if it could not be started or a signal ended it. The
// output goes to a file, so a program that writes a lot can't block on a full pipe.
int RunProgram(const std::vector<std::string>& argv, std::string* output) {
    TempDir temp;
    std::string outPath = temp.Path() + "/out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Has to come after the open above, as it copies what descriptor 1 is at that moment.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    int status = 0;
    // Repeats the wait when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0) {
    }
    std::ifstream in(outPath);
    std::stringstream text;
    text << in.rdbuf();
    if (output != nullptr)
        *output = text.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServiceProcess::ServiceProcess(std::string binary) : binary_(std::move(binary)) {
    stateDir_ = temp_.Path() + "/state";
    logPath_ = temp_.Path() + "/service.log";
    ::setenv("ORVIKDISC_HOME", stateDir_.c_str(), 1);
    orvik::user::DropIdleConnections();
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0)
        Stop();
    orvik::user::DropIdleConnections();
}

// Start() opens the log for appending, so after a restart this text covers the earlier runs as
// well.
std::string ServiceProcess::LogText() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ServiceProcess::Start() {
    // The service goes with the test process, also when a test dies half-way.
    int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        return false;
    // Taken before the fork: if the parent dies before the child has asked for its death signal,
    // the child sees another parent id and leaves.
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(log, 1);
        ::dup2(log, 2);
        char* args[] = {const_cast<char*>(binary_.c_str()), const_cast<char*>("--log-level"),
                        const_cast<char*>("debug"), nullptr};
        ::execve(binary_.c_str(), args, environ);
        ::_exit(127);
    }
    ::close(log);
    if (pid_ < 0)
        return false;
    orvik::user::DropIdleConnections();
    // Up to 1000 tries with 10 ms between them, about ten seconds. A child that exits early is
    // collected at once, while after a timeout pid_ stays set, so the destructor still stops the
    // child.
    for (int i = 0; i < 1000; i++) {
        if (orvik::user::QueryServiceVersion(nullptr, 0, nullptr))
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ServiceProcess::Stop() {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows about 30 seconds for a clean end before SIGKILL, which is reported as -1.
    for (int i = 0; i < 3000; i++) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once collected, the process id may be given to another process, so it must not be
            // signalled again.
            pid_ = -1;
            orvik::user::DropIdleConnections();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

int ServiceProcess::OpenDescriptors() const {
    std::string path = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    // Skips the entries "." and "..", since the others each stand for one open descriptor.
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    ::closedir(dir);
    return count;
}

std::string TvxbusBinary() {
    return ORVIK_TVXBUS_BINARY;
}
std::string TestHostBinary() {
    return ORVIK_TEST_HOST_BINARY;
}
std::string HammerBinary() {
    return ORVIK_HAMMER_BINARY;
}

} // namespace orvik::test
