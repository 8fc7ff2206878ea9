/*
 * Sends one client's backend calls and turns the answers into JSON data or exceptions. A call
 * passes from _request to _sendWithFailover, which picks the host and may resend once, then to
 * _sendRequestOnce, which sets the time limit, and to _exchange, which adds headers and repeats a
 * failed TLS handshake; _answerData unwraps the result. The request coroutines hold a shared_ptr
 * to the client, so it lives until they end. Calls in flight register an abort trigger in
 * _inFlightAborts, which close() fires.
 */
#include "services/api/halvyn_api.h"

#include <QLoggingCategory>
#include <QUrlQuery>

#include "base/codec/base64.h"
#include "common/json_parse.h"
#include "models/json_readers.h"
#include "services/http/http_errors.h"

namespace halvyn {

Q_LOGGING_CATEGORY(lcApi, "halvyn.api")

namespace {

constexpr const char* kClosedMessage = "API client is closed";

// Lets a path that begins with "/" be appended without doubling the slash. Just one is removed:
// "/v1//" becomes "/v1/".
std::string withoutOneTrailingSlash(std::string text) {
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Ownership by a shared_ptr is what makes shared_from_this() work in _request, _headers and
// _sendRequest; without it they would throw std::bad_weak_ptr.
std::shared_ptr<HALVYNApi> HALVYNApi::create(HALVYNApiOptions options) {
  return std::shared_ptr<HALVYNApi>(new HALVYNApi(std::move(options)));
}

HALVYNApi::HALVYNApi(HALVYNApiOptions options)
    : _timers(options.timers),
      _builtInBaseUrl(std::move(options.builtInBaseUrl)),
      _maxNodePages(options.maxNodePages),
      _bulkWork(options.bulkWork) {
  if (!options.http.timers) options.http.timers = _timers;
  _http = std::make_shared<HttpClient>(std::move(options.http));
  // The resolver is kept only for a production base URL. Any other client has none, and baseUrl()
  // and _sendWithFailover then stay on the built-in address with no failover.
  if (isProductionApiBaseUrl(_builtInBaseUrl)) _resolver = std::move(options.resolver);
  if (options.loadDeviceIdentity) {
    completeShared(options.loadDeviceIdentity(), _deviceIdentity);
  } else {
    // A missing loader is stored as a failed result, so construction succeeds and only a call that
    // needs the device identity fails; one whose token carries a device id still works.
    _deviceIdentity.setError(
        std::make_exception_ptr(ApiStateError("device identity is not available")));
  }
  _guestCapabilityKey = std::move(options.guestCapabilityKey);
  _guestSecrets = options.guest.secrets;
  // The lambda captures a copy that shares the result, not this, because the proofs' state can
  // outlive the client.
  Shared<ClientDeviceIdentity> device = _deviceIdentity;
  _guestProofs = std::make_shared<GuestDeviceProofs>(
      options.guest, [device] { return device.task(); }, _timers);
}

// No trigger needs firing here: a pending request holds a shared_ptr to the client, so the
// destructor cannot run before it has ended.
HALVYNApi::~HALVYNApi() { _http->close(); }

std::string HALVYNApi::baseUrl() const {
  return _resolver ? apiBaseUrlForHost(_resolver->activeHost()) : _builtInBaseUrl;
}

// Built from the built-in base URL and not from baseUrl(), so a failover to another host does not
// by itself change the scope.
std::string HALVYNApi::persistenceScope() const {
  return normalizeApiPersistenceScope(withoutOneTrailingSlash(_builtInBaseUrl),
                                      endpoints().signedApiHosts());
}

void HALVYNApi::startEndpointMaintenance() {
  if (!_resolver) return;
  _background.start(_maintainEndpoints(_resolver), "endpoint maintenance");
}

QCoro::Task<void> HALVYNApi::_maintainEndpoints(std::shared_ptr<ApiEndpointResolver> resolver) {
  try {
    // The load comes first because refreshIfDue judges by the time of the last attempt, which is
    // part of the stored state.
    auto loading = resolver->ensureLoaded();
    co_await std::move(loading);
    auto refreshing = resolver->refreshIfDue();
    co_await std::move(refreshing);
  } catch (const std::exception& e) {
    qCWarning(lcApi) << "endpoint maintenance failed:" << e.what();
  }
}

void HALVYNApi::close() {
  if (_closed) return;
  _closed = true;
  // A copy is walked because firing a trigger can resume a call that erases its own entry from
  // _inFlightAborts, which would invalidate the iterator.
  const auto triggers = _inFlightAborts;
  for (const auto& trigger : triggers) trigger->fire();
  _http->close();
}

void HALVYNApi::_checkOpen() const {
  if (_closed) throw ApiStateError(kClosedMessage);
}

QUrl HALVYNApi::_uri(const std::string& path) const {
  return QUrl(QString::fromStdString(withoutOneTrailingSlash(baseUrl()) + path));
}

// Builds the update-check address beside the versioned API: the base path "/api/v1" loses "/v1"
// and becomes "/api/releases/check-update". A base path that is empty or just "/v1" leaves
// nothing, so "/api" is put in its place and the result is the same.
QUrl HALVYNApi::_apiRootUri(const std::vector<std::pair<std::string, std::string>>& query) const {
  QUrl url(QString::fromStdString(withoutOneTrailingSlash(baseUrl())));
  QString root = url.path();
  if (root.endsWith(QLatin1String("/v1/"))) {
    root.chop(4);
  } else if (root.endsWith(QLatin1String("/v1"))) {
    root.chop(3);
  }
  if (root.isEmpty()) root = QStringLiteral("/api");
  if (root.endsWith(QLatin1Char('/'))) root.chop(1);
  url.setPath(root + QStringLiteral("/releases/check-update"));
  QUrlQuery parameters;
  for (const auto& [key, value] : query) {
    parameters.addQueryItem(QString::fromStdString(key), QString::fromStdString(value));
  }
  url.setQuery(parameters);
  return url;
}

// Reads the "device_id" claim from the middle part of a three-part token. Whatever does not parse,
// an empty token included, gives "", which makes _headersOf fall back to the loaded identity.
std::string HALVYNApi::_deviceIdFromJwt(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    parts.push_back(
        token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return "";
  // Padding is stripped first, so padded and unpadded payloads are decoded alike.
  std::string payload = parts[1];
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  const auto bytes = base64UrlDecode(payload);
  if (!bytes) return "";
  const std::optional<Json> claims = parseJson(*bytes);
  if (!claims || !claims->is_object()) return "";
  return _firstText({_member(*claims, "device_id")});
}

QCoro::Task<HttpHeaders> HALVYNApi::_headers(std::optional<std::string> token) {
  return _headersOf(shared_from_this(), std::move(token));
}

QCoro::Task<HttpHeaders> HALVYNApi::_headersOf(std::shared_ptr<HALVYNApi> self,
                                               std::optional<std::string> token) {
  HttpHeaders headers = {{"Content-Type", "application/json"}};
  if (token && !token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);
  // The token's device id takes precedence, so the header agrees with the token, and the identity
  // load is awaited only when the token names none.
  std::string deviceId = _deviceIdFromJwt(token.value_or(""));
  if (deviceId.empty()) {
    ClientDeviceIdentity identity = co_await self->_deviceIdentity;
    deviceId = identity.id();
  }
  headers.emplace_back("X-Device-ID", deviceId);
  co_return headers;
}

QCoro::Task<Json> HALVYNApi::_request(std::string path, RequestOptions options) {
  return _requestOf(shared_from_this(), std::move(path), std::move(options));
}

QCoro::Task<Json> HALVYNApi::_requestOf(std::shared_ptr<HALVYNApi> self, std::string path,
                                        RequestOptions options) {
  const QUrl url = self->_uri(path);
  if (!options.timeout && startsWith(path, "/guest-access/")) options.timeout = kGuestAccessTimeout;
  auto sending = _sendWithFailover(self, url, options);
  const HttpResponse response = co_await std::move(sending);
  const Json envelope = _decodeApiEnvelope(response);
  co_return _answerData(response, envelope);
}

// Returns "data" only for a 2xx status together with a boolean true in "success"; everything else
// throws. A 403 with the error object {"code": "expired"} gives the code "expired", the message
// "403" and an empty detail.
Json HALVYNApi::_answerData(const HttpResponse& response, const Json& envelope) {
  const std::string status = std::to_string(response.statusCode);
  const Json success = _member(envelope, "success");
  if (status.front() == '2' && success.is_boolean() && success.get<bool>()) {
    return _member(envelope, "data");
  }
  const Json error = _member(envelope, "error");
  if (error.is_object()) {
    const auto textOr = [&](const char* key, const std::string& fallback) {
      const Json value = _member(error, key);
      return trimText(value.is_null() ? fallback : jsonTextForm(value));
    };
    throw HALVYNApiError(textOr("code", status), textOr("message", status), textOr("detail", ""),
                         response.statusCode);
  }
  // Here "error" is no object: it may be plain text or absent, so the message comes from it, then
  // from the top-level "message", and last from the status.
  throw HALVYNApiError(status, _firstText({error, _member(envelope, "message")}, status),
                       _firstText({_member(envelope, "detail")}), response.statusCode);
}

Json HALVYNApi::_decodeApiEnvelope(const HttpResponse& response) {
  try {
    const std::string text = response.text();
    Json envelope;
    try {
      envelope = parseJsonOrThrow(text);
    } catch (const JsonTextError& e) {
      throw ApiFormatError(e.what());
    }
    if (!envelope.is_object()) throw ApiFormatError("invalid API response");
    return envelope;
  } catch (const std::exception&) {
    // An unreadable body is a format error only when the status was 2xx. Otherwise the status says
    // more: a 502 with an HTML page becomes "API request failed (HTTP 502)" and not a JSON error.
    if (response.statusCode >= 200 && response.statusCode <= 299) throw;
    const std::string status = std::to_string(response.statusCode);
    throw HALVYNApiError(status, "API request failed (HTTP " + status + ")", "",
                         response.statusCode);
  }
}

// Hands back the raw response: neither the envelope nor the status is checked, and the shorter
// guest time-out is not applied.
QCoro::Task<HttpResponse> HALVYNApi::_sendRequest(QUrl url, RequestOptions options) {
  return _sendWithFailover(shared_from_this(), std::move(url), std::move(options));
}

QCoro::Task<HttpResponse> HALVYNApi::_sendWithFailover(std::shared_ptr<HALVYNApi> self, QUrl url,
                                                       RequestOptions options) {
  self->_checkOpen();
  if (!self->_resolver) {
    auto once = _sendRequestOnce(self, url, options);
    co_return co_await std::move(once);
  }
  auto loading = self->_resolver->ensureLoaded();
  co_await std::move(loading);
  // The URL was built before the stored state was loaded, so its host may be out of date. A known
  // API host is replaced by the active one; a foreign host is left as it is.
  if (self->_resolver->isKnownApiHost(url.host().toStdString())) {
    url.setHost(QString::fromStdString(self->_resolver->activeHost()));
  }

  // The exception is carried out of the handler because co_await is not allowed inside a catch
  // block.
  std::exception_ptr failure;
  try {
    auto once = _sendRequestOnce(self, url, options);
    co_return co_await std::move(once);
  } catch (...) {
    failure = std::current_exception();
  }
  const ApiTransportFailure kind = classifyApiTransportFailure(failure);
  // Failures that are not transport failures would not be cured by another host, so they go
  // straight to the caller without a probe.
  if (self->_closed || kind == ApiTransportFailure::none) std::rethrow_exception(failure);

  const std::string usedHost = url.host().toStdString();
  // Asked for even when the method may not be resent, since the probe can still move later calls
  // to a healthy host.
  auto failingOver = self->_resolver->failoverFrom(usedHost);
  const std::optional<std::string> next = co_await std::move(failingOver);
  // _closed is tested again because the client may have been closed during the probe. If no resend
  // follows, the caller gets the first failure; if one does, its own outcome stands and there is
  // no third try.
  if (next && !self->_closed && mayRetryApiCallAfterFailover(options.method, kind)) {
    qCInfo(lcApi) << "resending" << options.method.c_str() << "to" << next->c_str();
    url.setHost(QString::fromStdString(*next));
    auto again = _sendRequestOnce(self, url, options);
    co_return co_await std::move(again);
  }
  std::rethrow_exception(failure);
}

// Runs one attempt under its own time limit. A resend after failover starts with a full limit
// again, so with 10 s per attempt a call can take 20 s plus the probe.
QCoro::Task<HttpResponse> HALVYNApi::_sendRequestOnce(std::shared_ptr<HALVYNApi> self, QUrl url,
                                                      RequestOptions options) {
  // Checked here as well because the client can be closed while _sendWithFailover waits for the
  // resolver.
  self->_checkOpen();
  auto trigger = std::make_shared<AbortTrigger>();
  self->_inFlightAborts.insert(trigger);
  const Millis limit = options.timeout.value_or(kRequestTimeout);

  // One time-out covers the headers, the send and the handshake retry. When it runs out the
  // caller gets the time-out at once and the exchange is aborted.
  Shared<HttpResponse> result;
  completeShared(_exchange(self, std::move(url), std::move(options), trigger), result);
  std::unique_ptr<Timer> timer;
  // The exchange may have finished before it first suspended, and then no timer is needed.
  if (!result.isDone()) {
    timer = self->_timers->start(limit, [result, trigger, limit]() mutable {
      // The error is set before the trigger fires; the other way round the aborted exchange could
      // finish first and the caller would see an abort instead of the time-out.
      result.setError(
          std::make_exception_ptr(ApiRequestTimeoutError("API request timed out", limit)));
      trigger->fire();
    });
  }
  std::exception_ptr failure;
  std::optional<HttpResponse> response;
  try {
    // Nothing else awaits the result: the response (a node list can be tens of megabytes) is
    // moved on, not copied.
    response = co_await result.take();
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, which is why the exception was stored above. Without the
  // erase, triggers of finished calls would pile up in the set.
  timer.reset();
  trigger->fire();
  self->_inFlightAborts.erase(trigger);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*response);
}

QCoro::Task<HttpResponse> HALVYNApi::_exchange(std::shared_ptr<HALVYNApi> self, QUrl url,
                                               RequestOptions options,
                                               std::shared_ptr<AbortTrigger> trigger) {
  auto heading = _headersOf(self, options.token);
  const HttpHeaders headers = co_await std::move(heading);
  // Loading the device identity for the headers can outlast the time limit or a close(); the
  // request is then not sent at all.
  if (trigger->fired()) throw HttpAbortedError();
  // A failed TLS handshake is tried once more after a short pause.
  for (int attempt = 0;; ++attempt) {
    try {
      auto sending = _send(self, url, options, headers, trigger);
      co_return co_await std::move(sending);
    } catch (const HttpTlsError& e) {
      // Handshake failures come before any request data is sent, so even a POST can be repeated.
      // Attempt 0 falls through to the pause, attempt 1 throws, and other TLS errors throw at
      // once.
      if (!e.handshake() || attempt > 0) throw;
      qCInfo(lcApi) << "TLS handshake failed, retrying:" << e.what();
    }
    co_await self->_timers->sleep(kHandshakeRetryDelay);
  }
}

QCoro::Task<HttpResponse> HALVYNApi::_send(std::shared_ptr<HALVYNApi> self, QUrl url,
                                           RequestOptions options, HttpHeaders headers,
                                           std::shared_ptr<AbortTrigger> trigger) {
  // The trigger may have fired during the pause before the second attempt.
  if (trigger->fired()) throw HttpAbortedError();
  HttpRequest request;
  request.method = options.method;
  request.url = std::move(url);
  request.headers = std::move(headers);
  if (options.body) request.body = options.body->dump();
  request.abort = trigger;
  auto sending = self->_http->send(std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace halvyn
