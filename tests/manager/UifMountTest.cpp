// Mounting UIF images from the tray menu against the real service: the check before
// mounting, the password form (answered, cancelled, wrong), and the driver's refusal.
#include "MainFormFixture.h"

#include "OrvikUIFFile.h"
#include "TOrvikInputPwdForm.h"
#include "UifConvert.h"

#include <fstream>
#include <iterator>

namespace orvik::manager::test {
namespace {

using tools::TOrvikInputPasswordForm;

// Drives the tray menu's mount command from click to result. A test builds a UIF image from a
// small ISO, queues answers for the dialogs it expects, clicks the menu item and reads the outcome
// from the drive's caption. The answers have to be queued before the click, because the dialogs
// come up while it runs. The password handler and the tests share one counter of how often the
// form was shown.
class UifMountTest : public DriverFormTest {
protected:
    // A UIF image of a small ISO; protected when password is not null.
    std::string Uif(const std::string& name, const char* password = nullptr) {
        const std::string iso = Iso(name + ".iso");
        const std::string uif = Dir.Path() + "/" + name + ".uif";
        ISO_COMPRESS_REQUEST request;
        UifInitRequest(&request);
        if (password != nullptr) {
            // Set only after UifInitRequest has filled the request, so that neither the added flag
            // nor the password is overwritten.
            request.Flags |= kUifFlagEnciphered;
            std::snprintf(request.Password, sizeof request.Password, "%s", password);
        }
        OrvikFile source;
        OrvikFile target;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
        // string.
        EXPECT_TRUE(source.Open(iso.c_str(), "rb"));
        EXPECT_TRUE(target.Create(uif.c_str()));
        EXPECT_TRUE(UifConvert(&source, &target, &request, UifConvertOptions{}));
        return uif;
    }
    // Mounts through "Mount ...   " of the first drive.
    void MountFromMenu(const std::string& path) {
        H->AnswerFileDialog(kOpenDialogTitle, path);
        DriveCommand(0, "Mount ...   ")->Click();
    }
    // Answers the password form with the texts in turn, "" for Cancel.
    void AnswerPasswords(std::vector<std::string> answers) {
        // The answers are captured by value, since the handler runs after this method has
        // returned.
        H->AnswerForm("TOrvikInputPasswordForm", [this, answers](TForm& form) {
            auto& f = static_cast<TOrvikInputPasswordForm&>(form);
            // Past the end of the list each further form gets Cancel, so an empty list cancels
            // every time. With {"a", "b", "opensesame"} the third form finds asked at 2 and gets
            // the right password.
            const std::string answer = asked < answers.size() ? answers[asked] : "";
            ++asked;
            if (answer.empty()) {
                f.BitBtn2->Click();
                return;
            }
            f.PwdEdit->UserInput(answer);
            EXPECT_TRUE(f.OkBitBtn->Enabled());
            f.OkBitBtn->Click();
        });
    }
    // Drops the caption's first character and keeps the rest, ": " and the path or the "No Media"
    // text, with its trailing spaces. at(0) throws without a drive, so SetCount(1) comes first.
    std::string Shown() { return CaptionOf(Ids().at(0)).substr(1); }

    std::size_t asked = 0;
};

TEST_F(UifMountTest, PlainImageMountsWithoutAskingWithAndWithoutTheCheck) {
    SetCount(1);
    const std::string uif = Uif("plain");
    CreateMain();
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify);
        VcdSetAutoVerify(verify);
        // Empties the drive before each round; otherwise the path left by the first round would
        // satisfy the caption check in the second.
        ASSERT_TRUE(VcdUnmount(Ids().at(0)));
        MountFromMenu(uif);
        EXPECT_TRUE(H->MessageBoxes.empty());
        EXPECT_TRUE(H->ModalForms.empty());
        EXPECT_EQ(Shown(), ": " + uif + "  ");
    }
}

TEST_F(UifMountTest, DamagedImageFailsTheCheckAndNothingIsMounted) {
    SetCount(1);
    const std::string uif = Uif("damaged");
    {
        std::fstream f(uif, std::ios::in | std::ios::out | std::ios::binary);
        // Opening with in and out keeps the file's content and length; only the byte at offset 100
        // changes.
        f.seekp(100);
        f.put('\x7f');
    }
    const std::string iso = Iso("before.iso");
    // With a disc already in the drive, the final "No Media" shows that the failed attempt also
    // removed the old image.
    ASSERT_TRUE(VcdMountImage(Ids().at(0), iso.c_str()));
    CreateMain();
    VcdSetAutoVerify(true);
    H->AnswerMessageBox(kErrorTitle, IDOK);
    MountFromMenu(uif);
    ASSERT_EQ(H->MessageBoxes.size(), 1u);
    EXPECT_EQ(H->MessageBoxes[0].Text, "Failed to verify UIF image, The UIF image may be corrupt!");
    EXPECT_EQ(H->MessageBoxes[0].Title, "ERROR");
    EXPECT_EQ(H->MessageBoxes[0].Owner, "TOrvikDiscMainForm");
    EXPECT_EQ(Shown(), ": No Media    ");
}

TEST_F(UifMountTest, PasswordForm) {
    SetCount(1);
    const std::string uif = Uif("locked", "opensesame");
    CreateMain();
    VcdSetAutoVerify(true);
    H->AnswerMessageBox(kErrorTitle, IDOK);
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        // How often the form must appear. The limit is three, so the right password in fourth
        // place is never reached.
        std::size_t forms;
        bool mounted;
    } cases[] = {
        {"right at once", {"opensesame"}, 1, true},
        {"right at the third", {"a", "b", "opensesame"}, 3, true},
        {"wrong three times", {"a", "b", "c", "opensesame"}, 3, false},
        // Cancel tries the empty password, and the form comes back.
        {"cancelled", {}, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked = 0;
        AnswerPasswords(c.answers);
        H->MessageBoxes.clear();
        MountFromMenu(uif);
        EXPECT_EQ(asked, c.forms);
        EXPECT_TRUE(H->MessageBoxes.empty());
        // "wrong three times" follows a successful mount with no unmount between, so "No Media"
        // there means that giving up emptied the drive.
        EXPECT_EQ(Shown(), c.mounted ? ": " + uif + "  " : ": No Media    ");
    }
}

TEST_F(UifMountTest, DriverRefusalHasItsOwnMessage) {
    SetCount(1);
    const std::string uif = Uif("gone");
    CreateMain();
    VcdSetAutoVerify(false);
    H->AnswerMessageBox(kErrorTitle, IDOK);
    H->AnswerFileDialog(kOpenDialogTitle, uif);
    // Looked up while the drive exists and clicked once it is gone; MountFromMenu does both at
    // once and would not fit here.
    TMenuItem* mount = DriveCommand(0, "Mount ...   ");
    ASSERT_NE(mount, nullptr);
    // The drive goes away while its menu is open.
    unsigned int none = 0;
    ASSERT_TRUE(VcdSetDriveCount(none));
    mount->Click();
    ASSERT_EQ(H->MessageBoxes.size(), 1u);
    EXPECT_EQ(H->MessageBoxes[0].Text, "Failed to mount CD/DVD image!");
    EXPECT_EQ(H->MessageBoxes[0].Title, "ERROR");
}

} // namespace
} // namespace orvik::manager::test
