/*
 * Checks OutputFile on real files by comparing what it was given with the bytes found on disk.
 * Text goes into a buffer, with line breaks turned into CR LF, and reaches the file in whole lines
 * until the close writes the rest; reading the file while it is still open shows which part has
 * got there. Other cases cover the lock against a second writer, links, moves and failed writes.
 * The temporary directory is made before the files in it, so those are closed before it goes.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/output_file.h"
#include "tests/test_support.h"

TEST(OutputFile, WritesLineBreaksAsCrLfAndAppends) {
  ScopedTempDir dir;
  {
    // No Close here: the destructor has to write the buffered lines and release the file, or the
    // Open below would fail.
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
    // The first line may still be in the buffer, so text and lock must both move; the old object's
    // destructor, run at the next brace, must not give up either.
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
    // CR LF adds two bytes: 4094 gives 4096 on disk, 4095 gives 4097.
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
      // No remainder means no part of a line; the file may still lack the newest ones, so the next
      // check compares with a prefix.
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
  // The six pieces make 6000 bytes, more than the buffer's 4096; the ended line goes out without a
  // flush, while the pieces stay in memory.
  EXPECT_EQ(ReadFile("pieces.csv"), "head\r\n");
  file.Flush();  // an unended line stays
  EXPECT_EQ(ReadFile("pieces.csv"), "head\r\n");
  // Ends the long line and begins another, so the flush writes up to the break and keeps "next"
  // for the close.
  file.Write(";end\nnext");
  file.Flush();
  const std::string longLine = "head\r\n" + std::string(6000, 'p') + ";end\r\n";
  EXPECT_EQ(ReadFile("pieces.csv"), longLine);
  file.Close();  // the close writes what is left, ended or not
  EXPECT_EQ(ReadFile("pieces.csv"), longLine + "next");
}

TEST(OutputFile, ASymbolicLinkIsNeverFollowed) {
  const struct {
    const char* label;
    bool targetExists;
  } cases[] = {{"link to a file", true}, {"dangling link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir dir;
    if (c.targetExists) {
      // Closed at the end of the block, so its line is on disk and its lock is gone: the refusal
      // below comes from the link.
      OutputFile target;
      ASSERT_EQ(target.Open("target.csv"), 0);
      target.Write("kept\n");
    }
    ASSERT_EQ(::symlink("target.csv", "link.csv"), 0);
    OutputFile file;
    EXPECT_EQ(file.Open("link.csv"), ELOOP);
    EXPECT_FALSE(file.IsOpen());
    // For the dangling link this shows that Open did not create the target through it.
    EXPECT_EQ(FileExists("target.csv"), c.targetExists);
    if (c.targetExists) {
      EXPECT_EQ(ReadFile("target.csv"), "kept\r\n");
    }
  }
}

// Files beyond `bytes` cannot grow while it lives: writes past it fail with
// EFBIG, as on a full disk (the signal that would end the process is ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // The signal is ignored before the limit drops, since SIGXFSZ ends a process by default.
    previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous;
    // Lowering just the soft limit lets the destructor raise it again without privileges.
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousSignal);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous{};
  void (*previousSignal)(int) = SIG_DFL;
};

TEST(OutputFile, AFailedWriteIsReportedOncePerFileAndCounted) {
  const struct {
    const char* label;
    int lines;   // of 100 bytes each, more than 4 KiB drain while written
    bool flush;  // a flush before the close
  } cases[] = {
      {"flush", 20, true},
      {"close", 20, false},
      {"drains while writing, then flush and close", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir dir;
    const int failuresBefore = OutputFailureCount();
    bool flushed = true;
    bool closed = true;
    testing::internal::CaptureStderr();
    {
      // Room for the captured report, not for the lines.
      FileSizeLimit limit(1024);
      OutputFile file;
      ASSERT_EQ(file.Open("full.csv"), 0);
      // 98 characters and CR LF make 100 bytes: 20 lines are 2000, over the limit but within the
      // buffer, so the failure first shows at the flush or close; 200 lines are 20000 and fail
      // while written.
      for (int i = 0; i < c.lines; ++i) file.Write(std::string(98, 'x') + "\n");
      if (c.flush) flushed = file.Flush();
      file.Write("last\n");
      closed = file.Close();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't write file 'full.csv': File too large\n");
    // Without a flush, flushed keeps its true and this passes; with one, Flush must have returned
    // false.
    EXPECT_FALSE(flushed && c.flush);
    EXPECT_FALSE(closed);
    EXPECT_EQ(OutputFailureCount(), failuresBefore + 1);
  }
}

TEST(OutputFile, EachFailingFileCountsOnceAndAGoodFileNotAtAll) {
  ScopedTempDir dir;
  const int failuresBefore = OutputFailureCount();
  testing::internal::CaptureStderr();
  {
    FileSizeLimit limit(512);
    std::vector<OutputFile> files(3);
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_EQ(files[i].Open(("f" + std::to_string(i) + ".csv").c_str()), 0);
      // f0 holds 24 bytes and fits; the others need 1204 against 512. f1 fails at its flush and
      // stays failed at the close without a second report; f2 fails first at its close.
      files[i].Write(std::string(i == 0 ? 10 : 600, 'x') + "\n");
      files[i].Write(std::string(i == 0 ? 10 : 600, 'y') + "\n");
    }
    EXPECT_TRUE(files[0].Flush());
    EXPECT_FALSE(files[1].Flush());
    EXPECT_FALSE(files[2].Close());
    EXPECT_FALSE(files[1].Close());
    EXPECT_TRUE(files[0].Close());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't write file 'f1.csv': File too large\n"
            "Can't write file 'f2.csv': File too large\n");
  EXPECT_EQ(OutputFailureCount(), failuresBefore + 2);
}
