#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>

#include "base/async/clock.h"
#include "base/async/with_timeout.h"
#include "services/api/api_error.h"

namespace halvyn {

// One budget for all the steps of a guest-access operation (3 s in all), measured from
// construction.
class ApiRequestDeadline {
 public:
  explicit ApiRequestDeadline(TimerService* timers, Millis budget = Millis(3000))
      : _timers(timers), _budget(budget), _startMs(timers->nowMs()) {}

  // What is left; fails with "API request timed out" when nothing is.
  Millis remaining() const {
    const Millis left = _budget - Millis(_timers->nowMs() - _startMs);
    if (left <= Millis(0)) throw ApiRequestTimeoutError("API request timed out", _budget);
    return left;
  }

  // Starts `step` once the remaining time is known and fails with a time-out when the step has
  // not finished within it.
  template <typename T>
  QCoro::Task<T> wait(std::function<QCoro::Task<T>()> step) const {
    return waitWithin(_timers, remaining(), std::move(step));
  }

 private:
  template <typename T>
  static QCoro::Task<T> waitWithin(TimerService* timers, Millis left,
                                   std::function<QCoro::Task<T>()> step) {
    auto bounded = withTimeout(step(), left, timers, "API request timed out");
    co_return co_await std::move(bounded);
  }

  TimerService* _timers;
  Millis _budget;
  std::int64_t _startMs;
};

}  // namespace halvyn
