// The registry settings store: HKCU\Software\Brenmark\<name>\<section>,
// DWORDs, named after the executable.
#include <gtest/gtest.h>

#include <string>

#include "app/win32/registry_profile.h"
#include "app/win32/windows_api.h"
#include "dialog/dialog_controller.h"

namespace {

// A store of a name of its own, removed before and after.
class RegistryProfileTest : public ::testing::Test {
 protected:
  RegistryProfileTest() { Remove(); }
  ~RegistryProfileTest() override { Remove(); }
  void Remove() { RegDeleteTreeA(HKEY_CURRENT_USER, profile.Key().c_str()); }
  void SetRaw(const char* entry, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, (profile.Key() + "\\Main").c_str(), entry, type,
                              data, size),
              ERROR_SUCCESS);
  }

  RegistryProfile profile{"tiklo-profile-test-" + std::to_string(GetCurrentProcessId())};
};

TEST_F(RegistryProfileTest, TheKeyIsUnderTheVendorAndTheApplicationName) {
  EXPECT_EQ(RegistryProfile("Tiklo").Key(), "Software\\Brenmark\\Tiklo");
}

TEST_F(RegistryProfileTest, WrittenValuesAreDwordsReadAsSigned32Bit) {
  const int32_t values[] = {0, 1, 60, -5, INT32_MAX, INT32_MIN};
  for (int32_t value : values) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(profile.WriteProfileInt(kSettingsSection, kPeriodEntry, value));
    EXPECT_EQ(profile.GetProfileInt(kSettingsSection, kPeriodEntry, 42), value);
    DWORD raw = 0;
    DWORD size = sizeof raw;
    DWORD type = 0;
    ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, (profile.Key() + "\\Main").c_str(), kPeriodEntry,
                           RRF_RT_ANY, &type, &raw, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(raw, static_cast<DWORD>(value));
  }
}

TEST_F(RegistryProfileTest, WhatIsMissingOrNoDwordGivesTheDefault) {
  EXPECT_EQ(profile.GetProfileInt(kSettingsSection, kThresholdEntry, 10), 10);
  SetRaw(kThresholdEntry, REG_SZ, "15", 3);
  EXPECT_EQ(profile.GetProfileInt(kSettingsSection, kThresholdEntry, 10), 10);
  const uint64_t wide = 15;
  SetRaw(kCheckEntry, REG_QWORD, &wide, sizeof wide);
  EXPECT_EQ(profile.GetProfileInt(kSettingsSection, kCheckEntry, 0), 0);
}

TEST(ApplicationName, IsTheFileNameWithoutItsExtension) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\Program Files\\Tiklo\\Tiklo.exe", "Tiklo"},
      {"Z:\\tmp\\Tiklo copy.exe", "Tiklo copy"},
      {"C:\\a.b\\Tiklo.v2.exe", "Tiklo.v2"},
      {"C:\\x\\NoExtension", "NoExtension"},
      {"Tiklo.exe", "Tiklo"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplicationNameFromPath(c.path), c.name) << c.path;
}

}  // namespace
