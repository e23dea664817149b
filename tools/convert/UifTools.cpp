// The compress and decompress runs (see UifTools.h).
#include "UifTools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

#include "BinCueSheet.h"
#include "ImageFactory.h"
#include "OrvikCUEFile.h"
#include "OrvikImageFile.h"
#include "OrvikLayout.h"
#include "OrvikUIFFile.h"
#include "OrvikUIFImageFile.h"
#include "UifConvert.h"
#include "disccore/CdAddress.h"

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

// How a source reaches the engine, by the class the factory picks for it.
enum class SourceRoute {
    File,   // the bytes of its file
    Path,   // a descriptor image the engine reads by path (CUE, CCD, MDS, NRG)
    Layout, // a layout image whose data no mount request names (a layout UIF, a drive)
};

SourceRoute RouteOf(OrvikFile* probe) {
    if (dynamic_cast<OrvikCUEFile*>(probe) == nullptr)
        return SourceRoute::File;
    if (typeid(*probe) == typeid(OrvikCUEFile) || dynamic_cast<OrvikCCDImageFile*>(probe) ||
        dynamic_cast<OrvikMDSImageFile*>(probe) || dynamic_cast<OrvikNRGImageFile*>(probe))
        return SourceRoute::Path;
    return SourceRoute::Layout;
}

// An OrvikFile over a raw file it does not own: the data file of a layout image.
class BorrowedStream final : public OrvikFile {
public:
    explicit BorrowedStream(OrvikRAWFile* raw) { RawFile = raw; }
    ~BorrowedStream() override { RawFile = nullptr; }
};

// The password question of a protected layout UIF, passed on to the job.
std::optional<std::string> AskSourcePassword(void* context, std::uint32_t attempt) {
    CompressJob& job = *static_cast<CompressJob*>(context);
    job.SourceProtected = true;
    return job.AskPassword != nullptr ? job.AskPassword(job.Context, attempt) : std::nullopt;
}

int SourcePasswordStep(OrvikFile* file, std::uint32_t event, std::uint32_t attempt, void*) {
    return UifAnswerPasswordRequest(file, event, attempt, AskSourcePassword, file->EventContext);
}

// A layout image opened as the engine's source: its data stream, its mount layout and, for
// a UIF image, the descriptor record it keeps.
struct LayoutSource {
    std::unique_ptr<OrvikUIFFile> Uif;
    std::unique_ptr<OrvikFile> Image;
    std::unique_ptr<BorrowedStream> Stream;
    _bufferPtr<char> Layout;
    UifDescriptor Descriptor;
    bool HaveDescriptor = false;

    OrvikFile* Data() { return Uif != nullptr ? static_cast<OrvikFile*>(Uif.get()) : Stream.get(); }
};

// A UIF image that holds a layout: its expanded stream is the data file its stored layout
// describes, so both are taken as they are, with its descriptor record.
bool OpenLayoutUif(CompressJob& job, LayoutSource* source) {
    source->Uif.reset(new (std::nothrow) OrvikUIFFile);
    if (source->Uif == nullptr)
        return false;
    source->Uif->EventHandler = SourcePasswordStep;
    source->Uif->EventContext = &job;
    if (!source->Uif->Open(job.Source.c_str(), "rb")) {
        job.SourceStatus = source->Uif->LastStatus();
        return false;
    }
    std::uint32_t length = 0;
    if (!UifFindRecord(source->Uif.get(), "blms", &source->Layout) ||
        source->Layout.Size() < TVX_LAYOUT_HEADER_SIZE)
        return false;
    std::memcpy(&length, source->Layout.Data(), sizeof length);
    if (length < TVX_LAYOUT_HEADER_SIZE || length > source->Layout.Size())
        return false; // a damaged layout record
    _bufferPtr<char> record;
    if (UifFindRecord(source->Uif.get(), "blss", &record) && record.Size() >= 4) {
        std::memcpy(&source->Descriptor.Kind, record.Data(), 4);
        const std::uint64_t bytes = record.Size() - 4;
        if (bytes != 0) {
            if (!source->Descriptor.Data.Allocate(bytes))
                return false;
            std::memcpy(source->Descriptor.Data.Data(), record.Data() + 4, bytes);
        }
        source->HaveDescriptor = true;
    }
    return true;
}

// The CUE sheet of a disc whose data file holds every sector at its address × 2352 bytes,
// named binName: the sheet a BIN capture of the same disc has (BinCueSheet.h), sessions
// named on a disc of several. None for a layout such a sheet cannot describe: sectors of
// another size or off their place, or tracks whose sessions do not count up from 1.
bool CueSheetOfLayout(const _bufferPtr<char>& layout, const std::string& binName,
                      UifDescriptor* descriptor) {
    TVX_DISC_LAYOUT head;
    std::memcpy(&head, layout.Data(), sizeof head);
    std::vector<TVX_TRACK_STRUCTURE> tracks;
    for (std::uint32_t i = 0; i < head.TrackCount; ++i) {
        TVX_TRACK_STRUCTURE t;
        std::memcpy(&t, layout.Data() + head.TrackOffset + i * sizeof t, sizeof t);
        if (t.Point < 1 || t.Point > 99)
            continue;
        const bool counts = tracks.empty() ? t.Session == 1
                                           : t.Session == tracks.back().Session ||
                                                 t.Session == tracks.back().Session + 1;
        if (!counts || t.SectorSize != kCdRawSectorSize || t.FileOffset % kCdRawSectorSize != 0 ||
            t.FileOffset / kCdRawSectorSize > UINT32_MAX)
            return false;
        tracks.push_back(t);
    }
    if (tracks.empty())
        return false;
    BinCueSheet sheet(binName, tracks.back().Session, static_cast<std::uint32_t>(tracks.size()));
    std::uint32_t session = 0;
    for (const TVX_TRACK_STRUCTURE& t : tracks) {
        if (t.Session != session)
            sheet.Session(session = t.Session);
        const auto at = static_cast<std::uint32_t>(t.FileOffset / kCdRawSectorSize);
        if ((t.AdrControl & 4) == 0)
            sheet.AudioTrack(t.Point, at);
        else
            sheet.DataTrack(t.Point, t.Mode, at);
    }
    const std::string& text = sheet.Text();
    if (!descriptor->Data.Allocate(text.size()))
        return false;
    std::memcpy(descriptor->Data.Data(), text.data(), text.size());
    descriptor->Kind = kUifDescriptorCue;
    return true;
}

// Any other layout image (a drive): opened as its class, its layout narrowed to the mount
// layout and its data file read as it is. The disc gets a CUE sheet over that data, so
// that the UIF decompresses to a BIN named after it with its sheet.
bool OpenLayoutImage(CompressJob& job, std::unique_ptr<OrvikFile> probe, LayoutSource* source) {
    auto* image = dynamic_cast<OrvikImageFile*>(probe.get());
    if (image == nullptr || !image->Open(job.Source.c_str(), "rb"))
        return false;
    source->Image = std::move(probe);
    const std::uint32_t size = image->LayoutSize();
    _bufferPtr<char> wide;
    if (size == 0 || image->LayoutImage == nullptr || image->LayoutImage->DataFile == nullptr ||
        !wide.Allocate(size))
        return false;
    std::memcpy(wide.Data(), &size, sizeof size);
    if (!image->GetLayout(wide.Data()) || !OrvikNarrowLayout(wide.Data(), size, &source->Layout))
        return false;
    source->Stream.reset(new (std::nothrow) BorrowedStream(image->LayoutImage->DataFile));
    const std::string output = job.Output.substr(job.Output.rfind('/') + 1);
    source->HaveDescriptor =
        CueSheetOfLayout(source->Layout, ReplaceFileExtension(output, ".bin"), &source->Descriptor);
    return source->Stream != nullptr;
}

bool OpenLayoutSource(CompressJob& job, std::unique_ptr<OrvikFile> probe, LayoutSource* source) {
    if (dynamic_cast<OrvikUIFImageFile*>(probe.get()) != nullptr)
        return OpenLayoutUif(job, source);
    return OpenLayoutImage(job, std::move(probe), source);
}

bool Exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t SizeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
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
    job.SourceProtected = false;
    job.SourceStatus = UifStatus::Ok;
    std::unique_ptr<OrvikFile> probe(NewImageFile(job.Source.c_str(), false));
    const SourceRoute route = RouteOf(probe.get());
    job.PassedByPath = route == SourceRoute::Path;
    job.FromLayout = route == SourceRoute::Layout;
    ISO_COMPRESS_REQUEST request;
    UifInitRequest(&request);
    request.Level = job.Level;
    if (SameFile(job.Source, job.Output)) {
        job.OutputIsSource = true;
        job.Result = kCompressTargetCreate;
        return;
    }
    UifConvertOptions options;
    options.Threads = job.Threads;
    // The source is opened (or its descriptor and data file found) before the output is
    // created, so that a source that cannot be read leaves the output path alone.
    OrvikFile plain;
    LayoutSource layout;
    OrvikFile* source = nullptr;
    switch (route) {
    case SourceRoute::Path:
        if (job.Source.size() >= sizeof(request.SourcePath)) {
            job.Result = kCompressSourceOpen;
            return;
        }
        if (const std::int32_t code = UifCheckSourcePath(job.Source.c_str(), options);
            code != kUifResultOk) {
            job.Result = static_cast<std::uint32_t>(code);
            return;
        }
        std::memcpy(request.SourcePath, job.Source.c_str(), job.Source.size() + 1);
        break;
    case SourceRoute::Layout:
        if (!OpenLayoutSource(job, std::move(probe), &layout)) {
            job.Result = kCompressSourceOpen;
            return;
        }
        source = layout.Data();
        options.Layout = layout.Layout.Data();
        options.LayoutSize = layout.Layout.Size();
        options.Descriptor = layout.HaveDescriptor ? &layout.Descriptor : nullptr;
        break;
    case SourceRoute::File:
        if (!plain.Open(job.Source.c_str(), "rb")) {
            job.Result = kCompressSourceOpen;
            return;
        }
        source = &plain;
        break;
    }
    const bool existed = Exists(job.Output);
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
    const bool done = UifConvert(source, &target, &request, options);
    request.Progress = nullptr;
    request.ProgressContext = nullptr;
    job.Result = static_cast<std::uint32_t>(request.Result);
    std::memset(request.Password, 0, sizeof(request.Password));
    if (done && layout.Image != nullptr && job.SourceWhole != nullptr &&
        !job.SourceWhole(job.Context, layout.Image.get()))
        job.Result = kUifResultSourceRead;
    target.Close();
    // A run that failed before writing a byte leaves no empty file of its own behind; what
    // a run wrote before it failed or was stopped stays.
    if (!done && !existed && SizeOf(job.Output) == 0)
        (void)::unlink(job.Output.c_str());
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

// The image's password question: asks the job's callback; no answer gives up with code 4.
std::optional<std::string> AskRunPassword(void* context, std::uint32_t attempt) {
    DecompressJob& job = *static_cast<DecompressRun*>(context)->Job;
    std::optional<std::string> password =
        job.AskPassword != nullptr ? job.AskPassword(job.Context, attempt) : std::nullopt;
    if (!password)
        job.Result = kDecompressNoPassword;
    return password;
}

int PasswordStep(OrvikFile* file, std::uint32_t event, std::uint32_t attempt, void*) {
    return UifAnswerPasswordRequest(file, event, attempt, AskRunPassword, file->EventContext);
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
