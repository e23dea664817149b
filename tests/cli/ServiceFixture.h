// Fixtures for tests of orvikctl commands that may start the tvxbus service: a state
// directory of the test's own in a temporary folder, orvikctl runs on it, and the service
// stopped (killed when it does not stop) at the end of every test.
#pragma once

#include "CliRunner.h"

#include "Cli.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace orvik::cli::test {

class ServiceStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.Path().empty());
        home_ = temp_.Path() + "/state";
    }
    void TearDown() override {
        if (RunOrvikctl(home_, {"service", "stop"}).code != 0) {
            if (long pid = RunningServicePid(home_); pid > 0)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    RunResult Run(const std::vector<std::string>& args, const std::string* input = nullptr) {
        return RunOrvikctl(home_, args, input);
    }
    // Runs orvikctl and expects exit status 0.
    RunResult Ok(const std::vector<std::string>& args, const std::string* input = nullptr) {
        RunResult r = Run(args, input);
        EXPECT_EQ(r.code, 0) << Joined(args) << "\nstdout: " << r.out << "\nstderr: " << r.err;
        return r;
    }
    static std::string Joined(const std::vector<std::string>& args) {
        std::string s = "orvikctl";
        for (const std::string& a : args)
            s += " " + a;
        return s;
    }
    std::string Path(const std::string& name) const { return temp_.Path() + "/" + name; }

    TempDir temp_;
    std::string home_;
};

// The service started with one drive, known by its id and its letter ("D:").
class OneDriveTest : public ServiceStateTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServiceStateTest::SetUp());
        Ok({"service", "start"});
        Ok({"count", "1"});
        const std::vector<std::string> lines = Lines(Ok({"drives"}).out);
        ASSERT_EQ(lines.size(), 1u);
        id_ = lines[0].substr(0, lines[0].find('\t'));
        letter_ = lines[0].substr(lines[0].find('\t') + 1, 2);
        ASSERT_EQ(letter_[1], ':');
    }
    // The drive's disc captured as BIN/CUE equals <name>.bin/.cue: the same sectors and,
    // past the FILE line, the same sheet (sessions, tracks, modes, indexes).
    void ExpectDriveHolds(const std::string& name) {
        const RunResult r = Run({"capture", letter_, "-o", Path("again.bin"), "--format", "bin"});
        ASSERT_EQ(r.code, 0) << r.err;
        std::string a, b;
        ASSERT_TRUE(ReadFile(Path(name + ".bin"), &a));
        ASSERT_TRUE(ReadFile(Path("again.bin"), &b));
        EXPECT_TRUE(a == b) << "the sectors of " << name << ".bin differ";
        ASSERT_TRUE(ReadFile(Path(name + ".cue"), &a));
        ASSERT_TRUE(ReadFile(Path("again.cue"), &b));
        EXPECT_EQ(b.substr(b.find('\n')), a.substr(a.find('\n')));
    }

    std::string id_;
    std::string letter_;
};

} // namespace orvik::cli::test
