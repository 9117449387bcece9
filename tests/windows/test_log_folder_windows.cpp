// Documents\Tiklo as Tiklo.exe started in its installation folder makes and
// enters it, in a folder standing in for Documents: what stands in its way
// is said, and the working folder is left as it was.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/win32/log_folder.h"
#include "tests/support/test_support.h"

namespace {

TEST(LogFolder, DocumentsTikloIsMadeAndEnteredOrWhatHindersItSaid) {
  const ScopedTempDir dir;
  const std::wstring documents = std::filesystem::current_path().wstring();
  const std::wstring tiklo = documents + L"\\Tiklo";
  const struct {
    const char* what;
    void (*prepare)(const std::filesystem::path& tiklo);
    std::wstring parent;
    std::wstring error;  // "": entered; else the text, or its start up to ": "
  } cases[] = {
      {"made at the first start", [](const std::filesystem::path&) {}, documents, L""},
      {"there already",
       [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }, documents,
       L""},
      {"a file of that name", [](const std::filesystem::path& at) { std::ofstream(at) << "x"; },
       documents, L"Can't make the log folder " + tiklo + L": a file has that name"},
      {"Documents missing", [](const std::filesystem::path&) {}, documents + L"\\gone",
       L"Can't make the log folder " + documents + L"\\gone\\Tiklo: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::current_path(documents);
    std::filesystem::remove_all(tiklo);
    c.prepare(tiklo);
    const std::wstring error = EnterFolderIn(c.parent);
    if (c.error.empty()) {
      EXPECT_EQ(error, L"");
      EXPECT_EQ(WorkingFolder(), tiklo);
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
      // A text ending in ": " is followed by the system's reason.
      if (c.error.back() == L' ') {
        EXPECT_GT(error.size(), c.error.size());
      } else {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_EQ(WorkingFolder(), documents);
    }
  }
  std::filesystem::current_path(documents);
}

}  // namespace
