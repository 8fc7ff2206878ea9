#pragma once

#include <stdexcept>
#include <string>

#include "base/async/clock.h"
#include "base/async/shared.h"

namespace halvyn {

class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& message = "Request timed out")
      : std::runtime_error(message) {}
};

// Races `task` against `limit` on `timers`. When the time runs out first the caller gets a
// TimeoutError with `message`; the task keeps running on its own and its result is dropped, so
// whatever it touches must be owned by shared pointers, not by the caller's frame.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, Millis limit, TimerService* timers,
                           std::string message = "Request timed out") {
  Shared<T> result;
  completeShared(std::move(task), result);
  std::unique_ptr<Timer> timer;
  if (!result.isDone()) {
    timer = timers->start(limit, [result, message]() mutable {
      result.setError(std::make_exception_ptr(TimeoutError(message)));
    });
  }
  co_return co_await result;
}

}  // namespace halvyn
