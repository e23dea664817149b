// Dialogs with a worker thread (see TOrvikRunForm.h).
#include "TOrvikRunForm.h"

#include <chrono>

namespace orvik::tools {

void TOrvikRunForm::StartThread(TThread* thread) {
    FThread = thread;
    FThread->FreeOnTerminate = true;
    FThread->OnTerminate = [this](TObject* sender) {
        FThread = nullptr;
        ThreadDone(sender);
    };
    (void)FThread->Start();
}

void TOrvikRunForm::BeforeDestruction() {
    if (Running()) {
        CancelRequest.store(1);
        while (Running()) {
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

void TOrvikToolRunForm::CloseBitBtnClick(TObject*) {
    if (!CompressGauge->Visible())
        return; // the Close button: its modal result closes the dialog
    SetModalResult(mrNone);
    CancelRequest.store(1);
    CloseBitBtn->SetEnabled(false);
}

void TOrvikToolRunForm::BeginRun(TThread* thread) {
    CompressGauge->SetVisible(true);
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

} // namespace orvik::tools
