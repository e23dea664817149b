#include "ManagerFixture.h"

#include "user/User.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvik::manager::test {

namespace {

int Spawn(char* const* argv, const char* logPath, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error = posix_spawnp(pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

} // namespace

TempDir::TempDir() {
    char pattern[] = "/tmp/orvik-mgr-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

bool MakeIso(const std::string& path, const std::string& label) {
    TempDir content;
    if (!WriteFile(content.Path() + "/readme.txt", "a file on the disc\n"))
        return false;
    const std::string log = content.Path() + ".log";
    std::string out = path;
    std::string volume = label;
    std::string folder = content.Path();
    char* argv[] = {const_cast<char*>("genisoimage"),
                    const_cast<char*>("-quiet"),
                    const_cast<char*>("-V"),
                    volume.data(),
                    const_cast<char*>("-o"),
                    out.data(),
                    folder.data(),
                    nullptr};
    pid_t pid = -1;
    if (Spawn(argv, log.c_str(), &pid) != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ::unlink(log.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ServiceProcess::ServiceProcess() {
    stateDir_ = temp_.Path() + "/state";
    logPath_ = temp_.Path() + "/service.log";
    ::setenv("ORVIKDISC_HOME", stateDir_.c_str(), 1);
    orvik::user::DropIdleConnections();
}

ServiceProcess::~ServiceProcess() {
    Stop();
    orvik::user::DropIdleConnections();
}

std::string ServiceProcess::LogText() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ServiceProcess::Start() {
    return StartBinary(ORVIK_TVXBUS_BINARY);
}

bool ServiceProcess::ControlDeviceOpens() {
    HANDLE handle = CreateFileA("\\\\.\\tvxbus", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

bool ServiceProcess::StartBinary(std::string binary) {
    char* argv[] = {binary.data(), const_cast<char*>("--log-level"), const_cast<char*>("debug"),
                    nullptr};
    if (Spawn(argv, logPath_.c_str(), &pid_) != 0) {
        pid_ = -1;
        return false;
    }
    orvik::user::DropIdleConnections();
    for (int i = 0; i < 1000; ++i) {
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

void ServiceProcess::Stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            orvik::user::DropIdleConnections();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    orvik::user::DropIdleConnections();
}

} // namespace orvik::manager::test
