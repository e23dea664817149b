// The NRG descriptor reader (see NrgReader.h).
#include "descriptors/NrgReader.h"

#include "BufferPtr.h"
#include "disccore/CdAddress.h"
#include "OrvikRAWFile.h"
#include "disccore/ByteOrder.h"
#include "descriptors/DescriptorFile.h"

#include <cstring>
#include <initializer_list>

namespace {

// Bytes at the file's end that hold either footer.
constexpr std::uint32_t kFooterSize = 12;
constexpr std::uint32_t kChunkHeaderSize = 8;
// Cue and track chunks are read whole into a buffer of this size; larger ones are refused.
constexpr std::uint32_t kMaxChunkBody = 65536;
// Chunks followed before a chain counts as endless (a real one has a few per session).
constexpr std::uint32_t kMaxChunks = 4096;
constexpr std::uint32_t kCueEntrySize = 8;
// Track chunk: 20 bytes not read, first and last track number, then the track records.
constexpr std::uint32_t kTrackChunkHead = 22;
constexpr std::size_t kTrackFirstField = 20;
constexpr std::size_t kTrackLastField = 21;
// Track record: 12 bytes not read, sector size (16-bit), mode byte, 3 bytes not read,
// then the file offsets of index 0, index 1 and the track's end.
constexpr std::size_t kRecordSectorSize = 12;
constexpr std::size_t kRecordMode = 14;
constexpr std::size_t kRecordOffsets = 18;

// Cue entry: CONTROL/ADR, track (BCD; 0xAA the lead-out), index (BCD), then the address.
constexpr std::uint8_t kCueLeadOut = 0xAA;
constexpr std::uint8_t kCueIndexOne = 0x01;   // bit of the index byte: index 1 (or 3, 5, ...)
constexpr std::uint8_t kCueMsfAddress = 0x10; // bit of the index byte: address given as MSF
// ADR/CONTROL of the special entries of a session until a cue point gives another.
constexpr std::uint8_t kSpecialAdrControl = 0x14;

// What differs between the two generations of the format.
struct NrgGeneration {
    char CueId[4];
    char TrackId[4];
    std::uint32_t RecordSize;
    std::uint32_t OffsetSize; // bytes of a file offset in a track record
    bool LbaCues;             // cue addresses as LBA; else as BCD minute, second, frame
};
constexpr NrgGeneration kSecondGeneration = {
    {'C', 'U', 'E', 'X'}, {'D', 'A', 'O', 'X'}, 42, 8, true};
constexpr NrgGeneration kFirstGeneration = {
    {'C', 'U', 'E', 'S'}, {'D', 'A', 'O', 'I'}, 30, 4, false};

bool IdIs(const std::uint8_t* id, const char* name) {
    return std::memcmp(id, name, 4) == 0;
}
// "END!", or a chain that runs into either footer.
bool EndsChain(const std::uint8_t* id) {
    return IdIs(id, "END!") || IdIs(id, "NER5") || IdIs(id, "NERO");
}

bool ReadAt(OrvikRAWFile& file, std::uint64_t offset, void* buffer, std::uint32_t length) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        file.Seek(static_cast<std::int64_t>(offset), kSeekStart) != 0)
        return false;
    return file.Read(buffer, 1, length) == length;
}

std::uint64_t LoadOffset(const NrgGeneration& g, const std::uint8_t* p) {
    return g.OffsetSize == 8 ? LoadBe64(p) : LoadBe32(p);
}

// A BCD byte whose two digits are 0..9.
bool DecodeBcd(std::uint8_t b, unsigned* value) {
    if ((b >> 4) > 9 || (b & 0x0F) > 9)
        return false;
    *value = FromBcd(b);
    return true;
}

// Where a cue entry places its point: the bytes a table entry gets, and the frames.
struct CueStart {
    std::uint8_t Minute, Second, Frame;
    std::uint32_t Frames;
};

bool CueAddress(const NrgGeneration& g, const std::uint8_t* cue, CueStart* start) {
    if (!g.LbaCues) {
        unsigned m = 0, s = 0, f = 0;
        if (!DecodeBcd(cue[5], &m) || !DecodeBcd(cue[6], &s) || !DecodeBcd(cue[7], &f) || s >= 60 ||
            f >= kCdFramesPerSecond)
            return false;
        *start = {static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(s),
                  static_cast<std::uint8_t>(f), CdMsfToFrames(m, s, f)};
        return true;
    }
    if (cue[2] & kCueMsfAddress) {
        *start = {cue[5], cue[6], cue[7], CdMsfToFrames(cue[5], cue[6], cue[7])};
        return true;
    }
    // LBA 0 is 00:02:00; the sum wraps as unsigned 32-bit arithmetic does.
    const std::uint32_t frames = LoadBe32(cue + 4) + kCdLbaZeroFrames;
    const CdMsf msf = CdFramesToMsf(frames);
    *start = {msf.Minute, msf.Second, msf.Frame, frames};
    return true;
}

void PlaceStart(VcdDiscEntry& e, const CueStart& start) {
    e.Toc.PMin = start.Minute;
    e.Toc.PSec = start.Second;
    e.Toc.PFrame = start.Frame;
    e.Frames = start.Frames;
}

// CONTROL/ADR of a cue entry as ADR/CONTROL.
std::uint8_t SwapHalves(std::uint8_t b) {
    return static_cast<std::uint8_t>((b << 4) | (b >> 4));
}

// Track modes by the mode byte of a track record; false for a byte the reader refuses.
bool TrackMode(std::uint8_t code, std::uint8_t* mode) {
    switch (code) {
    case 0:
    case 15:
        *mode = TVX_TRACK_MODE1;
        return true;
    case 2:
    case 3:
    case 6:
        *mode = TVX_TRACK_MODE2;
        return true;
    case 7:
        *mode = TVX_TRACK_AUDIO;
        return true;
    default:
        return false;
    }
}

struct NrgReading {
    const NrgGeneration& Generation;
    VcdDiscDescription& Disc;
    OrvikRAWFile& File;
    std::uint64_t FileSize;
    std::uint8_t* Body; // kMaxChunkBody bytes
    VcdReading Reading;
    unsigned Sessions = 0;
    unsigned LastTrack = 0;
    // Read for conversion: the frames of the index 0 cue point of the track PregapTrack,
    // waiting for that track's index 1 point; PregapTrack 0 when none waits.
    unsigned PregapTrack = 0;
    std::uint32_t PregapFrames = 0;
};

// Read for conversion, the track's pregap: from its index 0 point, when one came just
// before, to its start. False for a start before that point.
bool TakePregap(NrgReading& r, unsigned track, VcdDiscEntry& e) {
    if (r.PregapTrack != track)
        return true;
    r.PregapTrack = 0;
    if (e.Frames < r.PregapFrames)
        return false;
    e.Pregap = e.Frames - r.PregapFrames;
    return true;
}

// One cue chunk: a new session with its first-track, last-track and lead-out entries and
// a track entry for every index 1 cue point of a track.
bool ReadCueChunk(NrgReading& r, std::uint32_t size) {
    if (r.Sessions >= kVcdMaxSessions)
        return false;
    const auto session = static_cast<std::uint8_t>(r.Sessions + 1);
    const std::size_t head = r.Disc.Entries.Count();
    for (std::uint8_t point : {TVX_POINT_FIRST_TRACK, TVX_POINT_LAST_TRACK, TVX_POINT_LEAD_OUT}) {
        VcdDiscEntry* e = VcdAppendEntry(r.Disc, session);
        if (e == nullptr)
            return false;
        e->Toc.Point = point;
    }
    const unsigned firstTrack = r.LastTrack + 1;
    std::uint8_t special = kSpecialAdrControl;
    for (std::uint32_t at = 0; size - at >= kCueEntrySize; at += kCueEntrySize) {
        const std::uint8_t* cue = r.Body + at;
        const bool indexOne = (cue[2] & kCueIndexOne) != 0;
        unsigned track = 0;
        const bool isTrack = DecodeBcd(cue[1], &track) && VcdIsTrackPoint(track);
        CueStart start{};
        if (isTrack && indexOne) {
            if (track != r.LastTrack + 1 || !CueAddress(r.Generation, cue, &start))
                return false;
            VcdDiscEntry* e = VcdAppendEntry(r.Disc, session);
            if (e == nullptr)
                return false;
            special = SwapHalves(cue[0]);
            e->Toc.AdrControl = special;
            e->Toc.Point = static_cast<std::uint8_t>(track);
            PlaceStart(*e, start);
            e->Toc.SectorSize = 0; // set by the session's track chunk
            e->Toc.SectorSizeNoSub = 0;
            r.LastTrack = track;
            if (!TakePregap(r, track, *e))
                return false;
        } else if (isTrack && r.Reading == VcdReading::Conversion) {
            // An index 0 point: where the track's pregap begins (LBA -150 wraps to frame 0).
            if (!CueAddress(r.Generation, cue, &start))
                return false;
            r.PregapTrack = track;
            r.PregapFrames = start.Frames;
        } else if (cue[1] == kCueLeadOut && indexOne) {
            if (!CueAddress(r.Generation, cue, &start))
                return false;
            special = SwapHalves(cue[0]);
            PlaceStart(r.Disc.Entries[head + 2], start);
        }
    }
    if (r.LastTrack < firstTrack)
        return false; // a session without a track
    r.Disc.Entries[head].Toc.PMin = static_cast<std::uint8_t>(firstTrack);
    r.Disc.Entries[head + 1].Toc.PMin = static_cast<std::uint8_t>(r.LastTrack);
    for (std::size_t i = head; i < head + 3; ++i)
        r.Disc.Entries[i].Toc.AdrControl = special;
    r.Sessions++;
    return true;
}

VcdDiscEntry* FindTrack(VcdDiscDescription& disc, unsigned track) {
    for (std::size_t i = 0; i < disc.Entries.Count(); ++i)
        if (VcdIsTrackPoint(disc.Entries[i].Toc.Point) && disc.Entries[i].Toc.Point == track)
            return &disc.Entries[i];
    return nullptr;
}

// One track chunk: sector size, mode, file offset and length of each track it lists.
bool ReadTrackChunk(NrgReading& r, std::uint32_t size) {
    if (size < kTrackChunkHead)
        return false;
    const unsigned first = r.Body[kTrackFirstField];
    const unsigned last = r.Body[kTrackLastField];
    if (first > last)
        return false;
    const NrgGeneration& g = r.Generation;
    for (unsigned k = first; k <= last; ++k) {
        const std::size_t at = kTrackChunkHead + std::size_t{k - first} * g.RecordSize;
        if (at + g.RecordSize > size)
            break; // fewer records than tracks: those present are used
        const std::uint8_t* record = r.Body + at;
        VcdDiscEntry* e = FindTrack(r.Disc, k);
        if (e == nullptr)
            return false;
        const std::uint16_t sectorSize = LoadBe16(record + kRecordSectorSize);
        std::uint8_t mode = 0;
        if (sectorSize == 0 || !TrackMode(record[kRecordMode], &mode))
            return false;
        const std::uint64_t start = LoadOffset(g, record + kRecordOffsets + g.OffsetSize);
        const std::uint64_t end = LoadOffset(g, record + kRecordOffsets + 2 * g.OffsetSize);
        e->Toc.SectorSize = sectorSize;
        e->Toc.SectorSizeNoSub = sectorSize < kCdRawSectorSize ? sectorSize : kCdRawSectorSize;
        e->Toc.Mode = mode;
        e->Toc.FileOffset = start;
        // An end before the start wraps to a length no file holds; the track check refuses it.
        e->Toc.Length = static_cast<std::uint32_t>((end - start) / sectorSize);
    }
    return true;
}

bool WalkChain(NrgReading& r, std::uint64_t position) {
    for (std::uint32_t n = 0; n < kMaxChunks; ++n) {
        std::uint8_t head[kChunkHeaderSize];
        if (position > r.FileSize || r.FileSize - position < kChunkHeaderSize ||
            !ReadAt(r.File, position, head, kChunkHeaderSize))
            return false;
        if (EndsChain(head))
            return true;
        const std::uint32_t size = LoadBe32(head + 4);
        const std::uint64_t body = position + kChunkHeaderSize;
        const bool cues = IdIs(head, r.Generation.CueId);
        if (cues || IdIs(head, r.Generation.TrackId)) {
            if (size > kMaxChunkBody || size > r.FileSize - body ||
                !ReadAt(r.File, body, r.Body, size))
                return false;
            if (!(cues ? ReadCueChunk(r, size) : ReadTrackChunk(r, size)))
                return false;
        }
        position = body + size;
    }
    return false;
}

// Every track described by its mode and sector size; every session with a lead-out.
bool DescribeEntries(VcdDiscDescription& disc, std::uint64_t fileSize) {
    for (std::size_t i = 0; i < disc.Entries.Count(); ++i) {
        TVX_TRACK_STRUCTURE& t = disc.Entries[i].Toc;
        if (VcdIsTrackPoint(t.Point)) {
            if (t.SectorSize == 0 || t.FileOffset >= fileSize || !VcdDescribeTrackSectors(t))
                return false;
        } else if (t.Point == TVX_POINT_LEAD_OUT && t.PMin == 0 && t.PSec == 0 && t.PFrame == 0) {
            return false;
        }
    }
    return true;
}

} // namespace

bool VcdParseNrg(const char* path, OrvikRAWFile& file, std::uint64_t fileSize,
                 VcdDiscDescription& disc, VcdReading reading) {
    if (!VcdSetDiscNames(disc, path, path) || fileSize < kFooterSize)
        return false;
    std::uint8_t footer[kFooterSize];
    if (!ReadAt(file, fileSize - kFooterSize, footer, kFooterSize))
        return false;
    const NrgGeneration* generation = nullptr;
    std::uint64_t chain = 0;
    if (IdIs(footer, "NER5")) {
        generation = &kSecondGeneration;
        chain = LoadBe64(footer + 4);
    } else if (IdIs(footer + 4, "NERO")) {
        generation = &kFirstGeneration;
        chain = LoadBe32(footer + 8);
    } else {
        return false;
    }
    _bufferPtr<std::uint8_t> body;
    if (!body.Allocate(kMaxChunkBody))
        return false;
    NrgReading state{*generation, disc, file, fileSize, body.Data(), reading};
    return WalkChain(state, chain) && DescribeEntries(disc, fileSize) &&
           VcdCheckTracks(disc, fileSize);
}

TVX_MOUNT_REQUEST* VcdReadNrg(const char* path) {
    if (path == nullptr)
        return nullptr;
    OrvikRAWFile* file = NewRAWFile(path, "rb");
    if (file == nullptr)
        return nullptr;
    VcdDiscDescription disc;
    const bool parsed = VcdParseNrg(path, *file, VcdFileSize(*file), disc);
    FreeRAWFile(file);
    return parsed ? VcdBuildLayoutRequest(disc) : nullptr;
}
