// The socket side of the service: accepts clients of the service's own user id and serves
// each connection on a thread of its own until it closes or the service stops.
#pragma once

#include "kernel/KernelHost.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace orvik::iscsi {
class Target;
}

namespace orvik::service {

constexpr size_t kMaxConnections = 128;

class Server {
public:
    Server(kernel::KernelHost* host, iscsi::Target* target) : host_(host), target_(target) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the socket at path with mode 0600, replacing a stale one. *error says why not.
    [[nodiscard]] bool Listen(const std::string& path, std::string* error);
    // Accepts clients until one of the signals in the blocked set arrives (stopFd, a
    // signalfd), then stops accepting, closes every connection, cancels the requests they
    // wait for and waits for their threads (at most drainMs). false: some connection
    // threads still wait for the driver (the server must then outlive the process).
    [[nodiscard]] bool Run(int stopFd, int drainMs);

private:
    void Accept();
    void Serve(int fd);
    bool StopConnections(int drainMs);

    kernel::KernelHost* host_;
    iscsi::Target* target_;
    int listenFd_ = -1;
    std::string path_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
    std::set<int> connections_;
};

} // namespace orvik::service
