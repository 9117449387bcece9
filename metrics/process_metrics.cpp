/*
 * Builds the process's metric families anew at each scrape, from one reading of the system's
 * figures. Only the host and version strings last between scrapes, and Collect just reads them.
 */
#include "metrics/process_metrics.h"

#include <optional>

#include "platform/process_stats.h"

namespace {

// Makes a family of one sample. The value must go into the field that matches `type`, since the
// text format is written from that field and the other would stay unread.
prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type,
                                const prometheus::ClientMetric::Label& host, double value) {
  prometheus::ClientMetric metric;
  metric.label = {host};
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {metric}};
}

}  // namespace

ProcessMetrics::ProcessMetrics(const std::string& host, const std::string& version)
    : host(host), version(version) {}

std::vector<prometheus::MetricFamily> ProcessMetrics::Collect() const {
  const prometheus::ClientMetric::Label hostLabel{"host", host};
  prometheus::MetricFamily build =
      Family("tiklo_build_info", "The version of Tiklo that runs (always 1).",
             prometheus::MetricType::Gauge, hostLabel, 1);
  // Family sets the host label alone, so the version is added here, before `build` is copied into
  // the list.
  build.metric.front().label.push_back({"version", version});
  std::vector<prometheus::MetricFamily> families{build};
  const std::optional<ProcessStats> stats = ReadProcessStats();
  // The process families are left out together rather than sent as 0, which would read as a
  // measured value.
  if (!stats) return families;
  using prometheus::MetricType;
  families.push_back(Family("process_cpu_seconds_total", "User and system CPU time, seconds.",
                            MetricType::Counter, hostLabel, stats->cpuSeconds));
  families.push_back(Family("process_resident_memory_bytes", "Resident memory, bytes.",
                            MetricType::Gauge, hostLabel,
                            static_cast<double>(stats->residentBytes)));
  families.push_back(Family("process_virtual_memory_bytes", "Virtual memory, bytes.",
                            MetricType::Gauge, hostLabel,
                            static_cast<double>(stats->virtualBytes)));
  families.push_back(Family("process_start_time_seconds",
                            "Start time of the process, seconds since 1970.", MetricType::Gauge,
                            hostLabel, stats->startTimeSeconds));
  families.push_back(Family("process_open_fds", "Open file descriptors.", MetricType::Gauge,
                            hostLabel, static_cast<double>(stats->openFds)));
  return families;
}
