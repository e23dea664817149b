// Saved mounts: the record of each slot, enciphered in the service's parameters key, and
// the drives and images it brings back when the bus starts again.
#include "BusFixture.h"
#include "LayoutBuilder.h"
#include "bus/SavedMounts.h"
#include "readers/ImageReader.h"

#include "disccore/Des.h"
#include "disccore/TvxControl.h"

#include <cstdio>
#include <cstring>

using orvik::kernel::RegistryValue;

namespace {

// The driver's default key, as a reader of the registry sees it.
const UCHAR kDefaultKey[8] = {0x5A, 0x3C, 0x96, 0x0F, 0xE1, 0x72, 0x4B, 0xD8};

Bytes Decipher(Bytes record, const UCHAR* key) {
    DesSchedule schedule;
    DesSetupKey(key, &schedule);
    if (record.size() >= 4)
        DesDecipher(&schedule, record.data() + 4, (record.size() - 4) / 8);
    return record;
}

Bytes Encode(ULONG kind, const void* payload, ULONG length, const UCHAR* key) {
    Bytes record(SavedMountLength(kind, length));
    EncodeSavedMount(kind, payload, length, key, record.data());
    return record;
}

std::uint32_t Le32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

layout_test::LayoutBuilder IsoLayout(const std::string& iso, const std::string& descriptor) {
    layout_test::LayoutBuilder b;
    b.dataName = iso;
    b.descriptorName = descriptor;
    const std::uint32_t sectors = static_cast<std::uint32_t>(ReadFileBytes(iso).size() / 2048);
    b.SessionHead(1, 1, 1);
    b.Track(1, 1, TVX_TRACK_MODE1, 150, sectors, 0, 2048);
    b.LeadOut(1, 150 + sectors);
    return b;
}

} // namespace

// ---------------------------------------------------------------------------
// The record itself

TEST(SavedMountRecord, LengthsFollowThePayloadRoundedToBlocks) {
    struct Case {
        ULONG kind;
        ULONG payload;
        ULONG length;
    } cases[] = {
        {TvxSavedNone, 0, 4},
        {TvxSavedFile, 1, 12},
        {TvxSavedFile, 3, 12},
        {TvxSavedFile, 4, 20},
        {TvxSavedFile, 11, 20},
        {TvxSavedFile, 12, 28},
        {TvxSavedLayout, 64, 76},
        {TvxSavedLayout, 65, 76},
        {TvxSavedLayout, 68, 76},
        {TvxSavedLayout, 69, 84},
        {TvxSavedFile, TVX_SAVED_MOUNT_MAX_LENGTH, 0},
        {7, 10, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SavedMountLength(c.kind, c.payload), c.length)
            << "kind " << c.kind << " payload " << c.payload;
}

TEST(SavedMountRecord, FileRecordIsEncipheredAfterThePlainKindAndDecodes) {
    const std::string path = "/srv/images/disc one.iso";
    Bytes record = Encode(TvxSavedFile, path.data(), ULONG(path.size()), kDefaultKey);
    ASSERT_EQ(record.size(), 36u); // 24 + 5 -> 32, + 4
    EXPECT_EQ(Le32(record, 0), 1u);
    EXPECT_NE(std::memcmp(record.data() + 4, "sxvt", 4), 0); // enciphered
    Bytes plain = Decipher(record, kDefaultKey);
    EXPECT_EQ(std::memcmp(plain.data() + 4, "sxvt", 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + 8)), path);
    for (std::size_t i = 8 + path.size(); i < plain.size(); i++)
        EXPECT_EQ(plain[i], 0) << i;

    PUCHAR payload = nullptr;
    ASSERT_EQ(DecodeSavedMount(record.data(), ULONG(record.size()), kDefaultKey, &payload),
              ULONG(TvxSavedFile));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload)), path);
}

TEST(SavedMountRecord, DecodingRefusesWhatDoesNotHoldTogether) {
    const std::string path = "/x.iso";
    const UCHAR otherKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    PUCHAR payload = nullptr;

    Bytes wrongKey = Encode(TvxSavedFile, path.data(), ULONG(path.size()), otherKey);
    EXPECT_EQ(DecodeSavedMount(wrongKey.data(), ULONG(wrongKey.size()), kDefaultKey, &payload),
              ULONG(TvxSavedNone));
    EXPECT_EQ(payload, nullptr);

    // A path that runs to the end of the value without its NUL.
    Bytes noNul(16, 'a');
    std::uint32_t kind = 1;
    std::memcpy(noNul.data(), &kind, 4);
    std::memcpy(noNul.data() + 4, "sxvt", 4);
    DesSchedule schedule;
    DesSetupKey(kDefaultKey, &schedule);
    DesEncipher(&schedule, noNul.data() + 4, 1);
    EXPECT_EQ(DecodeSavedMount(noNul.data(), ULONG(noNul.size()), kDefaultKey, &payload),
              ULONG(TvxSavedNone));

    // A layout whose own length reaches past the value.
    Bytes layout(64, 0);
    std::uint32_t own = 500;
    std::memcpy(layout.data(), &own, 4);
    Bytes longLayout = Encode(TvxSavedLayout, layout.data(), 64, kDefaultKey);
    EXPECT_EQ(DecodeSavedMount(longLayout.data(), ULONG(longLayout.size()), kDefaultKey, &payload),
              ULONG(TvxSavedNone));
    own = 64;
    std::memcpy(layout.data(), &own, 4);
    Bytes fine = Encode(TvxSavedLayout, layout.data(), 64, kDefaultKey);
    EXPECT_EQ(DecodeSavedMount(fine.data(), ULONG(fine.size()), kDefaultKey, &payload),
              ULONG(TvxSavedLayout));

    // Short, empty and unknown records.
    Bytes empty(4, 0), shortOne(3, 1), unknown = {9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(DecodeSavedMount(empty.data(), 4, kDefaultKey, &payload), ULONG(TvxSavedNone));
    EXPECT_EQ(DecodeSavedMount(shortOne.data(), 3, kDefaultKey, &payload), ULONG(TvxSavedNone));
    EXPECT_EQ(DecodeSavedMount(unknown.data(), 12, kDefaultKey, &payload), ULONG(TvxSavedNone));
}

// ---------------------------------------------------------------------------
// Through the driver

class SavedMountTest : public BusFixture {
protected:
    Bytes SlotValue(int slot) {
        RegistryValue v;
        EXPECT_TRUE(ValueOf(kParametersKey, std::to_string(slot), &v)) << slot;
        EXPECT_EQ(v.type, ULONG(REG_BINARY));
        return v.data;
    }
    void SetAutoMount(std::uint32_t on) {
        ASSERT_EQ(host_.RegSetValue(kParametersKey, "Disable_AutoMount", REG_DWORD, &on, 4),
                  STATUS_SUCCESS);
    }
    // Three drives with the ISO mounted in slot 2's drive.
    std::string ThreeDrivesWithIsoInSlot2() {
        Boot();
        EXPECT_EQ(SetDriveCount(3), STATUS_SUCCESS);
        std::string iso = MakeIso(dir_, "slot2.iso");
        EXPECT_FALSE(iso.empty());
        PTVX_DRIVE_EXTENSION drive = DriveInSlot(2);
        EXPECT_NE(drive, nullptr);
        if (drive) {
            EXPECT_EQ(MountFile(drive->DriveId, iso), STATUS_SUCCESS);
        }
        return iso;
    }
    std::string ImageInSlot(int slot) {
        PTVX_DRIVE_EXTENSION drive = DriveInSlot(slot);
        EXPECT_NE(drive, nullptr) << slot;
        return drive ? QueryDrive(drive->DriveId).image : std::string("<no drive>");
    }
};

TEST_F(SavedMountTest, MountAndUnmountRewriteTheSlotValue) {
    std::string iso = ThreeDrivesWithIsoInSlot2();
    Bytes record = SlotValue(2);
    ASSERT_EQ(record.size(), ((iso.size() + 5 + 7) & ~std::size_t(7)) + 4);
    EXPECT_EQ(Le32(record, 0), 1u);
    Bytes plain = Decipher(record, kDefaultKey);
    EXPECT_EQ(std::memcmp(plain.data() + 4, "sxvt", 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + 8)), iso);
    EXPECT_EQ(SlotValue(1), Bytes(4, 0));

    ASSERT_EQ(Unmount(DriveInSlot(2)->DriveId), STATUS_SUCCESS);
    EXPECT_EQ(SlotValue(2), Bytes(4, 0));
}

TEST_F(SavedMountTest, RestartBringsTheDrivesBackInTheirSlotsWithTheImage) {
    std::string iso = ThreeDrivesWithIsoInSlot2();
    Restart();
    ASSERT_EQ(ListDrives().size(), 3u);
    for (int slot : {0, 1, 2})
        ASSERT_NE(DriveInSlot(slot), nullptr) << slot;
    EXPECT_EQ(ImageInSlot(2), iso);
    EXPECT_EQ(ImageInSlot(0), "");
    // Restoring writes nothing: the record is as it was.
    Bytes plain = Decipher(SlotValue(2), kDefaultKey);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + 8)), iso);
    // The restored drive answers through its CD-ROM device.
    PTVX_DRIVE_EXTENSION drive = DriveInSlot(2);
    EXPECT_EQ(drive->MediaState, TvxMediaPresent);
}

TEST_F(SavedMountTest, AutomountOffBringsTheDrivesBackEmpty) {
    ThreeDrivesWithIsoInSlot2();
    SetAutoMount(0);
    Restart();
    ASSERT_EQ(ListDrives().size(), 3u);
    EXPECT_EQ(ImageInSlot(2), "");
    EXPECT_EQ(DriveInSlot(2)->MediaState, TvxMediaNone);
    // Switched on again, the record (left as it was) mounts at the next start.
    SetAutoMount(1);
    Restart();
    EXPECT_FALSE(ImageInSlot(2).empty());
}

TEST_F(SavedMountTest, SlotsWithValuesComeBackWithFreshIds) {
    Boot();
    std::string iso = MakeIso(dir_, "five.iso");
    ASSERT_FALSE(iso.empty());
    Bytes record = Encode(TvxSavedFile, iso.data(), ULONG(iso.size()), kDefaultKey);
    ASSERT_EQ(
        host_.RegSetValue(kParametersKey, "5", REG_BINARY, record.data(), ULONG(record.size())),
        STATUS_SUCCESS);
    std::vector<std::uint32_t> before = ListDrives();
    ASSERT_EQ(before.size(), 1u);
    Restart();
    std::vector<std::uint32_t> after = ListDrives();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0], after[1]);
    ASSERT_NE(DriveInSlot(0), nullptr);
    ASSERT_NE(DriveInSlot(5), nullptr);
    EXPECT_EQ(DriveInSlot(1), nullptr);
    EXPECT_EQ(ImageInSlot(5), iso);
}

TEST_F(SavedMountTest, LayoutMountComesBackAsALayout) {
    Boot();
    std::string iso = MakeIso(dir_, "track.iso");
    ASSERT_FALSE(iso.empty());
    std::string cue = Path("track.cue");
    std::uint32_t id = ListDrives().at(0);
    ASSERT_EQ(MountRequest(IsoLayout(iso, cue).MountRequest(id)), STATUS_SUCCESS);
    EXPECT_EQ(QueryDrive(id).image, cue);
    Bytes record = SlotValue(0);
    EXPECT_EQ(Le32(record, 0), 2u);

    Restart();
    PTVX_DRIVE_EXTENSION drive = DriveInSlot(0);
    ASSERT_NE(drive, nullptr);
    ASSERT_NE(drive->Reader, nullptr);
    EXPECT_EQ(drive->Reader->Kind, ULONG(TvxReaderLayout));
    EXPECT_EQ(QueryDrive(drive->DriveId).image, cue);
}

TEST_F(SavedMountTest, BadRecordsAndMissingFilesRestoreEmptyDrives) {
    std::string iso = ThreeDrivesWithIsoInSlot2();
    // Slot 0: a record enciphered under another key; slot 1: a record of a file now gone.
    const UCHAR otherKey[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    Bytes foreign = Encode(TvxSavedFile, iso.data(), ULONG(iso.size()), otherKey);
    ASSERT_EQ(
        host_.RegSetValue(kParametersKey, "0", REG_BINARY, foreign.data(), ULONG(foreign.size())),
        STATUS_SUCCESS);
    const std::string gone = Path("gone.iso");
    Bytes missing = Encode(TvxSavedFile, gone.data(), ULONG(gone.size()), kDefaultKey);
    ASSERT_EQ(
        host_.RegSetValue(kParametersKey, "1", REG_BINARY, missing.data(), ULONG(missing.size())),
        STATUS_SUCCESS);
    // Slot 3: garbage of an odd length.
    Bytes garbage = {1, 0, 0, 0, 0xde, 0xad};
    ASSERT_EQ(
        host_.RegSetValue(kParametersKey, "3", REG_BINARY, garbage.data(), ULONG(garbage.size())),
        STATUS_SUCCESS);
    Restart();
    ASSERT_EQ(ListDrives().size(), 4u);
    EXPECT_EQ(ImageInSlot(0), "");
    EXPECT_EQ(ImageInSlot(1), "");
    EXPECT_EQ(ImageInSlot(3), "");
    EXPECT_EQ(ImageInSlot(2), iso);
}

TEST_F(SavedMountTest, KeySettingEnciphersTheRecordsWhenPresent) {
    Boot();
    const UCHAR key[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    ASSERT_EQ(host_.RegSetValue(kParametersKey, "SavedMountKey", REG_BINARY, key, 8),
              STATUS_SUCCESS);
    std::string iso = MakeIso(dir_, "keyed.iso");
    ASSERT_FALSE(iso.empty());
    std::uint32_t id = ListDrives().at(0);
    ASSERT_EQ(MountFile(id, iso), STATUS_SUCCESS);
    Bytes plain = Decipher(SlotValue(0), key);
    EXPECT_EQ(std::memcmp(plain.data() + 4, "sxvt", 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + 8)), iso);
    Restart();
    EXPECT_EQ(ImageInSlot(0), iso);

    // A value of the wrong size is no key: the default is used.
    const UCHAR shortKey[4] = {1, 2, 3, 4};
    ASSERT_EQ(host_.RegSetValue(kParametersKey, "SavedMountKey", REG_BINARY, shortKey, 4),
              STATUS_SUCCESS);
    ASSERT_EQ(MountFile(DriveInSlot(0)->DriveId, iso), STATUS_SUCCESS);
    plain = Decipher(SlotValue(0), kDefaultKey);
    EXPECT_EQ(std::memcmp(plain.data() + 4, "sxvt", 4), 0);
}

TEST_F(SavedMountTest, ReadingTheKeySettingNeverCreatesTheParametersKey) {
    orvik::kernel::KernelConfig config;
    config.stateDir = state_;
    std::string error;
    ASSERT_EQ(host_.Start(config, &error), STATUS_SUCCESS) << error;
    ASSERT_EQ(host_.LoadDriver(TestBusEntry, "tvxbus"), STATUS_SUCCESS);
    host_.WaitForPnpIdle();
    ASSERT_EQ(host_.RegDeleteValue(kParametersKey, "0"), STATUS_SUCCESS);
    ASSERT_EQ(host_.RegDeleteKey(kParametersKey), STATUS_SUCCESS);
    UCHAR key[8] = {};
    ReadSavedMountKey(key);
    EXPECT_EQ(std::memcmp(key, kDefaultKey, 8), 0);
    EXPECT_FALSE(KeyExists(kParametersKey));
}
