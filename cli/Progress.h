// What the long-running commands (compress, decompress, verify, capture) share: a progress
// line on stderr while it is a terminal, and Ctrl-C asking the run to stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvik::cli {

// Ctrl-C and SIGTERM set the interrupted flag (cleared here) instead of ending the
// program; a file size limit makes a write fail (EFBIG) instead of ending it.
void InstallSignals();
// Whether Ctrl-C (or SIGTERM) came since InstallSignals.
[[nodiscard]] bool Interrupted();

// One line, redrawn in place: phase, percent, speed, an optional detail (such as the
// sectors done) and the time left.
class ProgressBar {
public:
    ProgressBar();
    ~ProgressBar() { Finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Show(const char* phase, std::uint64_t total, std::uint64_t done,
              const std::string& detail = std::string());
    // Ends the line when one was drawn.
    void Finish();

private:
    using Clock = std::chrono::steady_clock;
    bool tty_;
    bool open_ = false;
    const char* phase_ = nullptr;
    int percent_ = -1;
    Clock::time_point start_{};
    Clock::time_point shown_{};
};

} // namespace orvik::cli
