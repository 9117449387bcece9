// Output files on Linux: symbolic links, and failed writes (a file size
// limit stands in for a full disk).
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/output_file.h"
#include "tests/test_support.h"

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
}
