// The bus root-enumerated by the Plug and Play manager: its drives as children named by the
// CD-ROM class stand-in, their identifiers, letters through the mount point manager, the
// SCSI device map, drive removal through the count and bus removal.
#include "BusFixture.h"

#include "disccore/TvxControl.h"

#include <cstring>

using orvik::kernel::RegistryValue;

namespace {

std::string Narrow16(const WCHAR* text) {
    std::string out;
    for (; text && *text; text++)
        out.push_back(static_cast<char>(*text));
    return out;
}

std::vector<std::string> SplitMulti(const WCHAR* multi) {
    std::vector<std::string> out;
    while (multi && *multi) {
        out.push_back(Narrow16(multi));
        while (*multi)
            multi++;
        multi++;
    }
    return out;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one Plug and Play request straight to a device (below any driver attached above
// it) and waits; answers status and information.
NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor, ULONG parameter, ULONG_PTR* information) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = minor;
    s->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(parameter));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

std::string QueryString(PDEVICE_OBJECT device, UCHAR minor, ULONG type, bool multi,
                        std::vector<std::string>* list = nullptr) {
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(device, minor, type, &info);
    EXPECT_EQ(status, STATUS_SUCCESS) << "minor " << int(minor) << " type " << type;
    if (!NT_SUCCESS(status) || !info)
        return {};
    auto* text = reinterpret_cast<const WCHAR*>(info);
    std::string first = Narrow16(text);
    if (multi && list)
        *list = SplitMulti(text);
    ExFreePool(reinterpret_cast<PVOID>(info));
    return first;
}

std::string LunKey(int port, int target) {
    return std::string(kScsiMap) + "\\Scsi Port " + std::to_string(port) +
           "\\SCSI Bus 0\\Target Id " + std::to_string(target) + "\\Logical Unit Id 0";
}

} // namespace

class PnpTest : public BusFixture {};

TEST_F(PnpTest, FirstStartWithoutParametersCreatesOneDriveWithCdRomAndLetter) {
    Boot();
    ASSERT_TRUE(host_.DeviceExists("\\Device\\tvxbus"));
    EXPECT_EQ(host_.QuerySymbolicLink("\\DosDevices\\tvxbus"), "\\Device\\tvxbus");
    EXPECT_EQ(host_.QuerySymbolicLink("\\Device\\ScsiPort0"), "\\Device\\tvxbus");
    EXPECT_EQ(host_.QuerySymbolicLink("\\??\\Scsi0:"), "\\Device\\tvxbus");

    std::vector<std::uint32_t> ids = ListDrives();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(host_.DeviceExists("\\Device\\CdRom0"));
    DriveInfo info = QueryDrive(ids[0]);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    ASSERT_GE(info.letter, 'D');
    std::string link = std::string("\\DosDevices\\") + char(info.letter) + ":";
    EXPECT_EQ(host_.QuerySymbolicLink(link), "\\Device\\CdRom0");

    // The new drive's slot got its empty saved mount, which created the parameters key.
    RegistryValue v;
    ASSERT_TRUE(ValueOf(kParametersKey, "0", &v));
    EXPECT_EQ(v.type, ULONG(REG_BINARY));
    EXPECT_EQ(v.data, Bytes(4, 0));
}

TEST_F(PnpTest, LetterRequestMovesAndRemovesTheLetterAndQueryCarriesIt) {
    Boot();
    std::vector<std::uint32_t> ids = ListDrives();
    ASSERT_EQ(ids.size(), 1u);
    const std::uint32_t id = ids[0];

    ASSERT_EQ(SetLetter(id, 'e'), STATUS_SUCCESS); // lower case is taken as upper case
    EXPECT_EQ(QueryDrive(id).letter, 'E');
    EXPECT_EQ(host_.QuerySymbolicLink("\\DosDevices\\E:"), "\\Device\\CdRom0");

    ASSERT_EQ(SetLetter(id, 'F'), STATUS_SUCCESS);
    EXPECT_EQ(host_.QuerySymbolicLink("\\DosDevices\\E:"), "");
    EXPECT_EQ(host_.QuerySymbolicLink("\\DosDevices\\F:"), "\\Device\\CdRom0");
    EXPECT_EQ(QueryDrive(id).letter, 'F');
    EXPECT_EQ(SetLetter(id, 'F'), STATUS_SUCCESS); // the same letter: nothing to do

    ASSERT_EQ(SetLetter(id, 0), STATUS_SUCCESS);
    EXPECT_EQ(host_.QuerySymbolicLink("\\DosDevices\\F:"), "");
    EXPECT_EQ(QueryDrive(id).letter, 0);

    // Refused: an unknown drive, a character that is no letter.
    EXPECT_NE(SetLetter(id + 100, 'G'), STATUS_SUCCESS);
    EXPECT_EQ(SetLetter(id, '5'), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QueryDrive(id).letter, 0);
}

TEST_F(PnpTest, DrivesReportTheirIdentifiersAndTexts) {
    Boot();
    ASSERT_EQ(SetDriveCount(4), STATUS_SUCCESS);
    PTVX_DRIVE_EXTENSION drive = DriveInSlot(3);
    ASSERT_NE(drive, nullptr);
    PDEVICE_OBJECT d = drive->Self;

    EXPECT_EQ(QueryString(d, IRP_MN_QUERY_ID, BusQueryDeviceID, false),
              "SCSI\\CdRom&Ven_OrvikISO&Prod_Virtual_DVD-ROM&Rev_1.0A");
    std::vector<std::string> hardware, compatible;
    QueryString(d, IRP_MN_QUERY_ID, BusQueryHardwareIDs, true, &hardware);
    EXPECT_EQ(hardware,
              (std::vector<std::string>{"SCSI\\CdRom&Ven_OrvikISO&Prod_Virtual_DVD-ROM&Rev_1.0A",
                                        "SCSI\\CdRom&Ven_OrvikISO&Prod_Virtual_DVD-ROM",
                                        "SCSI\\CdRom&Ven_OrvikISO",
                                        "Ven_OrvikISO&Prod_Virtual_DVD-ROM&Rev_1.0A", "GenCdRom"}));
    QueryString(d, IRP_MN_QUERY_ID, BusQueryCompatibleIDs, true, &compatible);
    EXPECT_EQ(compatible, (std::vector<std::string>{"SCSI\\CdRom", "SCSI\\RAW"}));
    EXPECT_EQ(QueryString(d, IRP_MN_QUERY_ID, BusQueryInstanceID, false), "0003");
    EXPECT_EQ(QueryString(d, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription, false),
              "OrvikISO Virtual DVD-ROM0003");
    EXPECT_EQ(QueryString(d, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation, false),
              "Bus Number 0, Target ID 3, LUN 0");

    // A serial number is not a drive's: the request keeps its status.
    ULONG_PTR info = 0;
    EXPECT_EQ(SendPnp(d, IRP_MN_QUERY_ID, BusQueryDeviceSerialNumber, &info), STATUS_NOT_SUPPORTED);
    // Forwarded to the bus's stack: eject is not supported there and fails.
    EXPECT_EQ(SendPnp(d, IRP_MN_EJECT, 0, &info), STATUS_UNSUCCESSFUL);
    // Capabilities come from the bus's stack, adjusted by the bus.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.DeviceD1 = 1;
    PIRP irp = IoAllocateIrp(d->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    s->Parameters.DeviceCapabilities.Capabilities = &caps;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(d, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_EQ(caps.DeviceD1, 0u);
    EXPECT_EQ(caps.EjectSupported, 1u);
    EXPECT_EQ(caps.RawDeviceOK, 1u);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(caps.UINumber, 0xFFFFFFFFu);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
}

TEST_F(PnpTest, DeviceMapHoldsAdapterAndDrivesAndIsVolatile) {
    Boot();
    ASSERT_EQ(SetDriveCount(2), STATUS_SUCCESS);
    const std::string port = std::string(kScsiMap) + "\\Scsi Port 0";
    RegistryValue v;
    ASSERT_TRUE(ValueOf(port, "Driver", &v));
    EXPECT_EQ(v.type, ULONG(REG_SZ));
    EXPECT_EQ(Narrow16(reinterpret_cast<const WCHAR*>(v.data.data())), "tvxbus");
    EXPECT_TRUE(KeyExists(port + "\\SCSI Bus 0\\Initiator Id 255"));
    for (int target : {0, 1}) {
        const std::string lun = LunKey(0, target);
        ASSERT_TRUE(ValueOf(lun, "Type", &v)) << lun;
        EXPECT_EQ(Narrow16(reinterpret_cast<const WCHAR*>(v.data.data())), "CdRomPeripheral");
        ASSERT_TRUE(ValueOf(lun, "DeviceType", &v));
        EXPECT_EQ(Narrow16(reinterpret_cast<const WCHAR*>(v.data.data())), "CdRomPeripheral");
        ASSERT_TRUE(ValueOf(lun, "Identifier", &v));
        EXPECT_EQ(Narrow16(reinterpret_cast<const WCHAR*>(v.data.data())),
                  "OrvikISOVirtual DVD-ROM 1.0A");
        ASSERT_TRUE(ValueOf(lun, "InquiryData", &v));
        EXPECT_EQ(v.type, ULONG(REG_BINARY));
        ASSERT_EQ(v.data.size(), 36u);
        EXPECT_EQ(v.data[0], 0x05); // CD/DVD device
        EXPECT_EQ(std::string(v.data.begin() + 8, v.data.begin() + 16), "OrvikISO");
    }
    // Volatile: a restart of the kernel layer without the driver finds none of it.
    if (control_)
        host_.Close(control_);
    control_ = 0;
    host_.Stop();
    orvik::kernel::KernelConfig config;
    config.stateDir = state_;
    std::string error;
    ASSERT_EQ(host_.Start(config, &error), STATUS_SUCCESS) << error;
    EXPECT_FALSE(KeyExists(port));
    EXPECT_TRUE(KeyExists(kParametersKey)); // the saved mounts are not volatile
}

TEST_F(PnpTest, RemovingDrivesThroughTheCountDeletesDevicesKeysAndValues) {
    Boot();
    ASSERT_EQ(SetDriveCount(3), STATUS_SUCCESS);
    ASSERT_EQ(ListDrives().size(), 3u);
    EXPECT_TRUE(host_.DeviceExists("\\Device\\CdRom2"));
    RegistryValue v;
    ASSERT_TRUE(ValueOf(kParametersKey, "2", &v));
    ASSERT_TRUE(KeyExists(LunKey(0, 2)));

    ASSERT_EQ(SetDriveCount(1), STATUS_SUCCESS);
    EXPECT_EQ(ListDrives().size(), 1u);
    for (int slot : {1, 2}) {
        EXPECT_FALSE(ValueOf(kParametersKey, std::to_string(slot), &v)) << slot;
        EXPECT_FALSE(KeyExists(LunKey(0, slot))) << slot;
        EXPECT_FALSE(KeyExists(std::string(kScsiMap) + "\\Scsi Port 0\\SCSI Bus 0\\Target Id " +
                               std::to_string(slot)));
    }
    EXPECT_EQ(DriveInSlot(1), nullptr);
    EXPECT_FALSE(host_.DeviceExists("\\Device\\CdRom1"));
    EXPECT_FALSE(host_.DeviceExists("\\Device\\CdRom2"));
    EXPECT_TRUE(ValueOf(kParametersKey, "0", &v));

    // A new drive takes the lowest free slot again.
    ASSERT_EQ(SetDriveCount(2), STATUS_SUCCESS);
    EXPECT_NE(DriveInSlot(1), nullptr);
    EXPECT_TRUE(ValueOf(kParametersKey, "1", &v));
}

TEST_F(PnpTest, BusRemovalLeavesNoDevicesLinksKeysOrPool) {
    Boot();
    ASSERT_EQ(SetDriveCount(2), STATUS_SUCCESS);
    std::string iso = MakeIso(dir_, "a.iso");
    ASSERT_FALSE(iso.empty());
    std::vector<std::uint32_t> ids = ListDrives();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_EQ(MountFile(ids[1], iso), STATUS_SUCCESS);

    RemoveBus();
    EXPECT_FALSE(host_.DeviceExists("\\Device\\tvxbus"));
    EXPECT_EQ(host_.QuerySymbolicLink("\\DosDevices\\tvxbus"), "");
    EXPECT_EQ(host_.QuerySymbolicLink("\\Device\\ScsiPort0"), "");
    EXPECT_EQ(host_.QuerySymbolicLink("\\??\\Scsi0:"), "");
    EXPECT_FALSE(host_.DeviceExists("\\Device\\CdRom0"));
    EXPECT_FALSE(KeyExists(std::string(kScsiMap) + "\\Scsi Port 0"));
    std::vector<std::string> values;
    ASSERT_EQ(host_.RegEnumValues(kParametersKey, &values), STATUS_SUCCESS);
    EXPECT_TRUE(values.empty()); // removal of the bus deletes the saved mounts
    EXPECT_EQ(host_.PoolInUse("tvxb").blocks, 0u);
    EXPECT_EQ(IoGetConfigurationInformation()->ScsiPortCount, 0u);
}

TEST_F(PnpTest, TakenScsiPortNamesAreSkipped) {
    orvik::kernel::KernelConfig config;
    config.stateDir = state_;
    std::string error;
    ASSERT_EQ(host_.Start(config, &error), STATUS_SUCCESS) << error;
    // Another adapter holds port 0 and alias 0 and 1.
    UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\Other");
    UNICODE_STRING port0 = RTL_CONSTANT_STRING(u"\\Device\\ScsiPort0");
    UNICODE_STRING alias0 = RTL_CONSTANT_STRING(u"\\??\\Scsi0:");
    UNICODE_STRING alias1 = RTL_CONSTANT_STRING(u"\\DosDevices\\Scsi1:");
    ASSERT_EQ(IoCreateSymbolicLink(&port0, &target), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateSymbolicLink(&alias0, &target), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateSymbolicLink(&alias1, &target), STATUS_SUCCESS);
    ASSERT_EQ(host_.LoadDriver(TestBusEntry, "tvxbus"), STATUS_SUCCESS);
    host_.WaitForPnpIdle();

    PTVX_BUS_EXTENSION bus = Bus();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->ScsiPortNumber, 1);
    EXPECT_EQ(bus->ScsiAliasNumber, 2);
    EXPECT_EQ(host_.QuerySymbolicLink("\\Device\\ScsiPort1"), "\\Device\\tvxbus");
    EXPECT_EQ(host_.QuerySymbolicLink("\\??\\Scsi2:"), "\\Device\\tvxbus");
    EXPECT_TRUE(KeyExists(LunKey(1, 0)));
    PTVX_DRIVE_EXTENSION drive = DriveInSlot(0);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->PortNumber, 1);

    RemoveBus();
    EXPECT_EQ(host_.QuerySymbolicLink("\\Device\\ScsiPort0"), "\\Device\\Other");
    EXPECT_EQ(host_.QuerySymbolicLink("\\Device\\ScsiPort1"), "");
    EXPECT_EQ(host_.QuerySymbolicLink("\\??\\Scsi2:"), "");
}

TEST_F(PnpTest, SurpriseRemovedBusLeavesEachDriveToItsOwnRemoval) {
    Boot();
    ASSERT_EQ(SetDriveCount(2), STATUS_SUCCESS);
    std::string iso = MakeIso(dir_, "s.iso");
    ASSERT_FALSE(iso.empty());
    PTVX_DRIVE_EXTENSION first = DriveInSlot(0);
    PTVX_DRIVE_EXTENSION second = DriveInSlot(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(MountFile(second->DriveId, iso), STATUS_SUCCESS);
    PTVX_BUS_EXTENSION bus = Bus();
    ASSERT_NE(bus, nullptr);

    ULONG_PTR info = 0;
    ASSERT_EQ(SendPnp(bus->Self, IRP_MN_SURPRISE_REMOVAL, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(bus->PnpState, ULONG(TvxPnpSurpriseRemovePending));
    EXPECT_TRUE(IsListEmpty(&bus->DriveList));
    for (PTVX_DRIVE_EXTENSION drive : {first, second}) {
        EXPECT_EQ(drive->Bus, nullptr);
        EXPECT_EQ(drive->ReportedMissing, 1);
    }
    // No slot keeps pointing at a drive that will delete itself: control requests that
    // look at the slots meanwhile see no drives.
    EXPECT_EQ(bus->DriveTable[0], nullptr);
    EXPECT_EQ(bus->DriveTable[1], nullptr);
    EXPECT_TRUE(ListDrives().empty());
    // The drives still stand; their own remove requests (children first) delete them, and
    // the bus's remove deletes only the bus.
    EXPECT_TRUE(host_.DeviceExists("\\Device\\CdRom1"));
    RemoveBus();
    EXPECT_FALSE(host_.DeviceExists("\\Device\\tvxbus"));
    EXPECT_FALSE(host_.DeviceExists("\\Device\\CdRom1"));
    EXPECT_FALSE(KeyExists(std::string(kScsiMap) + "\\Scsi Port 0"));
    EXPECT_EQ(host_.PoolInUse("tvxb").blocks, 0u);
}

TEST_F(PnpTest, LegacyPlatformHasNoSavedMountsAndNoLetterLookup) {
    orvik::kernel::KernelConfig config;
    config.stateDir = state_;
    config.wdmVersion = 0x105;
    std::string error;
    ASSERT_EQ(host_.Start(config, &error), STATUS_SUCCESS) << error;
    ASSERT_EQ(host_.LoadDriver(TestBusEntry, "tvxbus"), STATUS_SUCCESS);
    host_.WaitForPnpIdle();
    ASSERT_EQ(host_.Open("\\\\.\\tvxbus", &control_), STATUS_SUCCESS);
    std::vector<std::uint32_t> ids = ListDrives();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(host_.DeviceExists("\\Device\\CdRom0"));
    EXPECT_FALSE(KeyExists(kParametersKey));
    // The letter is still found by opening the volumes; changing it needs the CD-ROM number.
    EXPECT_NE(QueryDrive(ids[0]).letter, 0);
    EXPECT_EQ(SetLetter(ids[0], 'K'), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host_.QuerySymbolicLink("\\DosDevices\\K:"), "");
}

TEST_F(PnpTest, FailedCapabilitiesQueryFailsTheStartAndCreatesNoDrives) {
    orvik::kernel::KernelConfig config;
    config.stateDir = state_;
    std::string error;
    ASSERT_EQ(host_.Start(config, &error), STATUS_SUCCESS) << error;
    // Request 1 is the start itself; request 2 the capabilities query the bus builds.
    host_.FailNthAllocation("Irp ", 2);
    EXPECT_EQ(host_.LoadDriver(TestBusEntry, "tvxbus"), STATUS_INSUFFICIENT_RESOURCES);
    host_.FailNthAllocation("Irp ", 0);
    host_.WaitForPnpIdle();
    EXPECT_FALSE(host_.DeviceExists("\\Device\\tvxbus"));
    EXPECT_EQ(host_.QuerySymbolicLink("\\DosDevices\\tvxbus"), "");
    EXPECT_EQ(host_.QuerySymbolicLink("\\Device\\ScsiPort0"), "");
    EXPECT_FALSE(host_.DeviceExists("\\Device\\CdRom0"));
    EXPECT_FALSE(KeyExists(kParametersKey));
    EXPECT_FALSE(KeyExists(std::string(kScsiMap) + "\\Scsi Port 0"));
    EXPECT_EQ(host_.PoolInUse("tvxb").blocks, 0u);
    // A later load starts normally.
    ASSERT_EQ(host_.LoadDriver(TestBusEntry, "tvxbus"), STATUS_SUCCESS);
    host_.WaitForPnpIdle();
    EXPECT_TRUE(host_.DeviceExists("\\Device\\CdRom0"));
}
