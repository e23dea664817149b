// "Make CD/DVD Image ..." from the tray menu through the headless backend: the make-image
// dialog over the real tvxbus service's drives, the progress dialog with its worker, the
// track choice of a two-session disc, cancelling, and the messages of failed runs. The
// dialogs' own rules (extensions, passwords, the track list) without a capture.
#include "disccore/CdSector.h"
#include "Cdc.h"
#include "CueDisc.h"
#include "ImageFactory.h"
#include "LayoutBuilder.h"
#include "MainFormFixture.h"
#include "OrvikDiscSettings.h"
#include "OrvikUIFFile.h"
#include "ShellRecorder.h"
#include "TISOCDRomProgressForm.h"
#include "TISOMakeFromCDRomForm.h"
#include "TISOSelSessionForm.h"
#include "UifTools.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

namespace orvik::manager::test {
namespace {

using namespace orvik::capture;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened reads as empty Bytes instead of failing the test, so a comparison
// of two reads says something only where at least one side is known to hold data.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file. External tools and the drive can therefore read it on the very next line. An existing file
// is replaced.
void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Fixture with one virtual drive, its id in Id. A test scripts the dialogs first with
// AnswerMakeImage and then calls RunCommand, because the menu click inside RunCommand opens the
// modal forms and comes back only when they are done. Output files and message boxes can be
// checked right after it.
class CaptureDialogs : public DriverFormTest {
protected:
    void SetUp() override {
        DriverFormTest::SetUp();
        // AnswerMakeImage asserts that the dialog lists exactly one drive, so the count set here
        // and that check have to change together.
        SetCount(1);
        Id = Ids().at(0);
    }
    void TearDown() override {
        DriverFormTest::TearDown();
        cdcShutdown();
    }
    // The device layer as the program starts it, and the main form.
    void StartManager() {
        cdcStartup();
        cdcReleaseDevices();
        CreateMain();
    }
    // Answers the make-image dialog: the format, the output path, then OK.
    void AnswerMakeImage(int format, const std::string& output,
                         std::function<void(TISOMakeFromCDRomForm&)> more = nullptr) {
        // The lambda copies its captures because it runs later, when RunCommand opens the dialog
        // and these arguments are gone. The format is the combo box index: 0 ISO, 1 BIN/CUE, 2
        // NRG, 3 UIF. A failed ASSERT leaves only the lambda, with OK not clicked.
        H->AnswerForm("TISOMakeFromCDRomForm", [=](TForm& form) {
            auto& f = static_cast<TISOMakeFromCDRomForm&>(form);
            ASSERT_EQ(f.DriverComboBox->ItemCount(), 1);
            ASSERT_TRUE(f.FormatComboBox->UserSelect(format));
            // The path is typed after the format is picked, since picking a format replaces the
            // extension of the path already there. The extra step runs after both and may still
            // change the path: choosing the boot export turns out.iso into out.bif.
            f.ISONameEdit->UserInput(output);
            if (more)
                more(f);
            f.OKBitBtn->Click();
        });
    }
    // Runs the tray command; the progress dialog runs to its end unless script acts.
    void RunCommand(std::function<void(TISOCDRomProgressForm&)> script = nullptr) {
        // The script runs inside the dialog's modal run, within the Click below, so it may capture
        // the calling test's locals by reference.
        H->AnswerForm("TISOCDRomProgressForm", [=](TForm& form) {
            auto& f = static_cast<TISOCDRomProgressForm&>(form);
            EXPECT_EQ(f.Caption(), "Import ISO from CDROM ....");
            EXPECT_TRUE(f.Animate1->Active());
            if (script)
                script(f);
        });
        Popup();
        Form->MakeISOImageFromCDDVD1->Click();
    }
    // The list holds every box since the backend was set up, not just those of the last run.
    // Comparing it whole therefore checks number, order and text together, while a test with
    // several runs can look at back() for the latest.
    std::vector<std::pair<std::string, std::string>> Boxes() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const TMessageBoxRecord& box : H->MessageBoxes)
            out.emplace_back(box.Title, box.Text);
        return out;
    }
    std::string Path(const std::string& name) const { return Dir.Path() + "/" + name; }

    unsigned int Id = 0;
};

TEST_F(CaptureDialogs, TheTrayCommandCapturesTheMountedIsoAsItself) {
    const std::string iso = Iso("disc.iso");
    ASSERT_TRUE(VcdMountImage(Id, iso.c_str()));
    StartManager();
    AnswerMakeImage(0, Path("out.iso"));
    RunCommand();
    EXPECT_TRUE(ReadAll(Path("out.iso")) == ReadAll(iso));
    EXPECT_EQ(Boxes(), (std::vector<std::pair<std::string, std::string>>{
                           {"Success", "Successfully made CD/DVD iamge."}}));
    // The order matters: the progress dialog comes up only after the make-image dialog was
    // accepted.
    EXPECT_EQ(H->ModalForms,
              (std::vector<std::string>{"TISOMakeFromCDRomForm", "TISOCDRomProgressForm"}));
    EXPECT_EQ(Form->FindComponent("ISOCDRomProgressForm"), nullptr) << "freed after the run";
    EXPECT_EQ(Form->FindComponent("ISOMakeFromCDRomForm"), nullptr);
    EXPECT_EQ(cdcOpenCount(), 0u) << "the make-image dialog let go of the drives";

    // As UIF with a password: only that password expands it, to the ISO.
    AnswerMakeImage(3, Path("out.uif"), [](TISOMakeFromCDRomForm& f) {
        f.PwdCheckBox->Click();
        f.PwdEdit->UserInput("pw");
        f.CPwdEdit->UserInput("pw");
    });
    RunCommand();
    EXPECT_EQ(Boxes().back().second, "Successfully made CD/DVD iamge.");
    // Expands out.uif with the given password and returns the resulting image, or empty Bytes when
    // the job reports a failure. The password travels through the job's untyped Context, because
    // the callback captures nothing.
    auto expand = [&](const char* password) {
        orvik::tools::DecompressJob job;
        job.Source = Path("out.uif");
        // Each password gets its own output name, so a file left by one attempt cannot be taken
        // for the result of the other.
        job.Output = Path(std::string("expanded-") + password + ".iso");
        job.Context = const_cast<char*>(password);
        job.AskPassword = [](void* context, std::uint32_t attempt) -> std::optional<std::string> {
            // Only the first request is answered. Giving no password on the next one ends the job,
            // where repeating a wrong password would just be asked for again.
            if (attempt != 0)
                return std::nullopt;
            return std::string(static_cast<const char*>(context));
        };
        orvik::tools::RunDecompress(job);
        return job.Result == 0 ? ReadAll(job.DataPath) : Bytes();
    };
    EXPECT_TRUE(expand("wrong").empty());
    EXPECT_TRUE(expand("pw") == ReadAll(iso));
}

// A capture code decides the message: a drive without a disc, an output that is the very
// image the drive reads from (refused, the image untouched), and the boot export of a disc
// without a boot record.
TEST_F(CaptureDialogs, AFailedRunShowsItsCodesText) {
    StartManager();
    AnswerMakeImage(0, Path("none.iso"));
    RunCommand();
    EXPECT_FALSE(std::filesystem::exists(Path("none.iso")));

    const std::string iso = Iso("disc.iso");
    // The bytes are kept from before the run, because the output path given below is the mounted
    // image itself and the file has to be compared with its earlier state.
    const Bytes before = ReadAll(iso);
    ASSERT_TRUE(VcdMountImage(Id, iso.c_str()));
    AnswerMakeImage(0, iso);
    RunCommand();
    EXPECT_TRUE(ReadAll(iso) == before);
    AnswerMakeImage(0, Path("boot.iso"), [](TISOMakeFromCDRomForm& f) {
        f.RadioButton2->Click();
        EXPECT_FALSE(f.FormatComboBox->Enabled());
    });
    RunCommand();
    // The typed name was boot.iso, but choosing the boot export changes the extension, so a file
    // written by mistake would be boot.bif.
    EXPECT_FALSE(std::filesystem::exists(Path("boot.bif")));
    EXPECT_EQ(Boxes(), (std::vector<std::pair<std::string, std::string>>{
                           {"ERROR", "No CD in CD-ROM"},
                           {"ERROR", "Failed to make ISO!"},
                           {"ERROR", "Can't found boot volume,this is nonbootable CD!"}}));
}

// Cancel pressed part way: the run stops with what was written and no message says it
// succeeded.
TEST_F(CaptureDialogs, CancelMidRunShowsNoSuccess) {
    const std::string content = Path("content");
    std::filesystem::create_directories(content);
    Bytes big(24u << 20);
    // Multiplying by 7 alone would repeat the same bytes in every 2048-byte block, as 2048 * 7 is
    // a multiple of 256. Adding i >> 11, the block number, shifts each block by one: byte 0 is 0
    // and byte 2048 is 14336 + 1, stored as 1.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    WriteAll(content + "/big.bin", big);
    const std::string iso = Path("big.iso");
    // The 24 MiB file gives an image of more than 12288 sectors, which leaves the run enough work
    // for the cancel to land before its end. The test needs genisoimage on the path and stops here
    // without it.
    ASSERT_EQ(std::system(("genisoimage -quiet -o '" + iso + "' '" + content + "'").c_str()), 0);
    ASSERT_TRUE(VcdMountImage(Id, iso.c_str()));
    StartManager();
    AnswerMakeImage(0, Path("part.iso"));
    bool cancelled = false;
    std::int64_t cancelledAt = -1;
    RunCommand([&](TISOCDRomProgressForm& f) {
        // Cancel once the gauge has moved, from the main thread as a click does.
        std::function<void()>* self = new std::function<void()>();
        *self = [&f, &cancelled, &cancelledAt, self] {
            // The gauge is polled from the main thread's queue: while it is still at zero the
            // function queues itself again. It lives on the heap because it has to outlast the
            // script, which returns before the polling is over.
            if (f.ExtractProgressBar->Progress() > 0) {
                cancelledAt = f.ExtractProgressBar->Progress();
                f.KeyPress(TKey::Escape);
                cancelled = true;
                delete self;
                return;
            }
            Application->Queue(*self);
        };
        Application->Queue(*self);
        // This runs before the first queued poll, so nothing has been cancelled yet and the
        // refusal comes from the running worker alone.
        EXPECT_FALSE(f.CloseQuery()) << "the dialog stays while the worker runs";
    });
    ASSERT_TRUE(cancelled);
    // The streamed text is evaluated only when the check fails, which means a box exists, so
    // front() is not called on an empty list.
    EXPECT_TRUE(H->MessageBoxes.empty()) << Boxes().front().second;
    // file_size throws when the file is missing, so this line also requires that a cancelled run
    // leaves its partial output on disk.
    const std::uint64_t written = std::filesystem::file_size(Path("part.iso"));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, ReadAll(iso).size()) << "stopped part way, at sector " << cancelledAt;
}

// A two-session disc: session 1 holds track 1 (sectors 0-19), session 2 track 2 (50-89)
// with its own volume descriptors at 66 and 67.
TEST_F(CaptureDialogs, TheTrackChoiceOfATwoSessionDiscPicksTheSessionsFileSystem) {
    // Builds raw 2352-byte Mode 1 sectors: 16 bytes of sync and header, then 2048 bytes of user
    // data from offset 16. Byte k of sector n is (n * 13 + k) & 0xFF, so neighbouring sectors
    // differ and a misplaced one shows up in the comparison.
    auto sectors = [](std::uint32_t first, std::uint32_t count) {
        Bytes b(std::size_t(count) * 2352, 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t* s = b.data() + std::size_t(i) * 2352;
            for (int k = 0; k < 2048; ++k)
                s[16 + k] = static_cast<std::uint8_t>((first + i) * 13 + k);
            // A volume descriptor set begins 16 sectors into its session. Session 2 starts at 50,
            // so the primary descriptor (type 1) is at 66 and the terminator (type 255) at 67.
            // Session 1 gets no descriptors, only the pattern.
            if (first + i == 66 || first + i == 67) {
                std::memset(s + 16, 0, 2048);
                s[16] = first + i == 66 ? 1 : 255;
                std::memcpy(s + 17, "CD001", 5);
                const std::uint32_t volume = 40; // up to sector 89
                // Offset 80 of an ISO 9660 descriptor is the volume size in blocks, little-endian
                // half first. With 40 blocks from sector 50 the volume ends before sector 90,
                // which is where the exported image is expected to stop.
                std::memcpy(s + 16 + 80, &volume, 4);
            }
            // Finishing comes last because the check bytes of a Mode 1 sector cover the user data,
            // which must be in place by then.
            CdFinishMode1Sector(s, first + i);
        }
        return b;
    };
    // The data file holds the two tracks back to back, without the gap between the sessions: 20
    // sectors, then 40, so disc sector 50 is the file's sector 20.
    Bytes data = sectors(0, 20);
    const Bytes second = sectors(50, 40);
    data.insert(data.end(), second.begin(), second.end());
    layout_test::LayoutBuilder b;
    b.dataName = Path("two.bin");
    WriteAll(b.dataName, data);
    b.descriptorName = Path("two.nrg");
    b.SessionHead(1, 1, 1);
    // Addresses in the layout count the 150 sectors that precede logical sector 0. Track 1 starts
    // at 0 + 150 and its session ends at 20 + 150 = 170; track 2 starts at 50 + 150 = 200 and ends
    // at 90 + 150 = 240. Its data begins at byte 20 * 2352 = 47040 of the file.
    b.Track(1, 1, TVX_TRACK_MODE1, 150, 20, 0, 2352);
    b.LeadOut(1, 170);
    b.SessionHead(2, 2, 2);
    b.Track(2, 2, TVX_TRACK_MODE1, 200, 40, 20 * 2352, 2352);
    b.LeadOut(2, 240);
    const Bytes request = b.MountRequest(Id);
    // The hand-built layout is mounted by sending its request straight to the control device. For
    // a synchronous call, without an OVERLAPPED, Win32 requires the pointer to the returned byte
    // count even though no output is wanted.
    HANDLE control = CreateFileA("\\\\.\\tvxbus", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(control, IOCTL_TVX_MOUNT, const_cast<std::uint8_t*>(request.data()),
                                static_cast<DWORD>(request.size()), nullptr, 0, &returned,
                                nullptr));
    CloseHandle(control);
    StartManager();

    // Declined: the run ends cancelled before any output exists, without a message.
    H->AnswerMessageBox("Information", IDOK);
    std::vector<std::vector<std::string>> rows;
    H->AnswerForm("TISOSelSessionForm", [&](TForm& form) {
        auto& f = static_cast<TISOSelSessionForm&>(form);
        EXPECT_EQ(f.Caption(), "Select Track");
        EXPECT_FALSE(f.OkBtn->Enabled()) << "no row chosen yet";
        for (int i = 0; i < f.TrkListView->ItemCount(); ++i) {
            const TListItem* item = f.TrkListView->Item(i);
            rows.push_back({item->Caption});
            // A row becomes one list: the caption with the track number, then the sub-items with
            // start sector, size and mode. Both tracks are far below 512 sectors of 2048 bytes,
            // one megabyte, so they show as 0M.
            rows.back().insert(rows.back().end(), item->SubItems.begin(), item->SubItems.end());
        }
        f.CancelBitBtn->Click();
    });
    AnswerMakeImage(0, Path("declined.iso"));
    RunCommand();
    EXPECT_FALSE(std::filesystem::exists(Path("declined.iso")));
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1", "0", "0M", "Data Mode"},
                                                           {"2", "50", "0M", "Data Mode"}}));
    // The information box is the only one: declining the track choice adds neither an error nor a
    // success message.
    EXPECT_EQ(Boxes(), (std::vector<std::pair<std::string, std::string>>{
                           {"Information",
                            "This is a multi-session disc, please select tract you want to "
                            "export!"}}));

    // The second session's track: every sector up to the end of its volume, its volume
    // descriptors also at sector 16.
    H->AnswerForm("TISOSelSessionForm", [&](TForm& form) {
        auto& f = static_cast<TISOSelSessionForm&>(form);
        // Rows count from zero, so row 1 is track 2.
        ASSERT_TRUE(f.TrkListView->UserSelect(1));
        f.OkBtn->Click();
    });
    AnswerMakeImage(0, Path("second.iso"));
    RunCommand();
    const Bytes image = ReadAll(Path("second.iso"));
    // The image starts at disc sector 0, not at the session's own start, and runs to the end of
    // the volume: 50 + 40 = 90 sectors of user data. Keeping the disc's addresses lets the file
    // system's absolute block numbers still point at the right sectors.
    ASSERT_EQ(image.size(), 90u * 2048);
    auto userData = [&](std::uint32_t lba) {
        // Maps a disc sector to its place in the data file, which has no sectors 20 to 49: sector
        // 50 is at 20 and sector 89 at 59. Calling it for a sector in that gap would return
        // another sector's data.
        const std::size_t at = lba < 20 ? lba : lba - 30;
        return Bytes(data.begin() + at * 2352 + 16, data.begin() + at * 2352 + 16 + 2048);
    };
    auto imageSector = [&](std::uint32_t s) {
        return Bytes(image.begin() + s * 2048, image.begin() + (s + 1) * 2048);
    };
    // Four ranges are told apart: 16 and 17 carry copies of 66 and 67, the rest of 0 to 19 is
    // track 1 as it is, 20 to 49 lies in no track and is zero, and 50 to 89 is track 2, with 66
    // and 67 there as well.
    for (std::uint32_t s = 0; s < 90; ++s) {
        if (s == 16 || s == 17)
            EXPECT_TRUE(imageSector(s) == userData(s + 50)) << "session view " << s;
        else if (s < 20 || s >= 50)
            EXPECT_TRUE(imageSector(s) == userData(s)) << s;
        else
            EXPECT_TRUE(imageSector(s) == Bytes(2048, 0)) << s;
    }
    EXPECT_EQ(Boxes().back(),
              (std::pair<std::string, std::string>{"Success", "Successfully made CD/DVD iamge."}));
}

// The other outputs of a mixed-mode disc (a data track, then two audio tracks, the second
// after a pregap), each read back to the disc's own sectors: the BIN of BIN/CUE is the
// source's BIN; the NRG, mounted in the drive, captures to that BIN again; the UIF with the
// password box checked and both edits empty asks for its password and, mounted with the
// empty one, does the same. And the boot image of a bootable ISO, exported whole.
TEST_F(CaptureDialogs, EveryOutputReadsBackAsTheDisc) {
    const cue_test::MixedDisc disc =
        cue_test::MakeMixedDisc(ReadAll(Iso("data.iso")), Path("mixed.cue"), {{0, 90}, {75, 60}});
    // An unreadable source would give empty Bytes, and those would equal a failed capture's empty
    // Bytes, so the path is checked before anything is compared with it.
    ASSERT_FALSE(disc.Bin.empty());
    const Bytes source = ReadAll(disc.Bin);
    StartManager();
    // The drive's disc captured as BIN/CUE.
    auto captureBin = [&](const std::string& bin) {
        // Brings whatever is mounted back to one comparable form, the raw sectors of a BIN. The
        // NRG and UIF cases call it from their checks, after their own run has finished.
        AnswerMakeImage(1, bin);
        RunCommand();
        return ReadAll(bin);
    };
    const std::string files = Path("boot");
    std::filesystem::create_directories(files);
    // El Torito counts the load size in 512-byte sectors, so the 4 passed to xorriso below covers
    // exactly these 2048 bytes, and the exported boot image can be compared with the whole file.
    Bytes boot(2048);
    for (std::size_t i = 0; i < boot.size(); ++i)
        boot[i] = static_cast<std::uint8_t>(i * 29 + 3);
    WriteAll(files + "/boot.img", boot);
    const std::string bootIso = Path("boot.iso");
    ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -o '" + bootIso +
                           "' -b boot.img -no-emul-boot -boot-load-size 4 '" + files +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);

    struct Case {
        const char* name;
        std::string mounted;
        int format;
        std::function<void(TISOMakeFromCDRomForm&)> more;
        const char* given;   // the output path typed
        const char* written; // and the file it ends up as
        std::function<void(const std::string&)> check;
    } cases[] = {
        {"BIN/CUE", disc.Cue, 1, nullptr, "out.bin", "out.bin",
         [&](const std::string& out) {
             EXPECT_TRUE(ReadAll(out) == source);
             const Bytes sheet = ReadAll(Path("out.cue"));
             // rfind with position 0 can match only at the start, so a result of 0 means that the
             // sheet begins with this line. The sheet names the BIN without its folder.
             EXPECT_EQ(std::string(sheet.begin(), sheet.end()).rfind("FILE \"out.bin\" BINARY\r\n", 0),
                       0u);
         }},
        {"NRG", disc.Cue, 2, nullptr, "out.nrg", "out.nrg",
         [&](const std::string& out) {
             // This replaces the disc in the drive. The loop below mounts each case's own source
             // first, so no case depends on what the one before left there.
             ASSERT_TRUE(VcdMountImage(Id, out.c_str()));
             EXPECT_TRUE(captureBin(Path("from-nrg.bin")) == source);
         }},
        {"UIF, empty password", disc.Cue, 3,
         [](TISOMakeFromCDRomForm& f) { f.PwdCheckBox->Click(); }, "out.uif", "out.uif",
         [&](const std::string& out) {
             std::unique_ptr<OrvikFile> image(NewImageFile(out.c_str(), false));
             ASSERT_NE(image, nullptr);
             std::vector<std::uint32_t> asked;
             // Context and handler are set before Open, because Open is what raises the password
             // request. The handler captures nothing, so it records the attempt numbers through
             // EventContext.
             image->EventContext = &asked;
             image->EventHandler = [](OrvikFile* file, std::uint32_t event,
                                      std::uint32_t attempt, void*) {
                 if (event == PasswordRequest) {
                     static_cast<std::vector<std::uint32_t>*>(file->EventContext)
                         ->push_back(attempt);
                     (void)UifSetPassword(static_cast<OrvikUIFFile*>(file), "");
                 }
                 return 0;
             };
             EXPECT_TRUE(image->Open(out.c_str(), "rb"));
             // One entry with attempt 0 shows both that the image asks for a password and that the
             // first answer was accepted; a rejected one would have led to further requests or a
             // failed Open.
             EXPECT_EQ(asked, std::vector<std::uint32_t>{0}) << "protected, by the empty password";
             // The reader is destroyed before the drive mounts the same file.
             image.reset();
             ASSERT_TRUE(VcdMountProtected(Id, out.c_str(), ""));
             EXPECT_TRUE(captureBin(Path("from-uif.bin")) == source);
         }},
        {"boot image", bootIso, 0, [](TISOMakeFromCDRomForm& f) { f.RadioButton2->Click(); },
         "out.iso", "out.bif", [&](const std::string& out) { EXPECT_TRUE(ReadAll(out) == boot); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(VcdMountImage(Id, c.mounted.c_str()));
        AnswerMakeImage(c.format, Path(c.given), c.more);
        RunCommand();
        // The success text is asserted before the check runs, so a failed capture stops here
        // instead of being read back.
        ASSERT_EQ(Boxes().back().second, "Successfully made CD/DVD iamge.");
        c.check(Path(c.written));
    }
}

// ---------------------------------------------------------------------------
// The dialogs' own rules, without a drive.

class CaptureDialogRules : public ::testing::Test {
protected:
    void SetUp() override { H = &InstallHeadless(); }
    // The forms belong to Application, so this call destroys them and the tests keep plain
    // pointers without deleting anything.
    void TearDown() override { Application->DestroyComponents(); }
    THeadlessBackend* H = nullptr;
};

TEST_F(CaptureDialogRules, TheOutputFollowsTheFormatAndTheBootExport) {
    auto* f = CreateOwnedForm<TISOMakeFromCDRomForm>(Application);
    EXPECT_EQ(f->Caption(), "Make ISO From CDRom");
    EXPECT_EQ(f->FormatComboBox->ItemIndex(), 3);
    EXPECT_TRUE(f->PwdEdit->Enabled()) << "UIF is chosen at start";
    f->ISONameEdit->UserInput("/img/my.dir/disc.iso");
    EXPECT_FALSE(f->OKBitBtn->Enabled()) << "no drive to read";
    // Steps build on one another. Returning from the boot export gives .nrg because index 2 is
    // still selected, and a path typed without an extension stays as typed until the next format
    // change adds .uif. The dot in my.dir must not be taken for the start of an extension.
    struct Step {
        std::function<void()> act;
        const char* path;
        bool formats;
        bool passwords;
    } steps[] = {
        {[&] { (void)f->FormatComboBox->UserSelect(2); }, "/img/my.dir/disc.nrg", true, false},
        {[&] { f->RadioButton2->Click(); }, "/img/my.dir/disc.bif", false, false},
        {[&] { f->CDImageRadioButton->Click(); }, "/img/my.dir/disc.nrg", true, false},
        {[&] { f->ISONameEdit->UserInput("/img/my.dir/disc"); }, "/img/my.dir/disc", true, false},
        {[&] { (void)f->FormatComboBox->UserSelect(3); }, "/img/my.dir/disc.uif", true, true},
        {[&] { (void)f->FormatComboBox->UserSelect(1); }, "/img/my.dir/disc.bin", true, false},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(f->ISONameEdit->Text(), step.path);
        EXPECT_EQ(f->FormatComboBox->Enabled(), step.formats) << step.path;
        EXPECT_EQ(f->PwdCheckBox->Enabled(), step.passwords) << step.path;
        EXPECT_EQ(f->CPwdEdit->Enabled(), step.passwords) << step.path;
    }
    EXPECT_EQ(ReplaceOutputExtension("", ".iso"), "");
}

TEST_F(CaptureDialogRules, DifferentPasswordsKeepTheDialogOpen) {
    auto* f = CreateOwnedForm<TISOMakeFromCDRomForm>(Application);
    f->PwdCheckBox->Click();
    f->PwdEdit->UserInput("secret");
    f->CPwdEdit->UserInput("Secret");
    // The handler is called directly because the OK button is disabled without a drive, so a click
    // would not reach it.
    f->OKBitBtnClick(f->OKBitBtn);
    EXPECT_EQ(f->ModalResult(), mrNone);
    ASSERT_EQ(H->MessageBoxes.size(), 1u);
    EXPECT_EQ(H->MessageBoxes[0].Title, "Error");
    EXPECT_EQ(H->MessageBoxes[0].Text, "Can not match \"Password\" and \"Confirm Password\"");
    // Any other format: the passwords are not looked at.
    (void)f->FormatComboBox->UserSelect(0);
    // The two differing passwords are still in their edits; only the format has changed, and the
    // count of boxes stays at one.
    f->OKBitBtnClick(f->OKBitBtn);
    EXPECT_EQ(f->ModalResult(), mrOk);
    EXPECT_EQ(H->MessageBoxes.size(), 1u);
}

// "?" shows the format tips to the byte; the link opens the UIF page through the desktop's
// opener.
TEST_F(CaptureDialogRules, TheTipsAndTheUifPage) {
    // The folder is declared before the recorder that uses it, so it is destroyed after it.
    TempDir dir;
    TOpenerRecorder opener(dir.Path());
    auto* f = CreateOwnedForm<TISOMakeFromCDRomForm>(Application);
    f->SpeedButton2->Click();
    ASSERT_EQ(H->MessageBoxes.size(), 1u);
    EXPECT_EQ(H->MessageBoxes[0].Title, "Tips");
    EXPECT_EQ(H->MessageBoxes[0].Owner, "TISOMakeFromCDRomForm");
    EXPECT_EQ(H->MessageBoxes[0].Flags & MB_TYPEMASK, MB_OK);
    EXPECT_EQ(H->MessageBoxes[0].Text,
              "What is Universal Image File(UIF): \n"
              "   Universal Image File(UIF) is a powerful CD/DVD image \n"
              "format that Compresses CD/DVD data, Encrypts CD/DVD \n"
              "data, Makes password protection, Ensures the intergrality \n"
              "of data and so on. \n"
              "\n"
              "What output format do you choose for your CD/DVD: \n"
              "   ISO Image - All kind of DVD disc and Data CD with single\n"
              "               track.\n"
              "   BIN/CUE - Audio CD, Video CD, Super Video CD and all CD\n"
              "               with single session.\n"
              "   NRG image - All kind of CD(including Audio CD,Video CD,\n"
              "               Super CD etc.)\n"
              "   Universal Image Format - All kind of CD and DVD\n");
    EXPECT_EQ(f->RegLabel->Caption(), "Why to create UIF image instead of ISO and ZIP?");
    EXPECT_TRUE(f->RegLabel->IsLink());
    EXPECT_TRUE(opener.NotRun());
    f->RegLabel->Click();
    EXPECT_EQ(opener.Take(), std::string("1\n") + kUifInfoAddress + "\n");
}

TEST_F(CaptureDialogRules, TheTrackListSizesAndTheWholeDiscChoice) {
    auto* f = CreateOwnedForm<TISOSelSessionForm>(Application);
    const std::uint32_t starts[] = {0, 1000, 600}; // the third starts before the second
    for (std::uint8_t i = 0; i < 3; ++i) {
        _CDC_TOC_DESC entry = {};
        entry.TrackNumber = static_cast<std::uint8_t>(i + 1);
        // Bit 2 of the control field marks a data track, so the first and third entries (4) are
        // data and the second (0) is audio.
        entry.Control = i == 1 ? 0 : 4;
        entry.StartAddress = starts[i];
        ASSERT_TRUE(f->Toc.Add(entry));
    }
    // The last track has no successor to end it, so this address does: 1600 - 600 = 1000 sectors.
    f->LastAddress = 1600;
    f->FillTracks();
    std::vector<std::string> sizes, modes;
    for (int i = 0; i < f->TrkListView->ItemCount(); ++i) {
        sizes.push_back(f->TrkListView->Item(i)->SubItems.at(1));
        modes.push_back(f->TrkListView->Item(i)->SubItems.at(2));
    }
    // Sizes are whole megabytes of 2048-byte sectors: 1000 sectors are 2048000 bytes, about 1.95,
    // shown as 1M. The second track would end at 600, before its start at 1000, so its size stays
    // blank instead of wrapping around.
    EXPECT_EQ(sizes, (std::vector<std::string>{"1M", "", "1M"}));
    EXPECT_EQ(modes, (std::vector<std::string>{"Data Mode", "Audio Mode", "Data Mode"}));
    EXPECT_FALSE(f->OkBtn->Enabled());
    // Ticking the whole-disc box enables OK although no row is selected.
    f->ExportAllCheckBox->Click();
    ASSERT_TRUE(f->OkBtn->Enabled());
    f->OkBtn->Click();
    EXPECT_EQ(f->ChosenIndex, 2u) << "the whole disc: the last track";
    EXPECT_EQ(f->ModalResult(), mrOk);
}

} // namespace
} // namespace orvik::manager::test
