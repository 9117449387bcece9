// Output files through the runtime's shared-mode text streams on Windows.
#include <share.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/output_file.h"
#include "tests/support/logger_fixture.h"
#include "tests/support/test_support.h"

namespace {

// Text mode writes each '\n' as CR LF; nothing else is changed.
TEST(OutputFileWindows, TextModeWritesCrLf) {
  const struct {
    const char* written;
    const char* onDisk;
  } cases[] = {
      {"a;b\n", "a;b\r\n"},           {"\n\n", "\r\n\r\n"}, {"cr\r\n", "cr\r\r\n"},
      {"tab\tend\n", "tab\tend\r\n"}, {"no end", "no end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ScopedTempDir dir;
    OutputFile file;
    ASSERT_EQ(file.Open("t.csv"), 0);
    file.Write(c.written);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadFile("t.csv"), c.onDisk);
  }
}

// Another program's stream holds the file: one that writes denies our open
// whatever it shares; one that only reads does not.
TEST(OutputFileWindows, AnotherStreamWritingTheFileDeniesTheOpen) {
  const struct {
    const char* mode;
    int share;
    int expected;
  } cases[] = {
      {"at", _SH_DENYNO, EACCES},
      {"at", _SH_DENYWR, EACCES},
      {"rt", _SH_DENYNO, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " share " + std::to_string(c.share));
    ScopedTempDir dir;
    std::fclose(std::fopen("held.csv", "w"));
    std::FILE* other = _fsopen("held.csv", c.mode, c.share);
    ASSERT_NE(other, nullptr);
    OutputFile file;
    EXPECT_EQ(file.Open("held.csv"), c.expected);
    EXPECT_EQ(file.IsOpen(), c.expected == 0);
    file.Close();
    std::fclose(other);
  }
}

// Names are UTF-8 and reach the disk as the same characters, not as their
// bytes read in the 8-bit code page ("Stat_Kamera_SÃ¼d.csv").
TEST(OutputFileWindows, NonAsciiNamesKeepTheirCharacters) {
  ScopedTempDir dir;
  OutputFile file;
  ASSERT_EQ(file.Open("Stat_Kamera_S\xC3\xBC"
                      "d_\xE6\x9D\xB1.csv"),
            0);
  file.Write("x\n");
  EXPECT_TRUE(file.Close());
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(L"Stat_*.csv", &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(found.cFileName), L"Stat_Kamera_S\u00FCd_\u6771.csv");
  EXPECT_FALSE(FindNextFileW(search, &found));
  FindClose(search);
  // Not UTF-8: refused rather than opened under a garbled name.
  EXPECT_EQ(file.Open("Stat_S\xFC"
                      "d.csv"),
            EINVAL);
  EXPECT_FALSE(file.IsOpen());
}

// The text the window shows when times.csv is held by a writer that is no
// Tiklo: it leaves no owner record.
TEST_F(LoggerTest, TimesCsvWrittenByAnotherProgramSaysSo) {
  std::FILE* other = _fsopen("times.csv", "at", _SH_DENYNO);
  ASSERT_NE(other, nullptr);
  logger = std::make_unique<LoggerState>(window, clock);
  EXPECT_EQ(logger->StartLogging(), "Can't open output CSV-file : in use by another program");
  EXPECT_FALSE(window.timerRunning);
  logger->StopLogging();
  std::fclose(other);
}

}  // namespace
