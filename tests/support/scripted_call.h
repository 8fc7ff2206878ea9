#pragma once

#include <QCoro/QCoroTask>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/async/shared.h"

namespace halvyn::test {

// A stand-in for an asynchronous operation of the shell that a page calls: it records the
// arguments of every call, and each call waits until the test answers it (oldest first), or is
// answered at once when an answer is set up in advance.
template <typename T, typename... Args>
class ScriptedCall {
  struct State {
    std::vector<std::tuple<Args...>> calls;
    std::deque<Shared<T>> waiting;
    std::deque<std::function<void(Shared<T>&)>> preset;
    std::function<void(Shared<T>&)> always;
  };

 public:
  ScriptedCall() : _state(std::make_shared<State>()) {}

  std::function<QCoro::Task<T>(Args...)> callback() const {
    return [state = _state](Args... args) {
      state->calls.emplace_back(args...);
      Shared<T> answer;
      if (state->always) {
        state->always(answer);
      } else if (!state->preset.empty()) {
        auto next = std::move(state->preset.front());
        state->preset.pop_front();
        next(answer);
      } else {
        state->waiting.push_back(answer);
      }
      return wait(answer);
    };
  }

  const std::vector<std::tuple<Args...>>& calls() const { return _state->calls; }
  int waiting() const { return static_cast<int>(_state->waiting.size()); }

  // Answers the oldest waiting call.
  template <typename U = T>
  requires(!std::is_void_v<U>) void succeed(U value) { take().setValue(std::move(value)); }
  void succeed() requires std::is_void_v<T> { take().setValue(); }
  void fail(std::exception_ptr failure) { take().setError(std::move(failure)); }

  // Answers the next call as soon as it comes.
  template <typename U = T>
  requires(!std::is_void_v<U>) void willSucceed(U value) {
    _state->preset.push_back([value](Shared<T>& s) { s.setValue(value); });
  }
  void willSucceed() requires std::is_void_v<T> {
    _state->preset.push_back([](Shared<T>& s) { s.setValue(); });
  }
  // Answers every call at once.
  void alwaysSucceed() requires std::is_void_v<T> {
    _state->always = [](Shared<T>& s) { s.setValue(); };
  }
  // Fails every call still waiting, so that no caller is left suspended when a test ends.
  void abandon() {
    while (!_state->waiting.empty()) fail(std::make_exception_ptr(std::runtime_error("abandoned")));
  }

  void willFail(std::exception_ptr failure) {
    _state->preset.push_back([failure](Shared<T>& s) { s.setError(failure); });
  }

 private:
  static QCoro::Task<T> wait(Shared<T> answer) { co_return co_await answer; }

  Shared<T> take() {
    if (_state->waiting.empty()) throw std::logic_error("no call is waiting");
    Shared<T> next = _state->waiting.front();
    _state->waiting.pop_front();
    return next;
  }

  std::shared_ptr<State> _state;
};

}  // namespace halvyn::test
