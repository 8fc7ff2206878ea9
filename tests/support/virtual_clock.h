#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "base/async/clock.h"

namespace halvyn::test {

// A TimerService whose time only moves when the test says so. advance() fires every timer that
// falls due, in time order, each at its own moment, and lets the event loop run after each so
// that the coroutines it wakes reach their next wait before the next timer fires.
class VirtualClock final : public TimerService {
 public:
  explicit VirtualClock(std::int64_t startMs = 1'767'225'600'000);  // 2026-01-01T00:00:00Z
  ~VirtualClock() override;

  std::int64_t nowMs() const override { return _now; }
  std::unique_ptr<Timer> start(Millis delay, std::function<void()> onFire,
                               bool repeating = false) override;

  void advance(Millis by);
  void setNowMs(std::int64_t ms) { _now = ms; }
  int activeTimers() const { return static_cast<int>(_timers.size()); }

 private:
  struct Entry {
    std::int64_t due;
    Millis interval;
    bool repeating;
    std::function<void()> onFire;
    std::uint64_t id;
  };
  class Handle;

  std::int64_t _now;
  std::uint64_t _nextId = 1;
  std::multimap<std::pair<std::int64_t, std::uint64_t>, Entry> _timers;
  std::shared_ptr<VirtualClock*> _self;

  void cancel(std::uint64_t id);
  bool has(std::uint64_t id) const;
};

}  // namespace halvyn::test
