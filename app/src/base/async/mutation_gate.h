#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/shared.h"

namespace halvyn {

// Serialises every change of the running proxy. Actions run one at a time in the order of their
// calls; a failed action releases the gate like a successful one. An action receives the lease
// of its run and passes it on explicitly to any nested call that enters the same gate: such a
// call runs at once instead of waiting behind its own caller (which would deadlock). There is no
// hidden "current lease": code that was not handed one waits in the queue.
class MutationGate {
  struct GateState {
    Shared<void> tail;
    int pending = 0;
  };

 public:
  // The token of one exclusive run. It lets calls skip the queue only while its action runs.
  class Lease {
   public:
    bool active() const { return _state && _state->active; }
    bool belongsTo(const MutationGate& gate) const {
      return _state && _state->gate == gate._state.get();
    }

   private:
    friend class MutationGate;
    struct State {
      const GateState* gate = nullptr;
      bool active = true;
    };
    explicit Lease(std::shared_ptr<State> state) : _state(std::move(state)) {}
    std::shared_ptr<State> _state;
  };

  MutationGate() : _state(std::make_shared<GateState>()) { _state->tail.setValue(); }
  MutationGate(const MutationGate&) = delete;
  MutationGate& operator=(const MutationGate&) = delete;

  // Actions queued or running (a run under a passed-on lease is not counted).
  int pending() const { return _state->pending; }

  // Runs `action(lease)` exclusively and gives its result. With an active lease of this gate the
  // action runs at once; otherwise it is queued behind every earlier call and starts from the
  // event loop, never inside this call.
  template <typename F>
  auto runExclusive(F action, std::optional<Lease> lease = std::nullopt)
      -> decltype(action(std::declval<Lease>())) {
    using Task = decltype(action(std::declval<Lease>()));
    using T = typename Task::value_type;
    std::function<Task(Lease)> fn(std::move(action));
    if (lease && lease->active() && lease->belongsTo(*this)) {
      return runNested<T>(std::move(fn), *lease);
    }
    return runQueued<T>(_state, std::move(fn));
  }

 private:
  // Resumes the awaiting coroutine from the event loop.
  struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
  };

  // A coroutine, so that an action throwing before its first wait still fails the returned task.
  template <typename T>
  static QCoro::Task<T> runNested(std::function<QCoro::Task<T>(Lease)> action, Lease lease) {
    co_return co_await action(std::move(lease));
  }

  template <typename T>
  static QCoro::Task<T> runQueued(std::shared_ptr<GateState> state,
                                  std::function<QCoro::Task<T>(Lease)> action) {
    // Taking the slot happens within the call, so the queue order is the call order.
    Shared<void> previous = state->tail;
    Shared<void> mine;
    state->tail = mine;
    ++state->pending;
    co_await NextTurn{};
    co_await previous;  // never fails: every slot is released with setValue
    auto leaseState = std::make_shared<Lease::State>();
    leaseState->gate = state.get();
    struct Release {
      std::shared_ptr<GateState> state;
      std::shared_ptr<Lease::State> lease;
      Shared<void> slot;
      ~Release() {
        lease->active = false;
        --state->pending;
        slot.setValue();
      }
    } release{state, leaseState, mine};
    co_return co_await action(Lease(leaseState));
  }

  std::shared_ptr<GateState> _state;
};

}  // namespace halvyn
