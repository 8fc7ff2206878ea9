#include "latency_binding.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace halvyn::service {

namespace {

std::string_view trimSpace(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool dropPrefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

asio::awaitable<void> measureInto(DirectLatencyEnvironment environment, std::string host, int port,
                                  std::chrono::milliseconds timeout, std::ostream* out) {
  auto measure =
      measureDirectLatency(std::move(environment), std::move(host), timeout, nullptr, port);
  LatencyOutcome outcome = co_await std::move(measure);
  LatencyResponse response;
  response.latencyMs = outcome.error.empty() ? outcome.milliseconds : 0;
  response.error = outcome.error;
  if (outcome.error.empty() && outcome.byConnect) response.via = "tcp-connect";
  // Written as soon as it is known; interface tasks still winding down do not delay it.
  *out << encodeLatencyResponse(response) << std::flush;
}

}  // namespace

LatencyTarget normalizeLatencyTarget(std::string_view host, std::int64_t port,
                                     std::int64_t timeoutMs) {
  std::string_view text = trimSpace(host);
  if (text.empty()) throw std::runtime_error("host is required");
  dropPrefix(text, "http://");
  dropPrefix(text, "https://");
  if (text.find('/') != std::string_view::npos) {
    throw std::runtime_error("host must not include a path");
  }
  if (port < 1 || port > 65535) throw std::runtime_error("port must be between 1 and 65535");
  std::int64_t milliseconds = timeoutMs < 1 ? kDefaultLatencyTimeoutMs : timeoutMs;
  milliseconds = std::clamp(milliseconds, kMinLatencyTimeoutMs, kMaxLatencyTimeoutMs);
  return {std::string(text), static_cast<int>(port), std::chrono::milliseconds(milliseconds)};
}

std::string encodeLatencyResponse(const LatencyResponse& response) {
  nlohmann::ordered_json object;
  object["latencyMs"] = response.latencyMs;
  if (!response.error.empty()) object["error"] = response.error;
  if (!response.code.empty()) object["code"] = response.code;
  if (!response.message.empty()) object["message"] = response.message;
  if (response.retryAfterMs != 0) object["retryAfterMs"] = response.retryAfterMs;
  if (!response.via.empty()) object["via"] = response.via;
  std::string text = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // Only strings can hold these characters, so escaping them keeps the JSON valid.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

bool parseDecimalInteger(std::string_view text, std::int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

int runLatencyCLI(const std::vector<std::string>& args, DirectLatencyEnvironment environment,
                  std::ostream& out) {
  constexpr int kUsageError = 2;
  if (args.size() != 3 && args.size() != 4) return kUsageError;
  std::int64_t timeoutMs = 0;
  if (!parseDecimalInteger(args[2], timeoutMs)) return kUsageError;
  // Without the node's port, port 1 passes the check and no TCP connect stands in for the echo.
  std::int64_t port = 1;
  if (args.size() == 4 && !parseDecimalInteger(args[3], port)) return kUsageError;
  LatencyTarget target;
  try {
    target = normalizeLatencyTarget(args[1], port, timeoutMs);
  } catch (const std::exception&) {
    return kUsageError;
  }
  const int connectPort = args.size() == 4 ? target.port : 0;
  asio::io_context context;
  asio::co_spawn(
      context, measureInto(std::move(environment), target.host, connectPort, target.timeout, &out),
      asio::detached);
  context.run();
  return 0;
}

}  // namespace halvyn::service
