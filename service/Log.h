// The service's log: one line per event on stderr, "tvxbus: <level>: <text>". Request
// payloads (names, passwords, data) are never logged; only ops, codes and sizes.
#pragma once

namespace orvik::service {

enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

void SetLogLevel(LogLevel level);
// "error", "warning", "info", "debug"; false for anything else.
[[nodiscard]] bool ParseLogLevel(const char* text, LogLevel* level);
bool LogEnabled(LogLevel level);
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace orvik::service
