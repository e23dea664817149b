// The service's answer to each request op, for one client connection.
#pragma once

#include "kernel/KernelHost.h"
#include "wire/Wire.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

namespace orvik::iscsi {
class Target;
}

namespace orvik::service {

constexpr size_t kMaxHandlesPerConnection = 64;

// Access granted to a device handle: bits as in a control code's access field.
constexpr uint32_t kAccessRead = 1;
constexpr uint32_t kAccessWrite = 2;

struct HandleEntry {
    kernel::DeviceHandle device = 0;
    uint32_t access = 0;
};

// One client connection's state: the device handles it opened (closed when it ends, as
// when a process exits), and the memory its reads go through, kept from request to request.
struct Session {
    kernel::KernelHost* host = nullptr;
    int fd = -1;
    const std::atomic<bool>* stopping = nullptr;
    // The iSCSI target: answers share requests and hears of medium changes (null: none).
    iscsi::Target* target = nullptr;
    std::map<uint64_t, HandleEntry> handles;
    uint64_t nextHandle = 1;
    // The data area of reads and direct pass-through: the driver fills it, and the reply
    // goes out of it. Grown as needed, never shrunk; new bytes are zero.
    std::vector<uint8_t> area;
    // Set by a handler whose reply ends in a data area: the reply's last tailSize bytes are
    // sent from here, after the body written to the reply.
    const uint8_t* tail = nullptr;
    size_t tailSize = 0;
};

// Decodes the body of one request and writes its reply body (all of it, or all but a data
// area named by session.tail). false: the body is malformed and the connection must be
// closed; nothing was done then.
[[nodiscard]] bool HandleRequest(Session& session, wire::Op op, const std::vector<uint8_t>& body,
                                 wire::Writer* reply);
void CloseSessionHandles(Session& session);

} // namespace orvik::service
