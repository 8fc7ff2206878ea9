/*
 * Measures one host's latency by running the service program once and reading the JSON it prints.
 * measure() maps and checks the host, then passes it to measureWindowsIcmpLatency(), which finds
 * the program, runs it with what is left of the budget and accepts only a positive whole number of
 * milliseconds. Bad input, a missing program, a failed run or an unusable answer all give the same
 * empty result.
 */
#include "services/latency/node_latency_probe.h"

#include <QLoggingCategory>

#include "base/async/with_timeout.h"
#include "base/codec/ip_literal.h"
#include "common/json_parse.h"
#include "models/json.h"
#include "models/json_readers.h"
#include "services/runtime/config/yaml_plain.h"
#include "services/runtime/runtime_paths.h"

namespace halvyn {

Q_LOGGING_CATEGORY(lcLatency, "halvyn.latency")

bool _isSafeLatencyHost(std::string_view text) {
  const std::string host = trimText(text);
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  // Literals pass before the character loop, which would refuse the colons of an IPv6 address.
  if (parseIpLiteral(host)) return true;
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string latencyTargetHost(std::string_view host) {
  std::string trimmed = trimText(host);
  try {
    // An empty mapping falls through to the trimmed text, just as a throw does.
    std::string mapped = configServerHost(trimmed);
    if (!mapped.empty()) return mapped;
  } catch (...) {
    // Without the name mapping the text stands as it is; the checks refuse what is not ASCII.
  }
  return trimmed;
}

QCoro::Task<std::optional<std::int64_t>> IcmpNodeLatencyProbe::measure(std::string host,
                                                                       std::int64_t port,
                                                                       Millis budget) {
  const std::string trimmed = latencyTargetHost(host);
  // ICMP has no port; a missing one still means the node has no usable address.
  if (!_isSafeLatencyHost(trimmed) || port <= 0 || budget.count() <= 0) co_return std::nullopt;
  std::optional<std::int64_t> latency;
  try {
    latency =
        co_await withTimeout(measureWindowsIcmpLatency(trimmed, budget, port), budget, _timers);
  } catch (...) {
    co_return std::nullopt;
  }
  if (latency && *latency > 0) co_return latency;
  co_return std::nullopt;
}

// Puts the host on the command line as given, so it must already have passed _isSafeLatencyHost,
// as measure() ensures.
QCoro::Task<std::optional<std::int64_t>> IcmpNodeLatencyProbe::measureWindowsIcmpLatency(
    std::string host, Millis budget, std::int64_t port) {
  if (budget.count() <= 0) co_return std::nullopt;
  const std::int64_t startedAt = _timers->nowMs();
  std::optional<std::string> program;
  try {
    if (_findServiceFile) program = _findServiceFile(programFileName("HALVYNService"));
  } catch (...) {
    co_return std::nullopt;
  }
  // The lookup's time comes off the budget: with 4000 ms and a lookup of 150 ms, the tool is told
  // 3850 and its run is limited to the same.
  const Millis remaining = budget - Millis(_timers->nowMs() - startedAt);
  if (!program || remaining.count() <= 0) co_return std::nullopt;
  try {
    std::vector<std::string> arguments;
    arguments.push_back("--icmp-latency");
    arguments.push_back(host);
    arguments.push_back(std::to_string(remaining.count()));
    // The port goes last, so leaving it out does not shift the other arguments.
    if (_passNodePort && port > 0) arguments.push_back(std::to_string(port));
    const ProcessResult run = co_await _processes->run(*program, std::move(arguments), remaining);
    if (run.crashed || run.exitCode != 0) co_return std::nullopt;
    const std::optional<Json> parsed = parseJson(run.standardOutput);
    if (!parsed || !parsed->is_object()) co_return std::nullopt;
    const Json& answer = *parsed;
    // An "error" that is present but null counts as no error.
    if (answer.contains("error") && !answer.at("error").is_null()) co_return std::nullopt;
    const auto found = answer.find("latencyMs");
    // A fractional number such as 12.5 is refused here, not rounded.
    if (found == answer.end() || !found->is_number_integer()) co_return std::nullopt;
    const std::int64_t latency = found->get<std::int64_t>();
    const auto via = answer.find("via");
    // The flag belongs to the probe object, so the note is logged once per probe, at its first
    // usable connect time.
    if (latency > 0 && via != answer.end() && *via == "tcp-connect" && !_connectNoted) {
      _connectNoted = true;
      qCInfo(lcLatency).noquote()
          << "Node latency: this system cannot send the nodes an ICMP echo (not permitted to "
             "this user, or the node is on this machine); the time of a TCP connect to the "
             "node's port is measured instead";
    }
    if (latency > 0) co_return latency;
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace halvyn
