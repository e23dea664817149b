// The companion image editor and the web links: the first-token rule of the editor's open
// command, its registration, "Edit CD/DVD Image" and "Burn CD/DVD Image" starting a test
// editor that records its arguments, the download page when it is not installed, the
// pages and the support mail reaching the opener, and the About box.
#include "ImageEditor.h"
#include "MainFormFixture.h"
#include "OrvikDiscSettings.h"
#include "ShellRecorder.h"
#include "TAboutForm.h"
#include "WebLinks.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace orvik::manager::test {
namespace {

// Blanks and tabs before the token are skipped. A token opening with either quote runs to the same
// quote again, and the other kind inside it is plain text. An unquoted token ends at the first
// blank or tab, and backslashes are kept as they are.
TEST(EditorProgramOfTest, TakesTheFirstToken) {
    struct {
        const char* Command;
        const char* Program;
    } const cases[] = {
        {"\"C:\\Program Files\\Orvik ISO\\editor.exe\" \"%1\"",
         "C:\\Program Files\\Orvik ISO\\editor.exe"},
        {"/usr/bin/image-editor %1", "/usr/bin/image-editor"},
        {" \t/usr/bin/image-editor\t%1", "/usr/bin/image-editor"},
        {"", ""},
        {"   ", ""},
        {"\"\" \"%1\"", ""},
        {"\"/opt/My Editor/run --open", "/opt/My Editor/run --open"}, // unclosed: to the end
        {"'/opt/My Editor/run' '%1'", "/opt/My Editor/run"},
        {"'/opt/say \"hi\"/run' x", "/opt/say \"hi\"/run"},
        {"\"/opt/it's/run\" x", "/opt/it's/run"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EditorProgramOf(c.Command), c.Program) << c.Command;
}

TEST(WebLinksTest, TheSupportMailCarriesItsSubjectPercentEncoded) {
    // Letters, digits and -_.~ pass through, and the second argument names further characters to
    // leave alone. Encoding works byte by byte, so the two UTF-8 bytes of one accented letter
    // become two escapes.
    EXPECT_EQ(PercentEncode("I need help for OrvikDisc!"), "I%20need%20help%20for%20OrvikDisc%21");
    EXPECT_EQ(PercentEncode("a+b?c=d&e@f.g", "@"), "a%2Bb%3Fc%3Dd%26e@f.g");
    EXPECT_EQ(PercentEncode("\xc3\xa9-_.~"), "%C3%A9-_.~");
    EXPECT_EQ(SupportMailAddress(), "mailto:" + PercentEncode(kSupportMailbox, "@") +
                                        "?subject=I%20need%20help%20for%20OrvikDisc%21");
}

class EditorLinksTest : public DriverFormTest {
protected:
    void SetCommand(const std::string& line) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, kEditorCommandKey, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // A null value name writes the key's default value, where the open command is looked up.
        // The size includes the terminating null, as REG_SZ data requires.
        ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(line.c_str()),
                                 static_cast<DWORD>(line.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Only the key's existence matters here, so it is created without values.
    void SetVendorKey() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEditorVendorKey, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    TMenuItem* Command(const char* caption) { return DriveCommand(0, caption); }

    TOpenerRecorder Opener{Dir.Path()};
    // Dir belongs to the base class and is therefore ready when these initialisers run. The blank
    // in the program's name is needed by the unquoted case in
    // CommandValuesFollowTheFirstTokenRule.
    TRecorder Editor{Dir.Path(), "image editor"};
};

TEST_F(EditorLinksTest, EditAndBurnStartTheEditorWithOneArgumentAtMost) {
    SetCount(1);
    std::string error;
    ASSERT_TRUE(RegisterImageEditor(Editor.Program, error)) << error;
    EXPECT_EQ(FindImageEditor(), Editor.Program);
    CreateMain();

    Command("Edit CD/DVD Image")->Click();
    // A record holds the number of arguments and then one argument per line. Take also clears it,
    // so a later NotRun speaks only of what happened since.
    EXPECT_EQ(Editor.Take(), "0\n") << "an empty drive: the editor without a parameter";

    // The blanks, the semicolon and the $( ) have to arrive as one literal argument. If a shell
    // expanded the name, a file called pwned would appear in the working directory, which the last
    // check looks for.
    const std::string iso = Iso("to edit; $(touch pwned).iso");
    ASSERT_TRUE(VcdMountImage(Ids().at(0), iso.c_str()));
    Command("Edit CD/DVD Image")->Click();
    EXPECT_EQ(Editor.Take(), "1\n" + iso + "\n");

    Command("Burn CD/DVD Image")->Click();
    EXPECT_EQ(Editor.Take(), "1\n/cdburner\n");
    EXPECT_TRUE(Opener.NotRun());
    EXPECT_TRUE(H->MessageBoxes.empty());
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(EditorLinksTest, CommandValuesFollowTheFirstTokenRule) {
    SetCount(1);
    // The vendor key makes the editor count as installed, so the cases that cannot start it do
    // nothing at all: no download page and no message.
    SetVendorKey();
    CreateMain();
    struct {
        std::string Line;
        bool Runs;
    } const cases[] = {
        {"'" + Editor.Program + "' '%1'", true},
        {"\"" + Editor.Program, true},   // unclosed: the path runs to the end of the text
        {Editor.Program + " %1", false}, // unquoted: cut at the blank in "image editor"
        {"\"" + Dir.Path() + "/no such editor\" \"%1\"", false},
        {"\"" + Dir.Path() + "\" \"%1\"", false}, // a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        SetCommand(c.Line);
        Command("Burn CD/DVD Image")->Click();
        if (c.Runs)
            EXPECT_EQ(Editor.Take(), "1\n/cdburner\n");
        else
            EXPECT_TRUE(Editor.NotRun());
        EXPECT_TRUE(Opener.NotRun()) << "an installed editor never opens the download page";
        EXPECT_TRUE(H->MessageBoxes.empty());
    }
}

TEST_F(EditorLinksTest, WithoutTheEditorTheDownloadPageOpens) {
    SetCount(1);
    CreateMain();
    // Nothing registered; the command without the vendor key; an empty command; a command
    // whose first token is empty.
    const std::function<void()> steps[] = {
        [] {},
        [this] { SetCommand("\"" + Editor.Program + "\" \"%1\""); },
        [this] {
            SetVendorKey();
            SetCommand("");
        },
        [this] { SetCommand("  \"\" \"%1\""); },
    };
    // The registry state carries over from step to step. The vendor key set in the third step is
    // still there in the fourth, so by then only the empty first token makes the editor count as
    // missing.
    for (const auto& step : steps) {
        step();
        EXPECT_EQ(FindImageEditor(), "");
        for (const char* caption : {"Edit CD/DVD Image", "Burn CD/DVD Image"}) {
            SCOPED_TRACE(caption);
            Command(caption)->Click();
            EXPECT_EQ(Opener.Take(), std::string("1\n") + kDownloadAddress + "\n");
            EXPECT_TRUE(Editor.NotRun());
        }
    }
}

TEST_F(EditorLinksTest, RegistrationRoundTripsThroughTheFirstTokenRule) {
    // Each path holds something the written command has to survive: a blank, a backslash, and each
    // kind of quote, which forces the other kind around the path.
    const std::string paths[] = {
        "/opt/Orvik ISO/editor",
        "/opt/back\\slash/editor",
        "/opt/say \"hi\"/editor",
        "/opt/it's/editor",
    };
    for (const std::string& path : paths) {
        std::string error;
        ASSERT_TRUE(RegisterImageEditor(path, error)) << path << ": " << error;
        EXPECT_EQ(FindImageEditor(), path);
        std::string command;
        ASSERT_TRUE(ReadEditorCommand(command));
        EXPECT_NE(command.find("%1"), std::string::npos) << command;
    }
    // Refused are an empty path, one with both kinds of quotes, which no single pair can enclose,
    // and one that alone is a character longer than the command buffer.
    const std::string refused[] = {"", "/opt/\"it's\"/editor",
                                   "/" + std::string(kEditorCommandBufferSize, 'x')};
    for (const std::string& path : refused) {
        std::string error;
        EXPECT_FALSE(RegisterImageEditor(path, error)) << path;
        EXPECT_FALSE(error.empty());
        // The last path registered above is still in force, so a refusal must come before anything
        // is written.
        EXPECT_EQ(FindImageEditor(), paths[3]) << "a refused path changes nothing";
    }
    std::string error;
    ASSERT_TRUE(UnregisterImageEditor(error)) << error;
    EXPECT_EQ(FindImageEditor(), "");
    HKEY key = nullptr;
    // Removal takes the whole document class with it, not just the command below it.
    EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, "OrvikISO.Document", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_TRUE(UnregisterImageEditor(error)) << "nothing left to remove";
}

TEST_F(EditorLinksTest, TheWebLinksOpenTheirAddresses) {
    CreateMain();
    struct {
        TMenuItem* Item;
        std::string Address;
    } const cases[] = {
        {Form->Help1, kHelpAddress},
        {Form->Homepage1, kHomepageAddress},
        {Form->OrvikISOHomepage1, kVendorHomepageAddress},
        {Form->Support1, SupportMailAddress()},
    };
    for (const auto& c : cases) {
        c.Item->Click();
        EXPECT_EQ(Opener.Take(), "1\n" + c.Address + "\n") << c.Item->Caption();
    }
    EXPECT_TRUE(H->MessageBoxes.empty());
}

// The first word after the program name in "tvxbus --version".
std::string ServiceVersion() {
    FILE* pipe = ::popen(ORVIK_TVXBUS_BINARY " --version", "r");
    if (pipe == nullptr)
        return std::string();
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    // If the program could not be read, the stream is empty and the version stays an empty string,
    // which the calling test asserts against.
    std::istringstream words(read ? line : "");
    std::string program, version;
    words >> program >> version;
    return version;
}

TEST_F(EditorLinksTest, AboutShowsTheServicesVersionAndOpensTheProjectPage) {
    const std::string version = ServiceVersion();
    ASSERT_FALSE(version.empty());
    CreateMain();
    // The answer is registered before About1 is clicked, because that click opens the dialog
    // modally. Enter closes it, after the link was clicked, and lets the click return.
    H->AnswerForm("TAboutForm", [&](TForm& form) {
        auto& about = static_cast<TAboutForm&>(form);
        EXPECT_EQ(about.ProductLabel->Caption(), "OrvikDisc");
        EXPECT_EQ(about.VersionLabel->Caption(), "Version " + version);
        EXPECT_FALSE(about.SummaryLabel->Caption().empty());
        EXPECT_NE(about.LicenceLabel->Caption().find(kLicenceText), std::string::npos);
        EXPECT_EQ(about.PageLabel->Caption(), kHomepageAddress);
        EXPECT_TRUE(about.PageLabel->IsLink());
        about.PageLabel->Click();
        about.KeyPress(TKey::Enter);
    });
    Form->About1->Click();
    EXPECT_EQ(H->ModalForms, std::vector<std::string>{"TAboutForm"});
    EXPECT_EQ(Opener.Take(), std::string("1\n") + kHomepageAddress + "\n");
}

} // namespace
} // namespace orvik::manager::test
