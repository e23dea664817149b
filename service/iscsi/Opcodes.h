// Operation codes (CDB byte 0) the target layer knows: the drive's command set, the
// commands this layer answers itself, and the write-class commands of CD/DVD units that a
// read-only unit refuses.
#pragma once

#include <cstdint>

namespace orvik::iscsi::op {

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kFormatUnit = 0x04;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSelect6 = 0x15;
constexpr uint8_t kObsolete18 = 0x18; // the drive answers it (always not ready)
constexpr uint8_t kModeSense6 = 0x1a;
constexpr uint8_t kStartStopUnit = 0x1b;
constexpr uint8_t kPreventAllow = 0x1e;
constexpr uint8_t kReadFormatCapacities = 0x23;
constexpr uint8_t kReadCapacity = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2a;
constexpr uint8_t kWriteAndVerify10 = 0x2e;
constexpr uint8_t kVerify10 = 0x2f;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kReadSubChannel = 0x42;
constexpr uint8_t kReadToc = 0x43;
constexpr uint8_t kGetConfiguration = 0x46;
constexpr uint8_t kEventStatus = 0x4a;
constexpr uint8_t kReadDiscInformation = 0x51;
constexpr uint8_t kReadTrackInformation = 0x52;
constexpr uint8_t kReserveTrack = 0x53;
constexpr uint8_t kSendOpcInformation = 0x54;
constexpr uint8_t kModeSelect10 = 0x55;
constexpr uint8_t kRepairTrack = 0x58;
constexpr uint8_t kModeSense10 = 0x5a;
constexpr uint8_t kCloseTrackSession = 0x5b;
constexpr uint8_t kSendCueSheet = 0x5d;
constexpr uint8_t kSynchronizeCache16 = 0x91;
constexpr uint8_t kServiceActionIn16 = 0x9e; // service action 0x10: READ CAPACITY(16)
constexpr uint8_t kReportLuns = 0xa0;
constexpr uint8_t kBlank = 0xa1;
constexpr uint8_t kReportKey = 0xa4;
constexpr uint8_t kRead12 = 0xa8;
constexpr uint8_t kWrite12 = 0xaa;
constexpr uint8_t kReadDiscStructure = 0xad;
constexpr uint8_t kReadCdMsf = 0xb9;
constexpr uint8_t kSetCdSpeed = 0xbb;
constexpr uint8_t kMechanismStatus = 0xbd;
constexpr uint8_t kReadCd = 0xbe;
constexpr uint8_t kSendDvdStructure = 0xbf;

constexpr uint8_t kReadCapacity16Action = 0x10;

} // namespace orvik::iscsi::op
