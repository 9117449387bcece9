/*
 * Checks the address text, opens the listener and connects a metric registry to it. Start opens
 * the listener before it builds the object, so a failure to listen ends as *error and a null
 * result, never as a half-built server.
 */
#include "metrics/metrics_server.h"

#include <exception>

#include "platform/host_name.h"

namespace {

// Requests are few (one scrape a second or so): one thread serves them.
constexpr size_t kServerThreads = 1;

}  // namespace

bool IsListenAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
      text.size() - colon - 1 > 5) {
    return false;
  }
  long port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + (text[i] - '0');
  }
  const std::string address = text.substr(0, colon);
  // "[::1]" passes by its brackets, while "[]" is too short and then fails the character test, as
  // does a bare "::1".
  const bool bracketed = address.front() == '[' && address.back() == ']' && address.size() > 2;
  return port <= 65535 && (bracketed || address.find_first_of(":[] ") == std::string::npos);
}

std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string& address,
                                                    std::string* error) {
  if (!IsListenAddress(address)) {
    *error = "'" + address + "' is not ADDRESS:PORT";
    return nullptr;
  }
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(address, kServerThreads);
  } catch (const std::exception& e) {
    *error = "cannot listen on " + address + ": " + e.what();
    return nullptr;
  }
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(exposer), HostName()));
}

MetricsServer::MetricsServer(std::unique_ptr<prometheus::Exposer> exposer, const std::string& host)
    : registry(std::make_shared<prometheus::Registry>()),
      metrics(*registry, host),
      exposer(std::move(exposer)) {
  // Needs "this->": the parameter of the same name has been moved from and is null. The exposer
  // keeps only a weak reference, so the registry member is what keeps the metrics served.
  this->exposer->RegisterCollectable(registry);
}

int MetricsServer::Port() const {
  // Asked of the exposer, since a requested port 0 becomes a real one only on listening.
  const std::vector<int> ports = exposer->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}
