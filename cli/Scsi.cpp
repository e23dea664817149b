// orvikctl scsi: one SCSI command to a virtual drive, for diagnostics (see Cli.h).
//
// A drive with a letter is reached on its CD-ROM device "\\.\X:" with the direct
// pass-through request: the data area stays in this process and the user-mode layer
// carries it. A drive without a letter is reached on the bus device "\\.\tvxbus" with the
// buffered pass-through request, which names the drive by its SCSI target id and carries
// the data inside the request buffer.
#include "Cli.h"

#include "passthrough/ServiceCommand.h"
#include "user/User.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace orvik::cli {

namespace {

constexpr std::uint32_t kTimeOutSeconds = 30;
constexpr std::size_t kSenseSize = sizeof(ScsiResult::sense);
static_assert(kSenseSize <= orvik::passthrough::kServiceSenseMax);

std::string ErrorText(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return "no such device";
    case ERROR_INVALID_PARAMETER:
        return "the drive refused the request (no drive at that target?)";
    case ERROR_NOT_READY:
        return "the drive is not ready";
    case ERROR_ACCESS_DENIED:
        return "access denied";
    case ERROR_INVALID_FUNCTION:
        return "the device does not take pass-through requests";
    default:
        return "system error " + std::to_string(error);
    }
}

// The sense bytes shown: those a CHECK CONDITION brought (fixed format: 8 bytes plus the
// additional length at byte 7), none with any other status.
std::size_t SenseLengthOf(const ScsiResult& result) {
    if (result.status != kScsiStatusCheckCondition)
        return 0;
    const std::size_t length = 8u + result.sense[7];
    return length < kSenseSize ? length : kSenseSize;
}

} // namespace

bool SendScsi(const ScsiRequest& request, std::uint8_t* data, ScsiResult* result,
              std::string* error) {
    char name[16];
    if (request.viaBus)
        std::snprintf(name, sizeof(name), "\\\\.\\tvxbus");
    else
        std::snprintf(name, sizeof(name), "\\\\.\\%c:", request.letter);
    HANDLE device =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        *error = request.viaBus ? "cannot open the bus device: " + ErrorText(e)
                                : std::string("cannot open drive ") + request.letter + ": (" +
                                      ErrorText(e) + ")";
        return false;
    }
    orvik::passthrough::ServiceCommand command;
    command.buffered = request.viaBus;
    command.targetId = request.viaBus ? request.target : 0;
    command.cdb = request.cdb;
    command.cdbLength = static_cast<std::uint8_t>(request.cdbLength);
    command.direction = orvik::passthrough::DataDirection::In;
    command.data = data;
    command.dataLength = request.dataIn;
    command.senseArea = kSenseSize;
    command.timeoutSeconds = kTimeOutSeconds;
    const orvik::passthrough::ServiceReply reply =
        orvik::passthrough::SendServiceCommand(device, command);
    (void)CloseHandle(device);
    if (reply.shortReply) {
        *error = "the pass-through reply is too short";
        return false;
    }
    if (!reply.delivered) {
        *error = "the pass-through request failed: " + ErrorText(reply.error);
        return false;
    }
    result->status = reply.scsiStatus;
    result->transferred = reply.transferred;
    std::memcpy(result->sense, reply.sense, kSenseSize);
    result->senseLength = SenseLengthOf(*result);
    return true;
}

namespace {

const char* StatusName(std::uint8_t status) {
    switch (status) {
    case kScsiStatusGood:
        return "GOOD";
    case kScsiStatusCheckCondition:
        return "CHECK CONDITION";
    case kScsiStatusBusy:
        return "BUSY";
    case kScsiStatusReservationConflict:
        return "RESERVATION CONFLICT";
    case kScsiStatusTaskSetFull:
        return "TASK SET FULL";
    default:
        return "other";
    }
}

int WriteFailure(const char* path, int error) {
    return Fail(kExitFailure, std::string("cannot write '") + path + "': " + std::strerror(error));
}

// Writes the reply into a file. A new or regular file is replaced only once all of it is
// written; anything else that exists (a symbolic link, a pipe, /dev/stdout) is written in
// place, so that it stays what it is.
int WriteReply(const char* path, const std::uint8_t* data, std::size_t length) {
    struct stat st;
    const bool special = ::lstat(path, &st) == 0 && !S_ISREG(st.st_mode);
    const std::string temp = special ? std::string(path) : std::string(path) + ".orvikctl-tmp";
    FILE* file = std::fopen(temp.c_str(), "wb");
    if (file == nullptr)
        return WriteFailure(path, errno);
    const bool written = std::fwrite(data, 1, length, file) == length;
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (special)
        return written && closed ? kExitOk : WriteFailure(path, writeError);
    if (!written || !closed || std::rename(temp.c_str(), path) != 0) {
        const int e = errno;
        std::remove(temp.c_str());
        return WriteFailure(path, e);
    }
    return kExitOk;
}

// The drive's letter for a command sent through its CD-ROM device.
int LetterOfDrive(const char* text, char* letter) {
    std::uint32_t id = 0;
    if (int code = ResolveDrive(text, &id); code != kExitOk)
        return code;
    DriveInfo info;
    if (!QueryDrive(id, &info))
        return Fail(kExitFailure, "drive " + std::to_string(id) + " went away");
    *letter = static_cast<char>(info.Head()->DriveLetter);
    if (*letter == 0)
        return Fail(kExitFailure, "drive " + std::to_string(id) +
                                      " has no letter: give it one ('orvikctl letter') or "
                                      "reach it with --target");
    return kExitOk;
}

} // namespace

int RunScsi(const Args& args) {
    ScsiRequest request;
    std::size_t cdbFrom = 1;
    if (args.target) {
        std::uint64_t target = 0;
        if (!ParseUnsigned(args.target, TVX_DRIVE_SLOTS - 1, &target))
            return Usage("scsi",
                         std::string("'") + args.target + "' is not a SCSI target id from 0 to 15");
        request.viaBus = true;
        request.target = static_cast<std::uint8_t>(target);
        cdbFrom = 0;
    }
    if (args.words.size() <= cdbFrom)
        return Usage("scsi",
                     args.target ? "wants the CDB in hex" : "wants a drive and a CDB in hex");
    std::string error;
    if (!ParseCdbHex(args.words.data() + cdbFrom, args.words.size() - cdbFrom, request.cdb,
                     &request.cdbLength, &error))
        return Usage("scsi", "bad CDB: " + error);
    std::uint64_t in = 0;
    if (args.in && !ParseUnsigned(args.in, kScsiMaxTransfer, &in))
        return Usage("scsi", std::string("--in wants a byte count up to ") +
                                 std::to_string(kScsiMaxTransfer));
    request.dataIn = static_cast<std::uint32_t>(in);
    if (int code = OpenControl(); code != kExitOk)
        return code;
    if (!request.viaBus) {
        if (int code = LetterOfDrive(args.words[0], &request.letter); code != kExitOk)
            return code;
    }
    std::vector<std::uint8_t> data(request.dataIn);
    ScsiResult result;
    if (!SendScsi(request, data.data(), &result, &error))
        return Fail(kExitFailure, error);
    std::fprintf(stderr, "SCSI status: 0x%02x (%s)\n", result.status, StatusName(result.status));
    if (result.senseLength > 0) {
        std::fprintf(stderr, "Sense: key 0x%x, ASC 0x%02x, ASCQ 0x%02x\n", result.sense[2] & 0x0f,
                     result.senseLength > 12 ? result.sense[12] : 0,
                     result.senseLength > 13 ? result.sense[13] : 0);
        std::fputs(HexDump(result.sense, result.senseLength).c_str(), stderr);
    }
    if (request.dataIn > 0)
        std::fprintf(stderr, "Received %u of %u bytes\n", result.transferred, request.dataIn);
    if (args.out) {
        if (int code = WriteReply(args.out, data.data(), result.transferred); code != kExitOk)
            return code;
    }
    if (!args.out || args.hex)
        std::fputs(HexDump(data.data(), result.transferred).c_str(), stdout);
    return result.status == kScsiStatusGood ? kExitOk : kExitCheckStatus;
}

const char kScsiUsage[] =
    "Usage: orvikctl scsi DRIVE CDB-HEX... [--in N] [--out FILE] [--hex]\n"
    "       orvikctl scsi --target T CDB-HEX... [--in N] [--out FILE] [--hex]\n"
    "\n"
    "Sends one SCSI command to a drive, for diagnostics. The command block is 6 to 16\n"
    "bytes in hex, in one argument or several, blanks allowed. The SCSI status and, on\n"
    "CHECK CONDITION, the sense bytes go to stderr.\n"
    "  --in N       read N bytes (at most 524288) from the drive; they are printed as\n"
    "               a hex dump on stdout\n"
    "  --out FILE   write the bytes read to FILE instead of printing them\n"
    "  --hex        print the hex dump as well when --out is given\n"
    "  --target T   reach SCSI target T on the bus (the drive's slot, 0 to 15) in place\n"
    "               of DRIVE; for a drive without a letter\n"
    "A DRIVE is reached through its letter. Exit status 4 when the command ends with a\n"
    "status other than GOOD.\n"
    "\n"
    "Example: orvikctl scsi E: 12 00 00 00 24 00 --in 36\n"
    "Example: orvikctl scsi 1 28 00 00 00 00 10 00 00 01 00 --in 2048 --out sector16.bin\n";

} // namespace orvik::cli
