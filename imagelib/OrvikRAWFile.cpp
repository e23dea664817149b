/*
 * Wraps one POSIX file descriptor in a class with virtual operations, so that adapters can stand
 * in for a real file. Open turns a mode string into flags and stores the descriptor only once it
 * has been checked; until then, and after Close, the other operations fail or return 0. Read,
 * Write and the formatted writers share one loop that carries on after short or interrupted system
 * calls. The free functions create and destroy such objects, print through the virtual Write,
 * compare paths and work out seek targets for adapters that keep their own position.
 */
#include "OrvikRAWFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Largest transfer handed to one read()/write() call; Linux moves at most
// about 2 GiB per call anyway.
constexpr std::size_t kMaxTransferPerCall = std::size_t{1} << 30;

// Folds only the letters A to Z, so the result does not depend on the locale. The strings must
// match to the end: "rb" against "rb+" compares NUL with '+' and fails there, before either string
// is read past its end.
bool SameTextIgnoringCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char ca = *a;
        char cb = *b;
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        if (ca == 0)
            return true;
    }
}

// Pairs a mode string with the open() flags it stands for.
struct RawOpenMode {
    const char* name;
    int flags;
};

// Modes the raw files understand; every other mode string fails the open.
constexpr RawOpenMode kRawOpenModes[] = {
    {"rb", O_RDONLY},
    {"wb", O_RDWR | O_CREAT | O_TRUNC},
    {"rb+", O_RDWR},
    {"a+", O_RDWR},
};

// Leaves flags untouched when no mode matches, so the caller must test the result first.
bool FlagsForMode(const char* mode, int& flags) {
    for (const RawOpenMode& m : kRawOpenModes) {
        if (SameTextIgnoringCase(mode, m.name)) {
            flags = m.flags;
            return true;
        }
    }
    return false;
}

// Total byte count of size x count, refused when it does not fit the 32-bit
// byte count the slots return.
bool TransferLength(std::uint32_t itemSize, std::uint32_t itemCount, std::size_t& length) {
    // Widened before multiplying: 65536 x 65536 is 4294967296 and is refused, where a 32-bit
    // product would wrap to 0 and look like an empty transfer.
    std::uint64_t total = std::uint64_t{itemSize} * itemCount;
    if (total > UINT32_MAX)
        return false;
    length = static_cast<std::size_t>(total);
    return true;
}

// Moves length bytes with read or write in pieces of at most kMaxTransferPerCall, going
// on after an interrupted call; answers the bytes moved, fewer at the end or on an error.
template <class Call, class Byte>
std::uint32_t MoveAll(Call call, int fd, Byte* bytes, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        std::size_t chunk = length - done;
        if (chunk > kMaxTransferPerCall)
            chunk = kMaxTransferPerCall;
        ssize_t n = call(fd, bytes + done, chunk);
        // errno means something only after a negative result, so the sign is tested first. An
        // interrupted call moved nothing, and the same piece is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and a negative value a real error. Both stop the loop, and
        // the caller sees only a short count.
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::uint32_t>(done);
}

std::uint32_t ReadAll(int fd, void* buffer, std::size_t length) {
    return MoveAll(::read, fd, static_cast<unsigned char*>(buffer), length);
}

std::uint32_t WriteAll(int fd, const void* buffer, std::size_t length) {
    return MoveAll(::write, fd, static_cast<const unsigned char*>(buffer), length);
}

// Formats into a fresh heap buffer of kRawPrintfBufferSize bytes. Returns the
// formatter's result; text points at the buffer (caller frees) and length is
// the part of the text that fits.
int FormatText(const char* format, va_list args, char*& text, std::size_t& length) {
    // After a failed allocation text is null, which the callers may still pass to free.
    text = static_cast<char*>(std::malloc(kRawPrintfBufferSize));
    length = 0;
    if (text == nullptr)
        return -1;
    int result = std::vsnprintf(text, kRawPrintfBufferSize, format, args);
    // vsnprintf returns the length the whole text would need. A result of 300000 is returned
    // unchanged, but length becomes 262143, the characters that fit before the NUL. A negative
    // result leaves length at 0, so nothing gets written.
    if (result > 0) {
        length = static_cast<std::size_t>(result);
        if (length > kRawPrintfBufferSize - 1)
            length = kRawPrintfBufferSize - 1;
    }
    return result;
}

} // namespace

// When this runs, the derived part is already gone, so an adapter's own Close is not reached from
// here. An adapter with resources of its own must release them in its own destructor.
OrvikRAWFile::~OrvikRAWFile() {
    OrvikRAWFile::Close();
}

bool OrvikRAWFile::Open(const char* path, const char* mode) {
    // Closing comes first, so a failed Open also gives up a file that was open before.
    Close();
    int flags = 0;
    if (path == nullptr || mode == nullptr || path[0] == 0 || !FlagsForMode(mode, flags))
        return false;
    // The permission bits count only when "wb" creates the file, and the process umask reduces
    // them. O_CLOEXEC keeps the descriptor from programs started with exec.
    int fd = ::open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    struct stat st;
    // A directory can be opened for reading, so it has to be turned away here. Asking the
    // descriptor and not the path makes sure the answer is about what was opened.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    Handle = fd;
    return true;
}

void OrvikRAWFile::Close() {
    // Makes repeated calls harmless; the destructor relies on this after an explicit Close.
    if (Handle == kNoHandle)
        return;
    ::close(Handle);
    Handle = kNoHandle;
}

int OrvikRAWFile::Seek(std::int64_t offset, int origin) {
    int whence = 0;
    switch (origin) {
    case kSeekStart:
        whence = SEEK_SET;
        break;
    case kSeekCurrent:
        whence = SEEK_CUR;
        break;
    case kSeekEnd:
        whence = SEEK_END;
        break;
    default:
        return 1;
    }
    if (Handle == kNoHandle)
        return 1;
    // A target before the start of the file fails and leaves the position
    // where it was; that is reported, not hidden.
    return ::lseek(Handle, static_cast<off_t>(offset), whence) < 0 ? 1 : 0;
}

std::uint32_t OrvikRAWFile::Read(void* buffer, std::uint32_t itemSize, std::uint32_t itemCount) {
    std::size_t length = 0;
    if (Handle == kNoHandle || buffer == nullptr || !TransferLength(itemSize, itemCount, length))
        return 0;
    return ReadAll(Handle, buffer, length);
}

std::uint32_t OrvikRAWFile::Write(const void* buffer, std::uint32_t itemSize,
                                  std::uint32_t itemCount) {
    std::size_t length = 0;
    if (Handle == kNoHandle || buffer == nullptr || !TransferLength(itemSize, itemCount, length))
        return 0;
    return WriteAll(Handle, buffer, length);
}

std::uint64_t OrvikRAWFile::Tell() {
    if (Handle == kNoHandle)
        return 0;
    // A failed lseek, as on a pipe, also gives 0, so 0 does not prove that the position is the
    // start.
    off_t at = ::lseek(Handle, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

int OrvikRAWFile::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = VPrintf(format, args);
    va_end(args);
    return result;
}

bool OrvikRAWFile::IsOpen() {
    return Handle != kNoHandle;
}

// Writes to the descriptor directly, not through the virtual Write. The result is the formatter's,
// even when the file is closed or the write falls short.
int OrvikRAWFile::VPrintf(const char* format, va_list args) {
    if (format == nullptr)
        return -1;
    char* text = nullptr;
    std::size_t length = 0;
    int result = FormatText(format, args, text, length);
    if (Handle != kNoHandle && length > 0)
        (void)WriteAll(Handle, text, length);
    std::free(text);
    return result;
}

OrvikRAWFile* NewRAWFile(const char* path, const char* mode) {
    auto* file = new (std::nothrow) OrvikRAWFile;
    if (file == nullptr)
        return nullptr;
    if (!file->Open(path, mode)) {
        delete file;
        return nullptr;
    }
    return file;
}

void FreeRAWFile(OrvikRAWFile* file) {
    if (file == nullptr)
        return;
    // Called while the object is still whole, so the adapter's own Close runs. The destructor then
    // finds the file closed.
    file->Close();
    delete file;
}

int RawPrintf(OrvikRAWFile* file, const char* format, ...) {
    if (file == nullptr || format == nullptr)
        return -1;
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    std::size_t length = 0;
    int result = FormatText(format, args, text, length);
    va_end(args);
    // Goes through the virtual Write, so a read-only adapter drops the text while the formatter's
    // result is still returned.
    if (length > 0)
        (void)file->Write(text, 1, static_cast<std::uint32_t>(length));
    std::free(text);
    return result;
}

bool RawIsRegularFile(const char* path) {
    struct stat st;
    return path != nullptr && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool RawSameFile(const char* a, const char* b) {
    struct stat sa;
    struct stat sb;
    if (a == nullptr || b == nullptr || ::stat(a, &sa) != 0 || ::stat(b, &sb) != 0)
        return false;
    // An inode number is unique only within its device, so both must agree. Two equal paths to a
    // missing file give false, because stat fails.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::uint32_t OrvikReadOnlyRAWFile::Write(const void*, std::uint32_t, std::uint32_t) {
    return 0;
}

int OrvikReadOnlyRAWFile::Printf(const char*, ...) {
    return 0;
}

int OrvikReadOnlyRAWFile::VPrintf(const char*, va_list) {
    return 0;
}

bool RawSeekBase(std::uint64_t position, std::uint64_t size, int origin, std::int64_t* base) {
    switch (origin) {
    case kSeekStart:
        *base = 0;
        return true;
    case kSeekCurrent:
        *base = static_cast<std::int64_t>(position);
        return true;
    case kSeekEnd:
        *base = static_cast<std::int64_t>(size);
        return true;
    default:
        return false;
    }
}

bool RawClampedSeek(std::uint64_t position, std::uint64_t size, std::int64_t offset, int origin,
                    std::uint64_t* target) {
    std::int64_t base = 0;
    if (!RawSeekBase(position, size, origin, &base))
        return false;
    std::int64_t to = 0;
    // With a base of 0 or more only a large positive offset can overflow, and it then lands on
    // size. In the plain case, size 1000 and position 900, an offset of 200 gives 1100 and is cut
    // to 1000, and -2000 gives -1100 and becomes 0.
    if (__builtin_add_overflow(base, offset, &to))
        to = offset < 0 ? 0 : static_cast<std::int64_t>(size);
    if (to < 0)
        to = 0;
    *target = static_cast<std::uint64_t>(to) > size ? size : static_cast<std::uint64_t>(to);
    return true;
}
