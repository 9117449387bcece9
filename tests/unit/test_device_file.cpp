#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "analysis/device_file.h"
#include "tests/support/test_support.h"

namespace {

std::string Repeat(const std::string& text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

}  // namespace

TEST(DeviceFile, KeysReplaceBlanksAndPathCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Stat_Cam A.csv", "Stat_Cam_A.csv"},
      {"Time5ms_Input 2.csv", "Time5ms_Input_2.csv"},
      {"Stat_../../etc/x.csv", "Stat_.._.._etc_x.csv"},
      {"Stat_a\\b<c>d:e\"f|g?h*i.csv", "Stat_a_b_c_d_e_f_g_h_i.csv"},
      {"Stat_tab\there\x7f.csv", "Stat_tab_here_.csv"},
      {"Stat_K\xc3\xa4mera-1_(x).csv", "Stat_K\xc3\xa4mera-1_(x).csv"},
      // Characters of more than one byte stay whole; C1 controls are
      // control characters, one '_' each.
      {"Stat_\xc3\xa9\xc3\xbf \xe2\x82\xac\xf0\x9f\x8e\xa5.csv",
       "Stat_\xc3\xa9\xc3\xbf_\xe2\x82\xac\xf0\x9f\x8e\xa5.csv"},
      {"Stat_a\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0"
       "b.csv",
       "Stat_a___\xc2\xa0"
       "b.csv"},
      // Bytes that are no UTF-8 character: a lone Latin-1 byte, a cut
      // character, an overlong '/', a surrogate.
      {"Stat_K\xe4m\xc3.csv", "Stat_K_m_.csv"},
      {"Stat_\xc0\xaf\xed\xa0\x80.csv", "Stat______.csv"},
      // The cut never splits a character: 117 two-byte characters fill
      // 234 bytes, and the next one would not fit.
      {std::string(600, 'a'), std::string(234, 'a')},
      {Repeat("\xc3\xa9", 300), Repeat("\xc3\xa9", 117)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DeviceFileKey(c.in), c.out);
  }
}

// The longest names a server may give, in characters of the most bytes,
// still give files the system takes, whatever the step-over threshold.
TEST(DeviceFile, TheLongestNamesGiveFilesThatOpen) {
  ScopedTempDir dir;
  for (const char* character : {"\xe6\x97\xa5", "\xf0\x9f\x8e\xa5"}) {
    SCOPED_TRACE(character);
    const std::string name = Repeat(character, 127);
    for (const std::string& fileName : {StatFileName(name), StepOverFileName(INT32_MAX, name)}) {
      OutputFile file;
      EXPECT_TRUE(OpenDeviceFile(file, fileName, name));
    }
  }
}

// Another device of the same name is said once however many files and
// devices it costs; any other failure per file, with its reason as text.
TEST(DeviceFile, FailedOpenIsReportedOnTheDebugOutput) {
  ScopedTempDir dir;
  const int failuresBefore = DeviceFileFailureCount();
  OutputFile first, firstCapture;
  ASSERT_TRUE(OpenDeviceFile(first, "Stat_Cam_A.csv", "Cam A"));
  ASSERT_TRUE(OpenDeviceFile(firstCapture, "Time10ms_Cam_A.csv", "Cam A"));
  std::string expected =
      "Devices share the name 'Cam A' in file names: only the first one's files are written\n";
  int failures = 6;
#ifndef _WIN32
  // Windows has no symbolic link a test can make without privileges.
  ASSERT_EQ(::symlink("elsewhere.csv", "Stat_Linked.csv"), 0);
  expected += "Can't open file 'Stat_Linked.csv' with err=" + std::to_string(ELOOP) + " !!! (" +
              std::strerror(ELOOP) + ")\n";
  ++failures;
#endif
  testing::internal::CaptureStderr();
  for (int device = 0; device < 3; ++device) {
    OutputFile stats, capture;
    EXPECT_FALSE(OpenDeviceFile(stats, "Stat_Cam_A.csv", "Cam A"));
    EXPECT_FALSE(OpenDeviceFile(capture, "Time10ms_Cam_A.csv", "Cam A"));
  }
#ifndef _WIN32
  OutputFile linked;
  EXPECT_FALSE(OpenDeviceFile(linked, "Stat_Linked.csv", "Linked"));
#endif
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(DeviceFileFailureCount(), failuresBefore + failures);
}
