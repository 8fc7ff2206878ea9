#pragma once

// The proxy recovery watchdog: a second copy of the runner that puts the user's system proxy
// settings back when the runner's process ends while they point at the local port.
//
// The runner starts the child with "--proxy-watchdog" and four inherited handles, in this order:
// the runner's process, the stop event, the ready event and the instance mutex. The child signals
// ready, waits until the runner's process ends or the stop event is set, restores and exits.
//
// Windows: a SYNCHRONIZE handle of the runner, two unnamed events and a duplicate of the instance
// mutex, passed through a handle list so nothing else is inherited; the child breaks away from a
// job the runner runs in (proxy_watchdog_windows.cpp).
// Linux: the read end of a pipe whose write end only the runner holds (it closes when the runner
// dies), a stop pipe, a ready pipe and a duplicate of the instance lock descriptor; every other
// descriptor is closed before the child runs, and it leaves the runner's session
// (proxy_watchdog_linux.cpp).
//
// This header uses the standard library only: the Windows sources include it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvyn::runner {

inline constexpr const char* kProxyWatchdogSwitch = "--proxy-watchdog";

struct WatchdogHandles {
  std::uint64_t process = 0;
  std::uint64_t stopEvent = 0;
  std::uint64_t readyEvent = 0;
  std::uint64_t instanceMutex = 0;

  bool operator==(const WatchdogHandles&) const = default;
};

// Accepts exactly "--proxy-watchdog" and four decimal numbers (ASCII digits only, no sign or
// blank) that fit 64 bits and are neither 0 nor all ones.
std::optional<WatchdogHandles> parseWatchdogArguments(const std::vector<std::string>& arguments);

// The child's side: signals ready, waits for the runner's end or the stop event, then calls
// `restore` up to 10 times, 100 ms apart. Closes the four handles on every path. 0 when restored.
int runProxyWatchdogChild(const WatchdogHandles& handles, const std::function<bool()>& restore);

// The platform handle of the instance mutex (a HANDLE on Windows, a descriptor on Linux).
using InstanceHandle = std::intptr_t;

// The runner's side: at most one child at a time, started on request and stopped at the end.
class ProxyWatchdog {
 public:
  // `program` is the executable started as the child; empty: the running executable.
  explicit ProxyWatchdog(std::string program = {});
  // Does what stop() does.
  ~ProxyWatchdog();
  ProxyWatchdog(const ProxyWatchdog&) = delete;
  ProxyWatchdog& operator=(const ProxyWatchdog&) = delete;

  // True when a ready child runs after the call. Starts one when there is none (or the last one
  // has ended), waiting up to 5 s for it to be ready; one that is not is ended. `instanceMutex`
  // is the runner's own (non-inheritable) handle of the instance mutex. Blocks: never call it on
  // the UI thread.
  bool ensureRunning(InstanceHandle instanceMutex);
  // Tells the child to stop and waits up to 5 s for it; no child is started afterwards.
  void stop();

  // The running child's process id, 0 without one.
  std::int64_t childProcessId() const;

 private:
  struct Child;
  void stopChildLocked();

  std::string _program;
  mutable std::mutex _lock;
  bool _stopping = false;
  std::unique_ptr<Child> _child;
};

// Starts the watchdog if needed and tells whether it runs. Holds the watchdog and the runner's
// second handle of the instance mutex, which closes when the last copy lets go of it.
using WatchdogLauncher = std::function<bool()>;
WatchdogLauncher makeWatchdogLauncher(std::shared_ptr<ProxyWatchdog> watchdog,
                                      std::shared_ptr<const InstanceHandle> instanceMutex);

}  // namespace halvyn::runner
