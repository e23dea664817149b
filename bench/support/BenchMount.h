// Mounting an image in a tvxbus drive through the six control requests, for benchmarks that
// reach the driver through the user-mode layer or through the kernel layer in process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvik::bench {

// One device-control request on the tvxbus control device: true when it succeeded.
using ControlCall =
    std::function<bool(std::uint32_t code, const void* input, std::uint32_t inputLength,
                       void* output, std::uint32_t outputLength)>;

// Sets the drive count to one, mounts the image in that drive by name and waits (5 s at
// the most) until the drive has a letter. The letter, or 0 when a step failed.
char MountInOneDrive(const ControlCall& control, const std::string& image);

} // namespace orvik::bench
