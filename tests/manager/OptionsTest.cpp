// The two options in the registry of a real service: absent values read as on, writes
// store a 4-byte REG_DWORD 1 or 0 and create the key, anything but a stored 0 reads as on.
#include "ManagerFixture.h"
#include "Qvcdapi.h"

namespace orvik::manager::test {
namespace {

struct TOption {
    const char* Name;
    HKEY Root;
    const char* Key;
    const char* Value;
    bool (*Get)();
    void (*Set)(bool);
};

const TOption kOptions[] = {
    {"Automount", HKEY_LOCAL_MACHINE, kVcdAutoMountKey, kVcdAutoMountValue, VcdGetAutoMount,
     VcdSetAutoMount},
    {"Autoverify", HKEY_CURRENT_USER, kVcdAutoVerifyKey, kVcdAutoVerifyValue, VcdGetAutoVerify,
     VcdSetAutoVerify},
};

// The stored value: false when it cannot be read; type and size must be a REG_DWORD.
bool Stored(const TOption& option, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(option.Root, option.Key, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    DWORD size = sizeof(*value);
    const LSTATUS status =
        RegQueryValueExA(key, option.Value, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == 4;
}

void Store(const TOption& option, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(option.Root, option.Key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, option.Value, 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                             sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(OptionsTest, AbsentValuesAreOnAndWritesStoreZeroThenOne) {
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    for (const TOption& option : kOptions) {
        SCOPED_TRACE(option.Name);
        DWORD value = 7;
        EXPECT_FALSE(Stored(option, &value));
        EXPECT_TRUE(option.Get());
        option.Set(false);
        ASSERT_TRUE(Stored(option, &value));
        EXPECT_EQ(value, 0u);
        EXPECT_FALSE(option.Get());
        option.Set(true);
        ASSERT_TRUE(Stored(option, &value));
        EXPECT_EQ(value, 1u);
        EXPECT_TRUE(option.Get());
        // Any nonzero value means on.
        Store(option, 2);
        EXPECT_TRUE(option.Get());
    }
}

TEST(OptionsTest, WithoutAServiceOptionsReadOnAndWritesAreDropped) {
    TempDir empty;
    ::setenv("ORVIKDISC_HOME", empty.Path().c_str(), 1);
    orvik::user::DropIdleConnections();
    for (const TOption& option : kOptions) {
        option.Set(false);
        EXPECT_TRUE(option.Get()) << option.Name;
    }
}

} // namespace
} // namespace orvik::manager::test
