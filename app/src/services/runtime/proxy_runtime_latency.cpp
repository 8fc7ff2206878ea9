/*
 * Asks the service to measure the latency to a host and port and turns its answer into
 * milliseconds, no value or an exception. The coroutine cleans the host name, waits for the
 * service to be ready, posts the JSON body and then sorts the answer by status code. Only a 2xx
 * answer is parsed for a latency, while a 429 is first searched for a refusal with a waiting time.
 */
#include "common/json_parse.h"
#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "services/latency/node_latency_probe.h"
#include "services/runtime/proxy_runtime_controller.h"

namespace halvyn {

namespace {

// The body of a latency test, built outside the coroutine (GCC 12 mis-compiles brace-initialised
// JSON inside a coroutine body).
std::string latencyRequestBody(const std::string& host, std::int64_t port, std::int64_t timeoutMs) {
  Json body = Json::object();
  body["host"] = host;
  body["port"] = port;
  body["timeoutMs"] = timeoutMs;
  return body.dump();
}

// The null is static, so the returned reference stays valid for a missing key; otherwise it points
// into the object, which must outlive it.
const Json& memberOrNull(const Json& object, const char* key) {
  static const Json kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// The service's refusal of a repeated test, when the answer is one.
std::optional<NodeLatencyRejectedException> rateLimitRefusal(const std::string& body) {
  const std::optional<Json> answer = parseJson(body);
  if (!answer || !answer->is_object()) return std::nullopt;
  const auto equalsRateLimited = [](const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>() == "RATE_LIMITED";
  };
  const bool limited = equalsRateLimited(memberOrNull(*answer, "code")) ||
                       equalsRateLimited(memberOrNull(*answer, "error"));
  if (!limited) return std::nullopt;
  return NodeLatencyRejectedException(Millis(_toInt64(memberOrNull(*answer, "retryAfterMs"))));
}

}  // namespace

std::int64_t _controllerLatencyMs(const Json& answer) {
  // The first key that is not null decides: {"latencyMs": null, "delay": 42} gives 42, but
  // {"latencyMs": 0, "delay": 42} gives 0.
  for (const char* key : {"latencyMs", "latency_ms", "delayMs", "delay"}) {
    const Json& value = memberOrNull(answer, key);
    if (!value.is_null()) return _toInt64(value);
  }
  return 0;
}

QCoro::Task<std::optional<std::int64_t>> HALVYNRuntimeController::measureNodeLatency(
    std::string host, std::int64_t port, bool required, Millis budget) {
  // The service looks the name up itself: it gets the ASCII form the core dials.
  const std::string trimmed = latencyTargetHost(host);
  if (trimmed.empty() || port <= 0) co_return std::nullopt;
  if (!co_await _ensureReady(required)) co_return std::nullopt;
  const std::int64_t timeoutMs = std::max<std::int64_t>(1, budget.count());
  const HttpResponse response = co_await _sendControllerRequest(
      _request("POST", _endpoint("/latency/test"), latencyRequestBody(trimmed, port, timeoutMs)));
  const int status = response.statusCode;
  // A service without this endpoint counts as no measurement, not as a failure.
  if (status == 404 || status == 405 || status == 501) co_return std::nullopt;
  // A 429 whose body does not say RATE_LIMITED falls through to the general status error below.
  if (status == 429) {
    if (auto refusal = rateLimitRefusal(response.text())) throw *refusal;
  }
  if (status < 200 || status > 299) {
    throw RuntimeStateError("HALVYNService latency endpoint returned " + std::to_string(status));
  }
  const Json answer = parseJsonOrThrow(response.text());
  if (!answer.is_object()) throw RuntimeStateError("invalid runtime node latency response");
  const std::int64_t latency = _controllerLatencyMs(answer);
  if (latency > 0) co_return latency;
  co_return std::nullopt;
}

}  // namespace halvyn
