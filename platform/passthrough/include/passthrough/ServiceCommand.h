// One SCSI command as a pass-through request on a device of the tvxbus service: the one
// place that builds the records of user/PassThroughRecords.h, for the virtual drives of
// the pass-through library, "orvikctl scsi" and the drive reader of the FUSE view.
#pragma once

#include "passthrough/PassThrough.h"
#include "user/PassThroughRecords.h"
#include "user/User.h"

#include <cstdint>

namespace orvik::passthrough {

// Largest sense area a request asks for.
inline constexpr std::uint8_t kServiceSenseMax = 32;

// One command as a pass-through request on a device of the service. The request is the
// record, then its sense area (senseArea bytes, none when 0), then, in the buffered form,
// the data at the next 8-byte boundary.
struct ServiceCommand {
    // The buffered request (kIoctlScsiPassThrough) on the bus device "\\.\tvxbus", which
    // names the drive by targetId; else the direct one on a drive's CD-ROM device "\\.\E:".
    bool buffered = false;
    std::uint8_t targetId = 0;
    const std::uint8_t* cdb = nullptr;
    std::uint8_t cdbLength = 0; // 1 to kMaxCdbLength
    DataDirection direction = DataDirection::None;
    void* data = nullptr; // dataLength bytes
    std::uint32_t dataLength = 0;
    std::uint8_t senseArea = 0; // at most kServiceSenseMax
    std::uint32_t timeoutSeconds = 0;
};

// What came back. delivered is false when the request failed (error: the system's error
// code) or its reply was shorter than the record (shortReply); the rest then means nothing.
struct ServiceReply {
    bool delivered = false;
    bool shortReply = false;
    std::uint32_t error = 0;
    std::uint8_t scsiStatus = 0;
    std::uint32_t transferred = 0; // at most dataLength; the buffered form's data is in data
    std::uint8_t sense[kServiceSenseMax] = {}; // the sense area as the reply left it
};

// Sends one command on an open device of the service (a HANDLE of the user-mode layer) and
// waits for it. A command that is not well formed is not sent (delivered false, error 0).
[[nodiscard]] ServiceReply SendServiceCommand(HANDLE device, const ServiceCommand& command);

} // namespace orvik::passthrough
