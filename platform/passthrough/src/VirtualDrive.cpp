// The virtual drives of the tvxbus service: each command goes as one direct pass-through
// request on the drive's CD-ROM device, through the user-mode layer. The data area stays
// the caller's; the layer carries it to the service and back.
#include "passthrough/PassThrough.h"
#include "passthrough/ServiceCommand.h"

#include "user/User.h"

#include <cstring>

namespace orvik::passthrough {

namespace {

// Fixed- and descriptor-format sense data start with a response code of 0x70 to 0x73.
bool HoldsSense(const std::uint8_t* sense) {
    const std::uint8_t code = sense[0] & 0x7F;
    return code >= 0x70 && code <= 0x73;
}

class VirtualDrive final : public Drive {
public:
    VirtualDrive(HANDLE handle, char letter) : handle_(handle), path_{letter, ':'} {}
    ~VirtualDrive() override { (void)CloseHandle(handle_); }

    Outcome Execute(const Command& command) override {
        // A command that is not well formed is not sent: not delivered.
        Outcome outcome;
        ServiceCommand request;
        request.cdb = command.cdb;
        request.cdbLength = command.cdbLength;
        request.direction = command.direction;
        request.data = command.data;
        request.dataLength = command.dataLength;
        request.senseArea = command.sense == nullptr                ? 0
                            : command.senseLength < kMaxSenseLength ? command.senseLength
                                                                    : kMaxSenseLength;
        request.timeoutSeconds = command.timeoutSeconds;
        const ServiceReply reply = SendServiceCommand(handle_, request);
        if (!reply.delivered)
            return outcome;
        outcome.delivered = true;
        outcome.scsiStatus = reply.scsiStatus;
        outcome.transferred = reply.transferred;
        if (request.senseArea != 0 && HoldsSense(reply.sense)) {
            std::memcpy(command.sense, reply.sense, request.senseArea);
            outcome.senseBytes = request.senseArea;
        }
        return outcome;
    }

    const std::string& Path() const override { return path_; }

private:
    HANDLE handle_;
    std::string path_;
};

} // namespace

std::unique_ptr<Drive> OpenVirtualDrive(char letter) {
    if (letter >= 'A' && letter <= 'Z')
        letter = static_cast<char>(letter - 'A' + 'a');
    if (letter < 'c' || letter > 'z')
        return nullptr;
    char name[8];
    std::memcpy(name, "\\\\.\\", 4);
    name[4] = letter;
    name[5] = ':';
    name[6] = '\0';
    HANDLE handle =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::make_unique<VirtualDrive>(handle, static_cast<char>(letter - 'a' + 'A'));
}

} // namespace orvik::passthrough
