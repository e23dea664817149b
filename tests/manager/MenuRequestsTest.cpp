// The requests the main form's commands send, in order and byte for byte, seen at the
// device-control boundary (no service): the popup's list and queries, the mount command's
// unmount, query and mount, the shell-extension command's query, unmount and mount.
#include "Headless.h"
#include "ManagerFixture.h"
#include "RecordingDevice.h"
#include "TOrvikCDMainForm.h"

#include <memory>

namespace orvik::manager::test {
namespace {

class MenuRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        H = &InstallHeadless();
        Scope = std::make_unique<TRecordingScope>(Device);
        ASSERT_TRUE(VcdOpenControl());
    }
    void TearDown() override {
        Application->RunQueued();
        Application->DestroyComponents();
        Scope.reset();
    }
    void CreateMain(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "orvikdisc");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        SetCommandLine(static_cast<int>(argv.size()), argv.data());
        Application->CreateForm(Form);
    }
    std::vector<DWORD> Codes() const {
        std::vector<DWORD> codes;
        for (const TSent& sent : Device.Sent)
            codes.push_back(sent.Code);
        return codes;
    }

    TDevice Device;
    std::unique_ptr<TRecordingScope> Scope;
    TempDir Dir;
    THeadlessBackend* H = nullptr;
    TOrvikDiscMainForm* Form = nullptr;
};

TEST_F(MenuRequestsTest, ThePopupListsThenQueriesEveryDriveWithA1024ByteBuffer) {
    CreateMain();
    Device.Replies.push_back({true, Words({16, 2, 5, 9})});
    Device.Replies.push_back({true, Words({16, 5, 0x00004500, 0})}); // 'E', no image
    Device.Replies.push_back({false, {}});                           // drive 9 fails
    Form->TrayIcon1->RightButtonUp(0, 0);
    ASSERT_EQ(Codes(), (std::vector<DWORD>{0x80000888, 0x80000890, 0x80000890}));
    EXPECT_TRUE(Device.Sent[0].Input.empty());
    EXPECT_EQ(Device.Sent[0].OutputLength, 1024u);
    EXPECT_EQ(Device.Sent[1].Input, Words({5}));
    EXPECT_EQ(Device.Sent[1].OutputLength, 1024u);
    EXPECT_EQ(Device.Sent[2].Input, Words({9}));
    EXPECT_EQ(Device.Sent[2].OutputLength, 1024u);
    ASSERT_EQ(Form->VirtualDVDROMItem->Count(), 1) << "no item for the failed query";
    EXPECT_EQ(Form->VirtualDVDROMItem->Items(0)->Caption(), "E: No Media    ");
    EXPECT_TRUE(Form->N2Drivers1->Checked()) << "the failed drive still counts";
}

TEST_F(MenuRequestsTest, MountUnmountsQueriesThenSendsTheNameRequest) {
    const std::string iso = Dir.Path() + "/m.iso";
    ASSERT_TRUE(MakeIso(iso, "ORDER"));
    CreateMain();
    Device.Replies.push_back({true, Words({16, 1, 5})});
    Device.Replies.push_back({true, Words({16, 5, 0, 0})});
    Form->TrayIcon1->RightButtonUp(0, 0);
    TMenuItem* mount = Form->VirtualDVDROMItem->Items(0)->Find("Mount ...   ");
    ASSERT_NE(mount, nullptr);
    Device.Sent.clear();
    Device.Replies.push_back({true, {}});
    Device.Replies.push_back({true, Words({16, 5, 0, 0})});
    Device.Replies.push_back({true, {}});
    H->AnswerFileDialog(kOpenDialogTitle, iso);
    mount->Click();
    ASSERT_EQ(Codes(), (std::vector<DWORD>{0x80000898, 0x80000890, 0x80000894}));
    EXPECT_EQ(Device.Sent[0].Input, Words({5}));
    EXPECT_EQ(Device.Sent[1].OutputLength, 1024u);
    const auto n = static_cast<std::uint32_t>(iso.size());
    EXPECT_EQ(Device.Sent[2].Input,
              Concat({Words({n + 13, 5}), Bytes{0}, Text(iso), Bytes{0, 0, 0, 0}}));
    EXPECT_TRUE(H->MessageBoxes.empty());
}

TEST_F(MenuRequestsTest, TheShellExtensionQueriesUnmountsThenMounts) {
    const std::string iso = Dir.Path() + "/s.iso";
    ASSERT_TRUE(MakeIso(iso, "SHEXT"));
    Device.Replies.push_back({true, Words({16, 0x1F, 0, 0})});
    CreateMain({"/shext", "MOUNT_FILES", "0x1F", iso});
    ASSERT_EQ(Codes(), (std::vector<DWORD>{0x80000890, 0x80000898, 0x80000894}));
    EXPECT_EQ(Device.Sent[0].Input, Words({0x1F}));
    EXPECT_EQ(Device.Sent[1].Input, Words({0x1F}));
    EXPECT_EQ(Device.Sent[2].Input.size(), iso.size() + 13);
    EXPECT_TRUE(Application->Terminated());
}

} // namespace
} // namespace orvik::manager::test
