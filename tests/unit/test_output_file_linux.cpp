// Output files on Linux: symbolic links, and failed writes (a full disk, and
// a file size limit).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/output_file.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_support.h"

TEST(OutputFile, ASymbolicLinkIsNeverFollowed) {
  const struct {
    const char* label;
    bool targetExists;
  } cases[] = {{"link to a file", true}, {"dangling link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir dir;
    if (c.targetExists) {
      OutputFile target;
      ASSERT_EQ(target.Open("target.csv"), 0);
      target.Write("kept\n");
    }
    ASSERT_EQ(::symlink("target.csv", "link.csv"), 0);
    OutputFile file;
    EXPECT_EQ(file.Open("link.csv"), ELOOP);
    EXPECT_FALSE(file.IsOpen());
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
    previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous;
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
      for (int i = 0; i < c.lines; ++i) file.Write(std::string(98, 'x') + "\n");
      if (c.flush) flushed = file.Flush();
      file.Write("last\n");
      closed = file.Close();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't write file 'full.csv': File too large\n");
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
  // The names, each once in the order they failed, the good file's not.
  std::vector<std::string> failed = FailedOutputFiles();
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(failed.end() - 2, failed.end()),
            (std::vector<std::string>{"f1.csv", "f2.csv"}));
  EXPECT_EQ(std::count(failed.begin(), failed.end(), "f0.csv"), 0);
}

// Bytes on disk after a write that got only part of its bytes out: the file
// ends with the last whole line, and nothing is written to it any more.
TEST(OutputFile, AShortWriteIsCutBackToTheLastWholeLine) {
  const std::string old = std::string(4000, 'o') + "\r\n";  // an earlier run's row
  const struct {
    const char* label;
    bool fullDisk;  // else a file size limit of one page
    const char* reason;
  } cases[] = {
      {"full disk", true, "No space left on device"},
      {"file size limit", false, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir dir;
    ASSERT_EQ(::mkdir("disk", 0755), 0);
    SmallDisk disk("disk");
    if (c.fullDisk && !disk.Mounted()) {
      std::printf("no tmpfs may be mounted here: the full disk is left out\n");
      continue;
    }
    {
      OutputFile seed;
      ASSERT_EQ(seed.Open("disk/rows.csv"), 0);
      seed.Write(std::string(4000, 'o') + "\n");
    }
    if (c.fullDisk) disk.Fill("filler");
    TakeOutputFailureReports();  // those of earlier tests
    testing::internal::CaptureStderr();
    std::string bytes;
    bool flushed = true;
    {
      std::unique_ptr<FileSizeLimit> limit;
      if (!c.fullDisk) limit = std::make_unique<FileSizeLimit>(4096);
      OutputFile file;
      ASSERT_EQ(file.Open("disk/rows.csv"), 0);
      // 30 lines of 30 bytes in one write: 94 of its bytes fit in the page.
      for (int i = 0; i < 30; ++i) file.Write(std::string(28, static_cast<char>('a' + i)) + "\n");
      flushed = file.Flush();
      bytes = ReadFile("disk/rows.csv");
      file.Write("later\n");  // fits in the page, but would follow a gap
      file.Close();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Can't write file 'disk/rows.csv': ") + c.reason + "\n");
    EXPECT_FALSE(flushed);
    const std::string whole = old + std::string(28, 'a') + "\r\n" + std::string(28, 'b') + "\r\n" +
                              std::string(28, 'c') + "\r\n";
    EXPECT_EQ(bytes, whole);
    EXPECT_EQ(ReadFile("disk/rows.csv"), whole);
    std::vector<std::string> reports = TakeOutputFailureReports();
    EXPECT_EQ(reports, std::vector<std::string>{std::string("Can't write file 'disk/rows.csv': ") +
                                                c.reason});
  }
}

// Writes to a deleted file would go nowhere unseen: the flush after the file
// or its folder is gone fails, said once, and the file takes no more.
TEST(OutputFile, AFileDeletedWhileOpenIsAFailedWriteSaidOnce) {
  const struct {
    const char* label;
    const char* name;
    void (*remove)();
  } cases[] = {
      {"the file unlinked", "gone/unlinked.csv",
       [] { ASSERT_EQ(::unlink("gone/unlinked.csv"), 0); }},
      {"its folder removed", "gone/folder.csv", [] { std::filesystem::remove_all("gone"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir dir;
    ASSERT_EQ(::mkdir("gone", 0755), 0);
    const int failuresBefore = OutputFailureCount();
    TakeOutputFailureReports();
    testing::internal::CaptureStderr();
    OutputFile file;
    ASSERT_EQ(file.Open(c.name), 0);
    file.Write("first\n");
    const bool firstFlushed = file.Flush();
    c.remove();
    file.Write("lost\n");
    const bool lostFlushed = file.Flush();
    file.Write("later\n");
    const bool laterFlushed = file.Flush();
    const bool closed = file.Close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Can't write file '") + c.name + "': file deleted\n");
    EXPECT_TRUE(firstFlushed);
    EXPECT_FALSE(lostFlushed);
    EXPECT_FALSE(laterFlushed);
    EXPECT_FALSE(closed);
    EXPECT_EQ(OutputFailureCount(), failuresBefore + 1);
    EXPECT_EQ(
        TakeOutputFailureReports(),
        std::vector<std::string>{std::string("Can't write file '") + c.name + "': file deleted"});
    const std::vector<std::string> failed = FailedOutputFiles();
    EXPECT_EQ(std::count(failed.begin(), failed.end(), c.name), 1);
  }
}

// The close finds a file deleted after the last flush as well.
TEST(OutputFile, TheCloseFindsAFileDeletedSinceTheLastFlush) {
  ScopedTempDir dir;
  testing::internal::CaptureStderr();
  OutputFile file;
  ASSERT_EQ(file.Open("closed-late.csv"), 0);
  file.Write("row\n");
  ASSERT_TRUE(file.Flush());
  ASSERT_EQ(::unlink("closed-late.csv"), 0);
  file.Write("last\n");
  EXPECT_FALSE(file.Close());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't write file 'closed-late.csv': file deleted\n");
}
