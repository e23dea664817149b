// "Import ISO from CDROM ....": the capture's progress dialog and its worker. The worker
// reads the make-image dialog's choices once, runs the capture, shows its gauge through
// calls marshalled to the main thread, asks for the track of a multi-session disc there,
// and polls the cancel request before every read. The dialog closes itself when the worker
// has ended: OK after a success, Cancel with a capture or engine code, Abort after a
// cancelled run (which is never reported as a success).
#pragma once

#include "CaptureDisc.h"
#include "TOrvikRunForm.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::capture {

using namespace orvik::forms;

class TISOMakeFromCDRomForm;
class TCDReadThread;

class TISOCDRomProgressForm : public orvik::tools::TOrvikRunForm {
public:
    // sourceFiles: the image files the chosen drive reads from, which the capture must not
    // overwrite. Without a make-image dialog nothing is captured (the dialog stays idle).
    TISOCDRomProgressForm(TComponent* AOwner, TISOMakeFromCDRomForm* makeForm,
                          std::vector<std::string> sourceFiles = {});

    TGauge* ExtractProgressBar = nullptr;
    TAnimate* Animate1 = nullptr;
    TBitBtn* CancelBitBtn = nullptr;

    // Run fields.
    TISOMakeFromCDRomForm* MakeForm = nullptr;
    _CDC_HANDLE1* Device = nullptr;
    std::uint32_t CaptureCode = 0;
    std::int32_t EngineCode = 0;
    std::uint32_t MaxTransfer = kCaptureDefaultTransfer;
    std::int32_t OutputKind = kCaptureIso;
    // The cancel request: see TOrvikRunForm.
    bool MayClose = false;
    std::string OutputPath;
    std::string Password;
    bool PasswordEnabled = false;
    std::vector<std::string> SourceFiles;
    // The outcome beyond the codes: the run was cancelled, the sectors that stayed
    // unreadable, the files written.
    bool Cancelled = false;
    std::uint64_t UnreadableCount = 0;
    std::vector<std::string> Written;

    void FormCreate(TObject* Sender);
    void CancelBitBtnClick(TObject* Sender);
    void FormCloseQuery(TObject* Sender, bool& CanClose);
    void ThreadDone(TObject* Sender) override;
};

class TCDReadThread : public TThread {
public:
    // mode: 1 make an image, 0 export the boot image.
    TCDReadThread(TISOCDRomProgressForm* form, int mode);

    // The gauge state, shown on the main thread.
    void ShowGauge(std::uint32_t minimum, std::uint32_t maximum, std::uint32_t position);
    // On the main thread: the question and the track-selection dialog.
    bool ChooseTrack(const _Array<_CDC_TOC_DESC>& toc, std::uint32_t lastAddress,
                     std::uint32_t* index);
    [[nodiscard]] bool CancelRequested() const;

protected:
    void Execute() override;

private:
    TISOCDRomProgressForm* FForm;
    int FMode;
};

inline constexpr const char* kProgressCaption = "Import ISO from CDROM ....";
inline constexpr const char* kMultiSessionText =
    "This is a multi-session disc, please select tract you want to export!";
inline constexpr const char* kCaptureSuccessText = "Successfully made CD/DVD iamge.";
// Modal result of a run the user cancelled.
inline constexpr TModalResult kCaptureCancelledResult = mrAbort;

} // namespace orvik::capture
