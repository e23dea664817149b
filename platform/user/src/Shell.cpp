// Shell "open": the desktop's opener (xdg-open), or $ORVIKDISC_OPEN, started without a
// shell with the file or address as its only argument.
#include "user/User.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

constexpr uintptr_t kStarted = 42; // any value above 32 means the program started

HINSTANCE Answer(uintptr_t value) {
    return reinterpret_cast<HINSTANCE>(value);
}

// A relative name that starts with '-' would be read as an option by the opener.
std::string ArgumentFor(const char* file) {
    if (file[0] == '-')
        return std::string("./") + file;
    return file;
}

} // namespace

HINSTANCE ShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, int showCommand) {
    (void)window;
    (void)parameters;
    (void)directory;
    (void)showCommand;
    if (operation != nullptr && std::strcmp(operation, "open") != 0)
        return Answer(SE_ERR_NOASSOC);
    if (file == nullptr || file[0] == '\0')
        return Answer(SE_ERR_FNF);
    const char* opener = std::getenv("ORVIKDISC_OPEN");
    if (opener == nullptr || opener[0] == '\0')
        opener = "xdg-open";
    std::string argument = ArgumentFor(file);
    char* argv[] = {const_cast<char*>(opener), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    int error = ::posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ);
    if (error != 0)
        return Answer(error == ENOMEM   ? SE_ERR_OOM
                      : error == EACCES ? SE_ERR_ACCESSDENIED
                                        : SE_ERR_FNF);
    // The opener runs on its own; this thread only collects its exit status.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return Answer(kStarted);
}
