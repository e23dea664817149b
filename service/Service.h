// The tvxbus service: hosts the kernel layer on the state directory with the built-in
// drivers loaded and serves user-mode clients on the socket there (see wire/Wire.h).
#pragma once

#include "kernel/KernelHost.h"

#include <cstddef>

namespace orvik::service {

// A driver the service loads at start, by the name of its service key
// ("\Registry\Machine\System\CurrentControlSet\Services\<serviceName>").
struct BuiltinDriver {
    const char* serviceName;
    PDRIVER_INITIALIZE entry;
};

// The drivers of this build of the service (BuiltinDrivers*.cpp).
const BuiltinDriver* BuiltinDrivers(size_t* count);

// Exit codes of the service.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitAlreadyRunning = 3;

// The whole program: options, state directory, lock, kernel layer, drivers, socket,
// serving until SIGTERM or SIGINT, then a system shutdown. Answers the exit code.
int ServiceMain(int argc, char** argv, const BuiltinDriver* drivers, size_t driverCount);

} // namespace orvik::service
