// The logger's figures as Prometheus metrics: what a row sets, what the
// logger's rows set (on the fake server), the process's own figures, and the
// server that serves them on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "metrics/metrics_server.h"
#include "metrics/process_metrics.h"
#include "metrics/row_age.h"
#include "metrics/row_metrics.h"
#include "platform/listen_socket.h"
#include "platform/socket_address.h"
#include "tests/support/http_get.h"
#include "tests/support/logger_fixture.h"

namespace {

constexpr int64_t kSystem = 17096473210000000;  // 2024-03-05 14:02:01 UTC, since 1970
constexpr int64_t kSecondNs = 1'000'000'000;

// What a scrape of the collectables would show.
std::string Exposition(const std::vector<const prometheus::Collectable*>& collectables) {
  std::vector<prometheus::MetricFamily> families;
  for (const prometheus::Collectable* collectable : collectables) {
    for (prometheus::MetricFamily& family : collectable->Collect()) families.push_back(family);
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// The registry, the row's age and the metrics that set them, on `clock`.
struct Metrics {
  explicit Metrics(const Clock& clock) : rowAge(clock, "lab1") {}
  prometheus::Registry registry;
  RowAge rowAge;
  RowMetrics rows{registry, rowAge, "lab1"};
  std::string Text() const { return Exposition({&registry, &rowAge}); }
};

// The value of the sample `series` (name and labels as exposed), if there.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

StepRow Row(int32_t cnt, int32_t drops, int64_t mean) {
  StepRow r;
  r.cnt = cnt;
  r.drops = drops;
  r.mean = mean;
  r.minStep = -1000;
  r.maxStep = 3000;
  r.disp = 500;
  r.min10q = -700;
  r.max10q = 800;
  return r;
}

PeriodRow Clocks(int64_t second, int64_t ntpAheadMs) {
  PeriodRow row;
  row.monotonicNs = 7 * kSecondNs + second * kSecondNs;
  row.system100ns = kSystem + second * 10'000'000 + second * 500;  // +50 ppm
  row.elapsedTickTotal = second * 1000;
  row.periodMs = 1000;
  row.ntpTime = FileTime{kSystem + kFileTimeUnixEpoch + second * 10'000'000 + ntpAheadMs * 10'000};
  return row;
}

TEST(RowMetrics, ARowSetsTheFiguresOfItsStatRowsAndClocks) {
  FakeClock clock;
  Metrics m(clock);
  RowMetrics& metrics = m.rows;
  std::vector<Device> devices(3);
  devices[0].name = "Cam A";
  devices[0].nominalFrameRate = 29.97;
  devices[1].name = "Cam B";
  devices[1].nominalFrameRate = 0.02;
  devices[2].name = "Cam C";  // never gives a Stat row
  devices[2].nominalFrameRate = 25;

  devices[0].lastRow = Row(25, 0, 400000);
  devices[1].lastRow = std::nullopt;  // its row went on into the next period
  metrics.OnPeriodRow(Clocks(0, 25), devices);
  EXPECT_EQ(m.Text().find("tiklo_step_mean_seconds{device=\"Cam B\""), std::string::npos);
  devices[0].lastRow = Row(24, 1, 400100);
  devices[0].lost[LossCause::kHost] = 1;
  devices[1].lastRow = Row(30, 2, 333667);
  devices[1].lost[LossCause::kNetwork] = 1;
  devices[1].lost[LossCause::kUnknown] = 1;
  PeriodRow stalled = Clocks(1, 25);
  stalled.stallsTotal = 1;
  stalled.stallNsTotal = 500'000'000;
  metrics.OnPeriodRow(stalled, devices);
  for (int64_t s = 2; s < 100; ++s) {
    devices[0].lastRow = std::nullopt;
    devices[1].lastRow = std::nullopt;
    PeriodRow row = Clocks(s, s < 50 ? 25 : -475);
    row.stallsTotal = 1;
    row.stallNsTotal = 500'000'000;
    metrics.OnPeriodRow(row, devices);
  }
  // Cam A's last frame came 0.25 s before the last row; Cam B never showed one.
  devices[0].lastStamp.time =
      kSystem + kFileTimeUnixEpoch + 100 * 10'000'000 + 100 * 500 - 2'500'000;
  PeriodRow last = Clocks(100, -475);
  last.periodMs = 3000;
  last.stallsTotal = 2;
  last.stallNsTotal = 3'500'000'000;
  metrics.OnPeriodRow(last, devices);

  const std::string text = m.Text();
  SCOPED_TRACE(text);
  struct Expected {
    const char* series;
    double value;
  };
  const Expected expected[] = {
      {"tiklo_frames_total{device=\"Cam A\",host=\"lab1\"}", 49},
      {"tiklo_dropped_frames_total{device=\"Cam A\",host=\"lab1\"}", 1},
      {"tiklo_frames_total{device=\"Cam B\",host=\"lab1\"}", 30},
      {"tiklo_dropped_frames_total{device=\"Cam B\",host=\"lab1\"}", 2},
      {"tiklo_frames_total{device=\"Cam C\",host=\"lab1\"}", 0},
      {"tiklo_step_over_windows_total{device=\"Cam A\",host=\"lab1\"}", 0},
      // Every cause of every device, counted once however many rows follow.
      {"tiklo_frames_lost_total{cause=\"host\",device=\"Cam A\",host=\"lab1\"}", 1},
      {"tiklo_frames_lost_total{cause=\"network\",device=\"Cam A\",host=\"lab1\"}", 0},
      {"tiklo_frames_lost_total{cause=\"network\",device=\"Cam B\",host=\"lab1\"}", 1},
      {"tiklo_frames_lost_total{cause=\"sender\",device=\"Cam B\",host=\"lab1\"}", 0},
      {"tiklo_frames_lost_total{cause=\"unknown\",device=\"Cam B\",host=\"lab1\"}", 1},
      {"tiklo_frames_lost_total{cause=\"unknown\",device=\"Cam C\",host=\"lab1\"}", 0},
      // The last row written: its figures in seconds, each step absolute.
      {"tiklo_step_mean_seconds{device=\"Cam A\",host=\"lab1\"}", 0.04001},
      {"tiklo_step_min_seconds{device=\"Cam A\",host=\"lab1\"}", 0.03991},
      {"tiklo_step_max_seconds{device=\"Cam A\",host=\"lab1\"}", 0.04031},
      {"tiklo_step_dispersion_seconds{device=\"Cam A\",host=\"lab1\"}", 0.00005},
      {"tiklo_step_quantile_low_seconds{device=\"Cam A\",host=\"lab1\"}", 0.03994},
      {"tiklo_step_quantile_high_seconds{device=\"Cam A\",host=\"lab1\"}", 0.04009},
      {"tiklo_step_mean_seconds{device=\"Cam B\",host=\"lab1\"}", 0.0333667},
      // The rate's own period, not the files' whole milliseconds (33 ms).
      {"tiklo_device_nominal_period_seconds{device=\"Cam A\",host=\"lab1\"}", 1 / 29.97},
      {"tiklo_device_nominal_period_seconds{device=\"Cam B\",host=\"lab1\"}", 50},
      {"tiklo_device_nominal_period_seconds{device=\"Cam C\",host=\"lab1\"}", 0.04},
      {"tiklo_device_last_frame_age_seconds{device=\"Cam A\",host=\"lab1\"}", 0.25},
      {"tiklo_rows_total{host=\"lab1\"}", 101},
      {"tiklo_period_seconds{host=\"lab1\"}", 3},
      {"tiklo_stalls_total{host=\"lab1\"}", 2},
      {"tiklo_stall_seconds_total{host=\"lab1\"}", 3.5},
      {"tiklo_time_source_offset_seconds{host=\"lab1\"}", -0.475 - 100 * 50e-6},
      {"tiklo_clock_jumps_total{clock=\"time_source\",host=\"lab1\"}", 1},
      {"tiklo_clock_jumps_total{clock=\"system\",host=\"lab1\"}", 0},
      {"tiklo_clock_drift_ppm{clock=\"tick\",host=\"lab1\"}", 0},
  };
  for (const Expected& e : expected) {
    const std::optional<double> value = Sample(text, e.series);
    ASSERT_TRUE(value.has_value()) << e.series;
    EXPECT_NEAR(*value, e.value, 1e-9) << e.series;
  }
  // The time source runs with the system time apart from its jump.
  EXPECT_NEAR(*Sample(text, "tiklo_clock_drift_ppm{clock=\"system\",host=\"lab1\"}"), 50, 1e-6);
  EXPECT_NEAR(*Sample(text, "tiklo_clock_drift_ppm{clock=\"time_source\",host=\"lab1\"}"), 0, 1e-6);
  EXPECT_NE(text.find("# TYPE tiklo_frames_total counter"), std::string::npos);
  EXPECT_NE(text.find("# TYPE tiklo_frames_lost_total counter"), std::string::npos);
  EXPECT_NE(text.find("# TYPE tiklo_step_mean_seconds gauge"), std::string::npos);
  EXPECT_NE(text.find("# TYPE tiklo_file_failed gauge"), std::string::npos);
  EXPECT_EQ(text.find("tiklo_device_last_frame_age_seconds{device=\"Cam B\""), std::string::npos);
  // No step series, neither 0 nor +Inf, for a device without a Stat row.
  EXPECT_EQ(text.find("device=\"Cam C\",host=\"lab1\"} +Inf"), std::string::npos);
  for (const char* step : {"mean", "min", "max", "dispersion", "quantile_low", "quantile_high"}) {
    EXPECT_EQ(text.find(std::string("tiklo_step_") + step + "_seconds{device=\"Cam C\""),
              std::string::npos)
        << step;
  }
}

// A device whose frames carry capture times: its Latency row's delays and
// the sender clock's offset in seconds, from its first row on; a row
// without a capture time shows no delay (NaN) rather than the last one's.
TEST(RowMetrics, LatencyRowsSetTheDelaysAndTheSenderClocksOffset) {
  FakeClock clock;
  Metrics m(clock);
  std::vector<Device> devices(2);
  devices[0].name = "Cam A";
  devices[0].nominalFrameRate = 25;
  devices[1].name = "Cam B";  // no capture times
  devices[1].nominalFrameRate = 25;
  LatencyRow l;
  l.captured = 25;
  l.minDelay = 151'000;  // 15.1 ms
  l.medianDelay = 170'000;
  l.p90Delay = 190'000;
  l.maxDelay = 2'000'000;
  l.offset = -20'000'000'000;  // 2000 s behind
  l.against = OffsetReference::kSystem;
  devices[0].lastRow = Row(25, 0, 400000);
  devices[0].lastLatency = l;
  m.rows.OnPeriodRow(Clocks(0, 25), devices);
  l.against = OffsetReference::kTimeSource;
  devices[0].lastLatency = l;
  m.rows.OnPeriodRow(Clocks(1, 25), devices);

  std::string text = m.Text();
  SCOPED_TRACE(text);
  const std::pair<const char*, double> expected[] = {
      {"tiklo_captured_frames_total{device=\"Cam A\",host=\"lab1\"}", 50},
      {"tiklo_latency_min_seconds{device=\"Cam A\",host=\"lab1\"}", 0.0151},
      {"tiklo_latency_median_seconds{device=\"Cam A\",host=\"lab1\"}", 0.017},
      {"tiklo_latency_p90_seconds{device=\"Cam A\",host=\"lab1\"}", 0.019},
      {"tiklo_latency_max_seconds{device=\"Cam A\",host=\"lab1\"}", 0.2},
      {"tiklo_sender_clock_offset_seconds{device=\"Cam A\",host=\"lab1\"}", -2000},
      {"tiklo_sender_clock_against_time_source{device=\"Cam A\",host=\"lab1\"}", 1},
  };
  for (const auto& [series, value] : expected) {
    const std::optional<double> sample = Sample(text, series);
    ASSERT_TRUE(sample.has_value()) << series;
    EXPECT_NEAR(*sample, value, 1e-12) << series;
  }
  EXPECT_NE(text.find("# TYPE tiklo_captured_frames_total counter"), std::string::npos);
  EXPECT_NE(text.find("# TYPE tiklo_latency_p90_seconds gauge"), std::string::npos);
  EXPECT_EQ(text.find("device=\"Cam B\",host=\"lab1\"} Nan"), std::string::npos);
  EXPECT_EQ(text.find("tiklo_latency_min_seconds{device=\"Cam B\""), std::string::npos);

  devices[0].lastLatency = LatencyRow{};  // no frame with a capture time
  m.rows.OnPeriodRow(Clocks(2, 25), devices);
  text = m.Text();
  EXPECT_TRUE(
      std::isnan(*Sample(text, "tiklo_latency_p90_seconds{device=\"Cam A\",host=\"lab1\"}")));
  EXPECT_TRUE(std::isnan(
      *Sample(text, "tiklo_sender_clock_offset_seconds{device=\"Cam A\",host=\"lab1\"}")));
  EXPECT_EQ(*Sample(text, "tiklo_captured_frames_total{device=\"Cam A\",host=\"lab1\"}"), 50);
}

// A row's age grows with the clock between rows: a logger that writes no
// more rows shows it at every scrape.
TEST(RowMetrics, TheLastRowsAgeIsToldAtTheScrape) {
  FakeClock clock;
  Metrics m(clock);
  const std::string age = "tiklo_last_row_age_seconds{host=\"lab1\"}";
  EXPECT_EQ(Sample(m.Text(), age), std::nullopt);  // no row yet
  PeriodRow row = Clocks(0, 25);
  clock.monotonicNs = row.monotonicNs;
  m.rows.OnPeriodRow(row, {});
  EXPECT_EQ(Sample(m.Text(), age), 0);
  clock.monotonicNs += 2'500'000'000;
  EXPECT_EQ(Sample(m.Text(), age), 2.5);
  clock.monotonicNs += 7'000'000'000;
  EXPECT_EQ(Sample(m.Text(), age), 9.5);
  row = Clocks(9, 25);
  m.rows.OnPeriodRow(row, {});
  EXPECT_NEAR(*Sample(m.Text(), age), 0.5, 1e-9);
  EXPECT_NE(m.Text().find("# TYPE tiklo_last_row_age_seconds gauge"), std::string::npos);
}

TEST(RowMetrics, TheAgeOfTheTimeSourcesLastTime) {
  FakeClock clock;
  Metrics m(clock);
  RowMetrics& metrics = m.rows;
  const std::string age = "tiklo_time_source_age_seconds{host=\"lab1\"}";
  struct Step {
    int64_t second;
    bool hasTime;
    std::optional<double> age;
  };
  const Step steps[] = {
      {0, false, std::nullopt},  // no time yet: no age to tell
      {1, true, 0},
      {2, true, 0},
      {3, false, 1},
      {5, false, 3},
      {6, true, 0},
      {7, false, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.second);
    PeriodRow row = Clocks(step.second, 25);
    if (!step.hasTime) row.ntpTime.reset();
    metrics.OnPeriodRow(row, {});
    EXPECT_EQ(Sample(m.Text(), age), step.age);
  }
}

// Lowers the process's file size limit while it lives: a write past it
// fails with EFBIG, as one to a full disk fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved = {};
};

// The logger's own rows on the fake server, a second apart: a device's step
// series come with its first Stat row, and rows count (and age) only once
// "times.csv" took them. The failed files are the process's: the case whose
// file fails comes last.
TEST_F(LoggerTest, MetricsOfTheLoggersRows) {
  const struct {
    const char* label;
    double rate;
    int32_t framesPerCall;  // 0: the device never delivers
    int rowsBeforeFull;     // rows that reach times.csv before it is full; 0: all
    double rows;            // tiklo_rows_total after the four rows
    double rowAge;          // at the last row
    double timesCsvFailed;
  } cases[] = {
      {"frames every tick", 30, 30, 0, 4, 0, 0},
      {"no frame ever", 25, 0, 0, 4, 0, 0},
      {"times.csv full after two rows", 29.97, 30, 2, 2, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NewServer();
    FakeDevice& device = server->AddFrameSource(u"Cam A", c.rate);
    device.framesPerCall = c.framesPerCall;
    device.firstTime = kFileTimeBase;
    Metrics m(clock);
    logger = std::make_unique<LoggerState>(window, clock, kPatientCalls);
    logger->SetPeriodMs(1000);
    logger->SetRowObserver(&m.rows);
    ASSERT_EQ(logger->StartLogging(), "");
    std::optional<FileSizeLimit> full;
    for (int row = 2; row <= 4; ++row) {
      if (row == c.rowsBeforeFull + 1) {
        full.emplace(static_cast<rlim_t>(std::filesystem::file_size("times.csv")));
      }
      TickAfter(1000);
    }
    full.reset();
    const std::string text = m.Text();
    SCOPED_TRACE(text);
    EXPECT_EQ(Sample(text, "tiklo_rows_total{host=\"lab1\"}"), c.rows);
    EXPECT_EQ(Sample(text, "tiklo_last_row_age_seconds{host=\"lab1\"}"), c.rowAge);
    EXPECT_EQ(Sample(text, "tiklo_file_failed{file=\"times.csv\",host=\"lab1\"}"),
              c.timesCsvFailed);
    // The exposition has 16 digits.
    EXPECT_NEAR(Sample(text, "tiklo_device_nominal_period_seconds{device=\"Cam A\",host=\"lab1\"}")
                    .value_or(0),
                1 / c.rate, 1e-15);
    const std::optional<double> mean =
        Sample(text, "tiklo_step_mean_seconds{device=\"Cam A\",host=\"lab1\"}");
    if (c.framesPerCall > 0) {
      ASSERT_TRUE(mean.has_value());
      EXPECT_NEAR(*mean, 1 / c.rate, 1e-6);
    } else {
      EXPECT_EQ(mean, std::nullopt);
    }
    logger.reset();
  }
}

// The names and types the conventions give, each with its figure
// (platform/process_stats.h, tested on its own), beside the build's version.
TEST(ProcessMetrics, TheProcesssOwnFiguresAndTheVersion) {
  const ProcessMetrics process("lab1", "9.8.7");
  const std::string text = Exposition({&process});
  SCOPED_TRACE(text);
  EXPECT_EQ(Sample(text, "tiklo_build_info{host=\"lab1\",version=\"9.8.7\"}"), 1);
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes",
        "process_virtual_memory_bytes", "process_start_time_seconds", "process_open_fds"}) {
    EXPECT_GE(Sample(text, std::string(name) + "{host=\"lab1\"}").value_or(-1), 0) << name;
  }
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
  EXPECT_NE(text.find("# TYPE process_resident_memory_bytes gauge"), std::string::npos);
}

TEST(MetricsServer, ListenAddresses) {
  struct Case {
    const char* text;
    std::optional<ListenAddress> parsed;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", ListenAddress{"127.0.0.1", 9464}},
      {"localhost:9464", ListenAddress{"localhost", 9464}},
      {"[::1]:9464", ListenAddress{"::1", 9464}},
      {"[fd00::5]:0", ListenAddress{"fd00::5", 0}},
      {"127.0.0.1:0", ListenAddress{"127.0.0.1", 0}},
      {"9464", std::nullopt},
      {":9464", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:94a4", std::nullopt},
      {"::1:9464", std::nullopt},
      {"[]:9464", std::nullopt},
      {"[[::1]]:9464", std::nullopt},
      {"a b:9464", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ListenAddress> parsed = ParseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    EXPECT_EQ(IsListenAddress(c.text), c.parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.parsed->host);
    EXPECT_EQ(parsed->port, c.parsed->port);
  }
}

// A row's metrics, as every scrape below looks for them.
void ShowARow(MetricsServer& server) {
  std::vector<Device> devices(1);
  devices[0].name = "Cam A";
  devices[0].nominalFrameRate = 25;
  devices[0].lastRow = Row(25, 3, 400000);
  server.Observer().OnPeriodRow(Clocks(0, 25), devices);
}

// Every address a text stands for is served, all at one port: a name's
// (localhost: 127.0.0.1, and ::1 where the hosts file says so), IPv6's
// (carried to the library's server, which has none), and port 0's, whose
// port the server tells.
TEST(MetricsServer, ServesEveryAddressTheTextStandsForAtOnePort) {
  std::vector<std::string> localhost;
  std::string error;
  ASSERT_TRUE(ResolveListenHost("localhost", &localhost, &error)) << error;
  const int port = FreeLoopbackPort();
  struct Case {
    std::string text;
    std::vector<std::string> hosts;  // served, in this order
  };
  const Case cases[] = {
      {"localhost:" + std::to_string(port), localhost},
      {"[::1]:" + std::to_string(port), {"::1"}},
      {"localhost:0", localhost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<MetricsServer> server = MetricsServer::Start(c.text, &error);
    ASSERT_NE(server, nullptr) << error;
    const int served = ParseListenAddress(c.text)->port == 0 ? server->Port() : port;
    EXPECT_GT(server->Port(), 0);
    EXPECT_EQ(server->Port(), served);
    std::vector<std::string> expected;
    for (const std::string& host : c.hosts) expected.push_back(EndpointText(host, served));
    EXPECT_EQ(server->Addresses(), expected);
    ShowARow(*server);
    for (const std::string& address : server->Addresses()) {
      SCOPED_TRACE(address);
      std::string body;
      ASSERT_TRUE(HttpGet(address, "/metrics", 5000, &body));
      for (const char* series :
           {"tiklo_dropped_frames_total{device=\"Cam A\",host=\"", "tiklo_build_info{host=\"",
            "process_resident_memory_bytes{host=\""}) {
        EXPECT_NE(body.find(series), std::string::npos) << series << "\n" << body;
      }
    }
  }
}

// A socket listening on `host` (numeric) at a port the system chose, as
// another program holds it; its address in *taken.
int ListenElsewhere(const std::string& host, std::string* taken) {
  sockaddr_storage address = {};
  socklen_t size = 0;
  if (!ToSocketAddress(host, 0, &address, &size)) return -1;
  const int s = socket(address.ss_family, SOCK_STREAM, 0);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(s);
    return -1;
  }
  *taken = EndpointText(host, SocketPort(reinterpret_cast<const sockaddr*>(&address)));
  return s;
}

// Why an address cannot be served, in words rather than the library's.
TEST(MetricsServer, SaysWhyAnAddressCannotBeServed) {
  std::string v4Taken;
  std::string v6Taken;
  const int v4 = ListenElsewhere("127.0.0.1", &v4Taken);
  const int v6 = ListenElsewhere("::1", &v6Taken);
  ASSERT_GE(v4, 0);
  ASSERT_GE(v6, 0);
  std::string error;
  // A label over 63 characters: refused by the resolver without a query.
  const std::string unknown = std::string(70, 'a') + ".invalid:0";
  const std::pair<std::string, std::string> cases[] = {
      {v4Taken, "cannot listen on " + v4Taken + ": the port is in use"},
      {v6Taken, "cannot listen on " + v6Taken + ": the port is in use"},
      // TEST-NET-1: documentation's, on no machine.
      {"192.0.2.1:0", "cannot listen on 192.0.2.1:0: no such address on this machine"},
      {unknown, "cannot listen on " + unknown + ": the name does not resolve ("},
      {"9464", "'9464' is not ADDRESS:PORT"},
  };
  for (const auto& [text, said] : cases) {
    SCOPED_TRACE(text);
    error.clear();
    EXPECT_EQ(MetricsServer::Start(text, &error), nullptr);
    EXPECT_EQ(error.substr(0, said.size()), said);
  }
  close(v4);
  close(v6);
}

// Connections that send nothing hold no scrape back: each is dropped after
// the request timeout, and workers enough serve the scrape meanwhile; on
// IPv6 too, where the relay carries them.
TEST(MetricsServer, IdleConnectionsDoNotHoldAScrapeBack) {
  for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(text);
    std::string error;
    std::unique_ptr<MetricsServer> server = MetricsServer::Start(text, &error);
    ASSERT_NE(server, nullptr) << error;
    ShowARow(*server);
    const std::string host = ParseListenAddress(text)->host;
    sockaddr_storage address = {};
    socklen_t size = 0;
    ASSERT_TRUE(ToSocketAddress(host, server->Port(), &address, &size));
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
      const int s = socket(address.ss_family, SOCK_STREAM, 0);
      ASSERT_GE(s, 0);
      idle.push_back(s);
      ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&address), size), 0) << i;
    }
    const auto start = std::chrono::steady_clock::now();
    std::string body;
    // 100 idle connections and 64 workers: the scrape may wait for two
    // rounds of the request timeout (300 ms), and a loaded machine more;
    // a connection held for good would hold it for ever.
    const bool answered = HttpGet(server->Addresses().at(0), "/metrics", 3000, &body);
    const auto waited = std::chrono::steady_clock::now() - start;
    for (const int s : idle) close(s);
    EXPECT_TRUE(answered);
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_NE(body.find("tiklo_rows_total{host=\""), std::string::npos) << body;
  }
}

}  // namespace
