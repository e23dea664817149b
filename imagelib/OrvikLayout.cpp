// The image library's disc layout (see OrvikLayout.h).
#include "OrvikLayout.h"

#include <cstring>

#include "disccore/CdAddress.h"
#include "descriptors/DiscDescription.h"

namespace {

// Offset of a name that ends inside the layout, or null.
const char* NameAt(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t offset) {
    // The range tests come first, so length - offset cannot wrap and memchr searches only bytes of
    // the layout. An offset below the header size is refused because a name there would overlap
    // the head.
    if (offset < kOrvikLayoutHeaderSize || offset >= length ||
        std::memchr(bytes + offset, 0, length - offset) == nullptr)
        return nullptr;
    return reinterpret_cast<const char*>(bytes + offset);
}

// Allocates a layout for `count` entries and the given names (null: none), writes its head
// and names, and returns where the entries go.
ORVIK_TRACK_STRUCTURE* StartLayout(std::size_t count, const char* dataName,
                                   const char* descriptorName, OrvikRAWFile* dataFile,
                                   _bufferPtr<std::uint8_t>* layout) {
    // Both lengths include the NUL. A null name takes no bytes and keeps offset 0, while an empty
    // name still takes one byte and so gets a real offset.
    const std::size_t dataLength = dataName != nullptr ? std::strlen(dataName) + 1 : 0;
    const std::size_t descriptorLength =
        descriptorName != nullptr ? std::strlen(descriptorName) + 1 : 0;
    // The + 1 allows for the NUL: a name of 4095 characters gives 4096 and passes. These limits
    // also keep the total small, at most 64 + 2 * 4096 + 4096 * 120 = 499776 bytes, so the 32-bit
    // casts below lose nothing.
    if (count > kOrvikMaxLayoutEntries || dataLength > kOrvikMaxLayoutName + 1 ||
        descriptorLength > kOrvikMaxLayoutName + 1)
        return nullptr;
    const std::size_t length =
        kOrvikLayoutHeaderSize + dataLength + descriptorLength + count * sizeof(ORVIK_TRACK_STRUCTURE);
    if (!layout->Allocate(length))
        return nullptr;
    std::uint8_t* bytes = layout->Data();
    // Zeroed, so an absent name reads back as offset 0 and the reserved bytes are defined.
    ORVIK_DISC_LAYOUT head{};
    head.Length = static_cast<std::uint32_t>(length);
    head.EntryCount = static_cast<std::uint32_t>(count);
    std::uint32_t at = kOrvikLayoutHeaderSize;
    if (dataName != nullptr) {
        head.DataNameOffset = at;
        std::memcpy(bytes + at, dataName, dataLength);
        at += static_cast<std::uint32_t>(dataLength);
    } else {
        // Stored only when there is no data name; with a name, the dataFile argument is ignored.
        head.DataFile = dataFile;
    }
    if (descriptorName != nullptr) {
        head.DescriptorNameOffset = at;
        std::memcpy(bytes + at, descriptorName, descriptorLength);
        at += static_cast<std::uint32_t>(descriptorLength);
    }
    // The entries follow the names without padding. With the data name "a.bin" alone they start at
    // 64 + 6 = 70, which is why the callers fill them with memcpy and not through the pointer.
    head.EntryOffset = at;
    std::memcpy(bytes, &head, sizeof head);
    return reinterpret_cast<ORVIK_TRACK_STRUCTURE*>(bytes + at);
}

// Shared by the two description builders, which differ only in whether they pass names or an open
// file. Each entry is put together in a zeroed local and then copied out, so its reserved bytes
// are zero too.
bool WidenDisc(const VcdDiscDescription& disc, const char* dataName, const char* descriptorName,
               OrvikRAWFile* dataFile, _bufferPtr<std::uint8_t>* layout) {
    const std::size_t count = disc.Entries.Count();
    ORVIK_TRACK_STRUCTURE* entries = StartLayout(count, dataName, descriptorName, dataFile, layout);
    if (entries == nullptr)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        const VcdDiscEntry& e = disc.Entries[i];
        ORVIK_TRACK_STRUCTURE wide{};
        wide.Toc = e.Toc;
        // Tracks and lead-outs carry their start at full width; the other entries keep
        // the bytes the descriptor gave.
        if (VcdIsTrackPoint(e.Toc.Point) || e.Toc.Point == TVX_POINT_LEAD_OUT)
            OrvikSetEntryFrames(wide.Toc, e.Frames);
        wide.Pregap = e.Pregap;
        std::memcpy(&entries[i], &wide, sizeof wide);
    }
    return true;
}

} // namespace

std::uint32_t OrvikEntryFrames(const TVX_TRACK_STRUCTURE& toc) {
    return VcdEntryFrames(toc, VcdReading::Conversion);
}

void OrvikSetEntryFrames(TVX_TRACK_STRUCTURE& toc, std::uint32_t frames) {
    // Frame 1200000 is minute 266, second 40: this byte becomes 1, and the minute left over is 266
    // - 256 = 10, giving 10:40:00 in the three fields below.
    toc.Zero = static_cast<std::uint8_t>(frames / kOrvikFramesPer256Minutes);
    const CdMsf msf = CdFramesToMsf(frames);
    toc.PMin = msf.Minute;
    toc.PSec = msf.Second;
    toc.PFrame = msf.Frame;
}

bool OrvikReadLayout(const void* layout, std::size_t available, OrvikLayoutView* view) {
    if (layout == nullptr || available < kOrvikLayoutHeaderSize)
        return false;
    const auto* bytes = static_cast<const std::uint8_t*>(layout);
    ORVIK_DISC_LAYOUT head;
    std::memcpy(&head, bytes, sizeof head);
    // The order matters: EntryOffset is known not to exceed Length before it is subtracted, and
    // the product is taken in 64 bits. With Length 304 and EntryOffset 64, 240 bytes remain, so
    // two entries pass and three (360 bytes) are refused.
    if (head.Length < kOrvikLayoutHeaderSize || head.Length > available ||
        head.EntryCount > kOrvikMaxLayoutEntries || head.EntryOffset < kOrvikLayoutHeaderSize ||
        head.EntryOffset > head.Length ||
        std::uint64_t{head.EntryCount} * sizeof(ORVIK_TRACK_STRUCTURE) >
            head.Length - head.EntryOffset)
        return false;
    // The view points into the caller's bytes, so it is usable only as long as they are. Its
    // fields are set before the names are checked, so after a false return it may be half filled
    // and must not be used.
    view->Head = reinterpret_cast<const ORVIK_DISC_LAYOUT*>(bytes);
    view->Entries = reinterpret_cast<const ORVIK_TRACK_STRUCTURE*>(bytes + head.EntryOffset);
    view->Count = head.EntryCount;
    view->DataName = nullptr;
    view->DescriptorName = nullptr;
    // A name takes precedence: when its offset is set, the DataFile field is not looked at.
    if (head.DataNameOffset != 0) {
        view->DataName = NameAt(bytes, head.Length, head.DataNameOffset);
        if (view->DataName == nullptr)
            return false;
    } else if (head.DataFile == nullptr) {
        return false;
    }
    if (head.DescriptorNameOffset != 0) {
        view->DescriptorName = NameAt(bytes, head.Length, head.DescriptorNameOffset);
        if (view->DescriptorName == nullptr)
            return false;
    }
    return true;
}

bool OrvikLayoutOfDisc(const VcdDiscDescription& disc, _bufferPtr<std::uint8_t>* layout) {
    return WidenDisc(disc, disc.DataName, disc.DescriptorName, nullptr, layout);
}

bool OrvikLayoutOfDiscWithFile(const VcdDiscDescription& disc, OrvikRAWFile* dataFile,
                               _bufferPtr<std::uint8_t>* layout) {
    // A failure here does not delete dataFile, so it stays with the caller until a layout that
    // carries it has been taken.
    return dataFile != nullptr && WidenDisc(disc, nullptr, nullptr, dataFile, layout);
}

bool OrvikLayoutOfEntries(const ORVIK_TRACK_STRUCTURE* entries, std::size_t count,
                          OrvikRAWFile* dataFile, _bufferPtr<std::uint8_t>* layout) {
    // A null entries pointer is accepted with a count of 0; the copy below is then skipped, since
    // memcpy must not be given null even for no bytes.
    if (dataFile == nullptr || (entries == nullptr && count != 0))
        return false;
    ORVIK_TRACK_STRUCTURE* out = StartLayout(count, nullptr, nullptr, dataFile, layout);
    if (out == nullptr)
        return false;
    if (count != 0)
        std::memcpy(out, entries, count * sizeof(ORVIK_TRACK_STRUCTURE));
    return true;
}

bool OrvikWidenMountLayout(const void* mountLayout, std::size_t available, OrvikRAWFile* dataFile,
                           _bufferPtr<std::uint8_t>* layout) {
    if (mountLayout == nullptr || dataFile == nullptr || available < TVX_LAYOUT_HEADER_SIZE)
        return false;
    const auto* bytes = static_cast<const std::uint8_t*>(mountLayout);
    TVX_DISC_LAYOUT head;
    std::memcpy(&head, bytes, sizeof head);
    // TrackOffset is compared with Length before the subtraction, which would otherwise wrap. With
    // Length 200 and TrackOffset 64, 136 bytes remain: two 68-byte entries fit exactly, and three
    // are refused.
    if (head.Length > available || head.TrackCount > kOrvikMaxLayoutEntries ||
        head.TrackOffset > head.Length ||
        std::uint64_t{head.TrackCount} * sizeof(TVX_TRACK_STRUCTURE) >
            head.Length - head.TrackOffset)
        return false;
    ORVIK_TRACK_STRUCTURE* entries =
        StartLayout(head.TrackCount, nullptr, nullptr, dataFile, layout);
    if (entries == nullptr)
        return false;
    for (std::uint32_t i = 0; i < head.TrackCount; ++i) {
        ORVIK_TRACK_STRUCTURE wide{};
        std::memcpy(&wide.Toc, bytes + head.TrackOffset + i * sizeof(TVX_TRACK_STRUCTURE),
                    sizeof(TVX_TRACK_STRUCTURE));
        // The 68-byte entry has no pregap field, so each entry gets the default.
        wide.Pregap = kCdDefaultPregap;
        std::memcpy(&entries[i], &wide, sizeof wide);
    }
    return true;
}

bool OrvikNarrowLayout(const void* layout, std::size_t available, _bufferPtr<char>* mountLayout) {
    OrvikLayoutView view{};
    // Everything below relies on this check: it bounds Count, so length fits the 32-bit field, and
    // it proves that the entries can be read.
    if (!OrvikReadLayout(layout, available, &view))
        return false;
    const std::size_t length = TVX_LAYOUT_HEADER_SIZE + std::size_t{view.Count} * sizeof(TVX_TRACK_STRUCTURE);
    if (!mountLayout->Allocate(length))
        return false;
    char* out = mountLayout->Data();
    // Clears the whole buffer, so the result does not depend on what Allocate leaves in it.
    std::memset(out, 0, length);
    TVX_DISC_LAYOUT head{};
    head.Length = static_cast<std::uint32_t>(length);
    head.TrackCount = view.Count;
    head.TrackOffset = TVX_LAYOUT_HEADER_SIZE;
    std::memcpy(out, &head, sizeof head);
    for (std::uint32_t i = 0; i < view.Count; ++i) {
        ORVIK_TRACK_STRUCTURE wide;
        std::memcpy(&wide, &view.Entries[i], sizeof wide);
        // Only the low byte of the minute survives: a start at minute 266 comes out as minute 10.
        // The change is made in a local copy, so the source layout stays as it was.
        wide.Toc.Zero = 0;
        wide.Toc.StartFrames = 0;
        std::memcpy(out + TVX_LAYOUT_HEADER_SIZE + i * sizeof(TVX_TRACK_STRUCTURE), &wide.Toc,
                    sizeof wide.Toc);
    }
    return true;
}
