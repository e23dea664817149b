// Plug and Play, the CD-ROM class stand-in, the mount point manager and power, through the
// kbus test driver: root enumeration -> add-device -> start -> children -> class stand-in ->
// "\Device\CdRom0" with a letter -> removal of a child and of the bus.
#include "Fixture.h"
#include "TestDrivers.h"

#include <algorithm>
#include <cstring>

using namespace kernel_test;
using namespace orvik::kernel;

namespace {

// Looks for an entry equal to the whole string in the driver's recorded events. It says nothing
// about order or how often the event occurred, so tests that care about those compare or search
// the list themselves.
bool Saw(const std::string& event) {
    const auto& e = Kbus().events;
    return std::find(e.begin(), e.end(), event) != e.end();
}

// Builds the record for query and delete requests: the fixed structure first, then the link name,
// then the device name. Offsets count from the start of the buffer, and lengths are in bytes
// without a terminator, so the 14 characters of "\DosDevices\D:" give a length of 28. An empty
// name gets length 0 and copies nothing.
std::vector<uint8_t> MountPointInput(const std::u16string& link, const std::u16string& device) {
    std::vector<uint8_t> in(sizeof(MOUNTMGR_MOUNT_POINT) + (link.size() + device.size()) * 2);
    // Zeroing matters because the unique id fields are not set below; they stay 0, so the record
    // carries no unique id.
    MOUNTMGR_MOUNT_POINT mp = {};
    mp.SymbolicLinkNameOffset = sizeof(mp);
    mp.SymbolicLinkNameLength = (USHORT)(link.size() * 2);
    mp.DeviceNameOffset = (ULONG)(sizeof(mp) + link.size() * 2);
    mp.DeviceNameLength = (USHORT)(device.size() * 2);
    memcpy(in.data(), &mp, sizeof(mp));
    memcpy(in.data() + mp.SymbolicLinkNameOffset, link.data(), link.size() * 2);
    memcpy(in.data() + mp.DeviceNameOffset, device.data(), device.size() * 2);
    return in;
}

// Same layout as MountPointInput, link name and then device name, but behind the create structure,
// whose four fields are 16 bits wide. They are all assigned below, so the structure needs no
// zeroing.
std::vector<uint8_t> CreatePointInput(const std::u16string& link, const std::u16string& device) {
    std::vector<uint8_t> in(sizeof(MOUNTMGR_CREATE_POINT_INPUT) +
                            (link.size() + device.size()) * 2);
    MOUNTMGR_CREATE_POINT_INPUT cp;
    cp.SymbolicLinkNameOffset = sizeof(cp);
    cp.SymbolicLinkNameLength = (USHORT)(link.size() * 2);
    cp.DeviceNameOffset = (USHORT)(sizeof(cp) + link.size() * 2);
    cp.DeviceNameLength = (USHORT)(device.size() * 2);
    memcpy(in.data(), &cp, sizeof(cp));
    memcpy(in.data() + cp.SymbolicLinkNameOffset, link.data(), link.size() * 2);
    memcpy(in.data() + cp.DeviceNameOffset, device.data(), device.size() * 2);
    return in;
}

// Symbolic link names in a MOUNTMGR_MOUNT_POINTS answer.
std::vector<std::u16string> LinksIn(const std::vector<uint8_t>& out) {
    std::vector<std::u16string> links;
    // An answer shorter than the 8-byte head holds no count to read, so it yields an empty list.
    if (out.size() < 8)
        return links;
    MOUNTMGR_MOUNT_POINTS head;
    // The structure ends in an array of records, so its sizeof is more than the head. Copying 8
    // bytes takes just the size and the count, and the records start right after them.
    memcpy(&head, out.data(), 8);
    for (ULONG i = 0; i < head.NumberOfMountPoints; i++) {
        MOUNTMGR_MOUNT_POINT mp;
        // The record is copied out instead of being read through a cast pointer, so the byte
        // buffer needs no particular alignment.
        memcpy(&mp, out.data() + 8 + i * sizeof(mp), sizeof(mp));
        // The length is in bytes, so 28 becomes 14 characters. The name's offset counts from the
        // start of the answer, not from its record.
        std::u16string l(mp.SymbolicLinkNameLength / 2, 0);
        memcpy(l.data(), out.data() + mp.SymbolicLinkNameOffset, mp.SymbolicLinkNameLength);
        links.push_back(l);
    }
    return links;
}

// Gives each test a started kernel with the kbus driver loaded and a handle open on its bus. A
// test that removes the bus or stops the kernel closes that handle first and sets it to 0, then
// opens a new one if it loads the driver again.
class PnpTest : public KernelFixture {
protected:
    // The order matters: the base class prepares the host, and the driver's record is reset before
    // the load because loading already writes events that a test compares exactly. If an assertion
    // fails here, GoogleTest skips the test body but still runs TearDown.
    void SetUp() override {
        KernelFixture::SetUp();
        ResetKbus();
        ASSERT_EQ(host.LoadDriver(KbusDriverEntry, "kbus"), STATUS_SUCCESS);
        ASSERT_EQ(host.Open("\\\\.\\kbus", &bus), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The handle is 0 when SetUp failed early or when the test closed it and did not open
        // another. An open one is closed before the base class takes the kernel down.
        if (bus)
            host.Close(bus);
        KernelFixture::TearDown();
    }
    // Sends one ULONG to the bus: the kind of child for an add, the child's index for a removal.
    // It then waits for Plug and Play to go idle, so callers can check names, letters and events
    // at once. The status returned is that of the control request itself, not of the work that was
    // waited for.
    NTSTATUS Control(ULONG code, ULONG value) {
        NTSTATUS status = host.DeviceControl(bus, code, &value, sizeof(value), 0).status;
        host.WaitForPnpIdle();
        return status;
    }
    // Opens the mount point manager for one request and closes it again, so no handle outlives the
    // call. The open is checked with EXPECT because GoogleTest's ASSERT macros work only in
    // functions that return void.
    RequestResult MountMgr(ULONG code, const std::vector<uint8_t>& in, ULONG outLength) {
        DeviceHandle h;
        EXPECT_EQ(host.Open("\\Device\\MountPointManager", &h), STATUS_SUCCESS);
        RequestResult r = host.DeviceControl(h, code, in.data(), (ULONG)in.size(), outLength);
        host.Close(h);
        return r;
    }
    DeviceHandle bus = 0;
};

TEST_F(PnpTest, RootEnumerationAddsAndStartsTheBusWithItsServiceKey) {
    EXPECT_EQ(Kbus().registryPath,
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kbus");
    // The whole list is compared, so an extra event, a repeated one or a start before the add
    // fails the test.
    std::vector<std::string> expected = {"bus:add", "bus:start"};
    EXPECT_EQ(Kbus().events, expected);
    // The first load came from SetUp; a second one under the same name must be refused.
    EXPECT_EQ(host.LoadDriver(KbusDriverEntry, "kbus"), STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(PnpTest, CdRomChildGetsTheClassDriverANameALetterAndReads) {
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    for (const char* e : {"child0:claim", "child0:cdb 18", "child0:cdb 0", "child0:start"})
        EXPECT_TRUE(Saw(e)) << e;
    EXPECT_TRUE(host.DeviceExists("\\Device\\CdRom0"));
    EXPECT_EQ(IoGetConfigurationInformation()->CdRomCount, 1u);
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\D:"), "\\Device\\CdRom0");
    DEVICE_TYPE type = 0;
    EXPECT_TRUE(host.QueryDeviceType("\\\\.\\D:", &type));
    EXPECT_EQ(type, (DEVICE_TYPE)FILE_DEVICE_CD_ROM);
    EXPECT_FALSE(host.QueryDeviceType("\\\\.\\Q:", &type));
    std::vector<std::string> names = host.ListNames("\\DosDevices");
    for (const char* n : {"\\??\\D:", "\\??\\kbus"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    names = host.ListNames("\\Device");
    EXPECT_NE(std::find(names.begin(), names.end(), "\\Device\\CdRom0"), names.end());

    DeviceHandle volume;
    ASSERT_EQ(host.Open("\\\\.\\D:", &volume), STATUS_SUCCESS);
    // Offset and length are in bytes: the read starts at sector 5 and covers 40 sectors, 81920
    // bytes.
    RequestResult r = host.Read(volume, 2048 * 5, 2048 * 40); // more than one request block
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.output.size(), 2048u * 40);
    bool pattern = true;
    // Each byte is its sector number plus its position in the sector, modulo 256. Byte 0 is 5,
    // byte 2047 is 2052 modulo 256, which is 4, and byte 2048 starts sector 6 with 6. A block read
    // from the neighbouring sector therefore shows up. The result is collected in one flag so that
    // a bad read reports one failure, not thousands.
    for (size_t i = 0; i < r.output.size(); i++)
        pattern &= r.output[i] == (uint8_t)(5 + i / 2048 + i % 2048);
    EXPECT_TRUE(pattern);
    // Offset 100 is not a multiple of the 2048-byte sector, so the read is refused even though its
    // length is a whole sector.
    EXPECT_EQ(host.Read(volume, 100, 2048).status, STATUS_INVALID_PARAMETER);
    // Reads end at the end of the medium: one that crosses it gets the sectors up to it (also
    // when the crossing block is not the first), one at or past it gets the end of the file.
    struct EndCase {
        uint64_t sector;
        ULONG sectors;
        NTSTATUS status;
        ULONG got;
    };
    // The last two rows guard against 32-bit sector arithmetic. Sector 0xFFFFFFFF plus 2 would
    // wrap to 1 and look as if it ended inside the medium, and 1 << 40 cut to 32 bits is sector 0,
    // which would read successfully.
    const EndCase ends[] = {
        {kChildSectors - 32, 32, STATUS_SUCCESS, 32},
        {kChildSectors - 1, 32, STATUS_SUCCESS, 1},
        {kChildSectors - 35, 40, STATUS_SUCCESS, 35},
        {kChildSectors, 1, STATUS_END_OF_FILE, 0},
        {kChildSectors + 100, 32, STATUS_END_OF_FILE, 0},
        {0xFFFFFFFFull, 2, STATUS_END_OF_FILE, 0},
        {1ull << 40, 1, STATUS_END_OF_FILE, 0},
    };
    for (const EndCase& c : ends) {
        r = host.Read(volume, 2048 * c.sector, 2048 * c.sectors);
        EXPECT_EQ(r.status, c.status) << c.sector;
        // This has to be an ASSERT because the loop below relies on the size. For the end-of-file
        // rows the output must be empty; the loop then does not run and the flag stays true.
        ASSERT_EQ(r.output.size(), 2048u * c.got) << c.sector;
        bool same = true;
        for (size_t i = 0; i < r.output.size(); i++)
            same &= r.output[i] == (uint8_t)(c.sector + i / 2048 + i % 2048);
        EXPECT_TRUE(same) << c.sector;
    }

    // Pass-through is forwarded to the child.
    std::vector<uint8_t> spt(sizeof(SCSI_PASS_THROUGH) + 36);
    // The record and its data share one buffer: the 36 data bytes follow the structure, and
    // DataBufferOffset says where they begin.
    SCSI_PASS_THROUGH rec = {};
    rec.Length = sizeof(rec);
    rec.CdbLength = 6;
    rec.DataIn = SCSI_IOCTL_DATA_IN;
    rec.DataTransferLength = 36;
    rec.DataBufferOffset = sizeof(rec);
    rec.Cdb[0] = SCSIOP_INQUIRY;
    // In an INQUIRY command this byte is the allocation length. It matches DataTransferLength, so
    // the device is asked for exactly what the buffer holds.
    rec.Cdb[4] = 36;
    memcpy(spt.data(), &rec, sizeof(rec));
    r = host.DeviceControl(volume, IOCTL_SCSI_PASS_THROUGH, spt.data(), (ULONG)spt.size(),
                           (ULONG)spt.size());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.output.size(), spt.size());
    // The first byte of INQUIRY data carries the peripheral device type, and 5 is a CD-ROM. The
    // vendor name starts at byte 8 of the same data.
    EXPECT_EQ(r.output[sizeof(rec)], 5);
    EXPECT_EQ(memcmp(r.output.data() + sizeof(rec) + 8, "KTest", 5), 0);
    host.Close(volume);
    // Checked after the volume is closed: neither the reads, the refused ones included, nor the
    // pass-through may leave a memory descriptor list behind.
    EXPECT_EQ(host.OutstandingMdls(), 0u);
}

TEST_F(PnpTest, RemovedChildGoesAwayWithItsLetterAndGetsItBackWhenItReturns) {
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\E:"), "\\Device\\CdRom1");
    ASSERT_EQ(Control(KBUS_IOCTL_REMOVE_CHILD, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Saw("child0:surprise"));
    EXPECT_TRUE(Saw("child0:remove"));
    EXPECT_FALSE(host.DeviceExists("\\Device\\CdRom0"));
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\D:"), "");
    // Two drives were counted and one was removed, so the count must drop to 1 and not merely stop
    // growing.
    EXPECT_EQ(IoGetConfigurationInformation()->CdRomCount, 1u);
    // A new device does not get a letter remembered for another one: D stays child0's.
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\D:"), "");
    // The device number is reused but the letter is not: CdRom0 is free again, while D is kept for
    // child0 and E is in use, so the new drive gets F.
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\F:"), "\\Device\\CdRom0");
    ASSERT_EQ(Control(KBUS_IOCTL_REMOVE_CHILD, 1), STATUS_SUCCESS);
    // Child indexes are not reused: the third child added is index 2 although index 0 was free.
    // Removing it a second time finds no such device.
    ASSERT_EQ(Control(KBUS_IOCTL_REMOVE_CHILD, 2), STATUS_SUCCESS);
    EXPECT_EQ(Control(KBUS_IOCTL_REMOVE_CHILD, 2), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(IoGetConfigurationInformation()->CdRomCount, 0u);

    // The bus restarts with the same children: each gets its own letter back.
    host.Close(bus);
    // Zeroed so that TearDown does not close the handle again if one of the assertions below ends
    // the test early.
    bus = 0;
    ASSERT_EQ(host.RemoveBus("kbus"), STATUS_SUCCESS);
    ResetKbus();
    ASSERT_EQ(host.LoadDriver(KbusDriverEntry, "kbus"), STATUS_SUCCESS);
    ASSERT_EQ(host.Open("\\\\.\\kbus", &bus), STATUS_SUCCESS);
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS); // instance 0000
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS); // instance 0001
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\D:"), "\\Device\\CdRom0");
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\E:"), "\\Device\\CdRom1");
}

TEST_F(PnpTest, KernelCallersFindTheCdRomDeviceItsVolumeAndItsMountPoints) {
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\CdRom0");
    // IoGetDeviceObjectPointer returns a referenced file object, and that reference is what keeps
    // the device pointer usable. The attachment checks therefore come before the dereference.
    PFILE_OBJECT fo;
    PDEVICE_OBJECT cdrom;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &fo, &cdrom), STATUS_SUCCESS);
    EXPECT_EQ(cdrom->DeviceType, (DEVICE_TYPE)FILE_DEVICE_CD_ROM);
    PDEVICE_OBJECT child = cdrom->DeviceObjectExtension->AttachedTo;
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->AttachedDevice, cdrom) << "the class device sits on the bus's child";
    ObDereferenceObject(fo);

    UNICODE_STRING volumeName = RTL_CONSTANT_STRING(u"\\??\\D:");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &volumeName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE h;
    // SYNCHRONIZE is required with FILE_SYNCHRONOUS_IO_NONALERT, since the I/O manager waits on
    // the file object.
    ASSERT_EQ(ZwCreateFile(&h, SYNCHRONIZE | FILE_READ_DATA, &oa, &iosb, nullptr, 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                           FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_SUCCESS);
    PFILE_OBJECT volume;
    // This takes a reference of its own beside the handle, so both must be released: the object
    // with ObDereferenceObject and the handle with ZwClose.
    ASSERT_EQ(
        ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, (PVOID*)&volume, nullptr),
        STATUS_SUCCESS);
    // Opening the letter must lead to the class device, not to the bus's child beneath it.
    EXPECT_EQ(volume->DeviceObject, cdrom);
    ObDereferenceObject(volume);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    UNICODE_STRING noVolume = RTL_CONSTANT_STRING(u"\\??\\Q:");
    InitializeObjectAttributes(&oa, &noVolume, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwCreateFile(&h, SYNCHRONIZE | FILE_READ_DATA, &oa, &iosb, nullptr, 0,
                           FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // The mount point manager asked as a driver asks it: one buffer for input and output.
    UNICODE_STRING mgrName = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    PFILE_OBJECT mgrFile;
    PDEVICE_OBJECT mgr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&mgrName, FILE_READ_ATTRIBUTES, &mgrFile, &mgr),
              STATUS_SUCCESS);
    std::vector<uint8_t> buffer = MountPointInput(u"", u"\\Device\\CdRom0");
    // Taken before the resize, because the buffer then grows to 2048 bytes for the answer. The
    // manager must be told the length of the request, not of the whole buffer.
    ULONG inputLength = (ULONG)buffer.size();
    buffer.resize(2048);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_MOUNTMGR_QUERY_POINTS, mgr, buffer.data(),
                                             inputLength, buffer.data(), 2048, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    // The event is waited for only when the request is pending. The status block is read
    // afterwards, when the request has completed either way.
    if (IoCallDriver(mgr, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
    // Information is the number of bytes written, so this cuts the buffer down to the answer
    // before it is parsed.
    buffer.resize(iosb.Information);
    std::vector<std::u16string> links = LinksIn(buffer);
    ASSERT_FALSE(links.empty());
    EXPECT_EQ(links[0], u"\\DosDevices\\D:");
    // 14 characters of 2 bytes each: the length reported by the manager must not count a
    // terminator.
    EXPECT_EQ(links[0].size() * 2, 28u);
    ObDereferenceObject(mgrFile);
}

TEST_F(PnpTest, OtherChildrenStartWithoutTheClassDriver) {
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildOther), STATUS_SUCCESS);
    EXPECT_TRUE(Saw("child0:start"));
    // The child starts, but nothing claims it, and so no CD-ROM device name appears.
    EXPECT_FALSE(Saw("child0:claim"));
    EXPECT_FALSE(host.DeviceExists("\\Device\\CdRom0"));
}

TEST_F(PnpTest, MountPointManagerQueriesDeletesAndCreatesLetters) {
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    RequestResult r =
        MountMgr(IOCTL_MOUNTMGR_QUERY_POINTS, MountPointInput(u"", u"\\Device\\CdRom0"), 2048);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    std::vector<std::u16string> links = LinksIn(r.output);
    // One drive has two links: its letter first and then its volume name. Of the volume name just
    // the prefix is compared; rfind with position 0 finds a match only at the very start.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0], u"\\DosDevices\\D:");
    EXPECT_EQ(links[1].rfind(u"\\??\\Volume{", 0), 0u);

    // 16 bytes hold the 8-byte head but not the records. The manager then returns the head alone
    // with an overflow status, and its first ULONG tells the caller how large a buffer to bring.
    r = MountMgr(IOCTL_MOUNTMGR_QUERY_POINTS, MountPointInput(u"", u"\\Device\\CdRom0"), 16);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(r.output.size(), 8u);
    ULONG needed;
    memcpy(&needed, r.output.data(), 4);
    EXPECT_GT(needed, 16u);

    r = MountMgr(IOCTL_MOUNTMGR_DELETE_POINTS, MountPointInput(u"\\DosDevices\\D:", u""), 512);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The answer to a delete lists the points that were deleted: the letter alone, not the volume
    // name.
    EXPECT_EQ(LinksIn(r.output), std::vector<std::u16string>{u"\\DosDevices\\D:"});
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\D:"), "");

    // Allowed because the delete above left the volume without a letter. With F in place, the
    // request for G is refused.
    EXPECT_EQ(MountMgr(IOCTL_MOUNTMGR_CREATE_POINT,
                       CreatePointInput(u"\\DosDevices\\F:", u"\\Device\\CdRom0"), 0)
                  .status,
              STATUS_SUCCESS);
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\F:"), "\\Device\\CdRom0");
    EXPECT_EQ(MountMgr(IOCTL_MOUNTMGR_CREATE_POINT,
                       CreatePointInput(u"\\DosDevices\\G:", u"\\Device\\CdRom0"), 0)
                  .status,
              STATUS_INVALID_PARAMETER)
        << "one letter per volume";
    EXPECT_EQ(MountMgr(IOCTL_MOUNTMGR_CREATE_POINT,
                       CreatePointInput(u"\\DosDevices\\G:", u"\\Device\\CdRom9"), 0)
                  .status,
              STATUS_OBJECT_NAME_NOT_FOUND);

    // Records whose names lie outside the input are refused and change nothing.
    std::vector<uint8_t> bad = MountPointInput(u"\\DosDevices\\F:", u"");
    MOUNTMGR_MOUNT_POINT mp;
    memcpy(&mp, bad.data(), sizeof(mp));
    // Chosen so that offset plus length wraps: 0xFFFFFFF0 + 28 is 12 in 32 bits, which a plain sum
    // would take for a place inside the buffer.
    mp.SymbolicLinkNameOffset = 0xFFFFFFF0;
    memcpy(bad.data(), &mp, sizeof(mp));
    EXPECT_EQ(MountMgr(IOCTL_MOUNTMGR_DELETE_POINTS, bad, 512).status, STATUS_INVALID_PARAMETER);
    // Ten bytes are too few for even one record, so the request must be refused before its fields
    // are used.
    EXPECT_EQ(MountMgr(IOCTL_MOUNTMGR_QUERY_POINTS, std::vector<uint8_t>(10), 512).status,
              STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> badCreate = CreatePointInput(u"\\DosDevices\\H:", u"\\Device\\CdRom0");
    // Byte 6 is the low byte of the fourth 16-bit field, so the length goes from 28 to 255. The
    // device name starts at byte 36 of a 64-byte buffer and would end at byte 291.
    badCreate[6] = 0xFF; // device name length past the end
    EXPECT_EQ(MountMgr(IOCTL_MOUNTMGR_CREATE_POINT, badCreate, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\F:"), "\\Device\\CdRom0");

    // The volume returns with F.
    ASSERT_EQ(Control(KBUS_IOCTL_REMOVE_CHILD, 0), STATUS_SUCCESS);
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\F:"), "");
    host.Close(bus);
    bus = 0;
    ASSERT_EQ(host.RemoveBus("kbus"), STATUS_SUCCESS);
    ASSERT_EQ(host.LoadDriver(KbusDriverEntry, "kbus"), STATUS_SUCCESS);
    ASSERT_EQ(host.Open("\\\\.\\kbus", &bus), STATUS_SUCCESS);
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    // The letter set through the manager is the one remembered, not the D the drive was first
    // given.
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\F:"), "\\Device\\CdRom0");
}

TEST_F(PnpTest, LetterTakenAwayStaysAwayAcrossARestart) {
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    ASSERT_EQ(MountMgr(IOCTL_MOUNTMGR_DELETE_POINTS, MountPointInput(u"\\DosDevices\\D:", u""), 512)
                  .status,
              STATUS_SUCCESS);
    host.Close(bus);
    bus = 0;
    // Unlike the tests that only remove the bus, this one stops and starts the whole kernel layer,
    // so the deletion has to outlast it.
    host.Stop();
    StartKernel();
    ResetKbus();
    ASSERT_EQ(host.LoadDriver(KbusDriverEntry, "kbus"), STATUS_SUCCESS);
    ASSERT_EQ(host.Open("\\\\.\\kbus", &bus), STATUS_SUCCESS);
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    // Shows that the drive did arrive, so the lack of a letter below is not simply the lack of a
    // device.
    EXPECT_TRUE(host.DeviceExists("\\Device\\CdRom0"));
    // The whole range is tried because the drive must not be given some other letter in place of
    // D.
    for (char c = 'D'; c <= 'Z'; c++)
        EXPECT_EQ(host.QuerySymbolicLink(std::string("\\DosDevices\\") + c + ":"), "") << c;
}

TEST_F(PnpTest, RemovingTheBusRemovesChildrenFirstAndLeavesNoPool) {
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildOther), STATUS_SUCCESS);
    // Child 1 goes on its own, while child 0 is left for the bus removal, so both ways of freeing
    // a child count towards the pool check at the end.
    ASSERT_EQ(Control(KBUS_IOCTL_REMOVE_CHILD, 1), STATUS_SUCCESS);
    // Shows that the tag is in use while the driver is loaded; without this, the zero expected
    // after the removal would prove nothing.
    EXPECT_GT(host.PoolInUse("tvxb").blocks, 0u);
    host.Close(bus);
    bus = 0;
    ASSERT_EQ(host.RemoveBus("kbus"), STATUS_SUCCESS);
    const auto& e = Kbus().events;
    auto child = std::find(e.begin(), e.end(), "child0:remove");
    auto busRemove = std::find(e.begin(), e.end(), "bus:remove");
    ASSERT_NE(child, e.end());
    ASSERT_NE(busRemove, e.end());
    // Both iterators point into the same event list, so comparing them compares when the events
    // were recorded.
    EXPECT_LT(child, busRemove);
    EXPECT_TRUE(Kbus().unloaded);
    EXPECT_FALSE(host.DeviceExists("\\Device\\KBus"));
    EXPECT_FALSE(host.DeviceExists("\\Device\\CdRom0"));
    EXPECT_EQ(host.QuerySymbolicLink("\\DosDevices\\kbus"), "");
    EXPECT_EQ(host.PoolInUse("tvxb").blocks, 0u);
    EXPECT_EQ(host.PoolInUse("Devi").blocks, 1u) << "only the mount point manager's device is left";
    EXPECT_EQ(host.OutstandingIrps(), 0u);
    EXPECT_EQ(host.RemoveBus("kbus"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpTest, SystemPowerRequestsReachTheBus) {
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    EXPECT_EQ(host.SystemSleep(), STATUS_SUCCESS);
    // The record keeps just the latest power state, so it is checked after each request, before
    // the next one overwrites it.
    EXPECT_EQ(Kbus().lastSystemPower, (ULONG)PowerSystemSleeping3);
    EXPECT_EQ(host.SystemResume(), STATUS_SUCCESS);
    EXPECT_EQ(Kbus().lastSystemPower, (ULONG)PowerSystemWorking);
    EXPECT_EQ(host.SystemShutdown(), STATUS_SUCCESS);
    EXPECT_EQ(Kbus().lastSystemPower, (ULONG)PowerSystemShutdown);
}

TEST_F(PnpTest, StopWithTheDriverLoadedIsAShutdownAndTheLayerStartsAgain) {
    ASSERT_EQ(Control(KBUS_IOCTL_ADD_CHILD, kChildCdRom), STATUS_SUCCESS);
    host.Close(bus);
    bus = 0;
    // The driver is still loaded and has a child here. Stop itself has to send the shutdown
    // request and unload the driver, and the driver's record stays readable afterwards.
    host.Stop();
    EXPECT_EQ(Kbus().lastSystemPower, (ULONG)PowerSystemShutdown);
    EXPECT_TRUE(Kbus().unloaded);
    StartKernel();
    // Counted before the driver is loaded again, so blocks left over from the first run would show
    // here.
    EXPECT_EQ(host.PoolInUse("tvxb").blocks, 0u);
    ResetKbus();
    ASSERT_EQ(host.LoadDriver(KbusDriverEntry, "kbus"), STATUS_SUCCESS);
    ASSERT_EQ(host.Open("\\\\.\\kbus", &bus), STATUS_SUCCESS);
}

} // namespace
