// Machinery the capture outputs share: reading with retries, the output file, the table
// of contents and the sectors the tracks cover.
#pragma once

#include "DiscCapture.h"
#include "OrvikRAWCD.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class OrvikRAWFile;

namespace capture_detail {

// Asks the job's cancel question once; true (and Cancelled set) when the run must stop.
[[nodiscard]] bool Stopped(CaptureJob& job);
// count sectors from address into buffer, 2352-byte raw sectors (READ CD) or 2048-byte
// user data (READ(10)). A failed step is read again sector by sector; a sector that stays
// unreadable is zeroed and noted in the job.
void ReadSectors(CaptureJob& job, bool raw, std::uint32_t address, std::uint32_t count,
                 std::uint8_t* buffer);

// An output created with mode "wb"; noted in the job's Written list once created, or the
// job's code set to kCaptureCreate when it cannot be.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    [[nodiscard]] bool Create(CaptureJob& job, const std::string& path);
    [[nodiscard]] bool Write(const void* data, std::size_t length);
    // Writes at offset, then goes back to the end.
    [[nodiscard]] bool WriteAt(std::uint64_t offset, const void* data, std::size_t length);
    [[nodiscard]] bool Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    [[nodiscard]] std::uint64_t Size();
    void Close();

private:
    OrvikRAWFile* file_ = nullptr;
};

// True (code 8 set) when one of the outputs is one of the files the drive reads from.
[[nodiscard]] bool RefuseSource(CaptureJob& job, const std::vector<std::string>& outputs,
                                const std::vector<std::string>& sources);
// TEST UNIT READY and READ TOC from track 1: false with code 1 or 2 set.
[[nodiscard]] bool TestAndReadToc(CaptureJob& job, _Array<_CDC_TOC_DESC>& toc);
// READ CAPACITY's last address + 1.
[[nodiscard]] bool ReadSectorCount(CaptureJob& job, std::uint32_t* sectors);

// The sectors the sessions' tracks cover (OrvikRAWCD.h), from the full table of contents,
// or the whole disc when that cannot be read.
using Coverage = SectorCoverage;
[[nodiscard]] Coverage ReadCoverage(CaptureJob& job, std::uint32_t sectors);

} // namespace capture_detail
