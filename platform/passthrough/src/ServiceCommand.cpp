// The service's pass-through requests (see ServiceCommand.h).
#include "passthrough/ServiceCommand.h"

#include <cstring>
#include <vector>

namespace orvik::passthrough {

namespace {

constexpr std::size_t kSenseOffset = sizeof(ScsiPassThrough);

std::size_t RoundUp8(std::size_t n) {
    return (n + 7) & ~std::size_t{7};
}

std::uint8_t DataInOf(const ServiceCommand& command) {
    if (command.dataLength == 0)
        return kPassThroughDataUnspecified;
    switch (command.direction) {
    case DataDirection::In:
        return kPassThroughDataIn;
    case DataDirection::Out:
        return kPassThroughDataOut;
    case DataDirection::None:
        break;
    }
    return kPassThroughDataUnspecified;
}

// The record of either form at the start of the request; data: where the data are.
template <typename Record>
void FillRecord(const ServiceCommand& command, decltype(Record::DataBuffer) data,
                std::vector<std::uint8_t>* request) {
    Record r = {};
    r.Length = sizeof(Record);
    r.TargetId = command.targetId;
    r.CdbLength = command.cdbLength;
    r.SenseInfoLength = command.senseArea;
    r.DataIn = DataInOf(command);
    r.DataTransferLength = command.dataLength;
    r.TimeOutValue = command.timeoutSeconds;
    r.DataBuffer = data;
    r.SenseInfoOffset = command.senseArea != 0 ? kSenseOffset : 0;
    std::memcpy(r.Cdb, command.cdb, command.cdbLength);
    std::memcpy(request->data(), &r, sizeof(r));
}

} // namespace

ServiceReply SendServiceCommand(HANDLE device, const ServiceCommand& command) {
    ServiceReply reply;
    if (command.cdb == nullptr || command.cdbLength == 0 || command.cdbLength > kMaxCdbLength ||
        command.senseArea > kServiceSenseMax ||
        (command.data == nullptr && command.dataLength != 0))
        return reply;
    const std::size_t dataOffset = kSenseOffset + RoundUp8(command.senseArea);
    std::vector<std::uint8_t> request(dataOffset + (command.buffered ? command.dataLength : 0));
    DWORD code = kIoctlScsiPassThroughDirect;
    if (command.buffered) {
        FillRecord<ScsiPassThrough>(command, command.dataLength != 0 ? dataOffset : 0, &request);
        code = kIoctlScsiPassThrough;
    } else {
        FillRecord<ScsiPassThroughDirect>(command, command.dataLength != 0 ? command.data : nullptr,
                                          &request);
    }
    const DWORD size = static_cast<DWORD>(request.size());
    DWORD returned = 0;
    if (!DeviceIoControl(device, code, request.data(), size, request.data(), size, &returned,
                         nullptr)) {
        reply.error = GetLastError();
        return reply;
    }
    if (returned < sizeof(ScsiPassThrough)) {
        reply.shortReply = true;
        return reply;
    }
    // Status and length sit at the same offsets in both forms.
    ScsiPassThrough back;
    std::memcpy(&back, request.data(), sizeof(back));
    reply.delivered = true;
    reply.scsiStatus = back.ScsiStatus;
    reply.transferred =
        back.DataTransferLength < command.dataLength ? back.DataTransferLength : command.dataLength;
    std::memcpy(reply.sense, request.data() + kSenseOffset, command.senseArea);
    if (command.buffered && reply.transferred != 0)
        std::memcpy(command.data, request.data() + dataOffset, reply.transferred);
    return reply;
}

} // namespace orvik::passthrough
