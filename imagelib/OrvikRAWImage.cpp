// A disc layout presented as a raw image (see OrvikRAWImage.h).
#include "OrvikRAWImage.h"

#include <cstring>
#include <new>

#include "descriptors/DiscDescription.h"

namespace {

// Stored sectors read ahead from the data file in one piece.
constexpr std::uint32_t kReadAheadSectors = 64;
// Room for one raw sector and, behind it, a full read-ahead of stored sectors at their largest
// size.
constexpr std::uint32_t kScratchSize =
    kCdRawSectorSize + kReadAheadSectors * kCdReadAheadSectorLimit;
// Most sectors one cache block is built of: a larger read is served block by block.
constexpr std::uint32_t kMaxBlockSectors = 256;
// Marks entries that are not tracks with a position, so that FindSector passes over them.
constexpr std::int32_t kNoStart = -1;
constexpr std::uint8_t kAdrPosition = 1;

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

// Oldest means added first, since Find does not reorder the blocks. The list must not be empty.
void OrvikCacheArray::DropOldest() {
    ORVIK_CACHE_BLOCK& oldest = Items[0];
    CachedTotal -= std::uint64_t{oldest.LastSector} - oldest.FirstSector + 1;
    delete[] oldest.Sectors;
    (void)Items.Delete(0);
}

// On true the cache owns sectors and frees them with delete[]; on false they remain the caller's.
bool OrvikCacheArray::Add(std::uint32_t first, std::uint32_t last, std::uint8_t* sectors) {
    if (sectors == nullptr || last < first)
        return false;
    const std::uint64_t count = std::uint64_t{last} - first + 1;
    // A budget of 0 means no limit on sectors. A block larger than the whole budget is refused
    // before anything is dropped for it.
    if (SectorBudget != 0) {
        if (count > SectorBudget)
            return false;
        // With a budget of 100 and three blocks of 30 cached, adding 20 makes 110, so one block
        // goes, and 60 + 20 = 80 fits.
        while (Items.Count() != 0 && CachedTotal + count > SectorBudget)
            DropOldest();
    }
    // MaxBlocks is at least 1, so this stops at the latest when the list is empty and DropOldest
    // always has a block to drop.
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

OrvikRAWImage::OrvikRAWImage() = default;

// The base destructor closes only its own descriptor, so the data file and the cached sectors have
// to be released here.
OrvikRAWImage::~OrvikRAWImage() {
    OrvikRAWImage::Close();
    Cache.Clear();
}

// An image gets its contents through Attach, not from a path, so this refuses and leaves an
// attached layout alone.
bool OrvikRAWImage::Open(const char*, const char*) {
    return false;
}

// Returns the object to its state before Attach, and deletes the data file whether it was opened
// by name or handed over. Attach relies on this both at its start and when it fails.
void OrvikRAWImage::Close() {
    delete DataFile;
    DataFile = nullptr;
    layout_.Release();
    layoutLength_ = 0;
    // A later layout must not be served this one's sectors.
    Cache.Clear();
    scratch_.Release();
    Position = 0;
    Size = 0;
    LeadOut = 0;
    FirstStart = 0;
    LastTrack = 0;
    LastSession = 0;
    lastTrackIndex_ = 0;
}

bool OrvikRAWImage::IsOpen() {
    // Holding a layout is what counts as open; the descriptor of the base class is not used here.
    return !layout_.IsEmpty();
}

std::uint64_t OrvikRAWImage::Tell() {
    return Position;
}

int OrvikRAWImage::Seek(std::int64_t offset, int origin) {
    // Unlike the base class, a target outside the image is not an error: it is clamped to 0 or
    // Size, and only an unknown origin returns 1.
    return RawClampedSeek(Position, Size, offset, origin, &Position) ? 0 : 1;
}

// Requires an attached layout and an index below its entry count; neither is checked. The pointer
// may be unaligned and ends with the layout.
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
    // Read before the layout is checked, so that Close frees the handed-over file even when the
    // layout is then refused. Only the early return above leaves the file with the caller.
    std::memcpy(&head, layout, sizeof head);
    if (head.DataNameOffset == 0)
        DataFile = head.DataFile;
    OrvikLayoutView view;
    if (!OrvikReadLayout(layout, available, &view) || !layout_.Allocate(head.Length)) {
        Close();
        return false;
    }
    layoutLength_ = head.Length;
    // The changes below go into this private copy; the caller's layout is not modified. The view
    // still points into the caller's bytes, including the name used further down.
    std::memcpy(layout_.Data(), layout, head.Length);
    bool anyTrack = false;
    std::uint32_t session = 0;
    for (std::uint32_t i = 0; i < view.Count; ++i) {
        auto* e = const_cast<ORVIK_TRACK_STRUCTURE*>(Entry(i));
        TVX_TRACK_STRUCTURE toc;
        std::memcpy(&toc, &e->Toc, sizeof toc);
        // Session numbers may repeat but not fall from one entry to the next.
        if (toc.Session < session) {
            Close();
            return false;
        }
        session = toc.Session;
        // Whatever start the layout brought along is discarded; only tracks with a position get
        // one again below.
        toc.StartFrames = kNoStart;
        // The upper four bits hold the ADR value: 0x14 gives 1 and is used, while 0x54 gives 5 and
        // keeps no start.
        if ((toc.AdrControl >> 4) == kAdrPosition) {
            const std::uint32_t frames = OrvikEntryFrames(toc);
            if (toc.Point == TVX_POINT_LEAD_OUT) {
                // A later lead-out replaces an earlier one, so with several sessions the last one
                // in the table sets the end of the image.
                LeadOut = frames;
            } else if (VcdIsTrackPoint(toc.Point)) {
                if (toc.Point < LastTrack) {
                    Close();
                    return false;
                }
                LastTrack = toc.Point;
                toc.StartFrames = static_cast<std::int32_t>(frames);
                // The first track in table order becomes sector 0 of the image, and the other
                // positions are counted from it.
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
    // Opened last, so no file is touched for a layout that has already been refused.
    if (view.DataName != nullptr)
        DataFile = NewRAWFile(view.DataName, "rb");
    if (DataFile == nullptr) {
        Close();
        return false;
    }
    // With a first start of 150 and a lead-out at 300150, the image has 300000 raw sectors, gaps
    // included.
    Size = std::uint64_t{LeadOut - FirstStart} * kCdRawSectorSize;
    Position = 0;
    return true;
}

// The run of sector s (counted from the first track's start): the track that holds it, or
// the pregap before a track, which is not stored.
CdReadStatus OrvikRAWImage::LocateRun(void* context, std::uint64_t sector, CdSectorRun* run) {
    // The context is the image that ReadSectors put into the source.
    auto* image = static_cast<OrvikRAWImage*>(context);
    if (sector > UINT32_MAX)
        return CdReadStatus::OutOfRange;
    const auto s = static_cast<std::uint32_t>(sector);
    std::uint32_t index = 0;
    bool pregap = false;
    if (!image->FindSector(s, &index, &pregap))
        return CdReadStatus::OutOfRange;
    const TVX_TRACK_STRUCTURE& toc = image->Entry(index)->Toc;
    // StartFrames is signed, so it goes through the unsigned type to keep a very high start from
    // turning negative. The difference is then taken in 64 bits.
    const std::int64_t first =
        static_cast<std::int64_t>(static_cast<std::uint32_t>(toc.StartFrames)) - image->FirstStart;
    *run = CdSectorRun{
        &toc, CdSectorHolding::Zeros, 0, nullptr, 0, std::uint64_t{s} + image->FirstStart, 0};
    if (pregap) {
        // For a track at sector 1000 with a pregap of 150, sector 900 gives a run of 100 zero
        // sectors, up to the track's start.
        run->Count = static_cast<std::uint32_t>(first - s);
        return CdReadStatus::Ok;
    }
    run->Holding = CdSectorHolding::Stored;
    // The run reaches to the end of the track. With a start of 1000, a length of 500 and s = 1200,
    // 300 sectors remain, and the data begins 200 stored sectors past the track's file offset.
    run->Count = static_cast<std::uint32_t>(first + toc.Length - s);
    if (__builtin_add_overflow(toc.FileOffset, (s - first) * std::uint64_t{toc.SectorSize},
                               &run->Position))
        return CdReadStatus::ShortRead;
    return CdReadStatus::Ok;
}

bool OrvikRAWImage::FindSector(std::uint32_t s, std::uint32_t* index, bool* pregap) {
    ORVIK_DISC_LAYOUT head;
    std::memcpy(&head, layout_.Data(), sizeof head);
    // The track of the last sector found is tried first: reads move through a track.
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass tests a single track, the remembered one or the next track entry after
        // it, and gives up if that does not hold s. The second pass goes through the table from
        // its start.
        for (std::uint32_t i = pass == 0 ? lastTrackIndex_ : 0; i < head.EntryCount; ++i) {
            ORVIK_TRACK_STRUCTURE e;
            std::memcpy(&e, Entry(i), sizeof e);
            if (!VcdIsTrackPoint(e.Toc.Point) || e.Toc.StartFrames == kNoStart)
                continue;
            const std::int64_t first =
                static_cast<std::int64_t>(static_cast<std::uint32_t>(e.Toc.StartFrames)) -
                FirstStart;
            // Signed 64-bit arithmetic lets first, or first less the pregap, fall below zero
            // without wrapping.
            const bool holds = s >= first && s < first + e.Toc.Length;
            const bool before = !holds && s < first && s >= first - e.Pregap;
            // A pregap match counts only in the second pass. If track 1 stores sectors that track
            // 2 also claims as pregap, a remembered track 2 must not answer with zeros; in table
            // order, track 1 is found first.
            if (!holds && !(pass == 1 && before)) {
                if (pass == 0)
                    break;
                continue;
            }
            *index = i;
            *pregap = before;
            lastTrackIndex_ = i;
            return true;
        }
    }
    return false;
}

std::uint32_t OrvikRAWImage::ReadData(void* context, const CdSectorRun&, std::uint64_t position,
                                      void* into, std::uint32_t length) {
    OrvikRAWFile* data = static_cast<OrvikRAWImage*>(context)->DataFile;
    // Seek takes a signed offset, so larger positions are turned away first. Seeking before each
    // read means that the data file's current position does not matter.
    if (position > static_cast<std::uint64_t>(INT64_MAX) ||
        data->Seek(static_cast<std::int64_t>(position), kSeekStart) != 0)
        return 0;
    return data->Read(into, 1, length);
}

std::uint8_t* OrvikRAWImage::Scratch(void* context, std::uint32_t* size) {
    auto* image = static_cast<OrvikRAWImage*>(context);
    // Allocated at the first use and then kept until Close, so repeated reads share one buffer.
    if (image->scratch_.IsEmpty() && !image->scratch_.Allocate(kScratchSize))
        return nullptr;
    *size = kScratchSize;
    return image->scratch_.Data();
}

bool OrvikRAWImage::ReadSectors(std::uint32_t first, std::uint32_t count, void* buffer,
                                std::uint32_t bufferSize, std::uint32_t expectedType,
                                std::uint32_t fields, std::uint32_t* done) {
    std::uint32_t finished = 0;
    if (done != nullptr)
        *done = 0;
    // A null buffer is accepted only together with a size of 0.
    if (!IsOpen() || (buffer == nullptr && bufferSize != 0))
        return false;
    const CdSectorSource source{this, LocateRun, ReadData, Scratch};
    CdSectorOutput out{static_cast<std::uint8_t*>(buffer), bufferSize, 0, true, false};
    const CdReadStatus status =
        CdReadSectors(source, first, count, expectedType, fields, &out, &finished);
    // Set on failure too, so the caller can learn how many sectors were finished.
    if (done != nullptr)
        *done = finished;
    return status == CdReadStatus::Ok;
}

// Builds sectors lo..hi into `into`. A sector that cannot be built reads as zeros; false
// when any could not.
bool OrvikRAWImage::BuildBlock(std::uint32_t lo, std::uint32_t hi, std::uint8_t* into) {
    const std::uint32_t count = hi - lo + 1;
    std::uint32_t done = 0;
    // The usual case builds the whole range with one call. If it fails, the loop below builds
    // every sector again, overwriting what this call left.
    if (ReadSectors(lo, count, into, count * kCdRawSectorSize, TVX_SECTOR_ANY, TVX_CD_ALL_FIELDS,
                    &done) &&
        done == count)
        return true;
    // One sector that cannot be built must not take its neighbours with it.
    for (std::uint32_t s = lo; s <= hi; ++s) {
        std::uint8_t* at = into + std::size_t{s - lo} * kCdRawSectorSize;
        if (!ReadSectors(s, 1, at, kCdRawSectorSize, TVX_SECTOR_ANY, TVX_CD_ALL_FIELDS, &done) ||
            done != 1)
            std::memset(at, 0, kCdRawSectorSize);
    }
    // The buffer is complete and usable even so. The false keeps Read from caching it, so a later
    // read tries the failed sectors again.
    return false;
}

// Serves any byte range by copying out of blocks of whole sectors, taken from the cache or built
// now. Each turn of the loop handles one block and moves Position on by what it copied.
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
        // The - 1 names the sector of the last byte wanted: exactly one sector read from position
        // 0 gives 0, not 1.
        std::uint64_t hi64 = (Position + (length - copied) - 1) / kCdRawSectorSize;
        if (hi64 - lo >= kMaxBlockSectors)
            hi64 = lo + kMaxBlockSectors - 1;
        auto hi = static_cast<std::uint32_t>(hi64);
        const std::uint8_t* sectorsAt = nullptr;
        std::uint32_t blockFirst = lo;
        std::uint8_t* built = nullptr;
        // The block found may start before lo and end after hi. Its first sector is kept for the
        // offset, and copying stops at the end of hi.
        if (const ORVIK_CACHE_BLOCK* block = Cache.Find(lo, hi)) {
            sectorsAt = block->Sectors;
            blockFirst = block->FirstSector;
        } else {
            // Small reads build a whole block, so that the next ones find it.
            if (hi - lo + 1 < kOrvikBuildSectors &&
                std::uint64_t{lo} + kOrvikBuildSectors <= sectors)
                hi = lo + kOrvikBuildSectors - 1;
            built = new (std::nothrow) std::uint8_t[std::size_t{hi - lo + 1} * kCdRawSectorSize];
            // Without memory the read ends early and returns the bytes copied so far.
            if (built == nullptr)
                break;
            // Once the cache has taken the buffer, built is cleared so that the delete[] below
            // does not free it. If a sector failed or the cache refused the block, built stays set
            // and the buffer is freed after the copy.
            if (BuildBlock(lo, hi, built) && Cache.Add(lo, hi, built))
                sectorsAt = built, built = nullptr;
            else
                sectorsAt = built;
        }
        // In units of one sector, position 2.5 in a block that starts at 0 with hi = 4 gives
        // offset 2.5 and end 5, so up to 2.5 sectors are copied in this turn.
        const std::uint64_t offset = Position - std::uint64_t{blockFirst} * kCdRawSectorSize;
        const std::uint64_t blockEnd = (std::uint64_t{hi} + 1) * kCdRawSectorSize -
                                       std::uint64_t{blockFirst} * kCdRawSectorSize;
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
