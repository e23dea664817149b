// The NRG and UIF capture outputs: the disc's layout from its full table of contents, the
// NRG data area with its chunk chain, and the UIF image made by the conversion engine from
// a provider that reads the disc.
#include "CaptureImages.h"

#include "CaptureDisc.h"
#include "OrvikFile.h"
#include "UifConvert.h"
#include "UifFormat.h"
#include "descriptors/LayoutRequest.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace capture_detail {

namespace {

constexpr std::uint16_t kFeatureCdRead = 0x1E;
constexpr std::uint32_t kLeadInFrames = 150;

std::uint32_t Frames(std::uint8_t m, std::uint8_t s, std::uint8_t f) {
    return m * 4500u + s * 75u + f;
}

void SetFrames(DiscEntry& e, std::uint32_t frames) {
    e.Raw[8] = static_cast<std::uint8_t>(frames / 4500 % 256);
    e.Raw[9] = static_cast<std::uint8_t>(frames / 75 % 60);
    e.Raw[10] = static_cast<std::uint8_t>(frames % 75);
    e.Start = frames;
}

// The mode of a data track: the track information's data mode when it says 1 or 2, else
// byte 15 of the raw first sector, else 1.
std::uint8_t DataMode(CaptureJob& job, std::uint32_t number, std::uint32_t start) {
    _CDC_TRACK_INFO info{};
    if (cdcReadTrackInfo(job.Device, number, 1, info) && (info.DataMode == 1 || info.DataMode == 2))
        return info.DataMode;
    std::uint8_t raw[kCdcRawSectorSize];
    if (cdcReadCD(job.Device, start, 1, raw, sizeof(raw)) && (raw[15] == 1 || raw[15] == 2))
        return raw[15];
    return 1;
}

void PutBe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutChunk(std::vector<std::uint8_t>& out, const char* id, const std::vector<std::uint8_t>& body) {
    out.insert(out.end(), id, id + 4);
    PutBe(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
}

std::uint8_t Swapped(std::uint8_t adrControl) {
    return static_cast<std::uint8_t>(adrControl << 4 | adrControl >> 4);
}

} // namespace

bool ReadDiscLayout(CaptureJob& job, DiscLayout* layout) {
    std::uint8_t ready = 0;
    if (!cdcTestUnitReady(job.Device, ready) || ready == 0) {
        job.CaptureCode = kCaptureNotReady;
        return false;
    }
    layout->Entries.clear();
    layout->Raw = cdcHasFeature(job.Device, kFeatureCdRead);
    std::uint32_t last = 0;
    std::uint32_t blockSize = 0;
    if (!cdcReadCapacity(job.Device, last, blockSize)) {
        job.CaptureCode = kCaptureTrackInfo;
        return false;
    }
    // The disc's size counts the last block too.
    layout->Sectors = last + 1;
    std::uint8_t full[1024] = {};
    if (layout->Raw && cdcReadTocRaw(job.Device, 2, 1, full, sizeof(full))) {
        const std::size_t length = std::size_t(full[0] << 8 | full[1]);
        if (length < 2) {
            job.CaptureCode = kCaptureTrackInfo;
            return false;
        }
        const std::size_t end = std::min(sizeof(full), length + 2);
        for (std::size_t at = 4; at + 11 <= end; at += 11) {
            const std::uint8_t* d = full + at;
            const std::uint8_t point = d[3];
            if ((d[1] >> 4) == 5 || !((point >= 1 && point <= 99) || point == 0xA0 ||
                                      point == 0xA1 || point == 0xA2))
                continue;
            DiscEntry e;
            std::memcpy(e.Raw, d, 11);
            e.Start = Frames(d[8], d[9], d[10]);
            layout->Entries.push_back(e);
        }
    } else {
        // Without a full table of contents: one session from READ TOC and the capacity.
        _Array<_CDC_TOC_DESC> toc(kCdcTocGrowStep);
        std::uint8_t first = 1;
        std::uint8_t lastTrack = 0;
        if (!cdcReadToc(job.Device, first, lastTrack, toc) || toc.Count() == 0) {
            job.CaptureCode = kCaptureTrackInfo;
            return false;
        }
        auto special = [&](std::uint8_t point, std::uint32_t frames, std::uint8_t pmin) {
            DiscEntry e;
            e.Raw[0] = 1;
            e.Raw[1] = 0x14;
            e.Raw[3] = point;
            SetFrames(e, frames);
            if (pmin != 0) {
                e.Raw[8] = pmin;
                e.Raw[9] = e.Raw[10] = 0;
            }
            layout->Entries.push_back(e);
        };
        special(0xA0, 0, toc[0].TrackNumber);
        special(0xA1, 0, toc[toc.Count() - 1].TrackNumber);
        special(0xA2, layout->Sectors + kLeadInFrames, 0);
        for (std::size_t i = 0; i < toc.Count(); ++i) {
            DiscEntry e;
            e.Raw[0] = 1;
            e.Raw[1] = static_cast<std::uint8_t>(toc[i].Adr << 4 | (toc[i].Control & 0x0F));
            e.Raw[3] = toc[i].TrackNumber;
            SetFrames(e, toc[i].StartAddress + kLeadInFrames);
            layout->Entries.push_back(e);
        }
    }
    // Tracks: their lengths (never past the next track of the session, the session's
    // lead-out or the disc's end), modes and pregaps.
    bool anyTrack = false;
    const DiscEntry* previous = nullptr;
    const std::uint32_t discEnd = layout->Sectors + kLeadInFrames;
    for (DiscEntry& e : layout->Entries) {
        if (!e.IsTrack())
            continue;
        anyTrack = true;
        const DiscEntry* leadOut = nullptr;
        std::uint32_t end = discEnd;
        for (const DiscEntry& o : layout->Entries) {
            if (o.Raw[0] != e.Raw[0])
                continue;
            if (o.Raw[3] == 0xA2 && leadOut == nullptr)
                leadOut = &o;
            if (o.IsTrack() && o.Start > e.Start)
                end = std::min(end, o.Start);
        }
        if (leadOut == nullptr || e.Start < kLeadInFrames || e.Start >= discEnd) {
            job.CaptureCode = kCaptureTrackInfo; // a track beyond the disc, or no lead-out
            return false;
        }
        end = std::min(end, std::max(leadOut->Start, e.Start));
        const std::uint32_t lba = e.Start - kLeadInFrames;
        _CDC_TRACK_INFO info{};
        std::uint32_t count = end - e.Start;
        if (cdcReadTrackInfo(job.Device, e.Raw[3], 1, info) && info.TrackSize != 0)
            count = std::min(count, info.TrackSize);
        e.Count = count;
        e.Mode = (e.Raw[1] & 4) != 0 ? DataMode(job, e.Raw[3], lba) : TVX_TRACK_AUDIO;
        e.Pregap = 150;
        if (previous != nullptr && previous->Raw[0] == e.Raw[0]) {
            const std::int64_t gap = std::int64_t{e.Start} - (previous->Start + previous->Count) - 2;
            e.Pregap = gap < 0 ? 0 : static_cast<std::uint32_t>(gap);
        }
        previous = &e;
    }
    if (!anyTrack) {
        job.CaptureCode = kCaptureTrackInfo;
        return false;
    }
    return true;
}

std::vector<std::uint8_t> NrgChunkChain(const DiscLayout& layout, std::uint32_t sectorSize,
                                        std::uint64_t footer) {
    std::vector<std::uint8_t> chain;
    std::uint8_t maxSession = 0;
    for (const DiscEntry& e : layout.Entries)
        maxSession = std::max(maxSession, e.Raw[0]);
    std::vector<std::uint8_t> sinf;
    for (std::uint32_t s = 1; s <= maxSession; ++s) {
        std::vector<const DiscEntry*> tracks;
        const DiscEntry* leadOut = nullptr;
        for (const DiscEntry& e : layout.Entries) {
            if (e.Raw[0] != s)
                continue;
            if (e.IsTrack())
                tracks.push_back(&e);
            else if (e.Raw[3] == 0xA2 && leadOut == nullptr)
                leadOut = &e;
        }
        if (tracks.empty() || leadOut == nullptr)
            continue;
        std::vector<std::uint8_t> cue;
        auto entry = [&](std::uint8_t adrControl, std::uint8_t number, std::uint8_t index,
                         std::int64_t lba) {
            cue.push_back(Swapped(adrControl));
            cue.push_back(number);
            cue.push_back(index);
            cue.push_back(0);
            PutBe(cue, static_cast<std::uint32_t>(static_cast<std::int32_t>(lba)), 4);
        };
        const DiscEntry& first = *tracks.front();
        entry(first.Raw[1], 0, 0, std::int64_t{first.Start} - first.Pregap - kLeadInFrames);
        for (const DiscEntry* t : tracks) {
            const std::uint8_t bcd = static_cast<std::uint8_t>(cdcToBcd(t->Raw[3]));
            entry(t->Raw[1], bcd, 0, std::int64_t{t->Start} - t->Pregap - kLeadInFrames);
            entry(t->Raw[1], bcd, 1, std::int64_t{t->Start} - kLeadInFrames);
        }
        entry(leadOut->Raw[1], 0xAA, 1, std::int64_t{leadOut->Start} - kLeadInFrames);
        PutChunk(chain, "CUEX", cue);

        std::vector<std::uint8_t> dao;
        PutBe(dao, 22 + 42 * tracks.size(), 4);
        dao.insert(dao.end(), 16, 0);
        dao.push_back(first.Raw[3]);
        dao.push_back(tracks.back()->Raw[3]);
        for (const DiscEntry* t : tracks) {
            dao.insert(dao.end(), 12, 0);
            PutBe(dao, sectorSize, 2);
            std::uint8_t mode = 7;
            if (sectorSize == kCdcUserSectorSize || t->Mode == TVX_TRACK_MODE1)
                mode = 0;
            else if (t->Mode == TVX_TRACK_MODE2)
                mode = 3;
            dao.push_back(mode);
            dao.insert(dao.end(), {0, 0, 1});
            const std::uint64_t start = t->Start;
            PutBe(dao, (start - std::min<std::uint64_t>(t->Pregap, start)) * sectorSize, 8);
            PutBe(dao, start * sectorSize, 8);
            PutBe(dao, (start + t->Count) * sectorSize, 8);
        }
        PutChunk(chain, "DAOX", dao);
        PutBe(sinf, first.Mode == TVX_TRACK_MODE1 ? 1 : first.Mode == TVX_TRACK_MODE2 ? 2 : 15, 4);
    }
    for (std::size_t at = 0; at < sinf.size(); at += 4)
        PutChunk(chain, "SINF", std::vector<std::uint8_t>(sinf.begin() + at, sinf.begin() + at + 4));
    PutChunk(chain, "MTYP", {0, 0, 0, 1});
    PutChunk(chain, "END!", {});
    chain.insert(chain.end(), {'N', 'E', 'R', '5'});
    PutBe(chain, footer, 8);
    return chain;
}

// ---------------------------------------------------------------------------
// NRG output

void MakeNrg(CaptureJob& job, const std::vector<std::string>& sources) {
    DiscLayout layout;
    if (!ReadDiscLayout(job, &layout))
        return;
    if (RefuseSource(job, {job.Output}, sources))
        return;
    OutputFile out;
    if (!out.Create(job, job.Output)) {
        job.CaptureCode = kCaptureCreate;
        return;
    }
    const bool raw = layout.Raw;
    const std::uint32_t size = raw ? kCdcRawSectorSize : kCdcUserSectorSize;
    const std::uint32_t perStep = std::max<std::uint32_t>(1, job.MaxTransfer / size);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::size_t{perStep} * size]);
    CaptureGauge gauge(job.ShowGauge, job.Context);
    gauge.SetRange(0, layout.Sectors);
    std::uint32_t p = 0;
    for (const DiscEntry& track : layout.Entries) {
        if (!track.IsTrack())
            continue;
        if (track.Start < p) {
            job.CaptureCode = kCaptureReadSector; // overlapping tracks
            return;
        }
        std::memset(buffer.get(), 0, std::size_t{perStep} * size);
        while (p < track.Start) {
            if (Stopped(job))
                return;
            const std::uint32_t n = std::min(perStep, track.Start - p);
            if (!out.Write(buffer.get(), std::size_t{n} * size)) {
                job.CaptureCode = kCaptureWrite;
                return;
            }
            p += n;
        }
        const std::uint32_t end = track.Start + track.Count;
        while (p < end) {
            if (Stopped(job))
                return;
            const std::uint32_t n = std::min(perStep, end - p);
            ReadSectors(job, raw, p - kLeadInFrames, n, buffer.get());
            if (!out.Write(buffer.get(), std::size_t{n} * size)) {
                job.CaptureCode = kCaptureWrite;
                return;
            }
            p += n;
            gauge.SetPosition(p >= kLeadInFrames ? p - kLeadInFrames : 0);
        }
    }
    gauge.SetPosition(layout.Sectors);
    const std::vector<std::uint8_t> chain = NrgChunkChain(layout, size, out.Size());
    if (!out.Write(chain.data(), chain.size()))
        job.CaptureCode = kCaptureWrite;
}

} // namespace capture_detail
