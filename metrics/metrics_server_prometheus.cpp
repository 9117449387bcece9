#include <exception>

#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include "metrics/metrics_server.h"
#include "metrics/row_metrics.h"
#include "platform/host_name.h"

namespace {

// Requests are few (one scrape a second or so): one thread serves them.
constexpr size_t kServerThreads = 1;

class PrometheusServer final : public MetricsServer {
 public:
  PrometheusServer(std::unique_ptr<prometheus::Exposer> listening, const std::string& host)
      : registry(std::make_shared<prometheus::Registry>()),
        metrics(*registry, host),
        exposer(std::move(listening)) {
    exposer->RegisterCollectable(registry);
  }

  RowObserver& Observer() override { return metrics; }
  int Port() const override {
    const std::vector<int> ports = exposer->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
  }

 private:
  std::shared_ptr<prometheus::Registry> registry;
  RowMetrics metrics;
  // Last, so that it stops serving (after a scrape in progress) before the
  // metrics go.
  std::unique_ptr<prometheus::Exposer> exposer;
};

}  // namespace

bool MetricsServer::Available() { return true; }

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
  return std::make_unique<PrometheusServer>(std::move(exposer), HostName());
}
