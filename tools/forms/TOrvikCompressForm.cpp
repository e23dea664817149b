// The compress dialog and its worker (see TOrvikCompressForm.h).
#include "TOrvikCompressForm.h"

#include "ToolControls.h"
#include "UifTools.h"

namespace orvik::tools {

namespace {

// Builds the compress dialog, decides when a run may start, and carries it out on a worker thread.
// Each input change leads to SrcFileEditChange, which opens or closes the start button; the click
// compares the passwords and hands a new worker to BeginRun. The worker copies the inputs into a
// CompressJob, runs RunCompress to its end and leaves the code in the form's ResultCode, from
// which ThreadDone picks the caption or error box. CancelRequest goes the other way: the form
// holds it and the worker's Progress reads it.
constexpr const char* kOpenFilter = "CD/DVD image file(*.ISO,*.CUE,*.MDS,*.NRG,*.CCD)|*.ISO;*.CUE;"
                                    "*.MDS;*.NRG;*.CCD|All Files(*.*)|*.*";
constexpr const char* kSaveFilter = "Universal Image Format(*.uif)|*.uif|All files(*.*)|*.*";

} // namespace

TOrvikISOCompressForm::TOrvikISOCompressForm(TComponent* AOwner) : TOrvikToolRunForm(AOwner) {
    SetUpDialog(this, "OrvikISOCompressForm", kCompressCaption, TPosition::DesktopCenter);

    PlaceFileChoices();
    // Placed before the password controls because it is passed to them as their parent.
    GroupBox1 = PlaceControl<TGroupBox>(this, this, "GroupBox1", "");
    PwdCheckBox =
        PlaceControl<TCheckBox>(this, GroupBox1, "PwdCheckBox", "Enable Password Protection");
    Label1 = PlaceControl<TLabel>(this, GroupBox1, "Label1", "Password: (Max 31 characters):");
    PwdEdit = PlaceControl<TEdit>(this, GroupBox1, "PwdEdit", "", true);
    Label2 = PlaceControl<TLabel>(this, GroupBox1, "Label2", "Confirm Password: ");
    CPwdEdit = PlaceControl<TEdit>(this, GroupBox1, "CPwdEdit", "", true);
    for (TEdit* edit : {PwdEdit, CPwdEdit}) {
        // Takes its limit from the constant that RunCompress cuts the password to, so the two stay
        // in step.
        edit->SetMaxLength(static_cast<int>(kCompressPasswordMax));
        edit->SetPasswordChar('*');
        edit->SetEnabled(false);
    }
    PlaceRunButtons("Compress");

    CompressOpenDialog = new TOpenDialog(this);
    CompressOpenDialog->SetName("CompressOpenDialog");
    CompressOpenDialog->Title = "Choose ISO image file to compress";
    CompressOpenDialog->DefaultExt = "ISO";
    CompressOpenDialog->Filter = kOpenFilter;
    CompressOpenDialog->Options = ofPathMustExist | ofFileMustExist;
    DstSaveDialog = new TSaveDialog(this);
    DstSaveDialog->SetName("DstSaveDialog");
    DstSaveDialog->DefaultExt = "UIF";
    DstSaveDialog->Filter = kSaveFilter;
    DstSaveDialog->Options = ofOverwritePrompt | ofPathMustExist;

    const TNotifyEvent change = [this](TObject* sender) { SrcFileEditChange(sender); };
    SrcFileEdit->OnChange = change;
    DstFileEdit->OnChange = change;
    PwdEdit->OnChange = change;
    CPwdEdit->OnChange = change;
    SpeedButton1->OnClick = [this](TObject* sender) { SpeedButton1Click(sender); };
    SpeedButton2->OnClick = [this](TObject* sender) { SpeedButton2Click(sender); };
    PwdCheckBox->OnClick = [this](TObject* sender) { PwdCheckBoxClick(sender); };
    CompressBitBtn->OnClick = [this](TObject* sender) { CompressBitBtnClick(sender); };
    CloseBitBtn->OnClick = [this](TObject* sender) { CloseBitBtnClick(sender); };
    OnCreate = [this](TObject* sender) { FormCreate(sender); };
}

void TOrvikISOCompressForm::FormCreate(TObject* Sender) {
    PwdCheckBoxClick(Sender);
}

void TOrvikISOCompressForm::SrcFileEditChange(TObject*) {
    // With the box ticked, both fields need text, but they need not agree yet: "abc" and an empty
    // confirmation keep the button off, while "abc" and "abd" turn it on and are refused at the
    // click.
    const bool passwords =
        !PwdCheckBox->Checked() || (!PwdEdit->Text().empty() && !CPwdEdit->Text().empty());
    CompressBitBtn->SetEnabled(!SrcFileEdit->Text().empty() && !DstFileEdit->Text().empty() &&
                               passwords);
}

void TOrvikISOCompressForm::SpeedButton1Click(TObject* Sender) {
    if (CompressOpenDialog->Execute()) {
        SrcFileEdit->SetText(CompressOpenDialog->FileName);
        // Fills in an output name only when there is none, so a path already chosen survives a new
        // source. Picking /img/disc.iso suggests /img/disc.uif.
        if (DstFileEdit->Text().empty())
            DstFileEdit->SetText(ReplaceExtension(CompressOpenDialog->FileName, ".uif"));
    }
    SrcFileEditChange(Sender);
}

void TOrvikISOCompressForm::SpeedButton2Click(TObject* Sender) {
    if (DstSaveDialog->Execute())
        DstFileEdit->SetText(DstSaveDialog->FileName);
    SrcFileEditChange(Sender);
}

void TOrvikISOCompressForm::PwdCheckBoxClick(TObject* Sender) {
    const bool on = PwdCheckBox->Checked();
    // The casts give the edits and labels one common pointer type, which the braced list needs for
    // the loop to deduce it.
    for (TControl* control : {static_cast<TControl*>(PwdEdit), static_cast<TControl*>(CPwdEdit),
                              static_cast<TControl*>(Label1), static_cast<TControl*>(Label2)})
        control->SetEnabled(on);
    // Ticking or clearing the box changes whether the passwords count, so the start button has to
    // be worked out again.
    SrcFileEditChange(Sender);
}

void TOrvikISOCompressForm::SetInputsEnabled(bool enabled) {
    TOrvikToolRunForm::SetInputsEnabled(enabled);
    for (TControl* control : {static_cast<TControl*>(PwdCheckBox), static_cast<TControl*>(PwdEdit),
                              static_cast<TControl*>(CPwdEdit), static_cast<TControl*>(Label1),
                              static_cast<TControl*>(Label2)})
        control->SetEnabled(enabled);
}

void TOrvikISOCompressForm::CompressBitBtnClick(TObject*) {
    if (Running())
        return;
    // Text left in the password fields while the box is clear is not compared and cannot block a
    // run.
    if (PwdCheckBox->Checked() && PwdEdit->Text() != CPwdEdit->Text()) {
        (void)MessageBox(this, kCompressMismatchText, "Error", MB_OK);
        return;
    }
    ResultCode = 0;
    BeginRun(new TOrvikISOCompressThread(this));
}

void TOrvikISOCompressForm::ThreadDone(TObject*) {
    EndRun();
    SetCaption(kCompressDoneCaption);
    // The cancel request is looked at before the result code, so a cancelled run shows no error
    // box even when its code is nonzero. After an error the caption stays at kCompressDoneCaption.
    if (CancelRequest.load() != 0)
        SetCaption(kCompressCancelledCaption);
    else if (ResultCode != 0)
        (void)MessageBox(this, CompressResultText(ResultCode), "ERROR", MB_OK);
    else
        SetCaption(kCompressSuccessCaption);
    // Both fields are reset only after they have been read above, leaving the next run to start
    // without an old code or cancel request.
    ResultCode = 0;
    CancelRequest.store(0);
}

// ---------------------------------------------------------------------------

TOrvikISOCompressThread::TOrvikISOCompressThread(TOrvikISOCompressForm* form)
    : TOrvikToolThread(form), FForm(form) {}

namespace {

bool CompressProgress(void* context, std::int32_t phase, std::uint64_t total, std::uint64_t done) {
    // The cast relies on Execute storing its own this pointer, of exactly this type, in
    // job.Context.
    return static_cast<TOrvikISOCompressThread*>(context)->Progress(phase, total, done);
}

} // namespace

void TOrvikISOCompressThread::Execute() {
    unsigned threads = 0;
    ReadFiles();
    // The controls belong to the main thread, so they are read there. The lambda writes to the
    // local threads by reference, and that value is needed as soon as Synchronize returns.
    Synchronize([&] {
        FPasswordEnabled = FForm->PwdCheckBox->Checked();
        FPassword = FPasswordEnabled ? FForm->PwdEdit->Text() : std::string();
        threads = FForm->EngineThreads;
    });
    CompressJob job;
    job.Source = FSource;
    job.Output = FOutput;
    job.PasswordEnabled = FPasswordEnabled;
    job.Password = FPassword;
    job.Threads = threads;
    job.Progress = CompressProgress;
    job.AskPassword = PasswordAnswer;
    job.Context = this;
    RunCompress(job);
    std::fill(job.Password.begin(), job.Password.end(), '\0');
    std::fill(FPassword.begin(), FPassword.end(), '\0');
    FForm->ResultCode = job.Result;
}

bool TOrvikISOCompressThread::Progress(std::int32_t phase, std::uint64_t total,
                                       std::uint64_t done) {
    const bool sameTotal = total == FLastTotal;
    FLastTotal = total;
    FLastDone = done;
    const int percent = WholePercent(total, done);
    // Redraws only when the total, phase or whole percent changes, so calls within one percent
    // cost no update. FLastPhase starts at -1, which makes the first call show even at 0 percent,
    // and the step from phase 0 to 1 shows the new text even if the percent is equal.
    if (!sameTotal || phase != FLastPhase || percent != FLastPercent) {
        FLastPercent = percent;
        FLastPhase = phase;
        ShowProgress(total, done,
                     phase == 1 ? "Generating MD5 checksum ... (%d%%)"
                                : "Compressing image ... (%d%%)",
                     percent);
    }
    // False makes the engine stop, so a cancel takes effect at the next progress call.
    return FForm->CancelRequest.load() == 0;
}

} // namespace orvik::tools
