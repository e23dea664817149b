/*
 * Turns what a drive reports about its disc into checked layout entries, and derives from them the
 * sector ranges worth reading. ReadDriveLayout first fixes the disc's size, since the later steps
 * measure tracks against it, then fills the entries either from the raw full table of contents or
 * through TrackInfoBuilder. CheckSessions tests the session structure before DescribeTracks asks
 * the drive about each track and uses TrackEnd to bound its length. The steps share one
 * DriveLayout: a step that fails leaves a Reason and answers false, and ReadDriveLayout then drops
 * the entries. DriveLayoutCoverage works on a finished layout and sends no command.
 */
#include "DiscLayoutReader.h"

#include "CdcCommands.h"
#include "descriptors/LayoutRequest.h"
#include "disccore/ByteOrder.h"
#include "disccore/CdAddress.h"

#include <algorithm>
#include <cstring>

namespace {

// ADR 1 in the high four bits and CONTROL 4, a data track, in the low four. It contains
// kControlData, so DescribeTracks takes each track built by TrackInfoBuilder as data and settles
// its mode through DataTrackMode.
constexpr std::uint8_t kAdrControlData = 0x14;
constexpr std::uint8_t kControlData = 0x04;
constexpr std::uint8_t kAdrMultiSession = 5;
constexpr std::uint8_t kPointFirstTrack = 0xA0;
constexpr std::uint8_t kPointLastTrack = 0xA1;
constexpr std::uint8_t kPointLeadOut = 0xA2;
constexpr std::uint8_t kTrackByNumber = 1;
constexpr std::uint32_t kMaxTracks = 99;
// Room for the 4-byte header and 92 whole descriptors: (1024 - 4) / 11 = 92, with 8 bytes left
// over.
constexpr std::size_t kFullTocSize = 1024;
constexpr std::size_t kTocDescriptorSize = 11;
constexpr std::size_t kTrackInfoSize = 36;
// The last start a layout entry holds: 256 x 256 minutes, less one frame.
constexpr std::uint32_t kMaxFrames = 256 * kOrvikFramesPer256Minutes - 1;

std::string Track(std::uint32_t number) {
    return "track " + std::to_string(number);
}
std::string Session(std::uint32_t number) {
    return "session " + std::to_string(number);
}

ORVIK_TRACK_STRUCTURE NewEntry() {
    ORVIK_TRACK_STRUCTURE e{};
    e.Toc.Mode = TVX_TRACK_AUDIO;
    e.Toc.SectorSize = kCdRawSectorSize;
    e.Toc.SectorSizeNoSub = kCdRawSectorSize;
    e.Pregap = kCdDefaultPregap;
    return e;
}

// Every descriptor of a full table of contents except the multi-session pointers, in reply
// order. False when the reply is too short to hold its own length.
bool EntriesFromFullToc(const std::uint8_t* reply, DriveLayout* layout) {
    const std::size_t length = std::size_t(reply[0]) << 8 | reply[1];
    // The length counts the two session-number bytes behind it, so with a smaller value length - 2
    // would wrap to a huge count.
    if (length < 2) {
        layout->Reason = "the full table of contents is empty";
        return false;
    }
    const std::size_t fit = (kFullTocSize - 4) / kTocDescriptorSize;
    // The announced length alone cannot bound the loop, because it may exceed the buffer. A length
    // of 46 gives (46 - 2) / 11 = 4 descriptors; one of 2000 would give 181 and is cut to 92.
    const std::size_t count = std::min((length - 2) / kTocDescriptorSize, fit);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* d = reply + 4 + i * kTocDescriptorSize;
        if ((d[1] >> 4) == kAdrMultiSession)
            continue;
        ORVIK_TRACK_STRUCTURE e = NewEntry();
        // The copy relies on Toc beginning with the descriptor's 11 bytes in the same order.
        // Session, AdrControl, Point and the address are read from there by the later steps.
        std::memcpy(&e.Toc, d, kTocDescriptorSize);
        layout->Entries.push_back(e);
    }
    return true;
}

// The entries of each session from READ DISC INFORMATION and READ TRACK INFORMATION,
// each session closed with its first and last track and its lead-out.
class TrackInfoBuilder {
public:
    TrackInfoBuilder(_CDC_HANDLE1* drive, DriveLayout* layout) : drive_(drive), layout_(layout) {}

    bool Build() {
        _Array<_CDC_DEVICE_PROFILE> profiles(8);
        std::uint16_t current = 0;
        _CDC_DISC_INFO disc{};
        if (!cdcGetProfiles(drive_, profiles, current) || !cdcReadDiscInfo(drive_, disc))
            return Refuse("the drive gives no disc information");
        if (disc.DiscStatus == 0 && disc.LastSessionState == 0)
            return Refuse("the disc is blank");
        const std::uint32_t n = disc.LastTrackLastSession;
        // Point is a single byte in which 1 to 99 mean tracks and values from 0xA0 mean special
        // entries, so a larger number could not be stored as a track.
        if (n > kMaxTracks)
            return Refuse("the disc has " + std::to_string(n) + " tracks, more than 99");
        OpenSession(1);
        for (std::uint32_t i = 1; i <= n; ++i) {
            std::uint8_t raw[kTrackInfoSize] = {};
            if (!cdcReadTrackInfoRaw(drive_, i, kTrackByNumber, raw, sizeof raw))
                return Refuse("the drive gives no information on " + Track(i));
            const std::uint32_t start = LoadBe32(raw + 8);
            const bool nwaValid = (raw[7] & 0x01) != 0;
            const bool lraValid = (raw[7] & 0x02) != 0;
            // Each address counts only when its valid bit in byte 7 is set. A next writable
            // address still equal to the track's start means that nothing has been written there
            // yet.
            if ((nwaValid && LoadBe32(raw + 12) == start) || (lraValid && LoadBe32(raw + 28) == 0))
                break; // a blank track ends the recorded ones
            const std::uint8_t session = raw[3];
            // The blank test comes first, so a blank track in a new session never opens a session
            // that would then be refused as empty. The old session must be closed before
            // OpenSession resets the state that CloseSession reads.
            if (session != session_) {
                if (!CloseSession())
                    return false;
                OpenSession(session);
            }
            // This also bounds the frame arithmetic below: Sectors + 150 fits a layout entry, so
            // start + 150 does too.
            if (start >= layout_->Sectors)
                return Refuse(Track(i) + " starts at sector " + std::to_string(start) +
                              ", beyond the disc's last sector " +
                              std::to_string(layout_->Sectors - 1));
            ORVIK_TRACK_STRUCTURE e = NewEntry();
            e.Toc.Session = session;
            e.Toc.AdrControl = kAdrControlData;
            e.Toc.Point = static_cast<std::uint8_t>(i);
            OrvikSetEntryFrames(e.Toc, start + kCdLbaZeroFrames);
            // The session ends with its last track, and never past the disc's end
            // whatever size the drive reports for that track.
            end_ = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::uint64_t{start} + LoadBe32(raw + 24), layout_->Sectors));
            // Track numbers start at 1, so 0 can stand for "no track yet". The first track of a
            // session sets first_ once, while last_ moves on with each track.
            if (first_ == 0)
                first_ = static_cast<std::uint8_t>(i);
            last_ = static_cast<std::uint8_t>(i);
            layout_->Entries.push_back(e);
        }
        // The last track reported neither start nor size: the session ends with the disc.
        if (end_ == 0 && last_ != 0)
            end_ = layout_->Sectors;
        return CloseSession();
    }

private:
    bool Refuse(std::string reason) {
        layout_->Reason = std::move(reason);
        return false;
    }
    // Puts the three special entries ahead of the session's tracks while their values are still
    // unknown. CloseSession fills them in once the last track has been seen.
    void OpenSession(std::uint8_t session) {
        session_ = session;
        first_ = last_ = 0;
        end_ = 0;
        // An index rather than a pointer, because adding tracks can move the vector's storage.
        specials_ = layout_->Entries.size();
        // CloseSession finds these entries at specials_, specials_ + 1 and specials_ + 2, so the
        // order of this list must stay as it is.
        for (std::uint8_t point : {kPointFirstTrack, kPointLastTrack, kPointLeadOut}) {
            ORVIK_TRACK_STRUCTURE e = NewEntry();
            e.Toc.Session = session;
            e.Toc.AdrControl = kAdrControlData;
            e.Toc.Point = point;
            layout_->Entries.push_back(e);
        }
    }
    bool CloseSession() {
        // With no tracks at all, or with a blank first track, the loop in Build adds nothing and
        // session 1 is refused here.
        if (first_ == 0 || last_ == 0)
            return Refuse(Session(session_) + " has no recorded track");
        if (end_ == 0)
            return Refuse(Session(session_) + " has no end");
        // For the first-track and last-track points the minute field holds a track number, not a
        // time.
        layout_->Entries[specials_].Toc.PMin = first_;
        layout_->Entries[specials_ + 1].Toc.PMin = last_;
        TVX_TRACK_STRUCTURE& leadOut = layout_->Entries[specials_ + 2].Toc;
        leadOut.Session = session_;
        OrvikSetEntryFrames(leadOut, end_ + kCdLbaZeroFrames);
        return true;
    }

    _CDC_HANDLE1* drive_;
    DriveLayout* layout_;
    std::uint8_t session_ = 0;
    std::uint8_t first_ = 0;
    std::uint8_t last_ = 0;
    std::uint32_t end_ = 0;
    std::size_t specials_ = 0;
};

// Every session named by a track or a special point has a track and a lead-out, and every
// track lies in a session.
bool CheckSessions(DriveLayout* layout) {
    // Indexed by the one-byte session number, so 256 flags take every possible value without a
    // range check.
    bool sessions[256] = {};
    bool tracks[256] = {};
    bool leadOuts[256] = {};
    bool any = false;
    for (const ORVIK_TRACK_STRUCTURE& e : layout->Entries) {
        const std::uint8_t s = e.Toc.Session;
        if (DriveLayoutIsTrack(e)) {
            if (s == 0) {
                layout->Reason = Track(e.Toc.Point) + " lies in no session";
                return false;
            }
            tracks[s] = any = true;
        } else if (e.Toc.Point == kPointLeadOut) {
            leadOuts[s] = true;
        } else if (e.Toc.Point != kPointFirstTrack && e.Toc.Point != kPointLastTrack) {
            // Other points do not make a session exist, so they cannot cause a refusal for a
            // missing track or lead-out.
            continue;
        }
        sessions[s] = true;
    }
    if (!any) {
        layout->Reason = "the disc has no tracks";
        return false;
    }
    for (std::uint32_t s = 0; s < 256; ++s) {
        // A special point in session 0 is caught here too: a track there was refused above, so
        // session 0 can only be flagged without tracks.
        if (!sessions[s] || (tracks[s] && leadOuts[s]))
            continue;
        layout->Reason = Session(s) + (tracks[s] ? " has no lead-out" : " has no tracks");
        return false;
    }
    return true;
}

// The mode of a data track: the one its track information reports; otherwise byte 15 of
// its first sector when the drive reads it raw, otherwise mode 1.
std::uint8_t DataTrackMode(_CDC_HANDLE1* drive, std::uint8_t reported, std::uint32_t lba) {
    if (reported == TVX_TRACK_MODE1 || reported == TVX_TRACK_MODE2)
        return reported;
    std::uint8_t sector[kCdRawSectorSize];
    // In a raw sector 12 sync bytes and a 3-byte address precede the mode, which puts it at byte
    // 15. The buffer is looked at only after a successful read.
    if (cdcReadCD(drive, lba, 1, sector, sizeof sector) &&
        (sector[15] == TVX_TRACK_MODE1 || sector[15] == TVX_TRACK_MODE2))
        return sector[15];
    return TVX_TRACK_MODE1;
}

// Where a track ends, in frames: the next track of its session, its session's lead-out or
// the disc's end, whichever comes first. False (with the reason) when the track cannot
// lie where the table of contents puts it.
bool TrackEnd(const DriveLayout& layout, const ORVIK_TRACK_STRUCTURE& track, std::uint32_t* end,
              std::string* reason) {
    const std::uint32_t start = OrvikEntryFrames(track.Toc);
    // Entry addresses count from 150 frames before sector 0, so the sector count is shifted to the
    // same scale before comparing.
    const std::uint32_t discEnd = layout.Sectors + kCdLbaZeroFrames;
    const std::string name = Track(track.Toc.Point);
    if (start < kCdLbaZeroFrames) {
        *reason = name + " starts before the disc's first sector";
        return false;
    }
    if (start >= discEnd) {
        *reason = name + " starts at sector " + std::to_string(start - kCdLbaZeroFrames) +
                  ", beyond the disc's last sector " + std::to_string(layout.Sectors - 1);
        return false;
    }
    const ORVIK_TRACK_STRUCTURE* leadOut = nullptr;
    *end = discEnd;
    // Looks through all entries instead of just the next one, so the result does not depend on
    // their order. For a track at frame 150 with the next at 1150, the lead-out at 5150 and the
    // disc's end at 5150, the end is 1150.
    for (const ORVIK_TRACK_STRUCTURE& o : layout.Entries) {
        if (o.Toc.Session != track.Toc.Session)
            continue;
        const std::uint32_t at = OrvikEntryFrames(o.Toc);
        // Only the session's first lead-out counts, the same choice DriveLayoutCoverage makes.
        if (o.Toc.Point == kPointLeadOut && leadOut == nullptr)
            leadOut = &o;
        else if (DriveLayoutIsTrack(o) && at > start)
            *end = std::min(*end, at);
    }
    // A missing lead-out becomes 0, which is below any start that passed the checks above, so it
    // is refused by the same test.
    const std::uint32_t leadOutAt = leadOut == nullptr ? 0 : OrvikEntryFrames(leadOut->Toc);
    if (leadOutAt <= start) {
        *reason = name + " starts at or after the lead-out of " + Session(track.Toc.Session);
        return false;
    }
    *end = std::min(*end, leadOutAt);
    return true;
}

// Lengths, places, modes, pregaps and sector forms of the track entries.
bool DescribeTracks(_CDC_HANDLE1* drive, DriveLayout* layout) {
    const ORVIK_TRACK_STRUCTURE* previous = nullptr;
    for (ORVIK_TRACK_STRUCTURE& e : layout->Entries) {
        if (!DriveLayoutIsTrack(e))
            continue;
        _CDC_TRACK_INFO info{};
        if (!cdcReadTrackInfo(drive, e.Toc.Point, kTrackByNumber, info)) {
            layout->Reason = "the drive gives no information on " + Track(e.Toc.Point);
            return false;
        }
        std::uint32_t end = 0;
        // Must pass before the subtractions below: it guarantees start >= 150 and end > start, so
        // neither can wrap.
        if (!TrackEnd(*layout, e, &end, &layout->Reason))
            return false;
        const std::uint32_t start = OrvikEntryFrames(e.Toc);
        const std::uint32_t lba = start - kCdLbaZeroFrames;
        // A reported size never reaches past the track's end; none runs to it.
        e.Toc.Length = info.TrackSize != 0 ? std::min(info.TrackSize, end - start) : end - start;
        e.Toc.FileOffset = std::uint64_t{lba} * kCdRawSectorSize;
        e.Toc.Mode = (e.Toc.AdrControl & kControlData) != 0
                         ? DataTrackMode(drive, info.DataMode, lba)
                         : TVX_TRACK_AUDIO;
        // Only a track that follows another in its session gets a computed pregap; the first of
        // each session keeps the default. A previous track at sector 0 with length 1000 and this
        // one at sector 1152 give 1152 - 1000 - 2 = 150.
        if (previous != nullptr && previous->Toc.Session == e.Toc.Session) {
            const std::int64_t gap = std::int64_t{lba} -
                                     (std::int64_t{OrvikEntryFrames(previous->Toc)} - kCdLbaZeroFrames +
                                      previous->Toc.Length) -
                                     2;
            // The sum is signed because tracks that touch give -2, which becomes a pregap of 0.
            e.Pregap = gap < 0 ? 0 : static_cast<std::uint32_t>(gap);
        }
        if (!VcdDescribeTrackSectors(e.Toc)) {
            layout->Reason = Track(e.Toc.Point) + " has a sector form no layout describes";
            return false;
        }
        // The pointer stays valid because the loop adds no entries. The previous track's Length is
        // already final when the next pregap uses it.
        previous = &e;
    }
    return true;
}

// Clears only the entries; Reason stays for the caller to show.
DriveLayoutResult Unusable(DriveLayout* layout) {
    layout->Entries.clear();
    return DriveLayoutResult::Unusable;
}

} // namespace

DriveLayoutResult ReadDriveLayout(_CDC_HANDLE1* drive, DriveLayout* layout) {
    *layout = DriveLayout{};
    std::uint8_t ready = 0;
    // The order matters: a null drive is never asked, and ready is read only after the command
    // succeeded.
    if (drive == nullptr || !cdcTestUnitReady(drive, ready) || ready == 0) {
        layout->Reason = "the drive holds no disc or is not ready";
        return DriveLayoutResult::NotReady;
    }
    std::uint32_t last = 0;
    std::uint32_t blockSize = 0;
    // The disc's size counts its last block too.
    if (!cdcReadCapacity(drive, last, blockSize)) {
        layout->Reason = "the drive gives no capacity";
        return Unusable(layout);
    }
    // Keeps last + 1 from wrapping, and keeps the disc's end plus 150 frames within what an entry
    // can hold. TrackInfoBuilder and TrackEnd add those 150 frames without a check of their own.
    if (last >= kMaxFrames - kCdLbaZeroFrames) {
        layout->Reason = "the disc's capacity is more than a layout holds";
        return Unusable(layout);
    }
    layout->Sectors = last + 1;
    layout->CdRead = cdcHasFeature(drive, kCdcFeatureCdRead);
    std::uint8_t fullToc[kFullTocSize] = {};
    // The track information is used only when the CD Read feature is missing or this command
    // fails. A reply that arrives but is empty refuses the disc without trying the other way.
    if (layout->CdRead && cdcReadTocRaw(drive, 2, 1, fullToc, sizeof fullToc)) {
        if (!EntriesFromFullToc(fullToc, layout))
            return Unusable(layout);
    } else if (!TrackInfoBuilder(drive, layout).Build()) {
        return Unusable(layout);
    }
    // The session check needs no drive, so a broken layout is refused before a command is sent for
    // each track.
    if (!CheckSessions(layout) || !DescribeTracks(drive, layout))
        return Unusable(layout);
    return DriveLayoutResult::Ok;
}

SectorCoverage DriveLayoutCoverage(const DriveLayout& layout) {
    struct Session {
        // The largest value lets std::min take the first track's sector, and keeps a session
        // without tracks from passing First < end below.
        std::uint32_t First = UINT32_MAX;
        std::uint32_t LeadOut = 0;
        bool HasLeadOut = false;
    };
    std::vector<Session> sessions;
    for (const ORVIK_TRACK_STRUCTURE& e : layout.Entries) {
        const std::uint32_t frames = OrvikEntryFrames(e.Toc);
        // Session 0 has no slot in the vector, and a smaller address would wrap when 150 is
        // subtracted.
        if (e.Toc.Session == 0 || frames < kCdLbaZeroFrames)
            continue;
        // Session numbers may skip: seeing session 3 first creates slots 1 and 2 as well, which
        // yield no range unless entries fill them.
        if (sessions.size() < e.Toc.Session)
            sessions.resize(e.Toc.Session);
        Session& s = sessions[e.Toc.Session - 1];
        if (DriveLayoutIsTrack(e)) {
            s.First = std::min(s.First, frames - kCdLbaZeroFrames);
        } else if (e.Toc.Point == kPointLeadOut && !s.HasLeadOut) {
            s.LeadOut = frames - kCdLbaZeroFrames;
            s.HasLeadOut = true;
        }
    }
    SectorCoverage coverage;
    for (const Session& s : sessions) {
        const std::uint32_t end = std::min(s.LeadOut, layout.Sectors);
        if (s.HasLeadOut && s.First < end)
            coverage.ranges.emplace_back(s.First, end);
    }
    // Sessions are collected by number, but SectorCoverage::Run needs its ranges ascending by
    // address.
    std::sort(coverage.ranges.begin(), coverage.ranges.end());
    return coverage;
}
