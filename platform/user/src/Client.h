// Connections to the tvxbus service, shared by the parts of the user-mode layer.
#pragma once

#include "user/User.h"
#include "wire/Wire.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orvik::user::detail {

// One connection to the service. Calls are one request and its reply at a time; the
// mutex makes concurrent calls on one connection wait for each other.
class Connection {
public:
    // Connects to the service of this user's state directory. Fails with
    // ERROR_FILE_NOT_FOUND when it is not running (or runs as another user).
    static std::unique_ptr<Connection> Open(DWORD* error);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one request and reads its reply. Closed: the service had closed the connection
    // before answering (a stale connection); Failed: any other break.
    [[nodiscard]] wire::IoResult Call(wire::Op op, const wire::Writer& body,
                                      std::vector<uint8_t>* reply);
    // The same with the reply's body (length bytes) read by `receive` from the socket, for
    // replies whose data goes straight into the caller's memory.
    using BodyReceiver = std::function<wire::IoResult(int fd, uint32_t length)>;
    [[nodiscard]] wire::IoResult Exchange(wire::Op op, const wire::Writer& body,
                                          const BodyReceiver& receive);
    bool Broken() const { return broken_; }

private:
    explicit Connection(int fd) : fd_(fd) {}
    int fd_;
    uint32_t nextTag_ = 1;
    bool broken_ = false;
    std::mutex mutex_;
};

// A call on one of the process's idle connections (connecting when there is none); a
// connection the service had closed is replaced once. On failure *error is the last
// error to report.
[[nodiscard]] bool PooledCall(wire::Op op, const wire::Writer& body, std::vector<uint8_t>* reply,
                              DWORD* error);

// Decodes a reply body into T; false when it is not one well-formed T.
template <typename T> [[nodiscard]] bool DecodeReply(const std::vector<uint8_t>& bytes, T* out) {
    wire::Reader r(bytes.data(), bytes.size());
    return wire::Decode(r, out);
}

// The platform's last-error code for a status answered by the service.
DWORD ErrorFromStatus(int32_t status);
inline bool StatusIsError(int32_t status) {
    return (static_cast<uint32_t>(status) >> 30) == 3;
}
inline bool StatusIsWarning(int32_t status) {
    return (static_cast<uint32_t>(status) >> 30) == 2;
}

} // namespace orvik::user::detail
