// The six control requests sent to "\\.\tvxbus" as the manager sends them: drive count,
// list, query, mount by name and by layout, unmount, drive letter, and every refusal.
#include "ControlFixture.h"

#include "disccore/CdSector.h"

namespace control_test {
namespace {

using layout_test::LayoutBuilder;
using layout_test::NameMountRequest;

std::vector<std::uint8_t> TargetIds(const RequestResult& r) {
    std::vector<std::uint8_t> ids;
    for (std::size_t at = 12; at + 52 <= r.output.size(); at += 52)
        ids.push_back(r.output[at + 1]);
    return ids;
}

TEST_F(ControlFixture, DriveCountGoesUpAndDown) {
    EXPECT_TRUE(ListDrives().empty());
    RequestResult empty = Send(IOCTL_TVX_LIST_DRIVES, Bytes{}, 1024);
    EXPECT_EQ(empty.information, 8u); // the manager takes 8 bytes for "no drives"

    EXPECT_EQ(SetDriveCount(4), 4u);
    std::vector<std::uint32_t> four = ListDrives();
    ASSERT_EQ(four.size(), 4u);
    for (std::size_t i = 1; i < four.size(); i++)
        EXPECT_GT(four[i], four[i - 1]);

    // Down to 2: the drives of the two highest slots go, the others keep their ids.
    EXPECT_EQ(SetDriveCount(2), 2u);
    EXPECT_EQ(ListDrives(), std::vector<std::uint32_t>(four.begin(), four.begin() + 2));
    EXPECT_EQ(Query(four[3]).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Query(four[2]).status, STATUS_INVALID_PARAMETER);

    // Up to 3 while the removed drives still exist as devices: a fresh id in the lowest
    // free slot (slot 2, whose drive is being removed).
    EXPECT_EQ(SetDriveCount(3), 3u);
    std::vector<std::uint32_t> three = ListDrives();
    ASSERT_EQ(three.size(), 3u);
    EXPECT_GT(three[2], four[3]); // ids are never reused
    RequestResult inquiry = Send(IOCTL_SCSI_GET_INQUIRY_DATA, Bytes{}, 4096);
    ASSERT_EQ(inquiry.status, STATUS_SUCCESS);
    EXPECT_EQ(TargetIds(inquiry), (std::vector<std::uint8_t>{0, 1, 2}));

    // The same number again changes nothing; 16 is refused; 15 is the most.
    EXPECT_EQ(SetDriveCount(3), 3u);
    EXPECT_EQ(ListDrives(), three);
    RequestResult sixteen = Send(IOCTL_TVX_SET_DRIVE_COUNT, 16u, 4);
    EXPECT_EQ(sixteen.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ListDrives(), three);
    EXPECT_EQ(SetDriveCount(15), 15u);
    EXPECT_EQ(ListDrives().size(), 15u);
    EXPECT_EQ(SetDriveCount(0), 0u);
    EXPECT_TRUE(ListDrives().empty());
}

TEST_F(ControlFixture, QueryOfAnEmptyDrive) {
    SetDriveCount(1);
    std::uint32_t id = ListDrives().at(0);
    RequestResult r = Query(id);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, 16u);
    const std::uint8_t expect[16] = {
        16, 0, 0, 0, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), 0, 0};
    EXPECT_EQ(0, std::memcmp(r.output.data(), expect, 16));
    EXPECT_EQ(Query(id, 15).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Query(id, 16).status, STATUS_SUCCESS);
}

TEST_F(ControlFixture, MountByNameReadThroughPassThroughAndUnmount) {
    SetDriveCount(2);
    std::uint32_t id = ListDrives().at(1);
    std::string iso = MakeIso("disc.iso");
    Bytes image = ReadFile(iso);
    ASSERT_GT(image.size(), 40u * 2048);

    ASSERT_EQ(MountFile(id, iso), STATUS_SUCCESS);
    EXPECT_EQ(MountedName(id), iso);
    RequestResult q = Query(id);
    EXPECT_EQ(q.information, 16 + iso.size() + 1);
    EXPECT_EQ(Query(id, static_cast<ULONG>(16 + iso.size())).status, STATUS_BUFFER_TOO_SMALL);

    // The drive of slot 1 answers through the bus device's pass-through by target id.
    PassThrough p;
    p.cdb = Read10(16, 4);
    p.targetId = 1;
    p.dataLength = 4 * 2048;
    PassThroughResult r = ParsePassThrough(
        p, Send(IOCTL_SCSI_PASS_THROUGH, p.Build(), static_cast<ULONG>(p.Build().size())));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.scsiStatus, 0);
    ASSERT_EQ(r.transfer, 4u * 2048);
    EXPECT_EQ(0, std::memcmp(r.data.data(), image.data() + 16 * 2048, 4 * 2048));

    // Slot 0 is empty: the command fails, the request does not.
    p.targetId = 0;
    r = ParsePassThrough(
        p, Send(IOCTL_SCSI_PASS_THROUGH, p.Build(), static_cast<ULONG>(p.Build().size())));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.scsiStatus, 2);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x02);
    EXPECT_EQ(r.sense[12], 0x3A);

    ASSERT_EQ(Send(IOCTL_TVX_UNMOUNT, id, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(MountedName(id), "");
    EXPECT_EQ(Send(IOCTL_TVX_UNMOUNT, id, 0).status, STATUS_SUCCESS); // already empty
}

TEST_F(ControlFixture, MountOfARawBinImage) {
    SetDriveCount(1);
    std::uint32_t id = ListDrives().at(0);
    Bytes iso = ReadFile(MakeIso("src.iso"));
    // Raw 2352-byte sectors: sync, header, the 2048 bytes, error codes.
    Bytes bin(iso.size() / 2048 * 2352, 0);
    for (std::size_t s = 0; s < iso.size() / 2048; s++) {
        std::uint8_t* sector = &bin[s * 2352];
        std::memcpy(sector + 16, &iso[s * 2048], 2048);
        CdFinishMode1Sector(sector, static_cast<std::uint32_t>(s));
    }
    std::string path = WriteFile("disc.bin", bin);
    ASSERT_EQ(MountFile(id, path), STATUS_SUCCESS);
    EXPECT_EQ(MountedName(id), path);
    PassThrough p;
    p.cdb = Read10(17, 2);
    p.dataLength = 2 * 2048;
    PassThroughResult r = ParsePassThrough(
        p, Send(IOCTL_SCSI_PASS_THROUGH, p.Build(), static_cast<ULONG>(p.Build().size())));
    ASSERT_EQ(r.transfer, 2u * 2048);
    EXPECT_EQ(0, std::memcmp(r.data.data(), iso.data() + 17 * 2048, 2 * 2048));
}

TEST_F(ControlFixture, MountByLayoutReportsTheDescriptorName) {
    SetDriveCount(1);
    std::uint32_t id = ListDrives().at(0);
    Bytes data(30 * 2048);
    for (std::size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<std::uint8_t>(i / 2048 + i * 7);
    LayoutBuilder b;
    b.dataName = WriteFile("disc.img", data);
    b.descriptorName = dir + "/disc.ccd";
    b.SessionHead(1, 1, 2);
    b.Track(1, 1, TVX_TRACK_MODE1, 150, 20, 0, 2048);
    b.Track(1, 2, TVX_TRACK_MODE1, 150 + 25, 5, 20 * 2048, 2048);
    b.LeadOut(1, 150 + 30);
    ASSERT_EQ(MountLayout(id, b), STATUS_SUCCESS);
    EXPECT_EQ(MountedName(id), b.descriptorName);

    PassThrough p;
    p.cdb = Read10(18, 2);
    p.dataLength = 2 * 2048;
    PassThroughResult r = ParsePassThrough(
        p, Send(IOCTL_SCSI_PASS_THROUGH, p.Build(), static_cast<ULONG>(p.Build().size())));
    ASSERT_EQ(r.transfer, 2u * 2048);
    EXPECT_EQ(0, std::memcmp(r.data.data(), data.data() + 18 * 2048, 2 * 2048));

    // LBA 22 lies in the gap between the two tracks: a read error with sense 0B/11/11.
    p.cdb = ReadCd(22, 1);
    r = ParsePassThrough(
        p, Send(IOCTL_SCSI_PASS_THROUGH, p.Build(), static_cast<ULONG>(p.Build().size())));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.scsiStatus, 2);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x0B);
    EXPECT_EQ(r.sense[12], 0x11);
    EXPECT_EQ(r.sense[13], 0x11);
}

TEST_F(ControlFixture, FailedMountLeavesTheDriveEmpty) {
    SetDriveCount(1);
    std::uint32_t id = ListDrives().at(0);
    std::string iso = MakeIso("disc.iso");
    ASSERT_EQ(MountFile(id, iso), STATUS_SUCCESS);
    EXPECT_EQ(MountFile(id, dir + "/missing.iso"), STATUS_OPEN_FAILED);
    EXPECT_EQ(MountedName(id), "");

    ASSERT_EQ(MountFile(id, iso), STATUS_SUCCESS);
    LayoutBuilder bad; // a layout without tracks
    bad.dataName = iso;
    bad.LeadOut(1, 300);
    EXPECT_EQ(MountLayout(id, bad), STATUS_OPEN_FAILED);
    EXPECT_EQ(MountedName(id), "");
}

TEST_F(ControlFixture, NameFormPasswordIsOnlyThereWhenTheRequestIsLonger) {
    SetDriveCount(1);
    std::uint32_t id = ListDrives().at(0);
    std::string iso = MakeIso("disc.iso");
    // Exactly name + 13 bytes: no password; one more byte: the empty password. Both
    // mount a plain image.
    Bytes plain = NameMountRequest(id, iso);
    EXPECT_EQ(plain.size(), iso.size() + 13);
    EXPECT_EQ(Send(IOCTL_TVX_MOUNT, plain, 0).status, STATUS_SUCCESS);
    std::string empty;
    Bytes withEmpty = NameMountRequest(id, iso, &empty);
    EXPECT_EQ(withEmpty.size(), iso.size() + 14);
    EXPECT_EQ(Send(IOCTL_TVX_MOUNT, withEmpty, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(MountedName(id), iso);
}

// Every refusal of the control requests, each sent to a table with two drives, one of
// them holding an image; none of them may change what the manager can see.
struct Refusal {
    const char* what;
    ULONG code;
    NTSTATUS expected;
    ULONG outputLength;
    Bytes (*input)(std::uint32_t id, const std::string& iso);
};

Bytes Word(std::uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

Bytes InfoRecord(std::uint32_t id, std::uint8_t letter) {
    Bytes b(16, 0);
    b[0] = 16;
    std::memcpy(b.data() + 4, &id, 4);
    b[9] = letter;
    return b;
}

constexpr std::uint32_t kUnknownId = 0x7777;

const Refusal kRefusals[] = {
    {"list into a short buffer", IOCTL_TVX_LIST_DRIVES, STATUS_INVALID_PARAMETER, 15,
     [](std::uint32_t, const std::string&) { return Bytes{}; }},
    {"count without input", IOCTL_TVX_SET_DRIVE_COUNT, STATUS_INVALID_PARAMETER, 4,
     [](std::uint32_t, const std::string&) {
         return Bytes{1, 0, 0};
     }},
    {"count without output", IOCTL_TVX_SET_DRIVE_COUNT, STATUS_BUFFER_TOO_SMALL, 3,
     [](std::uint32_t, const std::string&) { return Word(5); }},
    {"count of 16", IOCTL_TVX_SET_DRIVE_COUNT, STATUS_INVALID_PARAMETER, 4,
     [](std::uint32_t, const std::string&) { return Word(16); }},
    {"count of 0xFFFFFFFF", IOCTL_TVX_SET_DRIVE_COUNT, STATUS_INVALID_PARAMETER, 4,
     [](std::uint32_t, const std::string&) { return Word(0xFFFFFFFFu); }},
    {"query with a short id", IOCTL_TVX_QUERY_DRIVE, STATUS_INVALID_PARAMETER, 1024,
     [](std::uint32_t id, const std::string&) { return Bytes{static_cast<std::uint8_t>(id)}; }},
    {"query of an unknown id", IOCTL_TVX_QUERY_DRIVE, STATUS_INVALID_PARAMETER, 1024,
     [](std::uint32_t, const std::string&) { return Word(kUnknownId); }},
    {"mount of 11 bytes", IOCTL_TVX_MOUNT, STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t id, const std::string&) {
         Bytes r = NameMountRequest(id, "");
         r.resize(11);
         return r;
     }},
    {"mount into an unknown drive", IOCTL_TVX_MOUNT, STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t, const std::string& iso) { return NameMountRequest(kUnknownId, iso); }},
    {"mount of a name without NUL", IOCTL_TVX_MOUNT, STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t id, const std::string& iso) {
         Bytes r = NameMountRequest(id, iso);
         r.resize(9 + iso.size());
         return r;
     }},
    {"mount of a password without NUL", IOCTL_TVX_MOUNT, STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t id, const std::string& iso) {
         std::string pw = "secret";
         Bytes r = NameMountRequest(id, iso, &pw);
         r.resize(9 + iso.size() + 1 + pw.size()); // cut before the password's NUL
         return r;
     }},
    {"mount of a layout that runs past the request", IOCTL_TVX_MOUNT, STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t id, const std::string& iso) {
         LayoutBuilder b;
         b.dataName = iso;
         b.Track(1, 1, TVX_TRACK_MODE1, 150, 10, 0, 2048);
         b.LeadOut(1, 160);
         Bytes r = b.MountRequest(id);
         r.resize(r.size() - 4); // the slack and one byte of the layout
         return r;
     }},
    {"mount of a layout whose length does not fit", IOCTL_TVX_MOUNT, STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t id, const std::string&) {
         Bytes r(12, 0);
         std::memcpy(r.data() + 4, &id, 4);
         r[8] = 1;
         return r;
     }},
    {"unmount with a short id", IOCTL_TVX_UNMOUNT, STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t, const std::string&) {
         return Bytes{1, 2, 3};
     }},
    {"unmount of an unknown drive", IOCTL_TVX_UNMOUNT, STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t, const std::string&) { return Word(kUnknownId); }},
    {"letter with a short record", IOCTL_TVX_SET_DRIVE_LETTER, STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t id, const std::string&) {
         Bytes r = InfoRecord(id, 'K');
         r.pop_back();
         return r;
     }},
    {"letter for an unknown drive", IOCTL_TVX_SET_DRIVE_LETTER, STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t, const std::string&) { return InfoRecord(kUnknownId, 'K'); }},
    {"letter for a drive without CD-ROM number", IOCTL_TVX_SET_DRIVE_LETTER,
     STATUS_INVALID_PARAMETER, 0,
     [](std::uint32_t id, const std::string&) { return InfoRecord(id, 'K'); }},
    {"unknown request", 0x800008a4, STATUS_INVALID_DEVICE_REQUEST, 64,
     [](std::uint32_t id, const std::string&) { return Word(id); }},
};

TEST_F(ControlFixture, RefusedRequestsChangeNothing) {
    SetDriveCount(2);
    std::vector<std::uint32_t> ids = ListDrives();
    std::string iso = MakeIso("disc.iso");
    ASSERT_EQ(MountFile(ids[0], iso), STATUS_SUCCESS);
    Bytes before = Snapshot();
    for (const Refusal& r : kRefusals) {
        RequestResult result = Send(r.code, r.input(ids[0], iso), r.outputLength);
        EXPECT_EQ(result.status, r.expected) << r.what;
        EXPECT_EQ(result.information, 0u) << r.what;
        EXPECT_EQ(Snapshot(), before) << r.what;
    }
}

// The letter request with the letter parts in place: upper-casing, 0, digits. The drive's
// CD-ROM number is 0 and its letter lives in the test.
UCHAR g_letter = 0;
int g_letterChanges = 0;

class LetterFixture : public ControlFixture {
protected:
    const TVX_HANDLERS& Handlers() const override {
        static const TVX_HANDLERS handlers = [] {
            TVX_HANDLERS h = tvx_test::TestBusHandlers();
            h.FindCdRomNumber = [](PTVX_DRIVE_EXTENSION) { return (LONG)0; };
            h.QueryDriveLetter = [](PTVX_DRIVE_EXTENSION) { return g_letter; };
            h.ChangeDriveLetter = [](PTVX_DRIVE_EXTENSION, UCHAR l) {
                g_letter = l;
                g_letterChanges++;
                return STATUS_SUCCESS;
            };
            return h;
        }();
        return handlers;
    }
};

TEST_F(LetterFixture, DriveLetterChecksOnceTheDriveHasACdRomNumber) {
    g_letter = 'E';
    g_letterChanges = 0;
    SetDriveCount(1);
    std::uint32_t id = ListDrives().at(0);
    RequestResult q = Query(id);
    EXPECT_EQ(q.output.at(9), 'E');
    EXPECT_EQ(Send(IOCTL_TVX_SET_DRIVE_LETTER, InfoRecord(id, 'e'), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(g_letterChanges, 0); // the same letter: nothing to do
    EXPECT_EQ(Send(IOCTL_TVX_SET_DRIVE_LETTER, InfoRecord(id, 'k'), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(g_letter, 'K');
    EXPECT_EQ(Send(IOCTL_TVX_SET_DRIVE_LETTER, InfoRecord(id, '5'), 0).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(IOCTL_TVX_SET_DRIVE_LETTER, InfoRecord(id, 0), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(g_letter, 0);
    EXPECT_EQ(g_letterChanges, 2);
}

} // namespace
} // namespace control_test

namespace control_test {
namespace {

// The table operations under the requests: slots, ids, and their refusals.
TEST_F(ControlFixture, DriveTableOperations) {
    ASSERT_EQ(CreateDriveInSlot(bus, 100, 7), STATUS_SUCCESS);
    EXPECT_EQ(CreateDriveInSlot(bus, 101, 7), STATUS_INVALID_PARAMETER);  // occupied
    EXPECT_EQ(CreateDriveInSlot(bus, 101, 16), STATUS_INVALID_PARAMETER); // no such slot
    EXPECT_EQ(CreateDrive(bus, 100), STATUS_INVALID_PARAMETER);           // id taken
    ASSERT_EQ(CreateDrive(bus, 101), STATUS_SUCCESS);
    PTVX_DRIVE_EXTENSION d = FindDrive(bus, 101);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->TargetId, 0); // the lowest free slot
    EXPECT_EQ(FindDrive(bus, 100)->TargetId, 7);
    EXPECT_EQ(ListDrives(), (std::vector<std::uint32_t>{100, 101})); // creation order

    // Fill the remaining 14 slots; a 17th drive finds none and leaves nothing behind.
    for (std::uint32_t id = 200; id < 214; id++)
        ASSERT_EQ(CreateDrive(bus, id), STATUS_SUCCESS) << id;
    std::uint64_t pool = host.PoolInUse("tvxb").blocks;
    EXPECT_EQ(CreateDrive(bus, 300), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(host.PoolInUse("tvxb").blocks, pool);
    EXPECT_EQ(FindDrive(bus, 300), nullptr);
    EXPECT_EQ(CountPresentDrives(bus), 16u);

    // Removal clears the present flag; the id is no longer found; unknown ids fail.
    EXPECT_EQ(RemoveDrive(bus, 100), STATUS_SUCCESS);
    EXPECT_EQ(FindDrive(bus, 100), nullptr);
    EXPECT_EQ(RemoveDrive(bus, 999), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Query(100).status, STATUS_INVALID_PARAMETER);
    // Slot 7 is free again while the removed drive still exists.
    ASSERT_EQ(CreateDrive(bus, 301), STATUS_SUCCESS);
    EXPECT_EQ(FindDrive(bus, 301)->TargetId, 7);
}

} // namespace
} // namespace control_test
