// Builds disc layouts and layout-form mount requests the way the manager's layout readers
// fill them, for the driver's tests.
#pragma once

#include "disccore/TvxControl.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace layout_test {

using Bytes = std::vector<std::uint8_t>;

inline void SetMsf(TVX_TRACK_STRUCTURE& t, std::uint32_t frames) {
    t.PMin = static_cast<std::uint8_t>(frames / 4500);
    t.PSec = static_cast<std::uint8_t>((frames / 75) % 60);
    t.PFrame = static_cast<std::uint8_t>(frames % 75);
}

// The sector description of a track by mode and size without subchannel.
inline void Describe(TVX_TRACK_STRUCTURE& t) {
    const int S = TVX_PART_STORED, N = TVX_PART_NOT_STORED;
    auto flags = [&](int sync, int header, int sub, int edc) {
        t.SyncStored = sync;
        t.HeaderStored = header;
        t.SubheaderStored = sub;
        t.UserDataStored = S;
        t.EdcEccStored = edc;
    };
    auto subTemplate = [&](std::uint8_t submode) {
        const std::uint8_t s[8] = {0, 0, submode, 0, 0, 0, submode, 0};
        std::memcpy(t.SubheaderTemplate, s, 8);
    };
    std::uint32_t size = t.SectorSizeNoSub;
    if (t.Mode == TVX_TRACK_AUDIO) {
        flags(N, N, N, N);
    } else if (t.Mode == 1 && size == 2352) {
        flags(S, S, N, S);
    } else if (t.Mode == 1 && size == 2048) {
        flags(N, N, N, N);
        t.HeaderTemplate[3] = 1;
    } else if (t.Mode == 2 && size == 2352) {
        flags(S, S, S, S);
    } else if (t.Mode == 2 && size == 2336) {
        flags(N, N, S, S);
        t.HeaderTemplate[3] = 2;
    } else if (t.Mode == 2 && size == 2048) {
        flags(N, N, N, N);
        t.HeaderTemplate[3] = 2;
        subTemplate(0x08);
    } else if (t.Mode == 2 && size == 2324) {
        flags(N, N, N, N);
        t.HeaderTemplate[3] = 2;
        subTemplate(0x28);
    }
}

// A data file of a revision-1 layout; file 0 is dataName.
struct DataFile {
    std::string Name;
    std::uint32_t Flags = 0;
};

class LayoutBuilder {
public:
    std::string dataName;
    std::string descriptorName;
    std::vector<TVX_TRACK_STRUCTURE> entries;
    // Revision 1: the data files after file 0 (dataName) and the track pieces. A layout
    // with either, or with revision set to 1, is written as revision 1.
    std::vector<DataFile> moreFiles;
    std::uint32_t dataFlags = 0; // revision 1: file 0's flags
    std::vector<TVX_TRACK_PIECE> pieces;
    std::uint32_t revision = TVX_LAYOUT_REVISION_0;

    // A piece of track `point`: sectors [start, start + count) from its INDEX 01, in data
    // file `file` (TVX_PIECE_NOT_STORED: stored nowhere) from `fileOffset`.
    void Piece(std::uint8_t point, std::int32_t start, std::uint32_t count, std::uint32_t file,
               std::uint64_t fileOffset = 0) {
        TVX_TRACK_PIECE p{};
        p.Point = point;
        p.Start = start;
        p.Count = count;
        p.File = file;
        p.FileOffset = fileOffset;
        pieces.push_back(p);
    }

    TVX_TRACK_STRUCTURE& Entry(std::uint8_t session, std::uint8_t adrControl, std::uint8_t point) {
        TVX_TRACK_STRUCTURE t{};
        t.Session = session;
        t.AdrControl = adrControl;
        t.Point = point;
        t.Mode = TVX_TRACK_AUDIO;
        t.SyncStored = t.HeaderStored = t.SubheaderStored = t.EdcEccStored = -1;
        t.UserDataStored = -1;
        entries.push_back(t);
        return entries.back();
    }
    // A track: mode 1, 2 or 15, starting at `frames` (150 = 00:02:00).
    TVX_TRACK_STRUCTURE& Track(std::uint8_t session, std::uint8_t point, std::uint8_t mode,
                               std::uint32_t frames, std::uint32_t length, std::uint64_t fileOffset,
                               std::uint32_t sectorSize) {
        std::uint8_t control = mode == TVX_TRACK_AUDIO ? 0x10 : 0x14;
        TVX_TRACK_STRUCTURE& t = Entry(session, control, point);
        SetMsf(t, frames);
        t.Mode = mode;
        t.Length = length;
        t.FileOffset = fileOffset;
        t.SectorSize = sectorSize;
        t.SectorSizeNoSub = sectorSize > 2352 ? 2352 : sectorSize;
        Describe(t);
        return t;
    }
    // The A0, A1 entries of a session (first and last track numbers).
    void SessionHead(std::uint8_t session, std::uint8_t first, std::uint8_t last) {
        Entry(session, 0x14, TVX_POINT_FIRST_TRACK).PMin = first;
        Entry(session, 0x14, TVX_POINT_LAST_TRACK).PMin = last;
    }
    void LeadOut(std::uint8_t session, std::uint32_t frames) {
        SetMsf(Entry(session, 0x14, TVX_POINT_LEAD_OUT), frames);
    }

    // Revision 0: header, data name, descriptor name, entries. Revision 1 adds the names
    // of the further data files, the file table and the piece table after the entries.
    Bytes Layout() const {
        const bool revision1 =
            revision == TVX_LAYOUT_REVISION_1 || !moreFiles.empty() || !pieces.empty() ||
            dataFlags != 0;
        std::uint32_t namesEnd =
            TVX_LAYOUT_HEADER_SIZE +
            static_cast<std::uint32_t>(dataName.size() + 1 + descriptorName.size() + 1);
        std::uint32_t entriesEnd =
            namesEnd + static_cast<std::uint32_t>(entries.size() * sizeof(TVX_TRACK_STRUCTURE));
        Bytes b(entriesEnd, 0);
        TVX_DISC_LAYOUT head{};
        head.DataNameOffset = TVX_LAYOUT_HEADER_SIZE;
        head.TrackCount = static_cast<std::uint32_t>(entries.size());
        head.TrackOffset = namesEnd;
        head.DescriptorNameOffset =
            TVX_LAYOUT_HEADER_SIZE + static_cast<std::uint32_t>(dataName.size() + 1);
        std::memcpy(b.data() + head.DataNameOffset, dataName.c_str(), dataName.size());
        std::memcpy(b.data() + head.DescriptorNameOffset, descriptorName.c_str(),
                    descriptorName.size());
        if (!entries.empty())
            std::memcpy(b.data() + namesEnd, entries.data(),
                        entries.size() * sizeof(TVX_TRACK_STRUCTURE));
        if (revision != TVX_LAYOUT_REVISION_0 || revision1) {
            head.Revision = revision1 ? TVX_LAYOUT_REVISION_1 : revision;
            std::vector<TVX_DATA_FILE> files(1 + moreFiles.size());
            files[0].NameOffset = head.DataNameOffset;
            files[0].Flags = dataFlags;
            for (std::size_t i = 0; i < moreFiles.size(); ++i) {
                files[i + 1].NameOffset = static_cast<std::uint32_t>(b.size());
                files[i + 1].Flags = moreFiles[i].Flags;
                b.insert(b.end(), moreFiles[i].Name.begin(), moreFiles[i].Name.end());
                b.push_back(0);
            }
            head.FileTableOffset = static_cast<std::uint32_t>(b.size());
            head.FileCount = static_cast<std::uint32_t>(files.size());
            const auto* f = reinterpret_cast<const std::uint8_t*>(files.data());
            b.insert(b.end(), f, f + files.size() * sizeof(TVX_DATA_FILE));
            head.PieceTableOffset = static_cast<std::uint32_t>(b.size());
            head.PieceCount = static_cast<std::uint32_t>(pieces.size());
            const auto* p = reinterpret_cast<const std::uint8_t*>(pieces.data());
            b.insert(b.end(), p, p + pieces.size() * sizeof(TVX_TRACK_PIECE));
        }
        head.Length = static_cast<std::uint32_t>(b.size());
        std::memcpy(b.data(), &head, sizeof(head));
        return b;
    }

    // The layout-form mount request: request head, layout, three zero bytes.
    Bytes MountRequest(std::uint32_t driveId) const {
        Bytes layout = Layout();
        Bytes r(TVX_MOUNT_DATA_OFFSET + layout.size() + TVX_MOUNT_REQUEST_SLACK, 0);
        TVX_MOUNT_REQUEST head{static_cast<std::uint32_t>(r.size()), driveId,
                               TVX_MOUNT_FORM_LAYOUT};
        std::memcpy(r.data(), &head, sizeof(head));
        std::memcpy(r.data() + TVX_MOUNT_DATA_OFFSET, layout.data(), layout.size());
        return r;
    }
};

// A name-form mount request, with a password when one is given.
inline Bytes NameMountRequest(std::uint32_t driveId, const std::string& name,
                              const std::string* password = nullptr) {
    std::size_t length = name.size() + TVX_MOUNT_NAME_OVERHEAD;
    if (password)
        length += password->size() + 1;
    Bytes r(length, 0);
    TVX_MOUNT_REQUEST head{static_cast<std::uint32_t>(length), driveId, TVX_MOUNT_FORM_NAME};
    std::memcpy(r.data(), &head, sizeof(head));
    std::memcpy(r.data() + TVX_MOUNT_DATA_OFFSET, name.c_str(), name.size());
    if (password)
        std::memcpy(r.data() + TVX_MOUNT_DATA_OFFSET + name.size() + 1, password->c_str(),
                    password->size());
    return r;
}

} // namespace layout_test
