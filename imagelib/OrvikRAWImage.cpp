// A disc layout presented as a raw image (see OrvikRAWImage.h).
#include "OrvikRAWImage.h"

#include <cstring>
#include <new>

#include "disccore/CdSector.h"
#include "descriptors/DiscDescription.h"

namespace {

// The C2 error field that follows a sector when exactly one of its two bits is asked.
constexpr std::uint32_t kErrorFieldSize = 294;
constexpr std::uint32_t kMostSectorBytes = kCdRawSectorSize + kErrorFieldSize;
constexpr std::uint32_t kAudioMode = TVX_TRACK_AUDIO;
// Stored sectors read from the data file in one piece, and the largest stored sector
// read that way (a raw sector with subchannel); larger ones are read one by one.
constexpr std::uint32_t kRunSectors = 64;
constexpr std::uint32_t kRunSectorLimit = 2448;
// Most sectors one cache block is built of: a larger read is served block by block.
constexpr std::uint32_t kMaxBlockSectors = 256;
constexpr std::int32_t kNoStart = -1;
constexpr std::uint8_t kAdrPosition = 1;

bool IsStored(std::int32_t flag) {
    return flag == TVX_PART_STORED;
}

// Sizes of the parts of a data sector.
struct DataParts {
    bool Mode2;
    bool Form2;
    std::uint32_t User; // 2048 or 2324
    std::uint32_t Edc;  // 288, 280 or 4
};

DataParts PartsOf(bool mode2, bool form2) {
    if (!mode2)
        return {false, false, 2048, 288};
    return form2 ? DataParts{true, true, 2324, 4} : DataParts{true, false, 2048, 280};
}

} // namespace

// ---------------------------------------------------------------------------
// OrvikCacheArray

OrvikCacheArray::OrvikCacheArray(std::uint32_t maxBlocks, std::uint32_t sectorBudget)
    : MaxBlocks(maxBlocks == 0 ? 1 : maxBlocks), SectorBudget(sectorBudget) {}

OrvikCacheArray::~OrvikCacheArray() {
    Clear();
}

const ORVIK_CACHE_BLOCK* OrvikCacheArray::Find(std::uint32_t first, std::uint32_t last) const {
    for (std::size_t i = Items.Count(); i-- > 0;) {
        const ORVIK_CACHE_BLOCK& block = Items[i];
        if (block.FirstSector <= first && last <= block.LastSector)
            return &block;
    }
    return nullptr;
}

void OrvikCacheArray::DropOldest() {
    ORVIK_CACHE_BLOCK& oldest = Items[0];
    CachedTotal -= std::uint64_t{oldest.LastSector} - oldest.FirstSector + 1;
    delete[] oldest.Sectors;
    (void)Items.Delete(0);
}

bool OrvikCacheArray::Add(std::uint32_t first, std::uint32_t last, std::uint8_t* sectors) {
    if (sectors == nullptr || last < first)
        return false;
    const std::uint64_t count = std::uint64_t{last} - first + 1;
    if (SectorBudget != 0) {
        if (count > SectorBudget)
            return false;
        while (Items.Count() != 0 && CachedTotal + count > SectorBudget)
            DropOldest();
    }
    while (Items.Count() >= MaxBlocks)
        DropOldest();
    if (!Items.Add({first, last, sectors}))
        return false;
    CachedTotal += count;
    return true;
}

void OrvikCacheArray::Clear() {
    for (std::size_t i = 0; i < Items.Count(); ++i)
        delete[] Items[i].Sectors;
    Items.Clear();
    CachedTotal = 0;
}

// ---------------------------------------------------------------------------
// OrvikRAWImage

// A track as ReadSectors sees it: its entry, and where it lies in the raw image.
struct OrvikRAWImage::TrackView {
    std::uint32_t Index;
    TVX_TRACK_STRUCTURE Toc;
    std::int64_t First;  // raw image sector of its start
    std::uint32_t Count; // its sectors
    bool Data;
    bool Pregap; // the sector asked lies in the track's pregap
};

// The caller's buffer, filled sector by sector.
struct OrvikRAWImage::Output {
    std::uint8_t* Buffer;
    std::uint32_t Size;
    std::uint32_t Written;
};

OrvikRAWImage::OrvikRAWImage() = default;

OrvikRAWImage::~OrvikRAWImage() {
    OrvikRAWImage::Close();
    Cache.Clear();
}

bool OrvikRAWImage::Open(const char*, const char*) {
    return false;
}

void OrvikRAWImage::Close() {
    delete DataFile;
    DataFile = nullptr;
    layout_.Release();
    layoutLength_ = 0;
    // A later layout must not be served this one's sectors.
    Cache.Clear();
    ForgetRun();
    run_.Release();
    Position = 0;
    Size = 0;
    LeadOut = 0;
    FirstStart = 0;
    LastTrack = 0;
    LastSession = 0;
    lastTrackIndex_ = 0;
}

bool OrvikRAWImage::IsOpen() {
    return !layout_.IsEmpty();
}

std::uint64_t OrvikRAWImage::Tell() {
    return Position;
}

int OrvikRAWImage::Seek(std::int64_t offset, int origin) {
    return RawClampedSeek(Position, Size, offset, origin, &Position) ? 0 : 1;
}

std::uint32_t OrvikRAWImage::Write(const void*, std::uint32_t, std::uint32_t) {
    return 0;
}

int OrvikRAWImage::Printf(const char*, ...) {
    return 0;
}

int OrvikRAWImage::VPrintf(const char*, va_list) {
    return 0;
}

const ORVIK_TRACK_STRUCTURE* OrvikRAWImage::Entry(std::uint32_t index) const {
    ORVIK_DISC_LAYOUT head;
    std::memcpy(&head, layout_.Data(), sizeof head);
    return reinterpret_cast<const ORVIK_TRACK_STRUCTURE*>(layout_.Data() + head.EntryOffset) +
           index;
}

bool OrvikRAWImage::Attach(const void* layout, std::size_t available) {
    Close();
    if (layout == nullptr || available < kOrvikLayoutHeaderSize)
        return false;
    // A handed-over data file belongs to the image from here on, whatever follows.
    ORVIK_DISC_LAYOUT head;
    std::memcpy(&head, layout, sizeof head);
    if (head.DataNameOffset == 0)
        DataFile = head.DataFile;
    OrvikLayoutView view;
    if (!OrvikReadLayout(layout, available, &view) || !layout_.Allocate(head.Length)) {
        Close();
        return false;
    }
    layoutLength_ = head.Length;
    std::memcpy(layout_.Data(), layout, head.Length);
    bool anyTrack = false;
    std::uint32_t session = 0;
    for (std::uint32_t i = 0; i < view.Count; ++i) {
        auto* e = const_cast<ORVIK_TRACK_STRUCTURE*>(Entry(i));
        TVX_TRACK_STRUCTURE toc;
        std::memcpy(&toc, &e->Toc, sizeof toc);
        if (toc.Session < session) {
            Close();
            return false;
        }
        session = toc.Session;
        toc.StartFrames = kNoStart;
        if ((toc.AdrControl >> 4) == kAdrPosition) {
            const std::uint32_t frames = OrvikEntryFrames(toc);
            if (toc.Point == TVX_POINT_LEAD_OUT) {
                LeadOut = frames;
            } else if (VcdIsTrackPoint(toc.Point)) {
                if (toc.Point < LastTrack) {
                    Close();
                    return false;
                }
                LastTrack = toc.Point;
                toc.StartFrames = static_cast<std::int32_t>(frames);
                if (!anyTrack)
                    FirstStart = frames;
                anyTrack = true;
            }
        }
        std::memcpy(&e->Toc, &toc, sizeof toc);
    }
    LastSession = session;
    // A disc needs a session, a track and a lead-out behind its first track.
    if (LastSession == 0 || LastTrack == 0 || LeadOut <= FirstStart) {
        Close();
        return false;
    }
    if (view.DataName != nullptr)
        DataFile = NewRAWFile(view.DataName, "rb");
    if (DataFile == nullptr) {
        Close();
        return false;
    }
    Size = std::uint64_t{LeadOut - FirstStart} * kCdRawSectorSize;
    Position = 0;
    return true;
}

bool OrvikRAWImage::FindSector(std::uint32_t s, TrackView* track) {
    ORVIK_DISC_LAYOUT head;
    std::memcpy(&head, layout_.Data(), sizeof head);
    // The track of the last sector found is tried first: reads move through a track.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint32_t i = pass == 0 ? lastTrackIndex_ : 0; i < head.EntryCount; ++i) {
            ORVIK_TRACK_STRUCTURE e;
            std::memcpy(&e, Entry(i), sizeof e);
            if (!VcdIsTrackPoint(e.Toc.Point) || e.Toc.StartFrames == kNoStart)
                continue;
            const std::int64_t first =
                static_cast<std::int64_t>(static_cast<std::uint32_t>(e.Toc.StartFrames)) -
                FirstStart;
            const bool holds = s >= first && s < first + e.Toc.Length;
            const bool pregap = !holds && s < first && s >= first - e.Pregap;
            if (!holds && !(pass == 1 && pregap)) {
                if (pass == 0)
                    break;
                continue;
            }
            *track = {i, e.Toc, first, e.Toc.Length, (e.Toc.AdrControl & 0x04) != 0, pregap};
            lastTrackIndex_ = i;
            return true;
        }
    }
    return false;
}

void OrvikRAWImage::ForgetRun() {
    runStart_ = 0;
    runBytes_ = 0;
}

// Reads up to `count` stored sectors of the track from sector s on into `into`; the bytes
// read, fewer at the end of the data file or on an error.
std::uint32_t OrvikRAWImage::ReadRun(const TrackView& track, std::uint32_t s, std::uint32_t count,
                                     std::uint8_t* into) {
    const std::uint64_t size = track.Toc.SectorSize;
    const std::uint64_t bytes = size * count;
    std::uint64_t at = 0;
    if (bytes > UINT32_MAX ||
        __builtin_add_overflow(track.Toc.FileOffset, (s - track.First) * size, &at) ||
        at > static_cast<std::uint64_t>(INT64_MAX) ||
        DataFile->Seek(static_cast<std::int64_t>(at), kSeekStart) != 0)
        return 0;
    return DataFile->Read(into, 1, static_cast<std::uint32_t>(bytes));
}

// The first `length` bytes of stored sector s of the track, from the read-ahead run when it
// holds them.
bool OrvikRAWImage::ReadStored(const TrackView& track, std::uint32_t s, std::uint8_t* into,
                               std::uint32_t length) {
    const std::uint32_t size = track.Toc.SectorSize;
    if (length > size)
        return false;
    std::uint64_t at = 0;
    if (__builtin_add_overflow(track.Toc.FileOffset, (s - track.First) * std::uint64_t{size},
                               &at))
        return false;
    if (runBytes_ != 0 && at >= runStart_ && at - runStart_ <= runBytes_ &&
        length <= runBytes_ - (at - runStart_)) {
        std::memcpy(into, run_.Data() + (at - runStart_), length);
        return true;
    }
    ForgetRun();
    if (size > kRunSectorLimit) {
        // A sector larger than a run's slot is read alone, only the part asked.
        return at <= static_cast<std::uint64_t>(INT64_MAX) &&
               DataFile->Seek(static_cast<std::int64_t>(at), kSeekStart) == 0 &&
               DataFile->Read(into, 1, length) == length;
    }
    if (run_.IsEmpty() && !run_.Allocate(std::size_t{kRunSectors} * kRunSectorLimit))
        return false;
    const std::uint64_t left = track.First + track.Count - s;
    const auto sectors = static_cast<std::uint32_t>(left < kRunSectors ? left : kRunSectors);
    const std::uint32_t got = ReadRun(track, s, sectors, run_.Data());
    if (got < length)
        return false;
    runStart_ = at;
    runBytes_ = got;
    std::memcpy(into, run_.Data(), length);
    return true;
}

namespace {

// Appends n bytes (or zeros when from is null) to a sector being assembled.
void Put(std::uint8_t* out, std::uint32_t* length, const void* from, std::uint32_t n) {
    if (from != nullptr)
        std::memcpy(out + *length, from, n);
    else
        std::memset(out + *length, 0, n);
    *length += n;
}

// The error field: 294 zero bytes when exactly one of its two bits is asked.
void PutErrorField(std::uint8_t* out, std::uint32_t* length, std::uint32_t fields) {
    const std::uint32_t bits = fields & kOrvikFieldErrors;
    if (bits == 0x02 || bits == 0x04)
        Put(out, length, nullptr, kErrorFieldSize);
}

bool TypeFits(const DataParts& parts, std::uint32_t type) {
    if (type == kOrvikTypeAny)
        return true;
    if (!parts.Mode2)
        return type == kOrvikTypeMode1;
    return type == kOrvikTypeMode2 || type == (parts.Form2 ? kOrvikTypeForm2 : kOrvikTypeForm1);
}

// A pregap sector reads as zeros in the fields asked. Its form is the track's mode.
bool PutPregap(const TVX_TRACK_STRUCTURE& toc, bool data, std::uint32_t type,
               std::uint32_t fields, std::uint8_t* out, std::uint32_t* length) {
    if (!data) {
        if (type != kOrvikTypeAny && type != kOrvikTypeAudio)
            return false;
        Put(out, length, nullptr, kCdRawSectorSize);
        return true;
    }
    const bool mode2 = toc.Mode == TVX_TRACK_MODE2;
    if (type == kOrvikTypeAudio || (!mode2 && type != kOrvikTypeAny && type != kOrvikTypeMode1) ||
        (mode2 && type == kOrvikTypeMode1))
        return false;
    if (fields & kOrvikFieldSync)
        Put(out, length, nullptr, kCdSyncSize);
    if (fields & kOrvikFieldHeader)
        Put(out, length, nullptr, kCdHeaderSize);
    if ((fields & kOrvikFieldSubheader) && mode2)
        Put(out, length, nullptr, kCdSubheaderSize);
    if (fields & kOrvikFieldUserData)
        Put(out, length, nullptr, mode2 ? 2328 : 2048);
    if ((fields & kOrvikFieldEdcEcc) && !mode2)
        Put(out, length, nullptr, 288);
    return true;
}

} // namespace

bool OrvikRAWImage::ReadDataSector(const TrackView& track, std::uint32_t s, std::uint32_t type,
                                   std::uint32_t fields, std::uint8_t* out,
                                   std::uint32_t* length) {
    const TVX_TRACK_STRUCTURE& t = track.Toc;
    const std::uint32_t storedSize = t.SectorSize < kCdRawSectorSize ? t.SectorSize : kCdRawSectorSize;
    std::uint8_t stored[kCdRawSectorSize];
    if (storedSize == 0 || !ReadStored(track, s, stored, storedSize))
        return false;
    // Where each stored part lies; header and subheader as stored or built from the
    // templates.
    std::uint32_t at = 0;
    const bool syncStored = IsStored(t.SyncStored);
    const std::uint32_t syncAt = at;
    at += syncStored ? kCdSyncSize : 0;
    std::uint8_t header[kCdHeaderSize];
    bool built = false;
    if (IsStored(t.HeaderStored)) {
        if (at + kCdHeaderSize > storedSize)
            return false;
        std::memcpy(header, stored + at, kCdHeaderSize);
        at += kCdHeaderSize;
    } else {
        CdBcdAddress(std::uint64_t{s} + FirstStart, header);
        header[3] = t.HeaderTemplate[3];
        built = true;
    }
    std::uint8_t subheader[kCdSubheaderSize] = {};
    const bool mode2 = header[3] == 2;
    bool form2 = false;
    if (mode2) {
        if (IsStored(t.SubheaderStored)) {
            if (at + kCdSubheaderSize > storedSize)
                return false;
            std::memcpy(subheader, stored + at, kCdSubheaderSize);
            at += kCdSubheaderSize;
        } else {
            std::memcpy(subheader, t.SubheaderTemplate, kCdSubheaderSize);
            built = true;
        }
        form2 = (subheader[2] & kCdSubmodeForm2) != 0;
    }
    const DataParts parts = PartsOf(mode2, form2);
    if (!TypeFits(parts, type))
        return false;
    const bool userStored = IsStored(t.UserDataStored);
    const std::uint32_t userAt = at;
    at += userStored ? parts.User : 0;
    const bool edcStored = IsStored(t.EdcEccStored);
    const std::uint32_t edcAt = at;
    at += edcStored ? parts.Edc : 0;
    // The parts the entry claims must lie inside the stored sector.
    if (at > storedSize)
        return false;
    const bool edcAsked =
        (fields & kOrvikFieldEdcEcc) != 0 || (parts.Form2 && (fields & kOrvikFieldUserData) != 0);
    const bool needUser = (fields & kOrvikFieldUserData) != 0 || (edcAsked && !edcStored) ||
                          (edcAsked && built);
    if (needUser && !userStored)
        return false;
    const std::uint32_t userRaw = mode2 ? 24 : 16;
    if (edcAsked && (!edcStored || built)) {
        // Error codes that the file does not hold, or that must cover a header or
        // subheader made up here: the whole sector is built and its codes computed.
        std::uint8_t raw[kCdRawSectorSize] = {};
        std::memcpy(raw, syncStored ? stored + syncAt : kCdSyncPattern, kCdSyncSize);
        std::memcpy(raw + kSectorHeaderOffset, header, kCdHeaderSize);
        if (mode2)
            std::memcpy(raw + 16, subheader, kCdSubheaderSize);
        std::memcpy(raw + userRaw, stored + userAt, parts.User);
        CdFinishCodes(raw, !mode2 ? CdSectorForm::Mode1
                           : form2 ? CdSectorForm::Mode2Form2
                                   : CdSectorForm::Mode2Form1);
        if (fields & kOrvikFieldSync)
            Put(out, length, raw, kCdSyncSize);
        if (fields & kOrvikFieldHeader)
            Put(out, length, raw + kSectorHeaderOffset, kCdHeaderSize);
        if ((fields & kOrvikFieldSubheader) && mode2)
            Put(out, length, raw + 16, kCdSubheaderSize);
        if (fields & kOrvikFieldUserData)
            Put(out, length, raw + userRaw, parts.User);
        if (edcAsked)
            Put(out, length, raw + userRaw + parts.User, parts.Edc);
        return true;
    }
    if (fields & kOrvikFieldSync)
        Put(out, length, syncStored ? stored + syncAt : kCdSyncPattern, kCdSyncSize);
    if (fields & kOrvikFieldHeader)
        Put(out, length, header, kCdHeaderSize);
    if ((fields & kOrvikFieldSubheader) && mode2)
        Put(out, length, subheader, kCdSubheaderSize);
    if (fields & kOrvikFieldUserData)
        Put(out, length, stored + userAt, parts.User);
    if (edcAsked)
        Put(out, length, stored + edcAt, parts.Edc);
    return true;
}

bool OrvikRAWImage::ReadSector(const TrackView& track, std::uint32_t s, std::uint32_t type,
                               std::uint32_t fields, std::uint8_t* out, std::uint32_t* length) {
    *length = 0;
    bool ok = false;
    if (track.Pregap) {
        ok = PutPregap(track.Toc, track.Data, type, fields, out, length);
    } else if (track.Data) {
        if (type == kOrvikTypeAudio)
            return false;
        ok = ReadDataSector(track, s, type, fields, out, length);
    } else {
        ok = (type == kOrvikTypeAny || type == kOrvikTypeAudio) && track.Toc.SectorSize >= kCdRawSectorSize &&
             ReadStored(track, s, out, kCdRawSectorSize);
        *length = ok ? kCdRawSectorSize : 0;
    }
    if (ok)
        PutErrorField(out, length, fields);
    return ok;
}

// Sectors stored whole (raw 2352 bytes, or audio) and asked whole: read in one piece
// straight into the caller's buffer.
bool OrvikRAWImage::ReadWholeRun(const TrackView& track, std::uint32_t s, std::uint32_t count,
                                 Output& out, std::uint32_t* done) {
    const std::uint32_t room = (out.Size - out.Written) / kCdRawSectorSize;
    const std::uint64_t left = track.First + track.Count - s;
    std::uint32_t n = count < room ? count : room;
    if (n > left)
        n = static_cast<std::uint32_t>(left);
    *done = 0;
    if (n == 0)
        return true;
    ForgetRun();
    if (ReadRun(track, s, n, out.Buffer + out.Written) != std::uint64_t{n} * kCdRawSectorSize)
        return false;
    out.Written += n * kCdRawSectorSize;
    *done = n;
    return true;
}

bool OrvikRAWImage::ReadSectors(std::uint32_t first, std::uint32_t count, void* buffer,
                                std::uint32_t bufferSize, std::uint32_t expectedType,
                                std::uint32_t fields, std::uint32_t* done) {
    std::uint32_t finished = 0;
    if (done != nullptr)
        *done = 0;
    if (!IsOpen() || (buffer == nullptr && bufferSize != 0))
        return false;
    Output out{static_cast<std::uint8_t*>(buffer), bufferSize, 0};
    std::uint8_t sector[kMostSectorBytes];
    bool ok = true;
    while (finished < count) {
        const std::uint64_t s64 = std::uint64_t{first} + finished;
        TrackView track;
        if (s64 > UINT32_MAX || !FindSector(static_cast<std::uint32_t>(s64), &track)) {
            ok = false;
            break;
        }
        const auto s = static_cast<std::uint32_t>(s64);
        const TVX_TRACK_STRUCTURE& t = track.Toc;
        const bool whole = !track.Pregap && t.SectorSize == kCdRawSectorSize &&
                           (!track.Data || (IsStored(t.SyncStored) && IsStored(t.HeaderStored) &&
                                            IsStored(t.UserDataStored) && IsStored(t.EdcEccStored) &&
                                            (t.Mode != TVX_TRACK_MODE2 || IsStored(t.SubheaderStored))));
        if (whole && fields == kOrvikFieldsAll && expectedType == kOrvikTypeAny) {
            std::uint32_t n = 0;
            if (!ReadWholeRun(track, s, count - finished, out, &n)) {
                ok = false;
                break;
            }
            if (n == 0)
                break; // the next sector does not fit
            finished += n;
            continue;
        }
        std::uint32_t length = 0;
        if (!ReadSector(track, s, expectedType, fields, sector, &length)) {
            ok = false;
            break;
        }
        if (length > out.Size - out.Written)
            break;
        std::memcpy(out.Buffer + out.Written, sector, length);
        out.Written += length;
        ++finished;
    }
    if (done != nullptr)
        *done = finished;
    return ok;
}

// Builds sectors lo..hi into `into`. A sector that cannot be built reads as zeros; false
// when any could not.
bool OrvikRAWImage::BuildBlock(std::uint32_t lo, std::uint32_t hi, std::uint8_t* into) {
    const std::uint32_t count = hi - lo + 1;
    std::uint32_t done = 0;
    if (ReadSectors(lo, count, into, count * kCdRawSectorSize, kOrvikTypeAny, kOrvikFieldsAll, &done) &&
        done == count)
        return true;
    // One sector that cannot be built must not take its neighbours with it.
    for (std::uint32_t s = lo; s <= hi; ++s) {
        std::uint8_t* at = into + std::size_t{s - lo} * kCdRawSectorSize;
        if (!ReadSectors(s, 1, at, kCdRawSectorSize, kOrvikTypeAny, kOrvikFieldsAll, &done) || done != 1)
            std::memset(at, 0, kCdRawSectorSize);
    }
    return false;
}

std::uint32_t OrvikRAWImage::Read(void* buffer, std::uint32_t itemSize, std::uint32_t itemCount) {
    if (!IsOpen() || buffer == nullptr || Position >= Size)
        return 0;
    std::uint64_t length = std::uint64_t{itemSize} * itemCount;
    if (length > Size - Position)
        length = Size - Position;
    if (length > UINT32_MAX)
        length = UINT32_MAX;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t sectors = Size / kCdRawSectorSize;
    std::uint64_t copied = 0;
    while (copied < length) {
        const auto lo = static_cast<std::uint32_t>(Position / kCdRawSectorSize);
        std::uint64_t hi64 = (Position + (length - copied) - 1) / kCdRawSectorSize;
        if (hi64 - lo >= kMaxBlockSectors)
            hi64 = lo + kMaxBlockSectors - 1;
        auto hi = static_cast<std::uint32_t>(hi64);
        const std::uint8_t* sectorsAt = nullptr;
        std::uint32_t blockFirst = lo;
        std::uint8_t* built = nullptr;
        if (const ORVIK_CACHE_BLOCK* block = Cache.Find(lo, hi)) {
            sectorsAt = block->Sectors;
            blockFirst = block->FirstSector;
        } else {
            // Small reads build a whole block, so that the next ones find it.
            if (hi - lo + 1 < kOrvikBuildSectors && std::uint64_t{lo} + kOrvikBuildSectors <= sectors)
                hi = lo + kOrvikBuildSectors - 1;
            built = new (std::nothrow) std::uint8_t[std::size_t{hi - lo + 1} * kCdRawSectorSize];
            if (built == nullptr)
                break;
            if (BuildBlock(lo, hi, built) && Cache.Add(lo, hi, built))
                sectorsAt = built, built = nullptr;
            else
                sectorsAt = built;
        }
        const std::uint64_t offset = Position - std::uint64_t{blockFirst} * kCdRawSectorSize;
        const std::uint64_t blockEnd = (std::uint64_t{hi} + 1) * kCdRawSectorSize - std::uint64_t{blockFirst} * kCdRawSectorSize;
        std::uint64_t n = blockEnd - offset;
        if (n > length - copied)
            n = length - copied;
        std::memcpy(out + copied, sectorsAt + offset, n);
        delete[] built;
        copied += n;
        Position += n;
    }
    return static_cast<std::uint32_t>(copied);
}
