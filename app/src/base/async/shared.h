#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace halvyn {

// A note for every coroutine of the app: with QCoro 0.8, `co_return x;` moves from `x` whenever x
// is a non-const lvalue (its promise's return_value(U&&) template calls std::move). Return only
// locals, temporaries or explicit copies, never a member, a cached value or a map entry.

// A result (value or exception) that any number of coroutines can await. The first setValue or
// setError wins; later ones are ignored. Waiters resume in the order they started waiting, each
// from its own event-loop event, never inside the call that completed the result.
template <typename T>
class Shared {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
  };

 public:
  Shared() : _state(std::make_shared<State>()) {}

  bool isDone() const { return _state->done; }
  bool sameAs(const Shared& other) const { return _state == other._state; }

  template <typename U = T>
  requires(!std::is_void_v<U>) void setValue(U value) {
    if (_state->done) return;
    _state->value.emplace(std::move(value));
    complete();
  }

  void setValue() requires std::is_void_v<T> {
    if (_state->done) return;
    _state->value.emplace();
    complete();
  }

  void setError(std::exception_ptr error) {
    if (_state->done) return;
    _state->error = std::move(error);
    complete();
  }

  auto operator co_await() const { return Awaiter<false>{_state}; }

  // Awaits the result and moves the value out instead of copying it: for a result that exactly
  // one coroutine awaits (a large body handed from one step to the next). Any later await of the
  // same result finds the value moved from.
  auto take() const requires(!std::is_void_v<T>) { return Awaiter<true>{_state}; }

  // The result as a task of its own (for APIs that take a QCoro::Task).
  QCoro::Task<T> task() const { return wait(*this); }

 private:
  // Resumes with the value (copied, or moved out when `kTake`) or the error.
  template <bool kTake>
  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
    T await_resume() const {
      if (state->error) std::rethrow_exception(state->error);
      if constexpr (kTake) {
        return std::move(*state->value);
      } else if constexpr (!std::is_void_v<T>) {
        return *state->value;
      }
    }
  };

  static QCoro::Task<T> wait(Shared self) { co_return co_await self; }

  void complete() {
    _state->done = true;
    auto waiters = std::move(_state->waiters);
    _state->waiters.clear();
    for (auto handle : waiters) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
  }

  std::shared_ptr<State> _state;
};

// Runs `task` to its end without anyone awaiting it and hands its outcome to `result`.
template <typename T>
QCoro::Task<void> completeShared(QCoro::Task<T> task, Shared<T> result) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      result.setValue();
    } else {
      result.setValue(co_await task);
    }
  } catch (...) {
    result.setError(std::current_exception());
  }
}

}  // namespace halvyn
