// The decompress dialog and its worker (see TOrvikDecompressForm.h).
#include "TOrvikDecompressForm.h"

#include "ToolControls.h"
#include "UifTools.h"

#include <algorithm>

namespace orvik::tools {

// Builds the decompress dialog and expands a UIF image on a worker thread. The start button needs
// only a source and an output; its click hands a worker to BeginRun, which copies both paths into
// a DecompressJob and blocks in RunDecompress. Progress calls come back through job.Context to
// show the state and to pass on the form's CancelRequest. The result code travels through the
// form's ResultCode to ThreadDone, which reports it and resets both fields for the next run.
TOrvikISODecompressForm::TOrvikISODecompressForm(TComponent* AOwner) : TOrvikToolRunForm(AOwner) {
    SetUpDialog(this, "OrvikISODecompressForm", kDecompressCaption, TPosition::DesktopCenter);

    PlaceFileChoices();
    Label1 = PlaceControl<TLabel>(this, GroupBox3, "Label1", kDecompressWarning);
    Label1->SetWordWrap(true);
    Label1->SetWidth(400);
    PlaceRunButtons("Decompress");

    DecompressOpenDialog = new TOpenDialog(this);
    DecompressOpenDialog->SetName("DecompressOpenDialog");
    DecompressOpenDialog->Title = "Choose ISO image file to compress";
    DecompressOpenDialog->DefaultExt = "UIF";
    DecompressOpenDialog->Filter = "Universal Image Format(*.uif)|*.UIF|All Files(*.*)|*.*";
    DecompressOpenDialog->Options = ofPathMustExist | ofFileMustExist;
    DstSaveDialog = new TSaveDialog(this);
    DstSaveDialog->SetName("DstSaveDialog");
    DstSaveDialog->DefaultExt = "ISO";
    DstSaveDialog->Filter = "All files(*.*)|*.*";
    DstSaveDialog->Options = ofOverwritePrompt | ofPathMustExist;

    const TNotifyEvent change = [this](TObject* sender) { SrcFileEditChange(sender); };
    SrcFileEdit->OnChange = change;
    DstFileEdit->OnChange = change;
    SpeedButton1->OnClick = [this](TObject* sender) { SpeedButton1Click(sender); };
    SpeedButton2->OnClick = [this](TObject* sender) { SpeedButton2Click(sender); };
    CompressBitBtn->OnClick = [this](TObject* sender) { CompressBitBtnClick(sender); };
    CloseBitBtn->OnClick = [this](TObject* sender) { CloseBitBtnClick(sender); };
    OnCreate = [this](TObject* sender) { FormCreate(sender); };
}

void TOrvikISODecompressForm::FormCreate(TObject*) {}

void TOrvikISODecompressForm::SrcFileEditChange(TObject*) {
    CompressBitBtn->SetEnabled(!SrcFileEdit->Text().empty() && !DstFileEdit->Text().empty());
}

void TOrvikISODecompressForm::SpeedButton1Click(TObject* Sender) {
    if (DecompressOpenDialog->Execute()) {
        SrcFileEdit->SetText(DecompressOpenDialog->FileName);
        // Suggests a name only when the output is empty: /img/disc.uif gives /img/disc.iso. The
        // extension is provisional, since RunDecompress replaces it with the one for the image's
        // kind.
        if (DstFileEdit->Text().empty())
            DstFileEdit->SetText(ReplaceExtension(DecompressOpenDialog->FileName, ".iso"));
    }
    // Also runs when the dialog was dismissed; the button state is then just worked out again from
    // unchanged fields.
    SrcFileEditChange(Sender);
}

void TOrvikISODecompressForm::SpeedButton2Click(TObject* Sender) {
    if (DstSaveDialog->Execute())
        DstFileEdit->SetText(DstSaveDialog->FileName);
    SrcFileEditChange(Sender);
}

void TOrvikISODecompressForm::CompressBitBtnClick(TObject*) {
    if (Running())
        return;
    ResultCode = 0;
    BeginRun(new TOrvikISODecompressThread(this));
}

void TOrvikISODecompressForm::ThreadDone(TObject*) {
    EndRun();
    SetCaption(kDecompressDoneCaption);
    // A cancelled run stays silent whatever its code. Success and cancel both end with the caption
    // set above, and only an error adds a box.
    if (CancelRequest.load() == 0 && ResultCode != 0)
        (void)MessageBox(this, DecompressResultText(ResultCode), "ERROR", MB_OK);
    ResultCode = 0;
    CancelRequest.store(0);
}

// ---------------------------------------------------------------------------

TOrvikISODecompressThread::TOrvikISODecompressThread(TOrvikISODecompressForm* form)
    : TOrvikToolThread(form), FForm(form) {}

namespace {

bool DecompressProgress(void* context, std::int32_t phase, std::uint64_t total,
                        std::uint64_t done) {
    return static_cast<TOrvikISODecompressThread*>(context)->Progress(phase, total, done);
}

} // namespace

void TOrvikISODecompressThread::Execute() {
    ReadFiles();
    DecompressJob job;
    job.Source = FSource;
    job.Output = FOutput;
    job.Progress = DecompressProgress;
    job.AskPassword = PasswordAnswer;
    // Must stay this thread object, because DecompressProgress casts the pointer back to this
    // class.
    job.Context = this;
    RunDecompress(job);
    FForm->ResultCode = job.Result;
}

bool TOrvikISODecompressThread::Progress(std::int32_t phase, std::uint64_t total,
                                         std::uint64_t done) {
    const int percent = WholePercent(total, done);
    // Compares the whole percent alone, so repeated calls at the same value leave the display and
    // the stored totals as they are.
    if (percent != FLastPercent) {
        FLastPercent = percent;
        FLastTotal = total;
        FLastDone = done;
        // A total below 2048 bytes is shown as 0 percent throughout: 2047 / 2048 is 0 in whole
        // numbers, while 4096 / 2048 is 2 and lets the real percent through. The comparison above
        // still uses the real one.
        ShowProgress(total, done,
                     phase == 1 ? "Decompress UIF image ... (%d%%)"
                                : "Verifying UIF image ... (%d%%)",
                     total / 2048 == 0 ? 0 : percent);
    }
    // Read on every call, also when nothing was redrawn, so a cancel does not wait for the next
    // percent.
    return FForm->CancelRequest.load() == 0;
}

} // namespace orvik::tools
