// The capture's progress dialog and its worker (see TISOCDRomProgressForm.h).
#include "TISOCDRomProgressForm.h"

#include "TISOMakeFromCDRomForm.h"
#include "TISOSelSessionForm.h"
#include "ToolControls.h"

#include <algorithm>

namespace orvik::capture {

using orvik::tools::PlaceControl;
using orvik::tools::SetUpDialog;

// Only builds the controls and connects the handlers; the capture begins in FormCreate, which
// reads the make-image dialog and starts a TCDReadThread. The worker copies these fields into a
// CaptureJob, runs it, and stores the outcome back here before it ends. ThreadDone then turns that
// outcome into the modal result. The worker touches the form's fields and controls inside
// Synchronize, except for CancelRequest, which it loads and stores directly.
TISOCDRomProgressForm::TISOCDRomProgressForm(TComponent* AOwner, TISOMakeFromCDRomForm* makeForm,
                                             std::vector<std::string> sourceFiles)
    : TOrvikRunForm(AOwner), MakeForm(makeForm), SourceFiles(std::move(sourceFiles)) {
    SetUpDialog(this, "ISOCDRomProgressForm", kProgressCaption, TPosition::ScreenCenter);

    Animate1 = PlaceControl<TAnimate>(this, this, "Animate1", "");
    Animate1->SetCommonAVI(TCommonAVI::CopyFile);
    ExtractProgressBar = PlaceControl<TGauge>(this, this, "ExtractProgressBar", "");
    ExtractProgressBar->SetWidth(360);
    CancelBitBtn = PlaceControl<TBitBtn>(this, this, "CancelBitBtn", "Cancel");
    CancelBitBtn->SetCancel(true);

    CancelBitBtn->OnClick = [this](TObject* sender) { CancelBitBtnClick(sender); };
    OnCloseQuery = [this](TObject* sender, bool& canClose) { FormCloseQuery(sender, canClose); };
    OnShow = [this](TObject*) { Animate1->SetActive(true); };
    OnCreate = [this](TObject* sender) { FormCreate(sender); };
}

void TISOCDRomProgressForm::FormCreate(TObject*) {
    if (MakeForm == nullptr)
        return;
    OutputPath = MakeForm->ISONameEdit->Text();
    const _CDC_CDROM_INFO* device = MakeForm->SelectedDevice();
    // With no drive selected the handle is null and the default transfer size stays in use.
    Device = device != nullptr ? device->Handle : nullptr;
    MaxTransfer = device != nullptr ? device->MaxTransfer : kCaptureDefaultTransfer;
    // A combo box without a selection gives -1, which becomes format 0.
    OutputKind = std::max(0, MakeForm->FormatComboBox->ItemIndex());
    PasswordEnabled = OutputKind == kCaptureUif && MakeForm->PwdCheckBox->Checked();
    Password = PasswordEnabled ? MakeForm->PwdEdit->Text() : std::string();
    // Started last, because the worker reads the fields set above. Mode 1 makes an image, 0
    // exports the boot image.
    StartThread(new TCDReadThread(this, MakeForm->CDImageRadioButton->Checked() ? 1 : 0));
}

void TISOCDRomProgressForm::CancelBitBtnClick(TObject*) {
    // Only a request: the worker sees it at its next poll, and the dialog stays open until
    // ThreadDone.
    CancelRequest.store(1);
    CancelBitBtn->SetEnabled(false);
}

void TISOCDRomProgressForm::FormCloseQuery(TObject*, bool& CanClose) {
    // Closing is refused while the worker runs, since it holds a pointer to this form.
    CanClose = MayClose || !Running();
}

void TISOCDRomProgressForm::ThreadDone(TObject*) {
    // Set before the modal result, so that FormCloseQuery lets the dialog close even if Running()
    // still holds.
    MayClose = true;
    Animate1->SetActive(false);
    std::fill(Password.begin(), Password.end(), '\0');
    // The codes are tested first, so a cancelled run that also left a code ends with mrCancel, not
    // kCaptureCancelledResult.
    if (CaptureCode != 0 || EngineCode != 0)
        SetModalResult(mrCancel);
    else if (Cancelled)
        SetModalResult(kCaptureCancelledResult);
    else
        SetModalResult(mrOk);
}

// ---------------------------------------------------------------------------

namespace {

// CaptureJob takes plain functions and a context pointer; this one and the next two pass the call
// on to the thread object. The casts hold because Execute sets Context to the TCDReadThread
// itself.
void ShowGaugeOf(void* context, std::uint32_t minimum, std::uint32_t maximum,
                 std::uint32_t position) {
    static_cast<TCDReadThread*>(context)->ShowGauge(minimum, maximum, position);
}

bool IsCancelledOf(void* context) {
    return static_cast<TCDReadThread*>(context)->CancelRequested();
}

bool ChooseTrackOf(void* context, const _Array<_CDC_TOC_DESC>& toc, std::uint32_t lastAddress,
                   std::uint32_t* index) {
    return static_cast<TCDReadThread*>(context)->ChooseTrack(toc, lastAddress, index);
}

} // namespace

TCDReadThread::TCDReadThread(TISOCDRomProgressForm* form, int mode) : FForm(form), FMode(mode) {}

bool TCDReadThread::CancelRequested() const {
    // Read without Synchronize, so that frequent polls do not wait for the main thread.
    return FForm->CancelRequest.load() != 0;
}

void TCDReadThread::ShowGauge(std::uint32_t minimum, std::uint32_t maximum,
                              std::uint32_t position) {
    // The range goes first, so that the position is set against the new limits.
    Synchronize([&] {
        (void)FForm->ExtractProgressBar->SetRange(minimum, maximum);
        FForm->ExtractProgressBar->SetProgress(position);
    });
}

bool TCDReadThread::ChooseTrack(const _Array<_CDC_TOC_DESC>& toc, std::uint32_t lastAddress,
                                std::uint32_t* index) {
    bool confirmed = false;
    Synchronize([&] {
        (void)MessageBox(FForm, kMultiSessionText, "Information", MB_OK);
        auto* select = CreateOwnedForm<TISOSelSessionForm>(FForm);
        // Copied in order from index 0, so the index chosen in the dialog is also an index into
        // the caller's toc.
        for (std::size_t i = 0; i < toc.Count(); ++i)
            if (!select->Toc.Add(toc[i]))
                break;
        select->LastAddress = lastAddress;
        select->FillTracks();
        confirmed = select->ShowModal() == mrOk;
        *index = select->ChosenIndex;
        // Freed only after ChosenIndex has been read. The index is stored even when the dialog was
        // dismissed, so callers must go by the return value.
        TComponent::Free(select);
    });
    // Dismissing the dialog counts as a cancel request, which CancelRequested reports from then
    // on.
    if (!confirmed)
        FForm->CancelRequest.store(1);
    return confirmed;
}

void TCDReadThread::Execute() {
    CaptureJob job;
    Synchronize([&] {
        job.Device = FForm->Device;
        job.MaxTransfer = FForm->MaxTransfer;
        job.Kind = FForm->OutputKind;
        job.Output = FForm->OutputPath;
        job.PasswordEnabled = FForm->PasswordEnabled;
        job.Password = FForm->Password;
        job.SourceFiles = FForm->SourceFiles;
    });
    job.BootImage = FMode == 0;
    job.ChooseTrack = ChooseTrackOf;
    job.IsCancelled = IsCancelledOf;
    job.ShowGauge = ShowGaugeOf;
    job.Context = this;
    RunCapture(job);
    // Overwrites the job's own copy of the password; the form's copy is overwritten in ThreadDone.
    std::fill(job.Password.begin(), job.Password.end(), '\0');
    // The outcome must be in the form before the thread ends, because ThreadDone chooses the modal
    // result from it.
    Synchronize([&] {
        FForm->CaptureCode = job.CaptureCode;
        FForm->EngineCode = job.EngineCode;
        FForm->Cancelled = job.Cancelled;
        FForm->UnreadableCount = job.UnreadableCount;
        FForm->Written = job.Written;
    });
}

} // namespace orvik::capture
