// The subcommands of orvikctl: one row each in the table below (name, handler, the options
// it takes, its help), the parser of a command line into Args, and the program's entry.
// The handlers and their help texts live in one file per command family (see Cli.h).
#include "Cli.h"

#include "Qvcdapi.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace orvik::cli {

namespace {

// Turns a command line into one handler call and an exit code. OrvikctlMain finds the row for the
// first argument in kCommands, ParseArgs sorts the remaining arguments into an Args, and the row's
// handler runs with it. The row's options string decides which options ParseArgs accepts, since
// its tables hold the options of different subcommands together. Help and version requests are
// answered before a handler starts, and a usage error ends the run there as well. After the
// handler returns, OrvikctlMain closes the control and flushes stdout before it passes the
// handler's code on.
struct Command {
    const char* name;
    CommandRun run;
    const char* options; // the options this subcommand takes, as " --json --all"
    const char* usage;   // "Usage: ..." line and text, examples included
};

// An option works only when it stands both in the row here and in a table of ParseArgs (--allow
// has a branch of its own there). Names are separated by a space, and each spelling needs its own
// entry: compress lists -o and --output because Allows is asked for the exact spelling.
const Command kCommands[] = {
    {"status", RunStatus, " --json", kStatusUsage},
    {"drives", RunDrives, " --json", kDrivesUsage},
    {"count", RunCount, "", kCountUsage},
    {"mount", RunMount, " --password-file --password-stdin", kMountUsage},
    {"unmount", RunUnmount, " --all", kUnmountUsage},
    {"letter", RunLetter, " --none", kLetterUsage},
    {"automount", RunAutomount, "", kAutomountUsage},
    {"autoverify", RunAutoverify, "", kAutoverifyUsage},
    {"scsi", RunScsi, " --in --out --hex --target", kScsiUsage},
    {"devices", RunDevices, " --json", kDevicesUsage},
    {"fuse", RunFuse, " --foreground", kFuseUsage},
    {"share", RunShare, " --address --chap-file --allow --insecure --target", kShareUsage},
    {"unshare", RunUnshare, " --all --target", kUnshareUsage},
    {"shares", RunShares, " --json", kSharesUsage},
    {"compress", RunCompress,
     " -o --output --level --threads --password --password-file --password-stdin", kCompressUsage},
    {"decompress", RunDecompress, " -o --output --password --password-file --password-stdin",
     kDecompressUsage},
    {"verify", RunVerify, "", kVerifyUsage},
    {"info", RunInfo, " --json", kInfoUsage},
    {"capture", RunCapture,
     " -o --output --format --session --boot --password --password-file --password-stdin",
     kCaptureUsage},
    {"service", RunService, "", kServiceUsage},
    {"editor", RunEditor, " --json", kEditorUsage},
};

// Written by hand, not built from kCommands, so a new row there also needs its line here. The same
// goes for the exit codes listed at the end.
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

// Exact, case-sensitive match. The result points into the static table, so it stays valid for the
// whole run; null means that there is no such subcommand.
const Command* FindCommand(const char* name) {
    for (const Command& command : kCommands) {
        if (std::strcmp(command.name, name) == 0)
            return &command;
    }
    return nullptr;
}

// Finds option as a whole name in the row's string. A hit counts only when a space or the end
// follows it, because names can begin alike: for mount, "--password" hits the start of
// "--password-file" and "--password-stdin", both followed by '-', so it is refused. The start of a
// hit is not tested, so no option name may be the tail of another one.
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
    // "--level=" yields an empty string, not null, so an empty value passes as given and the
    // handler has to judge it.
    if (arg[nameLength] == '=')
        return arg + nameLength + 1;
    // Moves the caller's loop index, so that the value is not parsed again as an argument of its
    // own. The next argument is taken whatever it looks like: "-o --json" sets the output to
    // "--json".
    if (*i + 1 < argc)
        return argv[++*i];
    return nullptr;
}

// Fills args from argv[first..]; answers kExitOk or reports a usage error.
int ParseArgs(const Command& command, int first, int argc, char** argv, Args* args) {
    // Ties an option's spelling to the Args field it sets, so that one loop serves all the
    // switches.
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
    // -o and --output share one field, so the later of the two on the command line wins.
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
        // A lone "-" and an empty argument count as words, not as options. Words and options may
        // be mixed in any order.
        if (optionsEnd || arg[0] != '-' || arg[1] == '\0') {
            args->words.push_back(arg);
            continue;
        }
        // Everything after "--" is a word, which lets a path that begins with a dash through. The
        // "--" itself is dropped, but a second one is kept as a word.
        if (std::strcmp(arg, "--") == 0) {
            optionsEnd = true;
            continue;
        }
        // Every subcommand takes these two without listing them. Parsing goes on afterwards, so an
        // unknown option later in the line still ends in a usage error instead of the help.
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            args->help = true;
            continue;
        }
        bool known = false;
        // Handled apart from the tables because it may be repeated: each value is appended, while
        // a repeated option from kValued keeps its last value only. The test of arg[7] keeps
        // longer names that begin with "--allow" out.
        if (std::strncmp(arg, "--allow", 7) == 0 && (arg[7] == '\0' || arg[7] == '=') &&
            Allows(command, "--allow")) {
            const char* value = OptionValue(arg, 7, argc, argv, &i);
            if (value == nullptr)
                return Usage(command.name, "--allow wants an initiator name");
            args->allow.push_back(value);
            continue;
        }
        for (const Flag& flag : kFlags) {
            // Flags must match in full, so "--json=1" is no flag and ends as an unknown option.
            if (std::strcmp(arg, flag.name) == 0 && Allows(command, flag.name)) {
                args->*flag.field = true;
                known = true;
            }
        }
        for (const Valued& valued : kValued) {
            const std::size_t n = std::strlen(valued.name);
            // A prefix match is enough only if the name ends there or '=' follows: "--insecure"
            // begins with "--in" but has 's' at index 4, so it is not read as --in. For the same
            // reason "-oX" is refused, while "-o X" and "-o=X" work. Testing known first keeps a
            // settled argument from consuming another value.
            if (known || std::strncmp(arg, valued.name, n) != 0 ||
                (arg[n] != '\0' && arg[n] != '=') || !Allows(command, valued.name))
                continue;
            const char* value = OptionValue(arg, n, argc, argv, &i);
            if (value == nullptr)
                return Usage(command.name, std::string(valued.name) + " wants a value");
            // Stores a pointer into argv, not a copy; argv has to outlive args.
            args->*valued.field = value;
            known = true;
        }
        // Also reached by an option that exists but that this subcommand does not take, such as
        // "count --json".
        if (!known)
            return Usage(command.name, std::string("unknown option '") + arg + "'");
    }
    return kExitOk;
}

} // namespace

// Hands out the names, options and help texts in table order, without the handlers, so that code
// outside this file can read the table that ParseArgs works from.
std::vector<CommandHelp> CommandHelps() {
    std::vector<CommandHelp> helps;
    for (const Command& command : kCommands)
        helps.push_back({command.name, command.options, command.usage});
    return helps;
}

const char* MainUsage() {
    return kMainUsage;
}

int OrvikctlMain(int argc, char** argv) {
    // A bare call is a usage error, so the help goes to stderr; when help is asked for, it goes to
    // stdout with exit code 0.
    if (argc < 2) {
        std::fputs(kMainUsage, stderr);
        return kExitUsage;
    }
    const char* name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 ||
        std::strcmp(name, "help") == 0) {
        // "help mount" and "--help mount" print the text of mount. An unknown name after help
        // falls back to the general text and still exits with 0.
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
    // Parsing starts at index 2, behind the program's name and the subcommand. The error has been
    // reported by then, so the code is only passed on.
    if (int code = ParseArgs(*command, 2, argc, argv, &args); code != kExitOk)
        return code;
    // Tested before the handler runs, so "mount --help" works without the words that mount needs
    // and without a running service.
    if (args.help) {
        std::fputs(command->usage, stdout);
        return kExitOk;
    }
    const int code = command->run(args);
    // Handlers such as RunCount call OpenControl and return from several places without a close of
    // their own; this one call covers all those exits.
    VcdCloseControl();
    std::fflush(stdout);
    return code;
}

} // namespace orvik::cli
