// The layout reader of CUE sheets (see CueReader.h).
#include "descriptors/CueReader.h"

#include "Array.h"
#include "SectorImage.h"
#include "disccore/CdAddress.h"
#include "descriptors/LayoutRequest.h"

#include <memory>
#include <new>

namespace {

// Entries while reading: the tracks, then the three lead-in entries in front.
constexpr std::size_t kEntryGrowStep = 30;
// Minutes are single bytes in a layout entry: 255:59:74 is its last address.
constexpr std::uint32_t kLayoutMaxFrames = 255 * kCdFramesPerMinute + 59 * kCdFramesPerSecond + 74;
constexpr std::uint8_t kAudioAdrControl = 0x10; // ADR 1
constexpr std::uint8_t kDataAdrControl = 0x14;  // ADR 1, data track

bool Refuse(CueSheet& sheet, CueProblem problem, std::uint32_t track) {
    sheet.Error = {problem, 0, track};
    return false;
}

bool IsAudio(const CueTrack& t) {
    return t.Type == CueTrackType::Audio || t.Type == CueTrackType::Mode0;
}

void SetAddress(TVX_TRACK_STRUCTURE& e, std::uint32_t frames) {
    const CdMsf a = CdFramesToMsf(frames);
    e.PMin = a.Minute;
    e.PSec = a.Second;
    e.PFrame = a.Frame;
}

// The entry of track k, placed at *offset of the data file; *offset moves past it.
bool DescribeTrack(CueSheet& sheet, std::uint32_t k, std::uint64_t fileSize, std::uint64_t* offset,
                   TVX_TRACK_STRUCTURE& e) {
    const CueTrack& t = sheet.Tracks[k];
    const std::uint32_t start = t.FirstIndex + kCdLbaZeroFrames;
    e = TVX_TRACK_STRUCTURE{};
    e.Session = 1;
    e.AdrControl =
        static_cast<std::uint8_t>((IsAudio(t) ? kAudioAdrControl : kDataAdrControl) | t.Control);
    e.Point = static_cast<std::uint8_t>(t.Number);
    e.Mode = IsAudio(t)                      ? TVX_TRACK_AUDIO
             : t.Type == CueTrackType::Mode1 ? TVX_TRACK_MODE1
                                             : TVX_TRACK_MODE2;
    e.SectorSize = t.SectorSize;
    e.SectorSizeNoSub = t.SectorSize;
    // First, so that no size outside the table (0 included) is computed with.
    if (!VcdDescribeTrackSectors(e))
        return Refuse(sheet, CueProblem::SectorSizeMode, t.Number);
    if (*offset >= fileSize)
        return Refuse(sheet, CueProblem::DataTooShort, t.Number);
    if (start > kLayoutMaxFrames)
        return Refuse(sheet, CueProblem::AddressTooLarge, t.Number);
    SetAddress(e, start);
    e.StartFrames = static_cast<std::int32_t>(start);
    e.FileOffset = *offset;
    std::uint64_t length = 0;
    if (k + 1 < sheet.TrackCount) {
        // The grammar has every track start after the one before it.
        length = sheet.Tracks[k + 1].FirstIndex + kCdLbaZeroFrames - start;
    } else {
        length = (fileSize - *offset) / t.SectorSize;
        if (length == 0)
            return Refuse(sheet, CueProblem::TrackTooShort, t.Number);
        if (start + length > kLayoutMaxFrames)
            return Refuse(sheet, CueProblem::AddressTooLarge, t.Number);
    }
    e.Length = static_cast<std::uint32_t>(length);
    *offset += length * t.SectorSize;
    return true;
}

// A lead-in entry: session 1, the first track's ADR/CONTROL and mode, 2352-byte sectors.
TVX_TRACK_STRUCTURE LeadInEntry(const TVX_TRACK_STRUCTURE& first, std::uint8_t point) {
    TVX_TRACK_STRUCTURE e{};
    e.Session = 1;
    e.AdrControl = first.AdrControl;
    e.Point = point;
    e.Mode = first.Mode;
    e.SectorSize = kCdRawSectorSize;
    e.SectorSizeNoSub = kCdRawSectorSize;
    return e;
}

TVX_MOUNT_REQUEST* ReadCue(const char* path, CueSheet& sheet) {
    if (!CueReadSheet(path, CueDialect::Mount, sheet))
        return nullptr;
    OrvikRAWFile* data = CueOpenDataFile(path, sheet);
    if (data == nullptr)
        return nullptr;
    const std::uint64_t fileSize = RawFileSize(data);
    FreeRAWFile(data);

    _Array<TVX_TRACK_STRUCTURE> entries(kEntryGrowStep);
    const CueTrack& firstTrack = sheet.Tracks[0];
    std::uint64_t offset = std::uint64_t{firstTrack.FirstIndex} * firstTrack.SectorSize;
    for (std::uint32_t k = 0; k < sheet.TrackCount; ++k) {
        TVX_TRACK_STRUCTURE e;
        if (!DescribeTrack(sheet, k, fileSize, &offset, e))
            return nullptr;
        if (!entries.Add(e)) {
            Refuse(sheet, CueProblem::NoMemory, 0);
            return nullptr;
        }
    }
    const TVX_TRACK_STRUCTURE first = entries[0];
    const TVX_TRACK_STRUCTURE& last = entries[entries.Count() - 1];
    TVX_TRACK_STRUCTURE a0 = LeadInEntry(first, TVX_POINT_FIRST_TRACK);
    a0.PMin = first.Point;
    a0.PSec = first.Mode == TVX_TRACK_MODE2 ? 2 : 0; // disc type
    TVX_TRACK_STRUCTURE a1 = LeadInEntry(first, TVX_POINT_LAST_TRACK);
    a1.PMin = static_cast<std::uint8_t>(sheet.TrackCount);
    TVX_TRACK_STRUCTURE a2 = LeadInEntry(first, TVX_POINT_LEAD_OUT);
    SetAddress(a2, static_cast<std::uint32_t>(last.StartFrames) + last.Length);
    if (!entries.Insert(0, a0) || !entries.Insert(1, a1) || !entries.Insert(2, a2)) {
        Refuse(sheet, CueProblem::NoMemory, 0);
        return nullptr;
    }
    TVX_MOUNT_REQUEST* request =
        VcdBuildLayoutRequest(sheet.DataPath, path, entries.Items(), entries.Count());
    if (request == nullptr)
        Refuse(sheet, CueProblem::NoMemory, 0);
    return request;
}

} // namespace

TVX_MOUNT_REQUEST* VcdReadCueExplained(const char* path, CueError* error) {
    std::unique_ptr<CueSheet> sheet(new (std::nothrow) CueSheet);
    if (sheet == nullptr) {
        if (error != nullptr)
            *error = {CueProblem::NoMemory, 0, 0};
        return nullptr;
    }
    sheet->Error = {CueProblem::Unreadable, 0, 0};
    TVX_MOUNT_REQUEST* request = path == nullptr ? nullptr : ReadCue(path, *sheet);
    if (error != nullptr)
        *error = request != nullptr ? CueError{} : sheet->Error;
    return request;
}

TVX_MOUNT_REQUEST* VcdReadCue(const char* path) {
    return VcdReadCueExplained(path, nullptr);
}
