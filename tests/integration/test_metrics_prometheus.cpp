// tiklo-cli as a Prometheus target, scraped by the real engine: a Prometheus
// server on loopback scrapes a run every second, and its HTTP API gives the
// frames and drops that the Stat files hold; every query of the Grafana
// dashboard returns data, and Prometheus' own tool finds nothing to say of
// the exposition; a run whose times.csv fills raises the project's alerts.
// Every process started is ended by the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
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
#include "tests/support/child_process.h"
#include "tests/support/http_get.h"
#include "tests/support/test_support.h"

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

// Text with every byte but the unreserved ones percent-encoded.
std::string UrlEncoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The PromQL of every query of the dashboard, as Grafana would send it with
// every host and device chosen: each target's "expr", and each variable's
// label_values(METRIC, LABEL) as the series it lists.
std::vector<std::string> DashboardQueries(const std::string& json) {
  std::vector<std::string> queries;
  const std::regex field(R"re("(expr|definition)": "((?:[^"\\]|\\.)*)")re");
  const std::regex labelValues(R"re(^label_values\((.*), (\w+)\)$)re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), field);
       it != std::sregex_iterator(); ++it) {
    std::string query;
    const std::string escaped = (*it)[2].str();
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 1 < escaped.size()) ++i;
      query += escaped[i];
    }
    std::smatch m;
    if (std::regex_match(query, m, labelValues)) {
      query = "group by (" + m[2].str() + ") (" + m[1].str() + ")";
    }
    for (const auto& [variable, value] : {std::pair<std::string, std::string>{"$host", ".*"},
                                          {"$device", ".*"},
                                          {"$__rate_interval", "1m"}}) {
      for (size_t at; (at = query.find(variable)) != std::string::npos;) {
        query.replace(at, variable.size(), value);
      }
    }
    queries.push_back(query);
  }
  return queries;
}

bool WaitForText(const std::string& file, const std::string& text,
                 steady_clock::time_point deadline) {
  while (steady_clock::now() < deadline) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The simulator registered with kSimConfig, two free loopback ports, and a
// Prometheus configuration that scrapes the first every second, found in a
// targets file (and, with
// rules, evaluates the project's alert rules every second).
struct Target {
  explicit Target(bool rules) {
    const std::string config = dir.path() + "/config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir.path() + "/no-config").c_str(), 1);
    std::filesystem::create_directories(config + "/tiklo");
    std::ofstream(config + "/tiklo/simserver.conf") << kSimConfig;
    const std::string registration =
        std::string("'") + REGSVR_PATH + "' '" + SIMSERVER_PATH + "' >/dev/null";
    registered = RunShell(registration) == 0;
    while (enginePort == metricsPort) enginePort = FreeLoopbackPort();
    std::ofstream yml(dir.path() + "/prometheus.yml");
    yml << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n";
    if (rules)
      yml << "rule_files: [\"" PROJECT_SOURCE_PATH "/deploy/prometheus/tiklo-rules.yml\"]\n";
    // The target in a file of its own, as deploy/prometheus/fleet.yml lists a lab's.
    yml << "scrape_configs:\n  - job_name: tiklo\n    file_sd_configs:\n"
        << "      - files: [\"targets.yml\"]\n";
    std::ofstream(dir.path() + "/targets.yml") << "- targets: [\"" << MetricsAddress() << "\"]\n";
  }
  std::string MetricsAddress() const { return "127.0.0.1:" + std::to_string(metricsPort); }
  // Prometheus on enginePort, once the target's first row is out.
  std::vector<std::string> Engine() const {
    return {"prometheus", "--config.file=" + dir.path() + "/prometheus.yml",
            "--storage.tsdb.path=" + dir.path() + "/tsdb",
            "--web.listen-address=127.0.0.1:" + std::to_string(enginePort)};
  }

  ScopedTempDir dir;
  bool registered = false;
  const int metricsPort = FreeLoopbackPort();
  int enginePort = FreeLoopbackPort();
};

TEST(MetricsWithPrometheus, ScrapedFiguresAreThoseOfTheStatFiles) {
  Target target(false);
  ASSERT_TRUE(target.registered);
  ASSERT_GT(target.metricsPort, 0);
  const ScopedTempDir& dir = target.dir;
  const int metricsPort = target.metricsPort;
  const int enginePort = target.enginePort;

  const auto deadline = steady_clock::now() + seconds(60);
  ChildProcess cli({TIKLO_CLI_PATH, "--period", "1", "--metrics", target.MetricsAddress()},
                   dir.path() + "/cli.txt", dir.path() + "/cli-err.txt");
  ASSERT_TRUE(WaitForText(dir.path() + "/cli.txt", "System Time", deadline))
      << ReadFile(dir.path() + "/cli-err.txt");
  ChildProcess engine(target.Engine(), dir.path() + "/engine.txt", dir.path() + "/engine-err.txt");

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

  // While Tiklo still runs (a gone target's series turn stale at once).
  const std::vector<std::string> queries =
      DashboardQueries(ReadFile(PROJECT_SOURCE_PATH "/deploy/grafana/tiklo.json"));
  EXPECT_GE(queries.size(), 15u);
  std::vector<std::string> empty;
  for (const std::string& query : queries) {
    bool answered = false;
    // A drift needs rows enough: each query is asked until it has data.
    while (!answered && steady_clock::now() < deadline) {
      std::string body;
      answered = HttpGet(enginePort, "/api/v1/query?query=" + UrlEncoded(query), 2000, &body) &&
                 body.find("\"result\":[{") != std::string::npos;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!answered) empty.push_back(query);
  }
  EXPECT_TRUE(empty.empty()) << "no data: " << ::testing::PrintToString(empty);

  std::string exposition;
  ASSERT_TRUE(HttpGet(metricsPort, "/metrics", 5000, &exposition));
  std::ofstream(dir.path() + "/metrics.txt") << exposition;
  const std::string check = "promtool check metrics <'" + dir.path() + "/metrics.txt' >'" +
                            dir.path() + "/promtool.txt' 2>&1";
  EXPECT_EQ(RunShell(check), 0) << ReadFile(dir.path() + "/promtool.txt");
  EXPECT_EQ(ReadFile(dir.path() + "/promtool.txt"), "");
  EXPECT_NE(exposition.find("tiklo_last_row_age_seconds{host=\""), std::string::npos);
  // The period the run was given, and a 25 fps device's last frame at the
  // row: the row is written right after the tick's poll.
  std::smatch m;
  EXPECT_TRUE(
      std::regex_search(exposition, m, std::regex(R"(\ntiklo_period_seconds\{[^}]*\} 1\n)")))
      << exposition;
  ASSERT_TRUE(std::regex_search(
      exposition, m,
      std::regex(R"(\ntiklo_device_last_frame_age_seconds\{device="Cam A"[^}]*\} (\S+)\n)")))
      << exposition;
  EXPECT_GE(std::stod(m[1].str()), 0);
  EXPECT_LT(std::stod(m[1].str()), 2);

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

// A full disk, as a file size limit gives it (the same failed write, EFBIG
// for ENOSPC, without root): times.csv has room for a few rows and then takes
// no more while Tiklo runs on. Prometheus, evaluating the project's rules,
// raises TikloFileFailed for times.csv and TikloHung; the rows counted are
// those on disk.
TEST(MetricsWithPrometheus, AFullDiskRaisesTheFailedFileAndHungAlerts) {
  Target target(true);
  ASSERT_TRUE(target.registered);
  const ScopedTempDir& dir = target.dir;
  // POSIX counts the limit in 512-byte blocks: 8 KiB, of which the old rows
  // leave about 400 bytes (a header and a few rows).
  constexpr int kLimitBlocks = 16;
  std::string seed;
  while (seed.size() + 10 <= kLimitBlocks * 512 - 400) seed += "old;rows\r\n";
  std::ofstream(dir.path() + "/times.csv", std::ios::binary) << seed;

  const auto deadline = steady_clock::now() + seconds(60);
  ChildProcess cli({"/bin/sh", "-c",
                    "ulimit -f " + std::to_string(kLimitBlocks) +
                        " && exec \"$0\" --period 1 --metrics " + target.MetricsAddress(),
                    TIKLO_CLI_PATH},
                   dir.path() + "/cli.txt", dir.path() + "/cli-err.txt");
  ASSERT_TRUE(WaitForText(dir.path() + "/cli.txt", "System Time", deadline))
      << ReadFile(dir.path() + "/cli-err.txt");
  ChildProcess engine(target.Engine(), dir.path() + "/engine.txt", dir.path() + "/engine-err.txt");

  const std::regex fileFailed(
      R"re("alertname":"TikloFileFailed","alertstate":"firing","file":"times\.csv")re");
  const std::regex hung(R"re("alertname":"TikloHung","alertstate":"firing")re");
  std::string alerts;
  bool fired = false;
  while (!fired && steady_clock::now() < deadline) {
    fired = HttpGet(target.enginePort, "/api/v1/query?query=ALERTS", 2000, &alerts) &&
            std::regex_search(alerts, fileFailed) && std::regex_search(alerts, hung);
    if (!fired) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(fired) << alerts << ReadFile(dir.path() + "/cli-err.txt");

  std::string exposition;
  ASSERT_TRUE(HttpGet(target.metricsPort, "/metrics", 5000, &exposition));
  cli.Signal(SIGTERM);
  EXPECT_EQ(cli.Wait(deadline), 3);  // a failed write
  engine.Signal(SIGTERM);
  engine.Wait(deadline);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(exposition, m, std::regex(R"(\ntiklo_rows_total\{[^}]*\} (\S+)\n)")))
      << exposition;
  // The rows after the old ones, less the header.
  const std::string written = ReadFile(dir.path() + "/times.csv").substr(seed.size());
  const auto rows = std::count(written.begin(), written.end(), '\n') - 1;
  EXPECT_GT(rows, 0);
  EXPECT_EQ(std::stod(m[1].str()), static_cast<double>(rows)) << written;
  EXPECT_NE(exposition.find("tiklo_file_failed{file=\"times.csv\",host=\""), std::string::npos);
}

}  // namespace
