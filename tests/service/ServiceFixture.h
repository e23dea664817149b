// Starting and stopping a real service process on a temporary state directory, for the
// tests that reach it only through the user-mode layer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace orvik::test {

// A temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Runs a program to its end; answers its exit status (-1 when it did not run) and what it
// wrote to stdout and stderr.
int RunProgram(const std::vector<std::string>& argv, std::string* output);

// One service process. ORVIKDISC_HOME is set to <temp>/state for the whole test process
// while the fixture lives, so that the user-mode layer finds this service.
class ServiceProcess {
public:
    explicit ServiceProcess(std::string binary);
    ~ServiceProcess(); // stops a running service with SIGTERM
    const std::string& StateDir() const { return stateDir_; }
    std::string LogText() const;

    // Starts the service and waits until it answers (at most 10 s).
    [[nodiscard]] bool Start();
    // SIGTERM, then waits for the exit; answers the exit status (-1 when killed/hung).
    int Stop();
    pid_t Pid() const { return pid_; }
    // Open descriptors of the running service.
    int OpenDescriptors() const;

private:
    TempDir temp_;
    std::string binary_;
    std::string stateDir_;
    std::string logPath_;
    pid_t pid_ = -1;
};

// Paths of the programs under test (set by CMake).
std::string TvxbusBinary();
std::string TestHostBinary();
std::string HammerBinary();

} // namespace orvik::test
