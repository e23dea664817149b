// The compress and decompress dialogs through the headless backend, on real files: the
// enabling rules, the proposed names, runs to their end with the captions and messages
// the user sees, cancelling, passwords and the descriptor images a UIF is expanded into.
#include "Headless.h"
#include "ImageTestSupport.h"
#include "TOrvikCompressForm.h"
#include "TOrvikDecompressForm.h"
#include "TOrvikInputPwdForm.h"
#include "UifTestSupport.h"
#include "UifTools.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace orvik::tools::test {
namespace {

// The headless backend, plus a hook that sees every property change on the main thread
// (inside the worker's marshalled calls).
class WatchingBackend : public THeadlessBackend {
public:
    std::function<void(TComponent&)> OnChange;
    void ComponentChanged(TComponent& component) override {
        if (OnChange)
            OnChange(component);
    }
};

// Gives each test a new headless backend and a temporary folder. The test body is the main thread:
// the worker's marshalled calls run only when the test runs Application's queue, which WaitForRun
// does.
class ToolDialogsTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto backend = std::make_unique<WatchingBackend>();
        H = backend.get();
        Application->SetBackend(std::move(backend));
        Application->Initialize();
    }
    void TearDown() override {
        // Order matters: calls still queued may refer to the dialogs, so they run before the
        // dialogs are destroyed, and the folder goes last because the runs work on files in it.
        Application->RunQueued();
        Application->DestroyComponents();
        TempDirTest::TearDown();
    }
    // Runs marshalled calls until the dialog's run has ended.
    template <class Form> void WaitForRun(Form* form) {
        // A run that hangs fails the test after 120 s instead of blocking it. The assertion below
        // leaves only this helper, so the calling test goes on to its own checks.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (form->Running() && std::chrono::steady_clock::now() < deadline) {
            Application->RunQueued();
            Application->WaitForWork(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(form->Running());
    }
    // A real ISO made by xorriso.
    std::string MakeIso() {
        const std::string iso = PathOf("disc.iso");
        EXPECT_TRUE(MakeRealImage(PathOf("tree"), "xorriso -as mkisofs", iso));
        return iso;
    }
    // Fills in the compress dialog as a user would and presses the button. Returns with the run
    // just started, so the caller has to wait for its end; the form is owned by Application.
    TOrvikISOCompressForm* Compress(const std::string& source, const std::string& output,
                                    const char* password = nullptr) {
        auto* form = CreateOwnedForm<TOrvikISOCompressForm>(Application);
        form->EngineThreads = 2;
        form->SrcFileEdit->UserInput(source);
        EXPECT_TRUE(form->DstFileEdit->UserInput(output));
        if (password != nullptr) {
            // Ticked first, because the password edits are disabled until then.
            form->PwdCheckBox->Click();
            form->PwdEdit->UserInput(password);
            form->CPwdEdit->UserInput(password);
        }
        form->CompressBitBtn->Click();
        return form;
    }
    TOrvikISODecompressForm* Decompress(const std::string& source, const std::string& output) {
        auto* form = CreateOwnedForm<TOrvikISODecompressForm>(Application);
        form->SrcFileEdit->UserInput(source);
        EXPECT_TRUE(form->DstFileEdit->UserInput(output));
        // The start button has the same member name here as in the compress dialog.
        form->CompressBitBtn->Click();
        return form;
    }
    // The boxes shown so far, oldest first, as title and text. The list is not emptied between
    // runs, so later checks in a test see the earlier boxes too.
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const TMessageBoxRecord& box : H->MessageBoxes)
            texts.push_back(box.Title + ": " + box.Text);
        return texts;
    }
    WatchingBackend* H = nullptr;
};

// Walks one dialog through the states of its button: source and output are both needed, and with
// the password box ticked both password edits as well. Whether the two match is looked at only on
// the click.
TEST_F(ToolDialogsTest, CompressButtonFollowsTheEnablingRuleAndPasswordsMustMatchExactly) {
    auto* form = CreateOwnedForm<TOrvikISOCompressForm>(Application);
    EXPECT_EQ(form->Caption(), "Compress CD/DVD image ...");
    EXPECT_FALSE(form->CompressBitBtn->Enabled());
    EXPECT_FALSE(form->PwdEdit->Enabled());
    form->SrcFileEdit->UserInput(PathOf("a.iso"));
    EXPECT_FALSE(form->CompressBitBtn->Enabled());
    ASSERT_TRUE(form->DstFileEdit->UserInput(PathOf("a.uif")));
    EXPECT_TRUE(form->CompressBitBtn->Enabled());
    form->PwdCheckBox->Click();
    EXPECT_TRUE(form->PwdEdit->Enabled());
    EXPECT_TRUE(form->Label2->Enabled());
    EXPECT_FALSE(form->CompressBitBtn->Enabled());
    form->PwdEdit->UserInput("Secret");
    EXPECT_FALSE(form->CompressBitBtn->Enabled()) << "only one of the two edits filled";
    form->CPwdEdit->UserInput("secret");
    EXPECT_TRUE(form->CompressBitBtn->Enabled());
    form->CompressBitBtn->Click(); // differ only in case
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{
                              "Error: Can not match \"Password\" and \"Confirm Password\""});
    EXPECT_FALSE(form->Running());
    EXPECT_FALSE(form->CompressGauge->Visible());
    // The edits take 31 characters, no more.
    form->PwdEdit->UserInput(std::string(40, 'x'));
    EXPECT_EQ(form->PwdEdit->Text().size(), 31u);
    form->PwdCheckBox->Click(); // unchecked: the password edits are ignored
    // The edits now hold 31 times x and "secret", which would not match, yet the button is usable.
    EXPECT_TRUE(form->CompressBitBtn->Enabled());
}

// The proposal cuts the source at its last dot and adds the new extension; without a dot the
// extension is added to the whole name. So disc.tar.uif becomes disc.tar.iso, and plain becomes
// plain.uif.
TEST_F(ToolDialogsTest, ChoosingASourceProposesTheOutputName) {
    struct Case {
        const char* source;
        const char* compressed;   // proposed by the compress dialog
        const char* decompressed; // proposed by the decompress dialog
    } cases[] = {
        {"/x/disc.iso", "/x/disc.uif", "/x/disc.iso"},
        {"/x/disc.tar.uif", "/x/disc.tar.uif", "/x/disc.tar.iso"},
        {"/x/plain", "/x/plain.uif", "/x/plain.iso"},
        {"/x/my.folder/plain", "/x/my.uif", "/x/my.iso"}, // the last '.' anywhere
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // The one file answer registered for the case; the clicks on SpeedButton1 in both dialogs
        // depend on it.
        H->AnswerFileDialog("Choose ISO image file to compress",
                            std::optional<std::string>(c.source));
        auto* compress = CreateOwnedForm<TOrvikISOCompressForm>(Application);
        // The names need not exist here, and are taken as chosen.
        compress->CompressOpenDialog->Options = 0;
        // With a default extension the dialog could add one to /x/plain, and the case without a
        // dot would be lost.
        compress->CompressOpenDialog->DefaultExt.clear();
        compress->SpeedButton1->Click();
        EXPECT_EQ(compress->SrcFileEdit->Text(), c.source);
        EXPECT_EQ(compress->DstFileEdit->Text(), c.compressed);
        EXPECT_TRUE(compress->CompressBitBtn->Enabled());
        auto* decompress = CreateOwnedForm<TOrvikISODecompressForm>(Application);
        decompress->DecompressOpenDialog->Options = 0;
        decompress->DecompressOpenDialog->DefaultExt.clear();
        decompress->SpeedButton1->Click();
        EXPECT_EQ(decompress->DstFileEdit->Text(), c.decompressed);
        EXPECT_TRUE(decompress->CompressBitBtn->Enabled());
        // An output already there stays.
        compress->SpeedButton1->Click();
        (void)compress->DstFileEdit->UserInput("/y/kept.uif");
        compress->SpeedButton1->Click();
        EXPECT_EQ(compress->DstFileEdit->Text(), "/y/kept.uif");
    }
}

TEST_F(ToolDialogsTest, CompressRunsToSuccessAndTheImageExpandsToTheSource) {
    const std::string iso = MakeIso();
    std::vector<std::string> captions;
    // The hook sees changes of any component, so it keeps only those of the compress form and
    // drops a caption equal to the last one kept.
    H->OnChange = [&](TComponent& c) {
        if (auto* form = dynamic_cast<TOrvikISOCompressForm*>(&c))
            if (captions.empty() || captions.back() != form->Caption())
                captions.push_back(form->Caption());
    };
    auto* form = Compress(iso, PathOf("out.uif"), "pw");
    // The test has not run the queue since the click: the click itself has locked the edits, shown
    // the gauge and turned Close into Cancel.
    EXPECT_TRUE(form->CompressGauge->Visible());
    EXPECT_FALSE(form->SrcFileEdit->Enabled());
    EXPECT_FALSE(form->PwdEdit->Enabled());
    EXPECT_EQ(form->CloseBitBtn->ButtonKind(), TBitBtnKind::Cancel);
    WaitForRun(form);
    EXPECT_EQ(form->Caption(), "Compressing image ...(Success) ");
    EXPECT_TRUE(H->MessageBoxes.empty());
    EXPECT_FALSE(form->CompressGauge->Visible());
    EXPECT_TRUE(form->PwdEdit->Enabled());
    EXPECT_EQ(form->CloseBitBtn->ButtonKind(), TBitBtnKind::Close);
    EXPECT_EQ(form->CloseBitBtn->Caption(), "&Close");
    EXPECT_EQ(ExpandUif(PathOf("out.uif"), "pw"), ReadFile(iso));
    // Each phase shows its whole percentages once each, counting up.
    int compressing = 0;
    int digest = 0;
    for (const std::string& caption : captions) {
        // rfind with position 0 tests for a prefix. The blank before the bracket keeps out the
        // final caption, "Compressing image ...(Success) ", which has none there.
        compressing += caption.rfind("Compressing image ... (", 0) == 0;
        digest += caption.rfind("Generating MD5 checksum ... (", 0) == 0;
    }
    EXPECT_GT(compressing, 1);
    EXPECT_GT(digest, 0);
    // Two phases with the 101 whole percentages from 0 to 100 each give 202 at most; more would
    // mean that percentages were shown again.
    EXPECT_LE(compressing + digest, 202);
}

// Three failing runs and then a good one on a 3000-byte source. Each run is waited for before the
// next starts, so the boxes come in the order of the runs.
TEST_F(ToolDialogsTest, CompressFailuresShowTheirMessageAndTheSourceStays) {
    const Bytes source = TextBytes(3000, 1); // less than one 2048-byte unit twice over
    WriteFile(PathOf("small.iso"), source);
    // Source and output are the same file; the run has to refuse before it opens the output for
    // writing, or the source would be lost.
    auto* form = Compress(PathOf("small.iso"), PathOf("small.iso"));
    WaitForRun(form);
    auto* missing = Compress(PathOf("none.iso"), PathOf("none.uif"));
    WaitForRun(missing);
    auto* folder = Compress(PathOf("small.iso"), PathOf("no/such/folder.uif"));
    WaitForRun(folder);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"ERROR: Can't create target file!",
                                                     "ERROR: Can't open source file!",
                                                     "ERROR: Can't create target file!"}));
    EXPECT_EQ(form->Caption(), "Compressing image ... ");
    EXPECT_EQ(ReadFile(PathOf("small.iso")), source);
    // A source under one unit runs with 0 %.
    auto* tiny = Compress(PathOf("small.iso"), PathOf("small.uif"));
    WaitForRun(tiny);
    EXPECT_EQ(tiny->Caption(), "Compressing image ...(Success) ");
    // 3000 bytes are one 2048-byte unit and 952 bytes more, so the comparison also shows that the
    // short tail comes back neither cut nor padded.
    EXPECT_EQ(ExpandUif(PathOf("small.uif")), source);
}

// The cancel is clicked from inside the change hook, in the middle of the worker's marshalled
// caption update, which places it in the digest phase without relying on timing.
TEST_F(ToolDialogsTest, CancelDuringTheDigestEndsWithTheCancelledCaptionAndNoBox) {
    const std::string iso = MakeIso();
    TOrvikISOCompressForm* form = nullptr;
    bool clicked = false;
    H->OnChange = [&](TComponent& c) {
        // form is null until Compress returns, and changes made while the dialog is being set up
        // arrive before that. clicked is set ahead of the click because the click may change
        // properties itself and enter the hook again.
        if (form != nullptr && &c == form &&
            form->Caption().rfind("Generating MD5 checksum", 0) == 0 && !clicked) {
            clicked = true;
            form->CloseBitBtn->Click();
        }
    };
    form = Compress(iso, PathOf("out.uif"));
    WaitForRun(form);
    EXPECT_EQ(form->Caption(), "Compressing image ...(Cancelled by user) ");
    EXPECT_TRUE(H->MessageBoxes.empty());
    EXPECT_EQ(form->ModalResult(), mrNone) << "Cancel during a run keeps the dialog open";
    // A cancelled run must not leave a file at the output path that passes for a finished image.
    EXPECT_FALSE(UifCheckTrailer(PathOf("out.uif").c_str(), nullptr));
}

TEST_F(ToolDialogsTest, DecompressOfAPlainImageGivesTheIsoBack) {
    const std::string iso = MakeIso();
    ASSERT_EQ(ConvertFile(iso, PathOf("disc.uif"), DefaultRequest()), kUifResultOk);
    // The output is given without an extension; the image is written to back.iso.
    auto* form = Decompress(PathOf("disc.uif"), PathOf("back"));
    EXPECT_FALSE(form->DstFileEdit->Enabled());
    WaitForRun(form);
    // gtest evaluates the streamed text only when the check fails, so BoxTexts()[0] is not reached
    // with an empty list.
    EXPECT_TRUE(H->MessageBoxes.empty()) << BoxTexts()[0];
    EXPECT_EQ(form->Caption(), "Decompressing UIF image ... ");
    EXPECT_EQ(ReadFile(PathOf("back.iso")), ReadFile(iso));
}

// A UIF image of type 9 holding a descriptor record of the kind with the payload, over a
// data area of the image bytes stored as one block.
void WriteDescriptorUif(const std::string& path, const Bytes& image, std::int32_t kind,
                        const Bytes& payload) {
    // The image has to be a whole number of 2048-byte sectors, as the division drops a rest: 8 *
    // 2048 bytes give 8 sectors, all described by the one block below.
    const auto sectors = static_cast<std::uint32_t>(image.size() / 2048);
    ISO_COMPRESS_BLOCK_ITEM block{0, static_cast<std::uint32_t>(image.size()), 0, sectors,
                                  kUifBlockStored};
    UIF_DESCRIPTOR_HEADER head{0, static_cast<std::uint32_t>(payload.size()), kind};
    Bytes record(sizeof head);
    std::memcpy(record.data(), &head, sizeof head);
    record.insert(record.end(), payload.begin(), payload.end());
    WriteFile(path, AssembleUif(image, {{"blhr", RawTablePayload({block})}, {"blss", record}},
                                sectors, 2048, 0, 0, kUifImageLayout));
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Each kind of descriptor sets the extension of the data file and of the files beside it, whatever
// extension the output was given: disc.iso asked for with a cue descriptor gives disc.bin and
// disc.cue.
TEST_F(ToolDialogsTest, DescriptorImagesExpandIntoTheirOwnFiles) {
    const Bytes image = TextBytes(8 * 2048, 3);
    const Bytes cue = Text("FILE \"orig.bin\" BINARY\r\n  TRACK 01 MODE1/2048\r\n");
    const Bytes mds = Text("MEDIA DESCRIPTOR");
    // A CCD payload begins with two 32-bit little-endian lengths, for the .ccd and the .sub file,
    // and their bytes follow in that order. Here 4 and 0 give "CCD!" and no .sub; below, 2 and 3
    // split "CDSUB" into "CD" and "SUB".
    Bytes ccdNoSub = {4, 0, 0, 0, 0, 0, 0, 0, 'C', 'C', 'D', '!'};
    Bytes ccdWithSub = {2, 0, 0, 0, 3, 0, 0, 0, 'C', 'D', 'S', 'U', 'B'};
    struct Case {
        std::int32_t kind;
        Bytes payload;
        std::vector<std::pair<std::string, Bytes>> files; // besides the data file
        std::string data;
    } cases[] = {
        {kUifDescriptorCue, cue, {{"disc.cue", cue}}, "disc.bin"},
        {kUifDescriptorMds, mds, {{"disc.mds", mds}}, "disc.mdf"},
        {kUifDescriptorCcd, ccdNoSub, {{"disc.ccd", Text("CCD!")}}, "disc.img"},
        {kUifDescriptorCcd, ccdWithSub, {{"disc.ccd", Text("CD")}, {"disc.sub", Text("SUB")}},
         "disc.img"},
        {kUifDescriptorNrg, {}, {}, "disc.nrg"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data + " " + std::to_string(n));
        // A folder for each case keeps the file count below exact: made.uif, the data file and the
        // side files, so 3 for the cue case and 2 for the NRG one.
        const std::string folder = PathOf("case" + std::to_string(n++));
        ASSERT_TRUE(RunCommand("mkdir " + folder));
        WriteDescriptorUif(folder + "/made.uif", image, c.kind, c.payload);
        auto* form = Decompress(folder + "/made.uif", folder + "/disc.iso");
        WaitForRun(form);
        EXPECT_TRUE(H->MessageBoxes.empty());
        EXPECT_EQ(ReadFile(folder + "/" + c.data), image);
        for (const auto& [name, bytes] : c.files)
            EXPECT_EQ(ReadFile(folder + "/" + name), bytes) << name;
        // Nothing else: no .iso, no empty side files.
        EXPECT_TRUE(RunCommand("test $(ls " + folder + " | wc -l) -eq " +
                               std::to_string(2 + c.files.size())));
    }
    // An output named without extension in a folder with a "." in its name: the files go
    // into that folder, not beside it under the folder's cut name.
    const std::string dotted = PathOf("my.folder");
    ASSERT_TRUE(RunCommand("mkdir " + dotted));
    WriteDescriptorUif(dotted + "/made.uif", image, kUifDescriptorMds, mds);
    WaitForRun(Decompress(dotted + "/made.uif", dotted + "/disc"));
    EXPECT_EQ(ReadFile(dotted + "/disc.mdf"), image);
    EXPECT_EQ(ReadFile(dotted + "/disc.mds"), mds);
    // my.mdf is where cutting the whole path at its last dot would put the data.
    EXPECT_FALSE(std::filesystem::exists(PathOf("my.mdf")));
    // A kind the tool does not know, and lengths that overrun the record.
    WriteDescriptorUif(PathOf("k7.uif"), image, 7, {});
    // The two lengths claim 9 bytes each, but only one byte follows them.
    WriteDescriptorUif(PathOf("over.uif"), image, kUifDescriptorCcd,
                       {9, 0, 0, 0, 9, 0, 0, 0, 'x'});
    WaitForRun(Decompress(PathOf("k7.uif"), PathOf("k7.iso")));
    WaitForRun(Decompress(PathOf("over.uif"), PathOf("over.iso")));
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>(2, "ERROR: Occur error when Decompressing file.")));
}

// Four refusals, each with its own cause: a broken trailer, damaged content, an output that is the
// source, and a folder that does not exist. The first two must end before an output is made.
TEST_F(ToolDialogsTest, DecompressRefusesBadSourcesWithTheirMessages) {
    const Bytes image = TextBytes(4 * 2048, 5);
    WriteFile(PathOf("plain.iso"), image);
    ASSERT_EQ(ConvertFile(PathOf("plain.iso"), PathOf("good.uif"), DefaultRequest()),
              kUifResultOk);
    Bytes damaged = ReadFile(PathOf("good.uif"));
    damaged[damaged.size() - 64] = 'X'; // the trailer's tag
    WriteFile(PathOf("trailer.uif"), damaged);
    Bytes corrupt = ReadFile(PathOf("good.uif"));
    // One bit near the start changes while the trailer stays whole, so the file is still taken for
    // a UIF image and fails in verification.
    corrupt[10] ^= 1;
    WriteFile(PathOf("corrupt.uif"), corrupt);
    // Output named so that the data file would be the source itself.
    ASSERT_EQ(ConvertFile(PathOf("plain.iso"), PathOf("self.iso.tmp"), DefaultRequest()),
              kUifResultOk);
    // Gives a valid UIF image the name self.iso. Decompressing it to self.x then leads to self.iso
    // as the data file, which is the source.
    ASSERT_TRUE(RunCommand("mv " + PathOf("self.iso.tmp") + " " + PathOf("self.iso")));
    const Bytes self = ReadFile(PathOf("self.iso"));

    WaitForRun(Decompress(PathOf("trailer.uif"), PathOf("a.iso")));
    WaitForRun(Decompress(PathOf("corrupt.uif"), PathOf("b.iso")));
    WaitForRun(Decompress(PathOf("self.iso"), PathOf("self.x")));
    WaitForRun(Decompress(PathOf("good.uif"), PathOf("no/folder/c.iso")));
    EXPECT_EQ(BoxTexts(),
              (std::vector<std::string>{
                  "ERROR: The source file is not invalidate UIF image!",
                  "ERROR: Fail to verify UIF image, The UIF image may be corrupt!",
                  "ERROR: Can't create target file", "ERROR: Can't create target file"}));
    EXPECT_EQ(ReadFile(PathOf("self.iso")), self);
    // The shell test succeeds if either file exists, so false means that neither was created.
    EXPECT_FALSE(RunCommand("test -e " + PathOf("a.iso") + " -o -e " + PathOf("b.iso")));
}

TEST_F(ToolDialogsTest, WrongPasswordThreeTimesOrCancelGivesTheWrongPasswordMessage) {
    const Bytes image = TextBytes(4 * 2048, 6);
    WriteFile(PathOf("plain.iso"), image);
    ASSERT_EQ(ConvertFile(PathOf("plain.iso"), PathOf("p.uif"), DefaultRequest("right")),
              kUifResultOk);
    int asked = 0;
    std::string answer = "wrong";
    // Plays the user each time the password form opens. answer is captured by reference, so the
    // test steers later runs by changing it; the empty text means Cancel.
    H->AnswerForm("TOrvikInputPasswordForm", [&](TForm& form) {
        ++asked;
        if (answer.empty()) {
            form.SetModalResult(mrCancel);
            return;
        }
        auto& pwd = static_cast<TOrvikInputPasswordForm&>(form);
        pwd.PwdEdit->UserInput(answer);
        pwd.OkBitBtn->Click();
    });
    WaitForRun(Decompress(PathOf("p.uif"), PathOf("w.iso")));
    EXPECT_EQ(asked, 3);
    answer.clear();
    WaitForRun(Decompress(PathOf("p.uif"), PathOf("c.iso")));
    // One cancel ends the run without a further question: 3 + 1 = 4.
    EXPECT_EQ(asked, 4);
    const std::string wrong = "ERROR: Fail to open UIF image, You may enter the wrong password!";
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{wrong, wrong}));
    answer = "right";
    WaitForRun(Decompress(PathOf("p.uif"), PathOf("r.iso")));
    EXPECT_EQ(ReadFile(PathOf("r.iso")), image);
    // Still the two boxes of the failed runs: the right password adds none.
    EXPECT_EQ(H->MessageBoxes.size(), 2u);
}

// A protected UIF that holds a disc layout is opened with the password typed into the
// password form, on the main thread while the worker waits; the copy is the same disc
// under the dialog's own password. A cancelled or three times wrong answer ends with the
// source message and leaves the output path as it was.
TEST_F(ToolDialogsTest, AProtectedLayoutUifIsOpenedWithTheTypedPassword) {
    const Bytes image = TextBytes(8 * 2048, 7);
    WriteFile(PathOf("d.iso"), image);
    WriteFile(PathOf("d.cue"), Text("FILE \"d.iso\" BINARY\r\n  TRACK 01 MODE1/2048\r\n"
                                    "    INDEX 01 00:00:00\r\n"));
    // Made without a dialog, by running the job directly on the cue sheet, so that the image
    // carries a disc layout for the copy to preserve.
    CompressJob made;
    made.Source = PathOf("d.cue");
    made.Output = PathOf("p.uif");
    made.PasswordEnabled = true;
    made.Password = "right";
    RunCompress(made);
    ASSERT_EQ(made.Result, 0u);

    const std::thread::id main = std::this_thread::get_id();
    std::vector<std::string> answers; // one per question; none left: Cancel
    int asked = 0;
    H->AnswerForm("TOrvikInputPasswordForm", [&](TForm& form) {
        ++asked;
        EXPECT_EQ(std::this_thread::get_id(), main);
        if (answers.empty()) {
            form.SetModalResult(mrCancel);
            return;
        }
        auto& pwd = static_cast<TOrvikInputPasswordForm&>(form);
        pwd.PwdEdit->UserInput(answers.front());
        answers.erase(answers.begin());
        pwd.OkBitBtn->Click();
    });
    WaitForRun(Compress(PathOf("p.uif"), PathOf("cancelled.uif")));
    EXPECT_EQ(asked, 1);
    // "Right" and "right " show that case and a blank at the end count.
    answers = {"wrong", "Right", "right "};
    WriteFile(PathOf("kept.uif"), Text("what the user had"));
    WaitForRun(Compress(PathOf("p.uif"), PathOf("kept.uif")));
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>(2, "ERROR: Can't open source file!"));
    EXPECT_FALSE(std::filesystem::exists(PathOf("cancelled.uif")));
    EXPECT_EQ(ReadFile(PathOf("kept.uif")), Text("what the user had"));

    answers = {"right"};
    // Two passwords are at work: "right" is typed to open the source, "own" protects the copy.
    auto* form = Compress(PathOf("p.uif"), PathOf("copy.uif"), "own");
    WaitForRun(form);
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(form->Caption(), "Compressing image ...(Success) ");
    EXPECT_EQ(H->MessageBoxes.size(), 2u);
    std::int32_t type = 0;
    ASSERT_TRUE(UifCheckTrailer(PathOf("copy.uif").c_str(), &type));
    EXPECT_EQ(type, kUifImageLayout);
    // The same layout record, read under each image's own password.
    auto layoutOf = [](const std::string& path, const char* password) {
        PasswordScript script;
        script.answers = {password};
        OrvikUIFFile uif;
        uif.EventHandler = ScriptedPassword;
        uif.EventContext = &script;
        _bufferPtr<char> record;
        EXPECT_TRUE(uif.Open(path.c_str(), "rb") && UifFindRecord(&uif, "blms", &record));
        return BytesOf(record);
    };
    EXPECT_EQ(layoutOf(PathOf("copy.uif"), "own"), layoutOf(PathOf("p.uif"), "right"));
    // It expands, through the decompress dialog, into the sheet and the data it was made from.
    answers = {"own"};
    // back.iso is the name asked for; the layout turns it into back.bin and back.cue.
    WaitForRun(Decompress(PathOf("copy.uif"), PathOf("back.iso")));
    EXPECT_EQ(H->MessageBoxes.size(), 2u);
    EXPECT_EQ(ReadFile(PathOf("back.bin")), image);
    EXPECT_TRUE(std::filesystem::exists(PathOf("back.cue")));
}

// Cancels from the change hook as the digest test does, here on the verification caption.
// Verification comes before the target is created, so no file may exist afterwards.
TEST_F(ToolDialogsTest, CancelDuringVerificationEndsSilentlyBeforeAnyOutput) {
    const std::string iso = MakeIso();
    ASSERT_EQ(ConvertFile(iso, PathOf("disc.uif"), DefaultRequest()), kUifResultOk);
    TOrvikISODecompressForm* form = nullptr;
    bool clicked = false;
    H->OnChange = [&](TComponent& c) {
        if (form != nullptr && &c == form &&
            form->Caption().rfind("Verifying UIF image", 0) == 0 && !clicked) {
            clicked = true;
            form->CloseBitBtn->Click();
        }
    };
    form = Decompress(PathOf("disc.uif"), PathOf("out.iso"));
    WaitForRun(form);
    EXPECT_TRUE(H->MessageBoxes.empty());
    EXPECT_FALSE(RunCommand("test -e " + PathOf("out.iso")));
}

// Goes without WaitForRun: freeing the form has to bring the run to its end by itself, as the test
// no longer runs the queue.
TEST_F(ToolDialogsTest, ClosingTheDialogDuringARunCancelsItAndWaits) {
    const std::string iso = MakeIso();
    auto* form = Compress(iso, PathOf("out.uif"));
    form->Close(); // the caption-bar button
    // Either is right: the cancel has been requested, or the run is already over.
    EXPECT_TRUE(form->CancelRequest.load() != 0 || !form->Running());
    TComponent::Free(form); // waits for the worker and its completion step
}

} // namespace
} // namespace orvik::tools::test
