// Window messages posted by other processes through the message port.
#include "FormsFixture.h"

#include "MessagePort.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvik::forms::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MessagePortTest : public FormsTest {
protected:
    void SetUp() override {
        FormsTest::SetUp();
        Dir = fs::temp_directory_path() / ("orvik-port-" + std::to_string(getpid()));
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        Path = (Dir / "manager.sock").string();
        Application->CreateForm(Main);
        Application->ShowMainForm = false;
        Main->WindowProc = [this](TMessage& m) {
            Seen.push_back(m);
            if (m.Msg == 0x0853)
                Application->Terminate();
        };
    }
    void TearDown() override {
        fs::remove_all(Dir);
        FormsTest::TearDown();
    }
    // A raw client that sends what it is given.
    static void SendRaw(const std::string& path, const void* data, size_t size) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(write(fd, data, size), ssize_t(size));
        close(fd);
    }
    fs::path Dir;
    std::string Path;
    TForm* Main = nullptr;
    std::vector<TMessage> Seen;
};

TEST_F(MessagePortTest, AnotherProgramEndsTheLoopWithMessage0x0853) {
    TMessagePort port;
    std::string error;
    ASSERT_TRUE(port.Open(Path, error)) << error;
    EXPECT_EQ(fs::status(Path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::thread other([this] {
        std::string e;
        EXPECT_TRUE(PostMessageToPort(Path, WM_USER + 7, 0x1122334455667788ull, -5, e)) << e;
        EXPECT_TRUE(PostMessageToPort(Path, 0x0853, 0, 0, e)) << e;
    });
    Application->Run();
    other.join();
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].Msg, WM_USER + 7);
    EXPECT_EQ(Seen[0].WParam, uintptr_t(0x1122334455667788ull));
    EXPECT_EQ(Seen[0].LParam, -5);
    EXPECT_EQ(Seen[1].Msg, 0x0853u);
    port.Close();
    EXPECT_FALSE(fs::exists(Path));
    port.Close(); // twice is fine
}

TEST_F(MessagePortTest, OnePortPerPathAndStaleSocketsAreReplaced) {
    TMessagePort first, second;
    std::string error;
    ASSERT_TRUE(first.Open(Path, error)) << error;
    EXPECT_FALSE(second.Open(Path, error));
    EXPECT_NE(error.find("another program is listening"), std::string::npos) << error;
    EXPECT_FALSE(first.Open(Path, error)); // already open

    // A socket file left behind by a program that is gone.
    first.Close();
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, Path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    ASSERT_TRUE(fs::exists(Path));
    EXPECT_TRUE(second.Open(Path, error)) << error;
}

TEST_F(MessagePortTest, BadPathsAreReportedAndFilesAreNotReplaced) {
    TMessagePort port;
    std::string error;
    const std::string file = (Dir / "notes.txt").string();
    std::ofstream(file) << "keep me";
    EXPECT_FALSE(port.Open(file, error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    EXPECT_EQ(fs::file_size(file), 7u);

    EXPECT_FALSE(port.Open(std::string(200, 'a'), error));
    EXPECT_NE(error.find("socket path"), std::string::npos) << error;
    EXPECT_FALSE(port.Open((Dir / "missing" / "x.sock").string(), error));
    EXPECT_FALSE(port.IsOpen());

    EXPECT_FALSE(PostMessageToPort(Path, 0x0853, 0, 0, error));
    EXPECT_NE(error.find("no program is listening"), std::string::npos) << error;
}

TEST_F(MessagePortTest, MalformedRecordsAreRefusedAndPostNothing) {
    TMessagePort port;
    std::string error;
    ASSERT_TRUE(port.Open(Path, error)) << error;
    const uint8_t shortRecord[10] = {0x53, 0x08};
    SendRaw(Path, shortRecord, sizeof shortRecord);
    TPortRecord reserved{};
    reserved.Message[0] = 0x53;
    reserved.Message[1] = 0x08;
    reserved.Reserved[3] = 1;
    SendRaw(Path, &reserved, sizeof reserved);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (port.Refused() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(port.Refused(), 2);
    Application->ProcessMessages();
    EXPECT_TRUE(Seen.empty());
}

TEST_F(MessagePortTest, OtherUsersAreRefusedEvenWhenTheFileModeLetsThemIn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TMessagePort port;
    std::string error;
    ASSERT_TRUE(port.Open(Path, error)) << error;
    fs::permissions(Dir, fs::perms::all);
    fs::permissions(Path, fs::perms::all); // as a careless umask would leave it
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string e;
        const bool ok =
            setgid(65534) == 0 && setuid(65534) == 0 && PostMessageToPort(Path, 0x0853, 0, 0, e);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The send itself may fail: the port hangs up on a stranger at once.
    EXPECT_TRUE(WIFEXITED(status));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (port.Refused() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(port.Refused(), 1);
    Application->ProcessMessages();
    EXPECT_TRUE(Seen.empty());
    EXPECT_FALSE(Application->Terminated());
}

} // namespace
} // namespace orvik::forms::test
