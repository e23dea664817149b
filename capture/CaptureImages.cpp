// The NRG capture output (its data area and chunk chain) and the disc layout both NRG and
// UIF outputs take from the drive.
#include "CaptureImages.h"

#include "CaptureDisc.h"
#include "disccore/CdAddress.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace capture_detail {

namespace {


// Takes the disc layout from the drive and writes the disc as an NRG file. MakeNrg copies each
// track's sectors at their absolute positions, with zeros in the gaps, and then appends the chunk
// chain that NrgChunkChain builds from the same layout. The chain's data offsets are absolute
// sector times sector size, so they hold only while the data area starts at byte 0 and leaves out
// no sector. Failures are reported in the job's CaptureCode, and a run that stops early leaves a
// file without its chain.
std::uint32_t StartOf(const ORVIK_TRACK_STRUCTURE& e) {
    return OrvikEntryFrames(e.Toc);
}

// Highest byte first, whatever the byte order of the machine: the value 64 in 4 bytes becomes 00
// 00 00 40. Bits above the given width are dropped.
void PutBe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The length field counts the body only, not the 8 bytes of id and length before it.
void PutChunk(std::vector<std::uint8_t>& out, const char* id, const std::vector<std::uint8_t>& body) {
    out.insert(out.end(), id, id + 4);
    PutBe(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
}

// Exchanges the two halves of the byte: 0x14 gives 0x41. The shift is done in int, so the cast is
// needed to drop the bits pushed past the low byte.
std::uint8_t Swapped(std::uint8_t adrControl) {
    return static_cast<std::uint8_t>(adrControl << 4 | adrControl >> 4);
}

} // namespace

bool TakeDiscLayout(CaptureJob& job, DriveLayout* layout) {
    switch (ReadDriveLayout(job.Device, layout)) {
    case DriveLayoutResult::Ok:
        return true;
    case DriveLayoutResult::NotReady:
        job.CaptureCode = kCaptureNotReady;
        return false;
    case DriveLayoutResult::Unusable:
        break;
    }
    job.CaptureCode = kCaptureTrackInfo;
    job.Reason = layout->Reason;
    return false;
}

// The footer value must be the file offset at which this chain will start, because a reader finds
// the chunks from the last 12 bytes of the file.
std::vector<std::uint8_t> NrgChunkChain(const DriveLayout& layout, std::uint32_t sectorSize,
                                        std::uint64_t footer) {
    using Entry = ORVIK_TRACK_STRUCTURE;
    std::vector<std::uint8_t> chain;
    std::uint8_t maxSession = 0;
    for (const Entry& e : layout.Entries)
        maxSession = std::max(maxSession, e.Toc.Session);
    std::vector<std::uint8_t> sinf;
    for (std::uint32_t s = 1; s <= maxSession; ++s) {
        std::vector<const Entry*> tracks;
        const Entry* leadOut = nullptr;
        for (const Entry& e : layout.Entries) {
            if (e.Toc.Session != s)
                continue;
            if (DriveLayoutIsTrack(e))
                tracks.push_back(&e);
            else if (e.Toc.Point == 0xA2 && leadOut == nullptr)
                leadOut = &e;
        }
        // The session is left out as a whole, its SINF included, so that the number of SINF chunks
        // stays equal to the number of CUEX and DAOX pairs.
        if (tracks.empty() || leadOut == nullptr)
            continue;
        std::vector<std::uint8_t> cue;
        // Appends one 8-byte cue record. The address is signed: a position of -150 is stored as FF
        // FF FF 6A.
        auto entry = [&](std::uint8_t adrControl, std::uint8_t number, std::uint8_t index,
                         std::int64_t lba) {
            cue.push_back(Swapped(adrControl));
            cue.push_back(number);
            cue.push_back(index);
            cue.push_back(0);
            PutBe(cue, static_cast<std::uint32_t>(static_cast<std::int32_t>(lba)), 4);
        };
        const Entry& first = *tracks.front();
        // The record for track 0 has the same address as index 0 of the first track. With a start
        // at frame 150 and a pregap of 150 that is 150 - 150 - 150 = -150.
        entry(first.Toc.AdrControl, 0, 0,
              std::int64_t{StartOf(first)} - first.Pregap - kCdLbaZeroFrames);
        for (const Entry* t : tracks) {
            const std::uint8_t bcd = static_cast<std::uint8_t>(cdcToBcd(t->Toc.Point));
            entry(t->Toc.AdrControl, bcd, 0, std::int64_t{StartOf(*t)} - t->Pregap - kCdLbaZeroFrames);
            entry(t->Toc.AdrControl, bcd, 1, std::int64_t{StartOf(*t)} - kCdLbaZeroFrames);
        }
        entry(leadOut->Toc.AdrControl, 0xAA, 1, std::int64_t{StartOf(*leadOut)} - kCdLbaZeroFrames);
        PutChunk(chain, "CUEX", cue);

        std::vector<std::uint8_t> dao;
        // The size counts itself: 4 bytes for it, 16 zeros and 2 track numbers make 22, and each
        // track adds 12 + 2 + 1 + 3 + 3 x 8 = 42. One track gives 64.
        PutBe(dao, 22 + 42 * tracks.size(), 4);
        dao.insert(dao.end(), 16, 0);
        // Plain binary track numbers here, unlike the BCD ones in the cue records.
        dao.push_back(first.Toc.Point);
        dao.push_back(tracks.back()->Toc.Point);
        for (const Entry* t : tracks) {
            dao.insert(dao.end(), 12, 0);
            PutBe(dao, sectorSize, 2);
            std::uint8_t mode = 7;
            // The sector size is tested first: an image of 2048-byte sectors gets mode 0 whatever
            // the track's own mode says.
            if (sectorSize == kCdUserDataSize || t->Toc.Mode == TVX_TRACK_MODE1)
                mode = 0;
            else if (t->Toc.Mode == TVX_TRACK_MODE2)
                mode = 3;
            dao.push_back(mode);
            dao.insert(dao.end(), {0, 0, 1});
            const std::uint64_t start = StartOf(*t);
            // The pregap is capped at the start because the subtraction is unsigned and would
            // wrap. Start 150 and pregap 150 at 2352 bytes give offsets 0 and 352800.
            PutBe(dao, (start - std::min<std::uint64_t>(t->Pregap, start)) * sectorSize, 8);
            PutBe(dao, start * sectorSize, 8);
            PutBe(dao, (start + t->Toc.Length) * sectorSize, 8);
        }
        PutChunk(chain, "DAOX", dao);
        const std::uint8_t mode = first.Toc.Mode;
        PutBe(sinf, mode == TVX_TRACK_MODE1 ? 1 : mode == TVX_TRACK_MODE2 ? 2 : 15, 4);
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
    DriveLayout layout;
    if (!TakeDiscLayout(job, &layout))
        return;
    // Must come before Create, whose "wb" mode would empty a source file of the same name.
    if (RefuseSource(job, {job.Output}, sources))
        return;
    OutputFile out;
    if (!out.Create(job, job.Output))
        return;
    const bool raw = layout.CdRead;
    const std::uint32_t size = raw ? kCdRawSectorSize : kCdUserDataSize;
    // At least one sector, or the loops below would never advance. A limit of 65536 bytes gives 27
    // raw sectors.
    const std::uint32_t perStep = std::max<std::uint32_t>(1, job.MaxTransfer / size);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::size_t{perStep} * size]);
    CaptureGauge gauge(job.ShowGauge, job.Context);
    gauge.SetRange(0, layout.Sectors);
    // Next absolute sector to write, which is also the number of sectors already in the file.
    std::uint32_t p = 0;
    for (const ORVIK_TRACK_STRUCTURE& track : layout.Entries) {
        if (!DriveLayoutIsTrack(track))
            continue;
        const std::uint32_t start = StartOf(track);
        if (start < p) {
            job.CaptureCode = kCaptureReadSector; // overlapping tracks
            return;
        }
        // The buffer still holds the previous track's sectors, so it is cleared before it serves
        // as gap filler. Pregaps are not read from the disc but written as zeros too.
        std::memset(buffer.get(), 0, std::size_t{perStep} * size);
        while (p < start) {
            if (Stopped(job))
                return;
            const std::uint32_t n = std::min(perStep, start - p);
            if (!out.Write(buffer.get(), std::size_t{n} * size)) {
                job.CaptureCode = kCaptureWrite;
                return;
            }
            p += n;
        }
        const std::uint32_t end = start + track.Toc.Length;
        while (p < end) {
            if (Stopped(job))
                return;
            const std::uint32_t n = std::min(perStep, end - p);
            ReadSectors(job, raw, p - kCdLbaZeroFrames, n, buffer.get());
            if (!out.Write(buffer.get(), std::size_t{n} * size)) {
                job.CaptureCode = kCaptureWrite;
                return;
            }
            p += n;
            gauge.SetPosition(p >= kCdLbaZeroFrames ? p - kCdLbaZeroFrames : 0);
        }
    }
    gauge.SetPosition(layout.Sectors);
    // The size is taken before the chain is written, so it is the offset where the chain begins.
    const std::vector<std::uint8_t> chain = NrgChunkChain(layout, size, out.Size());
    if (!out.Write(chain.data(), chain.size()))
        job.CaptureCode = kCaptureWrite;
}

} // namespace capture_detail
