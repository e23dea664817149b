// CUE sheet images: a sheet (CueSheet.h) naming one data file of raw 2352-byte sectors,
// shown as the stream of their 2048-byte user data: stream sector n is sector n of the data
// file, read at the data offset of the track that holds it (16 in MODE1, 24 in MODE2, 0 in
// AUDIO and MODE0). Sectors before the first track and from the end of the data file on
// are outside the stream: a Read stops there.
//
// A disc of several sessions shows the file system of one of them: that session's volume
// descriptors, kept in SessionView, read at stream sectors 16 and on, while every other
// sector comes from its own place in the data file (a later session's descriptors name
// absolute sector numbers, so its directories are found). Which session is asked of the
// caller through the SessionChoice event when the last track is not in session 1.
//
// The class is read-only: Write returns 0, Create returns false. Size stays 0; the stream
// ends at SectorCount x 2048, which Seek(0, end) reaches.
//
// The descriptor images derive from this class: they fill Tracks and RawFile (a raw image
// of the whole disc) their own way, then end their open with FinishOpen, and read through
// Read, Seek and Tell unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Array.h"
#include "BufferPtr.h"
#include "CueSheet.h"
#include "OrvikFile.h"
#include "disccore/CdAddress.h"

// Track modes of _CUE_TRACK_INFO.
inline constexpr std::uint32_t kCueModeAudio = 0;
inline constexpr std::uint32_t kCueModeMode0 = 1;
inline constexpr std::uint32_t kCueModeMode1 = 2;
inline constexpr std::uint32_t kCueModeMode2 = 3;

// Flags of _CUE_TRACK_INFO: the Q-channel control bits in the high nibble.
inline constexpr std::int32_t kCueTrackPre = 0x10;
inline constexpr std::int32_t kCueTrackDcp = 0x20;
inline constexpr std::int32_t kCueTrack4ch = 0x80;

// Most volume descriptors one session view keeps (a descriptor set holds a handful).
inline constexpr std::size_t kCueMaxViewDescriptors = 64;

#pragma pack(push, 1)

// One track of a CUE image (72 bytes).
typedef struct _CUE_TRACK_INFO {
    std::int32_t TrackNumber;
    std::int32_t Session;
    std::uint32_t Mode;    // kCueMode...
    std::int32_t IsIso;    // 1: sector 16 of the track holds an ISO 9660 primary descriptor
    char CreationTime[23]; // that descriptor's volume creation time, "yyyy-mm-dd-hh mm:ss:cc"
    std::uint8_t Reserved1[9];
    std::uint32_t SectorSize; // always kCdRawSectorSize
    std::uint8_t Reserved2;
    std::uint8_t StartMsf[3];  // start as minute, second, frame (binary)
    std::uint32_t StartSector; // in the data file, from INDEX 01
    std::uint32_t Pregap;      // frames
    std::uint32_t Postgap;     // frames
    std::int32_t Flags;        // kCueTrack... bits
} CUE_TRACK_INFO;
static_assert(sizeof(CUE_TRACK_INFO) == 72 && offsetof(CUE_TRACK_INFO, IsIso) == 12 &&
              offsetof(CUE_TRACK_INFO, CreationTime) == 16 &&
              offsetof(CUE_TRACK_INFO, SectorSize) == 48 &&
              offsetof(CUE_TRACK_INFO, StartMsf) == 53 &&
              offsetof(CUE_TRACK_INFO, StartSector) == 56 &&
              offsetof(CUE_TRACK_INFO, Pregap) == 60 && offsetof(CUE_TRACK_INFO, Postgap) == 64 &&
              offsetof(CUE_TRACK_INFO, Flags) == 68);

// One 2048-byte volume descriptor as stored on the disc.
typedef struct _RAW_ISO_VD {
    std::uint8_t Bytes[2048];
} RAW_ISO_VD;
static_assert(sizeof(RAW_ISO_VD) == 2048);

#pragma pack(pop)

class OrvikCUEFile : public OrvikFile {
public:
    OrvikCUEFile() = default;
    ~OrvikCUEFile() override;

    // Reads the sheet (the mode is not used: it is always read), opens its data file,
    // probes the data tracks for ISO 9660, asks for the session and builds its view. False,
    // closed, with LastError saying why, for every sheet the grammar refuses, a data file
    // that does not open or ends before a track starts, and a session choice declined
    // (then Cancelled is set).
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t length) override;
    // Read-only: nothing is written.
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t length) override;
    // A target beyond the end is put at the end (SectorCount x 2048); a target before the
    // start, or an unknown origin, returns 1 and moves nothing.
    [[nodiscard]] int Seek(std::int64_t offset, int origin) override;
    std::uint64_t Tell() override;
    void Close() override;
    // Read-only: refused.
    [[nodiscard]] bool Create(const char* path) override;

    // The index of the track holding data-file sector `sector` (the last one starting at
    // or before it), and its data offset; -1 before the first track and from SectorCount
    // on. dataOffset may be null.
    [[nodiscard]] int FindTrack(std::uint32_t sector, std::uint32_t* dataOffset);
    // Fills SessionView with the volume descriptors of the session's first track: its ISO
    // 9660 set when the track has one, then an "NSR0" run; false when the session has no
    // such track or it is AUDIO or MODE0.
    bool BuildSessionView(std::int32_t session);

    // Full path of the data file; empty while closed.
    _bufferPtr<char> ImagePath;
    _Array<CUE_TRACK_INFO> Tracks{28};
    _Array<RAW_ISO_VD> SessionView{1};
    std::uint64_t Position = 0;
    // Whole sectors in the data file.
    std::uint32_t SectorCount = 0;
    // Why the last Open failed (CueProblem::None after a success).
    CueError LastError{};

protected:
    // The end of every open once Tracks and RawFile are set: ProbeIsoTracks, the session
    // choice (a declined one closes the image: false) and its session view; the position
    // at 0.
    [[nodiscard]] bool FinishOpen();
    // Sets the ISO flag and creation time of every MODE1 and MODE2 track whose sector 16
    // holds an ISO 9660 primary volume descriptor.
    void ProbeIsoTracks();
    // The session to show: 1 when the last track is in session 1; otherwise the last
    // track's session, which the event handler may change. False, with Cancelled set, when
    // the handler declines.
    [[nodiscard]] bool ChooseSession(std::int32_t& session);
    // 2048 bytes of data-file sector `sector` at dataOffset; false when they are not all
    // there.
    [[nodiscard]] bool ReadUserData(std::uint64_t sector, std::uint32_t dataOffset, void* out);

private:
    [[nodiscard]] bool TakeTracks(CueSheet& sheet);
    [[nodiscard]] bool OpenDataFile(const char* sheetPath, CueSheet& sheet);
};

// Data offset of a track's user data inside its 2352-byte sectors.
[[nodiscard]] std::uint32_t CueDataOffset(std::uint32_t mode);
