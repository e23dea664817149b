// The status byte a SCSI command ends with, as drives, the pass-through records and the
// iSCSI target carry it: the values this system names. Pure constants.
#pragma once

#include <cstdint>

enum ScsiStatus : std::uint8_t {
    kScsiStatusGood = 0x00,
    // The command failed; the sense data tell why.
    kScsiStatusCheckCondition = 0x02,
    // The drive cannot take the command now.
    kScsiStatusBusy = 0x08,
    // Another initiator holds the drive reserved.
    kScsiStatusReservationConflict = 0x18,
    // The drive's queue of commands is full.
    kScsiStatusTaskSetFull = 0x28,
};
