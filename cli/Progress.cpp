#include "Progress.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace orvik::cli {

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) {
    gInterrupted = 1;
}

} // namespace

void InstallSignals() {
    gInterrupted = 0;
    struct sigaction action{};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool Interrupted() {
    return gInterrupted != 0;
}

ProgressBar::ProgressBar() : tty_(::isatty(STDERR_FILENO) != 0) {}

void ProgressBar::Show(const char* phase, std::uint64_t total, std::uint64_t done,
                       const std::string& detail) {
    if (!tty_)
        return;
    const auto now = Clock::now();
    if (phase != phase_) {
        phase_ = phase;
        start_ = now;
        percent_ = -1;
    }
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent == percent_ && now - shown_ < std::chrono::milliseconds(250))
        return;
    percent_ = percent;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    char left[32] = "--:--";
    if (rate > 0 && done < total) {
        const auto s = static_cast<unsigned long>(static_cast<double>(total - done) / rate);
        std::snprintf(left, sizeof(left), "%lu:%02lu", s / 60, s % 60);
    }
    std::fprintf(stderr, "\r%-12s %3d%% %8.1f MB/s  %s%s%s left   ", phase, percent, rate / 1e6,
                 detail.c_str(), detail.empty() ? "" : "  ", left);
    std::fflush(stderr);
    open_ = true;
}

void ProgressBar::Finish() {
    if (open_)
        std::fputc('\n', stderr);
    open_ = false;
}

} // namespace orvik::cli
