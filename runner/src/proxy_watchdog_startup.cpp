/*
 * Runs a launcher on a detached thread and hands its result back through a shared state block. The
 * thread holds its own reference to that block, so it can outlive the object that started it. The
 * block's mutex guards its fields but not the `_state` pointer, so begin, cancel and takeResult
 * belong on one thread.
 */
#include "proxy_watchdog_startup.h"

#include <system_error>
#include <thread>

namespace halvyn::runner {

bool ProxyWatchdogStartup::begin(std::function<void()> notify, WatchdogLauncher launcher) {
  cancel();
  auto state = std::make_shared<State>();
  state->notify = std::move(notify);
  _state = state;
  try {
    std::thread([state, launcher = std::move(launcher)] {
      {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->cancelled) return;
      }
      bool started = false;
      try {
        started = launcher ? launcher() : false;
      } catch (...) {
        started = false;
      }
      // The lock stays held during notify: cancel waits for a notification under way, and notify
      // must not call cancel or takeResult itself, or it would deadlock.
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->cancelled) return;
      state->started = started;
      state->done = true;
      if (state->notify) state->notify();
    }).detach();
  } catch (const std::system_error&) {
    cancel();
    return false;
  }
  return true;
}

void ProxyWatchdogStartup::cancel() {
  if (!_state) return;
  std::shared_ptr<State> state = std::move(_state);
  _state.reset();
  std::lock_guard<std::mutex> guard(state->lock);
  state->notify = nullptr;
  state->cancelled = true;
}

ProxyWatchdogStartup::Result ProxyWatchdogStartup::takeResult() {
  if (!_state) return {};
  Result result;
  {
    std::lock_guard<std::mutex> guard(_state->lock);
    if (!_state->done) return {};
    result = {_state->started, true};
    _state->notify = nullptr;
    _state->cancelled = true;
  }
  _state.reset();
  return result;
}

}  // namespace halvyn::runner
