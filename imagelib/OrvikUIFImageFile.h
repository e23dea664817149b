// OrvikUIFImageFile: a UIF image that carries the disc layout of its source ("blms" record,
// image kind 9) as a layout image: the stored layout widened to the library's entries over
// the expanded UIF stream (OrvikUIFIO).
#pragma once

#include "OrvikImageFile.h"

#include <memory>

class OrvikUIFFile;

class OrvikUIFImageFile : public OrvikImageFile {
public:
    OrvikUIFImageFile() = default;

    // Opens the UIF image with this object's event handler (which answers the password
    // question), takes its stored layout and sets it. False, closed, when the image does
    // not open, has no layout record, or its layout is refused.
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    // The same for a UIF image opened already, which this object owns from the call on
    // (it is freed when the open fails).
    [[nodiscard]] bool OpenUif(std::unique_ptr<OrvikUIFFile> uif);
};
