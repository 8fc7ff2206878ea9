#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/async/shared.h"
#include "services/platform/system_paths.h"
#include "services/runtime/runtime_release.h"

class QProcess;

namespace halvyn {

// A running HALVYNService.
class HALVYNServiceHandle {
 public:
  virtual ~HALVYNServiceHandle() = default;
  // Completes with the service's exit code once it has ended.
  virtual Shared<int> exitCode() = 0;
  // Ends the service without waiting for it; whether the request went out.
  virtual bool kill() = 0;
};

// The runner's side of a service it starts elevated for us ("halvyn/runtime").
class ElevatedServiceChannel {
 public:
  virtual ~ElevatedServiceChannel() = default;
  // The process id the runner reports, nothing when its answer is not an integer. A refusal of
  // the runner throws its own error.
  virtual QCoro::Task<std::optional<std::int64_t>> launchElevated(std::string executable,
                                                                  std::string config,
                                                                  bool monitorParent) = 0;
  // The exit code once the process has ended, nothing while it runs.
  virtual QCoro::Task<std::optional<std::int64_t>> queryElevatedExit(std::int64_t pid) = 0;
  virtual QCoro::Task<void> terminateElevated(std::int64_t pid) = 0;
};

// A service the app started as its own child. Its output is thrown away: the service keeps its
// own start-up log.
class LocalHALVYNServiceHandle final : public HALVYNServiceHandle {
 public:
  explicit LocalHALVYNServiceHandle(std::unique_ptr<QProcess> process);
  ~LocalHALVYNServiceHandle() override;

  Shared<int> exitCode() override { return _exit; }
  bool kill() override;
  std::int64_t processId() const;

 private:
  std::unique_ptr<QProcess> _process;
  Shared<int> _exit;
};

// A service the runner started elevated; the app knows only its process id.
class ElevatedHALVYNServiceHandle final : public HALVYNServiceHandle {
 public:
  ElevatedHALVYNServiceHandle(std::int64_t pid, std::shared_ptr<ElevatedServiceChannel> channel,
                              TimerService* timers);
  ~ElevatedHALVYNServiceHandle() override;

  std::int64_t pid() const { return _pid; }
  // Asks the runner every 100 ms until it reports the exit.
  Shared<int> exitCode() override { return _exit; }
  // Asks the runner to end the process; always true.
  bool kill() override;

 private:
  struct PollState {
    bool stopped = false;
  };
  static QCoro::Task<void> poll(std::int64_t pid, std::shared_ptr<ElevatedServiceChannel> channel,
                                TimerService* timers, Shared<int> exit,
                                std::shared_ptr<PollState> state);
  static QCoro::Task<void> terminate(std::int64_t pid,
                                     std::shared_ptr<ElevatedServiceChannel> channel);

  std::int64_t _pid;
  std::shared_ptr<ElevatedServiceChannel> _channel;
  Shared<int> _exit;
  std::shared_ptr<PollState> _poll;
};

class HALVYNServiceSupervisor {
 public:
  virtual ~HALVYNServiceSupervisor() = default;
  virtual std::optional<std::string> findServiceFile(std::string fileName) = 0;
  virtual QCoro::Task<std::shared_ptr<HALVYNServiceHandle>> startService(std::string serviceFile,
                                                                         std::string configPath,
                                                                         bool elevated,
                                                                         bool monitorParent) = 0;
  // Ends the handle's service (when given) and waits until the earlier runtime is released.
  virtual QCoro::Task<void> stopService(std::shared_ptr<HALVYNServiceHandle> handle) = 0;
  virtual QCoro::Task<void> cleanupStaleServices() = 0;
};

struct ServiceSupervisorOptions {
  TimerService* timers = nullptr;
  EnvironmentLookup environment = processEnvironment;
  // The folder of the running program (the runner, which hosts the app).
  std::string executableDirectory;
  std::int64_t ownProcessId = 0;
  std::shared_ptr<RuntimeReleaseWaiter> releaseWaiter;
  std::shared_ptr<ElevatedServiceChannel> elevatedChannel;  // may be empty: no elevated starts
  Millis processTimeout{10000};
};

class DefaultHALVYNServiceSupervisor final : public HALVYNServiceSupervisor {
 public:
  explicit DefaultHALVYNServiceSupervisor(ServiceSupervisorOptions options);

  // Only beside the running program and in its "bin" folder: a service found in the working
  // folder would be whatever was planted there, and it may be run elevated.
  std::optional<std::string> findServiceFile(std::string fileName) override;
  QCoro::Task<std::shared_ptr<HALVYNServiceHandle>> startService(std::string serviceFile,
                                                                 std::string configPath,
                                                                 bool elevated,
                                                                 bool monitorParent) override;
  QCoro::Task<void> stopService(std::shared_ptr<HALVYNServiceHandle> handle) override;
  QCoro::Task<void> cleanupStaleServices() override;

  // Asks a service left from an earlier run (named by runtime.pid, reached through the state
  // folder's configuration) to shut down; true only for its 204 answer.
  QCoro::Task<bool> requestStaleServiceShutdown();

  std::string stateDirectory() const;

 private:
  ServiceSupervisorOptions _options;
};

// The arguments of a plain service start: "-f" and the configuration, and with parent monitoring
// "--halvyn-parent-pid" and our process id.
std::vector<std::string> localServiceArguments(const std::string& configPath, bool monitorParent,
                                               std::int64_t ownProcessId);

// The controller address of a configuration that a stale shutdown request may go to: an explicit
// port on a loopback host, nothing else in it.
std::optional<std::string> staleShutdownUrl(const std::string& controllerValue);

// The top-level "external-controller" and "secret" of a core configuration, each trimmed, ""
// when absent or not a plain value. Only their own lines are read as YAML: the document can hold
// tens of thousands of proxies, which a whole parse would take seconds over. Throws on a line that
// is not valid YAML.
struct StaleControllerAccess {
  std::string controller;
  std::string secret;
};
StaleControllerAccess staleControllerAccess(std::string_view config);

}  // namespace halvyn
