// orvikctl: every drive operation of the tray menu, from a shell.
//
// Each subcommand is one handler in a table (Commands.cpp). Output that scripts read goes
// to stdout; every failure is one line "orvikctl: ..." on stderr and one of the exit codes
// below. The parsers of arguments (drive ids, letters, CDB bytes) live apart so that tests
// reach them without a service.
#pragma once

#include "Qvcdapi.h"
#include "disccore/TvxControl.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CaptureRange;

namespace orvik::cli {

// Exit codes, stable for scripts.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;     // the request failed (unknown drive, refused image, ...)
constexpr int kExitUsage = 2;       // bad arguments
constexpr int kExitNotRunning = 3;  // the service does not run for this state directory
constexpr int kExitCheckStatus = 4; // scsi: the command ended with a status other than GOOD
// compress, decompress, verify, info
constexpr int kExitBadImage = 5;       // the source cannot be read as such an image
constexpr int kExitCorrupt = 6;        // the MD5 check or the image's data failed
constexpr int kExitWrongPassword = 7;  // the password does not open the image
constexpr int kExitNoPassword = 8;     // the image is protected and no password was given
constexpr int kExitWrite = 9;          // an output cannot be created or written
constexpr int kExitSameFile = 10;      // an output is the source itself; nothing was written
constexpr int kExitCancelled = 130;    // Ctrl-C
// capture
constexpr int kExitCaptureNotReady = 11;   // no disc, or the drive is not ready
constexpr int kExitCaptureTrackInfo = 12;  // table of contents, volume or session unusable
constexpr int kExitCaptureAudio = 13;      // the track to read is not a data track
constexpr int kExitCaptureUnreadable = 14; // sectors stayed unreadable (written as zeros)
constexpr int kExitCaptureBoot = 15;       // no boot record, or an invalid one

// The whole program: answers the exit code.
int OrvikctlMain(int argc, char** argv);

// The help of one subcommand, as "orvikctl COMMAND --help" prints it. The man page and the
// shell completions are made from these texts, so a command added to the table has both.
struct CommandHelp {
    const char* name;
    const char* options; // the options it takes, as " --json --all"
    const char* usage;   // "Usage: ..." lines, description, options, examples
};
// Every subcommand, in the order of the table.
std::vector<CommandHelp> CommandHelps();
// The text "orvikctl --help" prints.
const char* MainUsage();

// ---------------------------------------------------------------------------
// Arguments (Args.cpp)

// A drive as the user names it: a decimal id, or a letter ("E:", "e:" or "E").
struct DriveArg {
    bool byLetter = false;
    std::uint32_t id = 0;
    char letter = 0; // upper case when byLetter
};

// False for anything but a decimal id that fits 32 bits or a letter with optional colon.
[[nodiscard]] bool ParseDriveArg(const char* text, DriveArg* drive);
// A drive letter for "letter": "F", "f", "F:" give 'F'. False for anything else.
[[nodiscard]] bool ParseLetter(const char* text, char* letter);
// A decimal number without sign, at most max. False for an empty text, other characters
// or a value above max.
[[nodiscard]] bool ParseUnsigned(const char* text, std::uint64_t max, std::uint64_t* value);
// "on" or "off" (any case).
[[nodiscard]] bool ParseOnOff(const char* text, bool* on);

// Largest CDB the pass-through records carry, and the shortest one sent.
constexpr std::size_t kCdbMax = 16;
constexpr std::size_t kCdbMin = 6;
// Hex digits of a CDB, possibly spread over several arguments and with blanks between
// bytes ("28 00 00 00 00 10 00 00 01 00" or "28000000001000000100"). An optional "0x"
// before a byte is accepted. False, with *error set, for an odd number of digits, a
// character that is not a hex digit, or a length outside kCdbMin..kCdbMax.
[[nodiscard]] bool ParseCdbHex(const char* const* parts, std::size_t count, std::uint8_t* cdb,
                               std::size_t* length, std::string* error);

// ---------------------------------------------------------------------------
// Text (Text.cpp)

// Hex dump of data, 16 bytes a line: offset, bytes, printable characters.
std::string HexDump(const std::uint8_t* data, std::size_t length);
// Text as a JSON string with its quotes; control characters, quote and backslash escaped,
// each byte that is not part of well-formed UTF-8 replaced by U+FFFD (file names are bytes).
std::string JsonString(const char* text);

// ---------------------------------------------------------------------------
// Drives (Drives.cpp), through the control device that the caller has opened

// A drive's query reply, in the buffer size the manager uses.
struct DriveInfo {
    std::uint32_t words[kVcdReplyBufferSize / 4];
    const TVX_DRIVE_INFO* Head() const { return reinterpret_cast<const TVX_DRIVE_INFO*>(words); }
    // The image name, or null for an empty drive.
    const char* Image() const;
};

// Queries one drive; the name is cut to end inside the buffer. False when the drive does
// not answer (removed, or the control device is not open).
[[nodiscard]] bool QueryDrive(std::uint32_t id, DriveInfo* info);
// The drive ids in the driver's order; an empty list when there are no drives.
std::vector<std::uint32_t> ListDrives();

// One drive as "orvikctl drives" shows it.
struct DriveState {
    std::uint32_t id = 0;
    char letter = 0; // 'A'..'Z', or 0
    bool locked = false;
    bool hasImage = false;
    std::string image;
};

// Every drive that answers its query, in the driver's order.
std::vector<DriveState> ReadDriveStates();
// The drives as "orvikctl drives --json" prints them, with the line end.
std::string DrivesJson(const std::vector<DriveState>& drives);

// ---------------------------------------------------------------------------
// The service (ServiceControl.cpp)

// Opens the control device for this run: the service must run and its driver answer.
// Answers kExitOk, or reports the failure on stderr and answers its exit code.
int OpenControl();

// The pid of the service holding the state directory's lock, or 0 when none holds it.
[[nodiscard]] long RunningServicePid(const std::string& stateDir);
// The tvxbus program to start: $ORVIKDISC_TVXBUS, else "tvxbus" next to this program,
// else "tvxbus" found on PATH. Empty when none is found.
std::string FindServiceBinary();
// Starts the service in the background; the outcome is printed. Answers the exit code.
int StartService(const std::string& stateDir);
// Stops the service of the state directory and waits for it to end. Answers the exit code.
int StopService(const std::string& stateDir);

// ---------------------------------------------------------------------------
// SCSI pass-through (Scsi.cpp)

// Largest data transfer of one command.
constexpr std::uint32_t kScsiMaxTransfer = 512 * 1024;

struct ScsiRequest {
    // Either the CD-ROM device of a letter (direct pass-through) or, when viaBus is set,
    // the bus device's pass-through by target id.
    bool viaBus = false;
    char letter = 0;
    std::uint8_t target = 0;
    std::uint8_t cdb[kCdbMax] = {};
    std::size_t cdbLength = 0;
    std::uint32_t dataIn = 0; // bytes expected from the drive
};

struct ScsiResult {
    std::uint8_t status = 0;
    std::uint8_t sense[32] = {};
    std::size_t senseLength = 0; // bytes of sense shown (0 with GOOD status)
    std::uint32_t transferred = 0;
};

// Sends one command. data holds request.dataIn bytes. False, with *error set, when the
// request did not reach the drive.
[[nodiscard]] bool SendScsi(const ScsiRequest& request, std::uint8_t* data, ScsiResult* result,
                            std::string* error);

// ---------------------------------------------------------------------------
// iSCSI shares (Shares.cpp)

struct ShareArgs {
    std::vector<const char*> words;
    bool json = false;
    bool all = false;
    bool insecure = false;
    const char* target = nullptr; // a slot named directly
    const char* address = nullptr;
    const char* chapFile = nullptr;
    std::vector<const char*> allow;
};
int RunShare(const ShareArgs& args);
int RunUnshare(const ShareArgs& args);
int RunShares(const ShareArgs& args);

// The id of a drive named by id or letter; reports a failure and answers its exit code.
int ResolveDriveId(const char* text, std::uint32_t* id);

// ---------------------------------------------------------------------------
// The companion image editor (Editor.cpp)

// "editor set PATH", "editor show [--json]", "editor unset": the words after "editor".
// Answers the exit code.
int EditorCommand(const std::vector<const char*>& words, bool json);

// Drives for disc capture (Devices.cpp)

// "orvikctl devices": lists them; answers the exit code.
int RunDevices(bool json);
extern const char kDevicesUsage[];

// ---------------------------------------------------------------------------
// The drives as files (Fuse.cpp)

// "orvikctl fuse MOUNTPOINT [--foreground]": the words after "fuse". Answers the exit code
// once the view is unmounted (in the foreground) or mounted (in the background).
int RunFuse(const std::vector<const char*>& words, bool foreground);
extern const char kFuseUsage[];

// ---------------------------------------------------------------------------
// The image tools (ImageTools.cpp): no service needed

struct ImageToolArgs {
    std::vector<const char*> words;
    const char* output = nullptr;
    const char* level = nullptr;
    const char* threads = nullptr;
    const char* passwordFile = nullptr;
    bool passwordStdin = false;
    bool passwordPrompt = false;
    bool json = false;
    // capture
    const char* format = nullptr;
    const char* session = nullptr;
    bool boot = false;
};
int RunCompressCommand(const ImageToolArgs& args);
int RunDecompressCommand(const ImageToolArgs& args);
int RunVerifyCommand(const ImageToolArgs& args);
int RunInfoCommand(const ImageToolArgs& args);
extern const char kCompressUsage[];
extern const char kDecompressUsage[];
extern const char kVerifyUsage[];
extern const char kInfoUsage[];
int RunCaptureCommand(const ImageToolArgs& args);
// Sector ranges as "first-last" (a lone sector as its number), comma-separated; the first
// 20, then ", ...".
[[nodiscard]] std::string SectorRangesText(const std::vector<CaptureRange>& ranges);
extern const char kCaptureUsage[];

// A password from the first line of a file, or of stdin when file is null (a terminal
// is asked without echo). Answers the exit code, the failure reported.
int ReadPasswordOption(const char* file, std::string* password);
// The password a protected run uses: from a file, stdin or the terminal (asked twice
// when confirm is set). Answers the exit code, the failure reported.
int TakePassword(const ImageToolArgs& args, bool confirm, std::string* password);
// How many ways of giving a password the arguments name.
int CountPasswordOptions(const ImageToolArgs& args);

} // namespace orvik::cli
