// Descriptor images: an image whose disc is described by a layout (OrvikLayout.h) and read
// as a CUE image over the raw image of that layout (OrvikRAWImage). OrvikImageFile takes a
// ready layout; the CCD, MDS and NRG classes read their descriptor into one.
//
// The stream is that of OrvikCUEFile: the 2048-byte user data of every sector from the
// first track's start to the lead-out, a multi-session disc showing the file system of the
// session the caller chooses (SessionChoice). Sector n of the stream is sector n of the
// raw image, counted from the first track's start.
//
// The descriptors are read as the mount-time readers read them (descriptors/), with what
// only conversion reads: start minutes past 255 and the tracks' pregaps (VcdReading).
#pragma once

#include <cstdint>

#include "OrvikCUEFile.h"
#include "OrvikRAWImage.h"

class OrvikImageFile : public OrvikCUEFile {
public:
    OrvikImageFile() = default;

    // Refused: an OrvikImageFile is set up with SetLayout.
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    // Forgets LayoutImage, then closes as a CUE image (which frees the raw image).
    void Close() override;

    // Takes a layout (its first word is its length): the tracks of its entries, a raw
    // image of its disc (owning the data file it names or hands over), the ISO probe and
    // the session choice. False, with the image closed, when the raw image refuses the
    // layout or the session choice is declined (then Cancelled is set).
    [[nodiscard]] virtual bool SetLayout(const void* layout);
    // Copies the held layout into buffer when the buffer's first 32-bit word is at least
    // its length; otherwise false and the buffer is left alone.
    [[nodiscard]] virtual bool GetLayout(void* buffer);
    // The held layout's length; 0 without one.
    [[nodiscard]] virtual std::uint32_t LayoutSize();

    // The raw image of the current layout; owned as the CUE base's RawFile.
    OrvikRAWImage* LayoutImage = nullptr;
};

// The three descriptor formats; Open(path, mode) reads the descriptor (the mode is not
// used, every file is read) and sets its layout. False for every descriptor the mount-time
// reader refuses, and for the conversion reading's own failures.
class OrvikCCDImageFile : public OrvikImageFile {
public:
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
};

class OrvikMDSImageFile : public OrvikImageFile {
public:
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
};

// Reads both NRG generations ("NER5" and "NERO" footers).
class OrvikNRGImageFile : public OrvikImageFile {
public:
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
};
