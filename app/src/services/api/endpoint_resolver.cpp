/*
 * Finds an API host that answers and moves on to another when one fails. Stored state is loaded
 * once through ensureLoaded(), which probing and refreshing await first; candidateHosts() then
 * sets the order in which hosts are tried. A probe asks their /health and remembers the winner,
 * and if none answers it looks for a newer signed list and tries the hosts that brings. A newer
 * list, or a country that changes the effective hosts, raises _generation and starts a background
 * probe; a probe already running compares the number to notice. The coroutines hold the resolver
 * through self while suspended.
 */
#include "services/api/endpoint_resolver.h"

#include <QLoggingCategory>
#include <QString>
#include <QUrl>
#include <algorithm>

#include "base/async/with_timeout.h"
#include "models/json.h"

namespace halvyn {

Q_LOGGING_CATEGORY(lcEndpoints, "halvyn.endpoints")

namespace {

// Keeps the first position of a repeated host, so the order of the calls is the order of
// preference.
void appendDistinct(std::vector<std::string>& out, const std::string& host) {
  if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Runs an exchange under a time-out; when the time runs out the exchange is aborted as well.
QCoro::Task<HttpResponse> sendWithin(std::shared_ptr<HttpClient> http, HttpRequest request,
                                     Millis limit, TimerService* timers) {
  // Shared with the request, so the exchange can still be aborted after the request has been moved
  // into send().
  auto trigger = std::make_shared<AbortTrigger>();
  request.abort = trigger;
  auto sending = http->send(std::move(request));
  try {
    auto bounded = withTimeout(std::move(sending), limit, timers, "Request timed out");
    co_return co_await std::move(bounded);
  } catch (const TimeoutError&) {
    trigger->fire();
    throw;
  }
}

// The status of an answer; the exchange is dropped as soon as its head has arrived.
QCoro::Task<int> statusOf(std::shared_ptr<HttpClient> http, HttpRequest request) {
  auto opening = http->open(std::move(request));
  std::unique_ptr<HttpStream> stream = co_await std::move(opening);
  co_return stream->head().statusCode;
}

// The limit covers the time until the head arrives, since statusOf() does not read the body.
QCoro::Task<int> statusWithin(std::shared_ptr<HttpClient> http, HttpRequest request, Millis limit,
                              TimerService* timers) {
  auto trigger = std::make_shared<AbortTrigger>();
  request.abort = trigger;
  try {
    auto bounded = withTimeout(statusOf(std::move(http), std::move(request)), limit, timers,
                               "Request timed out");
    co_return co_await std::move(bounded);
  } catch (const TimeoutError&) {
    trigger->fire();
    throw;
  }
}

}  // namespace

// Hosts are compared as plain text, so both sides need this form: " HOST. " becomes "host". Just
// one trailing dot is removed, and blank input gives an empty string.
std::string normalizeEndpointHost(std::string_view host) {
  std::string out = QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size()))
                        .trimmed()
                        .toLower()
                        .toStdString();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Checks the shape and not whether the country exists: " de " gives "DE" and "ZZ" passes, while
// "DEU" and "D1" give nothing.
std::optional<std::string> normalizeCountryCode(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  const std::string upper = QString::fromStdString(*code).trimmed().toUpper().toStdString();
  if (upper.size() == 2 && upper[0] >= 'A' && upper[0] <= 'Z' && upper[1] >= 'A' &&
      upper[1] <= 'Z') {
    return upper;
  }
  return std::nullopt;
}

// The time zone outranks the locale: "Asia/Shanghai" with "en_US" gives "CN". The zone is
// lower-cased before the lookup, so entries in the table must be lower case.
std::optional<std::string> countryFromDeviceHints(const std::optional<std::string>& localeName,
                                                  const std::optional<std::string>& timeZoneName) {
  static const std::vector<std::string> kChinaZones = {
      "asia/shanghai",
      "asia/urumqi",
      "asia/chongqing",
      "asia/harbin",
      "prc",
      "china standard time",
      "\xE4\xB8\xAD\xE5\x9B\xBD\xE6\xA0\x87\xE5\x87\x86"
      "\xE6\x97\xB6\xE9\x97\xB4"};  // 中国标准时间
  const std::string zone =
      QString::fromStdString(timeZoneName.value_or("")).trimmed().toLower().toStdString();
  if (contains(kChinaZones, zone)) return "CN";

  std::string locale = localeName.value_or("");
  // Drops the encoding and modifier first. Otherwise "zh_CN.UTF-8" would split into "zh", "CN.UTF"
  // and "8", and no part would look like a country.
  locale = locale.substr(0, locale.find_first_of(".@"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = locale.find_first_of("-_", start);
    parts.push_back(
        locale.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  // The first part is the language and never a country.
  for (std::size_t i = parts.size(); i-- > 1;) {
    // Walks from the last part down to index 1, so "zh-Hans-CN" gives "CN" and skips the script; a
    // lone "en" gives nothing.
    const std::string& part = parts[i];
    if (part.size() == 2 && std::isalpha(static_cast<unsigned char>(part[0])) &&
        std::isalpha(static_cast<unsigned char>(part[1])) &&
        static_cast<unsigned char>(part[0]) < 0x80 && static_cast<unsigned char>(part[1]) < 0x80) {
      std::string code = part;
      for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return code;
    }
  }
  return std::nullopt;
}

// Each hint is read in its own try block, so a failure of one does not cost the other. If both
// fail, the result is empty.
std::optional<std::string> detectDeviceCountryFallback(const LocaleInfo& locale) {
  std::optional<std::string> localeName;
  std::optional<std::string> timeZoneName;
  try {
    localeName = locale.localeName();
  } catch (...) {
  }
  try {
    timeZoneName = locale.timeZoneName();
  } catch (...) {
  }
  return countryFromDeviceHints(localeName, timeZoneName);
}

// The resolver must be owned by a shared_ptr, because probe(), accept() and _resetPrimary() call
// shared_from_this().
std::shared_ptr<ApiEndpointResolver> ApiEndpointResolver::create(
    ApiEndpointResolverOptions options) {
  return std::shared_ptr<ApiEndpointResolver>(new ApiEndpointResolver(std::move(options)));
}

ApiEndpointResolver::ApiEndpointResolver(ApiEndpointResolverOptions options)
    : _timers(options.timers),
      _preferences(options.preferences),
      _httpOptions(std::move(options.http)),
      _verifier(std::move(options.keys)),
      _mirrorUrls(std::move(options.mirrorUrls)),
      _detectDeviceCountry(std::move(options.detectDeviceCountry)) {
  for (const auto& host : options.builtInHosts)
    appendDistinct(_builtInHosts, normalizeEndpointHost(host));
  // Also applies when the hosts given were all blank. The list must not end up empty: front() is
  // taken below, and later calls of candidateHosts().front() rely on these entries as well.
  if (_builtInHosts.empty()) _builtInHosts = builtInApiHosts();
  if (!_httpOptions.timers) _httpOptions.timers = _timers;
  if (!_detectDeviceCountry) {
    _detectDeviceCountry = [] { return detectDeviceCountryFallback(*createNativeLocaleInfo()); };
  }
  _activeHost = _builtInHosts.front();
}

// The outer optional tells whether detection has run, the inner one what it found. A failure or an
// unusable code is kept as "no country", so detection is not repeated on later calls.
const std::optional<std::string>& ApiEndpointResolver::_deviceFallbackCountry() const {
  if (!_deviceCountry) {
    std::optional<std::string> detected;
    try {
      detected = normalizeCountryCode(_detectDeviceCountry());
    } catch (...) {
    }
    _deviceCountry = detected;
  }
  return *_deviceCountry;
}

// A country reported by an API host outranks the guess made from the device.
std::optional<std::string> ApiEndpointResolver::country() const {
  if (_serverCountry) return _serverCountry;
  return _deviceFallbackCountry();
}

std::vector<std::string> ApiEndpointResolver::effectiveApiHosts() const {
  if (!_signedList) return {};
  return _signedList->apiHostsFor(country());
}

std::vector<std::string> ApiEndpointResolver::effectiveWebsiteHosts() const {
  if (!_signedList) return {};
  return _signedList->websiteHostsFor(country());
}

// Goes from most to least preferred. With last good b, effective a and b, listed a and c, and
// built-in a and d, the result is b, a, c, d.
std::vector<std::string> ApiEndpointResolver::candidateHosts() const {
  std::vector<std::string> hosts;
  if (_lastGoodHost) appendDistinct(hosts, *_lastGoodHost);
  for (const auto& host : effectiveApiHosts()) appendDistinct(hosts, host);
  if (_signedList) {
    for (const auto& host : _signedList->apiHosts()) appendDistinct(hosts, host);
  }
  for (const auto& host : _builtInHosts) appendDistinct(hosts, host);
  return hosts;
}

// Looks through allApiHosts(), whatever the current country; _load() uses this to drop a stored
// host that is no longer named.
bool ApiEndpointResolver::isKnownApiHost(const std::string& host) const {
  const std::string normalised = normalizeEndpointHost(host);
  if (contains(_builtInHosts, normalised)) return true;
  return _signedList && contains(_signedList->allApiHosts(), normalised);
}

std::shared_ptr<HttpClient> ApiEndpointResolver::_http() {
  if (!_httpClient) _httpClient = std::make_shared<HttpClient>(_httpOptions);
  return _httpClient;
}

// _loaded is filled before _load() starts, so a call that arrives during loading waits for the
// same run instead of starting another.
QCoro::Task<void> ApiEndpointResolver::ensureLoaded() {
  if (!_loaded) {
    _loaded.emplace();
    completeShared(_load(shared_from_this()), *_loaded);
  }
  return _loaded->task();
}

QCoro::Task<void> ApiEndpointResolver::_load(std::shared_ptr<ApiEndpointResolver> self) {
  try {
    auto opening = self->_preferences->open();
    co_await std::move(opening);
    self->_maxSequence = self->_preferences->getInt(kMaxSequenceKey);
    self->_serverCountry = normalizeCountryCode(self->_preferences->getString(kCountryKey));
    const auto stored = self->_preferences->getString(kSignedListKey);
    if (stored && !stored->empty()) {
      try {
        auto list = self->_verifier.verify(*stored, self->_timers->nowMs());
        // Takes the higher number: stored 7 with a list of 9 gives 9. _accept() writes the list
        // before the sequence, so this makes up for a sequence write that did not happen.
        self->_maxSequence =
            std::max(self->_maxSequence.value_or(list.sequence()), list.sequence());
        self->_signedList = std::move(list);
      } catch (const EndpointListException& e) {
        // An expired or damaged stored list is not used; the stored text stays until replaced.
        qCInfo(lcEndpoints) << "stored endpoint list not used:" << e.message().c_str();
      }
    }
    // Has to come after the signed list, because isKnownApiHost() searches it; earlier, a host
    // named just by that list would be dropped.
    const std::string lastGood =
        normalizeEndpointHost(self->_preferences->getString(kLastGoodHostKey).value_or(""));
    if (!lastGood.empty() && self->isKnownApiHost(lastGood)) self->_lastGoodHost = lastGood;
  } catch (const std::exception& e) {
    qCWarning(lcEndpoints) << "endpoint state not fully loaded:" << e.what();
  }
  // Stands outside the try block so that a failed load still leaves a usable active host, at worst
  // a built-in one.
  self->_activeHost = self->candidateHosts().front();
}

QCoro::Task<std::optional<std::string>> ApiEndpointResolver::probe() {
  auto self = shared_from_this();
  return _probeFlight.run([self] { return _probeCandidates(self); });
}

// A probe that settles on the failed host again counts as no failover and gives nothing, although
// _probeCandidates() has remembered that host as the winner.
QCoro::Task<std::optional<std::string>> ApiEndpointResolver::failoverFrom(std::string failedHost) {
  auto self = shared_from_this();
  auto probing = self->probe();
  std::optional<std::string> winner = co_await std::move(probing);
  if (winner && *winner != normalizeEndpointHost(failedHost)) co_return winner;
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::string>> ApiEndpointResolver::_probeCandidates(
    std::shared_ptr<ApiEndpointResolver> self) {
  auto loading = self->ensureLoaded();
  co_await std::move(loading);
  // Taken together with the candidate list, with no suspension in between, so the number belongs
  // to exactly these hosts.
  const auto generation = self->_generation;
  const std::vector<std::string> probed = self->candidateHosts();
  auto first = _firstHealthy(self, probed);
  std::optional<std::string> winner = co_await std::move(first);
  if (winner && generation != self->_generation) {
    // A new list or country changed the candidates while this probe waited.
    auto again = _firstHealthy(self, self->candidateHosts());
    auto second = co_await std::move(again);
    // If none of the new candidates is healthy, the first winner stays.
    if (second) winner = second;
  }
  if (!winner) {
    // Hosts that just failed are not asked for a list either, which leaves the mirrors and hosts
    // added meanwhile. Afterwards just the new names are probed: with a and b tried and b and c
    // listed, that is c alone.
    std::set<std::string> skip(probed.begin(), probed.end());
    auto refreshing = self->refreshEndpointList(skip);
    if (co_await std::move(refreshing)) {
      std::vector<std::string> fresh;
      for (const auto& host : self->candidateHosts()) {
        if (!skip.count(host)) fresh.push_back(host);
      }
      auto third = _firstHealthy(self, fresh);
      winner = co_await std::move(third);
    }
  }
  if (winner) {
    auto remembering = _remember(self, *winner);
    co_await std::move(remembering);
  }
  co_return winner;
}

QCoro::Task<std::optional<std::string>> ApiEndpointResolver::_firstHealthy(
    std::shared_ptr<ApiEndpointResolver> self, std::vector<std::string> hosts) {
  // Every probe starts now; results are taken in list order, so an earlier healthy host wins
  // over a later one that answered sooner. The probes that are still out when a winner is found
  // run on as background work, so that whoever waits for the resolver's work waits for them too.
  std::vector<Shared<bool>> results(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    self->_background.start(completeShared(_probeHost(self, hosts[i]), results[i]), "health probe");
  }
  // Because the probes started together, several dead hosts at the front cost about one
  // kProbeTimeout in all, not one each.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const bool healthy = co_await results[i];
    if (healthy) co_return hosts[i];
  }
  co_return std::nullopt;
}

QCoro::Task<bool> ApiEndpointResolver::_probeHost(std::shared_ptr<ApiEndpointResolver> self,
                                                  std::string host) {
  HttpRequest request;
  request.url = QUrl(QString::fromStdString("https://" + host + "/health"));
  try {
    auto checking = statusWithin(self->_http(), std::move(request), kProbeTimeout, self->_timers);
    const int status = co_await std::move(checking);
    // Another status, even 204, counts as unhealthy, and so does an exception such as a time-out.
    co_return status == 200;
  } catch (const std::exception& e) {
    qCInfo(lcEndpoints) << "probe of" << host.c_str() << "failed:" << e.what();
    co_return false;
  }
}

QCoro::Task<bool> ApiEndpointResolver::refreshEndpointList(std::set<std::string> skipHosts) {
  auto self = shared_from_this();
  return _refreshFlight.run([self, skipHosts] { return _refresh(self, skipHosts); });
}

QCoro::Task<bool> ApiEndpointResolver::refreshIfDue() {
  auto self = shared_from_this();
  auto loading = self->ensureLoaded();
  co_await std::move(loading);
  std::int64_t last = 0;
  try {
    last = self->_preferences->getInt(kLastRefreshKey).value_or(0);
  } catch (...) {
    last = 0;
  }
  // A last time of 0 stands for no recorded refresh or an unreadable one, and makes the refresh
  // due. The false returned here looks the same to the caller as a refresh that found no list.
  if (last > 0 && self->_timers->nowMs() - last < kRefreshIntervalMs) co_return false;
  auto refreshing = self->refreshEndpointList();
  co_return co_await std::move(refreshing);
}

QCoro::Task<bool> ApiEndpointResolver::_refresh(std::shared_ptr<ApiEndpointResolver> self,
                                                std::set<std::string> skipHosts) {
  auto loading = self->ensureLoaded();
  co_await std::move(loading);
  try {
    // Stored before any source is asked, so a refresh that fails also counts towards the interval.
    auto writing = self->_preferences->set(kLastRefreshKey, Json(self->_timers->nowMs()));
    co_await std::move(writing);
  } catch (const std::exception& e) {
    qCWarning(lcEndpoints) << "refresh time not stored:" << e.what();
  }

  struct Source {
    QUrl url;
    bool apiHost;
  };
  std::vector<Source> sources;
  for (const auto& host : self->candidateHosts()) {
    if (skipHosts.count(host)) continue;
    sources.push_back(
        {QUrl(QString::fromStdString("https://" + host + "/api/v1/client/endpoints")), true});
  }
  // Mirrors come after the API hosts and are not subject to skipHosts. An entry that is malformed,
  // not https or without a host is left out silently.
  for (const auto& mirror : self->_mirrorUrls) {
    const QUrl url(QString::fromStdString(mirror).trimmed(), QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()) {
      sources.push_back({url, false});
    }
  }

  for (const auto& source : sources) {
    try {
      HttpRequest request;
      request.url = source.url;
      request.maxBodyBytes = 65536;
      auto fetching = sendWithin(self->_http(), std::move(request), kRefreshTimeout, self->_timers);
      HttpResponse response = co_await std::move(fetching);
      // Done before the status check, so an API host that answers with an error can still report
      // the country. Headers from mirrors are ignored.
      if (source.apiHost) {
        auto recording = _recordServerCountry(self, response.headers);
        co_await std::move(recording);
      }
      if (response.statusCode != 200) continue;
      SignedEndpointList list =
          self->_verifier.verify(response.body, self->_timers->nowMs(), self->_maxSequence);
      auto accepting = _accept(self, std::move(list));
      co_await std::move(accepting);
      // True means that a source gave a valid list, not that something changed: _accept() returns
      // quietly when that sequence is already loaded.
      co_return true;
    } catch (const std::exception& e) {
      qCInfo(lcEndpoints) << "endpoint list source" << source.url.host() << "failed:" << e.what();
    }
  }
  co_return false;
}

QCoro::Task<void> ApiEndpointResolver::accept(SignedEndpointList list) {
  return _accept(shared_from_this(), std::move(list));
}

QCoro::Task<void> ApiEndpointResolver::_accept(std::shared_ptr<ApiEndpointResolver> self,
                                               SignedEndpointList list) {
  // Equal numbers pass, lower ones do not: with a maximum of 5, list 4 throws and list 5 goes on.
  if (self->_maxSequence && list.sequence() < *self->_maxSequence) {
    throw EndpointListException("sequence rollback");
  }
  if (self->_signedList && self->_signedList->sequence() == list.sequence()) co_return;
  // Must be worked out before _maxSequence is overwritten. With a maximum of 5 and no list in
  // memory, list 5 is installed without a reset, while list 6 also resets the primary host.
  const bool newer = !self->_maxSequence || *self->_maxSequence < list.sequence();
  const std::string document = list.document();
  const std::int64_t sequence = list.sequence();
  // Memory is updated before the first suspension, so other coroutines see the list and its
  // sequence together. The text and number were copied above because the list is moved from here,
  // and a failed write leaves the list in effect for this run.
  self->_signedList = std::move(list);
  self->_maxSequence = sequence;
  try {
    auto writingList = self->_preferences->set(kSignedListKey, Json(document));
    co_await std::move(writingList);
    auto writingSequence = self->_preferences->set(kMaxSequenceKey, Json(sequence));
    co_await std::move(writingSequence);
  } catch (const std::exception& e) {
    qCWarning(lcEndpoints) << "endpoint list not stored:" << e.what();
  }
  if (newer) self->_resetPrimary();
}

QCoro::Task<void> ApiEndpointResolver::_recordServerCountry(
    std::shared_ptr<ApiEndpointResolver> self, HttpHeaders headers) {
  const auto code = normalizeCountryCode(findHeader(headers, "x-vaq-country"));
  // A missing or malformed header changes nothing, so a country already known is not erased by an
  // answer without one.
  if (!code || code == self->_serverCountry) co_return;
  // Taken before the country changes, to compare afterwards: a new country that leads to the same
  // hosts leaves the primary host alone. Without a signed list both sides are empty, so there is
  // no reset.
  const auto before = self->effectiveApiHosts();
  self->_serverCountry = code;
  try {
    auto writing = self->_preferences->set(kCountryKey, Json(*code));
    co_await std::move(writing);
  } catch (const std::exception& e) {
    qCWarning(lcEndpoints) << "server country not stored:" << e.what();
  }
  if (self->effectiveApiHosts() != before) self->_resetPrimary();
}

// The last good host is cleared before candidateHosts() is called, or it would come out first
// again. Its removal from the preferences is started ahead of the probe, whose _remember() writes
// the same key.
void ApiEndpointResolver::_resetPrimary() {
  ++_generation;
  _lastGoodHost.reset();
  _activeHost = candidateHosts().front();
  auto self = shared_from_this();
  _background.start(_forgetLastGoodHost(self), "forget last good API host");
  _background.start(_backgroundProbe(self), "probe after endpoint reset");
}

QCoro::Task<void> ApiEndpointResolver::_forgetLastGoodHost(
    std::shared_ptr<ApiEndpointResolver> self) {
  try {
    auto removing = self->_preferences->remove(kLastGoodHostKey);
    co_await std::move(removing);
  } catch (const std::exception& e) {
    qCWarning(lcEndpoints) << "last good host not removed:" << e.what();
  }
}

// Nobody waits for this result, so failures end here; a winner has already been recorded by
// _remember().
QCoro::Task<void> ApiEndpointResolver::_backgroundProbe(std::shared_ptr<ApiEndpointResolver> self) {
  try {
    auto probing = self->probe();
    co_await std::move(probing);
  } catch (...) {
  }
}

// Memory is set first, so a failed write affects just the next start, which then lacks this host
// as its first choice.
QCoro::Task<void> ApiEndpointResolver::_remember(std::shared_ptr<ApiEndpointResolver> self,
                                                 std::string host) {
  self->_activeHost = host;
  self->_lastGoodHost = host;
  try {
    auto writing = self->_preferences->set(kLastGoodHostKey, Json(host));
    co_await std::move(writing);
  } catch (const std::exception& e) {
    qCWarning(lcEndpoints) << "last good host not stored:" << e.what();
  }
}

}  // namespace halvyn
