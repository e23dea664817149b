// The UIF capture output: the conversion engine reads the disc through a provider, as
// plain 2048-byte data for a single data track, or as a virtual NRG file (150 zero
// sectors, the disc's raw sectors, the chunk chain) with the disc's layout otherwise.
#include "CaptureDisc.h"
#include "CaptureImages.h"

#include "OrvikFile.h"
#include "UifConvert.h"
#include "disccore/CdAddress.h"
#include "disccore/UifFormat.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace capture_detail {

namespace {

// Writes the disc as a UIF file by letting UifConvert pull its input through callbacks. MakeUif
// chooses the stream: DataProvider serves the user data of a data track, RawProvider a virtual NRG
// file made of raw sectors and a chunk chain. Both cut a byte range into sectors with ReadSpan and
// fetch them through ReadSectors, which notes unreadable sectors in the job. UifContext links the
// callbacks to the job, so it and what it points to must live until UifConvert returns.
constexpr std::uint32_t kUser = kCdUserDataSize;

// The pointers are borrowed from MakeUif's locals. Layout, Chain and DataBytes are set for
// RawProvider only, and Sectors for DataProvider only, so a provider must not be paired with the
// other's context.
struct UifContext {
    CaptureJob* Job = nullptr;
    CaptureGauge* Gauge = nullptr;
    // Raw disc: the layout, the chunk chain and the size of the sectors before it.
    const DriveLayout* Layout = nullptr;
    std::vector<std::uint8_t> Chain;
    std::uint64_t DataBytes = 0;
    // Single data track: its sectors.
    std::uint32_t Sectors = 0;
};

// n raw sectors of the disc from absolute sector u (logical block u - 150).
void ReadRaw(UifContext& c, std::uint32_t u, std::uint32_t n, std::uint8_t* into) {
    const std::uint32_t perStep = std::max<std::uint32_t>(1, c.Job->MaxTransfer / kCdRawSectorSize);
    for (std::uint32_t done = 0; done < n;) {
        const std::uint32_t step = std::min(perStep, n - done);
        // The absolute sector must be 150 or more, or the subtraction wraps. RawRun sees to this
        // for tracks that start at 150 or later by cutting their pregap at that point.
        ReadSectors(*c.Job, true, u + done - kCdLbaZeroFrames, step, into + std::size_t{done} * kCdRawSectorSize);
        done += step;
    }
}

// The sectors from u on that are all read from the disc (*read true) or all zeros.
std::uint32_t RawRun(const UifContext& c, std::uint32_t u, bool* read) {
    // Takes the first track that ends after u, so the result is right only when the entries list
    // the tracks in rising order.
    for (const ORVIK_TRACK_STRUCTURE& t : c.Layout->Entries) {
        const std::uint32_t start = OrvikEntryFrames(t.Toc);
        if (!DriveLayoutIsTrack(t) || u >= start + t.Toc.Length)
            continue;
        // Unlike in the NRG output, a pregap is read from the disc, but not below sector 150. A
        // start of 150 with pregap 150 gives first = 150, so sectors 0 to 149 are zeros; a start
        // of 1000 with pregap 150 gives 850.
        const std::uint32_t first = start - std::min(t.Pregap, start - kCdLbaZeroFrames);
        *read = u >= first;
        return *read ? start + t.Toc.Length - u : first - u;
    }
    *read = false;
    // Past the last track all is zeros. The caller cuts this run to the sectors it still needs.
    return 0xFFFFFFFF - u;
}

// Whole sectors from sector u straight into buffer.
void RawSectors(UifContext& c, std::uint32_t u, std::uint32_t n, std::uint8_t* buffer) {
    // Splits the request wherever disc data and zeros meet. With the first track read from sector
    // 150, a request for 4 sectors from 148 clears two and reads two.
    while (n != 0) {
        bool read = false;
        const std::uint32_t run = std::min(n, RawRun(c, u, &read));
        if (read)
            ReadRaw(c, u, run, buffer);
        else
            std::memset(buffer, 0, std::size_t{run} * kCdRawSectorSize);
        buffer += std::size_t{run} * kCdRawSectorSize;
        u += run;
        n -= run;
    }
}

// Bytes [offset, offset + length) of a stream of sectors of `size` bytes, the whole ones
// read straight into buffer, a partial one at either end through one sector.
template <typename Sectors>
void ReadSpan(std::uint64_t offset, std::uint32_t length, std::uint32_t size, std::uint8_t* buffer,
              Sectors sectors) {
    // Sized for the larger sector, so it serves 2048-byte streams as well.
    std::uint8_t one[kCdRawSectorSize];
    // Example with 2048-byte sectors, offset 3000 and length 5000: 1096 bytes come from the tail
    // of sector 1, sector 2 goes straight into the buffer, and the last 1856 bytes are the head of
    // sector 3.
    while (length != 0) {
        const std::uint32_t u = static_cast<std::uint32_t>(offset / size);
        const std::uint32_t in = static_cast<std::uint32_t>(offset % size);
        if (in != 0 || length < size) {
            sectors(u, 1, one);
            const std::uint32_t n = std::min(length, size - in);
            std::memcpy(buffer, one + in, n);
            buffer += n;
            offset += n;
            length -= n;
            continue;
        }
        const std::uint32_t whole = length / size;
        sectors(u, whole, buffer);
        buffer += std::size_t{whole} * size;
        offset += std::uint64_t{whole} * size;
        length -= whole * size;
    }
}

// The mount layout of the virtual NRG file: each entry's first 68 bytes, a track's data at
// its absolute start sector x 2352.
bool FillLayout(const DriveLayout& layout, void* data, std::uint32_t size) {
    const std::size_t n = layout.Entries.size();
    // Nothing is written when the caller's buffer cannot hold the header and every entry.
    if (size < TVX_LAYOUT_HEADER_SIZE + sizeof(TVX_TRACK_STRUCTURE) * n)
        return false;
    TVX_DISC_LAYOUT head{};
    head.Length = static_cast<std::uint32_t>(TVX_LAYOUT_HEADER_SIZE + sizeof(TVX_TRACK_STRUCTURE) * n);
    head.TrackCount = static_cast<std::uint32_t>(n);
    head.TrackOffset = TVX_LAYOUT_HEADER_SIZE;
    auto* out = static_cast<std::uint8_t*>(data);
    std::memcpy(out, &head, sizeof(head));
    out += sizeof(head);
    for (const ORVIK_TRACK_STRUCTURE& e : layout.Entries) {
        // Only a track gets a new FileOffset; other entries keep the value they came with.
        TVX_TRACK_STRUCTURE t = e.Toc;
        if (DriveLayoutIsTrack(e))
            t.FileOffset = std::uint64_t{OrvikEntryFrames(e.Toc)} * kCdRawSectorSize;
        std::memcpy(out, &t, sizeof(t));
        out += sizeof(t);
    }
    return true;
}

// The event decides what data points to: a 64-bit length, a read request, a layout buffer or a
// descriptor.
bool RawProvider(void* context, std::int32_t event, void* data, std::uint32_t size) {
    auto& c = *static_cast<UifContext*>(context);
    switch (event) {
    case kUifEventLength:
        *static_cast<std::uint64_t*>(data) = c.DataBytes + c.Chain.size();
        return true;
    case kUifEventRead: {
        auto* request = static_cast<UIF_PROVIDER_READ*>(data);
        auto* buffer = static_cast<std::uint8_t*>(request->Buffer);
        const std::uint64_t total = c.DataBytes + c.Chain.size();
        // Both ends are clamped to the stream, so a read at or past the end succeeds with length
        // 0.
        const std::uint64_t begin = std::min(request->Offset, total);
        const std::uint64_t end = std::min(begin + request->Length, total);
        const std::uint64_t dataEnd = std::min(end, c.DataBytes);
        // A request may cross from the sectors into the chain. If it starts 100 bytes before
        // DataBytes, those 100 come from the disc and the rest is copied from the start of the
        // chain to buffer + 100.
        if (begin < dataEnd)
            ReadSpan(begin, static_cast<std::uint32_t>(dataEnd - begin), kCdRawSectorSize, buffer,
                     [&](std::uint32_t u, std::uint32_t n, std::uint8_t* into) {
                         RawSectors(c, u, n, into);
                     });
        const std::uint64_t chainBegin = std::max(begin, c.DataBytes);
        if (chainBegin < end)
            std::memcpy(buffer + (chainBegin - begin), c.Chain.data() + (chainBegin - c.DataBytes),
                        static_cast<std::size_t>(end - chainBegin));
        // The field is also the reply: it returns the number of bytes delivered, which is less
        // than asked at the end of the stream.
        request->Length = static_cast<std::uint32_t>(end - begin);
        return true;
    }
    case kUifEventLayout:
        return FillLayout(*c.Layout, data, size);
    case kUifEventDescriptor: {
        auto* descriptor = static_cast<UIF_PROVIDER_DESCRIPTOR*>(data);
        descriptor->Kind = 4; // NRG, with no descriptor data
        descriptor->Capacity = 0;
        return true;
    }
    default:
        return false;
    }
}

// This stream starts at logical block 0, so sector numbers go to the drive as they are, without
// the 150 taken off for raw sectors.
bool DataProvider(void* context, std::int32_t event, void* data, std::uint32_t) {
    auto& c = *static_cast<UifContext*>(context);
    const std::uint64_t total = std::uint64_t{c.Sectors} * kUser;
    switch (event) {
    case kUifEventLength:
        *static_cast<std::uint64_t*>(data) = total;
        return true;
    case kUifEventRead: {
        auto* request = static_cast<UIF_PROVIDER_READ*>(data);
        const std::uint64_t begin = std::min(request->Offset, total);
        const std::uint64_t end = std::min(begin + request->Length, total);
        // ReadSpan hands over all whole sectors at once, which can be more than the drive takes in
        // one transfer.
        const std::uint32_t perStep = std::max<std::uint32_t>(1, c.Job->MaxTransfer / kUser);
        ReadSpan(begin, static_cast<std::uint32_t>(end - begin), kUser,
                 static_cast<std::uint8_t*>(request->Buffer),
                 [&](std::uint32_t u, std::uint32_t n, std::uint8_t* into) {
                     for (std::uint32_t done = 0; done < n;) {
                         const std::uint32_t step = std::min(perStep, n - done);
                         ReadSectors(*c.Job, false, u + done, step,
                                     into + std::size_t{done} * kUser);
                         done += step;
                     }
                 });
        request->Length = static_cast<std::uint32_t>(end - begin);
        return true;
    }
    default:
        return false; // no layout: a plain data image
    }
}

// Counts in units of 2048 bytes to fit the gauge's 32-bit range; a total below one unit leaves the
// gauge alone. The cancel question is asked on every call, and its answer is the return value.
bool Progress(void* context, std::uint64_t total, std::uint64_t done) {
    auto& c = *static_cast<UifContext*>(context);
    if (total / kUser != 0)
        c.Gauge->SetRangeAndPosition(static_cast<std::uint32_t>(total / kUser), 0,
                                     static_cast<std::uint32_t>(done / kUser));
    return !Stopped(*c.Job);
}

// An ISO 9660 primary volume descriptor has type 1 followed by the identifier "CD001".
bool IsPrimaryVolume(const std::uint8_t* sector) {
    return sector[0] == 1 && std::memcmp(sector + 1, "CD001", 5) == 0;
}

} // namespace

void MakeUif(CaptureJob& job, const std::vector<std::string>& sources) {
    _Array<_CDC_TOC_DESC> toc(kCdcTocGrowStep);
    if (!TestAndReadToc(job, toc))
        return;
    // Raw unless the disc has exactly one track and that is data (bit 4 of Control). A drive
    // without READ CD takes the plain data path whatever the disc holds.
    const bool raw = cdcHasFeature(job.Device, kCdcFeatureCdRead) &&
                     !(toc.Count() == 1 && (toc[0].Control & 4) != 0);
    ISO_COMPRESS_REQUEST request;
    UifInitRequest(&request);
    if (job.PasswordEnabled) {
        request.Flags |= kUifFlagEnciphered;
        // One byte is kept back for the terminator, so a longer password is cut.
        const std::size_t length = std::min(job.Password.size(), kUifPasswordSize - 1);
        std::memcpy(request.Password, job.Password.data(), length);
        request.Password[length] = 0;
    }
    CaptureGauge gauge(job.ShowGauge, job.Context);
    UifContext context;
    context.Job = &job;
    context.Gauge = &gauge;
    DriveLayout layout;
    if (raw) {
        if (!TakeDiscLayout(job, &layout))
            return;
        context.Layout = &layout;
        // The 150 sectors before logical block 0 are part of the file: 1000 disc sectors give 1150
        // x 2352 = 2704800 bytes. The chain follows directly, hence the same number as its footer.
        context.DataBytes = (std::uint64_t{layout.Sectors} + kCdLbaZeroFrames) * kCdRawSectorSize;
        context.Chain = NrgChunkChain(layout, kCdRawSectorSize, context.DataBytes);
        request.Provider = RawProvider;
    } else {
        // An audio track has no 2048-byte user data to read, so the run ends here.
        if ((toc[0].Control & 4) == 0) {
            job.CaptureCode = kCaptureAudio;
            return;
        }
        std::uint8_t sector[kCdRawSectorSize];
        bool read = false;
        // Block 16 is where the ISO 9660 volume descriptors begin.
        for (unsigned attempt = 0; attempt < kCaptureReadAttempts && !read; ++attempt)
            read = cdcRead10(job.Device, 16, 1, sector, sizeof(sector));
        if (!read) {
            job.CaptureCode = kCaptureTrackInfo;
            return;
        }
        if (IsPrimaryVolume(sector)) {
            // The volume's own size is preferred to the drive's capacity. It is little-endian at
            // byte 80: 00 10 00 00 means 4096 sectors. The top byte is widened to unsigned first,
            // as shifting it in an int could reach the sign bit.
            context.Sectors = sector[80] | sector[81] << 8 | sector[82] << 16 |
                              std::uint32_t{sector[83]} << 24;
        } else if (!ReadSectorCount(job, &context.Sectors)) {
            context.Sectors = 0;
        }
        if (context.Sectors == 0) {
            job.CaptureCode = kCaptureTrackInfo;
            return;
        }
        request.Provider = DataProvider;
    }
    request.ProviderContext = &context;
    request.Progress = Progress;
    request.ProgressContext = &context;
    // Must precede the Open below, which empties an existing file.
    if (RefuseSource(job, {job.Output}, sources))
        return;
    OrvikFile target;
    if (!target.Open(job.Output.c_str(), "wb")) {
        job.CaptureCode = kCaptureCreate;
        return;
    }
    // Listed before the conversion starts, so the file is also on record when the engine fails or
    // the user cancels.
    job.Written.push_back(job.Output);
    (void)UifConvert(nullptr, &target, &request);
    // The request's copy of the password is wiped as soon as the engine is done with it.
    std::memset(request.Password, 0, sizeof(request.Password));
    target.Close();
    // After a cancel the engine's result is not reported as an error of its own.
    if (request.Result != kUifResultOk && !job.Cancelled)
        job.EngineCode = request.Result;
}

} // namespace capture_detail
