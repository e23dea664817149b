// orvikctl editor: registers the companion image editor that the tray's "Edit CD/DVD Image"
// and "Burn CD/DVD Image" start, under the same registry keys the tray reads.
#include "Cli.h"

#include "ImageEditor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace orvik::cli {

namespace {

// The program a name stands for, as the tray will start it: a name with a '/' as it stands,
// a bare name searched in PATH. Empty when there is none.
std::string Locate(const std::string& name) {
    // A name with a slash never falls back to PATH, so "tools/edit" counts from the current folder
    // or not at all.
    if (name.find('/') != std::string::npos)
        return IsExecutable(name) ? name : std::string();
    // An unset and an empty PATH are treated alike: both give the fixed list below.
    const char* path = std::getenv("PATH");
    std::string folders =
        path != nullptr && path[0] != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = folders.find(':', start);
        // For the last folder end is npos, so the length is larger than what is left and substr
        // stops at the end of the text.
        std::string folder = folders.substr(start, end - start);
        // An empty entry means the current folder: with PATH "/usr/bin::/opt" and the name "edit"
        // the candidates are "/usr/bin/edit", "./edit" and "/opt/edit".
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (IsExecutable(candidate))
            return candidate;
        // Tested only after the candidate, or the last folder would never be tried.
        if (end == std::string::npos)
            return std::string();
        // At most the length of the text, after a trailing ':'; substr accepts that and gives one
        // more empty folder.
        start = end + 1;
    }
}

// An absolute path: the tray may run in another folder than this command.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    // The empty result tells the caller that getcwd failed, with the reason in errno.
    if (::getcwd(cwd, sizeof(cwd)) == nullptr)
        return std::string();
    // Only one leading "./" is dropped: in /home/u, "./edit" becomes "/home/u/edit", while
    // "../edit" becomes "/home/u/../edit". Links are not resolved.
    return std::string(cwd) + "/" + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
}

int Set(const char* given) {
    const std::string name = given;
    // Locate must come before Absolute, which would put a '/' into a bare name and so bypass the
    // PATH search.
    std::string program = Locate(name);
    if (program.empty())
        return Fail(kExitFailure,
                    "'" + name + "' is not a program this user can run" +
                        (name.find('/') == std::string::npos ? " (not found in PATH)" : ""));
    program = Absolute(program);
    if (program.empty())
        return Fail(kExitFailure,
                    std::string("cannot tell the current folder: ") + std::strerror(errno));
    // Asked only after the program is known to be usable, so a mistyped name is reported whatever
    // state the service is in.
    if (int code = NeedService(); code != kExitOk)
        return code;
    std::string error;
    if (!manager::RegisterImageEditor(program, error))
        return Fail(kExitFailure, "cannot register '" + program + "': " + error);
    std::printf("image editor: %s\n", program.c_str());
    return kExitOk;
}

int Show(bool json) {
    if (int code = NeedService(); code != kExitOk)
        return code;
    std::string command;
    // Kept apart from the program found below, so a command can be shown even when no program
    // comes from it.
    const bool hasCommand = manager::ReadEditorCommand(command);
    const std::string program = manager::FindImageEditor();
    const bool installed = !program.empty();
    // The same test that set applies, made again now because the program may have been removed
    // since it was registered.
    const bool runs = installed && !Locate(program).empty();
    if (json) {
        // All four keys are printed in every case, with null for a missing value; JsonString has
        // to supply the quotes itself.
        std::printf(
            "{\"installed\": %s, \"command\": %s, \"program\": %s, \"runs\": %s}\n",
            installed ? "true" : "false", hasCommand ? JsonString(command.c_str()).c_str() : "null",
            installed ? JsonString(program.c_str()).c_str() : "null", runs ? "true" : "false");
        return kExitOk;
    }
    std::printf("installed: %s\n", installed ? "yes" : "no (Edit and Burn open the download page)");
    std::printf("command: %s\n", hasCommand ? command.c_str() : "none");
    if (installed) {
        std::printf("program: %s\n", program.c_str());
        std::printf("runs: %s\n",
                    runs ? "yes" : "no (the program does not exist or cannot be run)");
    }
    // Success even when no editor is installed or it cannot run; a script has to look at the
    // output, not the exit code.
    return kExitOk;
}

int Unset() {
    if (int code = NeedService(); code != kExitOk)
        return code;
    std::string error;
    if (!manager::UnregisterImageEditor(error))
        return Fail(kExitFailure, error);
    std::printf("image editor: none\n");
    return kExitOk;
}

} // namespace

int RunEditor(const Args& args) {
    const std::vector<const char*>& words = args.words;
    const bool json = args.json;
    if (words.empty())
        return Usage("editor", "wants set PATH, show or unset");
    const std::string verb = words[0];
    if (verb == "set") {
        // Guards the use of words[1] below.
        if (words.size() != 2)
            return Usage("editor", "set wants the editor's program");
        if (json)
            return Usage("editor", "--json goes with show only");
        return Set(words[1]);
    }
    // Comes before the verb is recognised, so an unknown verb with extra words gets this message.
    if (words.size() != 1)
        return Usage("editor", verb + " takes no further arguments");
    if (verb == "show")
        return Show(json);
    // Placed after show, so it refuses --json for unset and for unknown verbs alike.
    if (json)
        return Usage("editor", "--json goes with show only");
    if (verb == "unset")
        return Unset();
    return Usage("editor", "'" + verb + "' is neither set, show nor unset");
}

const char kEditorUsage[] =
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
    "Example: orvikctl editor set /usr/local/bin/my-image-editor\n";

} // namespace orvik::cli
