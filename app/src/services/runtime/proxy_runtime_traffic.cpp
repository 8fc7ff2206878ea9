/*
 * Serves traffic samples and usage totals from the local controller's HTTP endpoints. A traffic
 * request opens a long-lived stream, whose pump cuts the bytes into lines and hands a parsed
 * sample to the pending waiter, or to the sample listener when nobody waits. The stream is tied to
 * a runtime generation and to an idle timer that fetches restart. Usage totals come from a
 * separate request and are kept from falling when the core's counters restart.
 */
#include "base/async/with_timeout.h"
#include "base/codec/utf8.h"
#include "common/json_parse.h"
#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "services/runtime/controller_errors.h"
#include "services/runtime/limited_request.h"
#include "services/runtime/proxy_runtime_controller.h"

namespace halvyn {

// The open "/traffic" response. `cancelled` is set before the stream is let go, so that the pump
// never touches the controller for a stream it no longer holds.
struct HALVYNRuntimeController::TrafficSubscription {
  std::shared_ptr<HttpStream> stream;
  bool cancelled = false;
};

namespace {

// Passes a RuntimeStateError on unchanged, so its text is not formatted twice, and turns anything
// else into one with the formatted text.
std::exception_ptr controllerFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimeStateError&) {
    return failure;
  } catch (...) {
  }
  return std::make_exception_ptr(RuntimeStateError(formatControllerRuntimeError(failure)));
}

}  // namespace

QCoro::Task<std::optional<TrafficSnapshot>> HALVYNRuntimeController::fetchTrafficSnapshot() {
  // A sample is reused only from the stream of the running generation; asking for it also counts
  // as use and restarts the idle countdown.
  if (_trafficSubscription && _trafficStreamGeneration == _runtimeGeneration && _lastTraffic &&
      _lastTrafficAt && _timers->nowMs() - *_lastTrafficAt <= kTrafficReuse.count()) {
    _armTrafficStreamIdleTimer();
    co_return std::optional<TrafficSnapshot>(*_lastTraffic);
  }
  // The waiter is in place before the stream opens, because the pump may read its first line
  // before the open call returns; later callers join the same one.
  if (!_trafficWaiter) _trafficWaiter = Shared<std::optional<TrafficSnapshot>>();
  const Shared<std::optional<TrafficSnapshot>> waiter = *_trafficWaiter;
  auto wait = withTimeout(waiter.task(), kTrafficWait, _timers);

  if (!_trafficSubscription || _trafficStreamGeneration != _runtimeGeneration) {
    _closeTrafficStream();
    if (!co_await _isControllerReady()) {
      _releaseTrafficWaiter(waiter);
      co_return std::nullopt;
    }
    const std::int64_t generation = _runtimeGeneration;
    std::exception_ptr openFailure;
    try {
      co_await _openTrafficStream(generation);
    } catch (...) {
      openFailure = std::current_exception();
    }
    // A stop or a new start while the stream was opening ends this wait like a stop during it.
    if (_runtimeGeneration != generation) {
      _releaseTrafficWaiter(waiter);
      co_return std::nullopt;
    }
    if (openFailure) {
      _releaseTrafficWaiter(waiter);
      std::rethrow_exception(openFailure);
    }
  }
  _armTrafficStreamIdleTimer();

  std::exception_ptr failure;
  try {
    // Ends with a sample, with nothing when the stream closed without an error, or with an
    // exception for a stream failure or the timeout.
    co_return co_await wait;
  } catch (...) {
    failure = std::current_exception();
  }
  if (_trafficWaiter && _trafficWaiter->sameAs(waiter)) _trafficWaiter.reset();
  _closeTrafficStream();
  // The closed stream will never complete the waiter: settle it, so that nobody waits on it
  // for good.
  _releaseTrafficWaiter(waiter);
  std::rethrow_exception(controllerFailure(failure));
}

QCoro::Task<void> HALVYNRuntimeController::_openTrafficStream(std::int64_t generation) {
  std::shared_ptr<HttpStream> stream;
  std::exception_ptr failure;
  try {
    stream = co_await openWithin(_options.httpClient, _request("GET", _endpoint("/traffic")),
                                 kTrafficWait, _timers);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(controllerFailure(failure));
  if (_runtimeGeneration != generation) {
    // The runtime this stream belongs to is gone; it must not pass for the next one's.
    stream->abort();
    co_return;
  }
  const int status = stream->head().statusCode;
  if (status < 200 || status > 299) {
    stream->abort();
    throw RuntimeStateError("HALVYNService traffic endpoint returned " + std::to_string(status));
  }
  auto subscription = std::make_shared<TrafficSubscription>();
  subscription->stream = std::move(stream);
  _trafficSubscription = subscription;
  _trafficStreamGeneration = _runtimeGeneration;
  // Not awaited: the pump runs for as long as the stream does. It owns a share of the
  // subscription, so the flag stays readable after the controller lets go.
  _pumpTraffic(this, subscription);
}

QCoro::Task<void> HALVYNRuntimeController::_pumpTraffic(
    HALVYNRuntimeController* self, std::shared_ptr<TrafficSubscription> subscription) {
  std::string pending;
  std::exception_ptr failure;
  try {
    while (!subscription->cancelled) {
      const std::optional<std::string> piece = co_await subscription->stream->next();
      if (subscription->cancelled) co_return;
      if (!piece) break;
      // Pieces end anywhere: "ab" and then "c\nde" give the line "abc" and leave "de" pending.
      // UTF-8 is checked on whole lines because a character may be split between two pieces.
      pending += *piece;
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!isStrictUtf8(line)) throw RuntimeStateError("malformed UTF-8 in the traffic stream");
        self->_onTrafficLine(line);
        // Handling a line can close this stream, through bad JSON or a listener; the lines still
        // pending are then dropped.
        if (subscription->cancelled) co_return;
      }
    }
    if (!subscription->cancelled && !trimText(pending).empty()) {
      if (!isStrictUtf8(pending)) throw RuntimeStateError("malformed UTF-8 in the traffic stream");
      self->_onTrafficLine(pending);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Whoever cancelled has already detached this stream, and the controller may hold a newer one
  // that a late failure here would close.
  if (subscription->cancelled) co_return;
  if (failure) {
    self->_failTrafficStream(
        std::make_exception_ptr(RuntimeStateError(formatControllerRuntimeError(failure))));
  } else {
    self->_failTrafficStream();
  }
}

void HALVYNRuntimeController::_onTrafficLine(const std::string& line) {
  const std::string trimmed = trimText(line);
  if (trimmed.empty()) return;
  TrafficSnapshot snapshot;
  try {
    snapshot = TrafficSnapshot::fromJson(parseJsonOrThrow(trimmed));
  } catch (...) {
    _failTrafficStream(std::make_exception_ptr(
        RuntimeStateError(formatControllerRuntimeError(std::current_exception()))));
    return;
  }
  _lastTraffic = snapshot;
  _lastTrafficAt = _timers->nowMs();
  // The waiter takes the sample and the listener is not told of it. The member is cleared first,
  // so a caller resumed by setValue can register a new waiter.
  if (_trafficWaiter) {
    Shared<std::optional<TrafficSnapshot>> waiter = *_trafficWaiter;
    _trafficWaiter.reset();
    waiter.setValue(std::optional<TrafficSnapshot>(snapshot));
  } else if (_trafficSampleListener) {
    // A copy: the call may set another listener.
    const std::function<void()> listener = _trafficSampleListener;
    listener();
  }
}

void HALVYNRuntimeController::_failTrafficStream(std::exception_ptr error) {
  // Moving from an optional leaves it engaged, so the reset below is what empties the member. The
  // waiter is settled last, when a caller that resumes finds the stream already closed.
  std::optional<Shared<std::optional<TrafficSnapshot>>> waiter = std::move(_trafficWaiter);
  _trafficWaiter.reset();
  _closeTrafficStream();
  if (!waiter) return;
  if (error) {
    waiter->setError(error);
  } else {
    waiter->setValue(std::optional<TrafficSnapshot>());
  }
}

// Works without an open stream too, and leaves _trafficWaiter untouched for the caller to settle.
void HALVYNRuntimeController::_closeTrafficStream() {
  auto subscription = std::move(_trafficSubscription);
  _trafficSubscription.reset();
  _trafficStreamGeneration = -1;
  _lastTraffic.reset();
  _lastTrafficAt.reset();
  _trafficIdleTimer.reset();
  if (subscription) {
    // The flag goes up before the abort, so a pump that the abort wakes leaves quietly instead of
    // reporting a failure.
    subscription->cancelled = true;
    if (subscription->stream) subscription->stream->abort();
  }
}

void HALVYNRuntimeController::_releaseTrafficWaiter(
    const Shared<std::optional<TrafficSnapshot>>& waiter) {
  // A newer waiter registered meanwhile stays; only the given one is settled, with no sample.
  if (_trafficWaiter && _trafficWaiter->sameAs(waiter)) _trafficWaiter.reset();
  Shared<std::optional<TrafficSnapshot>> copy = waiter;
  copy.setValue(std::optional<TrafficSnapshot>());
}

void HALVYNRuntimeController::_armTrafficStreamIdleTimer() {
  _trafficIdleTimer = _timers->start(kTrafficIdle, [this] {
    _trafficIdleTimer.reset();
    _failTrafficStream();
  });
}

QCoro::Task<RuntimeUsageCounters> HALVYNRuntimeController::fetchUsageCounters() {
  // Queued because a run compares with _lastRawUsage and then updates it and the base.
  return _usageQueue.run([this]() { return _fetchUsageCountersOnce(); });
}

QCoro::Task<RuntimeUsageCounters> HALVYNRuntimeController::_fetchUsageCountersOnce() {
  if (_runtimeBusy) throw RuntimeStateError("Runtime usage collection paused");
  const std::int64_t generation = _runtimeGeneration;
  co_await _ensureReady(true);
  const HttpResponse response =
      co_await _sendControllerRequest(_request("GET", _endpoint("/connections")));
  if (response.statusCode < 200 || response.statusCode > 299) {
    throw RuntimeStateError("Runtime usage endpoint returned " +
                            std::to_string(response.statusCode));
  }
  // The reply may belong to a runtime that was stopped or replaced during the awaits; counting it
  // would spoil the base.
  if (_runtimeBusy || _runtimeGeneration != generation) {
    throw RuntimeStateError("Runtime restarted during usage collection");
  }
  Json body;
  try {
    body = parseJsonOrThrow(response.text());
  } catch (const std::exception&) {
    throw RuntimeStateError("Invalid runtime usage counters");
  }
  const RuntimeUsageCounters raw = RuntimeUsageCounters::fromJson(body);
  // One falling counter is enough for both to be carried over: with 500 up and 900 down last and
  // 20 and 950 now, the base grows by 500 and 900 and the result, from an empty base, is 520 and
  // 1850.
  if (raw.uploadTotal < _lastRawUsage.uploadTotal ||
      raw.downloadTotal < _lastRawUsage.downloadTotal) {
    // The core was replaced and counts from zero again.
    _usageBase = RuntimeUsageCounters{_usageBase.uploadTotal + _lastRawUsage.uploadTotal,
                                      _usageBase.downloadTotal + _lastRawUsage.downloadTotal, 0};
  }
  _lastRawUsage = raw;
  co_return RuntimeUsageCounters{raw.uploadTotal + _usageBase.uploadTotal,
                                 raw.downloadTotal + _usageBase.downloadTotal, _startCount};
}

}  // namespace halvyn
