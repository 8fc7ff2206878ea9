#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/async/shared.h"
#include "base/async/single_flight.h"
#include "base/async/task_tracker.h"
#include "base/store/preferences_store.h"
#include "services/api/api_endpoints.h"
#include "services/api/signed_endpoint_list.h"
#include "services/http/http_client.h"
#include "services/platform/locale_info.h"

namespace halvyn {

struct ApiEndpointResolverOptions {
  TimerService* timers = nullptr;           // clock, probe and refresh time-outs
  PreferencesStore* preferences = nullptr;  // where the resolver keeps its state
  HttpClientOptions http;                   // trust (and, in tests, the host map)
  EndpointKeyTable keys = builtInEndpointListKeys();
  std::vector<std::string> builtInHosts = builtInApiHosts();
  std::vector<std::string> mirrorUrls = builtInEndpointMirrorUrls();
  // The device's own guess at its country; default: detectDeviceCountryFallback on the
  // platform's locale and time-zone names.
  std::function<std::optional<std::string>()> detectDeviceCountry;
};

// Decides which backend host the app talks to: the last host that passed a health probe, the
// hosts of the signed endpoint list for the client's country, and the built-in hosts. Probes
// candidates in parallel when a request failed, refreshes the signed list from the API hosts or
// the mirrors, and keeps its state in the preferences store. One per process, owned by the app
// root and shared by every API client.
class ApiEndpointResolver : public std::enable_shared_from_this<ApiEndpointResolver> {
 public:
  static constexpr const char* kLastGoodHostKey = "halvyn.api_endpoints.last_good_host";
  static constexpr const char* kLastRefreshKey = "halvyn.api_endpoints.last_refresh_ms";
  static constexpr const char* kSignedListKey = "halvyn.api_endpoints.signed_list";
  static constexpr const char* kMaxSequenceKey = "halvyn.api_endpoints.max_sequence";
  static constexpr const char* kCountryKey = "halvyn.api_endpoints.country";

  static constexpr Millis kProbeTimeout{5000};
  static constexpr Millis kRefreshTimeout{8000};
  static constexpr std::int64_t kRefreshIntervalMs = 21'600'000;

  static std::shared_ptr<ApiEndpointResolver> create(ApiEndpointResolverOptions options);

  // Loads the stored state once; every later call waits for the same load.
  QCoro::Task<void> ensureLoaded();

  const std::string& activeHost() const { return _activeHost; }
  std::string activeBaseUrl() const { return apiBaseUrlForHost(_activeHost); }
  std::optional<std::string> country() const;
  std::vector<std::string> candidateHosts() const;
  std::vector<std::string> effectiveApiHosts() const;
  std::vector<std::string> effectiveWebsiteHosts() const;
  const std::optional<SignedEndpointList>& signedList() const { return _signedList; }
  std::optional<std::int64_t> maxSequence() const { return _maxSequence; }
  const std::vector<std::string>& builtInHosts() const { return _builtInHosts; }
  bool isKnownApiHost(const std::string& host) const;

  // The healthy host that became active, or nothing. Callers that arrive while a probe runs
  // share it.
  QCoro::Task<std::optional<std::string>> probe();
  // The probe's winner when it differs from the host that just failed.
  QCoro::Task<std::optional<std::string>> failoverFrom(std::string failedHost);
  // True when a document was fetched, verified and accepted. Never fails. Callers that arrive
  // while a refresh runs share it (their skip set is not used).
  QCoro::Task<bool> refreshEndpointList(std::set<std::string> skipHosts = {});
  // False when the last attempt is less than six hours old, else refreshEndpointList().
  QCoro::Task<bool> refreshIfDue();
  // Holds and stores a verified list; a lower sequence than the highest accepted one fails
  // with "sequence rollback".
  QCoro::Task<void> accept(SignedEndpointList list);

  // Work started without a waiter (probes after a reset, store removals).
  TaskTracker& background() { return _background; }

 private:
  explicit ApiEndpointResolver(ApiEndpointResolverOptions options);

  static QCoro::Task<void> _load(std::shared_ptr<ApiEndpointResolver> self);
  static QCoro::Task<std::optional<std::string>> _probeCandidates(
      std::shared_ptr<ApiEndpointResolver> self);
  static QCoro::Task<std::optional<std::string>> _firstHealthy(
      std::shared_ptr<ApiEndpointResolver> self, std::vector<std::string> hosts);
  static QCoro::Task<bool> _probeHost(std::shared_ptr<ApiEndpointResolver> self, std::string host);
  static QCoro::Task<bool> _refresh(std::shared_ptr<ApiEndpointResolver> self,
                                    std::set<std::string> skipHosts);
  static QCoro::Task<void> _accept(std::shared_ptr<ApiEndpointResolver> self,
                                   SignedEndpointList list);
  static QCoro::Task<void> _recordServerCountry(std::shared_ptr<ApiEndpointResolver> self,
                                                HttpHeaders headers);
  static QCoro::Task<void> _remember(std::shared_ptr<ApiEndpointResolver> self, std::string host);
  static QCoro::Task<void> _forgetLastGoodHost(std::shared_ptr<ApiEndpointResolver> self);
  static QCoro::Task<void> _backgroundProbe(std::shared_ptr<ApiEndpointResolver> self);
  void _resetPrimary();
  std::shared_ptr<HttpClient> _http();
  const std::optional<std::string>& _deviceFallbackCountry() const;

  TimerService* _timers;
  PreferencesStore* _preferences;
  HttpClientOptions _httpOptions;
  EndpointListVerifier _verifier;
  std::vector<std::string> _builtInHosts;
  std::vector<std::string> _mirrorUrls;
  std::function<std::optional<std::string>()> _detectDeviceCountry;

  std::optional<SignedEndpointList> _signedList;
  std::optional<std::int64_t> _maxSequence;
  std::optional<std::string> _lastGoodHost;
  std::string _activeHost;
  std::optional<std::string> _serverCountry;
  mutable std::optional<std::optional<std::string>> _deviceCountry;  // computed once
  std::uint64_t _generation = 0;

  std::optional<Shared<void>> _loaded;
  SingleFlight<std::optional<std::string>> _probeFlight;
  SingleFlight<bool> _refreshFlight;
  std::shared_ptr<HttpClient> _httpClient;
  TaskTracker _background;
};

// Trimmed, lower-cased, one trailing "." removed.
std::string normalizeEndpointHost(std::string_view host);
// Trimmed and upper-cased when that is two ASCII letters; nothing otherwise.
std::optional<std::string> normalizeCountryCode(const std::optional<std::string>& code);
// "CN" for the time zones of China; else the region part of the locale name; else nothing.
std::optional<std::string> countryFromDeviceHints(const std::optional<std::string>& localeName,
                                                  const std::optional<std::string>& timeZoneName);
// countryFromDeviceHints of the platform's names (a name that cannot be read counts as none).
std::optional<std::string> detectDeviceCountryFallback(const LocaleInfo& locale);

}  // namespace halvyn
