// The tvxbus program itself: options, one instance per state directory, permissions,
// stopping, and the registry kept across a restart.
#include "ServiceFixture.h"
#include "TestImages.h"
#include "user/User.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <vector>

namespace orvik::test {
namespace {

// RunProgram gathers standard output and standard error in one text, so these checks don't depend
// on which stream an answer is written to. Good options exit with 0, a bad value or an unknown
// option with 2.
TEST(TvxbusProgram, OptionsAnswerWithoutStarting) {
    std::string out;
    EXPECT_EQ(RunProgram({TvxbusBinary(), "--help"}, &out), 0);
    EXPECT_NE(out.find("Usage: tvxbus"), std::string::npos);
    EXPECT_EQ(RunProgram({TvxbusBinary(), "--version"}, &out), 0);
    // rfind with start position 0 can match at the very beginning only, so this is a prefix test.
    EXPECT_EQ(out.rfind("tvxbus ", 0), 0u) << out;
    EXPECT_EQ(RunProgram({TvxbusBinary(), "--log-level", "loud"}, &out), 2);
    EXPECT_NE(out.find("--log-level"), std::string::npos);
    EXPECT_EQ(RunProgram({TvxbusBinary(), "--frobnicate"}, &out), 2);
}

// The second instance is started with no arguments. It inherits ORVIKDISC_HOME, which the
// ServiceProcess constructor set, and so aims at the state directory the first one already holds.
// RunProgram waits without a time limit, so the second one has to give up by itself.
TEST(TvxbusProgram, OneInstancePerStateDirectoryAndCleanStop) {
    ServiceProcess service(TvxbusBinary());
    ASSERT_TRUE(service.Start()) << service.LogText();

    struct stat st {};
    ASSERT_EQ(stat(service.StateDir().c_str(), &st), 0);
    // The mask drops the file type bits, which stat() reports in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string socket = service.StateDir() + "/tvxbus.sock";
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string out;
    EXPECT_EQ(RunProgram({TvxbusBinary()}, &out), 3);
    EXPECT_NE(out.find("already serves"), std::string::npos) << out;
    // The first instance is unharmed by the attempt.
    EXPECT_TRUE(orvik::user::QueryServiceVersion(nullptr, 0, nullptr));

    // Stop() returns the program's own exit status, and -1 when a signal ended it or it had to be
    // killed. A 0 therefore means that it left by itself after SIGTERM.
    EXPECT_EQ(service.Stop(), 0) << service.LogText();
    // The socket file has to be gone from the directory, not merely without a listener.
    EXPECT_NE(stat(socket.c_str(), &st), 0);
    // A stopped service is not there for clients, as a system without the driver.
    SetLastError(0);
    EXPECT_EQ(CreateFileA("\\\\.\\tvxbus", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<unsigned>(DRIVE_NO_ROOT_DIR));
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    // The fixture runs the service with --log-level debug, so the text searched here includes its
    // debug messages.
    EXPECT_EQ(service.LogText().find("password"), std::string::npos);
}

TEST(TvxbusProgram, NarrowsAnOpenStateDirectory) {
    ServiceProcess service(TvxbusBinary());
    // ServiceProcess makes only the parent of the state directory. Making the directory here,
    // before Start(), lets the service find one that is already there with wider permissions.
    ASSERT_EQ(mkdir(service.StateDir().c_str(), 0755), 0);
    ASSERT_TRUE(service.Start()) << service.LogText();
    struct stat st {};
    ASSERT_EQ(stat(service.StateDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Reads one REG_DWORD value, opening and closing the key around it. A stored 0 and a failed read
// both return 0, so callers have to look at *result to tell them apart.
DWORD QueryDword(HKEY root, const char* subKey, const char* name, LSTATUS* result) {
    HKEY key = nullptr;
    *result = RegOpenKeyExA(root, subKey, 0, KEY_READ, &key);
    if (*result != ERROR_SUCCESS)
        return 0;
    DWORD value = 0, type = 0, size = sizeof(value);
    *result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // Success is kept for a full REG_DWORD. A value of another type or size becomes an error here,
    // so a half-filled number can't pass for a good one.
    if (*result == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof(value)))
        *result = ERROR_INVALID_PARAMETER;
    RegCloseKey(key);
    return value;
}

// Writes one REG_DWORD value, creating the key if it isn't there. On success *disposition tells
// whether the key was created or merely opened, which the restart test uses to see that a key was
// kept.
LSTATUS SetDword(HKEY root, const char* subKey, const char* name, DWORD value, DWORD* disposition) {
    HKEY key = nullptr;
    LSTATUS result = RegCreateKeyExA(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, disposition);
    if (result != ERROR_SUCCESS)
        return result;
    result = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                            sizeof(value));
    RegCloseKey(key);
    return result;
}

// The same subkey and value name are written under three roots with the different numbers 0, 1 and
// 7. If two roots shared their storage, the later write would replace the earlier one and a read
// below would show the wrong number.
TEST(TvxbusRegistry, RootsAreApartAndValuesSurviveARestart) {
    ServiceProcess service(TvxbusBinary());
    ASSERT_TRUE(service.Start()) << service.LogText();
    DWORD disposition = 0;
    ASSERT_EQ(
        SetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\OrvikDisc", "Disable_AutoVerify", 0, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(
        SetDword(HKEY_CURRENT_USER, "SOFTWARE\\OrvikDisc", "Disable_AutoVerify", 1, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(
        SetDword(HKEY_CLASSES_ROOT, "SOFTWARE\\OrvikDisc", "Disable_AutoVerify", 7, &disposition),
        ERROR_SUCCESS);

    // The ServiceProcess object keeps its state directory from one run to the next, so the new
    // process can answer the reads below only from what the first one left there.
    EXPECT_EQ(service.Stop(), 0);
    ASSERT_TRUE(service.Start()) << service.LogText();

    LSTATUS result = 0;
    // The expected 0 is also what QueryDword returns on failure, so the check of result after it
    // is what proves that the value was found.
    EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\OrvikDisc", "Disable_AutoVerify", &result),
              0u);
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(QueryDword(HKEY_CURRENT_USER, "SOFTWARE\\OrvikDisc", "Disable_AutoVerify", &result),
              1u);
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(QueryDword(HKEY_CLASSES_ROOT, "SOFTWARE\\OrvikDisc", "Disable_AutoVerify", &result),
              7u);
    EXPECT_EQ(result, ERROR_SUCCESS);
    // Writing again after the restart has to report an opened key. Had the key been lost, it would
    // be created anew here.
    ASSERT_EQ(
        SetDword(HKEY_CURRENT_USER, "SOFTWARE\\OrvikDisc", "Disable_AutoVerify", 0, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

    // The driver's service key exists once the driver was loaded.
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\tvxbus", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(TvxbusRegistry, QueryAnswersLikeThePlatform) {
    ServiceProcess service(TvxbusBinary());
    ASSERT_TRUE(service.Start()) << service.LogText();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\OrvikDisc\\Texts", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // sizeof counts the closing NUL, so the stored text is 23 bytes long: 22 characters and the
    // NUL. The size checks below expect this number.
    const char text[] = "C:\\images\\disc one.iso";
    ASSERT_EQ(
        RegSetValueExA(key, "Last", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
        ERROR_SUCCESS);
    // A null name sets the key's unnamed default value. It counts as a value in the enumeration
    // below.
    ASSERT_EQ(
        RegSetValueExA(key, nullptr, 0, REG_BINARY, reinterpret_cast<const BYTE*>("\x01\x02"), 2),
        ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    // Without a data buffer the call succeeds and reports the type and the size needed, so a
    // caller can allocate before it reads.
    EXPECT_EQ(RegQueryValueExA(key, "Last", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, sizeof(text));
    char small[4];
    size = sizeof(small);
    // Four bytes can't hold the 23 stored, so the call fails, yet it still sets size to the full
    // length needed.
    EXPECT_EQ(RegQueryValueExA(key, "Last", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof(text));
    char buffer[64] = {0};
    // size is both input and output. It holds 23 after the call above and has to be set to the
    // buffer's real capacity again.
    size = sizeof(buffer);
    EXPECT_EQ(RegQueryValueExA(key, "Last", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buffer, text);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);

    char name[64];
    DWORD nameLength = sizeof(name);
    std::vector<std::string> names;
    // The loop has no bound of its own: it ends at ERROR_NO_MORE_ITEMS, and the ASSERT leaves the
    // test on any other error, which would otherwise repeat for ever.
    for (DWORD i = 0;; i++) {
        // On input the length is the capacity with room for the NUL, on output the length of the
        // name without it. It has to be reset before each call, or a short name would shrink the
        // room for the next.
        nameLength = sizeof(name);
        LSTATUS r = RegEnumValueA(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        EXPECT_EQ(nameLength, std::strlen(name));
        names.push_back(name);
    }
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(RegDeleteValueA(key, "Last"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "Last", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);

    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\OrvikDisc", 0, KEY_READ, &parent),
              ERROR_SUCCESS);
    nameLength = sizeof(name);
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "Texts");
    // "Texts" needs 6 characters with its NUL, so room for 3 has to be reported as too small and
    // not filled with a cut-off name.
    nameLength = 3;
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    nameLength = sizeof(name);
    EXPECT_EQ(RegEnumKeyExA(parent, 1, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    // The key's own handle is closed before the key is deleted through its parent. The variable is
    // then used again for the open that has to fail.
    RegCloseKey(key);
    EXPECT_EQ(RegDeleteKeyA(parent, "Texts"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(parent, "Texts", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    RegCloseKey(parent);
    // Closing a handle twice has to be noticed. No handle is opened between the two calls, so this
    // value can't have been given out again.
    EXPECT_EQ(RegCloseKey(parent), ERROR_INVALID_HANDLE);
}

TEST(TvxbusRegistry, BadKeyNamesAreRefused) {
    ServiceProcess service(TvxbusBinary());
    ASSERT_TRUE(service.Start()) << service.LogText();
    // Each name breaks one rule: a backslash at the start or the end, an empty part between two
    // backslashes, or a part that is "." or "..".
    const char* const bad[] = {"\\SOFTWARE",      "SOFTWARE\\", "SOFTWARE\\\\X",
                               "SOFTWARE\\..\\X", ".",          "SOFTWARE\\.\\X"};
    for (const char* name : bad) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_BAD_PATHNAME)
            << name;
    }
    HKEY key = nullptr;
    // This root is a made-up number, neither a predefined root nor a handle that an earlier call
    // returned.
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "SOFTWARE", 0, KEY_READ, &key),
              ERROR_INVALID_HANDLE);
    // A single part of 1100 plain letters has nothing wrong with it but its length.
    std::string longName(1100, 'k');
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_BAD_PATHNAME);
}

} // namespace
} // namespace orvik::test

namespace orvik::test {
namespace {

constexpr DWORD kListDrives = 0x80000888;
constexpr DWORD kSetDriveCount = 0x8000088c;
constexpr DWORD kQueryDrive = 0x80000890;
constexpr DWORD kMount = 0x80000894;

// ReadFile on the drive up to, across and past the end of its disc (sector-sized reads at
// sector offsets), each compared with the image file.
void ExpectReadsEndAtTheEndOfTheDisc(char letter, const std::string& iso) {
    std::ifstream file(iso, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    // The cases below count back from the end in multiples of 2048, so their offsets fall on
    // sector boundaries only if the image is made of whole sectors.
    ASSERT_EQ(image.size() % 2048, 0u);
    const uint64_t end = image.size();
    char name[] = {'\\', '\\', '.', '\\', letter, ':', 0};
    HANDLE drive =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(drive, INVALID_HANDLE_VALUE) << GetLastError();
    struct Case {
        uint64_t offset;
        DWORD length;
        DWORD got;
    };
    // Each case gives an offset, the length asked for and the length expected. With an image of
    // 1048576 bytes, the second one starts at 1046528, asks for 65536 bytes and gets the 2048 that
    // are left. The image has to hold at least 65536 bytes, as end is unsigned and the first
    // offset would wrap round below zero.
    const Case cases[] = {
        {end - 65536, 65536, 65536}, // to the end
        {end - 2048, 65536, 2048},   // from the last sector across the end
        {end - 4096, 524288, 4096},  // a large read across the end
        {end, 2048, 0},              // at the end
        {end + 65536, 65536, 0},     // past it
        {1ull << 40, 2048, 0},       // far past it
    };
    std::vector<uint8_t> buffer(524288);
    for (const Case& c : cases) {
        // The 64-bit offset travels in two halves. For 1 << 40 the low half is 0 and the high half
        // 256, so a reader that dropped the high half would return the first sector where 0 bytes
        // are expected.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(c.offset);
        at.OffsetHigh = static_cast<DWORD>(c.offset >> 32);
        // A start value that no case expects shows up a read that succeeds without setting the
        // count.
        DWORD got = 12345;
        // Reading at or past the end counts as success with 0 bytes, not as an error.
        EXPECT_TRUE(ReadFile(drive, buffer.data(), c.length, &got, &at))
            << c.offset << ": error " << GetLastError();
        // This has to be an ASSERT: a larger count would let the comparison below run past the end
        // of the image.
        ASSERT_EQ(got, c.got) << c.offset;
        if (got != 0) {
            EXPECT_EQ(std::memcmp(buffer.data(), image.data() + c.offset, got), 0) << c.offset;
        }
    }
    CloseHandle(drive);
}

// The tvxbus driver itself, reached only through the user-mode layer: drives are made,
// an image is mounted, the drive answers its type and its disc's volume, and reads end at
// the end of the disc.
TEST(TvxbusDriver, DrivesThroughTheUserLayer) {
    // Declared before the service and so destroyed after it: the image file stays in place for as
    // long as the service may read it.
    TempDir temp;
    std::string iso = temp.Path() + "/mounted.iso";
    ASSERT_TRUE(MakeIsoImage(iso, "MOUNTED", false));
    ServiceProcess service(TvxbusBinary());
    ASSERT_TRUE(service.Start()) << service.LogText();
    HANDLE control = CreateFileA("\\\\.\\tvxbus", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE) << GetLastError();

    DWORD count = 1, got = 0;
    // The same variable is input and output, so the check after it looks at the count the driver
    // wrote back.
    ASSERT_TRUE(DeviceIoControl(control, kSetDriveCount, &count, 4, &count, 4, &got, nullptr));
    EXPECT_EQ(count, 1u);
    uint32_t list[256] = {0};
    ASSERT_TRUE(
        DeviceIoControl(control, kListDrives, nullptr, 0, list, sizeof(list), &got, nullptr));
    // Twelve bytes are three 32-bit words. The second is the number of drives and the third the id
    // of the one drive, which the requests below need.
    ASSERT_EQ(got, 12u);
    EXPECT_EQ(list[0], 16u);
    ASSERT_EQ(list[1], 1u);
    uint32_t id = list[2];

    // The request holds its own total size in bytes 0 to 3, the drive id in 4 to 7, a byte left at
    // 0, and the path with its NUL from byte 9. A path of 30 characters gives 43 bytes: the path
    // in 9 to 38, its NUL at 39 and three zero bytes after it.
    std::vector<uint8_t> mount(iso.size() + 13, 0);
    uint32_t size = static_cast<uint32_t>(mount.size());
    std::memcpy(mount.data(), &size, 4);
    std::memcpy(mount.data() + 4, &id, 4);
    std::memcpy(mount.data() + 9, iso.c_str(), iso.size() + 1);
    ASSERT_TRUE(DeviceIoControl(control, kMount, mount.data(), size, nullptr, 0, &got, nullptr))
        << GetLastError();

    uint8_t info[1024] = {0};
    // The first word of the output buffer has to hold the buffer's size before the call, although
    // the drive id is the input.
    uint32_t infoSize = sizeof(info);
    std::memcpy(info, &infoSize, 4);
    ASSERT_TRUE(DeviceIoControl(control, kQueryDrive, &id, 4, info, sizeof(info), &got, nullptr));
    // The answer is a fixed part of 16 bytes, with the drive letter at byte 9, followed by the
    // image path and its NUL.
    EXPECT_EQ(got, 16 + iso.size() + 1);
    EXPECT_STREQ(reinterpret_cast<char*>(info + 16), iso.c_str());
    char letter = static_cast<char>(info[9]);
    // The mount point manager gave the new CD-ROM drive a letter.
    ASSERT_GE(letter, 'A');
    ASSERT_LE(letter, 'Z');
    {
        char root[4] = {letter, ':', '\\', 0};
        EXPECT_EQ(GetDriveTypeA(root), static_cast<unsigned>(DRIVE_CDROM)) << root;
        char label[64], fs[16];
        EXPECT_TRUE(GetVolumeInformationA(root, label, sizeof(label), nullptr, nullptr, nullptr, fs,
                                          sizeof(fs)))
            << GetLastError();
        EXPECT_STREQ(label, "MOUNTED");
        EXPECT_STREQ(fs, "CDFS");
    }
    // A fatal failure inside this function leaves that function only, so the handle is still
    // closed and the service still stopped below.
    ExpectReadsEndAtTheEndOfTheDisc(letter, iso);
    CloseHandle(control);
    EXPECT_EQ(service.Stop(), 0) << service.LogText();

    // Stopping was a shutdown, not a removal of the bus: the drive and its image are back.
    ASSERT_TRUE(service.Start()) << service.LogText();
    control = CreateFileA("\\\\.\\tvxbus", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(
        DeviceIoControl(control, kListDrives, nullptr, 0, list, sizeof(list), &got, nullptr));
    ASSERT_EQ(list[1], 1u);
    // Clearing the buffer keeps the path of the first query from passing for the answer of the
    // restarted service. The size word has to be written again afterwards.
    std::memset(info, 0, sizeof(info));
    std::memcpy(info, &infoSize, 4);
    // The id comes from the new list, so the test doesn't ask that a drive keep its id across a
    // restart.
    ASSERT_TRUE(
        DeviceIoControl(control, kQueryDrive, &list[2], 4, info, sizeof(info), &got, nullptr));
    EXPECT_STREQ(reinterpret_cast<char*>(info + 16), iso.c_str());
    CloseHandle(control);
    EXPECT_EQ(service.Stop(), 0) << service.LogText();
}

} // namespace
} // namespace orvik::test
