/*
 * Listens on a Unix socket and answers framed requests, with one thread for each accepted
 * connection. Listen must succeed before Run, which polls the socket and a stop descriptor on the
 * caller's thread and starts a detached Serve thread per client. Serve loops from frame to
 * HandleRequest to reply, with a Session of its own that needs no lock. The threads share
 * connections_, guarded by mutex_, and shutdown counts as complete once that set is empty.
 */
#include "Server.h"

#include "Log.h"
#include "Requests.h"
#include "wire/Wire.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace orvik::service {

namespace {

constexpr int kListenBacklog = 64;

} // namespace

Server::~Server() {
    // Still -1 if Listen failed or Run has already closed the socket.
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

bool Server::Listen(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating zero needs a byte: with a 108-byte
    // sun_path the longest path is 107.
    if (path.size() >= sizeof(address.sun_path)) {
        *error = "socket path '" + path + "' is longer than a socket address allows (" +
                 std::to_string(sizeof(address.sun_path) - 1) + " bytes)";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    // The lock is held, so a socket left at the path is a stale one.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove the old socket '" + path + "': " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // bind creates the file with mode 0777 & ~umask, so 0177 gives 0600 from the first moment,
    // before chmod runs. The umask belongs to the whole process and is put back at once.
    mode_t old = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int bindError = errno;
    ::umask(old);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, kListenBacklog) != 0) {
        *error =
            "cannot listen on '" + path + "': " + std::strerror(bound != 0 ? bindError : errno);
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    path_ = path;
    return true;
}

bool Server::Run(int stopFd, int drainMs) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (true) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Log(LogLevel::Error, "waiting for clients failed: %s", std::strerror(errno));
            break;
        }
        // Checked before the listening socket, so a stop wins over a client that arrives at the
        // same time.
        if (fds[1].revents != 0) {
            signalfd_siginfo info{};
            if (::read(stopFd, &info, sizeof(info)) == sizeof(info))
                Log(LogLevel::Info, "%s received: shutting down",
                    strsignal(static_cast<int>(info.ssi_signo)));
            break;
        }
        if (fds[0].revents != 0)
            Accept();
    }
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
    return StopConnections(drainMs);
}

void Server::Accept() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            Log(LogLevel::Warning, "accepting a client failed: %s", std::strerror(errno));
        if (errno == EMFILE || errno == ENFILE)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
        Log(LogLevel::Warning, "refused a client of user id %d (pid %d): only user id %d is served",
            static_cast<int>(peer.uid), static_cast<int>(peer.pid), static_cast<int>(::getuid()));
        ::close(fd);
        return;
    }
    {
        // The limit check and the insert share one lock. The descriptor is registered before its
        // thread starts, so StopConnections cannot overlook a connection whose thread has not run
        // yet.
        std::lock_guard<std::mutex> hold(mutex_);
        if (connections_.size() >= kMaxConnections) {
            Log(LogLevel::Warning, "refused a client: %zu connections are open already",
                connections_.size());
            ::close(fd);
            return;
        }
        connections_.insert(fd);
    }
    wire::SizeSocketBuffers(fd);
    Log(LogLevel::Debug, "client connected (pid %d)", static_cast<int>(peer.pid));
    // Nobody joins this thread; its entry in connections_ stands for it, and the Server must
    // outlive it.
    std::thread([this, fd] { Serve(fd); }).detach();
}

void Server::Serve(int fd) {
    Session session;
    session.host = host_;
    session.fd = fd;
    session.stopping = &stopping_;
    session.target = target_;
    std::vector<uint8_t> body;
    while (true) {
        wire::FrameHeader header;
        wire::HeaderCheck check = wire::HeaderCheck::Ok;
        wire::IoResult result = wire::ReceiveFrame(fd, false, &header, &body, &check);
        if (result == wire::IoResult::Malformed) {
            Log(LogLevel::Warning, "closing a connection: %s", wire::HeaderCheckText(check));
            break;
        }
        if (result != wire::IoResult::Ok) {
            if (result == wire::IoResult::Failed)
                Log(LogLevel::Debug, "a client left in the middle of a frame");
            break;
        }
        wire::Op op = static_cast<wire::Op>(header.op);
        wire::Writer reply;
        if (!HandleRequest(session, op, body, &reply)) {
            Log(LogLevel::Warning, "closing a connection: malformed %s request", wire::OpName(op));
            break;
        }
        // The tag goes back unchanged with the reply. The tail is sent straight from where
        // session.tail points, so that memory must stay valid until this call returns.
        if (wire::SendFrameParts(fd, header.op | wire::kReplyBit, header.tag, reply.Data(),
                                 session.tail, session.tailSize) != wire::IoResult::Ok)
            break;
    }
    // Handles are closed before the entry is erased, so an empty connections_ means that no
    // connection still has handles to close.
    CloseSessionHandles(session);
    std::lock_guard<std::mutex> hold(mutex_);
    // Erase and close happen under one lock: otherwise the descriptor number could be reused while
    // still listed, and StopConnections would shut down the wrong descriptor.
    connections_.erase(fd);
    ::close(fd);
    idle_.notify_all();
}

bool Server::StopConnections(int drainMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    stopping_ = true;
    // Wakes every connection thread that waits for its client; one that waits for the
    // driver sees stopping_ and cancels its request.
    for (int fd : connections_)
        ::shutdown(fd, SHUT_RDWR);
    // The wait releases mutex_, which Serve needs to erase its entry. The descriptors were only
    // shut down above; closing them is left to their threads.
    if (!idle_.wait_for(hold, std::chrono::milliseconds(drainMs),
                        [this] { return connections_.empty(); })) {
        Log(LogLevel::Error, "%zu connections still wait for the driver after %d ms",
            connections_.size(), drainMs);
        return false;
    }
    return true;
}

} // namespace orvik::service
