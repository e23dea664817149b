// Addresses and fixed fields of CD sectors, shared by the driver and the image library:
// 75 frames a second, logical block 0 at 00:02:00 (150 frames), minute-second-frame
// addresses in plain numbers (tables of contents) or BCD (sector headers), the sync
// pattern and the form 1 subheader. Pure, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kCdFramesPerSecond = 75;
inline constexpr std::uint32_t kCdFramesPerMinute = 60 * kCdFramesPerSecond;
// Frames before logical block 0 (00:02:00): LBA = MSF frames - 150 on every disc.
inline constexpr std::uint32_t kCdLbaZeroFrames = 150;
// The pregap of a disc's first track, and the usual gap before a track of another kind.
inline constexpr std::uint32_t kCdDefaultPregap = 150;
// More sectors than 80 minutes of CD make a disc a DVD.
inline constexpr std::uint32_t kCdMaxSectors = 359999;

// Sector sizes: user data of mode 1 and mode 2 form 1; a raw sector (sync, header, data
// and error codes, or 588 stereo samples of audio); a raw sector followed by its 96 bytes
// of P-W subchannel.
inline constexpr std::uint32_t kCdUserDataSize = 2048;
inline constexpr std::uint32_t kCdRawSectorSize = 2352;
inline constexpr std::uint32_t kCdSubchannelSize = 96;
inline constexpr std::uint32_t kCdRawSubSectorSize = kCdRawSectorSize + kCdSubchannelSize;

// Parts of a raw 2352-byte sector.
inline constexpr std::size_t kCdSyncSize = 12;
inline constexpr std::size_t kCdHeaderSize = 4;
inline constexpr std::size_t kCdSubheaderSize = 8; // mode 2: four bytes, twice
inline constexpr std::uint8_t kCdSyncPattern[kCdSyncSize] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// Subheader of a mode 2 form 1 data sector: file 0, channel 0, submode 0x08 (data), coding 0.
inline constexpr std::uint8_t kCdForm1Subheader[kCdSubheaderSize] = {0x00, 0x00, 0x08, 0x00,
                                                                     0x00, 0x00, 0x08, 0x00};
// Submode bit of a form 2 sector.
inline constexpr std::uint8_t kCdSubmodeForm2 = 0x20;

inline constexpr std::uint8_t ToBcd(unsigned v) {
    return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}
inline constexpr unsigned FromBcd(std::uint8_t b) {
    return (b >> 4) * 10u + (b & 0x0Fu);
}

// Minute, second, frame of a frame count as plain numbers. The minute is cut to a byte.
struct CdMsf {
    std::uint8_t Minute;
    std::uint8_t Second;
    std::uint8_t Frame;
};
inline constexpr CdMsf CdFramesToMsf(std::uint32_t frames) {
    return {static_cast<std::uint8_t>(frames / kCdFramesPerMinute),
            static_cast<std::uint8_t>((frames / kCdFramesPerSecond) % 60),
            static_cast<std::uint8_t>(frames % kCdFramesPerSecond)};
}
inline constexpr std::uint32_t CdMsfToFrames(std::uint8_t minute, std::uint8_t second,
                                             std::uint8_t frame) {
    return minute * kCdFramesPerMinute + second * kCdFramesPerSecond + frame;
}

// Logical block address of an MSF address and back (LBA 0 is 00:02:00). Addresses before
// 00:02:00 give negative blocks (the lead-in and the first pregap's start).
inline constexpr std::int32_t CdMsfToLba(std::uint8_t minute, std::uint8_t second,
                                         std::uint8_t frame) {
    return static_cast<std::int32_t>(CdMsfToFrames(minute, second, frame)) -
           static_cast<std::int32_t>(kCdLbaZeroFrames);
}
inline constexpr CdMsf CdLbaToMsf(std::uint32_t lba) {
    return CdFramesToMsf(lba + kCdLbaZeroFrames);
}

// The BCD minute, second, frame of a frame count. Minutes past 99 do not fit two BCD
// digits and are written modulo 100.
inline void CdBcdAddress(std::uint64_t frames, std::uint8_t out[3]) {
    out[0] = ToBcd(static_cast<unsigned>((frames / kCdFramesPerMinute) % 100));
    out[1] = ToBcd(static_cast<unsigned>((frames / kCdFramesPerSecond) % 60));
    out[2] = ToBcd(static_cast<unsigned>(frames % kCdFramesPerSecond));
}

// The 4-byte sector header of logical block lba: its BCD address (lba + 150 frames) and
// the mode byte.
inline void CdWriteHeader(std::uint8_t header[kCdHeaderSize], std::uint32_t lba,
                          std::uint8_t mode) {
    CdBcdAddress(static_cast<std::uint64_t>(lba) + kCdLbaZeroFrames, header);
    header[3] = mode;
}
