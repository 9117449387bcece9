// Serves the logger's metrics at http://ADDRESS:PORT/metrics in the
// Prometheus text format, from threads of its own (prometheus-cpp's
// exposer): the logger's tick only sets values (RowMetrics).
#pragma once

#include <memory>
#include <string>

#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include "metrics/row_metrics.h"

// "ADDRESS:PORT" with an address (a name, IPv4, or IPv6 in brackets) and a
// port from 0 to 65535 (0: any free one), so that the server listens on
// that address only. False for any other text, such as a bare port.
bool IsListenAddress(const std::string& text);

class MetricsServer {
 public:
  // Listens on `address` (IsListenAddress); none, with *error set, when the
  // text is no such address or it cannot listen there.
  static std::unique_ptr<MetricsServer> Start(const std::string& address, std::string* error);
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // What the logger tells of each row (LoggerState::SetRowObserver).
  RowObserver& Observer() { return metrics; }
  // The port it listens on.
  int Port() const;

 private:
  MetricsServer(std::unique_ptr<prometheus::Exposer> exposer, const std::string& host);

  std::shared_ptr<prometheus::Registry> registry;
  RowMetrics metrics;
  // Last, so that it stops serving (after a scrape in progress) before the
  // metrics go.
  std::unique_ptr<prometheus::Exposer> exposer;
};
