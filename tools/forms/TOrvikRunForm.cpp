// Dialogs with a worker thread (see TOrvikRunForm.h).
#include "TOrvikRunForm.h"

#include "TOrvikInputPwdForm.h"
#include "ToolControls.h"

#include <chrono>
#include <cstdio>

namespace orvik::tools {

// Runs a worker behind a dialog and keeps the two in step. BeginRun sets the dialog's controls,
// then StartThread hooks the end of the thread and starts it. The worker methods here reach the
// dialog through Synchronize, to read the paths, ask for a password or move the gauge, while a
// cancel travels the other way through the atomic CancelRequest. When the worker ends, FThread is
// cleared and ThreadDone runs; EndRun puts the controls back.
void TOrvikRunForm::StartThread(TThread* thread) {
    FThread = thread;
    FThread->FreeOnTerminate = true;
    FThread->OnTerminate = [this](TObject* sender) {
        // The thread frees itself, so the pointer is dropped first: ThreadDone then sees no run
        // and could start another.
        FThread = nullptr;
        ThreadDone(sender);
    };
    (void)FThread->Start();
}

void TOrvikRunForm::BeforeDestruction() {
    if (Running()) {
        CancelRequest.store(1);
        while (Running()) {
            // Synchronize calls and the termination handler need this thread, so the queue is
            // served while waiting; blocking here outright would leave a worker inside
            // Synchronize, and this loop with it, stuck for good.
            Application->RunQueued();
            if (Running())
                Application->WaitForWork(std::chrono::milliseconds(20));
        }
    }
    TForm::BeforeDestruction();
}

// ---------------------------------------------------------------------------

TOrvikToolRunForm::TOrvikToolRunForm(TComponent* AOwner) : TOrvikRunForm(AOwner) {
    OnCloseQuery = [this](TObject*, bool& canClose) {
        // The caption-bar button during a run cancels it; the dialog stays for its end.
        if (!Running())
            return;
        CloseBitBtnClick(CloseBitBtn);
        canClose = false;
    };
}

void TOrvikToolRunForm::PlaceFileChoices() {
    GroupBox2 = PlaceControl<TGroupBox>(this, this, "GroupBox2", "Choose source file: ");
    SrcFileEdit = PlaceControl<TEdit>(this, GroupBox2, "SrcFileEdit", "");
    SrcFileEdit->SetWidth(360);
    SpeedButton1 = PlaceControl<TSpeedButton>(this, GroupBox2, "SpeedButton1", "...", true);
    GroupBox3 = PlaceControl<TGroupBox>(this, this, "GroupBox3", "Choose output file: ");
    DstFileEdit = PlaceControl<TComboBox>(this, GroupBox3, "DstFileEdit", "");
    DstFileEdit->SetStyle(TComboBoxStyle::DropDown);
    DstFileEdit->SetWidth(360);
    SpeedButton2 = PlaceControl<TSpeedButton>(this, GroupBox3, "SpeedButton2", "...", true);
}

void TOrvikToolRunForm::PlaceRunButtons(const char* startCaption) {
    CompressGauge = PlaceControl<TGauge>(this, this, "CompressGauge", "");
    CompressGauge->SetVisible(false);
    CompressBitBtn = PlaceControl<TBitBtn>(this, this, "CompressBitBtn", startCaption);
    CompressBitBtn->SetEnabled(false);
    CloseBitBtn = PlaceControl<TBitBtn>(this, this, "CloseBitBtn", "", true);
    CloseBitBtn->SetKind(TBitBtnKind::Close);
}

void TOrvikToolRunForm::SetInputsEnabled(bool enabled) {
    for (TControl* control :
         {static_cast<TControl*>(GroupBox2), static_cast<TControl*>(GroupBox3),
          static_cast<TControl*>(SpeedButton1), static_cast<TControl*>(SrcFileEdit),
          static_cast<TControl*>(SpeedButton2), static_cast<TControl*>(DstFileEdit)})
        control->SetEnabled(enabled);
}

void TOrvikToolRunForm::CloseBitBtnClick(TObject*) {
    // The gauge's visibility stands for a run in progress: BeginRun shows it and EndRun hides it.
    if (!CompressGauge->Visible())
        return; // the Close button: its modal result closes the dialog
    // The click on a Cancel button has already set a modal result, which would close the dialog
    // while the worker still runs.
    SetModalResult(mrNone);
    CancelRequest.store(1);
    CloseBitBtn->SetEnabled(false);
}

void TOrvikToolRunForm::BeginRun(TThread* thread) {
    CompressGauge->SetVisible(true);
    // Cleared before the thread starts, or a cancel left from the last run would stop this one.
    CancelRequest.store(0);
    CompressBitBtn->SetEnabled(false);
    CloseBitBtn->SetKind(TBitBtnKind::Cancel);
    SetInputsEnabled(false);
    StartThread(thread);
}

void TOrvikToolRunForm::EndRun() {
    CompressGauge->SetVisible(false);
    CompressBitBtn->SetEnabled(true);
    CloseBitBtn->SetEnabled(true);
    CloseBitBtn->SetKind(TBitBtnKind::Close);
    SetInputsEnabled(true);
}

// ---------------------------------------------------------------------------

std::optional<std::string> TOrvikToolThread::AskPassword() {
    std::string password;
    // Synchronize returns only after the lambda has run, so the local can be captured by
    // reference; the qualified name keeps this member from calling itself.
    Synchronize([&] { password = orvik::tools::AskPassword(FRunForm); });
    if (password.empty())
        return std::nullopt;
    return password;
}

std::optional<std::string> TOrvikToolThread::PasswordAnswer(void* context, std::uint32_t) {
    return static_cast<TOrvikToolThread*>(context)->AskPassword();
}

void TOrvikToolThread::ReadFiles() {
    Synchronize([&] {
        FSource = FRunForm->SrcFileEdit->Text();
        FOutput = FRunForm->DstFileEdit->Text();
    });
}

void TOrvikToolThread::ShowProgress(std::uint64_t total, std::uint64_t done, const char* format,
                                    int percent) {
    Synchronize([&] {
        (void)FRunForm->CompressGauge->SetRange(0, static_cast<int64_t>(total / 2048));
        // For 1,048,576 bytes in total the range is 0 to 512; 5,000 bytes done give 2, the part
        // sector being dropped.
        FRunForm->CompressGauge->SetProgress(static_cast<int64_t>(done / 2048));
        char caption[64];
        std::snprintf(caption, sizeof(caption), format, percent);
        FRunForm->SetCaption(caption);
    });
}

} // namespace orvik::tools
