// OrvikUIFIO: an open UIF image seen as a raw file, so that the expanded image can be the
// data file of a disc layout (OrvikRAWImage). Read, Seek and Tell go to the held
// OrvikUIFFile (its clamping Seek included); Write writes nothing. Without a held file
// every operation answers 0 (Seek 1) and IsOpen is false.
#pragma once

#include <cstdint>

#include "OrvikRAWFile.h"

class OrvikUIFFile;

class OrvikUIFIO : public OrvikReadOnlyRAWFile {
public:
    OrvikUIFIO() = default;
    // Closes the held file.
    ~OrvikUIFIO() override;

    // Opens the UIF image at path (mode "rb") and holds it; no event handler is attached, so
    // an enciphered image whose password was not given does not open.
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    // Deletes the held file; a second Close does nothing.
    void Close() override;
    [[nodiscard]] int Seek(std::int64_t offset, int origin) override;
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t itemSize,
                                     std::uint32_t itemCount) override;
    std::uint64_t Tell() override;
    bool IsOpen() override;

    // Takes over an open UIF image, closing any held one first; false for none.
    [[nodiscard]] virtual bool Attach(OrvikUIFFile* file);

    OrvikUIFFile* File = nullptr; // owned
};
