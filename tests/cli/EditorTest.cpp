// orvikctl editor: registering the image editor for the tray with the real orvikctl and
// tvxbus programs on a state directory of the test's own.
#include "ServiceFixture.h"

#include "Cli.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace orvik::cli::test {
namespace {

class EditorCommand : public ServiceStateTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServiceStateTest::SetUp());
        program_ = temp_.Path() + "/my editor";
        ASSERT_TRUE(WriteFile(program_, "#!/bin/sh\nexit 0\n"));
        ::chmod(program_.c_str(), 0700);
    }

    std::string program_;
};

TEST_F(EditorCommand, SetShowAndUnsetTheEditorTheTrayStarts) {
    RunResult down = Run({"editor", "show"});
    EXPECT_EQ(down.code, kExitNotRunning) << down.err;
    EXPECT_NE(down.err.find("does not run"), std::string::npos) << down.err;

    ASSERT_EQ(Ok({"service", "start"}).code, 0);
    EXPECT_EQ(Ok({"editor", "show"}).out,
              "installed: no (Edit and Burn open the download page)\ncommand: none\n");

    EXPECT_EQ(Ok({"editor", "set", program_}).out, "image editor: " + program_ + "\n");
    EXPECT_EQ(Ok({"editor", "show"}).out, "installed: yes\ncommand: \"" + program_ +
                                              "\" \"%1\"\nprogram: " + program_ + "\nruns: yes\n");
    EXPECT_EQ(Ok({"editor", "show", "--json"}).out,
              "{\"installed\": true, \"command\": \"\\\"" + program_ + "\\\" \\\"%1\\\"\", " +
                  "\"program\": \"" + program_ + "\", \"runs\": true}\n");

    // A bare name is looked up in PATH and stored with its folder.
    const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    const std::string named = temp_.Path() + "/named-editor";
    ASSERT_TRUE(WriteFile(named, "#!/bin/sh\n"));
    ::chmod(named.c_str(), 0700);
    ::setenv("PATH", (temp_.Path() + ":" + saved).c_str(), 1);
    const RunResult bare = Run({"editor", "set", "named-editor"});
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(bare.code, 0) << bare.err;
    EXPECT_EQ(bare.out, "image editor: " + named + "\n");

    // What cannot run is refused and the registration stays as it was.
    const std::string plain = temp_.Path() + "/plain.txt";
    ASSERT_TRUE(WriteFile(plain, "text"));
    for (const std::string& bad :
         {temp_.Path() + "/missing", plain, temp_.Path(), std::string("no-such-editor-anywhere")}) {
        const RunResult r = Run({"editor", "set", bad});
        EXPECT_EQ(r.code, kExitFailure) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("is not a program"), std::string::npos) << r.err;
    }
    EXPECT_NE(Ok({"editor", "show"}).out.find("program: " + named + "\n"), std::string::npos);

    // A registered program that went away shows as one that does not run.
    ASSERT_EQ(::unlink(named.c_str()), 0);
    EXPECT_NE(Ok({"editor", "show"}).out.find("runs: no"), std::string::npos);

    EXPECT_EQ(Ok({"editor", "unset"}).out, "image editor: none\n");
    EXPECT_EQ(Ok({"editor", "show"}).out.rfind("installed: no", 0), 0u);
    EXPECT_EQ(Ok({"editor", "unset"}).code, 0) << "a second unset is harmless";
}

TEST_F(EditorCommand, BadArgumentsAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"editor"},
        {"editor", "set"},
        {"editor", "set", "a", "b"},
        {"editor", "show", "x"},
        {"editor", "frob"},
        {"editor", "set", "x", "--json"},
        {"editor", "unset", "--json"},
        {"editor", "show", "--all"},
    };
    for (const auto& args : cases) {
        const RunResult r = Run(args);
        EXPECT_EQ(r.code, kExitUsage) << args.size() << " " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    }
    const RunResult help = Run({"editor", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("Usage: orvikctl editor", 0), 0u);
    EXPECT_NE(help.out.find("Example: orvikctl editor set "), std::string::npos);
    EXPECT_NE(Run({"--help"}).out.find("\n  orvikctl editor set "), std::string::npos);
}

} // namespace
} // namespace orvik::cli::test
