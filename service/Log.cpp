/*
 * Formats a log line into a stack buffer and writes it to stderr in one call, provided its level
 * is at or below an atomic threshold that starts at Info.
 */
#include "Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace orvik::service {

namespace {

std::atomic<int> gLevel{static_cast<int>(LogLevel::Info)};

constexpr const char* kLevelNames[] = {"error", "warning", "info", "debug"};

} // namespace

void SetLogLevel(LogLevel level) {
    gLevel = static_cast<int>(level);
}

bool ParseLogLevel(const char* text, LogLevel* level) {
    for (int i = 0; i < 4; i++) {
        if (std::strcmp(text, kLevelNames[i]) == 0) {
            *level = static_cast<LogLevel>(i);
            return true;
        }
    }
    return false;
}

bool LogEnabled(LogLevel level) {
    return static_cast<int>(level) <= gLevel;
}

void Log(LogLevel level, const char* format, ...) {
    if (!LogEnabled(level))
        return;
    char line[1024];
    int n = std::snprintf(line, sizeof(line), "tvxbus: %s: ", kLevelNames[static_cast<int>(level)]);
    va_list args;
    va_start(args, format);
    // The size passed here holds back one more byte of the buffer, so a text that is cut to fit
    // still leaves room for the newline that replaces its terminator below.
    std::vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n) - 1, format, args);
    va_end(args);
    size_t len = std::strlen(line);
    line[len] = '\n';
    // One write per line, so that lines of different threads do not interleave.
    std::fwrite(line, 1, len + 1, stderr);
}

} // namespace orvik::service
