#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "services/platform/process_runner.h"
#include "services/platform/system_paths.h"

namespace halvyn {

// How the wait for an earlier runtime to go away ended.
enum class RuntimeReleaseVerdict {
  released,    // no service of runtime.pid, no "HALVYN" adapter up, no capture route on it
  stopFailed,  // the service of runtime.pid is still there and could not be stopped
  timedOut,    // something is still there, or the check itself failed
};

// Waits until the runtime of the state folder is released: the service named in its runtime.pid
// is gone (stopped by force once the grace time has passed), and the "HALVYN" adapter and its
// capture routes are gone too.
class RuntimeReleaseWaiter {
 public:
  virtual ~RuntimeReleaseWaiter() = default;
  // `shutdownAccepted`: the service agreed to shut down, so it gets a grace time first.
  virtual QCoro::Task<RuntimeReleaseVerdict> waitForRelease(std::string stateDirectory,
                                                            bool shutdownAccepted) = 0;
};

inline constexpr std::int64_t kReleaseGraceMs = 2500;

// Windows: one PowerShell run of the release script.
class PowerShellRuntimeReleaseWaiter final : public RuntimeReleaseWaiter {
 public:
  PowerShellRuntimeReleaseWaiter(ProcessRunner* processes, EnvironmentLookup environment,
                                 Millis timeout = Millis(10000))
      : _processes(processes), _environment(std::move(environment)), _timeout(timeout) {}

  QCoro::Task<RuntimeReleaseVerdict> waitForRelease(std::string stateDirectory,
                                                    bool shutdownAccepted) override;

 private:
  ProcessRunner* _processes;
  EnvironmentLookup _environment;
  Millis _timeout;
};

// The release script with its placeholders filled in: the deadline, the grace time (2500 ms when
// the shutdown was accepted, else 0) and the state folder as base64 of its UTF-8 bytes.
std::string runtimeReleaseScript(Millis timeout, bool shutdownAccepted,
                                 const std::string& stateDirectory);
// The absolute path of Windows PowerShell under the system folder.
std::string windowsPowerShellExecutable(const EnvironmentLookup& environment = processEnvironment);
// "-NoProfile", "-NonInteractive", "-Command", script.
std::vector<std::string> powerShellArguments(const std::string& script);
// The verdict of a finished script run.
RuntimeReleaseVerdict runtimeReleaseVerdict(const ProcessResult& result);

// What the release wait looks at on a system that has no PowerShell.
class RuntimeSystemView {
 public:
  virtual ~RuntimeSystemView() = default;
  // The name of a live process, nothing when there is none (an ended one not yet reaped counts
  // as none).
  virtual std::optional<std::string> processName(std::int64_t pid) = 0;
  // Ends the process at once and waits a moment for its end; false when ending it failed.
  virtual bool forceStop(std::int64_t pid) = 0;
  virtual bool adapterUp(const std::string& name) = 0;
  // The destination prefixes of the routes on the adapter, as "address/length" texts.
  virtual std::vector<std::string> routePrefixes(const std::string& adapter) = 0;
};

// The same rule as the release script, polling the system view every 200 ms.
class NativeRuntimeReleaseWaiter final : public RuntimeReleaseWaiter {
 public:
  NativeRuntimeReleaseWaiter(TimerService* timers, std::shared_ptr<RuntimeSystemView> view,
                             Millis timeout = Millis(10000))
      : _timers(timers), _view(std::move(view)), _timeout(timeout) {}

  QCoro::Task<RuntimeReleaseVerdict> waitForRelease(std::string stateDirectory,
                                                    bool shutdownAccepted) override;

 private:
  std::optional<std::int64_t> ownedRuntime(const std::string& stateDirectory);

  TimerService* _timers;
  std::shared_ptr<RuntimeSystemView> _view;
  Millis _timeout;
};

// This system's view (Linux: /proc and /sys).
std::shared_ptr<RuntimeSystemView> createNativeRuntimeSystemView();

}  // namespace halvyn
