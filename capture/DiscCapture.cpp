/*
 * Copies a disc from the job's drive into image files, or exports its boot image. RunCapture
 * resets the outcome fields, picks one routine, and leaves results and failures in the CaptureJob
 * that all steps share. The ISO, BIN and boot routines test the drive, read its table of contents,
 * refuse outputs that are source files, and only then create files. Their copy loops ask for
 * cancellation, read a step, write it and move the gauge. ReadSectors hides read errors from the
 * ISO and BIN loops by writing zeros and noting the addresses, which RunCapture turns into a
 * capture code at the end.
 */
#include "DiscCapture.h"

#include "BinCueSheet.h"
#include "CaptureDisc.h"
#include "CaptureImages.h"
#include "disccore/ByteOrder.h"
#include "OrvikRAWFile.h"
#include "disccore/CdAddress.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

// ---------------------------------------------------------------------------
// Texts and names

const char* CaptureResultText(std::uint32_t captureCode, std::int32_t engineCode) {
    // An engine code other than 0 decides alone; a capture code set beside it does not show.
    switch (engineCode) {
    case 0:
        break;
    case 1:
        return "Can't open source file!";
    case 2:
        return "Can't create target file!";
    case 3:
        return "Occur error when reading source file.";
    case 4:
        return "Occur error when generating MD5 checksum.";
    default:
        return "Occur error when compressing file.";
    }
    // Codes without a case of their own, such as kCaptureSameFile and kCaptureWrite, fall to the
    // generic text. So does kCaptureOk, so ask for a text only after a failure.
    switch (captureCode) {
    case kCaptureNotReady:
        return "No CD in CD-ROM";
    case kCaptureTrackInfo:
        return "Can not read CD track information";
    case kCaptureAudio:
        return "It's Audio CD";
    case kCaptureReadSector:
        return "Failed to Read CD Sector";
    case kCaptureCreate:
        return "Can not create output file";
    case kCaptureNoBoot:
        return "Can't found boot volume,this is nonbootable CD!";
    case kCaptureBadBoot:
        return "Unknown or Invalid boot volume";
    default:
        return "Failed to make ISO!";
    }
}

std::string CaptureFileName(const std::string& path) {
    // Without a slash the whole path is the name; a path that ends in a slash gives an empty name.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CaptureCuePath(const std::string& binPath) {
    const std::size_t nameStart = binPath.size() - CaptureFileName(binPath).size();
    const std::size_t dot = binPath.rfind('.');
    // A dot before the file name belongs to a directory. For "/a.b/disc" the name starts at 5 and
    // the dot is at 2, so the result is "/a.b/disc.cue"; "/x/disc.bin" becomes "/x/disc.cue".
    if (dot == std::string::npos || dot < nameStart)
        return binPath + ".cue";
    return binPath.substr(0, dot) + ".cue";
}

// ---------------------------------------------------------------------------
// Gauge

std::uint32_t CaptureGauge::Percent(std::uint32_t position) const {
    // An empty range keeps the last percentage instead of dividing by zero. The product needs 64
    // bits: from position 42,949,673 on, position * 100 no longer fits in 32.
    return maximum_ == 0 ? shown_
                         : static_cast<std::uint32_t>(std::uint64_t{position} * 100 / maximum_);
}

void CaptureGauge::Update() {
    // The percentage is stored even without a callback, because the setters compare against it to
    // decide whether to update again.
    shown_ = Percent(position_);
    if (show_ != nullptr)
        show_(context_, minimum_, maximum_, position_);
}

void CaptureGauge::SetRange(std::uint32_t minimum, std::uint32_t maximum) {
    // Must be worked out before the fields are overwritten. A gauge already at 0 percent with the
    // same maximum is not shown again.
    const bool changed = maximum != maximum_ || shown_ != 0;
    minimum_ = minimum;
    maximum_ = maximum;
    position_ = 0;
    if (changed)
        Update();
}

void CaptureGauge::SetPosition(std::uint32_t position) {
    position_ = position;
    if (maximum_ != 0 && Percent(position) != shown_)
        Update();
}

// Takes the maximum before the minimum, the reverse of SetRange; swapped arguments would compile
// without complaint.
void CaptureGauge::SetRangeAndPosition(std::uint32_t maximum, std::uint32_t minimum,
                                       std::uint32_t position) {
    const bool changed = maximum != maximum_;
    maximum_ = maximum;
    minimum_ = minimum;
    position_ = position;
    if (changed || (maximum_ != 0 && Percent(position) != shown_))
        Update();
}

// ---------------------------------------------------------------------------
// Shared machinery

void CaptureNoteUnreadable(CaptureJob& job, std::uint32_t address) {
    // Counts calls, while the list holds ranges. Addresses 100, 101 and 105 give a count of 3 and
    // the ranges {100, 2} and {105, 1}. Only the last range is compared, so addresses must arrive
    // in ascending order to merge and to keep the list sorted.
    ++job.UnreadableCount;
    if (!job.Unreadable.empty()) {
        CaptureRange& last = job.Unreadable.back();
        if (last.First + last.Count == address) {
            ++last.Count;
            return;
        }
    }
    job.Unreadable.push_back({address, 1});
}

namespace capture_detail {

bool Stopped(CaptureJob& job) {
    // Cancellation sticks: once it is set, the callback is not asked again and later calls answer
    // true at once.
    if (!job.Cancelled && job.IsCancelled != nullptr && job.IsCancelled(job.Context))
        job.Cancelled = true;
    return job.Cancelled;
}

// Fills count sectors of buffer whatever the drive does and reports no failure to the caller; lost
// sectors show up only in the job's unreadable list. The buffer must hold count sectors of 2352
// bytes when raw, else of 2048.
void ReadSectors(CaptureJob& job, bool raw, std::uint32_t address, std::uint32_t count,
                 std::uint8_t* buffer) {
    const std::uint32_t size = raw ? kCdRawSectorSize : kCdUserDataSize;
    // The length passed is exactly n sectors, because the cdc calls cut the block count down to
    // what the buffer length holds.
    auto read = [&](std::uint32_t at, std::uint32_t n, std::uint8_t* into) {
        return raw ? cdcReadCD(job.Device, at, n, into, n * size)
                   : cdcRead10(job.Device, at, n, into, n * size);
    };
    if (read(address, count, buffer)) {
        job.SectorsRead += count;
        return;
    }
    // One bad sector fails the whole step, so each sector is read again by itself, and those that
    // can be read are kept.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* sector = buffer + std::size_t{i} * size;
        bool ok = false;
        for (unsigned attempt = 0; attempt < kCaptureReadAttempts && !ok; ++attempt)
            ok = read(address + i, 1, sector);
        if (ok) {
            ++job.SectorsRead;
            continue;
        }
        // A failed read may leave part of a sector or old data in the buffer; clearing it keeps
        // that out of the image and holds the sector's place.
        std::memset(sector, 0, size);
        CaptureNoteUnreadable(job, address + i);
    }
}

OutputFile::~OutputFile() {
    FreeRAWFile(file_);
}

bool OutputFile::Create(CaptureJob& job, const std::string& path) {
    file_ = NewRAWFile(path.c_str(), "wb");
    if (file_ == nullptr) {
        job.CaptureCode = kCaptureCreate;
        return false;
    }
    // Recorded only after creation succeeded, so Written names no file that could not be made.
    // This holds for partial files of failed or cancelled runs too.
    job.Written.push_back(path);
    return true;
}

bool OutputFile::Write(const void* data, std::size_t length) {
    // With an item size of 1 the returned count is in bytes, so a short write counts as failure.
    // The length must fit in 32 bits. No capture code is set here; the caller does that.
    return file_->Write(data, 1, static_cast<std::uint32_t>(length)) == length;
}

bool OutputFile::WriteAt(std::uint64_t offset, const void* data, std::size_t length) {
    // Remembers the append position and returns to it, so sequential writing can go on after a
    // patch further back. After a failure the position is undefined for the caller, who has to
    // stop writing.
    const std::uint64_t end = file_->Tell();
    return file_->Seek(static_cast<std::int64_t>(offset), kSeekStart) == 0 &&
           Write(data, length) && file_->Seek(static_cast<std::int64_t>(end), kSeekStart) == 0;
}

bool OutputFile::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = file_->VPrintf(format, args);
    va_end(args);
    return n >= 0;
}

std::uint64_t OutputFile::Size() {
    // The write position equals the size as long as data is appended, and a successful WriteAt
    // keeps that true by seeking back.
    return file_->Tell();
}

void OutputFile::Close() {
    FreeRAWFile(file_);
    // Cleared so that the destructor does not free the same file a second time.
    file_ = nullptr;
}

// On success toc holds at least one entry. Callers rely on this when they use toc[0] or Count() -
// 1 without a check of their own.
bool TestAndReadToc(CaptureJob& job, _Array<_CDC_TOC_DESC>& toc) {
    std::uint8_t ready = 0;
    if (!cdcTestUnitReady(job.Device, ready) || ready == 0) {
        job.CaptureCode = kCaptureNotReady;
        return false;
    }
    std::uint8_t first = 1;
    std::uint8_t last = 0;
    if (!cdcReadToc(job.Device, first, last, toc) || toc.Count() == 0) {
        job.CaptureCode = kCaptureTrackInfo;
        return false;
    }
    return true;
}

// Turns the last address into a count. cdcReadCapacity fails for 0xFFFFFFFF, so the addition
// cannot wrap to 0. On failure the output is left untouched and no capture code is set.
bool ReadSectorCount(CaptureJob& job, std::uint32_t* sectors) {
    std::uint32_t last = 0;
    std::uint32_t blockSize = 0;
    if (!cdcReadCapacity(job.Device, last, blockSize))
        return false;
    *sectors = last + 1;
    return true;
}

Coverage ReadCoverage(CaptureJob& job, std::uint32_t sectors) {
    Coverage coverage;
    _bufferPtr<unsigned char> full = cdcReadFullToc(job.Device, 1);
    // The length field does not count its own two bytes, hence the + 2 below. An empty or short
    // reply gives length 0 and skips the loop.
    const std::size_t length = full.Size() >= 4 ? std::size_t(full[0] << 8 | full[1]) : 0;
    const std::size_t end = std::min<std::size_t>(full.Size(), length + 2);
    // Per session: the first track's start and the lead-out.
    struct Session {
        std::uint32_t first = 0xFFFFFFFF;
        std::uint32_t leadOut = 0;
    } sessions[100];
    bool any = false;
    for (std::size_t at = 4; length >= 2 && at + 11 <= end; at += 11) {
        const std::uint8_t s = full[at];
        const std::uint8_t point = full[at + 3];
        // Minute, second and frame become a frame count at 75 frames a second; the address is 150
        // less. 00:02:16 is 2 * 75 + 16 = 166, so address 16. Smaller values than 150 are skipped,
        // as the subtraction would wrap.
        const std::uint32_t frames = full[at + 8] * 4500u + full[at + 9] * 75u + full[at + 10];
        if (s == 0 || s > 99 || frames < 150)
            continue;
        // Points 1 to 99 are tracks, and the lowest start wins whatever the order of the
        // descriptors. Point 0xA2 carries the session's lead-out, where its range ends.
        if (point >= 1 && point <= 99)
            sessions[s].first = std::min(sessions[s].first, frames - 150);
        else if (point == 0xA2)
            sessions[s].leadOut = frames - 150;
    }
    for (const Session& s : sessions) {
        if (s.first == 0xFFFFFFFF || s.leadOut <= s.first)
            continue;
        coverage.ranges.push_back({s.first, std::min(s.leadOut, sectors)});
        any = true;
    }
    // Without a usable session the whole disc counts as covered, so sectors are read rather than
    // zeroed on missing information.
    if (!any)
        coverage.ranges.push_back({0, sectors});
    std::sort(coverage.ranges.begin(), coverage.ranges.end());
    return coverage;
}

// Has to run before OutputFile::Create, since opening a source with "wb" would destroy the image
// being read. One matching pair is enough to refuse.
bool RefuseSource(CaptureJob& job, const std::vector<std::string>& outputs,
                  const std::vector<std::string>& sources) {
    for (const std::string& output : outputs)
        for (const std::string& source : sources)
            if (RawSameFile(output.c_str(), source.c_str())) {
                job.CaptureCode = kCaptureSameFile;
                return true;
            }
    return false;
}

} // namespace capture_detail

using namespace capture_detail;

namespace {

bool IsPrimaryVolume(const std::uint8_t* sector) {
    return sector[0] == 1 && std::memcmp(sector + 1, "CD001", 5) == 0;
}


std::uint32_t LastDataTrack(const _Array<_CDC_TOC_DESC>& toc) {
    // Control bit 2 marks data. A disc without data tracks yields its last track, whose control
    // bits then lead MakeIso to report audio. The table must not be empty.
    for (std::size_t i = toc.Count(); i-- > 0;)
        if (toc[i].Control & 4)
            return static_cast<std::uint32_t>(i);
    return static_cast<std::uint32_t>(toc.Count() - 1);
}

// The index of the track holding address: the last whose start is not beyond it.
std::size_t TrackAt(const _Array<_CDC_TOC_DESC>& toc, std::uint32_t address) {
    // Stays 0 for an address before the first track, so a caller has to compare the start itself.
    std::size_t index = 0;
    for (std::size_t i = 0; i < toc.Count(); ++i)
        if (toc[i].StartAddress <= address)
            index = i;
    return index;
}

// ---------------------------------------------------------------------------
// ISO image

void MakeIso(CaptureJob& job, const std::vector<std::string>& sources) {
    _Array<_CDC_TOC_DESC> toc(kCdcTocGrowStep);
    if (!TestAndReadToc(job, toc))
        return;
    // The volume descriptors start 16 sectors into a track, so place is the address of the primary
    // volume descriptor to look for.
    std::uint32_t place = 16;
    std::size_t index = 0;
    if (toc.Count() < 2) {
        _bufferPtr<unsigned char> reply = cdcReadTocSessions(job.Device, 1);
        // The descriptor takes bytes 4 to 11, with the track number in byte 6 and the start
        // address in bytes 8 to 11. The number is checked against the table because it becomes an
        // index.
        if (reply.Size() >= 12 && (reply[0] << 8 | reply[1]) >= 10 && reply[6] != 0 &&
            reply[6] <= toc.Count()) {
            place = LoadBe32(reply.Data() + 8) + 16;
            index = reply[6] - 1;
        }
    } else {
        std::uint32_t last = 0;
        std::uint32_t blockSize = 0;
        if (!cdcReadCapacity(job.Device, last, blockSize))
            last = 0;
        // Serves as the preselection for the callback and as the answer when there is none. The
        // callback may change it freely, hence the range check after it.
        std::uint32_t chosen = LastDataTrack(toc);
        if (job.ChooseTrack != nullptr && !job.ChooseTrack(job.Context, toc, last, &chosen)) {
            job.Cancelled = true;
            return;
        }
        if (chosen >= toc.Count()) {
            job.CaptureCode = kCaptureTrackInfo;
            return;
        }
        index = chosen;
        place = toc[index].StartAddress + 16;
    }
    if ((toc[index].Control & 4) == 0) {
        job.CaptureCode = kCaptureAudio;
        return;
    }
    std::uint8_t descriptor[kCdRawSectorSize];
    bool read = false;
    for (unsigned attempt = 0; attempt < kCaptureReadAttempts && !read; ++attempt)
        read = cdcRead10(job.Device, place, 1, descriptor, sizeof(descriptor));
    if (!read) {
        job.CaptureCode = kCaptureTrackInfo;
        return;
    }
    std::uint32_t sectors = 0;
    std::uint32_t capacity = 0;
    const bool haveCapacity = ReadSectorCount(job, &capacity);
    if (IsPrimaryVolume(descriptor)) {
        // The volume size at byte 80 counts from the track's start, which is place - 16. With
        // place 11718 and size 1000 the image ends at sector 12702. The sum is kept in 64 bits,
        // and one too large becomes 0 and is refused below.
        const std::uint64_t end = std::uint64_t{place} + LoadLe32(descriptor + 80) - 16;
        sectors = end > 0xFFFFFFF0u ? 0 : static_cast<std::uint32_t>(end);
    } else if (haveCapacity) {
        sectors = capacity;
    }
    if (sectors == 0) {
        job.CaptureCode = kCaptureTrackInfo;
        return;
    }
    if (RefuseSource(job, {job.Output}, sources))
        return;
    OutputFile out;
    if (!out.Create(job, job.Output))
        return;
    CaptureGauge gauge(job.ShowGauge, job.Context);
    gauge.SetRange(0, sectors);
    const Coverage coverage = ReadCoverage(job, haveCapacity ? capacity : sectors);
    // The default transfer of 23520 bytes gives 11 sectors of 2048 bytes per step.
    const std::uint32_t perStep = std::max<std::uint32_t>(1, job.MaxTransfer / kCdUserDataSize);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::size_t{perStep} * 2048]);
    // The image keeps disc addresses, so a later session's descriptors do not lie at sector 16,
    // where readers look. The view copies them there as they pass by, which makes the image show
    // the chosen track's file system.
    const bool view = place != 16 && toc[index].TrackNumber != 1;
    enum { kWaiting, kCopying, kDone } viewState = view ? kWaiting : kDone;
    std::uint32_t viewed = 0;
    for (std::uint32_t at = 0; at < sectors;) {
        if (Stopped(job))
            return;
        const std::size_t track = TrackAt(toc, at);
        // The step is cut at the next track's start and at the end of the coverage run, so that
        // one decision, read or zeros, fits all its sectors.
        std::uint32_t n = std::min(perStep, sectors - at);
        if (track + 1 < toc.Count() && toc[track + 1].StartAddress > at)
            n = std::min(n, toc[track + 1].StartAddress - at);
        bool covered = false;
        n = std::min(n, coverage.Run(at, &covered));
        // Audio tracks and gaps become zeros without a read, which keeps later sectors at their
        // disc address.
        if (covered && (toc[track].Control & 4) != 0 && toc[track].StartAddress <= at)
            ReadSectors(job, false, at, n, buffer.get());
        else
            std::memset(buffer.get(), 0, std::size_t{n} * 2048);
        if (!out.Write(buffer.get(), std::size_t{n} * 2048)) {
            job.CaptureCode = kCaptureWrite;
            return;
        }
        for (std::uint32_t i = 0; i < n && viewState != kDone; ++i) {
            const std::uint8_t* sector = buffer.get() + std::size_t{i} * 2048;
            // Copying starts only if the sector at place arrived as a primary volume descriptor;
            // one that was unreadable is zeros by now and leaves the image without the view.
            if (viewState == kWaiting && at + i == place && IsPrimaryVolume(sector))
                viewState = kCopying;
            if (viewState != kCopying)
                continue;
            // 0x8000 is sector 16 of the image. The sector has already been written at its own
            // address, so this is a second copy.
            if (!out.WriteAt(0x8000 + std::uint64_t{viewed} * 2048, sector, 2048)) {
                job.CaptureCode = kCaptureWrite;
                return;
            }
            // The terminator, type 255, is copied before the view ends; the sector limit stops a
            // set that has none.
            if (++viewed == kCaptureSessionViewSectors || sector[0] == 255)
                viewState = kDone;
        }
        at += n;
        gauge.SetPosition(at);
    }
}

// ---------------------------------------------------------------------------
// BIN image with CUE sheet

// The mode word of a data track: READ HEADER, else byte 15 of the raw first sector, else 1.
std::uint8_t TrackMode(CaptureJob& job, std::uint32_t start) {
    std::uint8_t mode = 0;
    if (cdcReadHeader(job.Device, start + 4, mode))
        return mode;
    std::uint8_t raw[kCdRawSectorSize];
    // Byte 15 is the mode byte, after 12 sync and 3 address bytes. Values other than 1 and 2 are
    // not accepted as a data mode.
    if (cdcReadCD(job.Device, start, 1, raw, sizeof(raw)) && (raw[15] == 1 || raw[15] == 2))
        return raw[15];
    return 1;
}

// Searches by number, since a track's index in the table need not be its number less one. The
// pointer refers into toc and lives no longer than its entries.
const _CDC_TOC_DESC* TrackNumbered(const _Array<_CDC_TOC_DESC>& toc, std::uint32_t number) {
    for (std::size_t i = 0; i < toc.Count(); ++i)
        if (toc[i].TrackNumber == number)
            return &toc[i];
    return nullptr;
}

// Writes the sheet; false with the capture code set. A session or track the table of
// contents cannot place ends the sheet with what was built before it.
bool WriteCueSheet(CaptureJob& job, OutputFile& cue, const _Array<_CDC_TOC_DESC>& toc,
                   std::uint32_t sectors) {
    _bufferPtr<unsigned char> full = cdcReadFullToc(job.Device, 1);
    std::uint32_t sessionCount = 1;
    // An end of 0 means there is no full table of contents; the sheet is then built as one session
    // with tracks 1 to Count().
    std::size_t end = 0;
    if (full.Size() >= 4 && (full[0] << 8 | full[1]) >= 2) {
        sessionCount = full[3];
        end = std::min<std::size_t>(full.Size(), std::size_t(full[0] << 8 | full[1]) + 2);
    }
    // Answers byte 8 of the matching descriptor, which for points 0xA0 and 0xA1 is the session's
    // first and last track number. 0 means not found, as no track has that number.
    auto pmin = [&](std::uint32_t session, std::uint8_t point) -> std::uint32_t {
        for (std::size_t at = 4; at + 11 <= end; at += 11)
            if (full[at] == session && full[at + 3] == point)
                return full[at + 8];
        return 0;
    };
    BinCueSheet sheet(CaptureFileName(job.Output), sessionCount,
                      static_cast<std::uint32_t>(toc.Count()));
    // Writes the text even when a track could not be placed, so the partial sheet stays on disk. A
    // write error takes precedence over the layout error.
    auto finish = [&](bool placed) {
        if (!cue.Write(sheet.Text().data(), sheet.Text().size())) {
            job.CaptureCode = kCaptureWrite;
            return false;
        }
        if (!placed)
            job.CaptureCode = kCaptureTrackInfo;
        return placed;
    };
    for (std::uint32_t s = 1; s <= sessionCount; ++s) {
        std::uint32_t first = 1;
        std::uint32_t last = static_cast<std::uint32_t>(toc.Count());
        if (end != 0) {
            first = pmin(s, 0xA0);
            last = pmin(s, 0xA1);
        }
        if (first == 0 || last == 0 || last < first || last > toc.Count())
            return finish(false);
        sheet.Session(s);
        for (std::uint32_t t = first; t <= last; ++t) {
            const _CDC_TOC_DESC* track = TrackNumbered(toc, t);
            if (track == nullptr || track->StartAddress >= sectors)
                return finish(false);
            if ((track->Control & 4) == 0)
                sheet.AudioTrack(t, track->StartAddress);
            else
                sheet.DataTrack(t, TrackMode(job, track->StartAddress), track->StartAddress);
        }
    }
    return finish(true);
}

void MakeBin(CaptureJob& job, const std::vector<std::string>& sources) {
    _Array<_CDC_TOC_DESC> toc(kCdcTocGrowStep);
    if (!TestAndReadToc(job, toc))
        return;
    std::uint32_t sectors = 0;
    if (!ReadSectorCount(job, &sectors)) {
        job.CaptureCode = kCaptureTrackInfo;
        return;
    }
    const std::string cuePath = CaptureCuePath(job.Output);
    // Both outputs are checked before either is created, so a refusal leaves nothing behind.
    if (RefuseSource(job, {job.Output, cuePath}, sources))
        return;
    {
        // The inner block releases the sheet's file before the BIN is opened. A sheet that fails
        // ends the run before any sector is copied.
        OutputFile cue;
        if (!cue.Create(job, cuePath))
            return;
        if (!WriteCueSheet(job, cue, toc, sectors))
            return;
    }
    OutputFile bin;
    if (!bin.Create(job, job.Output))
        return;
    CaptureGauge gauge(job.ShowGauge, job.Context);
    gauge.SetRange(0, sectors);
    const Coverage coverage = ReadCoverage(job, sectors);
    const std::uint32_t perStep = std::max<std::uint32_t>(1, job.MaxTransfer / kCdRawSectorSize);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::size_t{perStep} * 2352]);
    for (std::uint32_t at = 0; at < sectors;) {
        if (Stopped(job))
            return;
        bool covered = false;
        // Unlike the ISO loop this one needs no cut at track starts, because audio and data are
        // read alike as raw sectors. The default transfer gives 10 of them per step.
        const std::uint32_t n = std::min({perStep, sectors - at, coverage.Run(at, &covered)});
        if (covered)
            ReadSectors(job, true, at, n, buffer.get());
        else
            std::memset(buffer.get(), 0, std::size_t{n} * 2352);
        if (!bin.Write(buffer.get(), std::size_t{n} * 2352)) {
            job.CaptureCode = kCaptureWrite;
            return;
        }
        at += n;
        gauge.SetPosition(at);
    }
}

// ---------------------------------------------------------------------------
// El Torito boot image

bool ReadOne(CaptureJob& job, std::uint32_t address, std::uint8_t* sector) {
    // The buffer must have room for 2352 bytes, though one block fills only 2048. Failures are not
    // noted in the job; that is left to the caller.
    for (unsigned attempt = 0; attempt < kCaptureReadAttempts; ++attempt)
        if (cdcRead10(job.Device, address, 1, sector, kCdRawSectorSize))
            return true;
    return false;
}

void ExportBootImage(CaptureJob& job, const std::vector<std::string>& sources) {
    _Array<_CDC_TOC_DESC> toc(kCdcTocGrowStep);
    if (!TestAndReadToc(job, toc))
        return;
    if ((toc[0].Control & 4) == 0) {
        job.CaptureCode = kCaptureAudio;
        return;
    }
    std::uint8_t sector[kCdRawSectorSize];
    // The boot record is expected at sector 17, right after the primary volume descriptor: type 0
    // with the "CD001" mark.
    if (!ReadOne(job, 17, sector)) {
        job.CaptureCode = kCaptureReadSector;
        return;
    }
    if (sector[0] != 0 || std::memcmp(sector + 1, "CD001", 5) != 0) {
        job.CaptureCode = kCaptureNoBoot;
        return;
    }
    // The extra byte ends a name that fills all 32. The comparison ignores case and stops at the
    // first zero byte.
    char system[33] = {};
    std::memcpy(system, sector + 7, 32);
    if (strcasecmp(system, "EL TORITO SPECIFICATION") != 0) {
        job.CaptureCode = kCaptureBadBoot;
        return;
    }
    // The catalog address is taken from the boot record before the call overwrites the same buffer
    // with the catalog.
    if (!ReadOne(job, LoadLe32(sector + 71), sector)) {
        job.CaptureCode = kCaptureReadSector;
        return;
    }
    // Byte 0 opens the validation entry. Byte 32 opens the default entry, which is accepted
    // whether marked bootable (0x88) or not (0).
    if (sector[0] != 1 || (sector[32] != 0x88 && sector[32] != 0)) {
        job.CaptureCode = kCaptureBadBoot;
        return;
    }
    const std::uint32_t start = LoadLe32(sector + 40);
    std::uint32_t size = 0;
    switch (sector[33] & 0x0F) {
    case 0: {
        // Without emulation the size is a count of 512-byte units: 5 gives 2560 bytes, which the
        // rounding below turns into 2 sectors. A count of 0 is taken as one full sector.
        const std::uint32_t count = sector[38] | sector[39] << 8;
        size = count == 0 ? 2048 : count * 512;
        break;
    }
    // Types 1 to 3 are diskette images, whose size follows from the type and not from the count:
    // 1228800 bytes are 600 sectors. Hard disk emulation and other types are refused.
    case 1:
        size = 1228800;
        break;
    case 2:
        size = 1474560;
        break;
    case 3:
        size = 2949120;
        break;
    default:
        job.CaptureCode = kCaptureBadBoot;
        return;
    }
    if (RefuseSource(job, {job.Output}, sources))
        return;
    OutputFile out;
    if (!out.Create(job, job.Output))
        return;
    const std::uint32_t sectors = (size + 2047) / 2048;
    CaptureGauge gauge(job.ShowGauge, job.Context);
    gauge.SetRange(0, sectors);
    for (std::uint32_t i = 0; i < sectors; ++i) {
        if (Stopped(job))
            return;
        // An unreadable sector ends the export here instead of being filled with zeros as in the
        // ISO and BIN images.
        if (!ReadOne(job, start + i, sector)) {
            CaptureNoteUnreadable(job, start + i);
            job.CaptureCode = kCaptureReadSector;
            return;
        }
        ++job.SectorsRead;
        if (!out.Write(sector, 2048)) {
            job.CaptureCode = kCaptureWrite;
            return;
        }
        gauge.SetPosition(i + 1);
    }
}

} // namespace

void RunCapture(CaptureJob& job) {
    // Clears the outcome of an earlier run, so the same job can be run again.
    job.CaptureCode = kCaptureOk;
    job.EngineCode = 0;
    job.Cancelled = false;
    job.Reason.clear();
    job.Unreadable.clear();
    job.UnreadableCount = 0;
    job.Written.clear();
    job.SectorsRead = 0;
    // A step must hold at least one raw sector; smaller values, 0 included, are replaced in the
    // job itself.
    if (job.MaxTransfer < kCdRawSectorSize)
        job.MaxTransfer = kCaptureDefaultTransfer;
    if (job.Device == nullptr) {
        job.CaptureCode = kCaptureNotReady;
        return;
    }
    const std::vector<std::string>& sources = job.SourceFiles;
    // BootImage goes before Kind, and a Kind that matches none of the others, such as -1, makes an
    // ISO.
    if (job.BootImage)
        ExportBootImage(job, sources);
    else if (job.Kind == kCaptureBin)
        MakeBin(job, sources);
    else if (job.Kind == kCaptureNrg)
        MakeNrg(job, sources);
    else if (job.Kind == kCaptureUif)
        MakeUif(job, sources);
    else
        MakeIso(job, sources);
    // Unreadable sectors become the result only when nothing else failed, so an earlier cause is
    // not hidden. Cancelled is not consulted, so a cancelled run can carry this code as well.
    if (job.CaptureCode == kCaptureOk && job.EngineCode == 0 && !job.Unreadable.empty())
        job.CaptureCode = kCaptureReadSector;
}
