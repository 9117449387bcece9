#include <exception>

#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include "metrics/metrics_server.h"
#include "metrics/process_metrics.h"
#include "metrics/row_age.h"
#include "metrics/row_metrics.h"
#include "platform/clock.h"
#include "platform/host_name.h"

namespace {

// A connection that sends nothing holds a worker until the request timeout:
// with this many workers, a scrape behind 100 such connections waits one
// timeout at most. A scraper sends its request as soon as it is connected,
// so the timeout only cuts clients that stall.
constexpr char kServerThreads[] = "64";
constexpr char kRequestTimeoutMs[] = "300";

class PrometheusServer final : public MetricsServer {
 public:
  PrometheusServer(std::unique_ptr<prometheus::Exposer> listening, const std::string& host)
      : registry(std::make_shared<prometheus::Registry>()),
        rowAge(std::make_shared<RowAge>(SystemClock(), host)),
        process(std::make_shared<ProcessMetrics>(host, TIKLO_VERSION)),
        metrics(*registry, *rowAge, host),
        exposer(std::move(listening)) {
    exposer->RegisterCollectable(registry);
    exposer->RegisterCollectable(rowAge);
    exposer->RegisterCollectable(process);
  }

  RowObserver& Observer() override { return metrics; }
  int Port() const override {
    const std::vector<int> ports = exposer->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
  }

 private:
  std::shared_ptr<prometheus::Registry> registry;
  std::shared_ptr<RowAge> rowAge;
  std::shared_ptr<ProcessMetrics> process;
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
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", kServerThreads,
                                 "request_timeout_ms", kRequestTimeoutMs});
  } catch (const std::exception& e) {
    *error = "cannot listen on " + address + ": " + e.what();
    return nullptr;
  }
  return std::make_unique<PrometheusServer>(std::move(exposer), HostName());
}
