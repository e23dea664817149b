// libFuzzer target for the service's request handlers: frames are handled on one client
// session of a running kernel layer with the service's built-in drivers loaded, so that
// names, registry paths, data areas and the drivers' own request checks all meet
// arbitrary input. The session is marked as stopping, so that a request the driver holds
// is cancelled instead of waited for.
#include "Requests.h"
#include "Service.h"
#include "wire/Wire.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>

using namespace orvik;

namespace {

kernel::KernelHost* gHost;
std::string gStateDir;
int gPeer[2] = {-1, -1};
std::atomic<bool> gStopping{true};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/orvik-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, gPeer) != 0)
        std::abort();
    gStateDir = dir;
    gHost = new kernel::KernelHost;
    std::string error;
    if (!NT_SUCCESS(gHost->Start(kernel::KernelConfig{dir}, &error)))
        std::abort();
    size_t count = 0;
    const service::BuiltinDriver* drivers = service::BuiltinDrivers(&count);
    for (size_t i = 0; i < count; i++)
        if (!NT_SUCCESS(gHost->LoadDriver(drivers[i].entry, drivers[i].serviceName)))
            std::abort();
    // The layer's threads must end before the process's static objects go.
    std::atexit([] {
        gHost->Stop();
        std::error_code ignored;
        std::filesystem::remove_all(gStateDir, ignored);
    });
    return 0;
}

namespace {

template <typename T> bool Decodes(const std::vector<uint8_t>& bytes) {
    wire::Reader r(bytes.data(), bytes.size());
    T reply;
    return wire::Decode(r, &reply);
}

// The replies whose data area the service sends apart from the rest.
bool ReplyIsWellFormed(wire::Op op, const std::vector<uint8_t>& bytes) {
    if (op == wire::Op::Read)
        return Decodes<wire::ReadReply>(bytes);
    if (op == wire::Op::DeviceControl)
        return Decodes<wire::DeviceControlReply>(bytes);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    service::Session session;
    session.host = gHost;
    session.fd = gPeer[0];
    session.stopping = &gStopping;
    while (size >= wire::kHeaderSize) {
        wire::FrameHeader header;
        if (wire::DecodeHeader(data, false, &header) != wire::HeaderCheck::Ok)
            break;
        data += wire::kHeaderSize;
        size -= wire::kHeaderSize;
        if (header.length > size)
            break;
        std::vector<uint8_t> body(data, data + header.length);
        wire::Writer reply;
        wire::Op op = static_cast<wire::Op>(header.op);
        if (!service::HandleRequest(session, op, body, &reply))
            break; // the connection would be closed
        // The reply as it goes out, its data area sent after the rest, is one well-formed
        // reply of its op.
        std::vector<uint8_t> sent = reply.Data();
        sent.insert(sent.end(), session.tail, session.tail + session.tailSize);
        if (!ReplyIsWellFormed(op, sent))
            __builtin_trap();
        data += header.length;
        size -= header.length;
    }
    service::CloseSessionHandles(session);
    return 0;
}
