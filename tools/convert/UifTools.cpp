// The compress and decompress runs (see UifTools.h).
#include "UifTools.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "ImageFactory.h"
#include "OrvikCUEFile.h"
#include "OrvikUIFFile.h"
#include "UifConvert.h"

namespace orvik::tools {

namespace {

// The engine's progress call, passed on with the engine's phase.
struct ProgressRelay {
    ISO_COMPRESS_REQUEST* Request;
    CompressJob* Job;
};

bool RelayCompressProgress(void* context, std::uint64_t total, std::uint64_t done) {
    auto* relay = static_cast<ProgressRelay*>(context);
    return relay->Job->Progress == nullptr ||
           relay->Job->Progress(relay->Job->Context, relay->Request->Phase, total, done);
}

// A track-list image (the CUE sheet class and everything derived from it) goes to the
// engine by path; every other source is compressed as the bytes of its file.
bool IsTrackList(const std::string& path) {
    std::unique_ptr<OrvikFile> probe(NewImageFile(path.c_str(), false));
    return dynamic_cast<OrvikCUEFile*>(probe.get()) != nullptr;
}

} // namespace

const char* CompressResultText(std::uint32_t code) {
    switch (code) {
    case kCompressSourceOpen:
        return "Can't open source file!";
    case kCompressTargetCreate:
        return "Can't create target file!";
    case kUifResultSourceRead:
        return "Occur error when reading source file.";
    case kUifResultDigest:
        return "Occur error when generating MD5 checksum.";
    default:
        return "Occur error when compressing file.";
    }
}

void RunCompress(CompressJob& job) {
    job.Result = 0;
    job.OutputIsSource = false;
    job.PassedByPath = IsTrackList(job.Source);
    ISO_COMPRESS_REQUEST request;
    UifInitRequest(&request);
    request.Level = job.Level;
    if (SameFile(job.Source, job.Output)) {
        job.OutputIsSource = true;
        job.Result = kCompressTargetCreate;
        return;
    }
    OrvikFile source;
    if (job.PassedByPath) {
        if (job.Source.size() >= sizeof(request.SourcePath)) {
            job.Result = kCompressSourceOpen;
            return;
        }
        std::memcpy(request.SourcePath, job.Source.c_str(), job.Source.size() + 1);
    } else if (!source.Open(job.Source.c_str(), "rb")) {
        job.Result = kCompressSourceOpen;
        return;
    }
    OrvikFile target;
    if (!target.Open(job.Output.c_str(), "wb")) {
        job.Result = kCompressTargetCreate;
        return;
    }
    if (job.PasswordEnabled) {
        request.Flags |= kUifFlagEnciphered;
        const std::size_t length = std::min(job.Password.size(), kCompressPasswordMax);
        std::memcpy(request.Password, job.Password.data(), length);
        request.Password[length] = 0;
    }
    ProgressRelay relay{&request, &job};
    request.Progress = RelayCompressProgress;
    request.ProgressContext = &relay;
    UifConvertOptions options;
    options.Threads = job.Threads;
    (void)UifConvert(job.PassedByPath ? nullptr : &source, &target, &request, options);
    request.Progress = nullptr;
    request.ProgressContext = nullptr;
    job.Result = static_cast<std::uint32_t>(request.Result);
    std::memset(request.Password, 0, sizeof(request.Password));
}

// ---------------------------------------------------------------------------

const char* DecompressResultText(std::int32_t code) {
    switch (code) {
    case kDecompressNotUif:
        return "The source file is not invalidate UIF image!";
    case kDecompressVerify:
        return "Fail to verify UIF image, The UIF image may be corrupt!";
    case kDecompressOpen:
    case kDecompressNoPassword:
        return "Fail to open UIF image, You may enter the wrong password!";
    case kDecompressCreate:
        return "Can't create target file";
    case kDecompressRead:
    case kDecompressDescriptor:
    default:
        return "Occur error when Decompressing file.";
    }
}

namespace {

struct DecompressRun {
    DecompressJob* Job;
    std::int32_t Phase = 0;
};

bool RelayVerifyProgress(void* context, std::uint64_t total, std::uint64_t done) {
    auto* run = static_cast<DecompressRun*>(context);
    DecompressJob& job = *run->Job;
    if (job.Progress != nullptr && !job.Progress(job.Context, run->Phase, total, done)) {
        job.Cancelled = true;
        return false;
    }
    return true;
}

// The image's password step: asks the job's callback; an empty answer gives up with code 4.
int PasswordStep(OrvikFile* file, std::uint32_t event, std::uint32_t attempt, void*) {
    if (event != PasswordRequest)
        return 0;
    auto* uif = dynamic_cast<OrvikUIFFile*>(file);
    if (uif == nullptr)
        return 1;
    auto* run = static_cast<DecompressRun*>(file->EventContext);
    DecompressJob& job = *run->Job;
    std::string password =
        job.AskPassword != nullptr ? job.AskPassword(job.Context, attempt) : std::string();
    if (password.empty()) {
        job.Result = kDecompressNoPassword;
        return 1;
    }
    (void)UifSetPassword(uif, password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    return 0;
}

// A file the run writes beside the data file: its name and its bytes.
struct SideFile {
    std::string Path;
    const char* Data;
    std::uint32_t Length;
};

// The side files and the data file extension of a descriptor record (kind, then payload).
// False for an unknown kind or lengths that do not fit the record.
bool PlanDescriptor(const _bufferPtr<char>& record, const std::string& stem,
                    std::vector<SideFile>* sides, const char** dataExtension) {
    if (record.Size() < 4)
        return false;
    std::int32_t kind = 0;
    std::memcpy(&kind, record.Data(), 4);
    const char* payload = record.Data() + 4;
    const std::uint64_t length = record.Size() - 4;
    switch (kind) {
    case kUifDescriptorCue:
        sides->push_back({stem + ".cue", payload, static_cast<std::uint32_t>(length)});
        *dataExtension = ".bin";
        return true;
    case kUifDescriptorMds:
        sides->push_back({stem + ".mds", payload, static_cast<std::uint32_t>(length)});
        *dataExtension = ".mdf";
        return true;
    case kUifDescriptorCcd: {
        std::uint32_t ccd = 0;
        std::uint32_t sub = 0;
        if (length < 8)
            return false;
        std::memcpy(&ccd, payload, 4);
        std::memcpy(&sub, payload + 4, 4);
        if (std::uint64_t{ccd} + sub > length - 8)
            return false;
        if (ccd != 0)
            sides->push_back({stem + ".ccd", payload + 8, ccd});
        if (sub != 0)
            sides->push_back({stem + ".sub", payload + 8 + ccd, sub});
        *dataExtension = ".img";
        return true;
    }
    case kUifDescriptorNrg:
        *dataExtension = ".nrg";
        return true;
    default:
        return false;
    }
}

// Creates path and writes the bytes; *created tells whether it was created.
bool WriteWhole(const std::string& path, const char* data, std::uint32_t length, bool* created) {
    OrvikFile file;
    *created = file.Open(path.c_str(), "wb");
    return *created && file.Write(data, length) == length;
}

void Expand(DecompressJob& job, DecompressRun& run, OrvikUIFFile& image) {
    // The stem is cut inside the file name only: a "." in a folder name would send the data
    // and side files into the parent folder under names the user never chose.
    const std::string stem = ReplaceFileExtension(job.Output, "");
    std::vector<SideFile> sides;
    const char* dataExtension = ".iso";
    _bufferPtr<char> record;
    if (job.ImageType == kUifImageLayout &&
        (!UifFindRecord(&image, "blss", &record) ||
         !PlanDescriptor(record, stem, &sides, &dataExtension))) {
        job.Result = kDecompressDescriptor;
        return;
    }
    job.DataPath = stem + dataExtension;
    // Every name is checked before the first file is created: "wb" would empty the source.
    bool refused = SameFile(job.Source, job.DataPath);
    for (const SideFile& side : sides)
        refused = refused || SameFile(job.Source, side.Path);
    if (refused) {
        job.OutputIsSource = true;
        job.Result = kDecompressCreate;
        return;
    }
    for (const SideFile& side : sides) {
        bool created = false;
        const bool whole = WriteWhole(side.Path, side.Data, side.Length, &created);
        if (created)
            job.Written.push_back(side.Path);
        if (created && !whole) { // a side file that cannot be created is skipped
            job.WriteFailed = true;
            job.Result = kDecompressRead;
            return;
        }
    }
    OrvikFile data;
    if (!data.Open(job.DataPath.c_str(), "wb")) {
        job.Result = kDecompressCreate;
        return;
    }
    job.Written.push_back(job.DataPath);
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kDecompressPiece]);
    if (piece == nullptr || image.Seek(0, kSeekEnd) != 0) {
        job.Result = kDecompressRead;
        return;
    }
    const std::uint64_t total = image.Tell();
    if (image.Seek(0, kSeekStart) != 0) {
        job.Result = kDecompressRead;
        return;
    }
    (void)RelayVerifyProgress(&run, total, 0);
    for (std::uint64_t done = 0; done < total && !job.Cancelled;) {
        const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kDecompressPiece,
                                                                             total - done));
        if (image.Read(piece.get(), want) != want) {
            job.Result = kDecompressRead;
            return;
        }
        if (data.Write(piece.get(), want) != want) {
            job.WriteFailed = true;
            job.Result = kDecompressRead;
            return;
        }
        done += want;
        (void)RelayVerifyProgress(&run, total, done);
    }
}

} // namespace

void RunDecompress(DecompressJob& job) {
    job.Result = 0;
    job.Cancelled = false;
    job.OutputIsSource = false;
    job.WriteFailed = false;
    job.Written.clear();
    job.DataPath.clear();
    DecompressRun run{&job};
    if (!UifCheckTrailer(job.Source.c_str(), &job.ImageType)) {
        job.Result = kDecompressNotUif;
        return;
    }
    run.Phase = 0;
    if (!UifVerify(job.Source.c_str(), RelayVerifyProgress, &run)) {
        job.Result = kDecompressVerify;
        return;
    }
    run.Phase = 1;
    OrvikUIFFile image;
    image.EventHandler = PasswordStep;
    image.EventContext = &run;
    if (!image.Open(job.Source.c_str(), "rb")) {
        job.OpenStatus = image.LastStatus();
        if (job.Result == 0)
            job.Result = kDecompressOpen;
        return;
    }
    Expand(job, run, image);
    image.Close();
}

// ---------------------------------------------------------------------------

std::string ReplaceExtension(const std::string& path, const char* extension) {
    const std::size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(0, dot)) + extension;
}

std::string ReplaceFileExtension(const std::string& path, const char* extension) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    const bool cut = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (cut ? path.substr(0, dot) : path) + extension;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa{};
    struct stat sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace orvik::tools
