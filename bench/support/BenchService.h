// A service process for the benchmarks: started on its own state directory, made current
// for the user-mode layer of the benchmark, and stopped again.
#pragma once

#include <string>
#include <sys/types.h>

namespace orvik::bench {

// Starts binary with its log (stderr) going to log and waits until it answers (5 s at the
// most). The pid, or -1 when it did not come up.
pid_t StartService(const std::string& binary, const std::string& state, const std::string& log);
void StopService(pid_t pid);
// Mounts the image in the one drive of the running service through the user-mode layer's
// control requests (see MountInOneDrive). The drive's letter, or 0.
char MountThroughService(const std::string& image);

} // namespace orvik::bench
