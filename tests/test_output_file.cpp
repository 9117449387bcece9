#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/output_file.h"
#include "tests/test_support.h"

TEST(OutputFile, WritesLineBreaksAsCrLfAndAppends) {
  ScopedTempDir dir;
  {
    OutputFile file;
    ASSERT_EQ(file.Open("out.csv"), 0);
    file.Write("a;b\n");
    file.Print("%d;%s\n", 7, "x");
  }
  OutputFile again;
  ASSERT_EQ(again.Open("out.csv"), 0);
  again.Write("next\n\n");
  again.Close();
  EXPECT_EQ(ReadFile("out.csv"), "a;b\r\n7;x\r\nnext\r\n\r\n");
}

TEST(OutputFile, SecondOpenIsDeniedWhileTheFirstHoldsTheFile) {
  ScopedTempDir dir;
  OutputFile first;
  ASSERT_EQ(first.Open("held.csv"), 0);
  OutputFile second;
  const int err = second.Open("held.csv");
  EXPECT_EQ(err, EACCES);
  EXPECT_STREQ(std::strerror(err), "Permission denied");
  EXPECT_FALSE(second.IsOpen());

  // Readers are not shut out.
  const int reader = ::open("held.csv", O_RDONLY);
  EXPECT_GE(reader, 0);
  if (reader >= 0) ::close(reader);

  first.Close();
  EXPECT_EQ(second.Open("held.csv"), 0);
}

TEST(OutputFile, BuffersUntilFlushAndKeepsLongText) {
  ScopedTempDir dir;
  OutputFile file;
  ASSERT_EQ(file.Open("buf.csv"), 0);
  file.Write("row\n");
  EXPECT_EQ(ReadFile("buf.csv"), "");
  file.Flush();
  EXPECT_EQ(ReadFile("buf.csv"), "row\r\n");

  // Longer than the buffer and than Print's local text: nothing is lost.
  const std::string longText(10000, 'x');
  file.Print("%s\n", longText.c_str());
  file.Close();
  EXPECT_EQ(ReadFile("buf.csv"), "row\r\n" + longText + "\r\n");
}

TEST(OutputFile, OpenFailureReportsTheErrno) {
  ScopedTempDir dir;
  OutputFile file;
  EXPECT_EQ(file.Open("no-such-dir/x.csv"), ENOENT);
  EXPECT_FALSE(file.IsOpen());
  file.Write("ignored\n");  // a closed file takes writes without harm
  file.Close();
}

TEST(OutputFile, MovedFileKeepsItsContentAndLock) {
  ScopedTempDir dir;
  OutputFile moved;
  {
    OutputFile file;
    ASSERT_EQ(file.Open("m.csv"), 0);
    file.Write("one\n");
    moved = std::move(file);
  }
  OutputFile other;
  EXPECT_EQ(other.Open("m.csv"), EACCES);
  moved.Write("two\n");
  moved.Close();
  EXPECT_EQ(ReadFile("m.csv"), "one\r\ntwo\r\n");
}
