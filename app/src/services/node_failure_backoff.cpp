/*
 * Lets one refresh run at a time and makes the next wait out a growing pause. The caller takes a
 * token from tryBegin and returns it to complete; the pause is fixed at the start, so completing
 * frees the slot without shortening the wait, and only reset undoes the growth.
 */
#include "services/node_failure_backoff.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "l10n/runtime_error_text.h"

namespace halvyn {

namespace {

NodeFailureRefreshBackoff::RandomSource platformRandom() {
  // Shared, so copies of the function continue one random sequence.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

// Matches the whole trimmed text, so rewording these messages elsewhere would stop the detection.
bool isNodeFailureText(const std::string& formatted) {
  const std::string text = QString::fromStdString(formatted).trimmed().toStdString();
  return text == "Node failed, unable to connect" ||
         text == "Selected node is missing from manifest";
}

}  // namespace

NodeFailureRefreshBackoff::NodeFailureRefreshBackoff(const Clock* clock, RandomSource random)
    : _clock(clock), _random(random ? std::move(random) : platformRandom()) {}

NodeFailureRefreshBackoff::Micros NodeFailureRefreshBackoff::baseDelayAfterRefresh(int n) {
  if (n <= 0) return Micros::zero();
  // The limit keeps the shift in range. n = 1 gives 30 s and n = 6 gives 960 s; n = 7 would give
  // 1920 s and is cut to 1800 s.
  const int exponent = std::min(n - 1, 30);
  // 30 s * 2^30 still fits in 64-bit microseconds.
  const Micros delay = kBaseDelay * (std::int64_t{1} << exponent);
  return delay >= kMaxDelay ? kMaxDelay : delay;
}

std::optional<std::int64_t> NodeFailureRefreshBackoff::tryBegin() {
  if (_inFlightToken) return std::nullopt;
  const std::int64_t nowUs = _clock->nowMs() * 1000;
  if (_nextAllowedUs && nowUs < *_nextAllowedUs) return std::nullopt;

  ++_attempts;
  const Micros base = baseDelayAfterRefresh(_attempts);
  // A 60 s base with a random value of 0.5 adds 6 s.
  const auto jitterUs = static_cast<std::int64_t>(
      std::llround(static_cast<double>(base.count()) * kJitterRatio * _random()));
  _nextAllowedUs = nowUs + base.count() + jitterUs;
  _inFlightToken = ++_sequence;
  return _inFlightToken;
}

void NodeFailureRefreshBackoff::complete(std::int64_t token) {
  if (_inFlightToken == token) _inFlightToken.reset();
}

void NodeFailureRefreshBackoff::reset() {
  _attempts = 0;
  _nextAllowedUs.reset();
  _inFlightToken.reset();
  ++_sequence;
}

bool isNodeConnectivityFailure(const std::exception_ptr& failure) {
  return isNodeFailureText(formatRuntimeError(failure));
}

bool isNodeConnectivityFailure(const std::exception& failure) {
  return isNodeFailureText(formatRuntimeError(failure));
}

bool isNodeConnectivityFailure(std::string_view failureText) {
  return isNodeFailureText(formatRuntimeError(failureText));
}

}  // namespace halvyn
