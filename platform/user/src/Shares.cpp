// The service's iSCSI shares, asked for by orvikctl.
#include "Client.h"

namespace orvik::user {

bool CallShares(const wire::ShareRequest& request, wire::ShareReply* reply) {
    wire::Writer body;
    wire::Encode(body, request);
    std::vector<uint8_t> bytes;
    DWORD error = 0;
    if (!detail::PooledCall(wire::Op::Shares, body, &bytes, &error))
        return false;
    return detail::DecodeReply(bytes, reply);
}

} // namespace orvik::user
