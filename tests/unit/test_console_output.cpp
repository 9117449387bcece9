// Text for a standard stream that is no console (a file, as a redirection
// makes it): the UTF-8 bytes through the C stream, with the OS's line ends.
// The console itself is tested end to end (tests/windows/console_windows.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/console_output.h"
#include "tests/support/test_support.h"

namespace {

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

TEST(ConsoleOutput, ARedirectedStreamTakesTheUtf8Bytes) {
  const ScopedTempDir dir;
  const struct {
    const char* text;
    std::string file;
  } cases[] = {
      {"0: 0000000000  14:02:01.457  System Time\n",
       std::string("0: 0000000000  14:02:01.457  System Time") + kLineEnd},
      {"1: 0000000025  14:02:01.440  Kamera S\u00FCd\n",
       std::string("1: 0000000025  14:02:01.440  Kamera S\u00FCd") + kLineEnd},
      {"\n2: \xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9 1\n",
       std::string(kLineEnd) + "2: \xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9 1" + kLineEnd},
      {"no line end", "no line end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Opened as standard output is: text mode.
    std::FILE* out = std::fopen("out.txt", "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ConsoleWriteApiFor(out), ConsoleWriteApi::kBytes);
    EXPECT_TRUE(WriteConsoleText(out, c.text));
    // Flushed by the write: all there before the close.
    EXPECT_EQ(ReadFile("out.txt"), c.file);
    std::fclose(out);
  }
}

// A reader gone shows as a failed write, which ends a run.
TEST(ConsoleOutput, AStreamThatTakesNothingFails) {
  const ScopedTempDir dir;
  std::FILE* in = std::fopen("in.txt", "w+");
  ASSERT_NE(in, nullptr);
  std::fclose(in);
  in = std::fopen("in.txt", "r");
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(WriteConsoleText(in, "row\n"));
  std::fclose(in);
}

}  // namespace
