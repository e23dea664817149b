// UifConvert: writes a UIF image from an open image, from a descriptor image
// given by path, or from a data provider (the disc capture).
//
// The image is cut into chunks of SectorsPerBlock sectors; each chunk becomes
// zero records (runs of all-zero sectors, nothing stored) and data records
// (zlib streams, or the bytes themselves when the stream does not fit the
// chunk), enciphered when the request asks for a password. Chunks are
// compressed on worker threads and written strictly in order by the calling
// thread, so the file is the same byte for byte whatever the number of
// threads. Progress and Provider are called only on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BufferPtr.h"
#include "disccore/Des.h"
#include "OrvikFile.h"
#include "disccore/TvxControl.h"

// Progress report: total and done bytes of the current phase; false asks
// the engine to stop.
using UifProgress = bool (*)(void* context, std::uint64_t total, std::uint64_t done);
// Data provider: event, its record and the record's size; true for success.
using UifProvider = bool (*)(void* context, std::int32_t event, void* data, std::uint32_t size);

// Provider events.
inline constexpr std::int32_t kUifEventLength = 1;     // data: std::uint64_t image length
inline constexpr std::int32_t kUifEventRead = 2;       // data: UIF_PROVIDER_READ
inline constexpr std::int32_t kUifEventLayout = 3;     // data: a kUifLayoutBufferSize buffer
inline constexpr std::int32_t kUifEventDescriptor = 4; // data: UIF_PROVIDER_DESCRIPTOR
inline constexpr std::uint32_t kUifLayoutBufferSize = 65536;
inline constexpr std::uint32_t kUifDescriptorBufferSize = 1048576;

// Request defaults.
inline constexpr std::uint32_t kUifDefaultSectorSize = 2048;
inline constexpr std::int32_t kUifDefaultSectorsPerBlock = 128;
inline constexpr std::int32_t kUifDefaultLevel = -1;
inline constexpr std::size_t kUifPasswordSize = 32;
inline constexpr std::size_t kUifSourcePathSize = 260;

// Result codes.
inline constexpr std::int32_t kUifResultOk = 0;
inline constexpr std::int32_t kUifResultSourceRead = 3; // image length or a chunk unreadable
inline constexpr std::int32_t kUifResultDigest = 4;     // digest pass failed or stopped
inline constexpr std::int32_t kUifResultStopped = 5;    // Progress asked to stop while encoding
inline constexpr std::int32_t kUifResultWrite = 6;      // the target took fewer bytes than given
inline constexpr std::int32_t kUifResultBadRequest = 7; // sizes or level the engine cannot use
inline constexpr std::int32_t kUifResultNoMemory = 8;   // buffers could not be had
inline constexpr std::int32_t kUifResultNoSource = 10;  // no object, no path, no provider
inline constexpr std::int32_t kUifResultNoMountRequest = 11; // the path gives no mount request
inline constexpr std::int32_t kUifResultDataFile = 13;       // the layout's data file does not open
inline constexpr std::int32_t kUifResultNameForm = 14;       // the path gives a name-form request

#pragma pack(push, 1)

// Event 2: put Length image bytes from Offset into Buffer and store the
// number produced in Length.
typedef struct _UIF_PROVIDER_READ {
    void* Buffer;
    std::uint64_t Offset;
    std::uint32_t Length;
} UIF_PROVIDER_READ;
static_assert(sizeof(UIF_PROVIDER_READ) == 12 + sizeof(void*) &&
              offsetof(UIF_PROVIDER_READ, Offset) == sizeof(void*) &&
              offsetof(UIF_PROVIDER_READ, Length) == 8 + sizeof(void*));

// Event 4: store the descriptor kind, put its data into Buffer and replace
// Capacity by the data's length (0 for none).
typedef struct _UIF_PROVIDER_DESCRIPTOR {
    void* Buffer;
    std::uint32_t Capacity; // kUifDescriptorBufferSize on entry
    std::int32_t Kind;      // -1 on entry
} UIF_PROVIDER_DESCRIPTOR;
static_assert(sizeof(UIF_PROVIDER_DESCRIPTOR) == 8 + sizeof(void*) &&
              offsetof(UIF_PROVIDER_DESCRIPTOR, Capacity) == sizeof(void*) &&
              offsetof(UIF_PROVIDER_DESCRIPTOR, Kind) == 4 + sizeof(void*));

// A conversion request, owned by the caller. Pointers are native: 589 bytes
// with 32-bit pointers, 605 with 64-bit ones, fields in the same order.
typedef struct _ISO_COMPRESS_REQUEST {
    std::uint32_t Flags;             // bit 0: protect with Password; copied into the trailer
    std::uint32_t SectorSize;        // kUifDefaultSectorSize
    std::int32_t SectorsPerBlock;    // kUifDefaultSectorsPerBlock: sectors per chunk
    char Password[kUifPasswordSize]; // the engine zeroes the 32nd byte
    UifProgress Progress;            // may be null
    void* ProgressContext;
    std::int32_t Phase;                  // set by the engine: 0 encoding, 1 digest
    std::int32_t Result;                 // set by the engine: kUifResult...
    char SourcePath[kUifSourcePathSize]; // a descriptor image to convert
    UifProvider Provider;
    void* ProviderContext;
    std::int32_t Level;         // zlib level; 0 and -1: zlib's default
    DesSchedule Schedule;       // a ready key schedule ...
    std::uint8_t ScheduleGiven; // ... used instead of Password when 1
} ISO_COMPRESS_REQUEST;
static_assert(sizeof(DesSchedule) == 256);
static_assert(sizeof(ISO_COMPRESS_REQUEST) == 589 + 4 * (sizeof(void*) - 4));
static_assert(offsetof(ISO_COMPRESS_REQUEST, Password) == 12 &&
              offsetof(ISO_COMPRESS_REQUEST, Progress) == 44 &&
              offsetof(ISO_COMPRESS_REQUEST, Phase) == 44 + 2 * sizeof(void*) &&
              offsetof(ISO_COMPRESS_REQUEST, SourcePath) == 52 + 2 * sizeof(void*) &&
              offsetof(ISO_COMPRESS_REQUEST, Level) == 312 + 4 * sizeof(void*) &&
              offsetof(ISO_COMPRESS_REQUEST, ScheduleGiven) == 572 + 4 * sizeof(void*));

#pragma pack(pop)

// Sets every field to its default.
void UifInitRequest(ISO_COMPRESS_REQUEST* request);

// ---------------------------------------------------------------------------
// Descriptor images given by path.

// The descriptor files a UIF keeps beside the layout ("blss"): the kind and
// its data.
struct UifDescriptor {
    std::int32_t Kind = 0;
    _bufferPtr<char> Data; // empty for none
};

// How the engine reaches a descriptor image by path. The mount-request
// builder turns the path into a layout whose data file the engine reads; the
// descriptor finder tells the kind of image (by the image class the factory
// picks) and reads its descriptor files, usually with UifReadDescriptorFiles.
struct UifPathSources {
    // An allocated request for the path, or null; freed with FreeMountRequest.
    TVX_MOUNT_REQUEST* (*BuildMountRequest)(const char* path);
    void (*FreeMountRequest)(TVX_MOUNT_REQUEST* request);
    // The descriptor of the image at path; false for none.
    bool (*FindDescriptor)(const char* path, UifDescriptor* descriptor);
};

// The image library's own sources.
[[nodiscard]] const UifPathSources& UifLibraryPathSources();

// Reads the descriptor files of an image of the given kind at path: kinds 1
// (CUE sheet) and 2 (MDS file) the whole file when at most 5 MiB; kind 3 the
// CCD file and the SUB file of the same name as [CCD length, SUB length, CCD,
// SUB] (SUB length 0 and no SUB when it does not open) when 8 + the lengths
// is at most 40 MiB; kind 4 (NRG) no data. False for any other kind, a file
// that is too big or cannot be read.
[[nodiscard]] bool UifReadDescriptorFiles(std::int32_t kind, const char* path,
                                          UifDescriptor* descriptor);

inline constexpr std::uint64_t kUifMaxDescriptorFile = 5242880; // CUE, MDS
inline constexpr std::uint64_t kUifMaxCcdDescriptor = 41943040; // 8 + CCD + SUB

// ---------------------------------------------------------------------------

struct UifConvertOptions {
    // Compressing threads: 0 for the machine's hardware threads, 1 for none
    // but the calling thread. The output is the same for every value.
    unsigned Threads = 0;
    // Null: UifLibraryPathSources().
    const UifPathSources* Sources = nullptr;
    // With a source object: the disc layout (a TVX_DISC_LAYOUT, its first word
    // its length, in a buffer of LayoutSize bytes) whose data file the source
    // is, kept in the UIF as a path source's layout is (image type 9), and the
    // descriptor to keep with it (null for none). The source of a UIF image
    // that holds a layout, or of a drive, whose data is no file a mount request
    // could name. A length below the layout's head or beyond the buffer is a
    // bad request.
    const void* Layout = nullptr;
    std::size_t LayoutSize = 0;
    const UifDescriptor* Descriptor = nullptr;
};

// The result UifConvert would give for request->SourcePath before it writes
// anything: 0 when the path gives a layout whose data file opens, else 11, 13
// or 14. Lets a caller refuse a source before it creates the target.
[[nodiscard]] std::int32_t UifCheckSourcePath(const char* path, const UifConvertOptions& options);

// Writes a UIF image into target (open for writing, at its start) from
// source, or when source is null from request->SourcePath, or else from
// request->Provider. True when the trailer was written; otherwise
// request->Result says why and the target holds no trailer.
[[nodiscard]] bool UifConvert(OrvikFile* source, OrvikFile* target, ISO_COMPRESS_REQUEST* request);
[[nodiscard]] bool UifConvert(OrvikFile* source, OrvikFile* target, ISO_COMPRESS_REQUEST* request,
                              const UifConvertOptions& options);
