// Test support for the manager: temporary folders, ISO images made with genisoimage, and
// a real tvxbus service process on a state directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>

namespace orvik::manager::test {

// A temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Makes an ISO 9660 image at path holding one small file; false when genisoimage fails.
[[nodiscard]] bool MakeIso(const std::string& path, const std::string& label);
// Writes text into a file.
[[nodiscard]] bool WriteFile(const std::string& path, const std::string& text);

// One tvxbus process. ORVIKDISC_HOME points at its state directory while it lives, so the
// user-mode layer of this test process reaches it.
class ServiceProcess {
public:
    ServiceProcess();
    ~ServiceProcess(); // SIGTERM, then waits
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    const std::string& StateDir() const { return stateDir_; }
    // Starts the service and waits until it answers (at most 10 s).
    [[nodiscard]] bool Start();
    // True when the driver's control device opens.
    [[nodiscard]] static bool ControlDeviceOpens();
    void Stop();
    std::string LogText() const;

private:
    [[nodiscard]] bool StartBinary(std::string binary);

    TempDir temp_;
    std::string stateDir_;
    std::string logPath_;
    pid_t pid_ = -1;
};

} // namespace orvik::manager::test
