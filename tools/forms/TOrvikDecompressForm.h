// The "Decompress UIF Image ..." dialog and its worker: a UIF image is verified, opened
// (asking for its password when it is protected) and expanded into the image it was made
// from, with the descriptor files of its kind, while the dialog shows progress and can
// cancel.
#pragma once

#include "Dialogs.h"
#include "TOrvikRunForm.h"

#include <cstdint>
#include <string>

namespace orvik::tools {

using namespace orvik::forms;

class TOrvikISODecompressThread;

class TOrvikISODecompressForm : public TOrvikToolRunForm {
public:
    explicit TOrvikISODecompressForm(TComponent* AOwner);

    // The source and output choices: see TOrvikToolRunForm.
    TLabel* Label1 = nullptr;
    // CompressGauge, CompressBitBtn and CloseBitBtn: see TOrvikToolRunForm.
    TOpenDialog* DecompressOpenDialog = nullptr;
    TSaveDialog* DstSaveDialog = nullptr;

    // Run field shared with the worker (the cancel request: see TOrvikRunForm).
    std::int32_t ResultCode = 0;

    void FormCreate(TObject* Sender);
    void SrcFileEditChange(TObject* Sender);
    void SpeedButton1Click(TObject* Sender);
    void SpeedButton2Click(TObject* Sender);
    void CompressBitBtnClick(TObject* Sender);
    void ThreadDone(TObject* Sender) override;
};

// Asks the image's password when it is protected (see TOrvikToolThread).
class TOrvikISODecompressThread : public TOrvikToolThread {
public:
    explicit TOrvikISODecompressThread(TOrvikISODecompressForm* form);

    bool Progress(std::int32_t phase, std::uint64_t total, std::uint64_t done);

protected:
    void Execute() override;

private:
    TOrvikISODecompressForm* FForm;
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
