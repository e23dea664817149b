// A disc description and its layout-form mount request (see DiscDescription.h).
#include "descriptors/DiscDescription.h"

#include "disccore/CdAddress.h"

#include <cstring>

namespace {

bool IsLeadOut(const TVX_TRACK_STRUCTURE& t) {
    return t.Point == TVX_POINT_LEAD_OUT;
}

} // namespace

std::uint32_t VcdEntryFrames(const TVX_TRACK_STRUCTURE& toc, VcdReading reading) {
    const std::uint32_t high = reading == VcdReading::Conversion ? toc.Zero : 0;
    return high * (256 * kCdFramesPerMinute) + CdMsfToFrames(toc.PMin, toc.PSec, toc.PFrame);
}

void VcdSetEntryStart(VcdDiscEntry& entry, std::uint32_t frames) {
    const CdMsf msf = CdFramesToMsf(frames);
    entry.Toc.PMin = msf.Minute;
    entry.Toc.PSec = msf.Second;
    entry.Toc.PFrame = msf.Frame;
    entry.Frames = frames;
}

bool VcdSetDiscNames(VcdDiscDescription& disc, const char* dataName, const char* descriptorName) {
    const std::size_t dataLength = std::strlen(dataName);
    const std::size_t descriptorLength = std::strlen(descriptorName);
    if (dataLength > kVcdMaxNameLength || descriptorLength > kVcdMaxNameLength)
        return false;
    std::memcpy(disc.DataName, dataName, dataLength + 1);
    std::memcpy(disc.DescriptorName, descriptorName, descriptorLength + 1);
    return true;
}

VcdDiscEntry* VcdAppendEntry(VcdDiscDescription& disc, std::uint8_t session) {
    if (disc.Entries.Count() >= kVcdMaxDiscEntries)
        return nullptr;
    VcdDiscEntry entry{};
    entry.Toc.Session = session;
    entry.Toc.Mode = TVX_TRACK_AUDIO;
    entry.Toc.SectorSize = kCdRawSectorSize;
    entry.Toc.SectorSizeNoSub = kCdRawSectorSize;
    entry.Pregap = kCdDefaultPregap;
    if (!disc.Entries.Add(entry))
        return nullptr;
    return &disc.Entries[disc.Entries.Count() - 1];
}

bool VcdCheckTracks(const VcdDiscDescription& disc, std::uint64_t dataSize) {
    bool anyTrack = false;
    std::uint32_t previousStart = 0;
    for (std::size_t i = 0; i < disc.Entries.Count(); ++i) {
        const VcdDiscEntry& e = disc.Entries[i];
        if (!VcdIsTrackPoint(e.Toc.Point))
            continue;
        if (anyTrack && e.Frames <= previousStart)
            return false;
        anyTrack = true;
        previousStart = e.Frames;
        if (e.Toc.FileOffset >= dataSize)
            return false;
        // At most 2^32 sectors of at most 2^32 bytes: the product fits 64 bits, the sum
        // is checked.
        const std::uint64_t bytes = static_cast<std::uint64_t>(e.Toc.Length) * e.Toc.SectorSize;
        std::uint64_t end = 0;
        if (__builtin_add_overflow(e.Toc.FileOffset, bytes, &end) || end > dataSize)
            return false;
    }
    return anyTrack;
}

TVX_MOUNT_REQUEST* VcdBuildLayoutRequest(const VcdDiscDescription& disc) {
    const std::size_t count = disc.Entries.Count();
    if (count == 0 || count > kVcdMaxDiscEntries)
        return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const VcdDiscEntry& e = disc.Entries[i];
        if ((VcdIsTrackPoint(e.Toc.Point) || IsLeadOut(e.Toc)) && e.Frames > kVcdMaxLayoutFrames)
            return nullptr;
    }
    std::uint8_t* area = nullptr;
    TVX_MOUNT_REQUEST* request =
        VcdAllocLayoutRequest(disc.DataName, disc.DescriptorName, count, &area);
    if (request == nullptr)
        return nullptr;
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(area + i * sizeof(TVX_TRACK_STRUCTURE), &disc.Entries[i].Toc,
                    sizeof(TVX_TRACK_STRUCTURE));
    return request;
}
