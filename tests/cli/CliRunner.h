// Test support for orvikctl: a temporary folder, ISO images made with xorriso, and runs of
// the real orvikctl program on a state directory of the test's own.
#pragma once

#include <string>
#include <vector>

namespace orvik::cli::test {

// A temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Makes an ISO 9660 image at path holding one file; false when xorriso fails.
[[nodiscard]] bool MakeIso(const std::string& path, const std::string& label);
[[nodiscard]] bool WriteFile(const std::string& path, const std::string& bytes);
[[nodiscard]] bool ReadFile(const std::string& path, std::string* bytes);

struct RunResult {
    int code = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Runs orvikctl with ORVIKDISC_HOME = home and ORVIKDISC_TVXBUS set to service (the tvxbus
// of this build when empty); input, when given, is its stdin.
RunResult RunOrvikctl(const std::string& home, const std::vector<std::string>& args,
                      const std::string* input = nullptr, const std::string& service = "");

// The lines of a text.
std::vector<std::string> Lines(const std::string& text);

} // namespace orvik::cli::test
