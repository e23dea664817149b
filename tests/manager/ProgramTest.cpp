// The program entry as a whole: no service, the terminate message from another program,
// and "Exit".
#include "Headless.h"
#include "ManagerFixture.h"
#include "MessagePort.h"
#include "Qvcdapi.h"
#include "TOrvikCDMainForm.h"

#include <atomic>
#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace orvik::manager::test {
namespace {

using namespace std::chrono_literals;

// Runs the program entry on this thread while `other` runs beside it; a program still
// running after 20 s is ended so that the test fails instead of hanging.
int RunProgram(std::vector<std::string> args, const std::string& portPath,
               const std::function<void()>& other, bool* timedOut) {
    args.insert(args.begin(), "orvikdisc");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    std::atomic<bool> done{false};
    std::atomic<bool> expired{false};
    std::thread helper([&] {
        other();
        for (int i = 0; i < 2000 && !done.load(); ++i)
            std::this_thread::sleep_for(10ms);
        if (!done.load()) {
            expired = true;
            Application->Terminate();
        }
    });
    const int code = OrvikDiscMain(static_cast<int>(argv.size()), argv.data(), portPath);
    done = true;
    helper.join();
    *timedOut = expired.load();
    return code;
}

bool WaitForFile(const std::string& path) {
    struct stat st;
    for (int i = 0; i < 1000; ++i) {
        if (::stat(path.c_str(), &st) == 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ProgramTest, WithoutTheServiceItSaysTheDriverIsMissingAndEndsWithZero) {
    TempDir empty;
    ::setenv("ORVIKDISC_HOME", empty.Path().c_str(), 1);
    orvik::user::DropIdleConnections();
    THeadlessBackend& h = InstallHeadless();
    bool timedOut = false;
    const int code = RunProgram(
        {}, empty.Path() + "/port.sock", [] {}, &timedOut);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(timedOut);
    ASSERT_EQ(h.MessageBoxes.size(), 1u);
    EXPECT_EQ(h.MessageBoxes[0].Text,
              "OrvikDisc doesn't detect driver(tvxbus), Please re-install OrvikDisc to "
              "re-install OrvikDisc Virtual CD/DVD-Rom");
    EXPECT_EQ(h.MessageBoxes[0].Title, "ERROR");
    EXPECT_EQ(h.MessageBoxes[0].Owner, "") << "no owner window";
    EXPECT_EQ(h.MessageBoxes[0].Flags & MB_TYPEMASK, MB_OK);
    EXPECT_EQ(Application->MainForm(), nullptr) << "no main form was created";
    EXPECT_FALSE(VcdIsControlOpen());
}

TEST(ProgramTest, Message0x0853FromAnotherProgramEndsItAndClosesTheControlDevice) {
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(ServiceProcess::ControlDeviceOpens());
    THeadlessBackend& h = InstallHeadless();
    const std::string port = service.StateDir() + "/orvikdisc.sock";
    std::atomic<bool> posted{false};
    std::atomic<bool> wasOpen{false};
    bool timedOut = false;
    const int code = RunProgram(
        {}, port,
        [&] {
            if (!WaitForFile(port))
                return;
            wasOpen = VcdIsControlOpen();
            std::string error;
            posted = PostMessageToPort(port, 0x0853, 0, 0, error);
        },
        &timedOut);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(posted);
    EXPECT_FALSE(timedOut) << "the message did not end the program";
    EXPECT_TRUE(wasOpen);
    EXPECT_FALSE(VcdIsControlOpen());
    _Array<unsigned int> ids;
    EXPECT_FALSE(VcdListDrives(ids)) << "the control device is closed";
    EXPECT_TRUE(h.MessageBoxes.empty());
    struct stat st;
    EXPECT_NE(::stat(port.c_str(), &st), 0) << "the message port is removed";
}

TEST(ProgramTest, OtherMessagesLeaveItRunningAndExitEndsIt) {
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(ServiceProcess::ControlDeviceOpens());
    InstallHeadless();
    const std::string port = service.StateDir() + "/orvikdisc.sock";
    std::atomic<bool> stillRunning{false};
    bool timedOut = false;
    const int code = RunProgram(
        {}, port,
        [&] {
            if (!WaitForFile(port))
                return;
            std::string error;
            (void)PostMessageToPort(port, 0x0852, 0, 0, error);
            std::this_thread::sleep_for(200ms);
            stillRunning = !Application->Terminated();
            Application->Queue([] {
                auto* form = dynamic_cast<TOrvikDiscMainForm*>(Application->MainForm());
                if (form != nullptr)
                    form->Exit1->Click();
            });
        },
        &timedOut);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(stillRunning);
    EXPECT_FALSE(timedOut) << "Exit did not end the program";
    EXPECT_FALSE(VcdIsControlOpen());
}

TEST(ProgramTest, TheShellExtensionCommandLineEndsTheProgramByItself) {
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    InstallHeadless();
    bool timedOut = false;
    const int code = RunProgram(
        {"/shext", "NOTHING"}, service.StateDir() + "/orvikdisc.sock", [] {}, &timedOut);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(timedOut);
}

} // namespace
} // namespace orvik::manager::test
