#pragma once

// Runs the slow start of the recovery watchdog on a detached thread and reports the result to
// the window that asked for it. The window polls the result as well, so a lost notification
// only delays it.
//
// This header uses the standard library only.

#include <functional>
#include <memory>
#include <mutex>

#include "proxy_watchdog.h"

namespace halvyn::runner {

class ProxyWatchdogStartup {
 public:
  struct Result {
    bool started = false;
    bool done = false;
  };

  ProxyWatchdogStartup() = default;
  ~ProxyWatchdogStartup() { cancel(); }
  ProxyWatchdogStartup(const ProxyWatchdogStartup&) = delete;
  ProxyWatchdogStartup& operator=(const ProxyWatchdogStartup&) = delete;

  // Cancels an earlier start and starts the launcher on a new thread. When it returns, the thread
  // calls `notify` unless the start was cancelled or taken meanwhile. False when no thread could
  // be started.
  bool begin(std::function<void()> notify, WatchdogLauncher launcher);
  // Forgets the start in progress: its thread calls nothing any more.
  void cancel();
  // The result once the launcher has returned; then the start is forgotten.
  Result takeResult();

 private:
  struct State {
    std::mutex lock;
    std::function<void()> notify;  // cleared when the start is cancelled or taken
    bool cancelled = false;
    bool started = false;
    bool done = false;
  };

  std::shared_ptr<State> _state;
};

}  // namespace halvyn::runner
