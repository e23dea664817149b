// The commands answered from the drive's image reader: data reads, table of contents,
// capacity, disc and track information, sub-channel.
#include "scsi/ScsiOutcome.h"
#include "disccore/CdAddress.h"

namespace {

// Scratch for the disc-description replies.
constexpr ULONG kScratchSize = 1024;

struct ReadArguments {
    ULONG SectorType;
    ULONG CdFlags;
    ULONG Lba;
    ULONG Count;
};

// A sector type the image does not hold is refused with badType.
TVX_SCSI_OUTCOME ReadSectors(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb,
                             const ReadArguments& a,
                             TVX_SENSE_TRIPLE badType = TVX_SENSE_INVALID_FIELD) {
    PTVX_IMAGE_READER reader = drive->Reader;
    ULONG sectors = 0;
    ULONG bytes = 0;
    TVX_READER_RESULT rc =
        reader->ReadCd(reader, a.SectorType, a.CdFlags, a.Lba, a.Count, (PUCHAR)srb->DataBuffer,
                       ScsiDataLength(srb), &sectors, &bytes);
    if (rc == TvxReaderOk)
        srb->DataTransferLength = bytes;
    if (rc == TvxReaderBadSectorType)
        return ScsiCheck(badType);
    return ScsiReaderOutcome(rc);
}

// READ(10) and READ(12): the 2048-byte user data of data sectors. A sector of an audio
// track holds none, so a read that touches one fails as a drive fails it (illegal mode for
// this track), however many sectors were asked for, instead of ending without error.
TVX_SCSI_OUTCOME ReadUserData(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb, ULONG lba,
                              ULONG count) {
    return ReadSectors(drive, srb, {TVX_SECTOR_DATA, TVX_CD_USER_DATA, lba, count},
                       TVX_SENSE_ILLEGAL_MODE_FOR_TRACK);
}

ULONG SectorTypeOf(const UCHAR* cdb) {
    return (cdb[1] >> 2) & 7;
}
ULONG CdFlagsOf(const UCHAR* cdb) {
    return cdb[9] | ((ULONG)cdb[10] << 8);
}
ULONG MsfToFrames(const UCHAR* msf) {
    return CdMsfToFrames(msf[0], msf[1], msf[2]);
}

} // namespace

TVX_SCSI_OUTCOME ScsiTestUnitReady(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    if (!TvxMediumPresent(drive))
        return ScsiCheck(TVX_SENSE_NO_MEDIUM);
    srb->DataTransferLength = 0;
    return ScsiGood();
}

TVX_SCSI_OUTCOME ScsiRead10(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    if (!TvxMediumPresent(drive))
        return ScsiCheck(TVX_SENSE_NO_MEDIUM);
    const UCHAR* cdb = srb->Cdb;
    return ReadUserData(drive, srb, LoadBe32(cdb + 2), LoadBe16(cdb + 7));
}

TVX_SCSI_OUTCOME ScsiRead12(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    if (!TvxMediumPresent(drive))
        return ScsiCheck(TVX_SENSE_NO_MEDIUM);
    const UCHAR* cdb = srb->Cdb;
    return ReadUserData(drive, srb, LoadBe32(cdb + 2), LoadBe32(cdb + 6));
}

TVX_SCSI_OUTCOME ScsiReadCd(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    if (!TvxMediumPresent(drive))
        return ScsiCheck(TVX_SENSE_NO_MEDIUM);
    const UCHAR* cdb = srb->Cdb;
    return ReadSectors(drive, srb,
                       {SectorTypeOf(cdb), CdFlagsOf(cdb), LoadBe32(cdb + 2), LoadBe24(cdb + 6)});
}

TVX_SCSI_OUTCOME ScsiReadCdMsf(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    if (!TvxMediumPresent(drive))
        return ScsiCheck(TVX_SENSE_NO_MEDIUM);
    const UCHAR* cdb = srb->Cdb;
    ULONG start = MsfToFrames(cdb + 3);
    ULONG end = MsfToFrames(cdb + 6);
    if (end < start || start < kCdLbaZeroFrames)
        return ScsiCheck(TVX_SENSE_INVALID_FIELD);
    return ReadSectors(drive, srb,
                       {SectorTypeOf(cdb), CdFlagsOf(cdb), start - kCdLbaZeroFrames, end - start});
}

TVX_SCSI_OUTCOME ScsiReadToc(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    if (!TvxMediumPresent(drive))
        return ScsiCheck(TVX_SENSE_NO_MEDIUM);
    const UCHAR* cdb = srb->Cdb;
    ULONG format = cdb[2] & 0x0F;
    if (format == 0)
        format = cdb[9] >> 6;
    BOOLEAN msf = (cdb[1] >> 1) & 1;
    PTVX_IMAGE_READER reader = drive->Reader;
    ULONG length = 0;
    TVX_READER_RESULT rc = reader->ReadToc(reader, msf, cdb[6], format, (PUCHAR)srb->DataBuffer,
                                           ScsiDataLength(srb), &length);
    if (rc == TvxReaderOk)
        srb->DataTransferLength = length;
    return ScsiReaderOutcome(rc);
}

TVX_SCSI_OUTCOME ScsiReadCapacity(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    if (!TvxMediumPresent(drive))
        return ScsiCheck(TVX_SENSE_NO_MEDIUM);
    PTVX_IMAGE_READER reader = drive->Reader;
    TVX_READER_RESULT rc =
        reader->ReadCapacity(reader, (PUCHAR)srb->DataBuffer, ScsiDataLength(srb));
    if (rc == TvxReaderOk)
        srb->DataTransferLength = 8;
    return ScsiReaderOutcome(rc);
}

TVX_SCSI_OUTCOME ScsiReadFormatCapacities(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    if (!TvxMediumPresent(drive))
        return ScsiCheck(TVX_SENSE_NO_MEDIUM);
    PTVX_IMAGE_READER reader = drive->Reader;
    UCHAR capacity[8];
    TVX_READER_RESULT rc = reader->ReadCapacity(reader, capacity, sizeof(capacity));
    if (rc != TvxReaderOk)
        return ScsiReaderOutcome(rc, TVX_SENSE_INCOMPATIBLE_MEDIUM);
    UCHAR reply[12] = {};
    reply[3] = 8;                                 // capacity list length
    StoreBe32(reply + 4, LoadBe32(capacity) + 1); // number of blocks
    reply[8] = 0x02;                              // formatted medium
    StoreBe24(reply + 9, kCdUserDataSize);     // block length
    ScsiCopyReply(srb, reply, sizeof(reply));
    return ScsiGood();
}

namespace {

enum class InfoKind { Disc, Track };

TVX_SCSI_OUTCOME ReadInformation(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb,
                                 InfoKind kind) {
    if (!TvxMediumPresent(drive))
        return ScsiCheck(TVX_SENSE_NO_MEDIUM);
    auto* scratch = (PUCHAR)ExAllocatePoolZero(NonPagedPool, kScratchSize, TVX_POOL_TAG);
    if (!scratch)
        return ScsiNoMemory();
    PTVX_IMAGE_READER reader = drive->Reader;
    const UCHAR* cdb = srb->Cdb;
    ULONG replyLength = 0;
    TVX_READER_RESULT rc = kind == InfoKind::Disc
                               ? reader->ReadDiscInfo(reader, scratch, kScratchSize, &replyLength)
                               : reader->ReadTrackInfo(reader, cdb[1] & 3, LoadBe32(cdb + 2),
                                                       scratch, kScratchSize, &replyLength);
    if (rc == TvxReaderOk)
        ScsiCopyReply(srb, scratch, replyLength);
    ExFreePoolWithTag(scratch, TVX_POOL_TAG);
    return ScsiReaderOutcome(rc);
}

} // namespace

TVX_SCSI_OUTCOME ScsiReadDiscInformation(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    return ReadInformation(drive, srb, InfoKind::Disc);
}

TVX_SCSI_OUTCOME ScsiReadTrackInformation(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    return ReadInformation(drive, srb, InfoKind::Track);
}

TVX_SCSI_OUTCOME ScsiReadSubChannel(PTVX_DRIVE_EXTENSION drive, PSCSI_REQUEST_BLOCK srb) {
    if (!TvxMediumPresent(drive))
        return ScsiCheck(TVX_SENSE_NO_MEDIUM);
    if (drive->Reader->IsDvd)
        return ScsiCheck(TVX_SENSE_INCOMPATIBLE_MEDIUM);
    // Audio status 0x15: no current audio status; no sub-channel data.
    const UCHAR reply[4] = {0x00, 0x15, 0x00, 0x00};
    ScsiCopyReply(srb, reply, sizeof(reply));
    return ScsiGood();
}
