// The subcommands of orvikctl, one handler each, reached from a table.
#include "Cli.h"

#include "MountPath.h"
#include "OrvikUIFFile.h"
#include "Qvcdapi.h"
#include "disccore/TvxControl.h"
#include "descriptors/CueReader.h"
#include "descriptors/MountRequest.h"
#include "user/User.h"
#include "wire/Wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace orvik::cli {

namespace {

// Longest password read from a file or stdin, in bytes.
constexpr std::size_t kPasswordMax = 1023;

// The parsed command line of one subcommand: its words, and the options it allows.
struct Args {
    std::vector<const char*> words; // positional arguments after the subcommand
    bool json = false;
    bool help = false;
    bool all = false;
    bool none = false;
    bool hex = false;
    bool passwordStdin = false;
    bool foreground = false;
    bool insecure = false;
    const char* passwordFile = nullptr;
    const char* address = nullptr;
    const char* chapFile = nullptr;
    std::vector<const char*> allow;
    const char* in = nullptr;
    const char* out = nullptr;
    const char* target = nullptr;
    const char* output = nullptr;
    const char* level = nullptr;
    const char* threads = nullptr;
    const char* format = nullptr;
    const char* session = nullptr;
    bool boot = false;
    bool passwordPrompt = false;
};

struct Command {
    const char* name;
    int (*run)(const Args& args);
    const char* options; // the options this subcommand takes, as " --json --all"
    const char* usage;   // "Usage: ..." line and text, examples included
};

int Fail(int code, const char* format, const std::string& detail) {
    std::fprintf(stderr, "orvikctl: ");
    std::fprintf(stderr, format, detail.c_str());
    std::fputc('\n', stderr);
    return code;
}

int Usage(const char* command, const std::string& what) {
    std::fprintf(stderr, "orvikctl %s: %s (try 'orvikctl %s --help')\n", command, what.c_str(),
                 command);
    return kExitUsage;
}

// ---------------------------------------------------------------------------
// Reaching the service and the drives

std::string StateDir() {
    return wire::StateDirectory();
}

} // namespace

int OpenControl() {
    char version[64];
    std::uint16_t protocol = 0;
    const std::string dir = StateDir();
    if (dir.empty())
        return Fail(kExitFailure, "%s", "no state directory: set ORVIKDISC_HOME or HOME");
    if (!user::QueryServiceVersion(version, sizeof(version), &protocol))
        return Fail(kExitNotRunning,
                    "the tvxbus service does not run for %s (start it with 'orvikctl service "
                    "start')",
                    dir);
    if (!VcdOpenControl())
        return Fail(kExitFailure, "%s",
                    "the service runs but its tvxbus control device does not open (driver not "
                    "loaded?)");
    return kExitOk;
}

namespace {

// The id a drive argument names, after checking that such a drive exists.
int ResolveDrive(const char* text, std::uint32_t* id) {
    DriveArg drive;
    if (!ParseDriveArg(text, &drive))
        return Fail(kExitUsage,
                    "'%s' is not a drive (a decimal id such as 1, or a letter "
                    "such as E:)",
                    text);
    for (std::uint32_t candidate : ListDrives()) {
        DriveInfo info;
        if (!QueryDrive(candidate, &info))
            continue;
        if (drive.byLetter ? info.Head()->DriveLetter == drive.letter : candidate == drive.id) {
            *id = candidate;
            return kExitOk;
        }
    }
    return Fail(kExitFailure, "no drive %s (see 'orvikctl drives')",
                drive.byLetter ? std::string(1, drive.letter) + ":" : std::to_string(drive.id));
}

// Lets the system look at the volume of a drive whose image changed, as the tray does.
void TouchVolume(const DriveInfo& info) {
    const std::uint8_t letter = info.Head()->DriveLetter;
    if (letter == 0)
        return;
    char root[4];
    std::snprintf(root, sizeof(root), "%c:\\", static_cast<char>(letter));
    char volume[kVcdReplyBufferSize];
    char fileSystem[kVcdReplyBufferSize];
    DWORD serial = 0;
    DWORD component = 0;
    DWORD flags = 0;
    (void)GetVolumeInformationA(root, volume, sizeof(volume), &serial, &component, &flags,
                                fileSystem, sizeof(fileSystem));
}

// ---------------------------------------------------------------------------
// Handlers

int RunStatus(const Args& args) {
    const std::string dir = StateDir();
    if (dir.empty())
        return Fail(kExitFailure, "%s", "no state directory: set ORVIKDISC_HOME or HOME");
    char version[64] = {};
    std::uint16_t protocol = 0;
    const bool running = user::QueryServiceVersion(version, sizeof(version), &protocol);
    const long pid = running ? RunningServicePid(dir) : 0;
    const bool driver = running && VcdOpenControl();
    if (args.json) {
        const std::string pidText = pid > 0 ? std::to_string(pid) : "null";
        const std::string protocolText = running ? std::to_string(protocol) : "null";
        std::printf("{\"running\": %s, \"version\": %s, \"protocol\": %s, \"pid\": %s, "
                    "\"driver_loaded\": %s, \"state_directory\": %s}\n",
                    running ? "true" : "false", running ? JsonString(version).c_str() : "null",
                    protocolText.c_str(), pidText.c_str(), driver ? "true" : "false",
                    JsonString(dir.c_str()).c_str());
    } else {
        std::printf("service: %s\n", running ? "running" : "stopped");
        if (running) {
            std::printf("version: %s (protocol %u)\n", version, protocol);
            if (pid > 0)
                std::printf("pid: %ld\n", pid);
            std::printf("driver: %s\n", driver ? "loaded" : "not loaded");
        }
        std::printf("state directory: %s\n", dir.c_str());
    }
    return running ? kExitOk : kExitNotRunning;
}

int RunDrives(const Args& args) {
    if (int code = OpenControl(); code != kExitOk)
        return code;
    const std::vector<DriveState> drives = ReadDriveStates();
    if (args.json) {
        std::fputs(DrivesJson(drives).c_str(), stdout);
        return kExitOk;
    }
    for (const DriveState& d : drives) {
        const char letter[3] = {d.letter, ':', '\0'};
        std::printf("%u\t%s\t%s\t%s\n", d.id, d.letter ? letter : "-",
                    d.locked ? "locked" : "unlocked", d.hasImage ? d.image.c_str() : "No Media");
    }
    return kExitOk;
}

int RunCount(const Args& args) {
    if (args.words.size() != 1)
        return Usage("count", "wants the number of drives");
    std::uint64_t count = 0;
    if (!ParseUnsigned(args.words[0], TVX_MAX_DRIVE_COUNT, &count))
        return Usage("count",
                     std::string("'") + args.words[0] + "' is not a number of drives from 0 to 15");
    if (int code = OpenControl(); code != kExitOk)
        return code;
    unsigned int value = static_cast<unsigned int>(count);
    if (!VcdSetDriveCount(value))
        return Fail(kExitFailure, "the driver refused %s drives", std::to_string(count));
    std::printf("%u drive%s\n", value, value == 1 ? "" : "s");
    return value == count ? kExitOk : kExitFailure;
}

// Reads the first line of file, without the line end, into password.
int ReadPasswordLine(FILE* file, std::string* password) {
    password->clear();
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n' && password->size() <= kPasswordMax)
        password->push_back(static_cast<char>(c));
    if (!password->empty() && password->back() == '\r')
        password->pop_back();
    if (password->size() > kPasswordMax)
        return Fail(kExitFailure, "the password is longer than %s bytes",
                    std::to_string(kPasswordMax));
    if (password->find('\0') != std::string::npos)
        return Fail(kExitFailure, "%s", "the password holds a NUL byte");
    return kExitOk;
}

// A password line from stdin; a terminal is asked with "Password: " and without echo.
int PromptPassword(std::string* password) {
    termios saved;
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("Password: ", stderr);
    }
    const int code = ReadPasswordLine(stdin, password);
    if (terminal) {
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    return code;
}

// The password from a file, or from stdin; a terminal is asked without echo.
int ReadPassword(const Args& args, std::string* password) {
    if (!args.passwordStdin) {
        FILE* file = std::fopen(args.passwordFile, "rb");
        if (file == nullptr)
            return Fail(kExitFailure, "%s",
                        std::string("cannot read the password file '") + args.passwordFile +
                            "': " + std::strerror(errno));
        const int code = ReadPasswordLine(file, password);
        std::fclose(file);
        return code;
    }
    return PromptPassword(password);
}

// What the password handler of a UIF image mounted here works from.
struct UifMountContext {
    const std::string* Given = nullptr; // --password-file / --password-stdin
    int Asked = 0;                      // requests of the image object
    bool NoSource = false;              // protected, and no way to ask
};

// The image object's password handler: the given password once, or up to three
// questions on the terminal.
int AskUifPassword(OrvikFile* file, std::uint32_t event, std::uint32_t, void*) {
    if (event != PasswordRequest)
        return 0;
    auto* uif = dynamic_cast<OrvikUIFFile*>(file);
    if (uif == nullptr)
        return 1;
    auto* password = static_cast<VcdUifPassword*>(file->EventContext);
    auto* context = static_cast<UifMountContext*>(password->Context);
    password->Text[0] = '\0';
    std::string text;
    if (context->Given != nullptr) {
        if (context->Asked++ > 0)
            return 1; // the given password was wrong: asking again gives nothing new
        text = *context->Given;
    } else if (::isatty(STDIN_FILENO)) {
        ++context->Asked;
        if (PromptPassword(&text) != kExitOk)
            return 1;
    } else {
        context->NoSource = true;
        return 1;
    }
    std::snprintf(password->Text, sizeof(password->Text), "%s", text.c_str());
    (void)UifSetPassword(uif, password->Text);
    return 0;
}

// Progress of the check before mounting: a percentage line on a terminal, nothing else.
bool ShowVerifyProgress(void*, std::uint64_t total, std::uint64_t done) {
    if (!::isatty(STDERR_FILENO) || total == 0)
        return true;
    std::fprintf(stderr, "\rverifying the UIF image: %3u%%",
                 static_cast<unsigned>(done * 100 / total));
    if (done >= total)
        std::fputc('\n', stderr);
    return true;
}

bool VerifyUif(void*, const char* path) {
    return UifVerify(path, ShowVerifyProgress, nullptr);
}

// The drive word of "mount" that picks the first empty drive.
constexpr const char* kAutoDrive = "auto";

// The first empty drive, or a new one; reported when there is none.
int ChooseEmptyDrive(std::uint32_t* id) {
    unsigned int chosen = 0;
    switch (VcdFindEmptyDrive(&chosen)) {
    case VcdEmptyDriveOutcome::Found:
    case VcdEmptyDriveOutcome::Added:
        *id = chosen;
        return kExitOk;
    case VcdEmptyDriveOutcome::NoRoom:
        return Fail(kExitFailure,
                    "every drive holds an image and there are already %s drives (unmount one, "
                    "or name the drive to replace its image)",
                    std::to_string(TVX_MAX_DRIVE_COUNT));
    case VcdEmptyDriveOutcome::Failed:
        break;
    }
    return Fail(kExitFailure, "%s", "the driver could not list or add drives");
}

// What the library can say about an image the mount refused: why a CUE sheet is refused,
// else that the driver cannot read the image.
std::string RefusalReason(const char* path) {
    bool descriptor = false;
    if (VcdLayoutReaderFor(path, &descriptor) == VcdReadCue) {
        CueError error{};
        TVX_MOUNT_REQUEST* request = VcdReadCueExplained(path, &error);
        VcdFreeMountRequest(request);
        if (request == nullptr) {
            char reason[256];
            CueDescribeError(error, reason, sizeof(reason));
            return std::string("is refused: ") + reason;
        }
    }
    return "is not an image the driver can read";
}

int RunMount(const Args& args) {
    if (args.words.size() != 2)
        return Usage("mount", "wants a drive and an image path");
    if (args.passwordStdin && args.passwordFile)
        return Usage("mount", "--password-file and --password-stdin exclude each other");
    const bool automatic = std::strcmp(args.words[0], kAutoDrive) == 0;
    const char* path = args.words[1];
    // Checks that change nothing come before a drive is emptied or added.
    struct stat st;
    if (::access(path, R_OK) != 0 || ::stat(path, &st) != 0)
        return Fail(kExitFailure, "%s",
                    std::string("cannot read the image '") + path + "': " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return Fail(kExitFailure, "'%s' is a folder, not an image file", std::string(path));
    char absolute[kVcdPathBufferSize];
    if (!VcdAbsolutePath(path, absolute, sizeof(absolute)))
        return Fail(kExitFailure, "the path is too long (at most %s bytes as an absolute path)",
                    std::to_string(kVcdPathBufferSize - 1));
    std::string password;
    const bool passwordGiven = args.passwordStdin || args.passwordFile;
    if (passwordGiven) {
        if (int code = ReadPassword(args, &password); code != kExitOk)
            return code;
    }
    if (int code = OpenControl(); code != kExitOk)
        return code;
    // Another program mounting into the first empty drive waits until this mount is sent.
    std::optional<VcdEmptyDriveLock> lock;
    std::uint32_t id = 0;
    if (automatic) {
        lock.emplace();
        if (int code = ChooseEmptyDrive(&id); code != kExitOk)
            return code;
    } else if (int code = ResolveDrive(args.words[0], &id); code != kExitOk) {
        return code;
    }
    DriveInfo info;
    const bool known = QueryDrive(id, &info);
    (void)VcdUnmount(id);
    if (known)
        TouchVolume(info);
    UifMountContext context;
    context.Given = passwordGiven ? &password : nullptr;
    VcdUifSteps steps;
    steps.Verify = VcdGetAutoVerify() ? VerifyUif : nullptr;
    steps.AskPassword = AskUifPassword;
    steps.Context = &context;
    const std::string empty = "; drive " + std::to_string(id) + " is empty)";
    switch (VcdMountPath(id, path, steps)) {
    case VcdMountOutcome::Mounted:
        if (automatic) {
            const std::uint8_t letter = known ? info.Head()->DriveLetter : 0;
            std::printf("mounted in drive %u%s\n", id,
                        letter ? (std::string(" (") + static_cast<char>(letter) + ":)").c_str()
                               : "");
        }
        return kExitOk;
    case VcdMountOutcome::ImageRefused:
        return Fail(kExitFailure, "%s",
                    std::string("Fail to mount CD/DVD image! ('") + path + "' " +
                        RefusalReason(absolute) + "; drive " + std::to_string(id) + " is empty)");
    case VcdMountOutcome::PathTooLong:
        return Fail(kExitFailure, "the path is too long (at most %s bytes as an absolute path)",
                    std::to_string(kVcdPathBufferSize - 1));
    case VcdMountOutcome::UifVerifyFailed:
        return Fail(kExitFailure, "%s",
                    std::string("Failed to verify UIF image, The UIF image may be corrupt! ('") +
                        path + "' does not match its digest" + empty);
    case VcdMountOutcome::UifOpenFailed:
        if (context.NoSource)
            return Fail(kExitFailure, "%s",
                        std::string("'") + path +
                            "' is protected by a password: give it with --password-file or "
                            "--password-stdin, or run on a terminal (drive " +
                            std::to_string(id) + " is empty)");
        if (context.Asked > 0)
            return Fail(kExitFailure, "%s",
                        std::string("wrong password for '") + path + "'" + " (drive " +
                            std::to_string(id) + " is empty)");
        return Fail(kExitFailure, "%s",
                    std::string("'") + path + "' is a damaged UIF image and does not open" +
                        " (drive " + std::to_string(id) + " is empty)");
    case VcdMountOutcome::UifRefused:
        return Fail(kExitFailure, "%s",
                    std::string("Failed to mount CD/DVD image! (the driver refused '") + path +
                        "'" + empty);
    }
    return kExitFailure;
}

int RunUnmount(const Args& args) {
    if (args.all ? !args.words.empty() : args.words.size() != 1)
        return Usage("unmount", "wants one drive, or --all");
    if (int code = OpenControl(); code != kExitOk)
        return code;
    if (args.all) {
        if (ListDrives().empty())
            return kExitOk;
        return VcdUnmountAll() ? kExitOk
                               : Fail(kExitFailure, "%s", "some drives could not be unmounted");
    }
    std::uint32_t id = 0;
    if (int code = ResolveDrive(args.words[0], &id); code != kExitOk)
        return code;
    if (!VcdUnmount(id))
        return Fail(kExitFailure, "drive %s could not be unmounted", std::to_string(id));
    return kExitOk;
}

// The drive other than id that holds letter, or 0.
std::uint32_t LetterHolder(char letter, std::uint32_t id) {
    for (std::uint32_t other : ListDrives()) {
        DriveInfo info;
        if (other != id && QueryDrive(other, &info) && info.Head()->DriveLetter == letter)
            return other;
    }
    return 0;
}

void SetLetterByte(DriveInfo* info, char letter) {
    reinterpret_cast<std::uint8_t*>(info->words)[offsetof(TVX_DRIVE_INFO, DriveLetter)] =
        static_cast<std::uint8_t>(letter);
}

int RunLetter(const Args& args) {
    if (args.none ? args.words.size() != 1 : args.words.size() != 2)
        return Usage("letter", "wants a drive and a letter, or a drive and --none");
    char letter = 0;
    if (!args.none && !ParseLetter(args.words[1], &letter))
        return Usage("letter", std::string("'") + args.words[1] + "' is not a letter A to Z");
    if (int code = OpenControl(); code != kExitOk)
        return code;
    std::uint32_t id = 0;
    if (int code = ResolveDrive(args.words[0], &id); code != kExitOk)
        return code;
    DriveInfo info;
    if (!QueryDrive(id, &info))
        return Fail(kExitFailure, "drive %s went away", std::to_string(id));
    const char old = static_cast<char>(info.Head()->DriveLetter);
    if (old == letter)
        return kExitOk;
    // The driver drops the old letter before it asks for the new one: a letter in use
    // is refused here, so that the drive keeps the letter it has.
    if (letter != 0) {
        if (std::uint32_t holder = LetterHolder(letter, id); holder != 0)
            return Fail(kExitFailure, "%s",
                        std::string("the letter ") + letter + ": belongs to drive " +
                            std::to_string(holder));
    }
    SetLetterByte(&info, letter);
    if (VcdSetDriveLetter(id, info.words))
        return kExitOk;
    std::string what = letter ? std::string("cannot give drive ") + std::to_string(id) +
                                    " the letter " + letter + ":"
                              : "cannot remove the letter of drive " + std::to_string(id);
    if (old != 0 && letter != 0 && QueryDrive(id, &info) && info.Head()->DriveLetter == 0) {
        SetLetterByte(&info, old);
        what += VcdSetDriveLetter(id, info.words)
                    ? std::string(" (it keeps ") + old + ":)"
                    : std::string(" and it lost its letter ") + old + ":";
    }
    return Fail(kExitFailure, "%s", what);
}

int RunOption(const Args& args, const char* name, bool (*get)(), void (*set)(bool)) {
    if (args.words.size() > 1)
        return Usage(name, "wants on or off");
    bool on = false;
    if (args.words.size() == 1 && !ParseOnOff(args.words[0], &on))
        return Usage(name, std::string("'") + args.words[0] + "' is neither on nor off");
    char version[64];
    std::uint16_t protocol = 0;
    if (!user::QueryServiceVersion(version, sizeof(version), &protocol))
        return Fail(kExitNotRunning,
                    "the tvxbus service does not run for %s (the options live in its registry)",
                    StateDir());
    if (args.words.empty()) {
        std::printf("%s\n", get() ? "on" : "off");
        return kExitOk;
    }
    set(on);
    if (get() != on)
        return Fail(kExitFailure, "cannot store the %s option in the registry", name);
    return kExitOk;
}

int RunAutomount(const Args& args) {
    return RunOption(args, "automount", VcdGetAutoMount, VcdSetAutoMount);
}

int RunAutoverify(const Args& args) {
    return RunOption(args, "autoverify", VcdGetAutoVerify, VcdSetAutoVerify);
}

const char* StatusName(std::uint8_t status) {
    switch (status) {
    case 0x00:
        return "GOOD";
    case 0x02:
        return "CHECK CONDITION";
    case 0x08:
        return "BUSY";
    case 0x18:
        return "RESERVATION CONFLICT";
    case 0x28:
        return "TASK SET FULL";
    default:
        return "other";
    }
}

int WriteFailure(const char* path, int error) {
    return Fail(kExitFailure, "%s",
                std::string("cannot write '") + path + "': " + std::strerror(error));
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
        std::uint32_t id = 0;
        if (int code = ResolveDrive(args.words[0], &id); code != kExitOk)
            return code;
        DriveInfo info;
        if (!QueryDrive(id, &info))
            return Fail(kExitFailure, "drive %s went away", std::to_string(id));
        request.letter = static_cast<char>(info.Head()->DriveLetter);
        if (request.letter == 0)
            return Fail(kExitFailure,
                        "drive %s has no letter: give it one ('orvikctl letter') or reach it "
                        "with --target",
                        std::to_string(id));
    }
    std::vector<std::uint8_t> data(request.dataIn);
    ScsiResult result;
    if (!SendScsi(request, data.data(), &result, &error))
        return Fail(kExitFailure, "%s", error);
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
    return result.status == 0 ? kExitOk : kExitCheckStatus;
}

int RunService(const Args& args) {
    if (args.words.size() != 1)
        return Usage("service", "wants start or stop");
    const std::string dir = StateDir();
    if (dir.empty())
        return Fail(kExitFailure, "%s", "no state directory: set ORVIKDISC_HOME or HOME");
    if (std::strcmp(args.words[0], "start") == 0)
        return StartService(dir);
    if (std::strcmp(args.words[0], "stop") == 0)
        return StopService(dir);
    return Usage("service", std::string("'") + args.words[0] + "' is neither start nor stop");
}

int RunEditor(const Args& args) {
    return EditorCommand(args.words, args.json);
}

ShareArgs SharesOf(const Args& args) {
    ShareArgs s;
    s.words = args.words;
    s.json = args.json;
    s.all = args.all;
    s.insecure = args.insecure;
    s.target = args.target;
    s.address = args.address;
    s.chapFile = args.chapFile;
    s.allow = args.allow;
    return s;
}

// The image tools take their own argument record.
int RunImageTool(const Args& args, int (*run)(const ImageToolArgs&)) {
    ImageToolArgs tool;
    tool.words = args.words;
    tool.output = args.output;
    tool.level = args.level;
    tool.threads = args.threads;
    tool.passwordFile = args.passwordFile;
    tool.passwordStdin = args.passwordStdin;
    tool.passwordPrompt = args.passwordPrompt;
    tool.json = args.json;
    tool.format = args.format;
    tool.session = args.session;
    tool.boot = args.boot;
    return run(tool);
}

// ---------------------------------------------------------------------------
// The table

const Command kCommands[] = {
    {"status", RunStatus, " --json",
     "Usage: orvikctl status [--json]\n"
     "\n"
     "Shows whether the tvxbus service runs for the state directory, and its version\n"
     "and pid while it runs. Exit status 3 when it does not run.\n"
     "\n"
     "Example: orvikctl status --json\n"},
    {"drives", RunDrives, " --json",
     "Usage: orvikctl drives [--json]\n"
     "\n"
     "One line per drive, fields separated by tabs: the drive id, its letter (- for\n"
     "none), locked or unlocked (whether a program keeps the disc in), and the image\n"
     "name or \"No Media\". --json prints an array of objects instead.\n"
     "\n"
     "Example: orvikctl drives\n"},
    {"count", RunCount, "",
     "Usage: orvikctl count N\n"
     "\n"
     "Sets the number of drives, 0 to 15, and prints the new number. New drives get new\n"
     "ids; a smaller number removes the drives in the highest slots.\n"
     "\n"
     "Example: orvikctl count 2\n"},
    {"mount", RunMount, " --password-file --password-stdin",
     "Usage: orvikctl mount DRIVE PATH [--password-file FILE | --password-stdin]\n"
     "       orvikctl mount auto PATH [--password-file FILE | --password-stdin]\n"
     "\n"
     "Mounts an image file into a drive the way the tray menu does: the drive is emptied\n"
     "first, so if the image is refused the drive stays empty. DRIVE is a drive id (see\n"
     "'orvikctl drives') or a letter such as E:. With auto the image goes into the first\n"
     "drive that holds none, or into a new drive when every drive holds one, and the drive\n"
     "is printed; this is what the desktop's \"Mount in a virtual drive\" does. A password\n"
     "for an enciphered image is read from the first line of FILE or of stdin; it is never\n"
     "an argument, where other users could read it. A UIF image is checked against its\n"
     "digest first while Autoverify is on (a progress line on a terminal), and without a\n"
     "password option its password is asked on the terminal, three times at most.\n"
     "\n"
     "Example: orvikctl mount 1 ~/images/disc.iso\n"
     "Example: orvikctl mount auto ~/images/disc.iso\n"},
    {"unmount", RunUnmount, " --all",
     "Usage: orvikctl unmount DRIVE\n"
     "       orvikctl unmount --all\n"
     "\n"
     "Empties one drive, or every drive. Emptying an empty drive succeeds.\n"
     "\n"
     "Example: orvikctl unmount E:\n"},
    {"letter", RunLetter, " --none",
     "Usage: orvikctl letter DRIVE X\n"
     "       orvikctl letter DRIVE --none\n"
     "\n"
     "Gives a drive the letter X (A to Z, any case), or takes its letter away. A letter\n"
     "that another drive holds is refused.\n"
     "\n"
     "Example: orvikctl letter 1 F\n"},
    {"automount", RunAutomount, "",
     "Usage: orvikctl automount [on|off]\n"
     "\n"
     "Turns on or off the re-mounting of the saved images when the service starts; the\n"
     "same option as the tray menu's. Without an argument, prints on or off.\n"
     "\n"
     "Example: orvikctl automount off\n"},
    {"autoverify", RunAutoverify, "",
     "Usage: orvikctl autoverify [on|off]\n"
     "\n"
     "Turns on or off the integrity check of UIF images before they are mounted; the\n"
     "same option as the tray menu's. Without an argument, prints on or off.\n"
     "\n"
     "Example: orvikctl autoverify on\n"},
    {"scsi", RunScsi, " --in --out --hex --target",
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
     "Example: orvikctl scsi 1 28 00 00 00 00 10 00 00 01 00 --in 2048 --out sector16.bin\n"},
    {"devices", [](const Args& args) { return RunDevices(args.json); }, " --json", kDevicesUsage},
    {"fuse", [](const Args& a) { return RunFuse(a.words, a.foreground); }, " --foreground",
     kFuseUsage},
    {"share", [](const Args& a) { return RunShare(SharesOf(a)); },
     " --address --chap-file --allow --insecure --target",
     "Usage: orvikctl share DRIVE [--address ADDR:PORT] [--chap-file FILE] [--allow IQN]...\n"
     "       orvikctl share --target SLOT [options]\n"
     "\n"
     "Shares a drive as an iSCSI target of the service, the drive at LUN 0, so that the\n"
     "kernel's initiator (iscsiadm, giving a /dev/srN), QEMU or other machines can use it.\n"
     "The target's name follows the drive's slot and stays the same across restarts; it\n"
     "is printed with the address. Shares are kept and come back when the service starts.\n"
     "\n"
     "  --address ADDR:PORT  where to listen (default 127.0.0.1:3260); another address than\n"
     "                       the loopback one needs --chap-file or --insecure\n"
     "  --chap-file FILE     one-way CHAP: a file in the state directory with mode 0600\n"
     "                       holding the lines user=NAME and secret=SECRET (12+ characters)\n"
     "  --allow IQN          only this initiator name may log in (repeatable)\n"
     "  --insecure           allow other machines without CHAP\n"
     "  --target SLOT        name the drive by its slot (0 to 15) instead\n"
     "\n"
     "Example: orvikctl share E:\n"
     "Example: orvikctl share 1 --address 0.0.0.0:3260 --chap-file ~/.local/state/orvikdisc/chap\n"},
    {"unshare", [](const Args& a) { return RunUnshare(SharesOf(a)); }, " --all --target",
     "Usage: orvikctl unshare DRIVE | --all | --target SLOT\n"
     "\n"
     "Ends the iSCSI share of a drive, or every share; sessions on it are closed.\n"
     "\n"
     "Example: orvikctl unshare E:\n"},
    {"shares", [](const Args& a) { return RunShares(SharesOf(a)); }, " --json",
     "Usage: orvikctl shares [--json]\n"
     "\n"
     "One line per shared drive, fields separated by tabs: slot, target name, address,\n"
     "authentication (chap, insecure or none), allowed initiators (- for any), and\n"
     "whether it listens (or why not).\n"
     "\n"
     "Example: orvikctl shares --json\n"},
    {"compress", [](const Args& a) { return RunImageTool(a, RunCompressCommand); },
     " -o --output --level --threads --password --password-file --password-stdin",
     kCompressUsage},
    {"decompress", [](const Args& a) { return RunImageTool(a, RunDecompressCommand); },
     " -o --output --password --password-file --password-stdin", kDecompressUsage},
    {"verify", [](const Args& a) { return RunImageTool(a, RunVerifyCommand); }, "", kVerifyUsage},
    {"info", [](const Args& a) { return RunImageTool(a, RunInfoCommand); }, " --json",
     kInfoUsage},
    {"capture", [](const Args& a) { return RunImageTool(a, RunCaptureCommand); },
     " -o --output --format --session --boot --password --password-file --password-stdin",
     kCaptureUsage},
    {"service", RunService, "",
     "Usage: orvikctl service start|stop\n"
     "\n"
     "Starts the tvxbus service in the background for the state directory, its output\n"
     "going to tvxbus.log there, and waits until it answers; or stops it and waits until\n"
     "it has ended. Drives and mounts come back at the next start. Starting a running\n"
     "service or stopping a stopped one only says so.\n"
     "\n"
     "Example: orvikctl service start\n"},
    {"editor", RunEditor, " --json",
     "Usage: orvikctl editor set PROGRAM\n"
     "       orvikctl editor show [--json]\n"
     "       orvikctl editor unset\n"
     "\n"
     "The image editor that the tray menu's \"Edit CD/DVD Image\" and \"Burn CD/DVD Image\"\n"
     "start: Edit with the drive's image file as its one argument (none for an empty\n"
     "drive), Burn with the argument /cdburner. Any program will do. set registers\n"
     "PROGRAM (a path, or a name found in PATH; stored as an absolute path); show tells\n"
     "what is registered and whether it can run; unset removes it, after which the\n"
     "menu items open the editor's download page.\n"
     "\n"
     "Example: orvikctl editor set /usr/local/bin/my-image-editor\n"},
};

constexpr const char kMainUsage[] =
    "Usage: orvikctl COMMAND [ARGUMENTS] [--help]\n"
    "\n"
    "Controls the OrvikDisc virtual CD/DVD drives of the tvxbus service.\n"
    "\n"
    "Commands:\n"
    "  status [--json]          whether the service runs, its version\n"
    "  drives [--json]          list the drives: id, letter, locked, image\n"
    "  count N                  set the number of drives (0 to 15)\n"
    "  mount DRIVE PATH         mount an image into a drive\n"
    "  mount auto PATH          mount an image into the first empty drive (or a new one)\n"
    "  unmount DRIVE | --all    empty a drive, or every drive\n"
    "  letter DRIVE X | --none  set or remove a drive letter\n"
    "  automount [on|off]       re-mount the saved images when the service starts\n"
    "  autoverify [on|off]      verify UIF images before mounting them\n"
    "  scsi DRIVE CDB-HEX...    send one SCSI command to a drive (diagnostics)\n"
    "  devices [--json]         list the CD/DVD drives a disc capture can read\n"
    "  fuse MOUNTPOINT          show the mounted images as plain files (E.iso) there\n"
    "  share DRIVE [OPTIONS]    share a drive as an iSCSI target (LUN 0)\n"
    "  unshare DRIVE | --all    end the iSCSI share of a drive, or every share\n"
    "  shares [--json]          list the iSCSI shares\n"
    "  compress SOURCE          write a UIF image of an image (-o OUT, --password)\n"
    "  decompress SOURCE        expand a UIF image into the image it was made from\n"
    "  verify FILE...           check the MD5 digest of UIF images\n"
    "  info FILE [--json]       what an image file is; for UIF, its type, size, ratio\n"
    "  capture DRIVE -o OUT     read the disc in a drive into an image (ISO, BIN/CUE)\n"
    "  service start|stop       start the service in the background, or stop it\n"
    "  editor set PROGRAM       the image editor that the tray's Edit and Burn start\n"
    "  editor show | unset      show the image editor, or remove it\n"
    "\n"
    "Examples:\n"
    "  orvikctl service start\n"
    "  orvikctl status\n"
    "  orvikctl count 2\n"
    "  orvikctl drives --json\n"
    "  orvikctl mount 1 ~/images/disc.iso\n"
    "  orvikctl unmount --all\n"
    "  orvikctl letter 1 F\n"
    "  orvikctl automount off\n"
    "  orvikctl autoverify on\n"
    "  orvikctl scsi E: 12 00 00 00 24 00 --in 36\n"
    "  orvikctl devices\n"
    "  orvikctl fuse ~/orvik\n"
    "  orvikctl share E:\n"
    "  orvikctl shares\n"
    "  orvikctl unshare --all\n"
    "  orvikctl editor set /usr/local/bin/my-image-editor\n"
    "  orvikctl compress disc.iso --password\n"
    "  orvikctl decompress disc.uif -o restored.iso\n"
    "  orvikctl verify disc.uif\n"
    "  orvikctl info disc.uif\n"
    "  orvikctl capture E: -o disc.iso\n"
    "  orvikctl service stop\n"
    "\n"
    "DRIVE is a drive id from 'orvikctl drives' or a letter such as E:.\n"
    "'orvikctl COMMAND --help' tells more about each command.\n"
    "\n"
    "State directory: $ORVIKDISC_HOME, else ${XDG_STATE_HOME:-$HOME/.local/state}/orvikdisc.\n"
    "The tvxbus program: $ORVIKDISC_TVXBUS, else the one next to orvikctl, else PATH.\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error, 3 service not running,\n"
    "4 the SCSI command ended with a status other than GOOD; compress, decompress,\n"
    "verify and info: 5 not a readable image, 6 damaged image, 7 wrong password,\n"
    "8 password needed, 9 output cannot be written, 10 output is the source,\n"
    "130 cancelled with Ctrl-C; capture: 11 no disc, 12 unusable table of contents,\n"
    "13 not a data track, 14 unreadable sectors (also compress from a drive),\n"
    "15 no or invalid boot image.\n";

const Command* FindCommand(const char* name) {
    for (const Command& command : kCommands) {
        if (std::strcmp(command.name, name) == 0)
            return &command;
    }
    return nullptr;
}

bool Allows(const Command& command, const char* option) {
    const std::size_t n = std::strlen(option);
    for (const char* p = command.options; (p = std::strstr(p, option)) != nullptr; p += n) {
        if (p[n] == '\0' || p[n] == ' ')
            return true;
    }
    return false;
}

// An option's value: "--opt=value" or the next argument. Null when missing.
const char* OptionValue(const char* arg, std::size_t nameLength, int argc, char** argv, int* i) {
    if (arg[nameLength] == '=')
        return arg + nameLength + 1;
    if (*i + 1 < argc)
        return argv[++*i];
    return nullptr;
}

// Fills args from argv[first..]; answers kExitOk or reports a usage error.
int ParseArgs(const Command& command, int first, int argc, char** argv, Args* args) {
    struct Flag {
        const char* name;
        bool Args::*field;
    };
    static const Flag kFlags[] = {{"--json", &Args::json},
                                  {"--all", &Args::all},
                                  {"--none", &Args::none},
                                  {"--hex", &Args::hex},
                                  {"--password-stdin", &Args::passwordStdin},
                                  {"--insecure", &Args::insecure},
                                  {"--password", &Args::passwordPrompt},
                                  {"--foreground", &Args::foreground},
                                  {"--boot", &Args::boot}};
    struct Valued {
        const char* name;
        const char* Args::*field;
    };
    static const Valued kValued[] = {{"--password-file", &Args::passwordFile},
                                     {"--in", &Args::in},
                                     {"--out", &Args::out},
                                     {"--target", &Args::target},
                                     {"--address", &Args::address},
                                     {"--chap-file", &Args::chapFile},
                                     {"-o", &Args::output},
                                     {"--output", &Args::output},
                                     {"--level", &Args::level},
                                     {"--threads", &Args::threads},
                                     {"--format", &Args::format},
                                     {"--session", &Args::session}};
    bool optionsEnd = false;
    for (int i = first; i < argc; i++) {
        const char* arg = argv[i];
        if (optionsEnd || arg[0] != '-' || arg[1] == '\0') {
            args->words.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            optionsEnd = true;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            args->help = true;
            continue;
        }
        bool known = false;
        if (std::strncmp(arg, "--allow", 7) == 0 && (arg[7] == '\0' || arg[7] == '=') &&
            Allows(command, "--allow")) {
            const char* value = OptionValue(arg, 7, argc, argv, &i);
            if (value == nullptr)
                return Usage(command.name, "--allow wants an initiator name");
            args->allow.push_back(value);
            continue;
        }
        for (const Flag& flag : kFlags) {
            if (std::strcmp(arg, flag.name) == 0 && Allows(command, flag.name)) {
                args->*flag.field = true;
                known = true;
            }
        }
        for (const Valued& valued : kValued) {
            const std::size_t n = std::strlen(valued.name);
            if (known || std::strncmp(arg, valued.name, n) != 0 ||
                (arg[n] != '\0' && arg[n] != '=') || !Allows(command, valued.name))
                continue;
            const char* value = OptionValue(arg, n, argc, argv, &i);
            if (value == nullptr)
                return Usage(command.name, std::string(valued.name) + " wants a value");
            args->*valued.field = value;
            known = true;
        }
        if (!known)
            return Usage(command.name, std::string("unknown option '") + arg + "'");
    }
    return kExitOk;
}

} // namespace

std::vector<CommandHelp> CommandHelps() {
    std::vector<CommandHelp> helps;
    for (const Command& command : kCommands)
        helps.push_back({command.name, command.options, command.usage});
    return helps;
}

const char* MainUsage() {
    return kMainUsage;
}

int ResolveDriveId(const char* text, std::uint32_t* id) {
    return ResolveDrive(text, id);
}

int ReadPasswordOption(const char* file, std::string* password) {
    Args args;
    args.passwordFile = file;
    args.passwordStdin = file == nullptr;
    return ReadPassword(args, password);
}

int OrvikctlMain(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kMainUsage, stderr);
        return kExitUsage;
    }
    const char* name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 ||
        std::strcmp(name, "help") == 0) {
        const Command* command = argc > 2 ? FindCommand(argv[2]) : nullptr;
        std::fputs(command ? command->usage : kMainUsage, stdout);
        return kExitOk;
    }
    if (std::strcmp(name, "--version") == 0 || std::strcmp(name, "-V") == 0) {
        std::printf("orvikctl %s\n", ORVIK_VERSION);
        return kExitOk;
    }
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        std::fprintf(stderr, "orvikctl: unknown command '%s' (try 'orvikctl --help')\n", name);
        return kExitUsage;
    }
    Args args;
    if (int code = ParseArgs(*command, 2, argc, argv, &args); code != kExitOk)
        return code;
    if (args.help) {
        std::fputs(command->usage, stdout);
        return kExitOk;
    }
    const int code = command->run(args);
    VcdCloseControl();
    std::fflush(stdout);
    return code;
}

} // namespace orvik::cli
