/*
 * Joins the addresses a server listens on into one comma-separated line of URLs.
 */
#include "metrics/metrics_server.h"

std::string MetricsUrls(const MetricsServer& server) {
  std::string urls;
  for (const std::string& address : server.Addresses()) {
    urls += (urls.empty() ? "http://" : ", http://") + address + "/metrics";
  }
  return urls;
}
