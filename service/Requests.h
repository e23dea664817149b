// The service's answer to each request op, for one client connection.
#pragma once

#include "kernel/KernelHost.h"
#include "wire/Wire.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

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
// when a process exits).
struct Session {
    kernel::KernelHost* host = nullptr;
    int fd = -1;
    const std::atomic<bool>* stopping = nullptr;
    std::map<uint64_t, HandleEntry> handles;
    uint64_t nextHandle = 1;
};

// Decodes the body of one request and writes its reply body. false: the body is malformed
// and the connection must be closed; nothing was done then.
[[nodiscard]] bool HandleRequest(Session& session, wire::Op op, const std::vector<uint8_t>& body,
                                 wire::Writer* reply);
void CloseSessionHandles(Session& session);

} // namespace orvik::service
