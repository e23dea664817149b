// Message boxes and open/save dialogs answered by the headless script.
#include "FormsFixture.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace orvik::forms::test {
namespace {

namespace fs = std::filesystem;

class DialogsTest : public FormsTest {
protected:
    void SetUp() override {
        FormsTest::SetUp();
        Dir = fs::temp_directory_path() / ("orvik-forms-" + std::to_string(getpid()));
        fs::remove_all(Dir);
        fs::create_directories(Dir);
    }
    void TearDown() override {
        fs::remove_all(Dir);
        FormsTest::TearDown();
    }
    std::string Touch(const char* name) {
        fs::path p = Dir / name;
        std::ofstream(p) << "x";
        return p.string();
    }
    fs::path Dir;
};

TEST_F(DialogsTest, MessageBoxesAreAnsweredByTitleOrTextAndLogged) {
    auto* owner = CreateOwnedForm<TForm>(Application);
    H->AnswerMessageBox("Information", IDOK);
    H->AnswerMessageBox("Replace the image?", IDYES); // by text
    EXPECT_EQ(MessageBox(owner,
                         "This is a multi-session disc, please select tract you want "
                         "to export!",
                         "Information", MB_OK),
              IDOK);
    EXPECT_EQ(MessageBox(nullptr, "Replace the image?", "Mount", MB_YESNO), IDYES);
    ASSERT_EQ(H->MessageBoxes.size(), 2u);
    EXPECT_EQ(H->MessageBoxes[0].Owner, "TForm");
    EXPECT_EQ(H->MessageBoxes[1].Owner, "");
    EXPECT_TRUE(H->Unanswered.empty());
}

TEST_F(DialogsTest, UnansweredOrImpossibleAnswersGetTheCautiousButton) {
    struct TCase {
        unsigned Flags;
        int Script; // 0: no script
        int Expected;
    };
    const TCase cases[] = {
        {MB_OK, 0, IDOK},       {MB_YESNO, 0, IDNO}, {MB_OKCANCEL, 0, IDCANCEL},
        {MB_YESNO, IDOK, IDNO}, // OK is not a button of Yes/No
        {0xE, 0, IDOK},         // unknown button set: shown as OK
    };
    for (const TCase& c : cases) {
        H->ClearScript();
        if (c.Script)
            H->AnswerMessageBox("t", c.Script);
        EXPECT_EQ(MessageBox(nullptr, "text", "t", c.Flags), c.Expected) << c.Flags;
    }
    EXPECT_EQ(H->Unanswered.size(), std::size(cases));
}

TEST_F(DialogsTest, FilterParsing) {
    std::vector<TFilterEntry> out;
    ASSERT_TRUE(ParseFilter("Universal Image Format(*.uif)|*.UIF|All Files(*.*)|*.*", out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Text, "Universal Image Format(*.uif)");
    EXPECT_EQ(out[1].Patterns, (std::vector<std::string>{"*.*"}));
    ASSERT_TRUE(ParseFilter("CD/DVD image file(*.ISO,*.CUE)|*.ISO;*.CUE;;*.MDS", out));
    EXPECT_EQ(out[0].Patterns, (std::vector<std::string>{"*.ISO", "*.CUE", "*.MDS"}));
    ASSERT_TRUE(ParseFilter("", out));
    EXPECT_TRUE(out.empty());

    out.assign(1, TFilterEntry{"kept", {"*"}});
    for (const char* bad : {"ISO files", "ISO|*.iso|All", "|*.iso", "ISO|", "ISO|;;"}) {
        EXPECT_FALSE(ParseFilter(bad, out)) << bad;
        EXPECT_EQ(out.size(), 1u) << bad;
    }
    EXPECT_FALSE(ParseFilter(std::string(10000, 'a') + "|*", out));
}

TEST_F(DialogsTest, DefaultExtensionIsAddedOnlyToNamesWithoutOne) {
    EXPECT_EQ(ApplyDefaultExt("/d/out", "UIF"), "/d/out.UIF");
    EXPECT_EQ(ApplyDefaultExt("/d/out.iso", "UIF"), "/d/out.iso");
    EXPECT_EQ(ApplyDefaultExt("/d.dir/out", "iso"), "/d.dir/out.iso");
    EXPECT_EQ(ApplyDefaultExt("/d/", "iso"), "/d/");
    EXPECT_EQ(ApplyDefaultExt("out", ""), "out");
}

TEST_F(DialogsTest, OpenDialogAnswersAndMustExist) {
    auto* form = CreateOwnedForm<TForm>(Application);
    auto* open = new TOpenDialog(form);
    open->Title = "Mount CD/DVD image ";
    open->DefaultExt = "ISO";
    open->Filter = "CD/DVD image file(*.iso)|*.iso|All Files(*.*)|*.*";
    const std::string image = Touch("disc.iso");

    H->AnswerFileDialog("Mount CD/DVD image ", (Dir / "disc").string());
    ASSERT_TRUE(open->Execute()); // default options: a missing name passes
    EXPECT_EQ(open->FileName, (Dir / "disc.ISO").string());

    open->Options = ofFileMustExist | ofPathMustExist;
    EXPECT_FALSE(open->Execute()); // disc.ISO does not exist
    EXPECT_EQ(open->FileName, (Dir / "disc.ISO").string()) << "unchanged on refusal";
    H->AnswerFileDialog("Mount CD/DVD image ", image);
    ASSERT_TRUE(open->Execute());
    EXPECT_EQ(open->FileName, image);

    H->AnswerFileDialog("Mount CD/DVD image ", std::nullopt); // cancelled
    EXPECT_FALSE(open->Execute());
    EXPECT_EQ(H->FileDialogs.size(), 4u);
    EXPECT_EQ(H->Unanswered.size(), 1u);
}

TEST_F(DialogsTest, SaveDialogAsksBeforeOverwriting) {
    auto* form = CreateOwnedForm<TForm>(Application);
    auto* save = new TSaveDialog(form);
    save->Title = "Save";
    save->DefaultExt = "UIF";
    save->Filter = "Universal Image Format(*.uif)|*.uif|All files(*.*)|*.*";
    save->Options = ofOverwritePrompt | ofPathMustExist;
    const std::string existing = Touch("old.UIF");
    H->AnswerFileDialog("Save", (Dir / "old").string());

    H->AnswerMessageBox("Save", IDNO);
    EXPECT_FALSE(save->Execute());
    H->AnswerMessageBox("Save", IDYES);
    ASSERT_TRUE(save->Execute());
    EXPECT_EQ(save->FileName, existing);
    ASSERT_EQ(H->MessageBoxes.size(), 2u);
    EXPECT_NE(H->MessageBoxes[0].Text.find("already exists"), std::string::npos);

    H->AnswerFileDialog("Save", (Dir / "no-such-dir" / "x").string());
    EXPECT_FALSE(save->Execute()); // the folder must exist
}

TEST_F(DialogsTest, BadFilterIsReportedAndNoDialogIsShown) {
    auto* form = CreateOwnedForm<TForm>(Application);
    auto* open = new TOpenDialog(form);
    open->Title = "Broken";
    open->Filter = "ISO files only";
    H->AnswerFileDialog("Broken", Touch("a.iso"));
    EXPECT_FALSE(open->Execute());
    EXPECT_TRUE(H->FileDialogs.empty());
}

} // namespace
} // namespace orvik::forms::test
