// OrvikRawCDImageFile: the disc in a CD/DVD drive as a layout image. OpenDevice reads the
// disc's table of contents (the full TOC on a drive that reads CDs, else the disc and track
// information) into a layout whose data file is the drive itself (OrvikRAWCD), so that the
// stream, the tracks and GetLayout are those of any other layout image. Write puts 2048-byte
// sectors back on a disc the drive writes at random addresses.
//
// A drive is named by a path of the form "?*\" followed by the drive as the device layer
// lists it: its path (a letter such as "E:", in either case and with or without the colon,
// or "/dev/sr0") or its listed name (cdcFindDevice). The device
// layer must be started (cdcStartup); the drive is looked up in its list, so no address is
// ever taken from the path.
//
// This class lives beside the device layer it needs (library orvik_rawcdimage); the factory
// of the image library makes it once OrvikRegisterDriveImages() has been called.
#pragma once

#include <cstdint>

#include "OrvikImageFile.h"

struct _CDC_HANDLE1;
class OrvikRAWCD;

// The prefix of a drive path.
inline constexpr char kOrvikDrivePathPrefix[] = "?*\\";

class OrvikRawCDImageFile : public OrvikImageFile {
public:
    OrvikRawCDImageFile() = default;

    // A drive path: the drive the device layer lists under that name, opened with
    // OpenDevice and its maximum transfer. Any other path, or a drive not listed: false.
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    // Read-modify-write of partial sectors, whole sectors written as they are; returns the
    // bytes written (0 without a writable disc).
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t length) override;
    // Forgets RawCD, then closes as a layout image (which frees the drive adapter).
    void Close() override;

    // Reads the disc's layout (ReadDriveLayout, DiscLayoutReader.h) over an OrvikRAWCD of
    // the drive and sets it. False, closed, for no drive, a drive not ready, a layout the
    // reader refuses, an adapter that does not open, and what SetLayout refuses.
    [[nodiscard]] virtual bool OpenDevice(_CDC_HANDLE1* drive, std::uint32_t maxTransfer);

    // The layout's data file, for writing; owned by the layout image.
    OrvikRAWCD* RawCD = nullptr;
};

// Lets the image library's factory make OrvikRawCDImageFile for drive paths.
void OrvikRegisterDriveImages();
