// The work of the compress and decompress tools without any form: the dialogs' worker
// threads and orvikctl run the same steps and differ only in how they show progress, ask
// for a password and report the outcome.
//
// Neither run ever opens its source for writing, and an output that is the source itself
// (the same file, also through another name or a link) is refused before any file is
// opened for writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvikUIFFile.h"
#include "disccore/UifFormat.h"

class OrvikFile;

namespace orvik::tools {

// ---------------------------------------------------------------------------
// Compress

// Result codes of a compress run. 3, 4 and every other code come from the engine
// (kUifResult...).
inline constexpr std::uint32_t kCompressSourceOpen = 1;
inline constexpr std::uint32_t kCompressTargetCreate = 2;

// The message the compress dialog shows for a nonzero result code.
[[nodiscard]] const char* CompressResultText(std::uint32_t code);

// Longest password a UIF image takes; longer ones are cut.
inline constexpr std::size_t kCompressPasswordMax = 31;

// Progress of either tool: the phase (compress: 0 compressing, 1 digest; decompress: 0
// verifying, 1 expanding), the bytes of the phase and those done. False stops the run.
using ToolProgress = bool (*)(void* context, std::int32_t phase, std::uint64_t total,
                              std::uint64_t done);

// Asks for the password of a protected image (attempt 0, 1, 2). No answer gives up; an
// empty password is a password like any other (an image can be protected by one).
using ToolPasswordAsk = UifPasswordQuestion;

struct CompressJob {
    std::string Source;
    std::string Output;
    bool PasswordEnabled = false;
    std::string Password; // used only when PasswordEnabled; cut to kCompressPasswordMax
    std::int32_t Level = -1;  // zlib level; -1 for its default
    unsigned Threads = 0;     // 0: the machine's hardware threads
    ToolProgress Progress = nullptr;
    // Asked for the password of a protected source (a UIF image that holds a disc layout),
    // attempt 0, 1, 2; no answer gives up. Null: such a source does not open.
    ToolPasswordAsk AskPassword = nullptr;
    // Asked, after a run that read a layout image whole, whether every part of it could be
    // read (a drive reports the sectors it could not read and gives zeros for them); false
    // fails the run with the read error (kUifResultSourceRead) and leaves the UIF written.
    // Null: nothing is asked.
    bool (*SourceWhole)(void* context, OrvikFile* image) = nullptr;
    void* Context = nullptr;

    // Outcome.
    std::uint32_t Result = 0;
    bool OutputIsSource = false; // refused before anything was written
    bool PassedByPath = false;   // the source went to the engine as a descriptor image
    bool FromLayout = false;     // the source was read as a layout image (see RunCompress)
    bool SourceProtected = false;             // the source asked for a password
    UifStatus SourceStatus = UifStatus::Ok;   // why a protected source did not open
};

// Runs a whole compress. The source's class decides how it is read: the bytes of its file;
// a descriptor image (CUE, CCD, MDS, NRG) handed to the engine by path; or a layout image
// whose data no mount request can name (a UIF image that holds a disc layout, a drive),
// whose layout and data stream (and a UIF's descriptor record) go to the engine as they
// are, so that the new UIF holds the same disc. The source is opened, or found readable,
// before the output is created: a source that fails leaves the output path as it was. An
// output that the run created and that stays empty because the run failed is removed.
void RunCompress(CompressJob& job);

// ---------------------------------------------------------------------------
// Decompress

// Result codes of a decompress run.
inline constexpr std::int32_t kDecompressNotUif = 1;
inline constexpr std::int32_t kDecompressVerify = 2;
inline constexpr std::int32_t kDecompressOpen = 3;
inline constexpr std::int32_t kDecompressNoPassword = 4;
inline constexpr std::int32_t kDecompressRead = 5; // also a write that failed
inline constexpr std::int32_t kDecompressCreate = 6;
inline constexpr std::int32_t kDecompressDescriptor = 10;

// The message the decompress dialog shows for a nonzero result code.
[[nodiscard]] const char* DecompressResultText(std::int32_t code);

// Size of the pieces the expanded image is copied in.
inline constexpr std::uint32_t kDecompressPiece = 262144;

struct DecompressJob {
    std::string Source;
    std::string Output; // its extension is replaced by the one of the image's kind
    ToolProgress Progress = nullptr;
    ToolPasswordAsk AskPassword = nullptr;
    void* Context = nullptr;

    // Outcome.
    std::int32_t Result = 0;
    bool Cancelled = false;      // Progress asked to stop
    bool OutputIsSource = false; // an output name is the source; nothing was written
    bool WriteFailed = false;    // code 5 came from a write, not a read
    std::int32_t ImageType = 0;
    UifStatus OpenStatus = UifStatus::Ok; // why the image did not open (code 3)
    std::string DataPath;                 // the expanded image's file
    std::vector<std::string> Written;     // every file created, in order
};

void RunDecompress(DecompressJob& job);

// ---------------------------------------------------------------------------
// Shared

// The path cut at its last '.' (anywhere in the path; nothing is cut without one) with
// extension appended.
[[nodiscard]] std::string ReplaceExtension(const std::string& path, const char* extension);

// The path with the extension of its file name replaced by extension (appended when the
// file name has no '.'); folder names are never cut. Used where the result is written
// without the user seeing it first: the decompress stem and orvikctl's default outputs.
[[nodiscard]] std::string ReplaceFileExtension(const std::string& path, const char* extension);

// True when both paths name one existing file (same device and inode, whatever names or
// links lead there).
[[nodiscard]] bool SameFile(const std::string& a, const std::string& b);

} // namespace orvik::tools
