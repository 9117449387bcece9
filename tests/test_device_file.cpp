/*
 * Checks how device file names are cleaned and how a failed open is reported.
 */
#include <gtest/gtest.h>

#include "analysis/device_file.h"
#include "tests/test_support.h"

// Bytes above 0x7f pass unchanged, while 0x7f itself is replaced. The last case checks the limit:
// 600 characters are cut to 511.
TEST(DeviceFile, NamesReplaceBlanksAndPathCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Stat_Cam A.csv", "Stat_Cam_A.csv"},
      {"Time5ms_Input 2.csv", "Time5ms_Input_2.csv"},
      {"Stat_../../etc/x.csv", "Stat_.._.._etc_x.csv"},
      {"Stat_a\\b<c>d:e\"f|g?h*i.csv", "Stat_a_b_c_d_e_f_g_h_i.csv"},
      {"Stat_tab\there\x7f.csv", "Stat_tab_here_.csv"},
      {"Stat_K\xe4mera-1_(x).csv", "Stat_K\xe4mera-1_(x).csv"},
      {std::string(600, 'a'), std::string(511, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeFileName(c.in), c.out);
  }
}

TEST(DeviceFile, FailedOpenIsReportedOnTheDebugOutput) {
  ScopedTempDir dir;
  OutputFile first, second;
  ASSERT_TRUE(OpenDeviceFile(first, "Stat_Cam_A.csv"));
  // Capture starts after the successful open, so the text compared comes from the second one, made
  // while first still holds the file.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(OpenDeviceFile(second, "Stat_Cam_A.csv"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't open file 'Stat_Cam_A.csv' with err=13 !!!\n");
}
