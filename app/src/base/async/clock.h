#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>

namespace halvyn {

using Millis = std::chrono::milliseconds;

// Wall-clock time. Production reads the system clock; tests use VirtualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t nowMs() const = 0;  // milliseconds since the Unix epoch, UTC

  QDateTime nowUtc() const { return QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC); }
};

// A started timer. Destroying it stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
};

// Every timer, sleep and time-out of the app goes through this interface.
class TimerService : public Clock {
 public:
  // Calls `onFire` after `delay` (and every `delay` after that when `repeating`) from the event
  // loop, until the returned timer is stopped or destroyed.
  virtual std::unique_ptr<Timer> start(Millis delay, std::function<void()> onFire,
                                       bool repeating = false) = 0;

  // Suspends the calling coroutine for `delay`.
  auto sleep(Millis delay) {
    struct Awaiter {
      TimerService* service;
      Millis delay;
      std::unique_ptr<Timer> timer;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> handle) {
        timer = service->start(delay, [handle] { handle.resume(); });
      }
      void await_resume() noexcept {}
    };
    return Awaiter{this, delay, nullptr};
  }
};

// QTimer and the system clock.
class QtTimerService final : public TimerService {
 public:
  std::int64_t nowMs() const override;
  std::unique_ptr<Timer> start(Millis delay, std::function<void()> onFire,
                               bool repeating = false) override;
};

}  // namespace halvyn
