/*
 * Lets overlapping callers share one run of an asynchronous operation, either one for the whole
 * object or one per key. The first caller stores a Shared result, starts the operation detached
 * and awaits that result; a caller that finds a result stored awaits it too, and its own operation
 * is never called. The state is passed by shared_ptr into static coroutines, so a flight can end
 * after the object is gone. Nothing here locks, so the calls belong on one thread.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/async/shared.h"

namespace halvyn {

// One operation at a time: a caller that arrives while a flight is in the air joins it and gets
// its result. The slot is cleared when the flight ends, and only by the flight that set it: after
// reset() a new flight may start, and the old one finishing leaves the new one alone.
template <typename T>
class SingleFlight {
  struct Slot {
    std::optional<Shared<T>> current;
  };

 public:
  SingleFlight() : _slot(std::make_shared<Slot>()) {}

  bool inFlight() const { return _slot->current.has_value(); }
  // Cancels nothing: callers already waiting still get the old flight's result.
  void reset() { _slot->current.reset(); }

  template <typename F>
  QCoro::Task<T> run(F operation) {
    return join(_slot, std::function<QCoro::Task<T>()>(std::move(operation)));
  }

 private:
  static QCoro::Task<T> join(std::shared_ptr<Slot> slot,
                             std::function<QCoro::Task<T>()> operation) {
    if (slot->current) {
      Shared<T> joined = *slot->current;
      co_return co_await joined;
    }
    Shared<T> flight;
    // Stored before fly(), because a QCoro task runs at once up to its first suspension: an
    // operation that never suspends is cleared within that call, and storing it afterwards would
    // leave a finished flight in the slot.
    slot->current = flight;
    fly(slot, flight, std::move(operation));
    co_return co_await flight;
  }

  static QCoro::Task<void> fly(std::shared_ptr<Slot> slot, Shared<T> flight,
                               std::function<QCoro::Task<T>()> operation) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await operation();
        clear(*slot, flight);
        flight.setValue();
      } else {
        auto value = co_await operation();
        clear(*slot, flight);
        // Moved in once, then copied out to each waiting caller, so T must be copyable.
        flight.setValue(std::move(value));
      }
    } catch (...) {
      // A failure reaches every joined caller but is not kept: the next run() tries again.
      clear(*slot, flight);
      flight.setError(std::current_exception());
    }
  }

  static void clear(Slot& slot, const Shared<T>& flight) {
    if (slot.current && slot.current->sameAs(flight)) slot.current.reset();
  }

  std::shared_ptr<Slot> _slot;
};

// SingleFlight per key.
template <typename K, typename T>
class KeyedSingleFlight {
  using Slots = std::map<K, Shared<T>>;

 public:
  KeyedSingleFlight() : _slots(std::make_shared<Slots>()) {}

  bool inFlight(const K& key) const { return _slots->count(key) > 0; }
  void reset(const K& key) { _slots->erase(key); }

  template <typename F>
  QCoro::Task<T> run(K key, F operation) {
    return join(_slots, std::move(key), std::function<QCoro::Task<T>()>(std::move(operation)));
  }

 private:
  static QCoro::Task<T> join(std::shared_ptr<Slots> slots, K key,
                             std::function<QCoro::Task<T>()> operation) {
    auto found = slots->find(key);
    if (found != slots->end()) {
      Shared<T> joined = found->second;
      co_return co_await joined;
    }
    Shared<T> flight;
    slots->emplace(key, flight);
    fly(slots, key, flight, std::move(operation));
    co_return co_await flight;
  }

  static QCoro::Task<void> fly(std::shared_ptr<Slots> slots, K key, Shared<T> flight,
                               std::function<QCoro::Task<T>()> operation) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await operation();
        clear(*slots, key, flight);
        flight.setValue();
      } else {
        auto value = co_await operation();
        clear(*slots, key, flight);
        flight.setValue(std::move(value));
      }
    } catch (...) {
      clear(*slots, key, flight);
      flight.setError(std::current_exception());
    }
  }

  static void clear(Slots& slots, const K& key, const Shared<T>& flight) {
    auto found = slots.find(key);
    // After reset(key) the entry may be gone or belong to a newer flight; erasing by key alone
    // would drop that one.
    if (found != slots.end() && found->second.sameAs(flight)) slots.erase(found);
  }

  std::shared_ptr<Slots> _slots;
};

}  // namespace halvyn
