// Descriptor images (see OrvikImageFile.h).
#include "OrvikImageFile.h"

#include <cstring>
#include <memory>
#include <new>

#include "OrvikLayout.h"
#include "descriptors/CcdReader.h"
#include "descriptors/DescriptorFile.h"
#include "descriptors/DiscDescription.h"
#include "descriptors/MdsReader.h"
#include "descriptors/NrgReader.h"
#include "disccore/CdAddress.h"

namespace {

constexpr std::uint8_t kControlData = 0x04;

std::uint32_t CueModeOf(const TVX_TRACK_STRUCTURE& toc) {
    if ((toc.AdrControl & kControlData) == 0)
        return kCueModeAudio;
    if (toc.Mode == TVX_TRACK_MODE1)
        return kCueModeMode1;
    if (toc.Mode == TVX_TRACK_MODE2)
        return kCueModeMode2;
    return kCueModeMode0;
}

// The layout of a description read for conversion, handed to the image.
bool SetDiscLayout(OrvikImageFile& image, const VcdDiscDescription& disc) {
    _bufferPtr<std::uint8_t> layout;
    return OrvikLayoutOfDisc(disc, &layout) && image.SetLayout(layout.Data());
}

} // namespace

bool OrvikImageFile::Open(const char*, const char*) {
    Close();
    return false;
}

void OrvikImageFile::Close() {
    LayoutImage = nullptr;
    OrvikCUEFile::Close();
}

bool OrvikImageFile::SetLayout(const void* layout) {
    Close();
    Cancelled = 0;
    OrvikLayoutView view;
    std::uint32_t length = 0;
    if (layout == nullptr)
        return false;
    std::memcpy(&length, layout, sizeof length);
    if (!OrvikReadLayout(layout, length, &view)) {
        // A handed-over data file is the image's to free, whatever the layout holds.
        ORVIK_DISC_LAYOUT head;
        if (length >= sizeof head) {
            std::memcpy(&head, layout, sizeof head);
            if (head.DataNameOffset == 0)
                delete head.DataFile;
        }
        return false;
    }
    std::unique_ptr<OrvikRAWImage> raw(new (std::nothrow) OrvikRAWImage);
    if (raw == nullptr) {
        if (view.DataName == nullptr)
            delete view.Head->DataFile;
        return false;
    }
    if (!raw->Attach(layout, length))
        return false;
    // Tracks in layout order. A track's start sector counts from the first track's start,
    // as the raw image's sectors do.
    for (std::uint32_t i = 0; i < view.Count; ++i) {
        ORVIK_TRACK_STRUCTURE e;
        std::memcpy(&e, &view.Entries[i], sizeof e);
        if (!VcdIsTrackPoint(e.Toc.Point))
            continue;
        const std::uint32_t frames = OrvikEntryFrames(e.Toc);
        if (frames < raw->FirstStart) {
            Close();
            return false;
        }
        CUE_TRACK_INFO info{};
        info.TrackNumber = e.Toc.Point;
        info.Session = e.Toc.Session;
        info.StartMsf[0] = e.Toc.PMin;
        info.StartMsf[1] = e.Toc.PSec;
        info.StartMsf[2] = e.Toc.PFrame;
        info.StartSector = frames - raw->FirstStart;
        info.SectorSize = kCdRawSectorSize;
        info.Mode = CueModeOf(e.Toc);
        if (!Tracks.Add(info)) {
            Close();
            return false;
        }
    }
    if (view.DataName != nullptr) {
        const std::size_t n = std::strlen(view.DataName) + 1;
        if (!ImagePath.Allocate(n)) {
            Close();
            return false;
        }
        std::memcpy(ImagePath.Data(), view.DataName, n);
    }
    SectorCount = static_cast<std::uint32_t>(raw->Size / kCdRawSectorSize);
    LayoutImage = raw.get();
    RawFile = raw.release();
    return FinishOpen();
}

bool OrvikImageFile::GetLayout(void* buffer) {
    if (LayoutImage == nullptr || buffer == nullptr || LayoutImage->Layout() == nullptr)
        return false;
    std::uint32_t room = 0;
    std::memcpy(&room, buffer, sizeof room);
    if (room < LayoutImage->LayoutLength())
        return false;
    std::memcpy(buffer, LayoutImage->Layout(), LayoutImage->LayoutLength());
    return true;
}

std::uint32_t OrvikImageFile::LayoutSize() {
    return LayoutImage != nullptr ? LayoutImage->LayoutLength() : 0;
}

bool OrvikCCDImageFile::Open(const char* path, const char*) {
    Close();
    Cancelled = 0;
    _bufferPtr<std::uint8_t> text;
    std::size_t size = 0;
    if (path == nullptr || !VcdReadWholeFile(path, kVcdMaxCcdSize, text, &size))
        return false;
    char imageName[kVcdMaxNameLength + 1];
    if (!VcdCcdImagePath(path, imageName))
        return false;
    OrvikRAWFile* image = NewRAWFile(imageName, "rb");
    if (image == nullptr)
        return false;
    const std::uint64_t imageSize = VcdFileSize(*image);
    FreeRAWFile(image);
    std::unique_ptr<VcdDiscDescription> disc(new (std::nothrow) VcdDiscDescription);
    if (disc == nullptr || !VcdParseCcd(path, reinterpret_cast<const char*>(text.Data()), size,
                                        imageSize, *disc, VcdReading::Conversion))
        return false;
    return SetDiscLayout(*this, *disc);
}

bool OrvikMDSImageFile::Open(const char* path, const char*) {
    Close();
    Cancelled = 0;
    _bufferPtr<std::uint8_t> bytes;
    std::size_t size = 0;
    std::unique_ptr<VcdDiscDescription> disc(new (std::nothrow) VcdDiscDescription);
    if (path == nullptr || disc == nullptr ||
        !VcdReadWholeFile(path, kVcdMaxMdsSize, bytes, &size) ||
        !VcdParseMds(path, bytes.Data(), size, *disc, VcdReading::Conversion))
        return false;
    OrvikRAWFile* data = NewRAWFile(disc->DataName, "rb");
    if (data == nullptr)
        return false;
    const bool described = VcdDescribeMdsTracks(*disc, *data, VcdFileSize(*data));
    FreeRAWFile(data);
    return described && SetDiscLayout(*this, *disc);
}

bool OrvikNRGImageFile::Open(const char* path, const char*) {
    Close();
    Cancelled = 0;
    if (path == nullptr)
        return false;
    std::unique_ptr<VcdDiscDescription> disc(new (std::nothrow) VcdDiscDescription);
    OrvikRAWFile* file = NewRAWFile(path, "rb");
    if (file == nullptr)
        return false;
    const bool parsed = disc != nullptr &&
                        VcdParseNrg(path, *file, VcdFileSize(*file), *disc, VcdReading::Conversion);
    FreeRAWFile(file);
    return parsed && SetDiscLayout(*this, *disc);
}
