/*
 * Loads the simulator library at run time, registers it in a temporary configuration directory and
 * drives it through its COM interfaces. The fixture's fake clock takes the place of real time, so
 * frame numbers, stamps and source times can be compared exactly. A configuration file has to be
 * written before the server is created, and every interface obtained has to be released before
 * teardown, which expects no live object. The SimConfig tests at the end need no server and call
 * the parser directly.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "platform/com_runtime.h"
#include "platform/file_time.h"
#include "simserver/sim_config.h"
#include "simserver/simserver.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

// Relative to the user's configuration directory; the braces hold the class id, and the file's
// content is the library path and a newline.
const std::string kRegistryFile = "/tiklo/classes/{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}";

// A DeviceInfo reduced to plain strings, so that whole device lists can be compared in one
// expectation.
struct Described {
  std::string name;
  std::string type;
  bool operator==(const Described&) const = default;
};

// Found by GoogleTest when a comparison fails, so the lists print as text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Described& d) {
  return out << "\"" << d.name << "\"/\"" << d.type << "\"";
}

// ASCII names only; '?' marks anything else, '!' a missing terminator.
std::string Narrow(const char16_t* units, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (units[i] == 0) return text;
    // Counts UTF-16 units, not characters: a character outside the basic plane gives two '?'.
    text += units[i] < 0x80 ? static_cast<char>(units[i]) : '?';
  }
  // Reached only when none of the `size` units is zero. The added '!' makes the comparison with
  // the expected name fail instead of reading on past the array.
  return text + "!";
}

// The simulator registered for the user in a temporary configuration
// directory, reading the test's clock, with COM initialised.
class SimServerTest : public testing::Test {
 protected:
  // The environment comes first because registration writes below XDG_CONFIG_HOME, and the clock
  // is handed over before any test creates an object. A failed ASSERT here skips the test body,
  // but TearDown still runs.
  void SetUp() override {
    config = temp.path() + "/config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Points into the temporary directory too, at a folder no test creates, so that nothing set up
    // on the machine takes part.
    setenv("XDG_CONFIG_DIRS", (temp.path() + "/system").c_str(), 1);
    library = dlopen(SIMSERVER_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    setClock = reinterpret_cast<SimServerSetClockFn>(dlsym(library, "SimServerSetClock"));
    liveObjects = reinterpret_cast<SimServerLiveObjectsFn>(dlsym(library, "SimServerLiveObjects"));
    registerServer = reinterpret_cast<DllRegisterServerFn>(dlsym(library, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<DllRegisterServerFn>(dlsym(library, "DllUnregisterServer"));
    ASSERT_TRUE(setClock && liveObjects && registerServer && unregisterServer);
    // The tests count on this value: at 25 fps, 1000 s make frame 25000 the newest.
    clock.monotonicNs = 1000'000'000'000;        // 1000 s after boot
    clock.system100ns = 17'000'000'000'000'000;  // late 2023
    setClock(&clock);
    ASSERT_EQ(registerServer(), S_OK);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }

  // The live object count is read while the library is still loaded, and after the test has
  // released all it held; a forgotten Release shows up here.
  void TearDown() override {
    CoUninitialize();
    // SetUp stops early when dlopen fails, and then there are no functions to call.
    if (library == nullptr) return;
    EXPECT_EQ(liveObjects(), 0);
    // The clock is a member of the fixture and dies with it, so the library has to let go of the
    // pointer first.
    setClock(nullptr);
    dlclose(library);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_DIRS");
  }

  // Call it before CreateServer: the file is already judged during creation, where a bad one makes
  // CoCreateInstance fail.
  void WriteConfig(const std::string& text) {
    std::filesystem::create_directories(config + "/tiklo");
    std::ofstream(config + "/tiklo/simserver.conf", std::ios::binary) << text;
  }

  // The caller owns the reference returned. ASSERT macros cannot be used in a function that
  // returns a value, so a failure comes back as null and each test asserts on the pointer itself.
  IDeviceServer* CreateServer() {
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer, &out),
              S_OK);
    return static_cast<IDeviceServer*>(out);
  }

  // QueryInterface adds a reference, so the result needs its own Release besides the server's.
  static IFrameHistory* HistoryOf(IDeviceServer* server) {
    void* out = nullptr;
    EXPECT_EQ(server->QueryInterface(IID_IFrameHistory, &out), S_OK);
    return static_cast<IFrameHistory*>(out);
  }

  // Every device of the class, checking the index moves one past each.
  static std::vector<Described> Enumerate(IDeviceServer* server, int32_t deviceClass) {
    std::vector<Described> devices;
    int32_t index = 0;
    DeviceInfo info;
    // The index is both input and output: a found device moves it on by one, and the call that
    // ends the loop has to leave it where it was, as checked after the loop.
    while (server->EnumDevices(&index, deviceClass, &info) == S_OK) {
      devices.push_back(
          {Narrow(info.displayName, kDisplayNameUnits), Narrow(info.typeName, kTypeNameUnits)});
      EXPECT_EQ(index, static_cast<int32_t>(devices.size()));
    }
    EXPECT_EQ(index, static_cast<int32_t>(devices.size()));
    return devices;
  }

  // The newest stamps of the frame source at position, oldest first.
  static std::vector<FrameStamp> Stamps(IFrameHistory* history, int32_t position,
                                        int32_t capacity) {
    // The buffer is as long as the capacity passed on, then cut to the count reported. Starting
    // the count at -1 reveals a call that never sets it, and the check before resize keeps a
    // negative count from turning into a huge size.
    std::vector<FrameStamp> stamps(capacity);
    int32_t count = -1;
    EXPECT_EQ(history->GetFrameStamps(position, stamps.data(), capacity, &count, nullptr, nullptr),
              S_OK);
    EXPECT_GE(count, 0);
    stamps.resize(count < 0 ? 0 : count);
    return stamps;
  }

  // The fake system time counts 100 ns units from 1970; the stamps count them from the FILETIME
  // epoch.
  int64_t FileTimeNow() const { return clock.system100ns + kFileTimeUnixEpoch; }

  // Moves both clocks together, as time passing would. The system clock takes whole 100 ns units,
  // so rests are dropped: 299,999,999,999 ns and then 1 ns add 2,999,999,999 units, not
  // 3,000,000,000. Expectations built on FileTimeNow are not affected, as they read the same
  // clock.
  void Advance(int64_t ns) {
    clock.monotonicNs += ns;
    clock.system100ns += ns / 100;
  }

  ScopedTempDir temp;
  std::string config;
  // The library reads this object through the pointer given in SetUp, so a changed field takes
  // effect at the next call.
  FakeClock clock;
  void* library = nullptr;
  SimServerSetClockFn setClock = nullptr;
  SimServerLiveObjectsFn liveObjects = nullptr;
  DllRegisterServerFn registerServer = nullptr;
  DllRegisterServerFn unregisterServer = nullptr;
};

TEST_F(SimServerTest, RegistersItsOwnAbsolutePathAndUnregisters) {
  char path[PATH_MAX];
  // The registration holds the resolved path, so the build's path is resolved in the same way
  // before comparing.
  ASSERT_NE(realpath(SIMSERVER_PATH, path), nullptr);
  EXPECT_EQ(ReadFile(config + kRegistryFile), std::string(path) + "\n");

  ASSERT_EQ(unregisterServer(), S_OK);
  EXPECT_FALSE(FileExists(config + kRegistryFile));
  // Starts as a non-null value, so that the null check below proves the failed call cleared it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer, &out),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
}

// Runs tiklo-regsvr with the arguments; its exit status, and its output in *output.
int RunRegsvr(const std::string& arguments, std::string* output) {
  // Both output streams go to one file in the working directory, which the next run overwrites.
  // The tool inherits XDG_CONFIG_HOME from SetUp, which is why its registrations appear in the
  // fixture's directory. A tool ended by a signal has no exit status and gives -1.
  const int status =
      RunShell(std::string("\"") + REGSVR_PATH + "\" " + arguments + " >regsvr.out 2>&1");
  *output = ReadFile("regsvr.out");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SimServerTest, RegisterToolSaysWhatItDid) {
  char path[PATH_MAX];
  ASSERT_NE(realpath(SIMSERVER_PATH, path), nullptr);
  const std::string libraryPath = path;
  // SetUp has already registered the library; without this step the file would exist before the
  // tool had done anything.
  ASSERT_EQ(unregisterServer(), S_OK);
  std::string output;

  EXPECT_EQ(RunRegsvr("\"" + libraryPath + "\"", &output), 0);
  EXPECT_EQ(output, "tiklo-regsvr: registered " + libraryPath + "\n");
  EXPECT_EQ(ReadFile(config + kRegistryFile), libraryPath + "\n");

  EXPECT_EQ(RunRegsvr("-u \"" + libraryPath + "\"", &output), 0);
  EXPECT_EQ(output, "tiklo-regsvr: unregistered " + libraryPath + "\n");
  EXPECT_FALSE(FileExists(config + kRegistryFile));

  // Exit status 1 stands for a library that cannot be loaded, 2 for wrong arguments; help that was
  // asked for is a success and gives 0.
  EXPECT_EQ(RunRegsvr("missing.so", &output), 1);
  EXPECT_EQ(output, "tiklo-regsvr: missing.so: No such file or directory\n");
  // Captures by reference, so it reads the output of the latest run. Without a newline, npos + 1
  // wraps to 0 and the result is empty.
  const auto firstLine = [&output] { return output.substr(0, output.find('\n') + 1); };
  EXPECT_EQ(RunRegsvr("", &output), 2);
  EXPECT_EQ(firstLine(), "Usage: tiklo-regsvr [-u] LIBRARY\n");
  EXPECT_EQ(RunRegsvr("--help", &output), 0);
  EXPECT_EQ(firstLine(), "Usage: tiklo-regsvr [-u] LIBRARY\n");
  EXPECT_EQ(RunRegsvr("-x lib.so", &output), 2);
  EXPECT_FALSE(FileExists(config + kRegistryFile));
}

TEST_F(SimServerTest, DefaultDevicesAreEnumeratedByClass) {
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  // No configuration file has been written, so these are the simulator's built-in devices.
  EXPECT_EQ(Enumerate(server, kTimeSourceClass), (std::vector<Described>{{"QVNTP", "QVNTP"}}));
  EXPECT_EQ(
      Enumerate(server, kFrameSourceClass),
      (std::vector<Described>{
          {"Cam A", "QVCAP"}, {"Cam B", "QVCAP"}, {"NetKey", "QVNETKEY"}, {"Input 2", "QVCAP"}}));

  // Enumeration resumes at the index given.
  int32_t index = 2;
  DeviceInfo info;
  ASSERT_EQ(server->EnumDevices(&index, kFrameSourceClass, &info), S_OK);
  EXPECT_EQ(Narrow(info.displayName, kDisplayNameUnits), "NetKey");
  EXPECT_EQ(index, 3);

  const double rates[] = {25, 29.97, 25, 59.94};
  for (int32_t position = 0; position < 4; ++position) {
    SCOPED_TRACE(position);
    IUnknown* device = nullptr;
    ASSERT_EQ(server->GetDevice(position, kFrameSourceClass, &device), S_OK);
    void* source = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_IFrameSource, &source), S_OK);
    double rate = 0;
    EXPECT_EQ(static_cast<IFrameSource*>(source)->GetFrameRate(&rate), S_OK);
    EXPECT_EQ(rate, rates[position]);
    // One reference is left because `device` still holds the same object; the next Release drops
    // the last one and has to return 0.
    EXPECT_EQ(static_cast<IFrameSource*>(source)->Release(), 1u);
    EXPECT_EQ(device->Release(), 0u);
  }
  IUnknown* timeDevice = nullptr;
  ASSERT_EQ(server->GetDevice(0, kTimeSourceClass, &timeDevice), S_OK);
  void* ntp = nullptr;
  // A time device is no frame source: the query has to fail and also leave the pointer null.
  EXPECT_EQ(timeDevice->QueryInterface(IID_IFrameSource, &ntp), E_NOINTERFACE);
  EXPECT_EQ(ntp, nullptr);
  ASSERT_EQ(timeDevice->QueryInterface(IID_INtpTime, &ntp), S_OK);
  int64_t time = 0;
  EXPECT_EQ(static_cast<INtpTime*>(ntp)->GetNtpTime(&time, nullptr, nullptr), S_OK);
  EXPECT_EQ(time, FileTimeNow() + 250000);  // offset_ms=25, no time elapsed for the drift
  static_cast<INtpTime*>(ntp)->Release();
  timeDevice->Release();
  EXPECT_EQ(server->Release(), 0u);
}

TEST_F(SimServerTest, StampsFollowTheClocksOldestFirst) {
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  IFrameHistory* history = HistoryOf(server);
  server->Release();  // the history is the same object and keeps it alive

  // Cam A, 25 fps without jitter: frame n arrives at n * 40 ms.
  std::vector<FrameStamp> stamps = Stamps(history, 0, 16);
  ASSERT_EQ(stamps.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    // With 1000 s on the clock and 25 fps, frame 25000 has just arrived, so 16 stamps run from
    // 24985 to 25000.
    int64_t frame = 25000 - 15 + i;
    EXPECT_EQ(stamps[i].frame, frame);
    EXPECT_EQ(stamps[i].perf, frame * 400000);
    // A stamp's system time is the present less the frame's age. Frame 24985 is 15 periods old, 15
    // * 400000 = 6,000,000 units or 0.6 s.
    EXPECT_EQ(stamps[i].time, FileTimeNow() - (25000 - frame) * 400000);
  }

  Advance(100'000'000);  // frames 25001 and 25002 arrive
  stamps = Stamps(history, 0, 3);
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_EQ(stamps[0].frame, 25000);
  EXPECT_EQ(stamps[1].frame, 25001);
  EXPECT_EQ(stamps[2].frame, 25002);
  // The 100 ms span two and a half periods, so the newest frame, 25002, came 20 ms ago: 200000
  // units.
  EXPECT_EQ(stamps[2].time, FileTimeNow() - 200000);

  stamps = Stamps(history, 0, 1000);
  // The buffer has room for 1000, but the history of a source this slow ends at 512 stamps, here
  // frames 24491 to 25002.
  ASSERT_EQ(stamps.size(), 512u);
  EXPECT_EQ(stamps.front().frame, 25002 - 511);
  EXPECT_EQ(history->Release(), 0u);
}

TEST_F(SimServerTest, ShortlyAfterBootThereAreFewStamps) {
  // Set before the server is created; 100 ms at 59.94 fps are 5.994 periods, so frame 6 is not yet
  // due.
  clock.monotonicNs = 100'000'000;
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  IFrameHistory* history = HistoryOf(server);
  std::vector<FrameStamp> stamps = Stamps(history, 3, 16);  // Input 2, 59.94 fps
  ASSERT_EQ(stamps.size(), 6u);                             // frames 0 to 5
  EXPECT_EQ(stamps.back().frame, 5);
  // The half unit is cut off, not rounded up: 834167.5 becomes 834167.
  EXPECT_EQ(stamps.back().perf, 834167);  // 5 / 59.94 s = 83416750 ns
  history->Release();
  server->Release();
}

TEST_F(SimServerTest, DropsJitterAndStallsShowInTheStamps) {
  WriteConfig(
      "frame \"Lossy\" rate=100 drop=0.3 seed=9\n"
      "frame \"Jittery\" rate=50 jitter_us=5000 seed=3\n"
      "frame \"Stalling\" rate=100 stall_every_ms=1000 stall_ms=300\n");
  // At 100 fps the newest frame due is number 1005, at 50 fps number 502.
  clock.monotonicNs = 10'050'000'000;
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  IFrameHistory* history = HistoryOf(server);

  std::vector<FrameStamp> lossy = Stamps(history, 0, 64);
  ASSERT_EQ(lossy.size(), 64u);
  int64_t missing = 0;
  // A lost frame keeps its number, so losses show as gaps: 10 followed by 13 means two are
  // missing. The frames that do arrive stay exactly on their 10 ms grid.
  for (size_t i = 1; i < lossy.size(); ++i) {
    ASSERT_GT(lossy[i].frame, lossy[i - 1].frame);
    missing += lossy[i].frame - lossy[i - 1].frame - 1;
    EXPECT_EQ(lossy[i].perf, lossy[i].frame * 100000);
  }
  // At a drop rate of 0.3, the 63 gaps should hold about 63 * 0.3 / 0.7 = 27 lost frames; the
  // limits are wide enough for a seeded sequence to stray.
  EXPECT_GT(missing, 5);
  EXPECT_LT(missing, 64);

  bool jittered = false;
  for (const FrameStamp& s : Stamps(history, 1, 64)) {
    // Jitter only delays: a frame comes between 0 and 5000 us, or 50000 units, after its place on
    // the 20 ms grid.
    int64_t late = s.perf - s.frame * 200000;
    EXPECT_GE(late, 0);
    EXPECT_LE(late, 50000);
    // The delay has to appear alike in both stamps, so the age by the steady clock and by the
    // system clock agree.
    EXPECT_EQ(s.time, FileTimeNow() - (clock.monotonicNs / 100 - s.perf));
    jittered = jittered || late != 0;
  }
  // The range checks above would also pass with no jitter at all, so at least one late frame is
  // required.
  EXPECT_TRUE(jittered);

  // Nothing from 9.7 s to 10 s: frame 969 is followed by frame 1000.
  std::vector<FrameStamp> stalling = Stamps(history, 2, 64);
  ASSERT_EQ(stalling.size(), 64u);
  EXPECT_EQ(stalling.back().frame, 1005);
  // Frames 1000 to 1005 are the last six stamps, which puts 969, the last frame before the stall,
  // seventh from the end.
  EXPECT_EQ(stalling[stalling.size() - 7].frame, 969);
  EXPECT_EQ(stalling[stalling.size() - 6].frame, 1000);

  // The same seed, the same frames.
  IDeviceServer* again = CreateServer();
  ASSERT_NE(again, nullptr);
  IFrameHistory* againHistory = HistoryOf(again);
  // The clock has not moved since the first poll, so a second server with the same file has to
  // lose the same frames; the losses depend on the seed and not on the server object.
  std::vector<FrameStamp> repeated = Stamps(againHistory, 0, 64);
  ASSERT_EQ(repeated.size(), lossy.size());
  for (size_t i = 0; i < lossy.size(); ++i) EXPECT_EQ(repeated[i].frame, lossy[i].frame);
  againHistory->Release();
  again->Release();
  history->Release();
  server->Release();
}

TEST_F(SimServerTest, APollThatComesSecondsLateFindsEveryFrameItMissed) {
  // At the highest rate, the next poll comes 5 s after the first one: the
  // history holds 5 s, so nothing was lost.
  WriteConfig("frame \"Fast\" rate=1000\nframe \"Slow\" rate=25\n");
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  IFrameHistory* history = HistoryOf(server);
  const std::vector<FrameStamp> first = Stamps(history, 0, 16);
  ASSERT_EQ(first.size(), 16u);
  Advance(5'000'000'000);
  // The buffer is larger than the history, so the 5000 stamps returned are the history's own
  // limit: 1000 fps times 5 s.
  const std::vector<FrameStamp> late = Stamps(history, 0, 20000);
  ASSERT_EQ(late.size(), 5000u);
  EXPECT_EQ(late.front().frame, first.back().frame + 1);
  EXPECT_EQ(late.back().frame, first.back().frame + 5000);
  for (size_t i = 1; i < late.size(); ++i) EXPECT_EQ(late[i].frame, late[i - 1].frame + 1);
  // A slow source keeps no fewer stamps than before.
  EXPECT_EQ(Stamps(history, 1, 1000).size(), 512u);
  history->Release();
  server->Release();
}

TEST_F(SimServerTest, TheSlowestRateIsAFrameIn1000Seconds) {
  WriteConfig("frame \"Slow\" rate=0.001\nframe \"Fast\" rate=1000\n");
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  IFrameHistory* history = HistoryOf(server);
  const std::vector<FrameStamp> stamps = Stamps(history, 0, 16);  // 1000 s after boot
  // Frame 1 is due exactly at 1000 s, the clock's present value, and a frame due right now counts
  // as arrived.
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0].frame, 0);
  EXPECT_EQ(stamps[1].frame, 1);
  EXPECT_EQ(stamps[1].perf, 10'000'000'000);
  EXPECT_EQ(Stamps(history, 1, 1).at(0).frame, 1'000'000);
  history->Release();
  server->Release();
}

TEST_F(SimServerTest, AFirstPollWithDropsNearCertainLooksBackABoundedWay) {
  // Nearly every frame lost, a month after boot: the poll stops looking
  // 65536 frames back instead of walking every frame since boot.
  WriteConfig("frame \"Rare\" rate=1000 drop=0.999999 seed=5\n");
  // The braced int64_t makes the whole product 64-bit; as int it would overflow. Thirty days at
  // 1000 fps make about 2.6 billion frames.
  clock.monotonicNs = int64_t{30} * 86400 * 1'000'000'000;
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  IFrameHistory* history = HistoryOf(server);
  const int64_t lastDue = clock.monotonicNs / 1'000'000;
  // The list may be empty, as one frame in a million survives; the loop bounds the stamps that do
  // come back.
  for (const FrameStamp& s : Stamps(history, 0, 64)) EXPECT_GT(s.frame, lastDue - 65536);
  history->Release();
  server->Release();
}

TEST_F(SimServerTest, TimeSourceRunsItsOffsetAndDrift) {
  WriteConfig("time \"Reference\" type=QVNTP offset_ms=-1500 drift_ppm=100\n");
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  IUnknown* device = nullptr;
  ASSERT_EQ(server->GetDevice(0, kTimeSourceClass, &device), S_OK);
  void* ntp = nullptr;
  ASSERT_EQ(device->QueryInterface(IID_INtpTime, &ntp), S_OK);
  // The INtpTime pointer holds its own reference, so the time source outlives this Release.
  device->Release();
  auto* time = static_cast<INtpTime*>(ntp);

  int64_t value = 0;
  int64_t spare1 = 7;
  int64_t spare2 = 7;
  EXPECT_EQ(time->GetNtpTime(&value, &spare1, &spare2), S_OK);
  // -1500 ms are -15,000,000 units, with no drift yet although the clock already stands at 1000 s.
  // Drift therefore does not count from boot, which would have added 100 ms here.
  EXPECT_EQ(value, FileTimeNow() - 15'000'000);
  Advance(1000'000'000'000);  // 1000 s: 100 ppm gains 100 ms
  EXPECT_EQ(time->GetNtpTime(&value, nullptr, nullptr), S_OK);
  EXPECT_EQ(value, FileTimeNow() - 15'000'000 + 1'000'000);
  EXPECT_EQ(time->GetNtpTime(nullptr, nullptr, nullptr), E_POINTER);
  time->Release();
  server->Release();
}

TEST_F(SimServerTest, TimeSourceJumpsOnceItsTimeHasCome) {
  WriteConfig("time \"Reference\" offset_ms=25 jump_ms=-500 jump_after_s=300\n");
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  IUnknown* device = nullptr;
  ASSERT_EQ(server->GetDevice(0, kTimeSourceClass, &device), S_OK);
  void* ntp = nullptr;
  ASSERT_EQ(device->QueryInterface(IID_INtpTime, &ntp), S_OK);
  device->Release();
  auto* time = static_cast<INtpTime*>(ntp);
  int64_t value = 0;
  // One nanosecond short of the 300 s. The wait does not count from boot either, or the jump would
  // already be over.
  Advance(299'999'999'999);
  EXPECT_EQ(time->GetNtpTime(&value, nullptr, nullptr), S_OK);
  EXPECT_EQ(value, FileTimeNow() + 250'000);
  Advance(1);
  EXPECT_EQ(time->GetNtpTime(&value, nullptr, nullptr), S_OK);
  // The jump adds to the offset: 25 ms - 500 ms = 250,000 - 5,000,000 units. It takes effect at
  // exactly 300 s, not after it.
  EXPECT_EQ(value, FileTimeNow() + 250'000 - 5'000'000);
  Advance(1'000'000'000'000);  // once, not again
  EXPECT_EQ(time->GetNtpTime(&value, nullptr, nullptr), S_OK);
  EXPECT_EQ(value, FileTimeNow() + 250'000 - 5'000'000);
  time->Release();
  server->Release();
}

TEST_F(SimServerTest, BadCallsGetErrorCodes) {
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  IFrameHistory* history = HistoryOf(server);
  DeviceInfo info;
  int32_t index = 0;
  EXPECT_EQ(server->EnumDevices(nullptr, kFrameSourceClass, &info), E_POINTER);
  EXPECT_EQ(server->EnumDevices(&index, kFrameSourceClass, nullptr), E_POINTER);
  EXPECT_EQ(server->EnumDevices(&index, 2, &info), E_INVALIDARG);
  index = -1;
  EXPECT_EQ(server->EnumDevices(&index, kFrameSourceClass, &info), E_INVALIDARG);
  // One past the last of the four default frame devices is the normal end of an enumeration,
  // S_FALSE with the index untouched, whereas a negative index is an error.
  index = 4;
  EXPECT_EQ(server->EnumDevices(&index, kFrameSourceClass, &info), S_FALSE);
  EXPECT_EQ(index, 4);

  struct DeviceCase {
    int32_t position;
    int32_t deviceClass;
  };
  // Unlike enumeration, asking for a device past the end is an error: position 4 of four frame
  // sources, position 1 of a single time source.
  for (const DeviceCase& c : {DeviceCase{-1, kFrameSourceClass}, DeviceCase{4, kFrameSourceClass},
                              DeviceCase{1, kTimeSourceClass}, DeviceCase{0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.position << " in class " << c.deviceClass);
    // A non-null start shows that the failed call itself sets the pointer to null.
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(server->GetDevice(c.position, c.deviceClass, &object), E_INVALIDARG);
    EXPECT_EQ(object, nullptr);
  }
  EXPECT_EQ(server->GetDevice(0, kFrameSourceClass, nullptr), E_POINTER);

  struct StampCase {
    const char* name;
    int32_t position;
    bool buffer;
    int32_t capacity;
    HRESULT result;
  };
  const StampCase cases[] = {
      {"capacity 0", 0, true, 0, E_INVALIDARG},
      {"negative capacity", 0, true, -5, E_INVALIDARG},
      {"position below", -1, true, 4, E_INVALIDARG},
      {"position above", 4, true, 4, E_INVALIDARG},
      {"no buffer", 0, false, 4, E_POINTER},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStamp buffer[4];
    // Starts at 99 so that the zero below can only come from the call: a refused request still has
    // to reset the count.
    int32_t count = 99;
    EXPECT_EQ(history->GetFrameStamps(c.position, c.buffer ? buffer : nullptr, c.capacity, &count,
                                      nullptr, nullptr),
              c.result);
    EXPECT_EQ(count, 0);
  }
  FrameStamp buffer[4];
  // The count is required, whereas the two arguments after it may be null, as in the successful
  // calls.
  EXPECT_EQ(history->GetFrameStamps(0, buffer, 4, nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(server->QueryInterface(IID_IFrameHistory, nullptr), E_POINTER);

  IUnknown* device = nullptr;
  ASSERT_EQ(server->GetDevice(0, kFrameSourceClass, &device), S_OK);
  void* source = nullptr;
  ASSERT_EQ(device->QueryInterface(IID_IFrameSource, &source), S_OK);
  EXPECT_EQ(static_cast<IFrameSource*>(source)->GetFrameRate(nullptr), E_POINTER);
  EXPECT_EQ(static_cast<IFrameSource*>(source)->Reserved3(), E_NOTIMPL);
  static_cast<IFrameSource*>(source)->Release();
  device->Release();
  history->Release();
  server->Release();
}

TEST_F(SimServerTest, EveryObjectIsGoneWithItsLastReference) {
  EXPECT_EQ(liveObjects(), 0);
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  IUnknown* timeDevice = nullptr;
  IUnknown* frameDevice = nullptr;
  ASSERT_EQ(server->GetDevice(0, kTimeSourceClass, &timeDevice), S_OK);
  ASSERT_EQ(server->GetDevice(0, kFrameSourceClass, &frameDevice), S_OK);
  IFrameHistory* history = HistoryOf(server);
  // The server, the time device and the frame device; `history` is a second interface of the
  // server and adds no object.
  EXPECT_EQ(liveObjects(), 3);  // the factory is already gone
  EXPECT_EQ(server->Release(), 1u);
  EXPECT_EQ(timeDevice->Release(), 0u);
  EXPECT_EQ(liveObjects(), 2);  // devices do not hold the server
  // This destroys the server while the frame device is still held, and the device can be released
  // afterwards all the same.
  EXPECT_EQ(history->Release(), 0u);
  EXPECT_EQ(frameDevice->Release(), 0u);
  EXPECT_EQ(liveObjects(), 0);
}

TEST_F(SimServerTest, ConfigurationFileReplacesTheDefaults) {
  // Mixes CRLF line ends, a comment, an empty line, leading spaces and repeated spaces, all of
  // which the parser has to accept. "Studio 1" gives no type and gets QVCAP.
  WriteConfig(
      "# studio B\r\n"
      "\r\n"
      "frame \"Studio 1\" rate=50\r\n"
      "time  \"Grandmaster\" type=QVPTP\r\n"
      "  frame \"Studio 2\"  type=QVNTP\r\n");
  IDeviceServer* server = CreateServer();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(Enumerate(server, kTimeSourceClass),
            (std::vector<Described>{{"Grandmaster", "QVPTP"}}));
  // Positions count within a class, so the time entry between the two frame entries leaves no gap.
  EXPECT_EQ(Enumerate(server, kFrameSourceClass),
            (std::vector<Described>{{"Studio 1", "QVCAP"}, {"Studio 2", "QVNTP"}}));
  server->Release();
}

TEST_F(SimServerTest, BadConfigurationFileIsRefusedNamingTheLines) {
  WriteConfig(
      "frame \"Cam A\" rate=25\n"
      "frame \"Cam B\" rate=fast\n"
      "camera \"Cam C\"\n");
  testing::internal::CaptureStderr();
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer, &out),
            E_FAIL);
  EXPECT_EQ(out, nullptr);
  const std::string file = config + "/tiklo/simserver.conf";
  // Each bad line is reported, not just the first, and the valid first line does not save the
  // configuration: no server is created with part of its devices.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "simserver: " + file + ":2: bad value for rate: 'fast'\n" + "simserver: " + file +
                ":3: expected time or frame, found 'camera'\n" +
                "simserver: configuration refused; no server created\n");
}

TEST(SimConfig, BadLinesAreReportedWithTheirReason) {
  struct Case {
    const char* line;
    const char* error;
  };
  // Several entries sit right at a limit. Rates below 0.001 or above 1000 are refused; at rate 100
  // a jitter of 10000 us equals the 10 ms period and is already too much. The stall times of 1.4
  // ns and 0.6 ns both become 1 ns, so they are compared after rounding. A jump of 0.000001 ms is
  // 1 ns, which vanishes in the 100 ns units jumps are kept in and so counts as missing.
  const Case cases[] = {
      {"clock \"X\"", "expected time or frame, found 'clock'"},
      {"frame", "expected a device name in double quotes"},
      {"frame Cam", "expected a device name in double quotes"},
      {"frame \"Cam", "expected a device name in double quotes"},
      {"frame \"\"", "device name must have 1 to 127 characters"},
      {"frame \"\xff\"", "device name is not UTF-8"},
      {"frame \"A\" rate", "expected key=value, found 'rate'"},
      {"frame \"A\" offset_ms=3", "unknown key 'offset_ms' for a frame device"},
      {"time \"A\" rate=3", "unknown key 'rate' for a time device"},
      {"frame \"A\" rate=0", "bad value for rate: '0'"},
      {"frame \"A\" rate=25fps", "bad value for rate: '25fps'"},
      {"frame \"A\" rate=0.000999", "bad value for rate: '0.000999'"},
      {"frame \"A\" rate=1e-10", "bad value for rate: '1e-10'"},
      {"frame \"A\" rate=1000.01", "bad value for rate: '1000.01'"},
      {"frame \"A\" drop=1", "bad value for drop: '1'"},
      {"frame \"A\" seed=-1", "bad value for seed: '-1'"},
      {"frame \"A\" type=", "bad value for type: ''"},
      {"time \"A\" drift_ppm=nan", "bad value for drift_ppm: 'nan'"},
      {"frame \"A\" stall_ms=10",
       "stall_every_ms and stall_ms go together, with stall_ms the smaller"},
      {"frame \"A\" stall_every_ms=10 stall_ms=10",
       "stall_every_ms and stall_ms go together, with stall_ms the smaller"},
      // Apart in milliseconds, one nanosecond each as kept.
      {"frame \"A\" stall_every_ms=0.0000014 stall_ms=0.0000006",
       "stall_every_ms and stall_ms go together, with stall_ms the smaller"},
      {"frame \"A\" rate=100 jitter_us=10000", "jitter_us must be below one frame period"},
      {"time \"A\" jump_ms=5", "jump_ms and jump_after_s go together"},
      {"time \"A\" jump_after_s=5", "jump_ms and jump_after_s go together"},
      {"time \"A\" jump_ms=0.000001 jump_after_s=5", "jump_ms and jump_after_s go together"},
      {"time \"A\" jump_ms=0 jump_after_s=5", "bad value for jump_ms: '0'"},
      {"time \"A\" jump_ms=5 jump_after_s=-1", "bad value for jump_after_s: '-1'"},
      {"frame \"A\" jump_ms=5", "unknown key 'jump_ms' for a frame device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<ConfigError> errors;
    std::vector<SimDevice> devices =
        ParseSimConfig(std::string("frame \"ok\"\n") + c.line + "\n", &errors);
    EXPECT_EQ(devices.size(), 1u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 2);
    EXPECT_EQ(errors[0].what, c.error);
  }
}

TEST(SimConfig, EntriesSetTheirFields) {
  std::vector<ConfigError> errors;
  std::vector<SimDevice> devices = ParseSimConfig(
      "time \"NTP \xc3\xa9\" offset_ms=-2.5 drift_ppm=1.5 jump_ms=-0.5 jump_after_s=2.5\n"
      "frame \"F\" type=QVX rate=29.97 jitter_us=1.5 drop=0.25 stall_every_ms=5000 "
      "stall_ms=250 seed=18446744073709551615\n",
      &errors);
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].deviceClass, kTimeSourceClass);
  // The two UTF-8 bytes of the accented letter become one UTF-16 unit.
  EXPECT_EQ(devices[0].name, u"NTP \u00e9");
  EXPECT_EQ(devices[0].type, u"QVNTP");
  // Times are kept in different units: offset and jump in 100 ns, so -2.5 ms is -25000, but the
  // jump's delay, jitter and stalls in nanoseconds, so 1.5 us is 1500.
  EXPECT_EQ(devices[0].offset100ns, -25000);
  EXPECT_EQ(devices[0].driftPpm, 1.5);
  EXPECT_EQ(devices[0].jump100ns, -5000);
  EXPECT_EQ(devices[0].jumpAfterNs, 2'500'000'000);
  const SimDevice& f = devices[1];
  EXPECT_EQ(f.deviceClass, kFrameSourceClass);
  EXPECT_EQ(f.type, u"QVX");
  EXPECT_EQ(f.rate, 29.97);
  EXPECT_EQ(f.jitterNs, 1500);
  EXPECT_EQ(f.dropRate, 0.25);
  EXPECT_EQ(f.stallEveryNs, 5'000'000'000);
  EXPECT_EQ(f.stallNs, 250'000'000);
  // The largest 64-bit value has to survive unchanged, which a detour through a double or a signed
  // integer would not allow.
  EXPECT_EQ(f.seed, UINT64_MAX);
}

}  // namespace
