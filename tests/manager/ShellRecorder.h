// Programs the manager starts, recorded: a shell script that writes its argument count and
// then each argument on a line of its own into a record file, and the desktop's opener
// ($ORVIKDISC_OPEN) pointed at such a script while a test runs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvik::manager::test {

// The record appears whole once the script has run.
class TRecorder {
public:
    TRecorder(const std::string& folder, const std::string& name)
        : Program(folder + "/" + name), Record(folder + "/" + name + ".args") {
        std::ofstream script(Program);
        script << "#!/bin/sh\n{ echo $#; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
               << Record << ".tmp'\nmv '" << Record << ".tmp' '" << Record << "'\n";
        script.close();
        ::chmod(Program.c_str(), 0700);
    }
    // The record once the program has run; "" after 5 s without one.
    std::string Take() const {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(Record);
            if (in) {
                std::stringstream text;
                text << in.rdbuf();
                ::unlink(Record.c_str());
                return text.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    }
    // True when the program has not run (a program that is refused is refused before it
    // is started, so there is nothing to wait for).
    bool NotRun() const { return ::access(Record.c_str(), F_OK) != 0; }

    const std::string Program;
    const std::string Record;
};

// A recorder that stands in for the desktop's opener while it lives.
class TOpenerRecorder : public TRecorder {
public:
    explicit TOpenerRecorder(const std::string& folder) : TRecorder(folder, "opener") {
        const char* old = std::getenv("ORVIKDISC_OPEN");
        Saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("ORVIKDISC_OPEN", Program.c_str(), 1);
    }
    ~TOpenerRecorder() {
        if (Saved)
            ::setenv("ORVIKDISC_OPEN", Saved->c_str(), 1);
        else
            ::unsetenv("ORVIKDISC_OPEN");
    }
    TOpenerRecorder(const TOpenerRecorder&) = delete;
    TOpenerRecorder& operator=(const TOpenerRecorder&) = delete;

private:
    std::optional<std::string> Saved;
};

} // namespace orvik::manager::test
