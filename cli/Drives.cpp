// The drives of the service as the control device reports them, and the commands that
// list and change them: drives, count, unmount, letter, automount, autoverify.
#include "Cli.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace orvik::cli {

// Reads the state of the service's drives into fixed-size records and carries out the commands
// that list or change them. ListDrives supplies the ids, QueryDrive fills a DriveInfo for one id,
// and ReadDriveStates and ResolveDrive build on both. The drive commands check their words first,
// then call OpenControl, and only then ask for drives; automount and autoverify need only the
// service and share RunOption. Drives can vanish between two calls, so each query may fail by
// itself and is checked each time.
const char* DriveInfo::Image() const {
    const TVX_DRIVE_INFO* h = Head();
    // The record has a name only if the offset is the expected one, the length reaches past it and
    // the whole record fits the buffer. Otherwise the answer is null, which the listings show as
    // no image.
    if (h->NameOffset != TVX_DRIVE_INFO_NAME_OFFSET || h->Length <= h->NameOffset ||
        h->Length > sizeof(words))
        return nullptr;
    return reinterpret_cast<const char*>(words) + h->NameOffset;
}

bool QueryDrive(std::uint32_t id, DriveInfo* info) {
    std::memset(info->words, 0, sizeof(info->words));
    // The request carries the buffer's size in its first word, so this has to come after the
    // memset and before the call, which gets the same words for its reply.
    info->words[0] = kVcdReplyBufferSize;
    if (!VcdQueryDrive(id, info->words))
        return false;
    // The name must end inside the buffer.
    reinterpret_cast<char*>(info->words)[sizeof(info->words) - 1] = '\0';
    return true;
}

// A failed call and a service without drives both give an empty list; callers cannot tell them
// apart here.
std::vector<std::uint32_t> ListDrives() {
    _Array<unsigned int> ids(kVcdIdGrowStep);
    std::vector<std::uint32_t> out;
    if (!VcdListDrives(ids))
        return out;
    for (std::size_t i = 0; i < ids.Count(); i++)
        out.push_back(ids[i]);
    return out;
}

std::vector<DriveState> ReadDriveStates() {
    std::vector<DriveState> drives;
    for (std::uint32_t id : ListDrives()) {
        DriveInfo info;
        if (!QueryDrive(id, &info))
            continue; // removed between the list and the query
        DriveState d;
        d.id = id;
        // 0 stands for a drive without a letter, here and in the checks of the functions below.
        d.letter = static_cast<char>(info.Head()->DriveLetter);
        d.locked = info.Head()->PreventRemoval != 0;
        if (const char* image = info.Image()) {
            d.hasImage = true;
            d.image = image;
        }
        drives.push_back(std::move(d));
    }
    return drives;
}

// Writes one object per line, with null for a missing letter or image. The separator comes before
// each object, so the last one has no comma, and an empty list gives "[]" and a line break.
std::string DrivesJson(const std::vector<DriveState>& drives) {
    std::string out = "[";
    bool first = true;
    for (const DriveState& d : drives) {
        const char letter[3] = {d.letter, ':', '\0'};
        out += first ? "\n" : ",\n";
        out += "  {\"id\": " + std::to_string(d.id) +
               ", \"letter\": " + (d.letter ? JsonString(letter) : "null") +
               ", \"locked\": " + (d.locked ? "true" : "false") +
               ", \"image\": " + (d.hasImage ? JsonString(d.image.c_str()) : "null") + "}";
        first = false;
    }
    out += first ? "]\n" : "\n]\n";
    return out;
}

// Turns the user's text into the id of a drive that exists now. An id is looked up in the list
// just like a letter, so "7" fails when no drive 7 answers. Text that is no drive at all is a
// usage error, a drive that is not there a plain failure; *id is written only on success.
int ResolveDrive(const char* text, std::uint32_t* id) {
    DriveArg drive;
    if (!ParseDriveArg(text, &drive))
        return Fail(kExitUsage, std::string("'") + text +
                                    "' is not a drive (a decimal id such as 1, or a letter such "
                                    "as E:)");
    for (std::uint32_t candidate : ListDrives()) {
        DriveInfo info;
        if (!QueryDrive(candidate, &info))
            continue;
        if (drive.byLetter ? info.Head()->DriveLetter == drive.letter : candidate == drive.id) {
            *id = candidate;
            return kExitOk;
        }
    }
    return Fail(kExitFailure, "no drive " +
                                  (drive.byLetter ? std::string(1, drive.letter) + ":"
                                                  : std::to_string(drive.id)) +
                                  " (see 'orvikctl drives')");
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
    // The range is checked before the control is opened, so a bad number is a usage error even
    // when the service is down.
    if (!ParseUnsigned(args.words[0], TVX_MAX_DRIVE_COUNT, &count))
        return Usage("count",
                     std::string("'") + args.words[0] + "' is not a number of drives from 0 to 15");
    if (int code = OpenControl(); code != kExitOk)
        return code;
    unsigned int value = static_cast<unsigned int>(count);
    if (!VcdSetDriveCount(value))
        return Fail(kExitFailure, "the driver refused " + std::to_string(count) + " drives");
    std::printf("%u drive%s\n", value, value == 1 ? "" : "s");
    // The printed number is value as it stands after the call. If it differs from the number asked
    // for, the exit code reports failure although the call itself succeeded.
    return value == count ? kExitOk : kExitFailure;
}

int RunUnmount(const Args& args) {
    // --all and a named drive exclude each other: with --all no word may follow, without it
    // exactly one is needed.
    if (args.all ? !args.words.empty() : args.words.size() != 1)
        return Usage("unmount", "wants one drive, or --all");
    if (int code = OpenControl(); code != kExitOk)
        return code;
    if (args.all) {
        // With no drives listed there is nothing to empty, and the command succeeds without
        // calling VcdUnmountAll.
        if (ListDrives().empty())
            return kExitOk;
        return VcdUnmountAll() ? kExitOk : Fail(kExitFailure, "some drives could not be unmounted");
    }
    std::uint32_t id = 0;
    if (int code = ResolveDrive(args.words[0], &id); code != kExitOk)
        return code;
    if (!VcdUnmount(id))
        return Fail(kExitFailure, "drive " + std::to_string(id) + " could not be unmounted");
    return kExitOk;
}

namespace {

// The drive other than id that holds letter, or 0.
std::uint32_t LetterHolder(char letter, std::uint32_t id) {
    for (std::uint32_t other : ListDrives()) {
        DriveInfo info;
        if (other != id && QueryDrive(other, &info) && info.Head()->DriveLetter == letter)
            return other;
    }
    return 0;
}

// Changes the letter byte alone and leaves the rest of the record as QueryDrive read it, because
// the whole record is handed to VcdSetDriveLetter. A letter of 0 means none.
void SetLetterByte(DriveInfo* info, char letter) {
    reinterpret_cast<std::uint8_t*>(info->words)[offsetof(TVX_DRIVE_INFO, DriveLetter)] =
        static_cast<std::uint8_t>(letter);
}

// Shared body of the on/off commands; get and set are the pair for one option. Without a word it
// prints the current state, with one it stores the new state. A wrong word is reported before the
// service is asked for.
int RunOption(const Args& args, const char* name, bool (*get)(), void (*set)(bool)) {
    if (args.words.size() > 1)
        return Usage(name, "wants on or off");
    bool on = false;
    if (args.words.size() == 1 && !ParseOnOff(args.words[0], &on))
        return Usage(name, std::string("'") + args.words[0] + "' is neither on nor off");
    if (int code = NeedService("the options live in its registry"); code != kExitOk)
        return code;
    if (args.words.empty()) {
        std::printf("%s\n", get() ? "on" : "off");
        return kExitOk;
    }
    set(on);
    // set returns nothing, so reading the option back is the only way to notice that it was not
    // stored.
    if (get() != on)
        return Fail(kExitFailure,
                    std::string("cannot store the ") + name + " option in the registry");
    return kExitOk;
}

} // namespace

int RunLetter(const Args& args) {
    if (args.none ? args.words.size() != 1 : args.words.size() != 2)
        return Usage("letter", "wants a drive and a letter, or a drive and --none");
    // Stays 0 with --none, and 0 is also the record's value for no letter, so both forms of the
    // command share the steps below.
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
        return Fail(kExitFailure, "drive " + std::to_string(id) + " went away");
    const char old = static_cast<char>(info.Head()->DriveLetter);
    // Nothing to change: the drive already has this letter, or --none was given for a drive
    // without one. This returns before any request that would drop the letter.
    if (old == letter)
        return kExitOk;
    // The driver drops the old letter before it asks for the new one: a letter in use
    // is refused here, so that the drive keeps the letter it has.
    if (letter != 0) {
        if (std::uint32_t holder = LetterHolder(letter, id); holder != 0)
            return Fail(kExitFailure, std::string("the letter ") + letter + ": belongs to drive " +
                                          std::to_string(holder));
    }
    SetLetterByte(&info, letter);
    if (VcdSetDriveLetter(id, info.words))
        return kExitOk;
    std::string what = letter ? std::string("cannot give drive ") + std::to_string(id) +
                                    " the letter " + letter + ":"
                              : "cannot remove the letter of drive " + std::to_string(id);
    // The request failed, but the old letter may be gone already. Only if the drive had a letter,
    // a new one was asked for and a fresh query shows none is the old one set again. Example:
    // drive 1 goes from F to G, the call fails and the record now holds 0; F is written back and
    // the message ends in "(it keeps F:)".
    if (old != 0 && letter != 0 && QueryDrive(id, &info) && info.Head()->DriveLetter == 0) {
        SetLetterByte(&info, old);
        what += VcdSetDriveLetter(id, info.words)
                    ? std::string(" (it keeps ") + old + ":)"
                    : std::string(" and it lost its letter ") + old + ":";
    }
    // Still a failure when the old letter came back, since the letter asked for was not set.
    return Fail(kExitFailure, what);
}

// Differs from RunAutoverify only in the name used in messages and in the pair of functions passed
// on.
int RunAutomount(const Args& args) {
    return RunOption(args, "automount", VcdGetAutoMount, VcdSetAutoMount);
}

int RunAutoverify(const Args& args) {
    return RunOption(args, "autoverify", VcdGetAutoVerify, VcdSetAutoVerify);
}

// Describes the four fields in the order that RunDrives prints them; the text and that printf have
// to change together.
const char kDrivesUsage[] =
    "Usage: orvikctl drives [--json]\n"
    "\n"
    "One line per drive, fields separated by tabs: the drive id, its letter (- for\n"
    "none), locked or unlocked (whether a program keeps the disc in), and the image\n"
    "name or \"No Media\". --json prints an array of objects instead.\n"
    "\n"
    "Example: orvikctl drives\n";

// The limit of 15 is spelled out here, in RunCount's message and in the main help, while the check
// itself uses TVX_MAX_DRIVE_COUNT.
const char kCountUsage[] =
    "Usage: orvikctl count N\n"
    "\n"
    "Sets the number of drives, 0 to 15, and prints the new number. New drives get new\n"
    "ids; a smaller number removes the drives in the highest slots.\n"
    "\n"
    "Example: orvikctl count 2\n";

const char kUnmountUsage[] =
    "Usage: orvikctl unmount DRIVE\n"
    "       orvikctl unmount --all\n"
    "\n"
    "Empties one drive, or every drive. Emptying an empty drive succeeds.\n"
    "\n"
    "Example: orvikctl unmount E:\n";

const char kLetterUsage[] =
    "Usage: orvikctl letter DRIVE X\n"
    "       orvikctl letter DRIVE --none\n"
    "\n"
    "Gives a drive the letter X (A to Z, any case), or takes its letter away. A letter\n"
    "that another drive holds is refused.\n"
    "\n"
    "Example: orvikctl letter 1 F\n";

const char kAutomountUsage[] =
    "Usage: orvikctl automount [on|off]\n"
    "\n"
    "Turns on or off the re-mounting of the saved images when the service starts; the\n"
    "same option as the tray menu's. Without an argument, prints on or off.\n"
    "\n"
    "Example: orvikctl automount off\n";

const char kAutoverifyUsage[] =
    "Usage: orvikctl autoverify [on|off]\n"
    "\n"
    "Turns on or off the integrity check of UIF images before they are mounted; the\n"
    "same option as the tray menu's. Without an argument, prints on or off.\n"
    "\n"
    "Example: orvikctl autoverify on\n";

} // namespace orvik::cli
