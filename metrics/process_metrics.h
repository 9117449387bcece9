// The process's own figures under the names the Prometheus conventions give
// them, read from the system at each scrape: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_start_time_seconds and process_open_fds; beside them
// tiklo_build_info{version} (always 1), which says what runs.
#pragma once

#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

class ProcessMetrics final : public prometheus::Collectable {
 public:
  // Every sample carries host="<host>"; the build's version is `version`.
  ProcessMetrics(const std::string& host, const std::string& version);

  // Runs on the server's threads (platform/process_stats.h: a few system
  // calls). Only tiklo_build_info when the system tells nothing.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string host;
  std::string version;
};
