// orvikctl compress, decompress, verify and info: the tray's two image tools without a
// desktop. They need no service; they run the same steps as the dialogs' workers.
#include "Cli.h"
#include "Progress.h"

#include "Cdc.h"
#include "DiscCapture.h"
#include "ImageFactory.h"
#include "OrvikImageFile.h"
#include "OrvikRAWCD.h"
#include "OrvikRawCDImageFile.h"
#include "OrvikUDIFFile.h"
#include "OrvikUIFFile.h"
#include "UifTools.h"
#include "disccore/UifFormat.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace orvik::cli {

namespace {

using namespace orvik::tools;

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

struct RunState {
    ProgressBar bar;
    const char* phases[2];
    // The answers to the image's password question.
    PasswordSource password;
    // Compress from a drive: the sectors it could not read.
    std::vector<CaptureRange> unreadable;
    std::uint64_t unreadableCount = 0;
};

bool ShowProgress(void* context, std::int32_t phase, std::uint64_t total, std::uint64_t done) {
    auto* state = static_cast<RunState*>(context);
    state->bar.Show(state->phases[phase == 1 ? 1 : 0], total, done);
    return !Interrupted();
}

// The image's password question, answered from the run's password source.
std::optional<std::string> RunPassword(void* context, std::uint32_t attempt) {
    return AnswerPassword(&static_cast<RunState*>(context)->password, attempt);
}

// A readable file, or the reason it is not.
bool Readable(const std::string& path, std::string* why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = "it is a folder";
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

std::uint64_t FileBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool IsDrivePath(const std::string& path) {
    return path.compare(0, sizeof kOrvikDrivePathPrefix - 1, kOrvikDrivePathPrefix) == 0;
}

// The device layer, started for a command whose image is a drive ("?*\" and the drive as
// 'orvikctl devices' lists it), so that the image factory reads the drive's disc; shut
// down again when the command ends.
class DriveLayer {
public:
    DriveLayer() { OrvikRegisterDriveImages(); }
    ~DriveLayer() {
        if (started_)
            cdcShutdown();
    }
    DriveLayer(const DriveLayer&) = delete;
    DriveLayer& operator=(const DriveLayer&) = delete;

    // False, with the reason, when the path names no drive the layer lists.
    bool Start(const std::string& path, std::string* why) {
        cdcStartup();
        started_ = true;
        const std::string name = path.substr(sizeof kOrvikDrivePathPrefix - 1);
        _Array<_CDC_CDROM_INFO> list;
        if (!cdcCopyDeviceList(list)) {
            *why = "out of memory while listing the drives";
            return false;
        }
        if (cdcFindDevice(list, name) != nullptr)
            return true;
        *why = "no CD/DVD drive '" + cdcDevicePathOf(name) + "' (see 'orvikctl devices')";
        return false;
    }

private:
    bool started_ = false;
};

// A file that can be read, or a drive path whose drive is listed.
bool ReachSource(const std::string& path, DriveLayer& drives, std::string* why) {
    if (IsDrivePath(path))
        return drives.Start(path, why);
    if (Readable(path, why))
        return true;
    *why = "cannot read " + Quoted(path) + ": " + *why;
    return false;
}

// The image length a UIF records; 0 when its trailer cannot be read.
std::uint64_t ImageLengthOf(const std::string& path) {
    std::unique_ptr<OrvikRAWFile> raw(NewRAWFile(path.c_str(), "rb"));
    if (raw == nullptr || raw->Seek(0, kSeekEnd) != 0)
        return 0;
    const std::uint64_t size = raw->Tell();
    const UifSource source{raw.get(),
                           [](void* context, std::uint64_t offset, void* buffer,
                              std::uint32_t length) -> std::uint32_t {
                               auto* file = static_cast<OrvikRAWFile*>(context);
                               if (file->Seek(static_cast<std::int64_t>(offset), kSeekStart) != 0)
                                   return 0;
                               return file->Read(buffer, 1, length);
                           }};
    UIF_TRAILER trailer{};
    UifGeometry geometry{};
    return UifReadTrailer(source, size, &trailer, &geometry) == UifStatus::Ok ? geometry.ImageSize
                                                                              : 0;
}

// After a drive was read whole: the sectors it could not read, in ranges.
bool DriveReadWhole(void* context, OrvikFile* image) {
    auto* drive = dynamic_cast<OrvikRawCDImageFile*>(image);
    if (drive == nullptr || drive->RawCD == nullptr)
        return true;
    auto* state = static_cast<RunState*>(context);
    const _Array<std::uint32_t>& lost = drive->RawCD->UnreadableSectors();
    for (std::size_t i = 0; i < lost.Count(); ++i) {
        ++state->unreadableCount;
        if (!state->unreadable.empty() &&
            state->unreadable.back().First + state->unreadable.back().Count == lost[i])
            ++state->unreadable.back().Count;
        else
            state->unreadable.push_back({lost[i], 1});
    }
    return state->unreadableCount == 0;
}

} // namespace

// ---------------------------------------------------------------------------

int RunCompress(const Args& args) {
    if (args.words.size() != 1)
        return Usage("compress", "wants one source image");
    if (CountPasswordOptions(args) > 1)
        return Usage("compress", "give the password one way only");
    CompressJob job;
    job.Source = args.words[0];
    job.Output = args.output != nullptr ? args.output : ReplaceFileExtension(job.Source, ".uif");
    std::uint64_t value = 0;
    if (args.level != nullptr) {
        if (!ParseUnsigned(args.level, 9, &value) || value == 0)
            return Usage("compress", "--level is a number from 1 to 9");
        job.Level = static_cast<std::int32_t>(value);
    }
    if (args.threads != nullptr) {
        if (!ParseUnsigned(args.threads, 256, &value))
            return Usage("compress", "--threads is a number from 0 (all) to 256");
        job.Threads = static_cast<unsigned>(value);
    }
    DriveLayer drives;
    std::string why;
    if (!ReachSource(job.Source, drives, &why))
        return Fail(kExitBadImage, why);
    if (SameFile(job.Source, job.Output))
        return Fail(kExitSameFile,
                    Quoted(job.Output) + " is the source itself; choose another output (-o)");
    if (CountPasswordOptions(args) == 1) {
        if (int code = TakePassword(args, true, &job.Password); code != kExitOk)
            return code;
        if (job.Password.size() > kCompressPasswordMax)
            return Fail(kExitUsage, "a UIF password has at most 31 characters");
        job.PasswordEnabled = true;
    }
    RunState state;
    state.phases[0] = "compressing";
    state.phases[1] = "MD5 digest";
    job.Progress = ShowProgress;
    job.Context = &state;
    // A protected source opens with the password given, which also protects the output;
    // it is tried once.
    job.AskPassword = RunPassword;
    job.SourceWhole = DriveReadWhole;
    state.password.given = job.Password;
    state.password.have = job.PasswordEnabled;
    InstallSignals();
    RunCompress(job);
    state.bar.Finish();
    std::fill(job.Password.begin(), job.Password.end(), '\0');
    std::fill(state.password.given.begin(), state.password.given.end(), '\0');
    if (Interrupted() && job.Result != 0)
        return Fail(kExitCancelled, ::access(job.Output.c_str(), F_OK) == 0
                                        ? "cancelled; " + Quoted(job.Output) + " is incomplete"
                                        : std::string("cancelled"));
    switch (job.Result) {
    case 0: {
        // Against the image the UIF holds: for a descriptor image, a layout UIF or a drive
        // that is the disc's data, not the file named on the command line.
        const std::uint64_t in = ImageLengthOf(job.Output);
        const std::uint64_t out = FileBytes(job.Output);
        std::printf("%s: %llu bytes (%.1f%% of %llu)\n", job.Output.c_str(),
                    static_cast<unsigned long long>(out), in == 0 ? 0.0 : 100.0 * out / in,
                    static_cast<unsigned long long>(in));
        return kExitOk;
    }
    case kCompressSourceOpen:
        if (job.SourceProtected && !job.PasswordEnabled)
            return Fail(kExitNoPassword, Quoted(job.Source) +
                                             " is protected: give its password with --password, "
                                             "--password-file or --password-stdin (it also "
                                             "protects the output)");
        if (job.SourceProtected)
            return Fail(kExitWrongPassword, "wrong password for " + Quoted(job.Source));
        if (job.SourceStatus != UifStatus::Ok)
            return Fail(kExitBadImage, "cannot open " + Quoted(job.Source) + ": " +
                                           UifStatusText(job.SourceStatus));
        return Fail(kExitBadImage, "cannot open " + Quoted(job.Source));
    case kCompressTargetCreate:
        return Fail(kExitWrite,
                    "cannot create " + Quoted(job.Output) + ": " + std::strerror(errno));
    case kUifResultSourceRead:
        if (state.unreadableCount != 0)
            return Fail(kExitCaptureUnreadable,
                        std::to_string(state.unreadableCount) +
                            " sectors could not be read (stored as zeros in " + Quoted(job.Output) +
                            "): " + SectorRangesText(state.unreadable));
        return Fail(kExitBadImage, "reading " + Quoted(job.Source) + " failed");
    case kUifResultWrite:
        return Fail(kExitWrite, "writing " + Quoted(job.Output) +
                                    " failed (disk full or I/O error); it is incomplete");
    case kUifResultNoMountRequest:
    case kUifResultNameForm:
    case kUifResultDataFile:
        return Fail(kExitBadImage, Quoted(job.Source) + " cannot be read as a disc image");
    default:
        return Fail(kExitFailure, std::string(CompressResultText(job.Result)) + " (code " +
                                      std::to_string(job.Result) + ")");
    }
}

namespace {

void ListWritten(const DecompressJob& job) {
    for (const std::string& path : job.Written)
        std::printf("%s\n", path.c_str());
}

int DecompressOutcome(const DecompressJob& job, const RunState& state) {
    const std::string source = Quoted(job.Source);
    if (job.Cancelled || (Interrupted() && job.Result != 0)) {
        ListWritten(job);
        return Fail(kExitCancelled,
                    "cancelled" +
                        (job.Written.empty() ? std::string() : "; the files above are incomplete"));
    }
    switch (job.Result) {
    case 0:
        ListWritten(job);
        return kExitOk;
    case kDecompressNotUif:
        return Fail(kExitBadImage, source + " is not a UIF image (or its trailer is damaged)");
    case kDecompressVerify:
        return Fail(kExitCorrupt, source + " fails its MD5 check: the image is damaged");
    case kDecompressOpen:
        if (job.OpenStatus == UifStatus::WrongPassword)
            return Fail(kExitWrongPassword, "wrong password for " + source);
        return Fail(kExitBadImage, "cannot open " + source + ": " + UifStatusText(job.OpenStatus));
    case kDecompressNoPassword:
        if (state.password.have || state.password.prompt)
            return Fail(kExitWrongPassword, "wrong password for " + source);
        return Fail(kExitNoPassword, source + " is protected: give its password with "
                                              "--password, --password-file or --password-stdin");
    case kDecompressCreate:
        if (job.OutputIsSource)
            return Fail(kExitSameFile, "an output would replace the source " + source +
                                           "; choose another output (-o)");
        return Fail(kExitWrite, "cannot create " + Quoted(job.DataPath));
    case kDecompressRead:
        ListWritten(job);
        if (job.WriteFailed)
            return Fail(kExitWrite, "writing failed (disk full or I/O error); the files above "
                                    "are incomplete");
        return Fail(kExitCorrupt, "reading the image from " + source + " failed");
    case kDecompressDescriptor:
        return Fail(kExitBadImage, source + " holds no descriptor of a known kind");
    default:
        return Fail(kExitFailure, DecompressResultText(job.Result));
    }
}

} // namespace

int RunDecompress(const Args& args) {
    if (args.words.size() != 1)
        return Usage("decompress", "wants one UIF image");
    if (CountPasswordOptions(args) > 1)
        return Usage("decompress", "give the password one way only");
    DecompressJob job;
    job.Source = args.words[0];
    job.Output = args.output != nullptr ? args.output : ReplaceFileExtension(job.Source, ".iso");
    std::string why;
    if (!Readable(job.Source, &why))
        return Fail(kExitBadImage, "cannot read " + Quoted(job.Source) + ": " + why);
    RunState state;
    state.phases[0] = "verifying";
    state.phases[1] = "expanding";
    state.password.prompt = args.passwordPrompt;
    state.password.bar = &state.bar;
    if (args.passwordFile != nullptr || args.passwordStdin) {
        if (int code = ReadPasswordOption(args.passwordFile, &state.password.given);
            code != kExitOk)
            return code;
        state.password.have = true;
    }
    job.Progress = ShowProgress;
    job.AskPassword = RunPassword;
    job.Context = &state;
    InstallSignals();
    RunDecompress(job);
    state.bar.Finish();
    std::fill(state.password.given.begin(), state.password.given.end(), '\0');
    return DecompressOutcome(job, state);
}

int RunVerify(const Args& args) {
    if (args.words.empty())
        return Usage("verify", "wants one or more UIF images");
    InstallSignals();
    int code = kExitOk;
    for (const char* path : args.words) {
        RunState state;
        state.phases[0] = "verifying";
        state.phases[1] = "verifying";
        if (!UifCheckTrailer(path, nullptr)) {
            std::printf("%s: FAILED (not a UIF image)\n", path);
            code = kExitCorrupt;
            continue;
        }
        const bool ok = UifVerify(
            path,
            [](void* context, std::uint64_t total, std::uint64_t done) {
                return ShowProgress(context, 0, total, done);
            },
            &state);
        state.bar.Finish();
        if (Interrupted())
            return Fail(kExitCancelled, "cancelled");
        std::printf("%s: %s\n", path, ok ? "OK" : "FAILED (MD5 digest does not match)");
        std::fflush(stdout);
        if (!ok)
            code = kExitCorrupt;
    }
    return code;
}

// ---------------------------------------------------------------------------

namespace {

// The class the image-file factory picks for a path, by its name.
std::string FactoryClass(const char* path) {
    std::unique_ptr<OrvikFile> file(NewImageFile(path, false));
    if (file == nullptr)
        return "none";
    OrvikFile& object = *file;
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name != nullptr ? name : typeid(object).name();
    std::free(name);
    return result;
}

std::uint32_t ReadRawAt(void* context, std::uint64_t offset, void* buffer, std::uint32_t length) {
    auto* raw = static_cast<OrvikRAWFile*>(context);
    if (raw->Seek(static_cast<std::int64_t>(offset), kSeekStart) != 0)
        return 0;
    return raw->Read(buffer, 1, length);
}

struct UifFacts {
    UIF_TRAILER trailer{};
    UifGeometry geometry{};
    std::uint32_t blocks = 0;
    std::int32_t descriptorKind = 0; // 0: none
};

// What the trailer and the records say, without a password: the block count and the
// descriptor kind are stored in the clear.
bool ReadUifFacts(const char* path, UifFacts* facts, std::string* why) {
    std::unique_ptr<OrvikRAWFile> raw(NewRAWFile(path, "rb"));
    if (raw == nullptr || raw->Seek(0, kSeekEnd) != 0) {
        *why = "cannot be read";
        return false;
    }
    const std::uint64_t size = raw->Tell();
    const UifSource source{raw.get(), ReadRawAt};
    UifStatus status = UifReadTrailer(source, size, &facts->trailer, &facts->geometry);
    UifTableScan scan{};
    if (status == UifStatus::Ok)
        status = UifScanTables(source, facts->geometry, &scan);
    if (status != UifStatus::Ok) {
        *why = UifStatusText(status);
        return false;
    }
    facts->blocks = scan.Count;
    std::uint64_t cursor = facts->geometry.RecordAreaStart;
    UifRecord record;
    while (UifNextRecord(source, facts->geometry, &cursor, &record) == UifWalk::Record) {
        UIF_DESCRIPTOR_HEADER head{};
        if (record.Tag == kUifTagDescriptor && record.Length >= sizeof(head) &&
            source.ReadAt(source.Context, record.PayloadOffset, &head, sizeof(head)) ==
                sizeof(head))
            facts->descriptorKind = head.Kind;
    }
    return true;
}

const char* DescriptorName(std::int32_t kind) {
    switch (kind) {
    case 0:
        return "none";
    case kUifDescriptorCue:
        return "cue";
    case kUifDescriptorMds:
        return "mds";
    case kUifDescriptorCcd:
        return "ccd";
    case kUifDescriptorNrg:
        return "nrg";
    default:
        return "unknown";
    }
}

const char* TrackModeName(std::uint32_t mode) {
    switch (mode) {
    case kCueModeMode0:
        return "MODE0";
    case kCueModeMode1:
        return "MODE1";
    case kCueModeMode2:
        return "MODE2";
    default:
        return "AUDIO";
    }
}

// What a descriptor image (its sessions and tracks) or a DMG (its partition) holds, as
// text lines or JSON fields; false with the reason when the image does not open. Other
// classes add nothing.
// *length becomes the length of a descriptor image's stream (its sectors' user data).
bool DescribeImage(const char* path, const std::string& className, bool json, std::string* out,
                   std::uint64_t* length, std::string* why) {
    std::unique_ptr<OrvikFile> file(NewImageFile(path, false));
    char line[160];
    if (auto* udif = dynamic_cast<OrvikUDIFFile*>(file.get())) {
        if (!udif->Open(path, "rb")) {
            *why = udif->LastError();
            return false;
        }
        std::snprintf(line, sizeof line,
                      json ? ", \"sector_size\": 512, \"sector_count\": %u, \"chunks\": %zu"
                           : "sector size: 512\nsector count: %u\nchunks: %zu\n",
                      udif->SectorCount, udif->Blocks.Count());
        *out = line;
        return true;
    }
    auto* image = dynamic_cast<OrvikImageFile*>(file.get());
    if (image == nullptr)
        return true;
    if (!image->Open(path, "rb")) {
        *why = "its descriptor or data file is not what the " + className + " reader accepts";
        if (IsDrivePath(path))
            *why = "the drive holds no disc it can read";
        return false;
    }
    if (image->Seek(0, kSeekEnd) == 0)
        *length = image->Tell();
    std::int32_t sessions = 0;
    for (std::size_t i = 0; i < image->Tracks.Count(); ++i)
        sessions = std::max(sessions, image->Tracks[i].Session);
    std::snprintf(line, sizeof line, json ? ", \"sessions\": %d, \"tracks\": [" : "sessions: %d\n",
                  sessions);
    *out = line;
    for (std::size_t i = 0; i < image->Tracks.Count(); ++i) {
        const CUE_TRACK_INFO& t = image->Tracks[i];
        std::snprintf(line, sizeof line,
                      json ? "%s{\"number\": %d, \"session\": %d, \"mode\": \"%s\", "
                             "\"start\": %u}"
                           : "%strack %d: session %d, %s, start %u\n",
                      json && i != 0 ? ", " : "", t.TrackNumber, t.Session, TrackModeName(t.Mode),
                      t.StartSector);
        *out += line;
    }
    if (json)
        *out += "]";
    return true;
}

} // namespace

int RunInfo(const Args& args) {
    if (args.words.size() != 1)
        return Usage("info", "wants one image file");
    const char* path = args.words[0];
    DriveLayer drives;
    std::string why;
    if (!ReachSource(path, drives, &why))
        return Fail(kExitBadImage, why);
    const std::string className = FactoryClass(path);
    std::uint64_t stored = FileBytes(path);
    std::int32_t type = 0;
    if (IsDrivePath(path) || !UifCheckTrailer(path, &type)) {
        std::string details;
        std::uint64_t length = 0;
        if (!DescribeImage(path, className, args.json, &details, &length, &why))
            return Fail(kExitBadImage,
                        Quoted(path) + " cannot be read as " + className + ": " + why);
        if (IsDrivePath(path))
            stored = length; // a drive has no file: the size of the disc's data
        if (args.json)
            std::printf("{\"path\": %s, \"class\": %s, \"size\": %llu, \"uif\": false%s}\n",
                        JsonString(path).c_str(), JsonString(className.c_str()).c_str(),
                        static_cast<unsigned long long>(stored), details.c_str());
        else
            std::printf("path: %s\nclass: %s\nsize: %llu\nuif: no\n%s", path, className.c_str(),
                        static_cast<unsigned long long>(stored), details.c_str());
        return kExitOk;
    }
    UifFacts facts;
    if (!ReadUifFacts(path, &facts, &why))
        return Fail(kExitBadImage, Quoted(path) + " is a damaged UIF image: " + why);
    const std::uint64_t expanded = facts.geometry.ImageSize;
    const double ratio = expanded == 0 ? 0.0 : static_cast<double>(stored) / expanded;
    const bool enciphered = (facts.trailer.Flags & kUifFlagEnciphered) != 0;
    const char* kind = DescriptorName(facts.descriptorKind);
    if (args.json) {
        std::printf("{\"path\": %s, \"class\": %s, \"size\": %llu, \"uif\": true, "
                    "\"image_type\": %d, \"sector_size\": %u, \"sector_count\": %u, "
                    "\"image_length\": %llu, \"protected\": %s, \"descriptor\": \"%s\", "
                    "\"stored_bytes\": %llu, \"expanded_bytes\": %llu, \"ratio\": %.4f, "
                    "\"blocks\": %u}\n",
                    JsonString(path).c_str(), JsonString(className.c_str()).c_str(),
                    static_cast<unsigned long long>(stored), type, facts.geometry.SectorSize,
                    facts.geometry.SectorCount, static_cast<unsigned long long>(expanded),
                    enciphered ? "true" : "false", kind, static_cast<unsigned long long>(stored),
                    static_cast<unsigned long long>(expanded), ratio, facts.blocks);
        return kExitOk;
    }
    std::printf("path: %s\nclass: %s\nsize: %llu\nuif: yes\nimage type: %d (%s)\n"
                "sector size: %u\nsector count: %u\nimage length: %llu\nprotected: %s\n"
                "descriptor: %s\nstored: %llu bytes\nexpanded: %llu bytes\nratio: %.1f%%\n"
                "blocks: %u\n",
                path, className.c_str(), static_cast<unsigned long long>(stored), type,
                type == kUifImageLayout ? "disc layout" : "plain image", facts.geometry.SectorSize,
                facts.geometry.SectorCount, static_cast<unsigned long long>(expanded),
                enciphered ? "yes" : "no", kind, static_cast<unsigned long long>(stored),
                static_cast<unsigned long long>(expanded), 100 * ratio, facts.blocks);
    return kExitOk;
}

// ---------------------------------------------------------------------------

const char kCompressUsage[] =
    "Usage: orvikctl compress SOURCE [-o OUTPUT] [--level N] [--threads N]\n"
    "                [--password | --password-file FILE | --password-stdin]\n"
    "\n"
    "Writes a UIF image of SOURCE, as the tray's \"Compress ISO Files ...\" does. OUTPUT\n"
    "defaults to SOURCE with its extension replaced by .uif. A password protects the\n"
    "image: --password asks the terminal twice without echo; --password-file and\n"
    "--password-stdin read the first line (at most 31 characters). An OUTPUT that is\n"
    "SOURCE itself is refused. Progress is shown on stderr when it is a terminal;\n"
    "Ctrl-C cancels (exit status 130) and leaves the incomplete OUTPUT.\n"
    "SOURCE may be a CUE, CCD, MDS or NRG image, a UIF image made from one (the new\n"
    "image holds the same disc; a protected one opens with the password given, which\n"
    "also protects OUTPUT), or a CD/DVD drive as ?*\\ followed by the drive as\n"
    "'orvikctl devices' lists it (quote it: '?*\\E:'); sectors the drive cannot read\n"
    "are stored as zeros and listed at the end (exit status 14). A SOURCE that cannot\n"
    "be read leaves OUTPUT as it was. The last line gives OUTPUT's size against the\n"
    "size of the image it holds.\n"
    "  --level N     zlib level, 1 (fastest) to 9 (smallest); zlib's default without\n"
    "  --threads N   compressing threads, 0 for every hardware thread (the default)\n"
    "\n"
    "Example: orvikctl compress disc.iso -o disc.uif --password\n";

const char kDecompressUsage[] =
    "Usage: orvikctl decompress SOURCE [-o OUTPUT]\n"
    "                [--password | --password-file FILE | --password-stdin]\n"
    "\n"
    "Verifies the UIF image SOURCE and expands it into the image it was made from, as\n"
    "the tray's \"Decompress ISO Files ...\" does, then prints the files it wrote. The\n"
    "extension of OUTPUT (default: SOURCE's name) is replaced by the image's own: .iso,\n"
    "or for a descriptor image its data file (.bin .mdf .img .nrg) with the descriptor\n"
    "files beside it (.cue .mds .ccd .sub). A protected image needs its password.\n"
    "\n"
    "Example: orvikctl decompress disc.uif -o restored.iso --password-file pw.txt\n";

const char kVerifyUsage[] =
    "Usage: orvikctl verify FILE...\n"
    "\n"
    "Checks the MD5 digest stored in each UIF image against its contents; one line per\n"
    "file, OK or FAILED. Exit status 0 only when every file passes, else 6. No password\n"
    "is needed.\n"
    "\n"
    "Example: orvikctl verify disc.uif backup.uif\n";

const char kInfoUsage[] =
    "Usage: orvikctl info FILE [--json]\n"
    "\n"
    "Tells what an image file is: the image class that reads it and its size; for a UIF\n"
    "image also its image type, sector size and count, image length, whether it is\n"
    "protected, the kind of descriptor image it was made from, stored and expanded\n"
    "size with their ratio, and the number of blocks. No password is needed. For a\n"
    "CD/DVD drive ('?*\\E:' or '?*\\/dev/sr0', as 'orvikctl devices' lists it) and a\n"
    "CCD, MDS or NRG image: the sessions and tracks of its disc.\n"
    "\n"
    "Example: orvikctl info disc.uif --json\n";

} // namespace orvik::cli
