/*
 * Checks a disc layout, a single block of bytes whose header leads by offsets to tables of
 * entries, data files and track pieces, and answers lookups on it. CheckDiscLayout works in stages
 * and stops at the first fault; each stage relies on the bounds and order proved by those before
 * it. The lookups do not check table offsets or file numbers again, so a layout has to pass
 * CheckDiscLayout before they are used. Revision 1 brings the file and piece tables; for revision
 * 0 the lookups fall back on the header's one data name and on each track's own offset and length.
 */
#include "disccore/DiscLayout.h"

#include "disccore/CdAddress.h"

namespace {

// Readable once the buffer is known to hold TVX_LAYOUT_HEADER_SIZE bytes, which CheckDiscLayout
// tests before its first call.
const TVX_DISC_LAYOUT& Header(const std::uint8_t* layout) {
    return *reinterpret_cast<const TVX_DISC_LAYOUT*>(layout);
}

// Meaningful for revision 1 alone; callers test the revision first.
const TVX_DATA_FILE* Files(const std::uint8_t* layout) {
    return reinterpret_cast<const TVX_DATA_FILE*>(layout + Header(layout).FileTableOffset);
}

const TVX_TRACK_PIECE* Pieces(const std::uint8_t* layout) {
    return reinterpret_cast<const TVX_TRACK_PIECE*>(layout + Header(layout).PieceTableOffset);
}

// Revision 0 counts as having no pieces whatever the field holds, so loops over the pieces do not
// run and the table pointer is not followed.
std::uint32_t PieceCount(const std::uint8_t* layout) {
    return Header(layout).Revision == TVX_LAYOUT_REVISION_1 ? Header(layout).PieceCount : 0;
}

// A table of `count` records of `size` bytes at `offset` lies wholly inside the layout.
bool TableInside(std::uint32_t length, std::uint32_t offset, std::uint32_t count,
                 std::uint32_t size) {
    // The sum is formed in 64 bits because 32 could wrap: offset 0xFFFFFFF0 plus 32 bytes would
    // become 16 and pass. A table that ends exactly at `length` is accepted.
    return std::uint64_t{offset} + std::uint64_t{count} * size <= length;
}

// A name at `offset` (0: no name) starts inside the layout and ends with its NUL inside it.
bool NameInside(const std::uint8_t* layout, std::uint32_t length, std::uint32_t offset) {
    if (offset == 0)
        return true;
    // An offset at or past `length` skips the loop and is refused like a name without its NUL.
    for (std::uint32_t at = offset; at < length; ++at)
        if (layout[at] == 0)
            return true;
    return false;
}

// What one pass over the entries collects. SawTrack marks whether FirstTrackFrames has been set,
// so that later tracks do not overwrite it.
struct EntryWalk {
    LayoutFacts Facts{};
    bool SawTrack = false;
};

// Goes through the entries once, in table order. Entries that are neither track nor lead-out count
// for the session order alone. The entry table must already be known to lie inside the layout.
LayoutFault WalkEntries(const std::uint8_t* layout, bool strictTracks, EntryWalk& walk) {
    const TVX_DISC_LAYOUT& h = Header(layout);
    const TVX_TRACK_STRUCTURE* entries = LayoutEntries(layout);
    std::uint32_t session = 0;
    for (std::uint32_t i = 0; i < h.TrackCount; ++i) {
        const TVX_TRACK_STRUCTURE& e = entries[i];
        if (e.Session < session)
            return LayoutFault::SessionDown;
        session = e.Session;
        if (LayoutEntryIsLeadOut(e)) {
            // Each lead-out replaces the one before, so with several sessions the last one's
            // position remains.
            walk.Facts.LeadOutFrames = LayoutEntryFrames(e);
        } else if (LayoutEntryIsTrack(e)) {
            // Gaps in the numbers are allowed, as in 1, 3. A repeat, as in 1, 1, passes for
            // revision 0 but not under strictTracks: pieces name their track by number, so in
            // revision 1 a number must belong to one entry.
            if (e.Point < walk.Facts.LastTrackNumber ||
                (strictTracks && e.Point == walk.Facts.LastTrackNumber))
                return LayoutFault::TrackDown;
            // Keeps the LBA that CheckPregaps derives from this position from being negative.
            if (LayoutEntryFrames(e) < kCdLbaZeroFrames)
                return LayoutFault::TrackBeforeDisc;
            if (!walk.SawTrack)
                walk.Facts.FirstTrackFrames = LayoutEntryFrames(e);
            walk.SawTrack = true;
            walk.Facts.LastTrackNumber = e.Point;
        }
    }
    // Sessions cannot go down, so 0 here means that no entry had a session above 0; an empty table
    // ends here too.
    if (session == 0)
        return LayoutFault::NoSession;
    if (!walk.SawTrack)
        return LayoutFault::NoTrack;
    // A disc whose lead-out does not lie behind its first track has no size.
    if (walk.Facts.LeadOutFrames <= walk.Facts.FirstTrackFrames)
        return LayoutFault::LeadOutBeforeTrack;
    walk.Facts.LastSessionNumber = session;
    return LayoutFault::None;
}

// Count and table bounds are settled before any record is read.
LayoutFault CheckFiles(const std::uint8_t* layout, std::uint32_t length) {
    const TVX_DISC_LAYOUT& h = Header(layout);
    if (h.FileCount == 0)
        return LayoutFault::NoFiles;
    if (h.FileCount > kLayoutMaxFiles)
        return LayoutFault::TooManyFiles;
    if (!TableInside(length, h.FileTableOffset, h.FileCount, sizeof(TVX_DATA_FILE)))
        return LayoutFault::FilesOutside;
    const TVX_DATA_FILE* files = Files(layout);
    for (std::uint32_t i = 0; i < h.FileCount; ++i) {
        // Unlike the names in the header, a data file may not leave its name out with offset 0.
        if (files[i].NameOffset == 0 || !NameInside(layout, length, files[i].NameOffset))
            return LayoutFault::NameOutside;
        if ((files[i].Flags & ~TVX_FILE_AUDIO_BIG_ENDIAN) != 0)
            return LayoutFault::UnknownFileFlags;
    }
    // Compares offsets, not text: both fields must point at the same string, so file 0 and the
    // header's data name cannot differ.
    if (files[0].NameOffset != h.DataNameOffset)
        return LayoutFault::FirstFileNotDataFile;
    return LayoutFault::None;
}

// The index in the entry table of track `point`, or TrackCount when there is none.
std::uint32_t TrackIndex(const std::uint8_t* layout, std::uint8_t point) {
    const TVX_TRACK_STRUCTURE* entries = LayoutEntries(layout);
    std::uint32_t i = 0;
    // Revision 1 numbers rise strictly, so the first match is the sole one. TrackCount is one past
    // the last index and cannot be mistaken for a track.
    for (; i < Header(layout).TrackCount; ++i)
        if (LayoutEntryIsTrack(entries[i]) && entries[i].Point == point)
            break;
    return i;
}

// Pieces come track by track in table order, each track's without a hole from its first
// piece (at or before INDEX 01) to its length.
LayoutFault CheckPieces(const std::uint8_t* layout, std::uint32_t length) {
    // Tracks may go without pieces, and an empty table passes. For a track of Length 100, pieces
    // with Start -150, Count 150 and Start 0, Count 100 are accepted: the first ends at 0, where
    // the second starts, and the second ends at 100.
    const TVX_DISC_LAYOUT& h = Header(layout);
    if (h.PieceCount > kLayoutMaxPieces)
        return LayoutFault::TooManyPieces;
    if (!TableInside(length, h.PieceTableOffset, h.PieceCount, sizeof(TVX_TRACK_PIECE)))
        return LayoutFault::PiecesOutside;
    const TVX_TRACK_STRUCTURE* entries = LayoutEntries(layout);
    const TVX_TRACK_PIECE* pieces = Pieces(layout);
    std::uint32_t track = h.TrackCount; // the track of the piece before, none yet
    std::int64_t end = 0;               // where the piece before ended
    for (std::uint32_t p = 0; p < h.PieceCount; ++p) {
        const TVX_TRACK_PIECE& piece = pieces[p];
        const std::uint32_t index = TrackIndex(layout, piece.Point);
        if (index == h.TrackCount)
            return LayoutFault::PieceOfNoTrack;
        if (piece.Count == 0)
            return LayoutFault::PieceEmpty;
        // A piece marked as not stored has no file, so neither its file number nor its offset is
        // tested.
        if (piece.File != TVX_PIECE_NOT_STORED && piece.File >= h.FileCount)
            return LayoutFault::PieceInNoFile;
        const std::uint64_t bytes = std::uint64_t{piece.Count} * entries[index].SectorSize;
        // Compares with the room left above the offset, since adding `bytes` to FileOffset could
        // itself wrap.
        if (piece.File != TVX_PIECE_NOT_STORED && piece.FileOffset > UINT64_MAX - bytes)
            return LayoutFault::PieceTooLong;
        if (index != track) {
            // A new track begins: the table index must have risen and the pieces of the track
            // before must have reached its Length. The first piece of all has no track before it
            // and skips this.
            if (track != h.TrackCount && (index < track || end != entries[track].Length))
                return index < track ? LayoutFault::PiecesOutOfOrder
                                     : LayoutFault::PiecesDoNotEndTrack;
            // Sector 0 is INDEX 01, so a later start would leave the track's beginning uncovered.
            // A negative start is the pregap.
            if (piece.Start > 0)
                return LayoutFault::PiecesOutOfOrder;
            track = index;
        } else if (piece.Start != end) {
            return LayoutFault::PiecesOutOfOrder;
        }
        end = std::int64_t{piece.Start} + piece.Count;
        if (end > entries[index].Length)
            return LayoutFault::PiecesDoNotEndTrack;
    }
    // The loop tests a track's end when the next track begins, so the last track is tested here.
    // With no pieces, `track` is still TrackCount.
    if (track != h.TrackCount && end != entries[track].Length)
        return LayoutFault::PiecesDoNotEndTrack;
    return LayoutFault::None;
}

// Every track's pregap lies at or after LBA 0 and after the track before it.
LayoutFault CheckPregaps(const std::uint8_t* layout) {
    // Needs WalkEntries to have passed, and for revision 1 CheckPieces too. Example: a track at
    // 00:10:00 has LBA 750 - 150 = 600; with a pregap of 150 it begins at 450, so the track before
    // may end at 450 but not at 451.
    const TVX_TRACK_STRUCTURE* entries = LayoutEntries(layout);
    std::int64_t previousEnd = 0;
    for (std::uint32_t i = 0; i < Header(layout).TrackCount; ++i) {
        const TVX_TRACK_STRUCTURE& e = entries[i];
        if (!LayoutEntryIsTrack(e))
            continue;
        const std::int64_t lba = std::int64_t{LayoutEntryFrames(e)} - kCdLbaZeroFrames;
        const std::uint32_t pregap = LayoutTrackPregap(layout, e);
        if (pregap > lba)
            return LayoutFault::PregapBeforeDisc;
        // A track without a pregap is not compared with the one before it.
        if (pregap > 0 && lba - pregap < previousEnd)
            return LayoutFault::PregapOverlapsTrack;
        previousEnd = lba + e.Length;
    }
    return LayoutFault::None;
}

} // namespace

// Returns string literals, which the caller must not free. The switch has no default, so compilers
// can warn about an enumerator without a text; a value outside the enumeration gets the last
// return.
const char* LayoutFaultText(LayoutFault fault) {
    switch (fault) {
    case LayoutFault::None:
        return "the layout is sound";
    case LayoutFault::TooShort:
        return "the layout is shorter than its header or than its length says";
    case LayoutFault::UnknownRevision:
        return "the layout has a revision this program does not know";
    case LayoutFault::EntriesOutside:
        return "the table of contents runs past the end of the layout";
    case LayoutFault::TooManyEntries:
        return "the table of contents has more entries than a disc can have";
    case LayoutFault::NameOutside:
        return "a file name does not end inside the layout";
    case LayoutFault::SessionDown:
        return "a session number goes down";
    case LayoutFault::TrackDown:
        return "a track number goes down or repeats";
    case LayoutFault::NoSession:
        return "the layout has no session";
    case LayoutFault::NoTrack:
        return "the layout has no track";
    case LayoutFault::TrackBeforeDisc:
        return "a track starts before 00:02:00";
    case LayoutFault::LeadOutBeforeTrack:
        return "the lead-out does not lie after the first track";
    case LayoutFault::FilesOutside:
        return "the table of data files runs past the end of the layout";
    case LayoutFault::NoFiles:
        return "the layout names no data file";
    case LayoutFault::TooManyFiles:
        return "the layout names more data files than it may";
    case LayoutFault::FirstFileNotDataFile:
        return "the first data file is not the layout's data file";
    case LayoutFault::UnknownFileFlags:
        return "a data file has flags this program does not know";
    case LayoutFault::PiecesOutside:
        return "the table of track pieces runs past the end of the layout";
    case LayoutFault::TooManyPieces:
        return "the layout has more track pieces than it may";
    case LayoutFault::PieceOfNoTrack:
        return "a track piece names a track the table of contents does not have";
    case LayoutFault::PiecesOutOfOrder:
        return "track pieces are out of order, overlap or leave a hole";
    case LayoutFault::PieceEmpty:
        return "a track piece has no sectors";
    case LayoutFault::PieceInNoFile:
        return "a track piece names a data file the layout does not have";
    case LayoutFault::PiecesDoNotEndTrack:
        return "a track's pieces do not end where the track ends";
    case LayoutFault::PregapBeforeDisc:
        return "a track's pregap starts before 00:02:00";
    case LayoutFault::PregapOverlapsTrack:
        return "a track's pregap overlaps the track before it";
    case LayoutFault::PieceTooLong:
        return "a track piece runs past the largest file offset";
    }
    return "the layout is refused";
}

// Returns the first fault found. `facts` may be null and is written on success alone, so after a
// fault it keeps its old content.
LayoutFault CheckDiscLayout(const std::uint8_t* layout, std::uint32_t length, LayoutFacts* facts) {
    if (layout == nullptr || length < TVX_LAYOUT_HEADER_SIZE)
        return LayoutFault::TooShort;
    const TVX_DISC_LAYOUT& h = Header(layout);
    if (h.Length < TVX_LAYOUT_HEADER_SIZE || h.Length > length)
        return LayoutFault::TooShort;
    // From here the layout's own length is the bound, not the buffer's: with a buffer of 1000
    // bytes and a Length of 600, a table ending at 700 is refused.
    length = h.Length;
    if (h.Revision != TVX_LAYOUT_REVISION_0 && h.Revision != TVX_LAYOUT_REVISION_1)
        return LayoutFault::UnknownRevision;
    if (h.TrackCount > kLayoutMaxEntries)
        return LayoutFault::TooManyEntries;
    if (!TableInside(length, h.TrackOffset, h.TrackCount, sizeof(TVX_TRACK_STRUCTURE)))
        return LayoutFault::EntriesOutside;
    if (!NameInside(layout, length, h.DataNameOffset) ||
        !NameInside(layout, length, h.DescriptorNameOffset))
        return LayoutFault::NameOutside;
    const bool revision1 = h.Revision == TVX_LAYOUT_REVISION_1;
    EntryWalk walk;
    LayoutFault fault = WalkEntries(layout, revision1, walk);
    // Files go first because CheckPieces compares file numbers with FileCount.
    if (fault == LayoutFault::None && revision1) {
        fault = CheckFiles(layout, length);
        if (fault == LayoutFault::None)
            fault = CheckPieces(layout, length);
    }
    // Runs last since it reads the piece table through LayoutTrackPregap. In revision 0 each
    // pregap is 0.
    if (fault == LayoutFault::None)
        fault = CheckPregaps(layout);
    if (fault != LayoutFault::None)
        return fault;
    walk.Facts.Revision = h.Revision;
    if (facts != nullptr)
        *facts = walk.Facts;
    return LayoutFault::None;
}

const TVX_TRACK_STRUCTURE* LayoutEntries(const std::uint8_t* layout) {
    return reinterpret_cast<const TVX_TRACK_STRUCTURE*>(layout + Header(layout).TrackOffset);
}

// Frames count from 00:00:00, not from LBA 0, so 00:02:00 gives 150.
std::uint32_t LayoutEntryFrames(const TVX_TRACK_STRUCTURE& entry) {
    return CdMsfToFrames(entry.PMin, entry.PSec, entry.PFrame);
}

// The high four bits hold ADR, and 1 marks a position entry; the low four are control bits and do
// not matter here, so 0x14 and 0x10 both qualify. Point is compared as plain binary, not BCD.
bool LayoutEntryIsTrack(const TVX_TRACK_STRUCTURE& entry) {
    return (entry.AdrControl >> 4) == 1 && entry.Point >= 1 && entry.Point <= 99;
}

bool LayoutEntryIsLeadOut(const TVX_TRACK_STRUCTURE& entry) {
    return (entry.AdrControl >> 4) == 1 && entry.Point == TVX_POINT_LEAD_OUT;
}

// The track's first piece decides, as CheckPieces lets no later one start lower: Start -150 gives
// 150. The negation is done in 64 bits because the lowest 32-bit value has no positive
// counterpart.
std::uint32_t LayoutTrackPregap(const std::uint8_t* layout, const TVX_TRACK_STRUCTURE& track) {
    const TVX_TRACK_PIECE* pieces = Pieces(layout);
    for (std::uint32_t p = 0; p < PieceCount(layout); ++p)
        if (pieces[p].Point == track.Point)
            return pieces[p].Start < 0 ? static_cast<std::uint32_t>(-std::int64_t{pieces[p].Start})
                                       : 0;
    return 0;
}

// `sector` counts from INDEX 01 and is negative in the pregap. The result describes the whole
// piece, so the caller adds the distance from its start: sector -20 in a piece starting at -150
// lies 130 sectors in. Its file may be TVX_PIECE_NOT_STORED, which is no index. On false, `*piece`
// is untouched.
bool LayoutFindPiece(const std::uint8_t* layout, const TVX_TRACK_STRUCTURE& track,
                     std::int32_t sector, LayoutPiece* piece) {
    const TVX_TRACK_PIECE* pieces = Pieces(layout);
    bool hasPieces = false;
    for (std::uint32_t p = 0; p < PieceCount(layout); ++p) {
        const TVX_TRACK_PIECE& one = pieces[p];
        if (one.Point != track.Point)
            continue;
        hasPieces = true;
        if (sector >= one.Start && std::int64_t{sector} < std::int64_t{one.Start} + one.Count) {
            *piece = {one.Start, one.Count, one.File, one.FileOffset};
            return true;
        }
    }
    // Without pieces the track is one run of Length sectors in file 0. A track that has pieces
    // must not fall back to this when none of them covers the sector.
    if (hasPieces || sector < 0 || static_cast<std::uint32_t>(sector) >= track.Length)
        return false;
    *piece = {0, track.Length, 0, track.FileOffset};
    return true;
}

std::uint32_t LayoutFileCount(const std::uint8_t* layout) {
    return Header(layout).Revision == TVX_LAYOUT_REVISION_1 ? Header(layout).FileCount : 1;
}

// `file` must be below LayoutFileCount; revision 0 ignores it. The pointer leads into the layout
// and is valid as long as the layout is.
const char* LayoutFileName(const std::uint8_t* layout, std::uint32_t file) {
    const std::uint32_t offset = Header(layout).Revision == TVX_LAYOUT_REVISION_1
                                     ? Files(layout)[file].NameOffset
                                     : Header(layout).DataNameOffset;
    return reinterpret_cast<const char*>(layout + offset);
}

std::uint32_t LayoutFileFlags(const std::uint8_t* layout, std::uint32_t file) {
    return Header(layout).Revision == TVX_LAYOUT_REVISION_1 ? Files(layout)[file].Flags : 0;
}
