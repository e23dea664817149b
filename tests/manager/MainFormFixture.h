// The main form through the headless backend against a real tvxbus service: a fresh
// service and application per test, the main form with a command line, and helpers that
// read the driver's state.
#pragma once

#include "Headless.h"
#include "ManagerFixture.h"
#include "Qvcdapi.h"
#include "TOrvikCDMainForm.h"
#include "disccore/TvxControl.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace orvik::manager::test {

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Service.Start()) << Service.LogText();
        H = &InstallHeadless();
        Open = VcdOpenControl();
    }
    void TearDown() override {
        Application->RunQueued();
        Application->DestroyComponents();
        VcdCloseControl();
    }

    // Creates the main form with this command line (the program name is added).
    void CreateMain(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "orvikdisc");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        SetCommandLine(static_cast<int>(argv.size()), argv.data());
        Application->CreateForm(Form);
    }
    void Popup() { Form->TrayIcon1->RightButtonUp(10, 10); }

    std::vector<unsigned int> Ids() {
        _Array<unsigned int> ids(kVcdIdGrowStep);
        std::vector<unsigned int> out;
        if (VcdListDrives(ids))
            out.assign(ids.Items(), ids.Items() + ids.Count());
        return out;
    }
    // Sets the drive count and waits until every new drive has its CD-ROM device and, with
    // it, a letter: the Plug and Play side of a new drive finishes after the request, and
    // letter requests are refused until it has.
    void SetCount(unsigned int count) {
        const std::vector<unsigned int> before = Ids();
        unsigned int value = count;
        ASSERT_TRUE(VcdSetDriveCount(value));
        ASSERT_EQ(value, count);
        for (unsigned int id : Ids()) {
            if (std::find(before.begin(), before.end(), id) != before.end())
                continue;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (LetterByte(id) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_NE(LetterByte(id), 0) << "drive " << id << " got no letter";
        }
    }
    // The letter byte of a drive's query reply; 0 without a letter or when the query fails.
    std::uint8_t LetterByte(unsigned int id) {
        std::uint32_t info[256] = {1024};
        if (!VcdQueryDrive(id, info))
            return 0;
        return reinterpret_cast<std::uint8_t*>(info)[9];
    }
    std::vector<std::string> DriveCaptions() {
        std::vector<std::string> out;
        for (int i = 0; i < Form->VirtualDVDROMItem->Count(); ++i)
            out.push_back(Form->VirtualDVDROMItem->Items(i)->Caption());
        return out;
    }
    // A command of the drive item at index, after a fresh popup.
    TMenuItem* DriveCommand(int drive, const char* caption) {
        Popup();
        TMenuItem* item = Form->VirtualDVDROMItem->Items(drive);
        return item ? item->Find(caption) : nullptr;
    }
    std::string Iso(const std::string& name) {
        const std::string path = Dir.Path() + "/" + name;
        EXPECT_TRUE(MakeIso(path, "MANAGER"));
        return path;
    }
    // A drive with exactly this id, made by growing and shrinking the drive table until
    // the driver's id counter reaches it.
    void MakeDriveWithId(unsigned int id) {
        for (int round = 0; round < 8; ++round) {
            for (unsigned int present : Ids())
                if (present == id)
                    return;
            SetCount(0);
            SetCount(TVX_MAX_DRIVE_COUNT);
        }
        FAIL() << "no drive got id " << id;
    }
    std::string CaptionOf(unsigned int id) {
        std::uint32_t info[256] = {1024};
        if (!VcdQueryDrive(id, info))
            return "(query failed)";
        return DriveCaption(info, sizeof(info));
    }

    ServiceProcess Service;
    TempDir Dir;
    THeadlessBackend* H = nullptr;
    TOrvikDiscMainForm* Form = nullptr;
    bool Open = false;
};

// The tests that need the driver to answer the control requests in the service.
class DriverFormTest : public MainFormTest {
protected:
    void SetUp() override {
        MainFormTest::SetUp();
        ASSERT_TRUE(Open) << "the control device \\\\.\\tvxbus does not open";
    }
};

} // namespace orvik::manager::test
