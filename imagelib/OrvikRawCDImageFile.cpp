// The disc in a CD/DVD drive as a layout image (see OrvikRawCDImageFile.h).
#include "OrvikRawCDImageFile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Cdc.h"
#include "CdcCommands.h"
#include "ImageFactory.h"
#include "OrvikLayout.h"
#include "OrvikRAWCD.h"
#include "descriptors/LayoutRequest.h"

namespace {

constexpr std::uint32_t kLeadIn = 150; // frames before logical block 0
constexpr std::uint8_t kAdrControlData = 0x14;
constexpr std::uint8_t kControlData = 0x04;
constexpr std::uint8_t kAdrMultiSession = 5;
constexpr std::uint8_t kPointFirstTrack = 0xA0;
constexpr std::uint8_t kPointLastTrack = 0xA1;
constexpr std::uint8_t kPointLeadOut = 0xA2;
constexpr std::uint8_t kTrackByNumber = 1;
constexpr std::size_t kFullTocSize = 1024;
constexpr std::size_t kTocDescriptorSize = 11;
constexpr std::uint32_t kUserBytes = 2048;

// Points 1 to 99 are track numbers. The special points 0xA0 to 0xA2 fall outside, so
// DescribeTracks passes over them.
bool IsTrack(std::uint8_t point) {
    return point >= 1 && point <= 99;
}

// Both ways of listing the disc start from these defaults. DescribeTracks later replaces Mode for
// every track, but Pregap only for a track that follows another in the same session, so the first
// track of a session keeps the default pregap.
ORVIK_TRACK_STRUCTURE NewEntry() {
    ORVIK_TRACK_STRUCTURE e{};
    e.Toc.Mode = TVX_TRACK_AUDIO;
    e.Toc.SectorSize = kCdcRawSectorSize;
    e.Toc.SectorSizeNoSub = kCdcRawSectorSize;
    e.Pregap = kOrvikDefaultPregap;
    return e;
}

// CD path: every descriptor of the full table of contents except the multi-session
// pointers, in reply order. False when the reply is too short to hold its length.
bool EntriesFromFullToc(const std::uint8_t* reply, std::vector<ORVIK_TRACK_STRUCTURE>* out) {
    // The big-endian length counts the bytes after itself, which include two session number bytes
    // before the descriptors. A length of 46 thus means (46 - 2) / 11 = 4 descriptors. Below 2 the
    // subtraction would wrap round to a huge count.
    const std::size_t length = std::size_t(reply[0]) << 8 | reply[1];
    if (length < 2)
        return false;
    // The reply buffer has room for (1024 - 4) / 11 = 92 descriptors. The cap keeps the loop
    // inside it when the length field claims more.
    const std::size_t fit = (kFullTocSize - 4) / kTocDescriptorSize;
    const std::size_t count = std::min((length - 2) / kTocDescriptorSize, fit);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* d = reply + 4 + i * kTocDescriptorSize;
        // The upper four bits of this byte hold the ADR value: 0x54 gives 5 and is skipped, 0x14
        // gives 1 and is kept.
        if ((d[1] >> 4) == kAdrMultiSession)
            continue;
        ORVIK_TRACK_STRUCTURE e = NewEntry();
        // The 11 descriptor bytes are laid over the start of Toc as they come, so the first fields
        // of that structure must keep the descriptor's order and sizes.
        std::memcpy(&e.Toc, d, kTocDescriptorSize);
        out->push_back(e);
    }
    return true;
}

// Track-information path: the entries of each session, built from READ DISC INFORMATION
// and READ TRACK INFORMATION, closed with their first and last track and lead-out.
class TrackInfoBuilder {
public:
    TrackInfoBuilder(_CDC_HANDLE1* drive, std::vector<ORVIK_TRACK_STRUCTURE>* out)
        : drive_(drive), out_(out) {}

    // Walks tracks 1 to n in order and starts a new session whenever the reported session number
    // changes. A false return can leave entries already appended to the output, so the caller must
    // discard the list.
    bool Build() {
        _Array<_CDC_DEVICE_PROFILE> profiles(8);
        std::uint16_t current = 0;
        _CDC_DISC_INFO disc{};
        if (!cdcGetProfiles(drive_, profiles, current) || !cdcReadDiscInfo(drive_, disc))
            return false;
        if (disc.DiscStatus == 0 && disc.LastSessionState == 0)
            return false;
        const std::uint32_t n = disc.LastTrackLastSession;
        // Session 1 is opened before any track is read. If the first track reports another
        // session, CloseSession finds session 1 without tracks and the build fails.
        OpenSession(1);
        for (std::uint32_t i = 1; i <= n; ++i) {
            std::uint8_t raw[36] = {};
            if (!cdcReadTrackInfoRaw(drive_, i, kTrackByNumber, raw, sizeof raw))
                return false;
            const std::uint32_t start = Be32(raw + 8);
            // Bits 0 and 1 say whether the next writable address (bytes 12 to 15) and the last
            // recorded address (bytes 28 to 31) mean anything. A track starting at 20000 whose
            // next writable address is also 20000 has nothing written in it.
            const bool nwaValid = (raw[7] & 0x01) != 0;
            const bool lraValid = (raw[7] & 0x02) != 0;
            if ((nwaValid && Be32(raw + 12) == start) || (lraValid && Be32(raw + 28) == 0))
                break; // a blank track ends the recorded ones
            const std::uint8_t session = raw[3];
            if (session != session_) {
                if (!CloseSession())
                    return false;
                OpenSession(session);
            }
            ORVIK_TRACK_STRUCTURE e = NewEntry();
            e.Toc.Session = session;
            e.Toc.AdrControl = kAdrControlData;
            e.Toc.Point = static_cast<std::uint8_t>(i);
            // Track information counts logical blocks, while table of contents entries count
            // frames from 150 before block 0. Block 0 is therefore stored as frame 150, or
            // 00:02:00.
            OrvikSetEntryFrames(e.Toc, start + kLeadIn);
            // Each track overwrites the end, so the last one decides the session's lead-out. A
            // track at block 0 with 300 blocks gives 300, which CloseSession stores as frame 450.
            end_ = start + Be32(raw + 24);
            if (first_ == 0)
                first_ = static_cast<std::uint8_t>(i);
            last_ = static_cast<std::uint8_t>(i);
            out_->push_back(e);
        }
        if (end_ == 0 && last_ != 0) {
            std::uint32_t lastBlock = 0;
            std::uint32_t blockSize = 0;
            end_ = cdcReadCapacity(drive_, lastBlock, blockSize) ? lastBlock : 0;
        }
        // The last session has no following track to close it. A disc whose first track is already
        // blank also fails here, since no first track was noted.
        return CloseSession();
    }

private:
    static std::uint32_t Be32(const std::uint8_t* p) {
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
               p[3];
    }
    // Puts placeholders for first track, last track and lead-out ahead of the session's tracks,
    // because their values are known only at its end. Their place is kept as an index, since later
    // push_back calls may move the vector's storage.
    void OpenSession(std::uint8_t session) {
        session_ = session;
        first_ = last_ = 0;
        end_ = 0;
        specials_ = out_->size();
        for (std::uint8_t point : {kPointFirstTrack, kPointLastTrack, kPointLeadOut}) {
            ORVIK_TRACK_STRUCTURE e = NewEntry();
            e.Toc.Session = session;
            e.Toc.AdrControl = kAdrControlData;
            e.Toc.Point = point;
            out_->push_back(e);
        }
    }
    // Fills the three placeholders in the order OpenSession added them. For the first two, PMin
    // carries a track number instead of a minute. A session without a track or an end is refused.
    bool CloseSession() {
        if (first_ == 0 || last_ == 0 || end_ == 0)
            return false;
        (*out_)[specials_].Toc.PMin = first_;
        (*out_)[specials_ + 1].Toc.PMin = last_;
        TVX_TRACK_STRUCTURE& leadOut = (*out_)[specials_ + 2].Toc;
        leadOut.Session = session_;
        OrvikSetEntryFrames(leadOut, end_ + kLeadIn);
        return true;
    }

    _CDC_HANDLE1* drive_;
    std::vector<ORVIK_TRACK_STRUCTURE>* out_;
    std::uint8_t session_ = 0;
    std::uint8_t first_ = 0;
    std::uint8_t last_ = 0;
    std::uint32_t end_ = 0;
    std::size_t specials_ = 0;
};

// The mode of a data track: the one its track information reports; otherwise byte 15 of
// its first sector when the drive reads it raw, otherwise mode 1.
std::uint8_t DataTrackMode(_CDC_HANDLE1* drive, std::uint8_t reported, std::uint32_t lba) {
    if (reported == TVX_TRACK_MODE1 || reported == TVX_TRACK_MODE2)
        return reported;
    std::uint8_t sector[kCdcRawSectorSize];
    // In a raw data sector, byte 15 is the mode byte, after 12 sync bytes and 3 address bytes. A
    // failed read or another value falls through to mode 1.
    if (cdcReadCD(drive, lba, 1, sector, sizeof sector) &&
        (sector[15] == TVX_TRACK_MODE1 || sector[15] == TVX_TRACK_MODE2))
        return sector[15];
    return TVX_TRACK_MODE1;
}

// Lengths, file offsets, modes, pregaps and sector descriptions of the track entries.
bool DescribeTracks(_CDC_HANDLE1* drive, std::vector<ORVIK_TRACK_STRUCTURE>& entries) {
    // Points to the track entry handled last, for the pregap calculation. It stays valid because
    // the loop never adds or removes entries.
    const ORVIK_TRACK_STRUCTURE* previous = nullptr;
    for (ORVIK_TRACK_STRUCTURE& e : entries) {
        if (!IsTrack(e.Toc.Point))
            continue;
        _CDC_TRACK_INFO info{};
        if (!cdcReadTrackInfo(drive, e.Toc.Point, kTrackByNumber, info))
            return false;
        const std::uint32_t start = OrvikEntryFrames(e.Toc);
        // A start below 150 would make the unsigned block address computed further down wrap
        // round.
        if (start < kLeadIn)
            return false;
        std::uint32_t length = info.TrackSize;
        if (length == 0) {
            // The track runs to its session's lead-out.
            const ORVIK_TRACK_STRUCTURE* leadOut = nullptr;
            // With the track at frame 15150 and its session's lead-out at 20150, the length
            // becomes 5000. A lead-out before the track's start is refused, as the difference
            // would wrap.
            for (const ORVIK_TRACK_STRUCTURE& o : entries)
                if (o.Toc.Session == e.Toc.Session && o.Toc.Point == kPointLeadOut) {
                    leadOut = &o;
                    break;
                }
            if (leadOut == nullptr || OrvikEntryFrames(leadOut->Toc) < start)
                return false;
            length = OrvikEntryFrames(leadOut->Toc) - start;
        }
        const std::uint32_t lba = start - kLeadIn;
        e.Toc.Length = length;
        // The offset follows the logical block, as if the disc were one file of raw sectors
        // beginning at block 0: block 16 lies at 16 x 2352 = 37632.
        e.Toc.FileOffset = std::uint64_t{lba} * kCdcRawSectorSize;
        e.Toc.Mode = (e.Toc.AdrControl & kControlData) != 0
                         ? DataTrackMode(drive, info.DataMode, lba)
                         : TVX_TRACK_AUDIO;
        if (previous != nullptr && previous->Toc.Session == e.Toc.Session) {
            // The pregap is the space between the previous track's end and this start, less two
            // frames. If the previous track starts at block 0 with length 1000 and this one at
            // block 1152, it is 1152 - 1000 - 2 = 150. Adjacent tracks give -2, so the sum is
            // signed and clamped to 0.
            const std::int64_t gap =
                std::int64_t{lba} -
                (std::int64_t{OrvikEntryFrames(previous->Toc)} - kLeadIn + previous->Toc.Length) -
                2;
            e.Pregap = gap < 0 ? 0 : static_cast<std::uint32_t>(gap);
        }
        if (!VcdDescribeTrackSectors(e.Toc))
            return false;
        previous = &e;
    }
    return true;
}

// The drive the device layer lists under a name: its path or its listed name.
bool FindDrive(const char* name, _CDC_HANDLE1** drive, std::uint32_t* maxTransfer) {
    _Array<_CDC_CDROM_INFO> list(4);
    if (!cdcIsReady() || !cdcCopyDeviceList(list))
        return false;
    // The first match wins. The outputs are written only then, so a false return leaves them as
    // the caller set them.
    for (std::size_t i = 0; i < list.Count(); ++i) {
        if (cdcDevicePath(list[i].Handle) == name || std::strcmp(list[i].Name, name) == 0) {
            *drive = list[i].Handle;
            *maxTransfer = list[i].MaxTransfer;
            return true;
        }
    }
    return false;
}

OrvikFile* MakeDriveImage() {
    return new (std::nothrow) OrvikRawCDImageFile;
}

} // namespace

bool OrvikRawCDImageFile::Open(const char* path, const char*) {
    Close();
    const std::size_t prefix = sizeof kOrvikDrivePathPrefix - 1;
    if (path == nullptr || std::strncmp(path, kOrvikDrivePathPrefix, prefix) != 0)
        return false;
    _CDC_HANDLE1* drive = nullptr;
    std::uint32_t maxTransfer = 0;
    if (!FindDrive(path + prefix, &drive, &maxTransfer))
        return false;
    return OpenDevice(drive, maxTransfer);
}

// RawCD only borrows the adapter that the layout image owns, so it is cleared before the base
// class closes.
void OrvikRawCDImageFile::Close() {
    RawCD = nullptr;
    OrvikImageFile::Close();
}

bool OrvikRawCDImageFile::OpenDevice(_CDC_HANDLE1* drive, std::uint32_t maxTransfer) {
    Close();
    Cancelled = 0;
    std::uint8_t ready = 0;
    if (drive == nullptr || !cdcTestUnitReady(drive, ready) || ready == 0)
        return false;
    std::vector<ORVIK_TRACK_STRUCTURE> entries;
    std::uint8_t fullToc[kFullTocSize] = {};
    // Track information is the fallback when the drive lacks the CD read feature or the table
    // cannot be read. A table that was read but is too short fails the open without trying the
    // fallback.
    if (cdcHasFeature(drive, kCdcFeatureCdRead) &&
        cdcReadTocRaw(drive, 2, 1, fullToc, sizeof fullToc)) {
        if (!EntriesFromFullToc(fullToc, &entries))
            return false;
    } else if (!TrackInfoBuilder(drive, &entries).Build()) {
        return false;
    }
    if (!DescribeTracks(drive, entries))
        return false;
    std::unique_ptr<OrvikRAWCD> adapter(new (std::nothrow) OrvikRAWCD);
    if (adapter == nullptr || !adapter->OpenDevice(drive, maxTransfer))
        return false;
    _bufferPtr<std::uint8_t> layout;
    if (!OrvikLayoutOfEntries(entries.data(), entries.size(), adapter.get(), &layout))
        return false;
    OrvikRAWCD* held = adapter.release(); // the layout image owns it from here
    if (!SetLayout(layout.Data()))
        return false;
    // Set only after every step has succeeded; until then Write sees null and returns 0.
    RawCD = held;
    return true;
}

// Splits the data into a partial first sector, a run of whole sectors and a partial last one, and
// returns the bytes written, fewer than length after a failure. From position 3000, 5000 bytes go
// as 1096 up to 4096, one whole sector of 2048, then 1856.
std::uint32_t OrvikRawCDImageFile::Write(const void* buffer, std::uint32_t length) {
    if (RawCD == nullptr || RawCD->Writable == 0 || length == 0 || buffer == nullptr)
        return 0;
    const auto* from = static_cast<const std::uint8_t*>(buffer);
    std::uint32_t written = 0;
    // Part of one sector: its user data read, changed and written back.
    auto patch = [&](std::uint32_t offset, std::uint32_t n) {
        // The drive is given whole sectors, so the old user data is read first to preserve the
        // bytes around the change. A sector outside every track is refused.
        const std::uint64_t sector = Position / kUserBytes;
        std::uint32_t dataOffset = 0;
        std::uint8_t data[kUserBytes];
        if (sector > UINT32_MAX || FindTrack(static_cast<std::uint32_t>(sector), &dataOffset) < 0 ||
            !ReadUserData(sector, dataOffset, data))
            return false;
        std::memcpy(data + offset, from + written, n);
        if (RawCD->WriteSectors(static_cast<std::uint32_t>(sector), 1, data, true) != 1)
            return false;
        // Count and position move together, and only after the sector was written, so both stay
        // correct when a later part fails.
        written += n;
        Position += n;
        return true;
    };
    const std::uint32_t head = static_cast<std::uint32_t>(Position % kUserBytes);
    if (head != 0 && !patch(head, std::min(length, kUserBytes - head)))
        return written;
    const std::uint32_t whole = (length - written) / kUserBytes;
    if (whole != 0) {
        const std::uint64_t sector = Position / kUserBytes;
        // The sum is 64 bits wide, so the range is checked before the sector number is narrowed to
        // 32 bits.
        if (sector + whole > UINT32_MAX ||
            RawCD->WriteSectors(static_cast<std::uint32_t>(sector), whole, from + written, false) !=
                whole)
            return written;
        written += whole * kUserBytes;
        Position += std::uint64_t{whole} * kUserBytes;
    }
    // Position is on a sector boundary here, hence offset 0. The result can be ignored because
    // written already shows whether the tail went out.
    if (written < length)
        (void)patch(0, length - written);
    return written;
}

void OrvikRegisterDriveImages() {
    NewImageFileSetDriveMaker(MakeDriveImage);
}
