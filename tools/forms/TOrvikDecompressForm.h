// The "Decompress UIF Image ..." dialog and its worker: a UIF image is verified, opened
// (asking for its password when it is protected) and expanded into the image it was made
// from, with the descriptor files of its kind, while the dialog shows progress and can
// cancel.
#pragma once

#include "Dialogs.h"
#include "Forms.h"
#include "Threads.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace orvik::tools {

using namespace orvik::forms;

class TOrvikISODecompressThread;

class TOrvikISODecompressForm : public TForm {
public:
    explicit TOrvikISODecompressForm(TComponent* AOwner);

    TGroupBox* GroupBox2 = nullptr;
    TSpeedButton* SpeedButton1 = nullptr;
    TEdit* SrcFileEdit = nullptr;
    TGroupBox* GroupBox3 = nullptr;
    TSpeedButton* SpeedButton2 = nullptr;
    TComboBox* DstFileEdit = nullptr; // editable, no items
    TLabel* Label1 = nullptr;
    TGauge* CompressGauge = nullptr;
    TBitBtn* CompressBitBtn = nullptr;
    TBitBtn* CloseBitBtn = nullptr;
    TOpenDialog* DecompressOpenDialog = nullptr;
    TSaveDialog* DstSaveDialog = nullptr;

    // Run fields shared with the worker.
    std::int32_t ResultCode = 0;
    std::atomic<std::uint8_t> CancelRequest{0};

    void FormCreate(TObject* Sender);
    void SrcFileEditChange(TObject* Sender);
    void SpeedButton1Click(TObject* Sender);
    void SpeedButton2Click(TObject* Sender);
    void CompressBitBtnClick(TObject* Sender);
    void CloseBitBtnClick(TObject* Sender);
    // Runs on the main thread when the worker has ended.
    void ThreadDone(TObject* Sender);

    [[nodiscard]] bool Running() const { return FThread != nullptr; }

protected:
    // The dialog outlives its worker: a run still going is cancelled and waited for.
    void BeforeDestruction() override;

private:
    void SetInputsEnabled(bool enabled);
    TOrvikISODecompressThread* FThread = nullptr;
};

class TOrvikISODecompressThread : public TThread {
public:
    explicit TOrvikISODecompressThread(TOrvikISODecompressForm* form);

    bool Progress(std::int32_t phase, std::uint64_t total, std::uint64_t done);
    // The image's password question, asked on the main thread; empty to give up.
    std::string AskPassword();

protected:
    void Execute() override;

private:
    TOrvikISODecompressForm* FForm;
    std::string FSource;
    std::string FOutput;
    std::uint64_t FLastTotal = 0;
    std::uint64_t FLastDone = 0;
    int FLastPercent = 0;
};

inline constexpr const char* kDecompressCaption = "Decompress UIF Image ...";
inline constexpr const char* kDecompressDoneCaption = "Decompressing UIF image ... ";
inline constexpr const char* kDecompressWarning =
    "Warning: Please ignore the file extension, OrvikDisc will automatically append the "
    "extension to the output filename.";

} // namespace orvik::tools
