// OrvikFile: one open image seen as a seekable byte stream of its logical
// sectors. Every image class of the library derives from it and keeps its
// nine virtual slots in this order.
//
// Stream contract (the same for every class):
// - Read and Write return the number of bytes moved; a count shorter than
//   asked means end of stream or an error. Callers compare it with what they
//   asked for. Nothing throws.
// - Seek(offset, origin) with origin 0 (start), 1 (current) or 2 (end)
//   returns 0 on success; it returns 1 and changes nothing for any other
//   origin or for a target before the start of the stream. Seeking past the
//   end is allowed; the next Read there returns 0 (or the class's own padding).
// - Tell returns the stream position.
// - Size is the stream length set by Open (0 while closed, and after Create
//   until the image is opened again). CUE images leave it 0: their end is
//   where Seek(0, end) goes.
// - Open and Create close the object first if it is open; a failed Open or
//   Create leaves it closed.
// - For the single-track sector images the first 16 sectors (32768 bytes,
//   the system area) are only stored by plain images; the others show them as
//   zeros and drop what is written there. CUE images show the data file's own.
#pragma once

#include <cstdint>

#include "OrvikRAWFile.h"

class OrvikFile;

// Questions that only the user can answer reach the caller through the
// image's event handler; the library never shows a dialog.
enum OrvikFileEvent : std::uint32_t {
    // Raised by CUE images. argument: 0 (the open raw data file is the image's
    // RawFile); data: a std::int32_t, in the proposed session, out the session to
    // present.
    SessionChoice = 1,
    // Raised by UIF images. argument: attempt number 0, 1 or 2; data: null.
    PasswordRequest = 100,
};

// Returns 0 to go on, nonzero to give up.
using OrvikFileEventHandler = int (*)(OrvikFile* file, std::uint32_t event, std::uint32_t argument,
                                      void* data);

// Size of the system area that precedes logical sector 16 in every stream.
inline constexpr std::uint64_t kSystemAreaSize = 16 * 2048;

class OrvikFile {
public:
    OrvikFile() = default;
    OrvikFile(const OrvikFile&) = delete;
    OrvikFile& operator=(const OrvikFile&) = delete;

    // Slot 0: closes if open.
    virtual ~OrvikFile();
    // Slot 1: the plain image: the stream is the file.
    [[nodiscard]] virtual bool Open(const char* path, const char* mode);
    // Slot 2.
    [[nodiscard]] virtual std::uint32_t Read(void* buffer, std::uint32_t length);
    // Slot 3.
    [[nodiscard]] virtual std::uint32_t Write(const void* buffer, std::uint32_t length);
    // Slot 4.
    [[nodiscard]] virtual int Seek(std::int64_t offset, int origin);
    // Slot 5.
    virtual std::uint64_t Tell();
    // Slot 6: frees RawFile; Size becomes 0.
    virtual void Close();
    // Slot 7.
    virtual bool IsOpen();
    // Slot 8: creates (or truncates) the file for writing.
    [[nodiscard]] virtual bool Create(const char* path);

    // The open file, owned; null while closed.
    OrvikRAWFile* RawFile = nullptr;
    // Length of the logical stream in bytes, set by Open.
    std::uint64_t Size = 0;
    // The caller's hook for questions; null means none. Set before Open.
    OrvikFileEventHandler EventHandler = nullptr;
    // For the handler's own use.
    void* EventContext = nullptr;
    // Set to 1 when the handler declined a session choice.
    std::uint8_t Cancelled = 0;

protected:
    // The last step of an Open: Size becomes the stream's length (a seek to its end), and
    // the position returns to the start. Closes the image and answers false when a seek
    // fails.
    [[nodiscard]] bool MeasureStream();
};
