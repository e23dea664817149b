/*
 * Runs a service process for a benchmark and mounts images through it. StartService sets
 * ORVIKDISC_HOME in the benchmark itself before spawning, and the child inherits it through
 * environ. Idle connections are dropped at both start and stop, so that none is carried over from
 * one service to the next. MountThroughService needs a service that is already up.
 */
#include "BenchService.h"

#include "BenchMount.h"

#include "user/User.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace orvik::bench {

pid_t StartService(const std::string& binary, const std::string& state, const std::string& log) {
    setenv("ORVIKDISC_HOME", state.c_str(), 1);
    orvik::user::DropIdleConnections();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
    char* args[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("--log-level"),
                    const_cast<char*>("warning"), nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, binary.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    // A successful spawn does not mean that the service is listening yet, so it is asked until it
    // answers.
    for (int i = 0; i < 500; i++) {
        if (orvik::user::QueryServiceVersion(nullptr, 0, nullptr))
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reaps the process as well, so a failed start leaves none behind.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
}

void StopService(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    orvik::user::DropIdleConnections();
}

char MountThroughService(const std::string& image) {
    HANDLE control = CreateFileA("\\\\.\\tvxbus", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE)
        return 0;
    // The lambda holds the handle without owning it; MountInOneDrive makes all its calls before it
    // returns, and the handle is closed after that.
    char letter = MountInOneDrive(
        [control](uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength) {
            DWORD got = 0;
            return DeviceIoControl(control, code, const_cast<void*>(in), inLength, out, outLength,
                                   &got, nullptr) != FALSE;
        },
        image);
    CloseHandle(control);
    return letter;
}

} // namespace orvik::bench
