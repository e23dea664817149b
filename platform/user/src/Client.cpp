/*
 * Carries requests to the tvxbus service over Unix-domain stream sockets and keeps the calling
 * thread's last error. A connection is opened to the socket in the state directory, and each
 * request goes out as one tagged frame whose reply must echo its operation and tag. Callers hold a
 * connection of their own or borrow one from a shared idle pool, which takes back only a
 * connection whose call has just succeeded. One table turns service statuses into platform error
 * codes.
 */
#include "Client.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvik::user {

namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

// Idle connections kept for registry and drive calls.
constexpr size_t kMaxIdleConnections = 4;
// Guards gIdle alone. It is not held while connecting or calling, so a slow request does not keep
// other threads from the pool.
std::mutex gPoolMutex;
std::vector<std::unique_ptr<detail::Connection>> gIdle;

struct StatusMapping {
    uint32_t status;
    DWORD error;
};

// The statuses the service and the drivers answer, and the errors the platform reports
// for them.
constexpr StatusMapping kStatusMap[] = {
    {0x00000000, ERROR_SUCCESS},
    {0x80000005, ERROR_MORE_DATA}, // buffer overflow
    {0x8000001A, ERROR_NO_MORE_ITEMS},
    {0xC0000001, ERROR_GEN_FAILURE},      // unsuccessful
    {0xC0000002, ERROR_INVALID_FUNCTION}, // not implemented
    {0xC0000008, ERROR_INVALID_HANDLE},
    {0xC000000D, ERROR_INVALID_PARAMETER},
    {0xC000000E, ERROR_FILE_NOT_FOUND},   // no such device
    {0xC000000F, ERROR_FILE_NOT_FOUND},   // no such file
    {0xC0000010, ERROR_INVALID_FUNCTION}, // invalid device request
    {0xC0000011, ERROR_HANDLE_EOF},
    {0xC0000013, ERROR_NOT_READY}, // no media in device
    {0xC0000022, ERROR_ACCESS_DENIED},
    {0xC0000023, ERROR_INSUFFICIENT_BUFFER},
    {0xC0000033, ERROR_INVALID_NAME},
    {0xC0000034, ERROR_FILE_NOT_FOUND}, // object name not found
    {0xC000003A, ERROR_PATH_NOT_FOUND},
    {0xC000003B, ERROR_BAD_PATHNAME},
    {0xC0000043, ERROR_SHARING_VIOLATION},
    {0xC000009A, ERROR_NOT_ENOUGH_MEMORY},
    {0xC00000A3, ERROR_NOT_READY},
    {0xC00000BB, ERROR_NOT_SUPPORTED},
    {0xC00000C0, ERROR_DEV_NOT_EXIST},
    {0xC0000120, ERROR_OPERATION_ABORTED}, // cancelled
    {0xC0000121, ERROR_ACCESS_DENIED},     // cannot delete
    {0xC0000136, ERROR_OPEN_FAILED},
    {0xC000014C, ERROR_BADDB},
    {0xC000014F, ERROR_UNRECOGNIZED_VOLUME},
    {0xC000017C, ERROR_KEY_DELETED},
    {0xC0000181, ERROR_CHILD_MUST_BE_VOLATILE},
    {0xC0000185, ERROR_IO_DEVICE},
    {0xC00002B6, ERROR_DEVICE_REMOVED},
    {0xC000007F, ERROR_NOT_ENOUGH_MEMORY}, // disk full
};

} // namespace

namespace detail {

// The first match wins, and a status without an entry becomes ERROR_GEN_FAILURE. 0xC0000013
// arrives as a negative int32_t; the cast back to unsigned lets it match its entry and give
// ERROR_NOT_READY.
DWORD ErrorFromStatus(int32_t status) {
    for (const StatusMapping& m : kStatusMap)
        if (m.status == static_cast<uint32_t>(status))
            return m.error;
    return ERROR_GEN_FAILURE;
}

// The error is preset, so the returns that do not set it (no state directory, a failed connect, a
// foreign peer) report ERROR_FILE_NOT_FOUND. Only a path that is too long and a failed socket()
// have codes of their own.
std::unique_ptr<Connection> Connection::Open(DWORD* error) {
    *error = ERROR_FILE_NOT_FOUND;
    std::string dir = wire::StateDirectory();
    if (dir.empty())
        return nullptr;
    std::string path = wire::SocketPath(dir);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminator, so a path exactly as long as sun_path is refused
    // too.
    if (path.size() >= sizeof(address.sun_path)) {
        *error = ERROR_BAD_PATHNAME;
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    wire::SizeSocketBuffers(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Only a service of our own user id is the service.
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
        ::close(fd);
        return nullptr;
    }
    *error = ERROR_SUCCESS;
    // The constructor is private, which rules out make_unique. From here the Connection owns the
    // descriptor and closes it in its destructor.
    return std::unique_ptr<Connection>(new Connection(fd));
}

Connection::~Connection() {
    ::close(fd_);
}

wire::IoResult Connection::Call(wire::Op op, const wire::Writer& body,
                                std::vector<uint8_t>* reply) {
    return Exchange(op, body, [reply](int fd, uint32_t length) {
        return wire::ReceiveBody(fd, length, reply);
    });
}

// The mutex is held from sending until `receive` has returned, so frames of concurrent calls
// cannot interleave. `receive` therefore must not call this connection again: the mutex is not
// recursive and would deadlock.
wire::IoResult Connection::Exchange(wire::Op op, const wire::Writer& body,
                                    const BodyReceiver& receive) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (broken_)
        return wire::IoResult::Failed;
    uint32_t tag = nextTag_++;
    uint16_t code = static_cast<uint16_t>(op);
    wire::IoResult result = wire::SendFrame(fd_, code, tag, body.Data());
    if (result == wire::IoResult::Ok) {
        wire::FrameHeader header;
        result = wire::ReceiveFrameHeader(fd_, true, &header);
        if (result == wire::IoResult::Ok &&
            (header.op != (code | wire::kReplyBit) || header.tag != tag))
            result = wire::IoResult::Malformed;
        if (result == wire::IoResult::Ok)
            result = receive(fd_, header.length);
    }
    // After a failure, part of a reply may still be in the stream, and the next call would read it
    // as a header. The connection is retired for good, also when only `receive` failed.
    if (result != wire::IoResult::Ok)
        broken_ = true;
    return result;
}

// Makes at most two attempts. *error has a meaning only after false: a success on a reused
// connection leaves it as it was.
bool PooledCall(wire::Op op, const wire::Writer& body, std::vector<uint8_t>* reply, DWORD* error) {
    for (int attempt = 0; attempt < 2; attempt++) {
        std::unique_ptr<Connection> connection;
        bool reused = false;
        {
            std::lock_guard<std::mutex> hold(gPoolMutex);
            if (!gIdle.empty()) {
                // Taken out of the pool, the connection belongs to this call alone; if the call
                // fails it is closed instead of going back.
                connection = std::move(gIdle.back());
                gIdle.pop_back();
                reused = true;
            }
        }
        if (!connection) {
            connection = Connection::Open(error);
            if (!connection)
                return false;
        }
        wire::IoResult result = connection->Call(op, body, reply);
        if (result == wire::IoResult::Ok) {
            std::lock_guard<std::mutex> hold(gPoolMutex);
            // With four connections already idle, this one is not kept and closes when the
            // function returns.
            if (gIdle.size() < kMaxIdleConnections)
                gIdle.push_back(std::move(connection));
            return true;
        }
        // A connection that sat idle may have been closed by a service that stopped since;
        // try once more on a fresh one.
        if (!(reused && result == wire::IoResult::Closed))
            break;
    }
    *error = ERROR_DEV_NOT_EXIST;
    return false;
}

} // namespace detail

// Either output may be null. A version text of 5 characters needs versionSize 6 for its
// terminator; a smaller buffer answers false and leaves both outputs untouched.
bool QueryServiceVersion(char* version, size_t versionSize, uint16_t* protocol) {
    wire::Writer body;
    std::vector<uint8_t> bytes;
    DWORD error = 0;
    wire::VersionReply reply;
    if (!detail::PooledCall(wire::Op::ServiceVersion, body, &bytes, &error) ||
        !detail::DecodeReply(bytes, &reply) || reply.status != 0)
        return false;
    if (version != nullptr) {
        if (versionSize <= reply.version.size())
            return false;
        std::memcpy(version, reply.version.c_str(), reply.version.size() + 1);
    }
    if (protocol != nullptr)
        *protocol = reply.protocol;
    return true;
}

// Closes only what is idle now. A connection in use by another thread is not in the pool and may
// still return to it afterwards.
void DropIdleConnections() {
    std::lock_guard<std::mutex> hold(gPoolMutex);
    gIdle.clear();
}

} // namespace orvik::user

DWORD GetLastError() {
    return orvik::user::tLastError;
}
void SetLastError(DWORD error) {
    orvik::user::tLastError = error;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Clears all but the size field, 144 or 152 bytes, so the service pack text is empty and its
    // numbers are zero. The size the caller stated is the bound: the wider structure's fields may
    // be written only when it says 156.
    std::memset(reinterpret_cast<char*>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 19045;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    if (size == sizeof(OSVERSIONINFOEXA))
        reinterpret_cast<POSVERSIONINFOEXA>(info)->wProductType = 1; // workstation
    return TRUE;
}
