#include "OrvikCUEFile.h"

#include <cstring>
#include <memory>
#include <new>

#include "SectorImage.h"
#include "disccore/CdAddress.h"

namespace {

// Where the volume descriptors of a track's file system begin.
constexpr std::uint32_t kDescriptorSector = 16;
constexpr std::uint8_t kSetTerminator = 255;
constexpr std::uint8_t kPrimaryDescriptor = 1;

// The volume creation time in a primary descriptor: 4 digits of year, then 2 each of
// month, day, hour, minute, second and hundredths.
constexpr std::size_t kCreationTimeOffset = 813;

bool HasIdentifier(const std::uint8_t* descriptor, const char* identifier) {
    return std::memcmp(descriptor + 1, identifier, std::strlen(identifier)) == 0;
}

// "yyyy-mm-dd-hh mm:ss:cc" from the descriptor's date field.
void CopyCreationTime(const std::uint8_t* descriptor, char out[23]) {
    const char* date = reinterpret_cast<const char*>(descriptor + kCreationTimeOffset);
    // Digits taken from the field, and the separator written after them.
    struct Piece {
        std::size_t Digits;
        char After;
    };
    constexpr Piece kPieces[] = {{4, '-'}, {2, '-'}, {2, '-'}, {2, ' '},
                                 {2, ':'}, {2, ':'}, {2, 0}};
    std::size_t at = 0;
    for (const Piece& p : kPieces) {
        std::memcpy(out + at, date, p.Digits);
        date += p.Digits;
        at += p.Digits;
        if (p.After != 0)
            out[at++] = p.After;
    }
    out[at] = 0;
}

std::uint32_t ModeOf(CueTrackType type) {
    switch (type) {
    case CueTrackType::Audio:
        return kCueModeAudio;
    case CueTrackType::Mode0:
        return kCueModeMode0;
    case CueTrackType::Mode1:
        return kCueModeMode1;
    case CueTrackType::Mode2:
        return kCueModeMode2;
    }
    return kCueModeAudio;
}

bool IsDataMode(std::uint32_t mode) {
    return mode == kCueModeMode1 || mode == kCueModeMode2;
}

} // namespace

std::uint32_t CueDataOffset(std::uint32_t mode) {
    if (mode == kCueModeMode1)
        return 16;
    if (mode == kCueModeMode2)
        return 24;
    return 0;
}

OrvikCUEFile::~OrvikCUEFile() {
    Close();
}

bool OrvikCUEFile::Open(const char* path, const char* mode) {
    (void)mode;
    Close();
    Cancelled = 0;
    std::unique_ptr<CueSheet> sheet(new (std::nothrow) CueSheet);
    if (sheet == nullptr) {
        LastError = {CueProblem::NoMemory, 0, 0};
        return false;
    }
    const bool described = CueReadSheet(path, CueDialect::Image, *sheet) && TakeTracks(*sheet) &&
                           OpenDataFile(path, *sheet);
    LastError = sheet->Error;
    if (!described) {
        Close();
        return false;
    }
    return FinishOpen();
}

bool OrvikCUEFile::FinishOpen() {
    ProbeIsoTracks();
    std::int32_t session = 1;
    if (!ChooseSession(session)) {
        Close();
        return false;
    }
    // Without usable descriptors the stream shows the data file's own sectors.
    (void)BuildSessionView(session);
    Position = 0;
    return true;
}

bool OrvikCUEFile::TakeTracks(CueSheet& sheet) {
    for (std::uint32_t i = 0; i < sheet.TrackCount; ++i) {
        const CueTrack& t = sheet.Tracks[i];
        CUE_TRACK_INFO info{};
        info.TrackNumber = static_cast<std::int32_t>(t.Number);
        info.Session = static_cast<std::int32_t>(t.Session);
        info.Mode = ModeOf(t.Type);
        info.SectorSize = kCdRawSectorSize;
        info.StartSector = t.Index1;
        const CdMsf start = CdFramesToMsf(t.Index1);
        info.StartMsf[0] = start.Minute;
        info.StartMsf[1] = start.Second;
        info.StartMsf[2] = start.Frame;
        info.Pregap = t.Pregap;
        info.Postgap = t.Postgap;
        // The control bits into the high nibble.
        info.Flags = static_cast<std::int32_t>(t.Control << 4);
        if (!Tracks.Add(info)) {
            sheet.Error = {CueProblem::NoMemory, 0, 0};
            return false;
        }
    }
    return true;
}

bool OrvikCUEFile::OpenDataFile(const char* sheetPath, CueSheet& sheet) {
    if (!ImagePath.Allocate(kCuePathSize)) {
        sheet.Error = {CueProblem::NoMemory, 0, 0};
        return false;
    }
    std::memcpy(ImagePath.Data(), sheet.DataPath, kCuePathSize);
    RawFile = CueOpenDataFile(sheetPath, sheet);
    if (RawFile == nullptr)
        return false;
    const std::uint64_t sectors = RawFileSize(RawFile) / kCdRawSectorSize;
    if (sectors > UINT32_MAX) {
        sheet.Error = {CueProblem::DataFile, 0, 0};
        return false;
    }
    SectorCount = static_cast<std::uint32_t>(sectors);
    // A data file shorter than the sheet says: a track starting outside it has nothing to
    // read, and the tracks before it would end in the wrong place.
    for (std::size_t i = 0; i < Tracks.Count(); ++i) {
        if (Tracks[i].StartSector >= SectorCount) {
            sheet.Error = {CueProblem::DataTooShort, 0,
                           static_cast<std::uint32_t>(Tracks[i].TrackNumber)};
            return false;
        }
    }
    return true;
}

bool OrvikCUEFile::ReadUserData(std::uint64_t sector, std::uint32_t dataOffset, void* out) {
    if (RawFile == nullptr || sector >= SectorCount)
        return false;
    const std::uint64_t at = sector * kCdRawSectorSize + dataOffset;
    return RawFile->Seek(static_cast<std::int64_t>(at), kSeekStart) == 0 &&
           RawFile->Read(out, 1, kCdUserDataSize) == kCdUserDataSize;
}

void OrvikCUEFile::ProbeIsoTracks() {
    std::uint8_t descriptor[kCdUserDataSize];
    for (std::size_t i = 0; i < Tracks.Count(); ++i) {
        CUE_TRACK_INFO& t = Tracks[i];
        if (!IsDataMode(t.Mode))
            continue;
        const std::uint64_t sector = std::uint64_t{t.StartSector} + kDescriptorSector;
        if (!ReadUserData(sector, CueDataOffset(t.Mode), descriptor) ||
            descriptor[0] != kPrimaryDescriptor || !HasIdentifier(descriptor, "CD001"))
            continue;
        t.IsIso = 1;
        CopyCreationTime(descriptor, t.CreationTime);
    }
}

bool OrvikCUEFile::ChooseSession(std::int32_t& session) {
    session = 1;
    if (Tracks.Count() == 0)
        return true;
    const std::int32_t last = Tracks[Tracks.Count() - 1].Session;
    if (last == 1)
        return true;
    std::int32_t proposal = last;
    // The raw data file is this image's RawFile; a pointer does not fit the 32-bit argument.
    if (EventHandler != nullptr && EventHandler(this, SessionChoice, 0, &proposal) != 0) {
        Cancelled = 1;
        return false;
    }
    session = proposal;
    return true;
}

bool OrvikCUEFile::BuildSessionView(std::int32_t session) {
    SessionView.Clear();
    const CUE_TRACK_INFO* first = nullptr;
    for (std::size_t i = 0; i < Tracks.Count() && first == nullptr; ++i) {
        if (Tracks[i].Session == session)
            first = &Tracks[i];
    }
    if (first == nullptr || !IsDataMode(first->Mode))
        return false;
    const std::uint32_t offset = CueDataOffset(first->Mode);
    std::uint64_t s = std::uint64_t{first->StartSector} + kDescriptorSector;
    RAW_ISO_VD vd;
    auto keep = [&]() {
        return SessionView.Count() < kCueMaxViewDescriptors && SessionView.Add(vd);
    };
    if (first->IsIso) {
        // The ISO 9660 set, up to and including its terminator.
        while (ReadUserData(s, offset, vd.Bytes) && HasIdentifier(vd.Bytes, "CD001") && keep()) {
            ++s;
            if (vd.Bytes[0] == kSetTerminator)
                break;
        }
    }
    if (!ReadUserData(s, offset, vd.Bytes) || !HasIdentifier(vd.Bytes, "NSR0"))
        return true;
    // A UDF run: NSR0x and BOOT2 descriptors, ended by TEA01 or anything else.
    do {
        const bool terminator = HasIdentifier(vd.Bytes, "TEA01");
        if (!terminator && !HasIdentifier(vd.Bytes, "NSR0") && !HasIdentifier(vd.Bytes, "BOOT2"))
            break;
        if (!keep() || terminator)
            break;
        ++s;
    } while (ReadUserData(s, offset, vd.Bytes));
    return true;
}

int OrvikCUEFile::FindTrack(std::uint32_t sector, std::uint32_t* dataOffset) {
    if (sector >= SectorCount || Tracks.Count() == 0 || sector < Tracks[0].StartSector)
        return -1;
    std::size_t index = 0;
    while (index + 1 < Tracks.Count() && Tracks[index + 1].StartSector <= sector)
        ++index;
    if (dataOffset != nullptr)
        *dataOffset = CueDataOffset(Tracks[index].Mode);
    return static_cast<int>(index);
}

std::uint32_t OrvikCUEFile::Read(void* buffer, std::uint32_t length) {
    if (RawFile == nullptr || buffer == nullptr)
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t total = 0;
    while (total < length) {
        const std::uint64_t i = Position / kCdUserDataSize;
        const auto b = static_cast<std::uint32_t>(Position % kCdUserDataSize);
        std::uint32_t n = kCdUserDataSize - b;
        if (n > length - total)
            n = length - total;
        std::uint32_t offset = 0;
        if (i >= SectorCount || FindTrack(static_cast<std::uint32_t>(i), &offset) < 0)
            break;
        std::uint32_t got = 0;
        if (i >= kDescriptorSector && i - kDescriptorSector < SessionView.Count()) {
            std::memcpy(out + total, SessionView[i - kDescriptorSector].Bytes + b, n);
            got = n;
        } else {
            const std::uint64_t at = i * kCdRawSectorSize + offset + b;
            if (RawFile->Seek(static_cast<std::int64_t>(at), kSeekStart) == 0)
                got = RawFile->Read(out + total, 1, n);
        }
        Position += got;
        total += got;
        if (got < n)
            break;
    }
    return total;
}

std::uint32_t OrvikCUEFile::Write(const void*, std::uint32_t) {
    return 0;
}

int OrvikCUEFile::Seek(std::int64_t offset, int origin) {
    if (RawFile == nullptr)
        return 1;
    const std::int64_t end = std::int64_t{SectorCount} * kCdUserDataSize;
    std::int64_t base = 0;
    if (!RawSeekBase(Position, static_cast<std::uint64_t>(end), origin, &base))
        return 1;
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        return 1;
    Position = static_cast<std::uint64_t>(target > end ? end : target);
    return 0;
}

std::uint64_t OrvikCUEFile::Tell() {
    return Position;
}

void OrvikCUEFile::Close() {
    OrvikFile::Close();
    ImagePath.Release();
    Tracks.Clear();
    SessionView.Clear();
    Position = 0;
    SectorCount = 0;
}

bool OrvikCUEFile::Create(const char*) {
    return false;
}
