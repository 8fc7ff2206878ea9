#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/release_install_progress.h"
#include "models/release_update_info.h"

namespace halvyn {

// Cancels one install. Set once, never reset; whatever has something to stop while it runs
// (the download, the hand-off) registers a callback and removes it when it is done.
class ReleaseInstallCancellation {
 public:
  using CallbackId = std::uint64_t;

  bool isCancelled() const { return _cancelled; }

  // Registers `callback`; returns its id for `remove`. When already cancelled the callback is
  // not kept (the caller checks `isCancelled` at its next step).
  CallbackId add(std::function<void()> callback) {
    const auto id = ++_nextId;
    if (!_cancelled) _callbacks.emplace_back(id, std::move(callback));
    return id;
  }

  void remove(CallbackId id) {
    std::erase_if(_callbacks, [id](const auto& entry) { return entry.first == id; });
  }

  // Does nothing when already cancelled; otherwise marks the install cancelled and calls every
  // callback registered so far, in the order they were added, then forgets them.
  void cancel() {
    if (_cancelled) return;
    _cancelled = true;
    auto callbacks = std::move(_callbacks);
    _callbacks.clear();
    for (auto& [id, callback] : callbacks) callback();
  }

 private:
  bool _cancelled = false;
  CallbackId _nextId = 0;
  std::vector<std::pair<CallbackId, std::function<void()>>> _callbacks;
};

// The install was cancelled by the user.
class ReleaseInstallCancelledException : public std::runtime_error {
 public:
  ReleaseInstallCancelledException() : std::runtime_error("Update download cancelled") {}
};

// The hand-off to the update script failed. Its own text is the cause's; `diagnostics` is the
// several-line report for the log.
class ReleaseInstallDiagnosticException : public std::runtime_error {
 public:
  ReleaseInstallDiagnosticException(const std::string& cause, std::string diagnostics)
      : std::runtime_error(cause), _diagnostics(std::move(diagnostics)) {}
  const std::string& diagnostics() const { return _diagnostics; }

 private:
  std::string _diagnostics;
};

// What one install is given by the shell.
struct ReleaseInstallRequest {
  ReleaseUpdateInfo release;
  std::function<void(const ReleaseInstallProgress&)> onProgress;
  std::shared_ptr<ReleaseInstallCancellation> cancellation;
  std::string failureMessage;    // shown by the update script when the installer fails
  std::string restartMessage;    // shown by the update script before it relaunches the app
  std::optional<int> proxyPort;  // the local mixed port while the proxy runs
  // The shell's preparation for the exit, awaited once the update script is ready.
  std::function<QCoro::Task<void>()> beforeExit;
};

// Turns a found release into a running update: download, verification, hand-off, exit.
// Completes only once the runner has accepted the exit request; fails with
// ReleaseInstallCancelledException when cancelled, else with the failing step's error.
class ReleaseInstaller {
 public:
  virtual ~ReleaseInstaller() = default;
  virtual QCoro::Task<void> downloadAndInstall(ReleaseInstallRequest request) = 0;
  // What went wrong in updates after the app had handed off and ended (the update script's
  // texts), each given once: a later call does not give it again. None by default.
  virtual QCoro::Task<std::vector<std::string>> takeUnshownFailures() { co_return {}; }
};

// The last leg of an install: gives a verified installer to the update script and asks the
// runner to end the process. Completes after the runner accepted the exit request; fails with
// ReleaseInstallCancelledException when cancelled, else with ReleaseInstallDiagnosticException.
class UpdateHandoff {
 public:
  virtual ~UpdateHandoff() = default;
  virtual QCoro::Task<void> handoff(std::string installerPath,
                                    const ReleaseInstallRequest& request) = 0;
};

}  // namespace halvyn
