// SCSI port conventions: request blocks, pass-through records, adapter and storage
// descriptors and their control codes, in the platform's published 64-bit layouts.
#pragma once

#include "kernel/Io.h"

// Fixes the binary contract between a class driver, the port driver below it and callers that send
// control requests, so a changed field width or order breaks every party not rebuilt with it. A
// class driver fills a SCSI_REQUEST_BLOCK, hangs it on an IRP_MJ_SCSI request and, once that
// completes, reads the status, moved length and sense bytes back from the same block. Pass-through
// records carry a caller's own command block through a control code instead, in a native and a
// 32-bit form. The property, capability and inquiry records are answers to queries. Asserts beside
// the records and at the end stop the build when a checked layout or code drifts.
#define IOCTL_SCSI_BASE 0x00000004
#define IOCTL_STORAGE_BASE 0x0000002d
#define IOCTL_CDROM_BASE 0x00000002

// A control code packs the device type from bit 16, the required access from bit 14, the function
// from bit 2 and the transfer method in the low two bits. Here 4 gives 0x40000, read and write
// access 0xC000, function 0x401 shifts to 0x1004 and METHOD_BUFFERED adds 0, which makes 0x4D004.
#define IOCTL_SCSI_PASS_THROUGH 0x0004D004
#define IOCTL_SCSI_MINIPORT 0x0004D008
#define IOCTL_SCSI_GET_INQUIRY_DATA 0x0004100C
#define IOCTL_SCSI_GET_CAPABILITIES 0x00041010
#define IOCTL_SCSI_PASS_THROUGH_DIRECT 0x0004D014
#define IOCTL_SCSI_GET_ADDRESS 0x00041018
#define IOCTL_SCSI_RESCAN_BUS 0x0004101C
#define IOCTL_SCSI_GET_DUMP_POINTERS 0x00041020
#define IOCTL_SCSI_FREE_DUMP_POINTERS 0x00041024
#define IOCTL_IDE_PASS_THROUGH 0x0004D028
// The control code of a request block's internal request, by the way its data moves.
#define IOCTL_SCSI_EXECUTE_IN 0x001B0011
// The three execute codes share device type 0x1B and function 4; only the method bits differ: 1
// for direct input, 2 for direct output, 3 for neither. SendSrb in the CD-ROM driver picks the IN
// or NONE code by whether the length is nonzero.
#define IOCTL_SCSI_EXECUTE_OUT 0x001B0012
#define IOCTL_SCSI_EXECUTE_NONE 0x001B0013
#define IOCTL_STORAGE_GET_HOTPLUG_INFO 0x002D0C14
#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400
#define IOCTL_CDROM_READ_TOC 0x00024000
#define IOCTL_CDROM_GET_DRIVE_GEOMETRY 0x0002404C

// Fixed-format sense data (18 bytes), as a request block's SenseInfoBuffer and a
// pass-through caller receive it. The first three bytes hold bit fields, lowest bit first.
typedef struct _SENSE_DATA {
    // Fields declared lowest bit first let this struct overlay the raw bytes. StatusOfSense reads
    // the same data by index: sense[2] & 0x0F is SenseKey and sense[12] is AdditionalSenseCode, so
    // moving a field here would make the two views disagree.
    UCHAR ErrorCode : 7; // 0x70: current error
    UCHAR Valid : 1;     // Information holds a value
    UCHAR SegmentNumber;
    UCHAR SenseKey : 4;
    UCHAR Reserved : 1;
    UCHAR IncorrectLength : 1;
    UCHAR EndOfMedia : 1;
    UCHAR FileMark : 1;
    UCHAR Information[4];
    // With all 18 bytes present this is 10, because 8 bytes come up to and including this one.
    UCHAR AdditionalSenseLength; // bytes that follow this one
    UCHAR CommandSpecificInformation[4];
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;
static_assert(sizeof(SENSE_DATA) == 18 && offsetof(SENSE_DATA, AdditionalSenseLength) == 7 &&
              offsetof(SENSE_DATA, AdditionalSenseCode) == 12);
#define SENSE_BUFFER_SIZE 18

// Request block functions
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
// Carries no command block or data. The CD-ROM driver sends it before its first INQUIRY and gives
// up the start if it fails.
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_FLUSH_QUEUE 0x15

// Request block status
#define SRB_STATUS_PENDING 0x00
// Success is nonzero, so a freshly zeroed block reads as pending and not as done.
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_DATA_OVERRUN 0x12
// This and the frozen-queue bit are flags added on top of a status code. Sense bytes hold meaning
// only while this one is set, so test it before reading them.
#define SRB_STATUS_AUTOSENSE_VALID 0x80
#define SRB_STATUS_QUEUE_FROZEN 0x40
// Strips both flag bits before a comparison: 0x84, an error with sense data, becomes 0x04,
// SRB_STATUS_ERROR. Comparing the raw byte with a status code would miss it.
#define SRB_STATUS(s) ((s) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN))

// Request block flags
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both direction bits set means the direction is not known, so a test for one bit alone also
// matches this case. No transfer is the absence of both bits, as its value is 0 and cannot be
// tested with a mask.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100

#define SCSISTAT_GOOD 0x00
#define SCSISTAT_CHECK_CONDITION 0x02

#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_INQUIRY 0x12
// The reply is 8 bytes, high byte first, and starts with the address of the last sector, not a
// count; MediumSectors therefore adds one.
#define SCSIOP_READ_CAPACITY 0x25
// The ten-byte form holds a 32-bit sector address and a 16-bit sector count, both high byte first.
#define SCSIOP_READ 0x28

// The SCSI request block (88 bytes on 64-bit)
typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    // Goes down as the bytes asked for and comes back as the bytes moved; SendSrb takes its
    // transferred count from here, and a value below the request ends a read early.
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    // An address in the sender's buffer on the way down. After a claim the sender reads it again
    // for what the device left there.
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    union {
        ULONG InternalStatus;
        ULONG QueueSortKey;
        ULONG LinkTimeoutValue;
    };
    // Keeps Cdb at offset 72: the union ends at 68, and a byte array needs no alignment padding of
    // its own.
    ULONG Reserved;
    // Holds at most 16 command bytes, of which CdbLength says how many count.
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK;
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88 && offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24 &&
              offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72);
#define SCSI_REQUEST_BLOCK_SIZE sizeof(SCSI_REQUEST_BLOCK)

// Pass-through records. The 32-bit forms are what a 32-bit caller sends (44 bytes).
#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

// The data and sense bytes travel in the same buffer as the record, found by offsets from its
// start. On 64-bit, padding follows DataIn (9 to 12), TimeOutValue (20 to 24) and Cdb (52 to 56).
typedef struct _SCSI_PASS_THROUGH {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG_PTR DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH, *PSCSI_PASS_THROUGH;
static_assert(sizeof(SCSI_PASS_THROUGH) == 56 &&
              offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12 &&
              offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24 &&
              offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 32 &&
              offsetof(SCSI_PASS_THROUGH, Cdb) == 36);

typedef struct _SCSI_PASS_THROUGH_DIRECT {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    // An address in place of an offset, so the data stays outside the control request's buffer;
    // the sense bytes are still found by offset.
    PVOID DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH_DIRECT, *PSCSI_PASS_THROUGH_DIRECT;
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36);

#pragma pack(push, 4)
// The first 20 bytes match the 64-bit form, but from there the offsets part: the data offset sits
// at 20 instead of 24, SenseInfoOffset at 24 instead of 32 and Cdb at 28 instead of 36. Converting
// between the forms takes a copy field by field.
typedef struct _SCSI_PASS_THROUGH32 {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH32, *PSCSI_PASS_THROUGH32;
typedef struct _SCSI_PASS_THROUGH_DIRECT32 {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG DataBuffer; // a 32-bit caller's address
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH_DIRECT32, *PSCSI_PASS_THROUGH_DIRECT32;
#pragma pack(pop)
static_assert(sizeof(SCSI_PASS_THROUGH32) == 44 && offsetof(SCSI_PASS_THROUGH32, Cdb) == 28);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT32) == 44 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT32, SenseInfoOffset) == 24);

typedef struct _IO_SCSI_CAPABILITIES {
    ULONG Length;
    ULONG MaximumTransferLength;
    // Limits a transfer along with the byte maximum, since a buffer that starts inside a page
    // touches one page more: 64 KB over 4 KB pages can span 17.
    ULONG MaximumPhysicalPages;
    ULONG SupportedAsynchronousEvents;
    ULONG AlignmentMask;
    BOOLEAN TaggedQueuing;
    BOOLEAN AdapterScansDown;
    BOOLEAN AdapterUsesPio;
} IO_SCSI_CAPABILITIES, *PIO_SCSI_CAPABILITIES;
static_assert(sizeof(IO_SCSI_CAPABILITIES) == 24);

typedef struct _SCSI_ADDRESS {
    ULONG Length;
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
} SCSI_ADDRESS, *PSCSI_ADDRESS;
static_assert(sizeof(SCSI_ADDRESS) == 8);

typedef struct _SCSI_BUS_DATA {
    UCHAR NumberOfLogicalUnits;
    UCHAR InitiatorBusId;
    ULONG InquiryDataOffset;
} SCSI_BUS_DATA, *PSCSI_BUS_DATA;
typedef struct _SCSI_ADAPTER_BUS_INFO {
    UCHAR NumberOfBuses;
    // First element of an array with one entry per bus, so n buses need 4 + 8n bytes: 12 for one,
    // 20 for two.
    SCSI_BUS_DATA BusData[1];
} SCSI_ADAPTER_BUS_INFO, *PSCSI_ADAPTER_BUS_INFO;
static_assert(sizeof(SCSI_ADAPTER_BUS_INFO) == 12 && offsetof(SCSI_ADAPTER_BUS_INFO, BusData) == 4);

typedef struct _SCSI_INQUIRY_DATA {
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    BOOLEAN DeviceClaimed;
    ULONG InquiryDataLength;
    // Offset of the unit's next record from the start of the whole answer, not from this record;
    // zero ends the chain.
    ULONG NextInquiryDataOffset;
    // Size a record from this field's offset, not from sizeof, which includes tail padding: 36
    // inquiry bytes need 12 + 36 = 48.
    UCHAR InquiryData[1];
} SCSI_INQUIRY_DATA, *PSCSI_INQUIRY_DATA;
static_assert(offsetof(SCSI_INQUIRY_DATA, InquiryData) == 12);

typedef enum _STORAGE_PROPERTY_ID {
    StorageDeviceProperty = 0,
    StorageAdapterProperty = 1,
    StorageDeviceIdProperty = 2,
} STORAGE_PROPERTY_ID;
typedef enum _STORAGE_QUERY_TYPE {
    PropertyStandardQuery = 0,
    PropertyExistsQuery = 1,
} STORAGE_QUERY_TYPE;
typedef enum _STORAGE_BUS_TYPE {
    BusTypeUnknown = 0,
    BusTypeScsi = 1,
    BusTypeAtapi = 2
} STORAGE_BUS_TYPE;

typedef struct _STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    UCHAR AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY, *PSTORAGE_PROPERTY_QUERY;
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

// Matches the first two fields of the adapter and device descriptors, so a caller can query with
// these 8 bytes, read Size and then allocate the full answer.
typedef struct _STORAGE_DESCRIPTOR_HEADER {
    ULONG Version;
    ULONG Size;
} STORAGE_DESCRIPTOR_HEADER, *PSTORAGE_DESCRIPTOR_HEADER;

typedef struct _STORAGE_ADAPTER_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG MaximumTransferLength;
    ULONG MaximumPhysicalPages;
    ULONG AlignmentMask;
    BOOLEAN AdapterUsesPio;
    BOOLEAN AdapterScansDown;
    BOOLEAN CommandQueueing;
    BOOLEAN AcceleratedTransfer;
    // One byte here but a four-byte enum in the device descriptor, so the two cannot be copied as
    // the same type.
    UCHAR BusType;
    USHORT BusMajorVersion;
    USHORT BusMinorVersion;
} STORAGE_ADAPTER_DESCRIPTOR, *PSTORAGE_ADAPTER_DESCRIPTOR;
static_assert(sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32 &&
              offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusMajorVersion) == 26);

typedef struct _STORAGE_DEVICE_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    // The four string offsets count from the start of the descriptor; zero means that string is
    // absent.
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    ULONG RawPropertiesLength;
    UCHAR RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR, *PSTORAGE_DEVICE_DESCRIPTOR;
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) == 36);

typedef struct _STORAGE_HOTPLUG_INFO {
    ULONG Size;
    BOOLEAN MediaRemovable;
    BOOLEAN MediaHotplug;
    BOOLEAN DeviceHotplug;
    BOOLEAN WriteCacheEnableOverride;
} STORAGE_HOTPLUG_INFO, *PSTORAGE_HOTPLUG_INFO;
static_assert(sizeof(STORAGE_HOTPLUG_INFO) == 8);

// The codes above are the published CTL_CODE values.
static_assert(IOCTL_SCSI_PASS_THROUGH == CTL_CODE(IOCTL_SCSI_BASE, 0x401, METHOD_BUFFERED,
                                                  FILE_READ_ACCESS | FILE_WRITE_ACCESS));
static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == CTL_CODE(IOCTL_SCSI_BASE, 0x405, METHOD_BUFFERED,
                                                         FILE_READ_ACCESS | FILE_WRITE_ACCESS));
static_assert(IOCTL_SCSI_GET_CAPABILITIES ==
              CTL_CODE(IOCTL_SCSI_BASE, 0x404, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(IOCTL_STORAGE_QUERY_PROPERTY ==
              CTL_CODE(IOCTL_STORAGE_BASE, 0x500, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(IOCTL_STORAGE_GET_HOTPLUG_INFO ==
              CTL_CODE(IOCTL_STORAGE_BASE, 0x305, METHOD_BUFFERED, FILE_ANY_ACCESS));
