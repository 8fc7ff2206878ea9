#pragma once

#include <functional>
#include <memory>

#include "base/async/shared.h"

namespace halvyn {

// Runs actions one after another in the order they were queued. An action's failure goes to its
// own caller; the queue moves on to the next action either way.
class SerialQueue {
  struct State {
    Shared<void> tail;
    int pending = 0;
  };

 public:
  SerialQueue() : _state(std::make_shared<State>()) { _state->tail.setValue(); }

  // Actions queued or running.
  int pending() const { return _state->pending; }

  template <typename F>
  auto run(F action) -> decltype(action()) {
    using Task = decltype(action());
    using T = typename Task::value_type;
    return enqueue<T>(_state, std::function<Task()>(std::move(action)));
  }

 private:
  template <typename T>
  static QCoro::Task<T> enqueue(std::shared_ptr<State> state,
                                std::function<QCoro::Task<T>()> action) {
    Shared<void> previous = state->tail;
    Shared<void> mine;
    state->tail = mine;
    ++state->pending;
    co_await previous;  // never fails: every action's slot is released with setValue
    struct Release {
      std::shared_ptr<State> state;
      Shared<void> slot;
      ~Release() {
        --state->pending;
        slot.setValue();
      }
    } release{state, mine};
    co_return co_await action();
  }

  std::shared_ptr<State> _state;
};

}  // namespace halvyn
