// Raw file access: the one class of the image library that calls the
// operating system's file functions (POSIX, 64-bit offsets), and the free
// helpers around it.
//
// Stream contract of OrvikRAWFile (and of every adapter derived from it):
// - Read and Write move size x count bytes at the current position and return
//   the number of bytes actually moved (not items). A count shorter than asked
//   means end of file or an error; it is never an exception.
// - Seek moves the position and returns 0; it returns 1 and moves nothing for
//   an origin other than 0, 1, 2 or for a target before the start of the file.
//   Seeking past the end is allowed; the next Read then returns 0.
// - Tell returns the current position (0 while closed).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Seek origins shared by OrvikRAWFile and OrvikFile.
inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

// Size of the buffer that the formatted writers format into.
inline constexpr std::size_t kRawPrintfBufferSize = 262144;

class OrvikRAWFile {
public:
    OrvikRAWFile() = default;
    OrvikRAWFile(const OrvikRAWFile&) = delete;
    OrvikRAWFile& operator=(const OrvikRAWFile&) = delete;

    // Slot 0: closes the file if it is open.
    virtual ~OrvikRAWFile();
    // Slot 1: mode "rb" (read, must exist), "wb" (read and write, created or
    // truncated), "rb+" or "a+" (read and write, must exist, nothing
    // truncated, writes not forced to the end); compared without regard to
    // case. Any other mode, a directory or a file that cannot be opened gives
    // false and leaves the object closed.
    [[nodiscard]] virtual bool Open(const char* path, const char* mode);
    // Slot 2.
    virtual void Close();
    // Slot 3: origin 0 start, 1 current, 2 end.
    [[nodiscard]] virtual int Seek(std::int64_t offset, int origin);
    // Slot 4: returns bytes read.
    [[nodiscard]] virtual std::uint32_t Read(void* buffer, std::uint32_t itemSize,
                                             std::uint32_t itemCount);
    // Slot 5: returns bytes written.
    [[nodiscard]] virtual std::uint32_t Write(const void* buffer, std::uint32_t itemSize,
                                              std::uint32_t itemCount);
    // Slot 6.
    virtual std::uint64_t Tell();
    // Slot 7: forwards to VPrintf.
    virtual int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Slot 8.
    virtual bool IsOpen();
    // Slot 9: formats into a 256 KiB buffer and writes the text (without its
    // terminating zero) straight to the file; returns the formatter's result.
    // Text beyond the buffer is not written.
    virtual int VPrintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

protected:
    static constexpr int kNoHandle = -1;
    // The open file descriptor, kNoHandle while closed.
    int Handle = kNoHandle;
};

// The base of the raw-file adapters that only read (a disc layout's raw image, an expanded
// UIF image, a drive): Write, Printf and VPrintf move nothing and return 0.
class OrvikReadOnlyRAWFile : public OrvikRAWFile {
public:
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t itemSize,
                                      std::uint32_t itemCount) final;
    int Printf(const char* format, ...) final __attribute__((format(printf, 2, 3)));
    int VPrintf(const char* format, va_list args) final __attribute__((format(printf, 2, 0)));
};

// Allocates a raw file and opens it; null when the open fails.
[[nodiscard]] OrvikRAWFile* NewRAWFile(const char* path, const char* mode);
// Closes and deletes; null is allowed.
void FreeRAWFile(OrvikRAWFile* file);
// Formats into a 256 KiB buffer and writes the text through the file's own
// Write slot, so that it works on every adapter; returns the formatter's
// result (negative when formatting failed or no buffer could be had).
int RawPrintf(OrvikRAWFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// True when path names a regular file (links followed): not a folder, a device or a pipe,
// whose open could block or whose size means nothing.
[[nodiscard]] bool RawIsRegularFile(const char* path);
// Where a seek counts from: origin 0 the start, 1 the position, 2 the size. False, nothing
// set, for any other origin.
[[nodiscard]] bool RawSeekBase(std::uint64_t position, std::uint64_t size, int origin,
                               std::int64_t* base);
// The target of a seek that clamps into 0..size instead of refusing: origin 0 from the
// start, 1 from position, 2 from size. False, nothing set, for any other origin.
[[nodiscard]] bool RawClampedSeek(std::uint64_t position, std::uint64_t size, std::int64_t offset,
                                  int origin, std::uint64_t* target);
// True when both paths name the same file, by whatever names and links.
[[nodiscard]] bool RawSameFile(const char* a, const char* b);
