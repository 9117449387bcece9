// What output files do on every OS; tests/unit/test_output_file_linux.cpp and
// tests/windows/test_output_file_windows.cpp have
// the rest.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/output_file.h"
#include "tests/support/test_support.h"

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
  EXPECT_TRUE(std::ifstream("held.csv").is_open());

  first.Close();
  EXPECT_EQ(second.Open("held.csv"), 0);
}

// The reason a person is given: who holds the file while it is held, the
// system's text for anything else.
TEST(OutputFile, OpenFailureReasonNamesTheHolder) {
  ScopedTempDir dir;
  std::ofstream("free.csv") << "x\n";
  OutputFile held;
  ASSERT_EQ(held.Open("held.csv"), 0);
  OutputFile second;
  ASSERT_EQ(second.Open("held.csv"), EACCES);
  const struct {
    const char* path;
    int err;
    std::string reason;
  } cases[] = {
      {"held.csv", EACCES, HeldByThisProgramText("test_output_file")},
      // Held by none: an EACCES of a permission.
      {"free.csv", EACCES, std::strerror(EACCES)},
      {"no-such-dir/x.csv", ENOENT, std::strerror(ENOENT)},
      {"held.csv", ENOSPC, std::strerror(ENOSPC)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OutputFile::OpenFailureReason(c.path, c.err), c.reason);
  }
  // A moved file still says who holds it; a closed one no longer does.
  OutputFile moved = std::move(held);
  EXPECT_EQ(OutputFile::OpenFailureReason("held.csv", EACCES),
            HeldByThisProgramText("test_output_file"));
  moved.Close();
  EXPECT_EQ(OutputFile::OpenFailureReason("held.csv", EACCES), std::strerror(EACCES));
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

// Bytes on disk: after every write the file holds whole lines only, and in
// the end all of them, whatever the lengths (up to beyond the buffer).
TEST(OutputFile, ALineReachesTheFileWholeOrNotAtAll) {
  const struct {
    const char* label;
    size_t length;  // of each line, without its line break
  } cases[] = {
      {"short lines", 37},
      {"lines that fill the buffer exactly", 4094},
      {"a line one byte over the buffer", 4095},
      {"lines longer than the buffer", 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir dir;
    OutputFile file;
    ASSERT_EQ(file.Open("lines.csv"), 0);
    std::string expected;
    for (int i = 0; i < 12; ++i) {
      const std::string line(c.length, static_cast<char>('a' + i));
      file.Write(line + "\n");
      expected += line + "\r\n";
      const std::string onDisk = ReadFile("lines.csv");
      ASSERT_EQ(onDisk.size() % (c.length + 2), 0u) << "after line " << i;
      ASSERT_EQ(onDisk, expected.substr(0, onDisk.size())) << "after line " << i;
    }
    file.Close();
    EXPECT_EQ(ReadFile("lines.csv"), expected);
  }
}

TEST(OutputFile, ALineWrittenInPiecesIsKeptUntilItEnds) {
  ScopedTempDir dir;
  OutputFile file;
  ASSERT_EQ(file.Open("pieces.csv"), 0);
  file.Write("head\n");
  const std::string piece(1000, 'p');
  for (int i = 0; i < 6; ++i) file.Write(piece);  // beyond the buffer, no line break yet
  EXPECT_EQ(ReadFile("pieces.csv"), "head\r\n");
  file.Flush();  // an unended line stays
  EXPECT_EQ(ReadFile("pieces.csv"), "head\r\n");
  file.Write(";end\nnext");
  file.Flush();
  const std::string longLine = "head\r\n" + std::string(6000, 'p') + ";end\r\n";
  EXPECT_EQ(ReadFile("pieces.csv"), longLine);
  file.Close();  // the close writes what is left, ended or not
  EXPECT_EQ(ReadFile("pieces.csv"), longLine + "next");
}

// What a writer's next line follows: earlier runs' lines, then its own once
// they reached the file.
TEST(OutputFile, CountsTheLinesOnDisk) {
  ScopedTempDir dir;
  {
    OutputFile file;
    ASSERT_EQ(file.Open("lines.csv"), 0);
    EXPECT_EQ(file.LinesOnDisk(), 0);
    file.Write("one\ntwo\n");
    EXPECT_EQ(file.LinesOnDisk(), 0);  // still held
    file.Flush();
    EXPECT_EQ(file.LinesOnDisk(), 2);
  }
  OutputFile again;
  ASSERT_EQ(again.Open("lines.csv"), 0);
  EXPECT_EQ(again.LinesOnDisk(), 2);
  OutputFile closed;
  EXPECT_EQ(closed.LinesOnDisk(), -1);
}
