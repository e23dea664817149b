// Passwords of orvikctl (see Cli.h): read from a file or stdin, or asked on the terminal.
// A password is never an argument, where other users could read it.
#include "Cli.h"
#include "Progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace orvik::cli {

namespace {

// Longest password read from a file, stdin or the terminal, in bytes.
constexpr std::size_t kPasswordMax = 1023;

// Reads the first line of file, without the line end (nor a carriage return before it),
// into password.
int ReadPasswordLine(FILE* file, std::string* password) {
    password->clear();
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n' && password->size() <= kPasswordMax)
        password->push_back(static_cast<char>(c));
    if (!password->empty() && password->back() == '\r')
        password->pop_back();
    if (password->size() > kPasswordMax)
        return Fail(kExitFailure,
                    "the password is longer than " + std::to_string(kPasswordMax) + " bytes");
    if (password->find('\0') != std::string::npos)
        return Fail(kExitFailure, "the password holds a NUL byte");
    return kExitOk;
}

enum class Prompted {
    Answered,
    NoTerminal, // nothing was asked
    Refused,    // the line was refused (reported)
};

// Asks the program's terminal (/dev/tty, whatever stdin and stderr are) with prompt and
// reads one line typed without echo.
Prompted PromptPassword(const char* prompt, std::string* password) {
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr)
        return Prompted::NoTerminal;
    termios saved;
    const int fd = ::fileno(tty);
    const bool quiet = ::tcgetattr(fd, &saved) == 0;
    if (quiet) {
        termios noEcho = saved;
        noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        (void)::tcsetattr(fd, TCSAFLUSH, &noEcho);
    }
    std::fputs(prompt, tty);
    std::fflush(tty);
    const int code = ReadPasswordLine(tty, password);
    if (quiet)
        (void)::tcsetattr(fd, TCSAFLUSH, &saved);
    std::fputc('\n', tty);
    std::fclose(tty);
    return code == kExitOk ? Prompted::Answered : Prompted::Refused;
}

} // namespace

int ReadPasswordOption(const char* file, std::string* password) {
    if (file == nullptr) {
        if (::isatty(STDIN_FILENO)) {
            switch (PromptPassword("Password: ", password)) {
            case Prompted::Answered:
                return kExitOk;
            case Prompted::Refused:
                return kExitFailure;
            case Prompted::NoTerminal:
                break; // a terminal on stdin that is not this program's: read it as it is
            }
        }
        return ReadPasswordLine(stdin, password);
    }
    FILE* in = std::fopen(file, "rb");
    if (in == nullptr)
        return Fail(kExitFailure, std::string("cannot read the password file '") + file +
                                      "': " + std::strerror(errno));
    const int code = ReadPasswordLine(in, password);
    std::fclose(in);
    return code;
}

int TakePassword(const Args& args, bool confirm, std::string* password) {
    if (args.passwordFile != nullptr || args.passwordStdin)
        return ReadPasswordOption(args.passwordFile, password);
    const Prompted asked = PromptPassword("Password: ", password);
    if (asked == Prompted::Refused)
        return kExitFailure;
    if (asked == Prompted::NoTerminal || password->empty())
        return Fail(kExitUsage, "--password needs a terminal and a password that is not empty");
    if (!confirm)
        return kExitOk;
    std::string again;
    if (PromptPassword("Confirm password: ", &again) == Prompted::Refused)
        return kExitFailure;
    const bool same = again == *password;
    std::fill(again.begin(), again.end(), '\0');
    return same ? kExitOk : Fail(kExitUsage, "the two passwords differ");
}

int CountPasswordOptions(const Args& args) {
    return (args.passwordFile != nullptr) + args.passwordStdin + args.passwordPrompt;
}

std::optional<std::string> AnswerPassword(void* context, std::uint32_t attempt) {
    auto* source = static_cast<PasswordSource*>(context);
    ++source->asked;
    if (source->bar != nullptr)
        source->bar->Finish();
    if (source->prompt) {
        std::string password;
        if (PromptPassword(attempt == 0 ? "Password: " : "Wrong password, again: ", &password) !=
                Prompted::Answered ||
            password.empty())
            return std::nullopt;
        return password;
    }
    if (attempt == 0 && source->have)
        return source->given;
    return std::nullopt;
}

} // namespace orvik::cli
