#include "latency_binding.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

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

// `prefix` goes before the answer on its line (the request's ID in the serving mode).
asio::awaitable<void> measureInto(DirectLatencyEnvironment environment, std::string host, int port,
                                  std::chrono::milliseconds timeout, std::ostream* out,
                                  std::string prefix = {}, std::function<void()> done = {}) {
  auto measure =
      measureDirectLatency(std::move(environment), std::move(host), timeout, nullptr, port);
  LatencyOutcome outcome = co_await std::move(measure);
  LatencyResponse response;
  response.latencyMs = outcome.error.empty() ? outcome.milliseconds : 0;
  response.error = outcome.error;
  if (outcome.error.empty() && outcome.byConnect) response.via = "tcp-connect";
  // Written as soon as it is known; interface tasks still winding down do not delay it.
  *out << prefix << encodeLatencyResponse(response) << std::flush;
  if (done) done();
}

// The words of a line, split at spaces and tabs.
std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t begin = line.find_first_not_of(" \t\r", at);
    if (begin == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t\r", begin);
    if (end == std::string_view::npos) end = line.size();
    words.emplace_back(line.substr(begin, end - begin));
    at = end;
  }
  return words;
}

// The target and the port to connect to of "HOST TIMEOUT_MS [PORT]" (the one-shot arguments
// after the mode), or false when they are not a request.
bool parseLatencyArguments(const std::vector<std::string>& words, std::size_t first,
                           LatencyTarget& target, int& connectPort) {
  const std::size_t count = words.size() - first;
  if (count != 2 && count != 3) return false;
  std::int64_t timeoutMs = 0;
  if (!parseDecimalInteger(words[first + 1], timeoutMs)) return false;
  // Without the node's port, port 1 passes the check and no TCP connect stands in for the echo.
  std::int64_t port = 1;
  if (count == 3 && !parseDecimalInteger(words[first + 2], port)) return false;
  try {
    target = normalizeLatencyTarget(words[first], port, timeoutMs);
  } catch (const std::exception&) {
    return false;
  }
  connectPort = count == 3 ? target.port : 0;
  return true;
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
  LatencyTarget target;
  int connectPort = 0;
  if (args.empty() || !parseLatencyArguments(args, 1, target, connectPort)) return kUsageError;
  asio::io_context context;
  asio::co_spawn(
      context, measureInto(std::move(environment), target.host, connectPort, target.timeout, &out),
      asio::detached);
  context.run();
  return 0;
}

namespace {

// One line of at most `limit` bytes, its line end dropped; `tooLong` tells that more followed
// (and was read past, never held). False once the input has ended with nothing read.
bool readBoundedLine(std::istream& in, std::size_t limit, std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  std::streambuf* buffer = in.rdbuf();
  bool any = false;
  while (true) {
    int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return any;
    }
    any = true;
    if (c == '\n') return true;
    if (line.size() < limit) {
      line.push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
}

}  // namespace

int runLatencyServe(std::istream& in, DirectLatencyEnvironment environment, std::ostream& out) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  // The reader stops taking lines while this many requests are under way.
  std::mutex mutex;
  std::condition_variable room;
  std::size_t inFlight = 0;
  auto finished = [&] {
    {
      std::lock_guard lock(mutex);
      --inFlight;
    }
    room.notify_one();
  };
  // Lines are read on a thread of their own; requests and the end of the input go to the
  // context, whose one thread runs every measurement and writes every answer.
  std::thread reader([&] {
    std::string line;
    bool tooLong = false;
    while (readBoundedLine(in, kServeLineLimit, line, tooLong)) {
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return inFlight < kServeRequestsAtOnce; });
        ++inFlight;
      }
      asio::post(context, [&, line, tooLong] {
        const std::vector<std::string> words = splitWords(line);
        std::int64_t id = 0;
        bool identified = !words.empty() && parseDecimalInteger(words[0], id);
        // A line without an ID is answered too, by the answer alone, which no caller's ID
        // matches.
        const std::string prefix = identified ? std::to_string(id) + " " : std::string();
        LatencyTarget target;
        int connectPort = 0;
        if (!identified || tooLong || !parseLatencyArguments(words, 1, target, connectPort)) {
          LatencyResponse refused;
          refused.error = "bad request";
          out << prefix << encodeLatencyResponse(refused) << std::flush;
          finished();
          return;
        }
        asio::co_spawn(context,
                       measureInto(environment, target.host, connectPort, target.timeout, &out,
                                   prefix, finished),
                       asio::detached);
      });
    }
    asio::post(context, [&] { work.reset(); });
  });
  context.run();
  reader.join();
  return 0;
}

}  // namespace halvyn::service
