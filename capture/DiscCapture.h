// The disc capture without any form: reads the disc in a CD/DVD drive into an ISO image, a
// BIN image with its CUE sheet or an NRG image, or exports its El Torito boot image. The
// progress dialog's worker thread and orvikctl run the same steps and differ only in how
// they show progress, ask for the track of a multi-session disc and report the outcome.
//
// Unreadable sectors: a read step that fails is tried again sector by sector, each sector
// up to kCaptureReadAttempts times; a sector that stays unreadable is written as zeros,
// the run goes on so that everything readable is saved, and the run ends with
// kCaptureReadSector listing the unreadable ranges. Sectors that no track covers (before
// the first track, between the sessions) are written as zeros without being read.
//
// A cancelled run stops after its current step and is never a success: Cancelled is set;
// what was written stays on disk.
#pragma once

#include "Array.h"
#include "Cdc.h"
#include "CdcCommands.h"

#include <cstdint>
#include <string>
#include <vector>

// Capture codes: what the manager reports when the capture does not succeed.
inline constexpr std::uint32_t kCaptureOk = 0;
inline constexpr std::uint32_t kCaptureNotReady = 1;   // no disc, or the drive is not ready
inline constexpr std::uint32_t kCaptureTrackInfo = 2;  // TOC, capacity, volume or choice
inline constexpr std::uint32_t kCaptureAudio = 3;      // the track to read is not data
inline constexpr std::uint32_t kCaptureReadSector = 4; // sectors stayed unreadable
inline constexpr std::uint32_t kCaptureCreate = 5;     // an output cannot be created
inline constexpr std::uint32_t kCaptureNoBoot = 6;     // no boot record
inline constexpr std::uint32_t kCaptureBadBoot = 7;    // boot record or catalog not valid
// An output that is the image the drive reads from (or cannot be written): refused or
// stopped. Reported with the generic text.
inline constexpr std::uint32_t kCaptureSameFile = 8;
inline constexpr std::uint32_t kCaptureWrite = 9;

// Output kinds: the index of the make-image dialog's format list.
inline constexpr std::int32_t kCaptureIso = 0;
inline constexpr std::int32_t kCaptureBin = 1;
inline constexpr std::int32_t kCaptureNrg = 2;
inline constexpr std::int32_t kCaptureUif = 3;

// Attempts per sector after a failed read step.
inline constexpr unsigned kCaptureReadAttempts = 3;
// Bytes per read command when no device tells its own.
inline constexpr std::uint32_t kCaptureDefaultTransfer = 23520;
// Volume descriptors the session view copies at most.
inline constexpr std::uint32_t kCaptureSessionViewSectors = 16;

// The text the manager shows for a capture that did not succeed: the engine code (UIF
// output) decides when it is not 0, else the capture code.
[[nodiscard]] const char* CaptureResultText(std::uint32_t captureCode, std::int32_t engineCode);
// The CUE sheet's path for a BIN output: the extension of the file name (after the last
// '/') replaced by ".cue", or ".cue" appended when the name has none.
[[nodiscard]] std::string CaptureCuePath(const std::string& binPath);
// The file name of a path: the part after the last '/'.
[[nodiscard]] std::string CaptureFileName(const std::string& path);

// The progress gauge of a capture: what it shows changes only when the whole percentage
// (or the range) changes, so that a worker marshals few calls to the main thread.
class CaptureGauge {
public:
    using Show = void (*)(void* context, std::uint32_t minimum, std::uint32_t maximum,
                          std::uint32_t position);
    CaptureGauge(Show show, void* context) : show_(show), context_(context) {}

    void SetRange(std::uint32_t minimum, std::uint32_t maximum);
    void SetPosition(std::uint32_t position);
    void SetRangeAndPosition(std::uint32_t maximum, std::uint32_t minimum, std::uint32_t position);

    [[nodiscard]] std::uint32_t Position() const { return position_; }
    [[nodiscard]] std::uint32_t Maximum() const { return maximum_; }

private:
    [[nodiscard]] std::uint32_t Percent(std::uint32_t position) const;
    void Update();

    Show show_;
    void* context_;
    std::uint32_t shown_ = 0; // last shown percentage
    std::uint32_t maximum_ = 100;
    std::uint32_t minimum_ = 0;
    std::uint32_t position_ = 0;
};

// A run of sectors that stayed unreadable.
struct CaptureRange {
    std::uint32_t First = 0;
    std::uint32_t Count = 0;
};

struct CaptureJob {
    _CDC_HANDLE1* Device = nullptr;
    std::uint32_t MaxTransfer = kCaptureDefaultTransfer;
    std::int32_t Kind = kCaptureIso; // -1 counts as kCaptureIso
    bool BootImage = false;          // export the boot image instead of making an image
    std::string Output;
    bool PasswordEnabled = false; // UIF output only
    std::string Password;
    // The files the drive reads its disc from (an image mounted in a virtual drive): an
    // output that is one of them is refused before anything is created.
    std::vector<std::string> SourceFiles;

    // ISO output of a disc with two or more tracks: the index into toc of the track whose
    // file system the image shows; false when the user declines (the run is cancelled).
    // Null: the last data track.
    bool (*ChooseTrack)(void* context, const _Array<_CDC_TOC_DESC>& toc,
                        std::uint32_t lastAddress, std::uint32_t* index) = nullptr;
    // Asked before every read step; true stops the run.
    bool (*IsCancelled)(void* context) = nullptr;
    // Gauge updates.
    CaptureGauge::Show ShowGauge = nullptr;
    void* Context = nullptr;

    // Outcome.
    std::uint32_t CaptureCode = kCaptureOk;
    std::int32_t EngineCode = 0;
    bool Cancelled = false;
    std::string Reason;                   // why the disc's layout was refused (code 2)
    std::vector<CaptureRange> Unreadable; // ascending
    std::uint64_t UnreadableCount = 0;
    std::vector<std::string> Written; // the files created, in order
    std::uint64_t SectorsRead = 0;    // sectors read from the disc
};

// Runs one capture to its end, failure or cancellation.
void RunCapture(CaptureJob& job);

// Sectors of a failed read step, read again one by one: addresses whose sectors could not
// be had are merged into ranges. Exposed for the capture outputs that read by themselves.
void CaptureNoteUnreadable(CaptureJob& job, std::uint32_t address);
