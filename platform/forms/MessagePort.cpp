/*
 * Carries small fixed-size messages between processes over a local stream socket. Open claims the
 * socket path and starts a thread in Serve, which takes one connection at a time, checks the
 * sender and the record in HandleConnection, and posts the message to the application. Close wakes
 * that thread through a pipe and joins it before it releases the descriptors. PostMessageToPort is
 * the sending side and shares the record layout and byte helpers with the receiver.
 */
#include "MessagePort.h"

#include "Forms.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvik::forms {

namespace {

// How long a client may take to deliver its record.
constexpr int kRecordTimeoutMs = 1000;
constexpr int kBacklog = 8;

// Starts at the last byte, the most significant one: 34 12 00 00 (hex) gives 0x1234. The result
// does not depend on the machine's own byte order.
template <size_t N> uint64_t ReadLe(const uint8_t (&b)[N]) {
    uint64_t v = 0;
    for (size_t i = N; i-- > 0;)
        v = (v << 8) | b[i];
    return v;
}

template <size_t N> void WriteLe(uint8_t (&b)[N], uint64_t v) {
    for (size_t i = 0; i < N; ++i, v >>= 8)
        b[i] = static_cast<uint8_t>(v);
}

// Reads errno, so call it before close or unlink, which may overwrite the value.
std::string Reason(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

[[nodiscard]] bool MakeAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A length equal to the array is refused too, which leaves room for the terminating zero that
    // memset put there.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = path + ": a socket path must have 1 to " +
                std::to_string(sizeof addr.sun_path - 1) + " bytes";
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Reads exactly size bytes unless the peer stops or the time runs out.
size_t ReadFull(int fd, uint8_t* to, size_t size) {
    // A short count tells the caller that the peer closed, an error occurred or a wait timed out.
    // The time limit applies to each wait for more bytes, since one record may arrive in several
    // pieces.
    size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kRecordTimeoutMs) <= 0)
            break;
        ssize_t n = read(fd, to + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

} // namespace

bool TMessagePort::Open(const std::string& socketPath, std::string& error) {
    if (FListen >= 0) {
        error = socketPath + ": this port is already open at " + FPath;
        return false;
    }
    sockaddr_un addr;
    if (!MakeAddress(socketPath, addr, error))
        return false;

    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as something other than a socket
    // and is left alone.
    if (lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = socketPath + ": exists and is not a socket; not replacing it";
            return false;
        }
        // A socket file outlives the program that bound it, so its presence proves nothing; a
        // successful connect shows that someone is listening.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered =
            probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            close(probe);
        if (answered) {
            error = socketPath + ": another program is listening there";
            return false;
        }
        // bind fails on a name that already exists, so the stale file has to go first.
        unlink(socketPath.c_str()); // left by a program that is gone
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Reason(socketPath, "cannot create a socket");
        return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = Reason(socketPath, "cannot bind");
        close(fd);
        return false;
    }
    // Permissions are narrowed before listen, because no client can connect until the socket
    // listens.
    if (chmod(socketPath.c_str(), 0600) != 0 || listen(fd, kBacklog) != 0 ||
        pipe2(FWakePipe, O_CLOEXEC) != 0) {
        error = Reason(socketPath, "cannot listen");
        close(fd);
        unlink(socketPath.c_str());
        FWakePipe[0] = FWakePipe[1] = -1;
        return false;
    }
    // FListen and FPath are set before the thread starts, as Serve and HandleConnection read them
    // without a lock.
    FListen = fd;
    FPath = socketPath;
    FThread = std::thread(&TMessagePort::Serve, this);
    return true;
}

void TMessagePort::Close() {
    if (FListen < 0)
        return;
    // The value of the byte does not matter; Serve only checks that the pipe has something to
    // report.
    const char wake = 1;
    while (write(FWakePipe[1], &wake, 1) < 0 && errno == EINTR) {
    }
    // Joining first keeps the thread from polling descriptors that are closed or reused. A
    // connection being handled is finished before the join returns.
    FThread.join();
    close(FListen);
    close(FWakePipe[0]);
    close(FWakePipe[1]);
    FListen = -1;
    FWakePipe[0] = FWakePipe[1] = -1;
    unlink(FPath.c_str());
    FPath.clear();
}

void TMessagePort::Serve() {
    for (;;) {
        pollfd p[2] = {{FListen, POLLIN, 0}, {FWakePipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the listening socket, so waiting clients do not delay Close.
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        HandleConnection(fd);
        close(fd);
    }
}

void TMessagePort::HandleConnection(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel supplies these credentials, so the client cannot state a user id of its own in
    // the record.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid()) {
        ++FRefused;
        std::fprintf(stderr, "%s: refused a message from user id %u\n", FPath.c_str(),
                     static_cast<unsigned>(peer.uid));
        return;
    }
    TPortRecord record;
    if (ReadFull(fd, reinterpret_cast<uint8_t*>(&record), sizeof record) != sizeof record ||
        ReadLe(record.Reserved) != 0) {
        ++FRefused;
        std::fprintf(stderr, "%s: refused a malformed message record\n", FPath.c_str());
        return;
    }
    Application->PostMessage(nullptr, static_cast<uint32_t>(ReadLe(record.Message)),
                             static_cast<uintptr_t>(ReadLe(record.WParam)),
                             static_cast<intptr_t>(ReadLe(record.LParam)));
}

bool PostMessageToPort(const std::string& socketPath, uint32_t msg, uint64_t wParam, int64_t lParam,
                       std::string& error) {
    sockaddr_un addr;
    if (!MakeAddress(socketPath, addr, error))
        return false;
    // Zeroed so that Reserved passes the receiver's check for 0.
    TPortRecord record{};
    WriteLe(record.Message, msg);
    WriteLe(record.WParam, wParam);
    // The cast keeps the bit pattern: -1 travels as eight FF bytes and reads back as -1 where
    // intptr_t has 64 bits.
    WriteLe(record.LParam, static_cast<uint64_t>(lParam));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Reason(socketPath, "cannot create a socket");
        return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = Reason(socketPath, "no program is listening");
        close(fd);
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    size_t sent = 0;
    while (sent < sizeof record) {
        // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE that could
        // end the process.
        ssize_t n = send(fd, bytes + sent, sizeof record - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = Reason(socketPath, "cannot send the message");
            close(fd);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    close(fd);
    // True means the whole record was handed to the socket; the receiver sends no reply, so a
    // refusal is not seen here.
    return true;
}

} // namespace orvik::forms
