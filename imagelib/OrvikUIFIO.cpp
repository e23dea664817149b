// An open UIF image as a raw file (see OrvikUIFIO.h).
#include "OrvikUIFIO.h"

#include <new>

#include "OrvikUIFFile.h"

OrvikUIFIO::~OrvikUIFIO() {
    OrvikUIFIO::Close();
}

bool OrvikUIFIO::Open(const char* path, const char* mode) {
    // The former image is gone even when the new one does not open.
    Close();
    auto* file = new (std::nothrow) OrvikUIFFile;
    if (file == nullptr)
        return false;
    // The new object stays in a local until it has opened, so File never points to an image that
    // failed to open.
    if (!file->Open(path, mode)) {
        delete file;
        return false;
    }
    File = file;
    return true;
}

void OrvikUIFIO::Close() {
    delete File;
    File = nullptr;
}

bool OrvikUIFIO::Attach(OrvikUIFFile* file) {
    Close();
    if (file == nullptr)
        return false;
    File = file;
    return true;
}

int OrvikUIFIO::Seek(std::int64_t offset, int origin) {
    return File == nullptr ? 1 : File->Seek(offset, origin);
}

std::uint64_t OrvikUIFIO::Tell() {
    return File == nullptr ? 0 : File->Tell();
}

std::uint32_t OrvikUIFIO::Read(void* buffer, std::uint32_t itemSize, std::uint32_t itemCount) {
    // Multiplied in 64 bits, since 65536 items of 65536 bytes would wrap to 0 in 32 and pass as an
    // empty read. Lengths the held file cannot take are refused whole.
    const std::uint64_t length = std::uint64_t{itemSize} * itemCount;
    if (File == nullptr || length > UINT32_MAX)
        return 0;
    return File->Read(buffer, static_cast<std::uint32_t>(length));
}

bool OrvikUIFIO::IsOpen() {
    return File != nullptr;
}
