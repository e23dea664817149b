// orvikctl capture: reads the disc in a CD/DVD drive into an image file, as the tray's
// "Make CD/DVD Image ..." does, with a progress line and Ctrl-C.
#include "Cli.h"
#include "Progress.h"

#include "Cdc.h"
#include "DiscCapture.h"
#include "UifConvert.h"
#include "user/User.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace orvik::cli {

namespace {

// Shared through job.Context by the callbacks below and read again by Outcome, so it must outlive
// the RunCapture(job) call. ChooseTrack reports a missing session here, because its own result can
// only carry an index.
struct CaptureState {
    ProgressBar bar;
    std::uint32_t sectorSize = 2048;
    std::uint32_t session = 0; // 0: none chosen
    bool noSuchSession = false;
    _CDC_HANDLE1* device = nullptr;
};

void ShowGauge(void* context, std::uint32_t, std::uint32_t maximum, std::uint32_t position) {
    auto* state = static_cast<CaptureState*>(context);
    const std::string detail =
        std::to_string(position) + "/" + std::to_string(maximum) + " sectors";
    // Sectors become bytes in 64 bits, since a DVD passes the 32-bit range: 2,000,000 sectors of
    // 2352 bytes are 4,704,000,000 bytes.
    state->bar.Show("reading", std::uint64_t{maximum} * state->sectorSize,
                    std::uint64_t{position} * state->sectorSize, detail);
}

bool IsCancelled(void*) {
    return Interrupted();
}

// --session N: the first track of session N (from the full table of contents); without
// it the last data track, the whole disc with the last session's file system.
bool ChooseTrack(void* context, const _Array<_CDC_TOC_DESC>& toc, std::uint32_t,
                 std::uint32_t* index) {
    auto* state = static_cast<CaptureState*>(context);
    if (state->session == 0) {
        // Walks backwards, so the first hit is the last data track; bit 4 of Control marks data.
        // The decrement sits in the condition because i is unsigned and could not go below 0. A
        // disc with audio tracks only falls through to its last track.
        for (std::size_t i = toc.Count(); i-- > 0;)
            if (toc[i].Control & 4) {
                *index = static_cast<std::uint32_t>(i);
                return true;
            }
        *index = static_cast<std::uint32_t>(toc.Count() - 1);
        return true;
    }
    // The plain table of contents in toc is not searched by session here; the full one is read
    // from the drive to find which track number opens the chosen session.
    _bufferPtr<unsigned char> full = cdcReadFullToc(state->device, 1);
    // The first two bytes are a big-endian length that does not count itself, hence the + 2. A
    // length of 00 2E gives 46 + 2 = 48. The smaller of this and the buffer size is used, so a
    // reply cut short is not read past its end; fewer than 4 bytes give 0 and the loop does not
    // run.
    const std::size_t end =
        full.Size() >= 4 ? std::min<std::size_t>(full.Size(), (full[0] << 8 | full[1]) + 2) : 0;
    // Descriptors of 11 bytes follow the 4-byte header; with end 48 they start at 4, 15, 26 and
    // 37.
    for (std::size_t at = 4; at + 11 <= end; at += 11) {
        // Byte 0 is the session and byte 3 the point. The entry with point A0 carries the
        // session's first track number in byte 8, which is then looked up in toc to turn it into
        // an index.
        if (full[at] != state->session || full[at + 3] != 0xA0)
            continue;
        for (std::size_t i = 0; i < toc.Count(); ++i)
            if (toc[i].TrackNumber == full[at + 8]) {
                *index = static_cast<std::uint32_t>(i);
                return true;
            }
    }
    // Lets Outcome name the missing session instead of giving the general text for an unusable
    // table of contents.
    state->noSuchSession = true;
    *index = static_cast<std::uint32_t>(toc.Count()); // refused by the capture
    return true;
}

// The image files behind a virtual drive, so that an output never replaces them.
std::vector<std::string> SourceFiles(const std::string& devicePath) {
    std::vector<std::string> files;
    // Virtual drives have a path of a letter and a colon. For a path such as /dev/sr0 the list
    // stays empty, and the drive states are not queried.
    if (devicePath.size() != 2 || devicePath[1] != ':')
        return files;
    for (const DriveState& drive : ReadDriveStates())
        if (drive.letter == devicePath[0] && drive.hasImage)
            files.push_back(drive.image);
    return files;
}

// Turns the finished job into messages and an exit code. The written files go to stdout first,
// whatever the result, because the later messages refer to "the files above".
int Outcome(const CaptureJob& job, const CaptureState& state) {
    for (const std::string& path : job.Written)
        std::printf("%s\n", path.c_str());
    // Comes before the capture code is looked at, so a cancelled run answers 130 whatever code the
    // job holds.
    if (job.Cancelled)
        return Fail(kExitCancelled, job.Written.empty()
                                        ? "cancelled; nothing was written"
                                        : "cancelled; the files above are incomplete");
    if (!job.Unreadable.empty())
        std::fprintf(stderr, "orvikctl: %llu sectors could not be read (written as zeros): %s\n",
                     static_cast<unsigned long long>(job.UnreadableCount),
                     SectorRangesText(job.Unreadable).c_str());
    const std::string text = CaptureResultText(job.CaptureCode, job.EngineCode);
    switch (job.CaptureCode) {
    case kCaptureOk:
        // The capture itself may have succeeded while the engine reports an error; that still
        // counts as a failure.
        if (job.EngineCode != 0)
            return Fail(kExitFailure, text);
        return kExitOk;
    case kCaptureNotReady:
        return Fail(kExitCaptureNotReady, text + ": the drive holds no disc or is not ready");
    case kCaptureTrackInfo:
        if (state.noSuchSession)
            return Fail(kExitCaptureTrackInfo,
                        "the disc has no session " + std::to_string(state.session));
        return Fail(kExitCaptureTrackInfo, job.Reason.empty() ? text : text + ": " + job.Reason);
    case kCaptureAudio:
        return Fail(kExitCaptureAudio, text + ": the track to read is not a data track");
    case kCaptureReadSector:
        return Fail(kExitCaptureUnreadable, text);
    case kCaptureCreate:
        return Fail(kExitWrite, text + " '" + job.Output + "': " + std::strerror(errno));
    case kCaptureNoBoot:
    case kCaptureBadBoot:
        return Fail(kExitCaptureBoot, text);
    case kCaptureSameFile:
        return Fail(kExitSameFile, "'" + job.Output +
                                       "' is the image the drive reads from; choose another "
                                       "output (-o)");
    case kCaptureWrite:
        return Fail(kExitWrite, "writing failed (disk full or I/O error); the files above are "
                                "incomplete");
    default:
        return Fail(kExitFailure, text);
    }
}

} // namespace

std::string SectorRangesText(const std::vector<CaptureRange>& ranges) {
    std::string text;
    std::size_t shown = 0;
    for (const CaptureRange& r : ranges) {
        // The count is raised before the test, so exactly 20 ranges print without an ellipsis and
        // the 21st is replaced by it.
        if (++shown > 20) {
            text += ", ...";
            break;
        }
        text += shown == 1 ? "" : ", ";
        text += std::to_string(r.First);
        // The last sector is included: First 100 with Count 5 gives "100-104".
        if (r.Count > 1)
            text += "-" + std::to_string(r.First + r.Count - 1);
    }
    return text;
}

// Arguments and password are checked before cdcStartup, so those early returns have nothing to
// shut down. After it, each way out calls cdcShutdown.
int RunCapture(const Args& args) {
    if (args.words.size() != 1)
        return Usage("capture", "wants one drive (see 'orvikctl devices')");
    if (args.output == nullptr)
        return Usage("capture", "wants the output file (-o OUT)");
    CaptureJob job;
    job.Output = args.output;
    job.BootImage = args.boot;
    const std::string format = args.format != nullptr ? args.format : "iso";
    static const struct {
        const char* name;
        std::int32_t kind;
        std::uint32_t sectorSize;
    } kFormats[] = {{"iso", kCaptureIso, 2048},
                    {"bin", kCaptureBin, 2352},
                    {"nrg", kCaptureNrg, 2352},
                    {"uif", kCaptureUif, 2048}};
    bool known = false;
    CaptureState state;
    for (const auto& f : kFormats)
        if (format == f.name) {
            job.Kind = f.kind;
            state.sectorSize = f.sectorSize;
            known = true;
        }
    if (!known)
        return Usage("capture", "--format is iso, bin, nrg or uif");
    // With --format refused here, a --boot run keeps the default kind, ISO.
    if (args.boot && args.format != nullptr)
        return Usage("capture", "--boot exports the boot image and takes no --format");
    if (args.boot)
        state.sectorSize = 2048;
    if (args.session != nullptr) {
        std::uint64_t value = 0;
        // ParseUnsigned accepts 0, which is excluded separately because 0 in CaptureState means
        // that no session was chosen.
        if (!ParseUnsigned(args.session, 99, &value) || value == 0)
            return Usage("capture", "--session is a number from 1 to 99");
        if (job.Kind != kCaptureIso || args.boot)
            return Usage("capture", "--session chooses the session of an ISO image");
        state.session = static_cast<std::uint32_t>(value);
    }
    if (CountPasswordOptions(args) > 1)
        return Usage("capture", "give the password one way only");
    if (CountPasswordOptions(args) == 1) {
        if (job.Kind != kCaptureUif || args.boot)
            return Usage("capture", "a password protects UIF output only");
        if (int code = TakePassword(args, true, &job.Password); code != kExitOk)
            return code;
        // One byte of kUifPasswordSize is kept back, so the longest password is one shorter than
        // that size.
        if (job.Password.size() > kUifPasswordSize - 1)
            return Fail(kExitUsage, "a UIF password has at most 31 characters");
        job.PasswordEnabled = true;
    }

    const std::string wanted = cdcDevicePathOf(args.words[0]);
    // Only a virtual drive, named by a letter and a colon, needs the service; a drive of this
    // computer is captured without it. SourceFiles below also relies on the control device opened
    // here.
    if (wanted.size() == 2 && OpenControl() != kExitOk)
        return kExitNotRunning;
    cdcStartup();
    _Array<_CDC_CDROM_INFO> list;
    if (!cdcCopyDeviceList(list)) {
        cdcShutdown();
        return Fail(kExitFailure, "out of memory while listing the drives");
    }
    // The handle comes from the device list, matched by path. If none matches, job.Device stays
    // null, which the next test reports as an unknown drive.
    for (std::size_t i = 0; i < list.Count(); ++i)
        if (cdcDevicePath(list[i].Handle) == wanted) {
            job.Device = list[i].Handle;
            job.MaxTransfer = list[i].MaxTransfer;
        }
    if (job.Device == nullptr) {
        cdcShutdown();
        return Fail(kExitFailure, "no CD/DVD drive '" + wanted + "' (see 'orvikctl devices')");
    }
    job.SourceFiles = SourceFiles(wanted);
    // ChooseTrack reads the full table of contents through this handle, so it must be set before
    // the capture starts.
    state.device = job.Device;
    job.ChooseTrack = ChooseTrack;
    job.IsCancelled = IsCancelled;
    job.ShowGauge = ShowGauge;
    job.Context = &state;
    InstallSignals();
    RunCapture(job);
    // The password is overwritten once the capture has returned, since nothing after this point
    // needs it.
    std::fill(job.Password.begin(), job.Password.end(), '\0');
    // The progress line is ended before Outcome prints its file names and messages.
    state.bar.Finish();
    cdcShutdown();
    return Outcome(job, state);
}

// The exit statuses listed in this text repeat the kExit constants of Cli.h and the mapping in
// Outcome; a change to either needs the same change here.
const char kCaptureUsage[] =
    "Usage: orvikctl capture DRIVE -o OUT [--format iso|bin|nrg|uif] [--session N]\n"
    "                        [--password | --password-file FILE | --password-stdin]\n"
    "       orvikctl capture DRIVE -o OUT --boot\n"
    "\n"
    "Reads the disc in DRIVE into an image file, as the tray's \"Make CD/DVD Image ...\"\n"
    "does. DRIVE is a drive as 'orvikctl devices' lists it: a virtual drive by its\n"
    "letter (E:) or a drive of this computer (/dev/sr0). The files written are printed.\n"
    "  --format iso  the data track's 2048-byte sectors up to the end of its volume\n"
    "                (the default)\n"
    "  --format bin  every sector of the disc as 2352 raw bytes, with a CUE sheet\n"
    "                (OUT with the extension .cue) beside it\n"
    "  --format nrg  every session and track of the disc as an NRG image\n"
    "  --format uif  a compressed UIF image: a disc of one data track as its data, any\n"
    "                other disc as an NRG image inside; a password enciphers it\n"
    "  --session N   ISO of a multi-session disc: the image shows session N's file\n"
    "                system; without it, the last data track's\n"
    "  --boot        export the disc's El Torito boot image instead\n"
    "A sector the drive cannot read is tried again; one that stays unreadable is\n"
    "written as zeros, the capture goes on, and at the end the unreadable ranges are\n"
    "listed (exit status 14). An OUT that is the image mounted in DRIVE is refused.\n"
    "Progress is shown on stderr when it is a terminal; Ctrl-C cancels (exit status\n"
    "130) and leaves what was written.\n"
    "Exit status: 11 no disc or not ready, 12 the table of contents or volume is\n"
    "unusable, 13 the track is not a data track, 14 unreadable sectors, 15 no or an\n"
    "invalid boot image, 9 OUT cannot be written, 10 OUT is the source.\n"
    "\n"
    "Example: orvikctl capture E: -o disc.iso\n"
    "Example: orvikctl capture /dev/sr0 -o album.bin --format bin\n";

} // namespace orvik::cli
