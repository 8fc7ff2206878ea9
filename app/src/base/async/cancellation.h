#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvyn {

class CancelledError : public std::runtime_error {
 public:
  explicit CancelledError(const std::string& message = "Cancelled") : std::runtime_error(message) {}
};

// Shared flag for a cancellable download or import. Copies share one state.
class CancellationToken {
  struct State {
    bool cancelled = false;
    std::vector<std::function<void()>> callbacks;
  };

 public:
  CancellationToken() : _state(std::make_shared<State>()) {}

  bool isCancelled() const { return _state->cancelled; }

  void throwIfCancelled(const std::string& message = "Cancelled") const {
    if (_state->cancelled) throw CancelledError(message);
  }

  // Runs the callbacks in the order they were added, once.
  void cancel() {
    if (_state->cancelled) return;
    _state->cancelled = true;
    auto callbacks = std::move(_state->callbacks);
    _state->callbacks.clear();
    for (auto& callback : callbacks) callback();
  }

  // Calls `callback` on cancel, or at once when already cancelled.
  void onCancel(std::function<void()> callback) {
    if (_state->cancelled) {
      callback();
      return;
    }
    _state->callbacks.push_back(std::move(callback));
  }

 private:
  std::shared_ptr<State> _state;
};

}  // namespace halvyn
