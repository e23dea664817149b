// Dialogs that run one worker thread at a time behind them.
//
// TOrvikRunForm starts the worker, which frees itself when it ends; ThreadDone, the
// dialog's completion step, then runs on the main thread. The worker polls CancelRequest,
// which only the main thread sets. The dialog outlives its worker: destroying it during a
// run cancels the run and waits for the worker and for ThreadDone.
//
// TOrvikToolRunForm adds what the compress and decompress dialogs share: the source and
// output choices, the gauge shown only while a run goes on, the start button, and the close
// button that turns into Cancel during the run (the caption-bar button then cancels too)
// and back afterwards. TOrvikToolThread is the base of their workers.
#pragma once

#include "Forms.h"
#include "StdCtrls.h"
#include "Threads.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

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

    // Placed by PlaceFileChoices.
    TGroupBox* GroupBox2 = nullptr;
    TSpeedButton* SpeedButton1 = nullptr;
    TEdit* SrcFileEdit = nullptr;
    TGroupBox* GroupBox3 = nullptr;
    TSpeedButton* SpeedButton2 = nullptr;
    TComboBox* DstFileEdit = nullptr; // editable, no items
    // Placed by PlaceRunButtons.
    TGauge* CompressGauge = nullptr;
    TBitBtn* CompressBitBtn = nullptr;
    TBitBtn* CloseBitBtn = nullptr;

    // During a run: asks the worker to stop and disables the button. Otherwise the button
    // is the Close button, whose modal result closes the dialog.
    void CloseBitBtnClick(TObject* Sender);

protected:
    // The "Choose source file: " and "Choose output file: " boxes, each with its edit and
    // its "..." button.
    void PlaceFileChoices();
    // The hidden gauge, the start button (disabled) with its caption, and the Close button.
    void PlaceRunButtons(const char* startCaption);
    // Enables or disables the dialog's inputs (here the source and output choices): off
    // while a run goes on.
    virtual void SetInputsEnabled(bool enabled);
    // Shows the gauge, clears the cancel request, locks the inputs, turns the close
    // button into Cancel and starts thread.
    void BeginRun(TThread* thread);
    // The first part of every completion step: the dialog as it was before the run.
    void EndRun();
};

// The worker of a tool dialog: the source and output it reads from the dialog, and the
// password question asked on the main thread while the worker waits.
class TOrvikToolThread : public TThread {
public:
    explicit TOrvikToolThread(TOrvikToolRunForm* form) : FRunForm(form) {}

    // Asks for a password in the password form; none when the form is cancelled (its OK
    // needs text, so an empty answer never comes back).
    std::optional<std::string> AskPassword();
    // The same as a password callback of a run whose context is the thread.
    static std::optional<std::string> PasswordAnswer(void* context, std::uint32_t attempt);

protected:
    // Reads the source and output paths from the dialog, on the main thread.
    void ReadFiles();
    // On the main thread: the dialog's gauge at done of total bytes (in 2048-byte sectors)
    // and its caption, format with the percentage for its one %d.
    void ShowProgress(std::uint64_t total, std::uint64_t done, const char* format, int percent);

    std::string FSource;
    std::string FOutput;

private:
    TOrvikToolRunForm* FRunForm;
};

} // namespace orvik::tools
