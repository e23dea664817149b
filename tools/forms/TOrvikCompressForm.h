// The "Compress CD/DVD image ..." dialog and its worker: a source image, an output path
// and an optional password in; a UIF image out, written by the conversion engine on the
// worker while the dialog shows progress and can cancel. A protected source (a UIF image
// that holds a disc layout) is opened with the password the user types into the password
// form, asked on the main thread while the worker waits.
#pragma once

#include "Dialogs.h"
#include "TOrvikRunForm.h"

#include <cstdint>
#include <string>

namespace orvik::tools {

using namespace orvik::forms;

class TOrvikISOCompressThread;

class TOrvikISOCompressForm : public TOrvikToolRunForm {
public:
    explicit TOrvikISOCompressForm(TComponent* AOwner);

    // The source and output choices: see TOrvikToolRunForm.
    TGroupBox* GroupBox1 = nullptr;
    TCheckBox* PwdCheckBox = nullptr;
    TLabel* Label1 = nullptr;
    TEdit* PwdEdit = nullptr;
    TLabel* Label2 = nullptr;
    TEdit* CPwdEdit = nullptr;
    // CompressGauge, CompressBitBtn and CloseBitBtn: see TOrvikToolRunForm.
    TOpenDialog* CompressOpenDialog = nullptr;
    TSaveDialog* DstSaveDialog = nullptr;

    // Run field shared with the worker (the cancel request: see TOrvikRunForm).
    std::uint32_t ResultCode = 0;
    // Threads of the engine (0: all hardware threads); tests use fewer.
    unsigned EngineThreads = 0;

    void FormCreate(TObject* Sender);
    void SrcFileEditChange(TObject* Sender);
    void SpeedButton1Click(TObject* Sender);
    void SpeedButton2Click(TObject* Sender);
    void PwdCheckBoxClick(TObject* Sender);
    void CompressBitBtnClick(TObject* Sender);
    void ThreadDone(TObject* Sender) override;

protected:
    void SetInputsEnabled(bool enabled) override;
};

// Asks the password of a protected source (see TOrvikToolThread).
class TOrvikISOCompressThread : public TOrvikToolThread {
public:
    explicit TOrvikISOCompressThread(TOrvikISOCompressForm* form);

    // Progress of the engine: total and done bytes of its phase.
    bool Progress(std::int32_t phase, std::uint64_t total, std::uint64_t done);

protected:
    void Execute() override;

private:
    TOrvikISOCompressForm* FForm;
    std::string FPassword;
    bool FPasswordEnabled = false;
    std::uint64_t FLastTotal = 100;
    std::uint64_t FLastDone = 0;
    int FLastPercent = 0;
    std::int32_t FLastPhase = -1;
};

// Texts of the dialog.
inline constexpr const char* kCompressCaption = "Compress CD/DVD image ...";
inline constexpr const char* kCompressMismatchText =
    "Can not match \"Password\" and \"Confirm Password\"";
inline constexpr const char* kCompressDoneCaption = "Compressing image ... ";
inline constexpr const char* kCompressCancelledCaption = "Compressing image ...(Cancelled by user) ";
inline constexpr const char* kCompressSuccessCaption = "Compressing image ...(Success) ";

} // namespace orvik::tools
