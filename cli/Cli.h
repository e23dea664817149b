// orvikctl: every drive operation of the tray menu, from a shell.
//
// Each subcommand is one handler in the table of Commands.cpp, which parses the command
// line into Args; the handlers and their help texts live in one file per command family
// (service, drives, mount, scsi, shares, editor, devices, fuse, image tools, capture).
// Output that scripts read goes to stdout; every failure is one line "orvikctl: ..." on
// stderr (Fail, Usage) and one of the exit codes below. The parsers of arguments (drive
// ids, letters, CDB bytes) live apart so that tests reach them without a service.
//
// A new subcommand: its handler and help text in the file of its family (a new family is
// a new file, listed in CMakeLists.txt), their declarations here, and its row in the
// table of Commands.cpp with its line in the main usage. The man page and the shell
// completions are made from the table.
#pragma once

#include "Qvcdapi.h"
#include "disccore/TvxControl.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CaptureRange;

namespace orvik::cli {

class ProgressBar;

// Exit codes, stable for scripts.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;     // the request failed (unknown drive, refused image, ...)
constexpr int kExitUsage = 2;       // bad arguments
constexpr int kExitNotRunning = 3;  // the service does not run for this state directory
constexpr int kExitCheckStatus = 4; // scsi: the command ended with a status other than GOOD
// compress, decompress, verify, info
constexpr int kExitBadImage = 5;      // the source cannot be read as such an image
constexpr int kExitCorrupt = 6;       // the MD5 check or the image's data failed
constexpr int kExitWrongPassword = 7; // the password does not open the image
constexpr int kExitNoPassword = 8;    // the image is protected and no password was given
constexpr int kExitWrite = 9;         // an output cannot be created or written
constexpr int kExitSameFile = 10;     // an output is the source itself; nothing was written
constexpr int kExitCancelled = 130;   // Ctrl-C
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

// The parsed command line of one subcommand: its words, and the options the table allows
// it (any other option is a usage error before the handler runs).
struct Args {
    std::vector<const char*> words; // positional arguments after the subcommand
    bool json = false;
    bool help = false;
    bool all = false;
    bool none = false;
    bool hex = false;
    bool foreground = false;
    bool insecure = false;
    bool boot = false;
    bool passwordStdin = false;
    bool passwordPrompt = false; // --password: ask the terminal
    const char* passwordFile = nullptr;
    const char* address = nullptr;
    const char* chapFile = nullptr;
    std::vector<const char*> allow;
    const char* in = nullptr;
    const char* out = nullptr;
    const char* target = nullptr;
    const char* output = nullptr; // -o, --output
    const char* level = nullptr;
    const char* threads = nullptr;
    const char* format = nullptr;
    const char* session = nullptr;
};

// A subcommand's handler: answers the exit code.
using CommandRun = int (*)(const Args& args);

// ---------------------------------------------------------------------------
// Messages (Text.cpp)

// Reports a failure as the line "orvikctl: MESSAGE" on stderr; answers code.
int Fail(int code, const std::string& message);
// Reports a usage error as "orvikctl COMMAND: WHAT (try 'orvikctl COMMAND --help')" on
// stderr; answers kExitUsage.
int Usage(const char* command, const std::string& what);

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

// The id of a drive named by id or letter, after checking that such a drive exists;
// reports a failure and answers its exit code.
int ResolveDrive(const char* text, std::uint32_t* id);

// "drives", "count", "unmount", "letter", "automount", "autoverify".
int RunDrives(const Args& args);
int RunCount(const Args& args);
int RunUnmount(const Args& args);
int RunLetter(const Args& args);
int RunAutomount(const Args& args);
int RunAutoverify(const Args& args);
extern const char kDrivesUsage[];
extern const char kCountUsage[];
extern const char kUnmountUsage[];
extern const char kLetterUsage[];
extern const char kAutomountUsage[];
extern const char kAutoverifyUsage[];

// ---------------------------------------------------------------------------
// Mounting (Mount.cpp)

int RunMount(const Args& args);
extern const char kMountUsage[];

// ---------------------------------------------------------------------------
// The service (ServiceControl.cpp)

// The state directory of this run; empty when neither ORVIKDISC_HOME nor HOME is set.
std::string StateDir();
// Checks that the service of the state directory runs; remedy ends the message that says
// it does not. Answers kExitOk, or reports and answers the failure.
int NeedService(const char* remedy = "start it with 'orvikctl service start'");
// Opens the control device for this run: the service must run and its driver answer.
// Answers kExitOk, or reports the failure on stderr and answers its exit code.
int OpenControl();

// Whether path is a regular file this user may run.
[[nodiscard]] bool IsExecutable(const std::string& path);
// The pid of the service holding the state directory's lock, or 0 when none holds it.
[[nodiscard]] long RunningServicePid(const std::string& stateDir);
// The tvxbus program to start: $ORVIKDISC_TVXBUS, else "tvxbus" next to this program,
// else "tvxbus" found on PATH. Empty when none is found.
std::string FindServiceBinary();
// Starts the service in the background; the outcome is printed. Answers the exit code.
int StartService(const std::string& stateDir);
// Stops the service of the state directory and waits for it to end. Answers the exit code.
int StopService(const std::string& stateDir);

// "status", "service start|stop".
int RunStatus(const Args& args);
int RunService(const Args& args);
extern const char kStatusUsage[];
extern const char kServiceUsage[];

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

// "scsi DRIVE CDB-HEX...".
int RunScsi(const Args& args);
extern const char kScsiUsage[];

// ---------------------------------------------------------------------------
// iSCSI shares (Shares.cpp)

int RunShare(const Args& args);
int RunUnshare(const Args& args);
int RunShares(const Args& args);
extern const char kShareUsage[];
extern const char kUnshareUsage[];
extern const char kSharesUsage[];

// ---------------------------------------------------------------------------
// The companion image editor (Editor.cpp)

// "editor set PATH", "editor show [--json]", "editor unset".
int RunEditor(const Args& args);
extern const char kEditorUsage[];

// ---------------------------------------------------------------------------
// Drives for disc capture (Devices.cpp)

// "orvikctl devices": lists them.
int RunDevices(const Args& args);
extern const char kDevicesUsage[];

// ---------------------------------------------------------------------------
// The drives as files (Fuse.cpp)

// "orvikctl fuse MOUNTPOINT [--foreground]". Answers the exit code once the view is
// unmounted (in the foreground) or mounted (in the background).
int RunFuse(const Args& args);
extern const char kFuseUsage[];

// ---------------------------------------------------------------------------
// The image tools (ImageTools.cpp, Capture.cpp): no service needed

int RunCompress(const Args& args);
int RunDecompress(const Args& args);
int RunVerify(const Args& args);
int RunInfo(const Args& args);
extern const char kCompressUsage[];
extern const char kDecompressUsage[];
extern const char kVerifyUsage[];
extern const char kInfoUsage[];
int RunCapture(const Args& args);
// Sector ranges as "first-last" (a lone sector as its number), comma-separated; the first
// 20, then ", ...".
[[nodiscard]] std::string SectorRangesText(const std::vector<CaptureRange>& ranges);
extern const char kCaptureUsage[];

// ---------------------------------------------------------------------------
// Passwords (Passwords.cpp)

// A password from the first line of a file, or of stdin when file is null (a terminal is
// asked without echo). At most 1023 bytes, no NUL; a carriage return before the line end
// is dropped. Answers the exit code, the failure reported.
int ReadPasswordOption(const char* file, std::string* password);
// The password a protected run uses: from --password-file, --password-stdin or, with
// --password, the terminal (asked twice when confirm is set). Answers the exit code, the
// failure reported.
int TakePassword(const Args& args, bool confirm, std::string* password);
// How many ways of giving a password the arguments name.
int CountPasswordOptions(const Args& args);

// Where the answers to an image's password question come from.
struct PasswordSource {
    std::string given;          // from an option, tried once
    bool have = false;          // given holds one (an empty password is one too)
    bool prompt = false;        // ask the terminal instead
    ProgressBar* bar = nullptr; // ended before each answer, so that a question starts a line
    std::uint32_t asked = 0;    // questions the image asked
};
// The image's password question (context: a PasswordSource): the given password at the
// first attempt; or, when prompt is set, the terminal's answer ("Password: ", later
// "Wrong password, again: "), where an empty answer gives up; otherwise none.
std::optional<std::string> AnswerPassword(void* context, std::uint32_t attempt);

} // namespace orvik::cli
