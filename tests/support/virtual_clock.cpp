/*
 * Timers wait in a map ordered by due time, then id, and run only inside advance(), which moves
 * the clock to each due moment in turn. Callers hold a Handle that finds its entry by id, so
 * dropping the Handle cancels the timer. Handles reach the clock through a weak pointer, so one
 * that outlives it does nothing.
 */
#include "support/virtual_clock.h"

#include "support/test_support.h"

namespace halvyn::test {

class VirtualClock::Handle final : public Timer {
 public:
  Handle(std::weak_ptr<VirtualClock*> clock, std::uint64_t id) : _clock(clock), _id(id) {}
  ~Handle() override { stop(); }
  void stop() override {
    if (auto clock = _clock.lock()) (*clock)->cancel(_id);
  }
  bool isActive() const override {
    auto clock = _clock.lock();
    return clock && (*clock)->has(_id);
  }

 private:
  std::weak_ptr<VirtualClock*> _clock;
  std::uint64_t _id;
};

VirtualClock::VirtualClock(std::int64_t startMs)
    : _now(startMs), _self(std::make_shared<VirtualClock*>(this)) {}

VirtualClock::~VirtualClock() = default;

std::unique_ptr<Timer> VirtualClock::start(Millis delay, std::function<void()> onFire,
                                           bool repeating) {
  const auto id = _nextId++;
  // A repeating step of 0 would requeue at the same moment and keep advance() looping forever.
  const auto step = std::max<std::int64_t>(delay.count(), repeating ? 1 : 0);
  Entry entry{_now + step, Millis(step), repeating, std::move(onFire), id};
  _timers.emplace(std::make_pair(entry.due, id), std::move(entry));
  return std::make_unique<Handle>(_self, id);
}

void VirtualClock::advance(Millis by) {
  const std::int64_t target = _now + by.count();
  drainEvents();
  while (!_timers.empty() && _timers.begin()->first.first <= target) {
    auto node = _timers.extract(_timers.begin());
    Entry entry = std::move(node.mapped());
    _now = std::max(_now, entry.due);
    // Copied because the entry may be moved back into the map below.
    auto callback = entry.onFire;
    if (entry.repeating) {
      // From 0 with interval 10, advance(25) fires at 10 and 20 and leaves 30 queued.
      entry.due = _now + entry.interval.count();
      // Requeued before the callback runs, so stop() called inside it finds the entry.
      _timers.emplace(std::make_pair(entry.due, entry.id), std::move(entry));
    }
    callback();
    drainEvents();
  }
  _now = std::max(_now, target);
  drainEvents();
}

void VirtualClock::cancel(std::uint64_t id) {
  for (auto it = _timers.begin(); it != _timers.end(); ++it) {
    if (it->second.id == id) {
      _timers.erase(it);
      return;
    }
  }
}

bool VirtualClock::has(std::uint64_t id) const {
  for (const auto& [key, entry] : _timers) {
    if (entry.id == id) return true;
  }
  return false;
}

}  // namespace halvyn::test
