// Dialogs that run one worker thread at a time behind them.
//
// TOrvikRunForm starts the worker, which frees itself when it ends; ThreadDone, the
// dialog's completion step, then runs on the main thread. The worker polls CancelRequest,
// which only the main thread sets. The dialog outlives its worker: destroying it during a
// run cancels the run and waits for the worker and for ThreadDone.
//
// TOrvikToolRunForm adds what the compress and decompress dialogs share around a run: the
// gauge shown only while it runs, the start button, and the close button that turns into
// Cancel during the run (the caption-bar button then cancels too) and back afterwards.
#pragma once

#include "Forms.h"
#include "StdCtrls.h"
#include "Threads.h"

#include <atomic>
#include <cstdint>

namespace orvik::tools {

using namespace orvik::forms;

class TOrvikRunForm : public TForm {
public:
    using TForm::TForm;

    std::atomic<std::uint8_t> CancelRequest{0};

    [[nodiscard]] bool Running() const { return FThread != nullptr; }
    // The completion step: on the main thread, once the worker has ended (Running() is
    // false by then).
    virtual void ThreadDone(TObject* Sender) = 0;

protected:
    // Starts thread, which frees itself when it ends. Only while no run goes on.
    void StartThread(TThread* thread);
    // A run still going is cancelled and waited for.
    void BeforeDestruction() override;

private:
    TThread* FThread = nullptr;
};

class TOrvikToolRunForm : public TOrvikRunForm {
public:
    explicit TOrvikToolRunForm(TComponent* AOwner);

    // Created by the dialog among its other controls.
    TGauge* CompressGauge = nullptr;
    TBitBtn* CompressBitBtn = nullptr;
    TBitBtn* CloseBitBtn = nullptr;

    // During a run: asks the worker to stop and disables the button. Otherwise the button
    // is the Close button, whose modal result closes the dialog.
    void CloseBitBtnClick(TObject* Sender);

protected:
    // Enables or disables the dialog's inputs: off while a run goes on.
    virtual void SetInputsEnabled(bool enabled) = 0;
    // Shows the gauge, clears the cancel request, locks the inputs, turns the close
    // button into Cancel and starts thread.
    void BeginRun(TThread* thread);
    // The first part of every completion step: the dialog as it was before the run.
    void EndRun();
};

} // namespace orvik::tools
