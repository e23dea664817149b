// The SCSI/MMC commands the capture sends to CD/DVD drives. Each operation fills one
// command record, sends it with cdcExecute and turns the reply into plain values; nothing
// here depends on how the command travels.
//
// Common to every operation: timeout 7200 seconds; an 18-byte sense buffer zeroed before
// sending, where one is used; the data buffer zeroed before sending unless it carries data
// to the drive; big-endian numbers in command blocks and replies. A command is
// - sent when cdcExecute answered true,
// - clean when, in addition, sense byte 2 (the sense key with its flag bits) is 0,
// - of good status when its status without kCdcStatusFlags is success or data overrun
//   (a reply shorter than the allocation, which is how drives answer).
// Replies are read only as far as the drive transferred them and as far as their own
// length fields reach within the buffer; a reply whose length field reaches past what the
// drive transferred, or that is too short for the fields read, fails the operation.
// Every operation answers false when cdcExecute does; none shows a message.
#pragma once

#include "Array.h"
#include "BufferPtr.h"
#include "Cdc.h"

#include <cstdint>

// One table-of-contents entry (packed).
#pragma pack(push, 1)
typedef struct _CDC_TOC_DESC {
    std::uint8_t Adr;     // upper 4 bits of descriptor byte 1
    std::uint8_t Control; // lower 4 bits of descriptor byte 1; bit 2: data track
    std::uint8_t TrackNumber;
    std::uint32_t StartAddress; // logical block address
    std::uint8_t Reserved;      // 0
    std::uint8_t StartMinute;   // the start as the drive reports it in MSF form
    std::uint8_t StartSecond;
    std::uint8_t StartFrame;
} CDC_TOC_DESC;
static_assert(sizeof(_CDC_TOC_DESC) == 11 && offsetof(_CDC_TOC_DESC, StartAddress) == 3 &&
              offsetof(_CDC_TOC_DESC, StartMinute) == 8);

typedef struct _CDC_DEVICE_PROFILE {
    std::uint16_t Profile; // e.g. 0x1A DVD+RW
    std::uint8_t Current;  // 1 for the profile in use
    std::uint8_t Reserved;
} CDC_DEVICE_PROFILE;
#pragma pack(pop)
static_assert(sizeof(_CDC_DEVICE_PROFILE) == 4);

// The parsed READ DISC INFORMATION reply.
typedef struct _CDC_DISC_INFO {
    std::uint8_t DiscStatus;            // byte 2, bits 0-1
    std::uint8_t LastSessionState;      // byte 2, bits 2-3
    std::uint8_t Erasable;              // byte 2, bit 4
    std::uint8_t FirstTrack;            // byte 3
    std::uint8_t Sessions;              // byte 4
    std::uint8_t FirstTrackLastSession; // byte 5
    std::uint8_t LastTrackLastSession;  // byte 6
    std::uint8_t DiscType;              // byte 8
    std::uint32_t DiscId;               // bytes 12-15
    std::uint8_t Zero;                  // always 0
    // Bytes 17 to 23: minute, second, frame of the last session's lead-in start; a byte
    // that is 0 in MSF form; minute, second, frame of the last possible lead-out start.
    std::uint8_t LeadInMinute;
    std::uint8_t LeadInSecond;
    std::uint8_t LeadInFrame;
    std::uint8_t LeadOutZero;
    std::uint8_t LastLeadOutMinute;
    std::uint8_t LastLeadOutSecond;
    std::uint8_t LastLeadOutFrame;
    std::uint8_t BackgroundFormat; // byte 7, bits 0-1
} CDC_DISC_INFO;

// The parsed READ TRACK INFORMATION reply.
typedef struct _CDC_TRACK_INFO {
    std::uint8_t TrackNumber;   // byte 2
    std::uint8_t SessionNumber; // byte 3
    std::uint8_t Damage;        // byte 5, bit 5
    std::uint8_t Copy;          // byte 5, bit 4
    std::uint8_t TrackMode;     // byte 5, bits 0-3
    std::uint8_t DataMode;      // byte 6, bits 0-3
    std::uint8_t Flags;         // byte 6, bits 4-7: reserved track, blank, packet, fixed packet
    std::uint8_t LraValid;      // byte 7, bit 1: last recorded address valid
    std::uint8_t NwaValid;      // byte 7, bit 0: next writable address valid
    std::uint32_t TrackStart;   // bytes 8-11
    std::uint32_t NextWritable; // bytes 12-15
    std::uint32_t FreeBlocks;   // bytes 16-19
    std::uint32_t PacketSize;   // bytes 20-23
    std::uint32_t TrackSize;    // bytes 24-27
    std::uint32_t LastRecorded; // bytes 28-31
} CDC_TRACK_INFO;

typedef struct _CDC_WRITE_SPEED {
    std::uint8_t Flags;
    std::uint32_t EndAddress;
    std::uint32_t ReadSpeed;  // kilobytes per second
    std::uint32_t WriteSpeed; // kilobytes per second
} CDC_WRITE_SPEED;

typedef struct _CDC_STREAMING {
    std::uint8_t Flags;
    std::uint32_t StartAddress;
    std::uint32_t EndAddress;
    std::uint32_t ReadSize;  // kilobytes
    std::uint32_t ReadTime;  // milliseconds
    std::uint32_t WriteSize; // kilobytes
    std::uint32_t WriteTime; // milliseconds
} CDC_STREAMING;

inline constexpr std::uint32_t kCdcTimeoutSeconds = 7200;
inline constexpr std::uint32_t kCdcInquirySize = 256;
inline constexpr std::size_t kCdcTocGrowStep = 186;

// Profiles and features named by the capture.
inline constexpr std::uint16_t kCdcProfileDvdPlusRw = 0x1A;
inline constexpr std::uint16_t kCdcFeatureRandomWritable = 0x20;
inline constexpr std::uint16_t kCdcFeatureMultiRead = 0x1D;
inline constexpr std::uint16_t kCdcFeatureCdRead = 0x1E;

// INQUIRY into buf (kCdcInquirySize bytes): sent and clean, and vendor and product
// (reply bytes 8 to 31) transferred.
[[nodiscard]] bool cdcInquiry(_CDC_HANDLE1* dev, std::uint8_t* buf);
// TEST UNIT READY: ready 1 when it succeeds cleanly, 0 when the drive reports NOT READY;
// false (ready untouched) otherwise.
[[nodiscard]] bool cdcTestUnitReady(_CDC_HANDLE1* dev, std::uint8_t& ready);
// READ CAPACITY: the last block's address and the block size. A last address of
// 0xFFFFFFFF (no block can follow it) fails.
[[nodiscard]] bool cdcReadCapacity(_CDC_HANDLE1* dev, std::uint32_t& last,
                                   std::uint32_t& blockSize);
[[nodiscard]] bool cdcReadDiscInfo(_CDC_HANDLE1* dev, _CDC_DISC_INFO& info);
// READ TOC format 0 from track `first`: toc receives the tracks (never the lead-out), each
// with its address and its MSF start; first and last receive the disc's first and last
// track numbers. A table too long for 200 bytes is asked again with room for it.
[[nodiscard]] bool cdcReadToc(_CDC_HANDLE1* dev, std::uint8_t& first, std::uint8_t& last,
                              _Array<_CDC_TOC_DESC>& toc);
// READ TOC format 1 (session information): the reply as transferred (at most 32 bytes),
// or an empty buffer.
[[nodiscard]] _bufferPtr<unsigned char> cdcReadTocSessions(_CDC_HANDLE1* dev, std::uint8_t number);
// READ TOC format 2 (full table of contents, addresses in MSF form): the reply as
// transferred (at most 1024 bytes), or an empty buffer.
[[nodiscard]] _bufferPtr<unsigned char> cdcReadFullToc(_CDC_HANDLE1* dev, std::uint8_t session);
// READ TOC/PMA/ATIP of any format into the caller's buffer: sent and clean.
[[nodiscard]] bool cdcReadTocRaw(_CDC_HANDLE1* dev, std::uint8_t format, std::uint8_t number,
                                 std::uint8_t* buf, std::uint32_t len);
// READ TRACK INFORMATION by `number` of address type `type`. The record is zeroed first;
// a command the drive refuses answers true with the record left zeroed.
[[nodiscard]] bool cdcReadTrackInfo(_CDC_HANDLE1* dev, std::uint32_t number, std::uint8_t type,
                                    _CDC_TRACK_INFO& info);
// The same into the caller's buffer (at least 2 bytes): false when not sent, or when a
// clean reply is empty (length bytes 0).
[[nodiscard]] bool cdcReadTrackInfoRaw(_CDC_HANDLE1* dev, std::uint32_t number, std::uint8_t type,
                                       std::uint8_t* buf, std::uint32_t len);
// Whether GET CONFIGURATION lists the feature as current.
[[nodiscard]] bool cdcHasFeature(_CDC_HANDLE1* dev, std::uint16_t code);
// Whether the drive lists Multi-Read (0x1D) or CD Read (0x1E): it returns whole raw sectors.
[[nodiscard]] bool cdcCanReadCD(_CDC_HANDLE1* dev);
// The drive's profiles in reply order, and the current one.
[[nodiscard]] bool cdcGetProfiles(_CDC_HANDLE1* dev, _Array<_CDC_DEVICE_PROFILE>& profiles,
                                  std::uint16_t& current);
// READ(10) of min(count, len / 2048) blocks at address into buf; with none to read nothing
// is sent and the answer is true. True when every block came cleanly.
[[nodiscard]] bool cdcRead10(_CDC_HANDLE1* dev, std::uint32_t address, std::uint32_t count,
                             void* buf, std::uint32_t len);
// READ CD of min(count, len / 2352) whole raw sectors (sync, headers, user data, EDC/ECC,
// any sector type, no subchannel); as cdcRead10 otherwise.
[[nodiscard]] bool cdcReadCD(_CDC_HANDLE1* dev, std::uint32_t address, std::uint32_t count,
                             void* buf, std::uint32_t len);
// READ HEADER of the block at address: its mode.
[[nodiscard]] bool cdcReadHeader(_CDC_HANDLE1* dev, std::uint32_t address, std::uint8_t& mode);
// GET PERFORMANCE, write speed: the first descriptor.
[[nodiscard]] bool cdcGetWriteSpeed(_CDC_HANDLE1* dev, _CDC_WRITE_SPEED& speed);
// SET STREAMING with one performance descriptor: sent and clean.
[[nodiscard]] bool cdcSetStreaming(_CDC_HANDLE1* dev, const _CDC_STREAMING& streaming);
// WRITE(10) of count blocks from buf (len bytes); a drive busy with a long write (NOT
// READY, 04/08) is sent the same write again.
[[nodiscard]] bool cdcWrite10(_CDC_HANDLE1* dev, std::uint32_t address, std::uint32_t count,
                              const void* buf, std::uint32_t len);
// Minute, second and frame of count frames into addr[1..3] (no 150-frame offset); answers
// count / 75.
std::uint32_t cdcLbaToMsf(std::uint32_t count, std::uint8_t* addr);
// value mod 10 + (value / 10) * 16.
[[nodiscard]] std::uint32_t cdcToBcd(std::uint32_t value);
