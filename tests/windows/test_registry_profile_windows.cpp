// The registry settings store: HKCU\Software\Brenmark\<name>\<section>,
// DWORDs, named after the executable.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/win32/registry_profile.h"
#include "app/win32/windows_api.h"
#include "dialog/dialog_controller.h"
#include "tests/support/logger_fixture.h"
#include "tests/support/recording_view.h"

namespace {

// A store of a name of its own, removed before and after.
class RegistryProfileTest : public ::testing::Test {
 protected:
  // The profile member is already built when this body runs, so its key is known; clearing first
  // drops what an earlier run with the same process id may have left.
  RegistryProfileTest() { Remove(); }
  ~RegistryProfileTest() override { Remove(); }
  // Deletes the key with everything under it. The result is ignored because the key is often not
  // there, as before a test's first write.
  void Remove() { RegDeleteTreeA(HKEY_CURRENT_USER, profile.Key().c_str()); }
  // Goes past RegistryProfile to the registry itself, so a test can plant any type and size; the
  // key is created when missing. A failed ASSERT leaves only this helper: the test itself runs on.
  // For text, size counts the terminating zero.
  void SetRaw(const char* entry, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, (profile.Key() + "\\Main").c_str(), entry, type,
                              data, size),
              ERROR_SUCCESS);
  }

  // The process id keeps test processes running at the same time out of each other's keys, and all
  // of them away from the settings of a real Tiklo.
  RegistryProfile profile{"tiklo-profile-test-" + std::to_string(GetCurrentProcessId())};
};

// The key is given without its root; callers pass HKEY_CURRENT_USER beside it, as Remove does.
TEST_F(RegistryProfileTest, TheKeyIsUnderTheVendorAndTheApplicationName) {
  EXPECT_EQ(RegistryProfile("Tiklo").Key(), "Software\\Brenmark\\Tiklo");
}

TEST_F(RegistryProfileTest, WrittenValuesAreDwordsReadAsSigned32Bit) {
  // Both ends of the 32-bit range are here, where a conversion through a wider or unsigned type
  // would show.
  const int32_t values[] = {0, 1, 60, -5, INT32_MAX, INT32_MIN};
  for (int32_t value : values) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(profile.WriteProfileInt(kSettingsSection, kPeriodEntry, value));
    // The default, 42, is none of the values written, so a read that fails cannot pass for one
    // that worked.
    EXPECT_EQ(profile.GetProfileInt(kSettingsSection, kPeriodEntry, 42), value);
    DWORD raw = 0;
    DWORD size = sizeof raw;
    DWORD type = 0;
    // RRF_RT_ANY lets a value of any type through, so a wrong type is reported by the type check
    // below and not as a failed read.
    ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, (profile.Key() + "\\Main").c_str(), kPeriodEntry,
                           RRF_RT_ANY, &type, &raw, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    // A negative number is stored as its two's complement: -5 is 0xFFFFFFFB.
    EXPECT_EQ(raw, static_cast<DWORD>(value));
  }
}

// A missing value is the default, unsaid; one that is no DWORD is the
// default too, said once with its type.
TEST_F(RegistryProfileTest, WhatIsMissingOrNoDwordGivesTheDefaultAndTheLatterIsSaidOnce) {
  // Nothing has been written yet, so neither the entry nor its key exists here.
  EXPECT_EQ(profile.GetProfileInt(kSettingsSection, kPeriodEntry, 60), 60);
  EXPECT_TRUE(profile.TakeNotes().empty());
  const std::string longText(200, '3');
  const uint8_t binary[] = {30, 0, 0, 0};
  const uint64_t wide = 30;
  const uint16_t narrow = 30;
  // Short text is quoted in the note, while the 200 characters of the long one are given only as a
  // size, 201 bytes with the terminating zero. The last case has the right type but only 2 of a
  // DWORD's 4 bytes, and counts as no DWORD too.
  const struct {
    const char* label;
    DWORD type;
    const void* data;
    DWORD size;
    std::string said;
  } cases[] = {
      {"text", REG_SZ, "30", 3, "is REG_SZ \"30\", no DWORD"},
      {"long text", REG_SZ, longText.c_str(), 201, "is REG_SZ of 201 bytes, no DWORD"},
      {"binary", REG_BINARY, binary, sizeof binary, "is REG_BINARY of 4 bytes, no DWORD"},
      {"QWORD", REG_QWORD, &wide, sizeof wide, "is REG_QWORD of 8 bytes, no DWORD"},
      {"short DWORD", REG_DWORD, &narrow, sizeof narrow, "is REG_DWORD of 2 bytes, no DWORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetRaw(kPeriodEntry, c.type, c.data, c.size);
    // Read twice before the notes are taken: the second read must give the default again but add
    // no second note. The list must hold this case's note alone, so taking the notes also has to
    // empty them for the next case.
    EXPECT_EQ(profile.GetProfileInt(kSettingsSection, kPeriodEntry, 60), 60);
    EXPECT_EQ(profile.GetProfileInt(kSettingsSection, kPeriodEntry, 60), 60);
    EXPECT_EQ(profile.TakeNotes(),
              std::vector<std::string>{"Setting HKCU\\" + profile.Key() + "\\Main\\PeriodSec " +
                                       c.said + "; 60 is used"});
  }
}

// Through the dialog's decisions: values of the wrong type or out of range
// are said once each, with the value used, and stay in the registry as
// they are.
class RegistryDialogTest : public LoggerTest {
 protected:
  RegistryDialogTest() { Remove(); }
  ~RegistryDialogTest() override { Remove(); }
  void Remove() { RegDeleteTreeA(HKEY_CURRENT_USER, profile.Key().c_str()); }
  void SetRaw(const char* entry, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, (profile.Key() + "\\Main").c_str(), entry, type,
                              data, size),
              ERROR_SUCCESS);
  }
  // Type and bytes of every value under Main.
  std::vector<std::string> Raw() const {
    std::vector<std::string> values;
    HKEY key = nullptr;
    // Without the key there are no values, and the list is empty.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, (profile.Key() + "\\Main").c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return values;
    }
    // The enumeration ends at the first call that fails, normally for want of more values. A name
    // or data too long for its 64 bytes would end it as well, so keep test values short. Both
    // sizes are set anew on each pass because the call overwrites them with the lengths found.
    for (DWORD i = 0;; ++i) {
      char name[64];
      DWORD nameSize = sizeof name;
      BYTE data[64];
      DWORD size = sizeof data;
      DWORD type = 0;
      if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &size) != ERROR_SUCCESS) {
        break;
      }
      // The data is copied by its size, not up to a zero byte: a DWORD of 7 is the bytes 7, 0, 0,
      // 0 after the type number 4.
      values.push_back(std::string(name) + ":" + std::to_string(type) + ":" +
                       std::string(reinterpret_cast<const char*>(data), size));
    }
    RegCloseKey(key);
    return values;
  }

  RegistryProfile profile{"tiklo-dialog-test-" + std::to_string(GetCurrentProcessId())};
  RecordingView view;
};

TEST_F(RegistryDialogTest, OddValuesAreSaidOnceWithTheValueUsedAndNotRewritten) {
  // Read as a signed number, 0xFFFFFFFF is -1, which is how the notes below show it.
  const DWORD zero = 0, seven = 7, all = 0xFFFFFFFF;
  const uint8_t binary[] = {20, 0, 0, 0};
  const std::string key = "Setting HKCU\\" + profile.Key() + "\\Main\\";
  struct RawValue {
    DWORD type;
    const void* data;
    DWORD size;
  };
  // thresholdShown is the position in the list 1, 2, 3, 5, 10, 20, 40: the default of 10 ms is at
  // 4, and 1 ms at 0. A wrong type is noted with the full registry path, a number out of range
  // with section and entry only. Notes come in the order period, threshold, check.
  const struct {
    const char* label;
    RawValue period;
    RawValue threshold;
    uint32_t periodMs;
    int thresholdShown;
    std::vector<std::string> notes;
  } cases[] = {
      {"text and binary",
       {REG_SZ, "30", 3},
       {REG_BINARY, binary, sizeof binary},
       60000,
       4,
       {key + "PeriodSec is REG_SZ \"30\", no DWORD; 60 is used",
        key + "StepMS is REG_BINARY of 4 bytes, no DWORD; 10 is used",
        "Setting Main/CheckStep=7 is not 0 or 1; step checking is on"}},
      {"0 and 0xFFFFFFFF",
       {REG_DWORD, &zero, 4},
       {REG_DWORD, &all, 4},
       1000,
       0,
       {"Setting Main/PeriodSec=0 is not 1, 3, 5, 10, 30 or 60 seconds; 1 is used",
        "Setting Main/StepMS=-1 is not 1, 2, 3, 5, 10, 20 or 40 ms; 1 is used",
        "Setting Main/CheckStep=7 is not 0 or 1; step checking is on"}},
      {"7 and 0xFFFFFFFF",
       {REG_DWORD, &seven, 4},
       {REG_DWORD, &all, 4},
       5000,
       0,
       {"Setting Main/PeriodSec=7 is not 1, 3, 5, 10, 30 or 60 seconds; 5 is used",
        "Setting Main/StepMS=-1 is not 1, 2, 3, 5, 10, 20 or 40 ms; 1 is used",
        "Setting Main/CheckStep=7 is not 0 or 1; step checking is on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Remove();
    SetRaw(kPeriodEntry, c.period.type, c.period.data, c.period.size);
    SetRaw(kThresholdEntry, c.threshold.type, c.threshold.data, c.threshold.size);
    SetRaw(kCheckEntry, REG_DWORD, &seven, sizeof seven);
    // Taken before the controller exists, so anything it writes back shows in the comparison after
    // InitDialog.
    const std::vector<std::string> stored = Raw();
    // A fresh view, or the notes of the case before would be compared as well.
    view = RecordingView();
    logger = std::make_unique<LoggerState>(window, clock, kPatientCalls);
    DialogController controller(view, profile, *logger);
    controller.InitDialog();
    EXPECT_EQ(logger->PeriodMs(), c.periodMs);
    EXPECT_EQ(view.thresholdShown, c.thresholdShown);
    EXPECT_TRUE(view.checked);
    EXPECT_EQ(view.notes, c.notes);
    EXPECT_EQ(Raw(), stored);
    controller.Stop();
    // The logger goes before its files are removed, since Windows does not delete a file that is
    // held open without delete sharing.
    logger.reset();
    std::remove("times.csv");
    std::remove("events.jsonl");
  }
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
