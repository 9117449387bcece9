// Every program the installer ships, and the installer, carries a version
// block with the build's version, read back as Explorer and deployment
// tools read it (GetFileVersionInfo, VerQueryValue).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/windows/windows_process.h"

namespace {

// Reads the version block out of each listed program file and compares it with the build's version
// macros and the expected texts. Each entry is one run of the parameterised test, which loads the
// whole block into a buffer and then queries it, first for the fixed numbers and then for the
// texts. The queries return pointers into that buffer, so it has to outlive them.
struct Shipped {
  const char* path;
  const char* description;
  DWORD fileType;  // VFT_APP, VFT_DLL
};

class VersionBlock : public ::testing::TestWithParam<Shipped> {};

TEST_P(VersionBlock, NamesTheBuildsVersionCompanyAndDescription) {
  const std::string path = WindowsPath(GetParam().path);
  DWORD unused = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &unused);
  ASSERT_NE(size, 0u) << path << " has no version block";
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  const DWORD high = MAKELONG(TIKLO_VERSION_MINOR, TIKLO_VERSION_MAJOR);
  const DWORD low = MAKELONG(TIKLO_VERSION_TWEAK, TIKLO_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, GetParam().fileType);

  // The texts in the block's first translation, as Explorer shows them.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  // One entry is a language and a code page, two WORDs; only the first entry is used.
  ASSERT_GE(length, 2 * sizeof(WORD));
  char prefix[40];
  // Both numbers need four hex digits with leading zeros: 0x0409 and 0x04B0 give 040904b0. The
  // whole prefix takes 26 bytes with its terminating zero.
  snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
  const auto text = [&](const char* name) -> std::string {
    char* value = nullptr;
    UINT chars = 0;
    if (!VerQueryValueA(block.data(), (prefix + std::string(name)).c_str(),
                        reinterpret_cast<void**>(&value), &chars)) {
      // A missing text thus fails its comparison readably, and no string is built from a null
      // pointer.
      return "(none)";
    }
    return value;
  };
  EXPECT_EQ(text("FileVersion"), TIKLO_VERSION);
  EXPECT_EQ(text("ProductVersion"), TIKLO_VERSION);
  EXPECT_EQ(text("CompanyName"), "Brenmark");
  EXPECT_EQ(text("ProductName"), "Tiklo");
  EXPECT_EQ(text("FileDescription"), GetParam().description);
}

// A program is checked only if it is listed here, so a newly shipped one needs its own entry.
INSTANTIATE_TEST_SUITE_P(
    Shipped, VersionBlock,
    ::testing::Values(Shipped{TIKLO_PATH, "Tiklo", VFT_APP},
                      Shipped{TIKLO_CLI_PATH, "Tiklo, console logger", VFT_APP},
                      Shipped{SIMSERVER_PATH, "Tiklo, simulated device server", VFT_DLL},
                      Shipped{UNINSTALL_PATH, "Tiklo uninstall", VFT_APP},
                      Shipped{SETUP_PATH, "Tiklo installer", VFT_APP}));

}  // namespace
