#include <cerrno>
#include <exception>
#include <utility>

#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include "metrics/metrics_server.h"
#include "metrics/process_metrics.h"
#include "metrics/row_age.h"
#include "metrics/row_metrics.h"
#include "platform/clock.h"
#include "platform/host_name.h"
#include "platform/listen_socket.h"
#include "platform/tcp_relay.h"

namespace {

// A connection that sends nothing holds a worker until the request timeout:
// with this many workers, a scrape behind 100 such connections waits one
// timeout at most. A scraper sends its request as soon as it is connected,
// so the timeout only cuts clients that stall.
constexpr char kServerThreads[] = "64";
constexpr char kRequestTimeoutMs[] = "300";
// How often port 0 is chosen again for a name whose addresses have the
// port chosen first in use elsewhere.
constexpr int kPortChoices = 5;

class PrometheusServer final : public MetricsServer {
 public:
  PrometheusServer(std::unique_ptr<prometheus::Exposer> listening,
                   std::unique_ptr<TcpRelay> relaying, int listenPort,
                   std::vector<std::string> listenAddresses, const std::string& host)
      : registry(std::make_shared<prometheus::Registry>()),
        rowAge(std::make_shared<RowAge>(SystemClock(), host)),
        process(std::make_shared<ProcessMetrics>(host, TIKLO_VERSION)),
        metrics(*registry, *rowAge, host),
        port(listenPort),
        addresses(std::move(listenAddresses)),
        exposer(std::move(listening)),
        relay(std::move(relaying)) {
    exposer->RegisterCollectable(registry);
    exposer->RegisterCollectable(rowAge);
    exposer->RegisterCollectable(process);
  }

  RowObserver& Observer() override { return metrics; }
  int Port() const override { return port; }
  const std::vector<std::string>& Addresses() const override { return addresses; }

 private:
  std::shared_ptr<prometheus::Registry> registry;
  std::shared_ptr<RowAge> rowAge;
  std::shared_ptr<ProcessMetrics> process;
  RowMetrics metrics;
  const int port;
  const std::vector<std::string> addresses;
  // Last, so that they stop serving (after a scrape in progress) before the
  // metrics go; the relay before the server it carries connections to.
  std::unique_ptr<prometheus::Exposer> exposer;
  std::unique_ptr<TcpRelay> relay;
};

// "cannot listen on localhost:9464 ([::1]:9464): the port is in use"; the
// address tried is named where the text asked for another.
std::string CannotListen(const std::string& asked, const std::string& tried,
                         const std::string& why) {
  return "cannot listen on " + asked + (tried.empty() || tried == asked ? "" : " (" + tried + ")") +
         ": " + why;
}

bool IsIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

}  // namespace

bool MetricsServer::Available() { return true; }

std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string& address,
                                                    std::string* error) {
  const std::optional<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed) {
    *error = "'" + address + "' is not ADDRESS:PORT";
    return nullptr;
  }
  std::vector<std::string> numeric;
  std::string why;
  if (!ResolveListenHost(parsed->host, &numeric, &why)) {
    *error = CannotListen(address, "", "the name does not resolve (" + why + ")");
    return nullptr;
  }
  // Every address is tried first, so that a failure names the address and
  // its reason (the library says only that it could not start). With port
  // 0 the first chooses the port all of them take; one the others have in
  // use is chosen again, a few times.
  int port = parsed->port;
  for (int attempt = 1;; ++attempt) {
    int failed = 0;
    std::string failedAddress;
    int tried = parsed->port;
    for (const std::string& each : numeric) {
      failed = TryListen(each, tried, &tried);
      if (failed != 0) {
        failedAddress = each;
        break;
      }
    }
    port = tried;
    if (failed == 0) break;
    if (parsed->port != 0 || failed != EADDRINUSE || failedAddress == numeric.front() ||
        attempt == kPortChoices) {
      *error = CannotListen(address, EndpointText(failedAddress, port), ListenErrorText(failed));
      return nullptr;
    }
  }
  // The library's web server has no IPv6 (Debian builds it without): it
  // serves the IPv4 addresses, and one on loopback to which a relay carries
  // the connections made to the IPv6 ones.
  std::string ports;
  std::vector<std::string> served;
  std::vector<std::string> ipv6;
  for (const std::string& each : numeric) {
    served.push_back(EndpointText(each, port));
    if (IsIpv6(each)) {
      ipv6.push_back(each);
    } else {
      ports += (ports.empty() ? "" : ",") + served.back();
    }
  }
  if (!ipv6.empty()) ports += (ports.empty() ? "" : ",") + std::string("127.0.0.1:0");
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", ports, "num_threads", kServerThreads,
                                 "request_timeout_ms", kRequestTimeoutMs});
  } catch (const std::exception& e) {
    // Free a moment ago: taken meanwhile, or refused for a reason the try
    // did not meet.
    *error =
        CannotListen(address, "", std::string("the web server did not start (") + e.what() + ")");
    return nullptr;
  }
  std::unique_ptr<TcpRelay> relay;
  if (!ipv6.empty()) {
    std::string failedAddress;
    int failed = 0;
    relay =
        TcpRelay::Start(ipv6, port, exposer->GetListeningPorts().back(), &failedAddress, &failed);
    if (!relay) {
      *error = CannotListen(address, EndpointText(failedAddress, port), ListenErrorText(failed));
      return nullptr;
    }
  }
  return std::make_unique<PrometheusServer>(std::move(exposer), std::move(relay), port,
                                            std::move(served), HostName());
}
