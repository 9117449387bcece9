// Serves the logger's metrics at http://ADDRESS:PORT/metrics in the
// Prometheus text format, from threads of its own (prometheus-cpp's
// exposer): the logger's tick only sets values (RowMetrics). A build
// without prometheus-cpp has a server that never starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logger/logger_state.h"
#include "metrics/listen_address.h"

class MetricsServer {
 public:
  // Listens on `address` (IsListenAddress): on each address a name resolves
  // to, all at the one port (for port 0, one the system chose). None, with
  // *error saying why, when the text is no ADDRESS:PORT, the name does not
  // resolve, an address cannot be listened on (the port is in use, no such
  // address on this machine, ...) or the build has no metrics. A name may
  // cost a lookup.
  static std::unique_ptr<MetricsServer> Start(const std::string& address, std::string* error);
  // False in a build without metrics, whose Start always fails.
  static bool Available();
  virtual ~MetricsServer() = default;

  // What the logger tells of each row (LoggerState::SetRowObserver).
  virtual RowObserver& Observer() = 0;
  // The port it listens on.
  virtual int Port() const = 0;
  // Where it listens, ports filled in, in the resolver's order:
  // "127.0.0.1:9464", "[::1]:9464".
  virtual const std::vector<std::string>& Addresses() const = 0;
};

// "http://127.0.0.1:9464/metrics, http://[::1]:9464/metrics": where
// `server` serves, for a person to read.
std::string MetricsUrls(const MetricsServer& server);
