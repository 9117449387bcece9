/*
 * Start creates nothing here and returns null for any address, but its message still tells a
 * malformed address from missing metrics support.
 */
#include "metrics/metrics_server.h"

std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string& address,
                                                    std::string* error) {
  *error = IsListenAddress(address) ? "this build serves no metrics (built without prometheus-cpp)"
                                    : "'" + address + "' is not ADDRESS:PORT";
  return nullptr;
}

bool MetricsServer::Available() { return false; }
