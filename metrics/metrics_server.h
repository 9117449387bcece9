// Serves the logger's metrics at http://ADDRESS:PORT/metrics in the
// Prometheus text format, from threads of its own (prometheus-cpp's
// exposer): the logger's tick only sets values (RowMetrics). A build
// without prometheus-cpp has a server that never starts.
#pragma once

#include <memory>
#include <string>

#include "logger/logger_state.h"

// "ADDRESS:PORT" with an address (a name, IPv4, or IPv6 in brackets) and a
// port from 0 to 65535 (0: any free one), so that the server listens on
// that address only. False for any other text, such as a bare port.
bool IsListenAddress(const std::string& text);

class MetricsServer {
 public:
  // Listens on `address` (IsListenAddress); none, with *error set, when the
  // text is no such address, it cannot listen there, or the build has no
  // metrics.
  static std::unique_ptr<MetricsServer> Start(const std::string& address, std::string* error);
  // False in a build without metrics, whose Start always fails.
  static bool Available();
  virtual ~MetricsServer() = default;

  // What the logger tells of each row (LoggerState::SetRowObserver).
  virtual RowObserver& Observer() = 0;
  // The port it listens on.
  virtual int Port() const = 0;
};
