#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "services/network_test/diagnostic_programs.h"
#include "services/platform/process_runner.h"

namespace halvyn {

class WindowsTunRouteInspector;

// A diagnostic check that failed; the message is what the user sees.
class NetworkDiagnosticsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The checks of the network test page and the connection health check. Each gives a short text
// on success and fails with an error whose message the caller shows.
class NetworkDiagnostics {
 public:
  virtual ~NetworkDiagnostics() = default;
  // An HTTP check of the entered address (and, with the fallback, of the built-in pages) through
  // the HTTP proxy 127.0.0.1:`mixedPort`.
  virtual QCoro::Task<std::string> checkHttpViaProxy(std::string input, std::int64_t mixedPort,
                                                     bool allowFallback = true) = 0;
  // The same check straight out, while our tunnel holds the capture routes.
  virtual QCoro::Task<std::string> checkHttpViaTun(std::string input,
                                                   bool allowFallback = true) = 0;
  // The IPv4 part of the route table, at most 24 lines.
  virtual QCoro::Task<std::string> checkRouteTable() = 0;
  // The first 6 addresses of `host` joined by ", ", or "No DNS records".
  virtual QCoro::Task<std::string> checkDns(std::string host) = 0;
};

// curl's connect and total limits, in whole seconds.
int timeoutSecondsForCurl();

// The check address followed by the built-in fallback pages, normalised, without repeats.
// Throws DiagnosticUrlFormatError.
std::vector<std::string> diagnosticHttpProbeTargets(const std::string& url);

// The first 2 (route command: 4) non-empty trimmed lines joined by " | ", at most 240
// characters (longer: the first 237 and "...").
std::string _processErrorSummary(std::string_view text);
std::string _routeCommandErrorSummary(std::string_view text);

bool _isIpv4SectionHeading(std::string_view lowerCasedLine);
// The IPv4 part of a route table dump (from its heading, else from "Active Routes:", else from
// the top, up to the IPv6 heading), non-empty lines only, at most 24 of them.
std::string formatRouteTableOutputForDiagnostics(std::string_view output, bool ipv4Only = true);

// The DNS check's text for the addresses a lookup gave, in the resolver's order.
std::string formatDnsAddresses(const std::vector<std::string>& addresses);

// The curl arguments of one HTTP check: the proxy arguments, the limits, the body thrown away,
// only the status printed, the URL.
std::vector<std::string> curlCheckArguments(const std::vector<std::string>& proxyArguments,
                                            const std::string& discardOutput,
                                            const std::string& url);

class DefaultNetworkDiagnostics final : public NetworkDiagnostics {
 public:
  // A bound of our own on a curl run, far beyond curl's own limits: only a wedged child meets it.
  static constexpr Millis kCurlRunLimit{30000};
  static constexpr Millis kRouteRunLimit{30000};

  DefaultNetworkDiagnostics(ProcessRunner* processes,
                            std::shared_ptr<WindowsTunRouteInspector> routes,
                            DiagnosticPrograms programs = nativeDiagnosticPrograms())
      : _processes(processes), _routes(std::move(routes)), _programs(std::move(programs)) {}

  QCoro::Task<std::string> checkHttpViaProxy(std::string input, std::int64_t mixedPort,
                                             bool allowFallback = true) override;
  QCoro::Task<std::string> checkHttpViaTun(std::string input, bool allowFallback = true) override;
  QCoro::Task<std::string> checkRouteTable() override;
  QCoro::Task<std::string> checkDns(std::string host) override;

  const DiagnosticPrograms& programs() const { return _programs; }

 private:
  QCoro::Task<std::string> _checkHttpWithCurl(std::string url, bool allowFallback,
                                              std::vector<std::string> proxyArguments,
                                              std::string via);
  QCoro::Task<std::string> _checkSingleHttpWithCurl(std::string url,
                                                    std::vector<std::string> proxyArguments,
                                                    std::string via);
  QCoro::Task<void> _requireTunRoute();

  ProcessRunner* _processes;
  std::shared_ptr<WindowsTunRouteInspector> _routes;
  DiagnosticPrograms _programs;
};

}  // namespace halvyn
