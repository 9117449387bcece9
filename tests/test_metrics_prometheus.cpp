// tiklo-cli as a Prometheus target, scraped by the real engine: a Prometheus
// server on loopback scrapes a run every second, and its HTTP API gives the
// frames and drops that the Stat files hold. Both processes are ended by the
// test.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/step_stats.h"
#include "tests/child_process.h"
#include "tests/http_get.h"
#include "tests/test_support.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr char kSimConfig[] =
    "time  \"NTP\"   offset_ms=25\n"
    "frame \"Cam A\" rate=25 seed=1\n"
    "frame \"Cam B\" rate=29.97 drop=0.05 seed=2\n";

// tiklo_frames_total, tiklo_dropped_frames_total and tiklo_step_mean_seconds
// of one scrape: the latest samples at one evaluation time.
constexpr char kQuery[] =
    "/api/v1/query?query=%7B__name__%3D~%22tiklo_frames_total%7Ctiklo_dropped_frames_total"
    "%7Ctiklo_step_mean_seconds%22%7D";

// Values by "name device" from a query answer.
std::map<std::string, double> Samples(const std::string& body) {
  std::map<std::string, double> samples;
  const std::regex result(
      R"re("__name__":"([a-z_]+)","device":"([^"]+)"[^}]*\},"value":\[[0-9.]+,"([^"]+)"\])re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), result);
       it != std::sregex_iterator(); ++it) {
    samples[(*it)[1].str() + " " + (*it)[2].str()] = std::stod((*it)[3].str());
  }
  return samples;
}

bool WaitForText(const std::string& file, const std::string& text,
                 steady_clock::time_point deadline) {
  while (steady_clock::now() < deadline) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(MetricsWithPrometheus, ScrapedFiguresAreThoseOfTheStatFiles) {
  ScopedTempDir dir;
  const std::string config = dir.path() + "/config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir.path() + "/no-config").c_str(), 1);
  std::filesystem::create_directories(config + "/tiklo");
  std::ofstream(config + "/tiklo/simserver.conf") << kSimConfig;
  const std::string registration =
      std::string("'") + REGSVR_PATH + "' '" + SIMSERVER_PATH + "' >/dev/null";
  ASSERT_EQ(std::system(registration.c_str()), 0);

  const int metricsPort = FreeLoopbackPort();
  int enginePort = FreeLoopbackPort();
  while (enginePort == metricsPort) enginePort = FreeLoopbackPort();
  ASSERT_GT(metricsPort, 0);
  std::ofstream(dir.path() + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n"
      << "scrape_configs:\n  - job_name: tiklo\n    static_configs:\n"
      << "      - targets: [\"127.0.0.1:" << metricsPort << "\"]\n";

  const auto deadline = steady_clock::now() + seconds(35);
  ChildProcess cli(
      {TIKLO_CLI_PATH, "--period", "1", "--metrics", "127.0.0.1:" + std::to_string(metricsPort)},
      dir.path() + "/cli.txt", dir.path() + "/cli-err.txt");
  ASSERT_TRUE(WaitForText(dir.path() + "/cli.txt", "System Time", deadline))
      << ReadFile(dir.path() + "/cli-err.txt");
  ChildProcess engine({"prometheus", "--config.file=" + dir.path() + "/prometheus.yml",
                       "--storage.tsdb.path=" + dir.path() + "/tsdb",
                       "--web.listen-address=127.0.0.1:" + std::to_string(enginePort)},
                      dir.path() + "/engine.txt", dir.path() + "/engine-err.txt");

  // Until a scrape has brought rows of both devices with drops of Cam B.
  std::map<std::string, double> samples;
  while (steady_clock::now() < deadline) {
    std::string body;
    if (HttpGet(enginePort, kQuery, 2000, &body)) {
      samples = Samples(body);
      if (samples["tiklo_frames_total Cam A"] > 0 &&
          samples["tiklo_dropped_frames_total Cam B"] > 0) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  cli.Signal(SIGTERM);
  EXPECT_EQ(cli.Wait(deadline), 0);
  engine.Signal(SIGTERM);
  engine.Wait(deadline);
  ASSERT_GT(samples["tiklo_dropped_frames_total Cam B"], 0)
      << ReadFile(dir.path() + "/engine-err.txt");

  // A scrape falls between two rows: its counters are the sums of the first
  // rows of the Stat file, and its mean step that of the last of them.
  for (const char* device : {"Cam A", "Cam B"}) {
    SCOPED_TRACE(device);
    const std::string name = device;
    const std::vector<StepRow> rows = StatRows(
        ReadFile(dir.path() + "/Stat_" + name.substr(0, 3) + "_" + name.substr(4) + ".csv"));
    ASSERT_FALSE(rows.empty());
    double frames = 0;
    double drops = 0;
    bool found = false;
    for (const StepRow& row : rows) {
      frames += row.cnt;
      drops += row.drops;
      if (frames == samples["tiklo_frames_total " + name]) {
        found = true;
        EXPECT_EQ(drops, samples["tiklo_dropped_frames_total " + name]);
        EXPECT_NEAR(samples["tiklo_step_mean_seconds " + name], row.mean * 1e-7, 1e-12);
        break;
      }
    }
    EXPECT_TRUE(found) << "frames " << samples["tiklo_frames_total " + name];
  }
}

}  // namespace
