// UIF images written by the image library's engine from an xorriso ISO, mounted through
// orvikctl into the real tvxbus: every sector read back equal to the ISO, passwords from
// stdin (none, wrong, right) and from the terminal, the check before mounting, and a
// restart that brings back the unprotected image only.
#include "ServiceFixture.h"

#include "Cli.h"
#include "OrvikFile.h"
#include "UifConvert.h"
#include "disccore/UifFormat.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvik::cli::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadAllBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string Hex(std::uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) {
        char b[4];
        std::snprintf(b, sizeof(b), "%02x ", (v >> (8 * i)) & 0xFF);
        s += b;
    }
    return s;
}

class UifCliTest : public ServiceStateTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServiceStateTest::SetUp());
        iso_ = temp_.Path() + "/disc.iso";
        ASSERT_TRUE(MakeIso(iso_, "UIFDISC"));
    }
    std::string Uif(const std::string& name, const char* password = nullptr) {
        const std::string uif = temp_.Path() + "/" + name;
        ISO_COMPRESS_REQUEST request;
        UifInitRequest(&request);
        request.SectorsPerBlock = 16; // several blocks even for a small ISO
        if (password != nullptr) {
            request.Flags |= kUifFlagEnciphered;
            std::snprintf(request.Password, sizeof request.Password, "%s", password);
        }
        OrvikFile source;
        OrvikFile target;
        EXPECT_TRUE(source.Open(iso_.c_str(), "rb"));
        EXPECT_TRUE(target.Create(uif.c_str()));
        EXPECT_TRUE(UifConvert(&source, &target, &request, UifConvertOptions{}));
        return uif;
    }
    // id and image column of each drive.
    std::vector<std::pair<std::string, std::string>> Drives() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string& line : Lines(Ok({"drives"}).out))
            out.emplace_back(line.substr(0, line.find('\t')), line.substr(line.rfind('\t') + 1));
        return out;
    }
    // The whole disc through READ CAPACITY and READ(10) in runs of 32 sectors (64 KiB, the most one
    // request moves).
    Bytes ReadDisc(const std::string& drive) {
        const std::string reply = temp_.Path() + "/reply.bin";
        ::unlink(reply.c_str());
        Ok({"scsi", drive, "25 00 00 00 00 00 00 00 00 00", "--in", "8", "--out", reply});
        const Bytes cap = ReadAllBytes(reply);
        if (cap.size() != 8)
            return {};
        const std::uint32_t sectors =
            ((std::uint32_t{cap[0]} << 24) | (cap[1] << 16) | (cap[2] << 8) | cap[3]) + 1;
        Bytes disc;
        for (std::uint32_t lba = 0; lba < sectors; lba += 32) {
            const std::uint32_t n = std::min<std::uint32_t>(32, sectors - lba);
            ::unlink(reply.c_str());
            Ok({"scsi", drive, "28 00 " + Hex(lba, 4) + "00 " + Hex(n, 2) + "00", "--in",
                std::to_string(n * 2048), "--out", reply});
            const Bytes part = ReadAllBytes(reply);
            disc.insert(disc.end(), part.begin(), part.end());
        }
        return disc;
    }

    std::string iso_;
};

// What a run of orvikctl on a terminal of its own showed there, and its exit code.
struct TerminalRun {
    int code = -1;
    std::string shown;
};

// Runs orvikctl with a pseudo-terminal as its controlling terminal, stdin and output. For
// each step it waits until the terminal shows the prompt, then types the answer and Enter.
// A run that shows no further prompt is read to its end; one that hangs is cut off (its
// terminal closed) after two minutes.
TerminalRun RunOnTerminal(const std::string& home, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& steps) {
    std::vector<std::string> argv = {"/usr/bin/env", "ORVIKDISC_HOME=" + home,
                                     std::string("ORVIKDISC_TVXBUS=") + ORVIK_TVXBUS_BINARY,
                                     ORVIK_ORVIKCTL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    TerminalRun run;
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0)
        return run;
    if (pid == 0) {
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::size_t step = 0;
    std::size_t seen = 0;
    for (;;) {
        if (step < steps.size()) {
            const std::size_t at = run.shown.find(steps[step].first, seen);
            if (at != std::string::npos) {
                seen = at + steps[step].first.size();
                const std::string typed = steps[step].second + "\n";
                if (::write(terminal, typed.data(), typed.size()) != ssize_t(typed.size()))
                    break;
                ++step;
                continue;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready = {terminal, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[256];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break; // the program ended and its terminal went away
        run.shown.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(terminal);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.code = WEXITSTATUS(status);
    return run;
}

// One line on stderr naming the reason, exit 1, the drive empty.
void ExpectRefused(const RunResult& r, const std::string& piece) {
    EXPECT_EQ(r.code, kExitFailure) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(piece), std::string::npos) << r.err;
}

TEST_F(UifCliTest, UifImagesMountReadBackAndOnlyTheUnprotectedOneComesBack) {
    const std::string plain = Uif("plain.uif");
    const std::string locked = Uif("locked.uif", "letmein");
    const Bytes iso = ReadAllBytes(iso_);
    Ok({"service", "start"});
    Ok({"count", "2"});
    Ok({"autoverify", "on"});
    const auto drives = Drives();
    const std::string a = drives.at(0).first, b = drives.at(1).first;

    Ok({"mount", a, plain});
    const Bytes disc = ReadDisc(a);
    ASSERT_EQ(disc.size(), iso.size());
    EXPECT_EQ(disc, iso);

    // Protected: no password (stdin is no terminal), a wrong one, the right one.
    ExpectRefused(RunOrvikctl(home_, {"mount", b, locked}), "protected by a password");
    EXPECT_EQ(Drives().at(1).second, "No Media");
    const std::string wrong = "letmeout\n", right = "letmein\n";
    ExpectRefused(RunOrvikctl(home_, {"mount", b, locked, "--password-stdin"}, &wrong),
                  "wrong password");
    EXPECT_EQ(Drives().at(1).second, "No Media");
    Ok({"mount", b, locked, "--password-stdin"}, &right);
    EXPECT_EQ(Drives().at(1).second, locked);
    EXPECT_EQ(ReadDisc(b), iso);

    // A restart: the password was never saved, so the protected drive comes back empty.
    Ok({"service", "stop"});
    Ok({"service", "start"});
    std::vector<std::pair<std::string, std::string>> after;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        after = Drives();
        if (after.size() == 2 && after[0].second == plain)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].second, plain);
    EXPECT_EQ(after[1].second, "No Media");
    EXPECT_EQ(ReadDisc(after[0].first), iso);
}

TEST_F(UifCliTest, DamagedImageFailsTheCheckWhileAutoverifyIsOn) {
    const std::string uif = Uif("damaged.uif");
    {
        std::fstream f(uif, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(64);
        f.put('\x55');
    }
    Ok({"service", "start"});
    Ok({"count", "1"});
    const std::string id = Drives().at(0).first;
    Ok({"mount", id, iso_});
    Ok({"autoverify", "on"});
    ExpectRefused(RunOrvikctl(home_, {"mount", id, uif}),
                  "Failed to verify UIF image, The UIF image may be corrupt!");
    EXPECT_EQ(Drives().at(0).second, "No Media");
}

TEST_F(UifCliTest, PasswordsAreAskedOnTheTerminalWithoutEcho) {
    const std::string locked = Uif("locked.uif", "pw-right-2");
    Ok({"service", "start"});
    Ok({"count", "1"});
    const std::string id = Drives().at(0).first;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> steps;
        int code;
        const char* shows;
        const char* image; // the drive's image after the run, or null
    };
    const Case cases[] = {
        {"mount: an empty answer gives up",
         {"mount", id, locked},
         {{"Password: ", ""}},
         kExitFailure,
         "wrong password",
         "No Media"},
        {"mount: asked again while wrong",
         {"mount", id, locked},
         {{"Password: ", "pw-wrong-1"}, {"Wrong password, again: ", "pw-right-2"}},
         kExitOk,
         "",
         locked.c_str()},
        {"compress --password: the confirmation differs",
         {"compress", iso_, "-o", temp_.Path() + "/new.uif", "--password"},
         {{"Password: ", "pw-new-3"}, {"Confirm password: ", "pw-new-4"}},
         kExitUsage,
         "the two passwords differ",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TerminalRun run = RunOnTerminal(home_, c.args, c.steps);
        EXPECT_EQ(run.code, c.code) << run.shown;
        EXPECT_NE(run.shown.find(c.shows), std::string::npos) << run.shown;
        for (const auto& step : c.steps) {
            EXPECT_NE(run.shown.find(step.first), std::string::npos) << run.shown;
            if (!step.second.empty()) {
                EXPECT_EQ(run.shown.find(step.second), std::string::npos)
                    << "the answer was echoed: " << run.shown;
            }
        }
        if (c.image != nullptr) {
            EXPECT_EQ(Drives().at(0).second, c.image);
        }
    }
    EXPECT_NE(::access((temp_.Path() + "/new.uif").c_str(), F_OK), 0)
        << "nothing is written when the passwords differ";
}

} // namespace
} // namespace orvik::cli::test
