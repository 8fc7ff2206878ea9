/*
 * Talks to the core's controller over HTTP and keeps the remembered runtime state in step with it.
 * The small methods build an authorised request, send it within a time limit and turn a non-2xx
 * status into an error; the public ones combine them to change the mode, port, node or outbound
 * interface and to measure a node's delay. The remembered fields change only after the request
 * that carries the new value was accepted, so a refused change leaves the old value in place.
 * Existing connections are closed last, after a change of mode or node.
 */
#include "common/json_parse.h"
#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "services/runtime/config/core_config.h"
#include "services/runtime/config/core_config_groups.h"
#include "services/runtime/config/core_config_proxies.h"
#include "services/runtime/controller_errors.h"
#include "services/runtime/limited_request.h"
#include "services/runtime/proxy_runtime_controller.h"

namespace halvyn {

namespace {

// Keeps a name within one path segment: "a/b" becomes "a%2Fb" and does not add a path level.
std::string encodedSegment(const std::string& name) {
  return QUrl::toPercentEncoding(QString::fromStdString(name)).toStdString();
}

// One-member objects, built outside the coroutines (GCC 12 mis-compiles brace-initialised JSON
// inside a coroutine body).
Json member(const std::string& key, Json value) {
  Json object = Json::object();
  object[key] = std::move(value);
  return object;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The delay a controller answer reports, in milliseconds; 0 when it names none.
std::int64_t controllerLatencyMs(const Json& answer) {
  // The first key present decides, whatever its value: {"latencyMs": 0, "delay": 80} gives 0, and
  // "delay" is not read.
  for (const char* key : {"latencyMs", "latency_ms", "delayMs", "delay"}) {
    if (answer.contains(key)) return _toInt64(answer.at(key));
  }
  return 0;
}

// The core's own words for a refused change (its answer's "message", one bounded line), so that
// a reason such as a port in use reaches the user; empty when it gave none.
std::string refusalReason(const std::string& body) {
  constexpr qsizetype kMaxReason = 300;
  // A body that is not JSON becomes a null value, which the object test below turns into an empty
  // reason.
  const Json answer = parseJson(body).value_or(Json());
  if (!answer.is_object() || !answer.contains("message") || !answer.at("message").is_string()) {
    return {};
  }
  // simplified() folds line breaks and runs of blanks into single spaces, which is what makes the
  // reason one line.
  QString reason = QString::fromStdString(answer.at("message").get<std::string>()).simplified();
  if (reason.size() > kMaxReason) reason = reason.left(kMaxReason);
  return reason.toStdString();
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

QUrl HALVYNRuntimeController::_endpoint(const std::string& encodedPath) const {
  QUrl base = _options.controllerBaseUrl;
  QString path = base.path(QUrl::FullyEncoded);
  // Without this, a base path "/api/" and "/configs" would join to "/api//configs".
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  // The path arrives percent-encoded. TolerantMode keeps those sequences, where the default
  // DecodedMode would encode the percent sign again and turn "%2F" into "%252F".
  base.setPath(path + QString::fromStdString(encodedPath), QUrl::TolerantMode);
  return base;
}

HttpRequest HALVYNRuntimeController::_request(std::string method, QUrl url,
                                              std::optional<std::string> jsonBody) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + _controllerSecret}};
  if (jsonBody) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*jsonBody);
  }
  return request;
}

// Every exception from sending leaves here as a RuntimeStateError with a formatted text. The
// status code is not looked at; the callers judge it themselves.
QCoro::Task<HttpResponse> HALVYNRuntimeController::_sendControllerRequest(HttpRequest request) {
  std::exception_ptr failure;
  try {
    co_return co_await sendWithin(_options.httpClient, std::move(request),
                                  kControllerRequestTimeout, _timers);
  } catch (...) {
    failure = std::current_exception();
  }
  throw RuntimeStateError(formatControllerRuntimeError(failure));
}

QCoro::Task<void> HALVYNRuntimeController::_patchConfig(Json changes) {
  const HttpResponse response =
      co_await _sendControllerRequest(_request("PATCH", _endpoint("/configs"), changes.dump()));
  if (!isSuccess(response.statusCode)) {
    // The core's reason is added only when there is one, as in "returned 400: port in use".
    std::string text = "HALVYNService controller returned " + std::to_string(response.statusCode);
    if (const std::string reason = refusalReason(response.body); !reason.empty()) {
      text += ": " + reason;
    }
    throw RuntimeStateError(text);
  }
}

QCoro::Task<void> HALVYNRuntimeController::_putProxy(std::string group, std::string name) {
  const HttpResponse response = co_await _sendControllerRequest(
      _request("PUT", _endpoint("/proxies/" + encodedSegment(group)), member("name", name).dump()));
  if (!isSuccess(response.statusCode)) {
    throw RuntimeStateError("HALVYNService proxy selector returned " +
                            std::to_string(response.statusCode));
  }
}

QCoro::Task<void> HALVYNRuntimeController::_deleteConnections() {
  const HttpResponse response =
      co_await _sendControllerRequest(_request("DELETE", _endpoint("/connections")));
  if (!isSuccess(response.statusCode)) {
    throw RuntimeStateError("HALVYNService connections cleanup returned " +
                            std::to_string(response.statusCode));
  }
}

// Sends directly instead of through _sendControllerRequest, because it has its own time limit and
// a failure here is a normal outcome, reported as false. Only a 204 counts as agreement; even a
// 200 gives false.
QCoro::Task<bool> HALVYNRuntimeController::_requestServiceShutdown() {
  try {
    HttpRequest request = _request("POST", _endpoint("/runtime/shutdown"));
    request.body = std::string();
    const HttpResponse response =
        co_await sendWithin(_options.httpClient, std::move(request), kShutdownTimeout, _timers);
    co_return response.statusCode == 204;
  } catch (const std::exception&) {
    // The service may be gone already; the supervisor ends it either way.
  }
  co_return false;
}

QCoro::Task<void> HALVYNRuntimeController::setProxyMode(ProxyMode mode,
                                                        bool applicationRulesPresent) {
  co_await _ensureReady(true);
  // Global mode with application rules still runs the core in "rule", since the core's "global"
  // mode does not evaluate rules. Tunnel mode gets "rule" as well.
  const std::string core =
      mode == ProxyMode::global && !applicationRulesPresent ? "global" : "rule";
  co_await _patchConfig(member("mode", core));
  // Remembered as soon as the core has accepted the mode, so it stays correct even if one of the
  // later requests throws.
  _activeMode = mode;
  if (mode == ProxyMode::global || mode == ProxyMode::tunnel) {
    co_await _putProxy("GLOBAL", "PROXY");
  }
  // Comes last, so that connections opened again already meet the new mode and selection.
  co_await _deleteConnections();
}

QCoro::Task<void> HALVYNRuntimeController::applyMixedPort(std::int64_t port) {
  co_await _ensureReady(true);
  co_await _patchConfig(member("mixed-port", port));
  _activeMixedPort = port;
}

QCoro::Task<void> HALVYNRuntimeController::switchProtocolScene(ProtocolScene scene,
                                                               std::string nodeName) {
  co_await _putProxy("PROXY", _proxySelectionNameForNode(nodeName, scene));
  // Reached only when the selector accepted the change; a refusal throws above and leaves the
  // previous scene and node remembered.
  _activeScene = scene;
  _activeNodeName = nodeName;
  co_await _deleteConnections();
}

// Finds the name to select in the core for a node. The first manifest node that matches after
// trimming and without regard to case wins, and its own spelling is used from then on: " tokyo "
// finds "Tokyo". A node with protocol scenes gives a scene group, one without gives its primary
// proxy, or its own name if it has none.
std::string HALVYNRuntimeController::_proxySelectionNameForNode(const std::string& nodeName,
                                                                ProtocolScene scene) const {
  const std::string name = trimText(nodeName);
  const ManifestNode* match = nullptr;
  if (_activeManifest) {
    for (const auto& node : _activeManifest->nodes) {
      if (equalsIgnoringCase(trimText(node.name), name)) {
        match = &node;
        break;
      }
    }
  }
  // An unknown node, or no manifest at all, still gives a group name, built from the trimmed input
  // and the scene asked for.
  if (!match) return _protocolSceneGroupName(name, scene);
  NodeProtocolPhysicalProxies entry{*match, _protocolPhysicalProxies(*match)};
  if (entry.hasProtocolScene()) {
    return _protocolSceneGroupName(match->name, _effectiveProtocolScene(entry, scene));
  }
  if (const auto* primary = entry.primary()) return primary->name;
  return match->name;
}

QCoro::Task<std::optional<std::string>> HALVYNRuntimeController::selectedProxyName(
    std::string group) {
  const HttpResponse response = co_await _sendControllerRequest(
      _request("GET", _endpoint("/proxies/" + encodedSegment(group))));
  // An error status, an answer that is not an object and a blank "now" all mean no selection; a
  // failure to send still throws.
  if (!isSuccess(response.statusCode)) co_return std::nullopt;
  const Json answer = parseJson(response.body).value_or(Json());
  if (!answer.is_object()) co_return std::nullopt;
  std::string now;
  if (answer.contains("now")) {
    now =
        answer["now"].is_string() ? answer["now"].get<std::string>() : jsonTextForm(answer["now"]);
  }
  now = trimText(now);
  if (now.empty()) co_return std::nullopt;
  co_return now;
}

QCoro::Task<void> HALVYNRuntimeController::refreshOutboundInterface() {
  // The flag is set before the first wait, so a call that arrives while another is suspended
  // returns at once instead of resolving and patching twice.
  if (_outboundRefreshInFlight) co_return;
  _outboundRefreshInFlight = true;
  // The destructor clears the flag on each way out, early returns and exceptions included; without
  // it one failure would block later refreshes.
  struct Clear {
    bool* flag;
    ~Clear() { *flag = false; }
  } clear{&_outboundRefreshInFlight};
  if (!_options.resolveOutboundInterface) co_return;
  const std::optional<std::string> resolved = co_await _options.resolveOutboundInterface();
  const std::string name = trimText(resolved.value_or(""));
  if (name.empty() || name == _outboundInterfaceName) co_return;
  // When the service is not ready the new name is not remembered, so the next refresh still sees a
  // difference and tries again.
  if (!co_await _ensureReady(false)) co_return;
  co_await _patchConfig(member("interface-name", name));
  _outboundInterfaceName = name;
}

// Tries the test addresses in order and returns the first positive delay. A failed address is
// noted and the next one is tried, so an error reaches the caller only when none gave a delay.
QCoro::Task<std::optional<std::int64_t>> HALVYNRuntimeController::measureProxyNodeLatency(
    std::string name) {
  const std::string trimmed = trimText(name);
  if (trimmed.empty()) co_return std::nullopt;
  co_await _ensureReady(true);
  std::exception_ptr lastError;
  for (const std::string& testUrl : _options.delayTestUrls) {
    QUrl url = _endpoint("/proxies/" + encodedSegment(trimmed) + "/delay");
    // The test address is itself a query value, so it is encoded whole; a bare "&" in it would
    // start another parameter.
    url.setQuery(QStringLiteral("timeout=4000&url=") +
                     QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(testUrl))),
                 QUrl::StrictMode);
    Json answer;
    try {
      const HttpResponse response = co_await _sendControllerRequest(_request("GET", url));
      if (!isSuccess(response.statusCode)) {
        throw RuntimeStateError("HALVYNService node delay endpoint returned " +
                                std::to_string(response.statusCode));
      }
      answer = parseJsonOrThrow(response.text());
    } catch (...) {
      lastError = std::current_exception();
      continue;
    }
    // Outside the try on purpose of control flow: a parsed answer that is not an object ends the
    // measurement, and the remaining addresses are not tried.
    if (!answer.is_object()) throw RuntimeStateError("invalid runtime proxy node delay response");
    const std::int64_t delay = controllerLatencyMs(answer);
    if (delay > 0) co_return delay;
    if (answer.contains("error")) {
      const std::string error =
          trimText(answer["error"].is_string() ? answer["error"].get<std::string>()
                                               : jsonTextForm(answer["error"]));
      // An error named in a 2xx answer is kept like a failed request, and the loop goes on.
      if (!error.empty()) lastError = std::make_exception_ptr(RuntimeStateError(error));
    }
  }
  // An earlier error outlasts a later answer without a delay: a 504 followed by {"delay": 0}
  // throws the 504 error. No value is returned only when no address left an error, or none is
  // configured.
  if (lastError) throw RuntimeStateError(formatRuntimeError(lastError));
  co_return std::nullopt;
}

}  // namespace halvyn
