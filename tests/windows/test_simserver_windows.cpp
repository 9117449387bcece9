// The simulator as a Windows in-process server: registered by regsvr32 in
// the registry, created by the real COM runtime, found by tiklo-cli.exe.
// The registry is the machine's: these tests hold the registry lock in
// CTest and leave the class unregistered.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/device_server.h"
#include "platform/com_runtime.h"
#include "tests/support/test_support.h"
#include "tests/windows/windows_process.h"

namespace {

const std::wstring kInprocKey =
    L"Software\\Classes\\CLSID\\{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}\\InprocServer32";

// A text value of the server's InprocServer32 key under `root`; "" without one.
std::string InprocValue(HKEY root, const wchar_t* name) {
  wchar_t value[MAX_PATH] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(root, kInprocKey.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return "";
  }
  std::string text;
  for (const wchar_t* c = value; *c != 0; ++c) text.push_back(static_cast<char>(*c));
  return text;
}

ProcessResult TikloCli(const char* options) {
  std::string line = Quoted(TIKLO_CLI_PATH);
  line += options;
  return RunProcess(line, 60000);
}

// Each test starts and ends with the class unregistered, in a fresh folder
// whose configuration folder holds no simulator configuration.
class SimServerWindowsTest : public ::testing::Test {
 protected:
  SimServerWindowsTest() {
    SetEnv("APPDATA", dir.path().c_str());
    EXPECT_EQ(Regsvr32("/u ", SIMSERVER_PATH).exitCode, 0u);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  ~SimServerWindowsTest() override {
    CoUninitialize();
    EXPECT_EQ(Regsvr32("/u ", SIMSERVER_PATH).exitCode, 0u);
  }

  ScopedTempDir dir;
};

TEST_F(SimServerWindowsTest, Regsvr32WritesTheInprocServerEntryAndRemovesIt) {
  ASSERT_EQ(Regsvr32("", SIMSERVER_PATH).exitCode, 0u);
  EXPECT_EQ(InprocValue(HKEY_LOCAL_MACHINE, nullptr), WindowsPath(SIMSERVER_PATH));
  EXPECT_EQ(InprocValue(HKEY_LOCAL_MACHINE, L"ThreadingModel"), "Both");
  ASSERT_EQ(Regsvr32("/u ", SIMSERVER_PATH).exitCode, 0u);
  EXPECT_EQ(InprocValue(HKEY_LOCAL_MACHINE, nullptr), "");
  EXPECT_EQ(InprocValue(HKEY_CURRENT_USER, nullptr), "");
}

TEST_F(SimServerWindowsTest, CoCreateInstanceFindsTheRegisteredServer) {
  IDeviceServer* server = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer,
                             reinterpret_cast<void**>(&server)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(server, nullptr);

  ASSERT_EQ(Regsvr32("", SIMSERVER_PATH).exitCode, 0u);
  ASSERT_EQ(CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer,
                             reinterpret_cast<void**>(&server)),
            S_OK);
  ASSERT_NE(server, nullptr);
  // The default devices, by class.
  const struct {
    int32_t deviceClass;
    std::vector<std::u16string> names;
  } classes[] = {
      {kTimeSourceClass, {u"QVNTP"}},
      {kFrameSourceClass, {u"Cam A", u"Cam B", u"NetKey", u"Input 2"}},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(c.deviceClass);
    std::vector<std::u16string> names;
    DeviceInfo info;
    for (int32_t index = 0;
         names.size() < 8 && server->EnumDevices(&index, c.deviceClass, &info) == S_OK;) {
      names.emplace_back(info.displayName);
    }
    EXPECT_EQ(names, c.names);
  }
  IFrameHistory* history = nullptr;
  ASSERT_EQ(server->QueryInterface(IID_IFrameHistory, reinterpret_cast<void**>(&history)), S_OK);
  FrameStamp stamp{};
  int32_t count = 0;
  EXPECT_EQ(history->GetFrameStamps(0, &stamp, 1, &count, nullptr, nullptr), S_OK);
  history->Release();
  server->Release();
}

TEST_F(SimServerWindowsTest, TikloCliLogsTheRegisteredServer) {
  ASSERT_EQ(Regsvr32("", SIMSERVER_PATH).exitCode, 0u);
  const ProcessResult run = TikloCli(" --period 1 --duration 2");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string times = ReadFile("times.csv");
  EXPECT_EQ(times.rfind("GetTickCount;steady;sys_time;  NTP; Cam A;#; Cam B;#; Input 2;#;\r\n", 0),
            0u)
      << times;
  // Console output ends its lines with CR LF too.
  EXPECT_NE(run.out.find("\r\n"), std::string::npos) << run.out;
  EXPECT_TRUE(FileExists("Stat_Cam_A.csv"));
}

TEST_F(SimServerWindowsTest, TikloCliWithoutAServerSaysSoAndLogsTheClocks) {
  const ProcessResult run = TikloCli(" --period 1 --duration 1");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.err,
            "tiklo-cli: running without a device server: no server is registered for the class "
            "{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}\r\n");
  EXPECT_EQ(ReadFile("times.csv").rfind("GetTickCount;steady;sys_time; \r\n", 0), 0u);
}

// The usage fits an 80-column console without wrapping, names Windows'
// stop requests, and says nothing of metrics, which this build does not
// serve: neither the option nor its exit status.
TEST_F(SimServerWindowsTest, TikloCliHelpIsTheWindowsOne) {
  const ProcessResult run = TikloCli(" --help");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u);
  size_t lines = 0;
  for (size_t at = 0, end; (end = run.out.find("\r\n", at)) != std::string::npos; at = end + 2) {
    EXPECT_LE(end - at, 79u) << run.out.substr(at, end - at);
    ++lines;
  }
  EXPECT_GE(lines, 18u) << run.out;
  for (const char* part :
       {"[--duration SECONDS]\r\n",
        "run until\r\n                      Ctrl+C, Ctrl+Break or the console "
        "closing,\r\n                      or until standard output is closed)\r\n",
        "\r\nExit status: 0 done; 1 times.csv could not be opened; 2 bad option;\r\n"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  }
  for (const char* absent : {"SIG", "metrics", "Prometheus"})
    EXPECT_EQ(run.out.find(absent), std::string::npos) << absent << "\n" << run.out;
}

}  // namespace
