// Sector descriptions and layout-form requests (see LayoutRequest.h).
#include "descriptors/LayoutRequest.h"

#include "descriptors/MountRequest.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::int32_t S = TVX_PART_STORED;
constexpr std::int32_t N = TVX_PART_NOT_STORED;
// Marks a template the table leaves as the reader set it.
constexpr std::uint8_t kKeep = 0xFF;

// One row of the description table: the pair, the five part flags, the header template's
// mode byte and the submode of the subheader template.
struct TSectorDescription {
    std::uint8_t Mode;
    std::uint32_t Size;
    std::int32_t Sync, Header, Subheader, UserData, EdcEcc;
    std::uint8_t HeaderMode; // kKeep: header template unchanged
    std::uint8_t Submode;    // kKeep: subheader template unchanged
};

constexpr TSectorDescription kDescriptions[] = {
    {TVX_TRACK_AUDIO, 2352, N, N, N, S, N, 0, 0},
    {TVX_TRACK_MODE1, 2352, S, S, N, S, S, kKeep, kKeep},
    {TVX_TRACK_MODE1, 2048, N, N, N, S, N, 1, kKeep},
    {TVX_TRACK_MODE2, 2352, S, S, S, S, S, kKeep, kKeep},
    {TVX_TRACK_MODE2, 2336, N, N, S, S, S, 2, kKeep},
    {TVX_TRACK_MODE2, 2048, N, N, N, S, N, 2, 0x08}, // form 1 user data
    {TVX_TRACK_MODE2, 2324, N, N, N, S, N, 2, 0x28}, // form 2 user data
};

} // namespace

bool VcdDescribeTrackSectors(TVX_TRACK_STRUCTURE& track) {
    for (const TSectorDescription& d : kDescriptions) {
        if (d.Mode != track.Mode || d.Size != track.SectorSizeNoSub)
            continue;
        track.SyncStored = d.Sync;
        track.HeaderStored = d.Header;
        track.SubheaderStored = d.Subheader;
        track.UserDataStored = d.UserData;
        track.EdcEccStored = d.EdcEcc;
        if (d.HeaderMode != kKeep) {
            std::memset(track.HeaderTemplate, 0, sizeof(track.HeaderTemplate));
            track.HeaderTemplate[3] = d.HeaderMode;
        }
        if (d.Submode != kKeep) {
            // File, channel, submode, coding information; twice.
            const std::uint8_t subheader[8] = {0, 0, d.Submode, 0, 0, 0, d.Submode, 0};
            std::memcpy(track.SubheaderTemplate, subheader, sizeof(subheader));
        }
        return true;
    }
    return false;
}

TVX_MOUNT_REQUEST* VcdAllocLayoutRequest(const char* dataPath, const char* descriptorPath,
                                         std::size_t count, std::uint8_t** entryArea,
                                         std::size_t extra) {
    if (dataPath == nullptr || descriptorPath == nullptr || entryArea == nullptr)
        return nullptr;
    const std::size_t dataLength = std::strlen(dataPath);
    const std::size_t descriptorLength = std::strlen(descriptorPath);
    if (dataLength > kVcdMaxNameLength || descriptorLength > kVcdMaxNameLength ||
        count > (UINT32_MAX / 2 - 2 * kVcdMaxNameLength) / sizeof(TVX_TRACK_STRUCTURE) ||
        extra > UINT32_MAX / 2)
        return nullptr;
    const std::size_t tableBytes = count * sizeof(TVX_TRACK_STRUCTURE);
    TVX_MOUNT_REQUEST* request = VcdAllocMountRequest(TVX_LAYOUT_REQUEST_OVERHEAD + dataLength +
                                                      descriptorLength + tableBytes + extra);
    if (request == nullptr)
        return nullptr;
    request->Form = TVX_MOUNT_FORM_LAYOUT;
    auto* layoutBytes = reinterpret_cast<std::uint8_t*>(request) + TVX_MOUNT_DATA_OFFSET;
    TVX_DISC_LAYOUT head{};
    head.Length = request->Length - TVX_MOUNT_DATA_OFFSET - TVX_MOUNT_REQUEST_SLACK;
    head.DataNameOffset = TVX_LAYOUT_HEADER_SIZE;
    head.TrackCount = static_cast<std::uint32_t>(count);
    head.DescriptorNameOffset = TVX_LAYOUT_HEADER_SIZE + static_cast<std::uint32_t>(dataLength) + 1;
    head.TrackOffset = head.DescriptorNameOffset + static_cast<std::uint32_t>(descriptorLength) + 1;
    std::memcpy(layoutBytes, &head, sizeof(head));
    std::memcpy(layoutBytes + head.DataNameOffset, dataPath, dataLength + 1);
    std::memcpy(layoutBytes + head.DescriptorNameOffset, descriptorPath, descriptorLength + 1);
    *entryArea = layoutBytes + head.TrackOffset;
    return request;
}

TVX_MOUNT_REQUEST* VcdBuildLayoutRequest(const char* dataPath, const char* descriptorPath,
                                         const TVX_TRACK_STRUCTURE* entries, std::size_t count) {
    if (entries == nullptr && count != 0)
        return nullptr;
    std::uint8_t* area = nullptr;
    TVX_MOUNT_REQUEST* request = VcdAllocLayoutRequest(dataPath, descriptorPath, count, &area);
    if (request != nullptr && count != 0)
        std::memcpy(area, entries, count * sizeof(TVX_TRACK_STRUCTURE));
    return request;
}
