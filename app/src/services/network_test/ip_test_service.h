#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "models/json.h"
#include "services/http/http_client.h"

namespace halvyn {

// One row of the exit-IP test: what one public service reports about the address the internet
// sees.
struct IpTestResult {
  std::string providerLabel;
  std::string ip;        // trimmed; empty on failure
  std::string location;  // the provider's non-empty location parts joined by " · "
  std::int64_t elapsedMs = 0;
  std::optional<std::string> error;  // the formatted failure; none on success
  std::string countryCode;           // an assigned ISO 3166-1 alpha-2 code, or empty

  bool succeeded() const { return !error && !ip.empty(); }
};

// A provider's body that cannot be read.
class IpTestFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

IpTestResult parseIpInfoResult(std::string_view body, std::int64_t elapsedMs);
IpTestResult parseGeoLookupResult(std::string_view body, std::int64_t elapsedMs);
IpTestResult parseCloudflareResult(std::string_view body, std::int64_t elapsedMs);

// The value's text, trimmed and upper-cased, when it is one of the 249 assigned ISO 3166-1
// alpha-2 codes; else the empty text. Null and absent values give the empty text.
std::string normalizeIpTestCountryCode(const Json& value);

// Every assigned code, space-separated, with a space at both ends.
extern const std::string_view kIsoCountryCodes;

class IpTestService {
 public:
  virtual ~IpTestService() = default;
  // One row per provider, in the fixed provider order. With a mixed port the queries go through
  // the local proxy and so show the exit address of the connection.
  virtual QCoro::Task<std::vector<IpTestResult>> queryAll(std::optional<int> mixedPort) = 0;
};

struct IpTestSettings {
  TimerService* timers = nullptr;  // required: time limits and the stopwatch
  std::string ipInfoHost = "ipinfo.io";
  std::string geoLookupHost = "api.ip.sb";
  std::string cloudflareHost = "www.cloudflare.com";
  // The client's TLS trust and host map; tests point them at loopback fixtures.
  HttpClientOptions client;
  // Without a mixed port the queries follow the environment's proxy settings.
  bool useEnvironmentProxy = true;
};

// Queries the three providers at once on one client of its own, closed at the end.
class DefaultIpTestService final : public IpTestService {
 public:
  explicit DefaultIpTestService(IpTestSettings settings) : _settings(std::move(settings)) {}

  QCoro::Task<std::vector<IpTestResult>> queryAll(std::optional<int> mixedPort) override;

  std::shared_ptr<HttpClient> _createClient(std::optional<int> mixedPort) const;

 private:
  IpTestSettings _settings;
};

}  // namespace halvyn
