// Release checks and the install of a found release: when checks run, a required release that
// blocks connecting, the install's progress, cancellation and failure, and the connection that
// the restarted app resumes.
#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "l10n/runtime_error_text.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Looks for a newer release, enforces a required one and drives its install. Checks and installs
// each run as one shared flight: the first caller puts the result object in the state and starts a
// driver, later callers await the same object, and the driver takes it out of the state before
// settling it. A required release records the current connection and then stops it. An install
// hands the installer a callback that saves that connection and afterwards stops the proxy; a
// failed or cancelled install removes the stored record again.
constexpr const char* kCheckFailed = "Update check failed";
constexpr const char* kInstallFailed = "Update installation failed";
constexpr const char* kClosedDuringUpdate = "Application closed during update";

// The build number arrives as text. strtoll reads its leading decimal digits, so "120" gives 120,
// and text without digits gives 0.
std::int64_t ownBuildNumber() { return std::strtoll(HALVYN_BUILD_NUMBER, nullptr, 10); }

// The names go into the failure diagnostics. The switch has no default, which lets a compiler warn
// about a stage added later; the final return serves values outside the enumeration.
const char* stageName(ReleaseInstallStage stage) {
  switch (stage) {
    case ReleaseInstallStage::downloading:
      return "downloading";
    case ReleaseInstallStage::verifying:
      return "verifying";
    case ReleaseInstallStage::launchingInstaller:
      return "launchingInstaller";
  }
  return "null";
}

// The failure's type and text, and the hand-off's report when it has one.
std::string failureReport(const std::exception_ptr& failure) {
  // An exception_ptr cannot be inspected directly; rethrowing it is the way to reach the type and
  // text.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    int status = 0;
    // The demangled name is allocated with malloc and belongs to the caller, so it is copied into
    // the report and then released with free, which accepts null. If demangling fails, the raw
    // type name is used.
    char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string report = status == 0 && demangled ? demangled : typeid(error).name();
    std::free(demangled);
    report += std::string(": ") + error.what() + "\n";
    if (const auto* diagnostic = dynamic_cast<const ReleaseInstallDiagnosticException*>(&error)) {
      report += diagnostic->diagnostics() + "\n";
    }
    return report;
  } catch (...) {
    return "unknown: " + formatRuntimeError(failure) + "\n";
  }
}

// Separates a user's cancellation from a real failure. The pointer must not be null, since
// rethrowing an empty one is undefined; the caller asks only after it has caught something.
bool isCancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ReleaseInstallCancelledException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The co_return is never reached, but it makes this function a coroutine. The exception is thereby
// kept in the task and surfaces where the task is awaited, not at the call.
QCoro::Task<void> failClosedDuringUpdate() {
  throw std::runtime_error(kClosedDuringUpdate);
  co_return;
}

// Takes the task by value so that the coroutine frame owns it until it ends.
QCoro::Task<void> ignoringFailure(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // The install reports its own failures (log, toast and the views' error line).
  }
}

}  // namespace

// The throttled entry: it joins a running check, or starts one when the interval has passed.
// Failures end in the log, so the caller needs no handling of its own.
QCoro::Task<void> DesktopShell::_checkReleaseUpdateIfDue() {
  if (!_config.api || !_config.timers) co_return;
  QPointer<DesktopShell> self(this);
  try {
    if (_state._releaseCheckInFlight) {
      const Shared<std::optional<ReleaseUpdateInfo>> flight = *_state._releaseCheckInFlight;
      co_await flight;
      co_return;
    }
    const auto& last = _state._lastReleaseCheckStartedAt;
    const qint64 now = _config.timers->nowMs();
    // The interval counts from the start of the last check, whether or not that check succeeded.
    // Were it 60,000 ms, a check started at 100,000 would hold back the next one until 160,000.
    // With no earlier check there is nothing to wait for.
    if (last && now - last->toMSecsSinceEpoch() < kReleaseCheckInterval.count()) co_return;
    auto checking = _checkReleaseUpdate();
    co_await std::move(checking);
  } catch (...) {
    if (self) {
      _addLog("Warning",
              "Automatic update check failed: " + formatRuntimeError(std::current_exception()));
    }
  }
}

// The unthrottled entry: it pays no heed to the interval but does record its start time, so the
// next automatic check is measured from here. Unlike the throttled entry it passes failures on to
// the caller.
QCoro::Task<std::optional<ReleaseUpdateInfo>> DesktopShell::_checkReleaseUpdate() {
  if (_state._releaseCheckInFlight) {
    const Shared<std::optional<ReleaseUpdateInfo>> flight = *_state._releaseCheckInFlight;
    co_return co_await flight;
  }
  if (_config.timers) {
    _state._lastReleaseCheckStartedAt = QDateTime::fromMSecsSinceEpoch(_config.timers->nowMs());
  }
  Shared<std::optional<ReleaseUpdateInfo>> flight;
  _update([&flight](DesktopShellState& s) {
    s._releaseCheckInFlight = flight;
    s._releaseCheckError.reset();
  });
  // The flight must be in the state before this call. A coroutine runs at once up to its first
  // suspension, so a check that fails immediately could otherwise finish first, and the flight
  // stored after it would never be cleared.
  _run(_driveReleaseCheck(flight), "release check");
  co_return co_await flight;
}

QCoro::Task<void> DesktopShell::_driveReleaseCheck(
    Shared<std::optional<ReleaseUpdateInfo>> flight) {
  QPointer<DesktopShell> self(this);
  std::optional<ReleaseUpdateInfo> answer;
  std::exception_ptr failure;
  try {
    auto checking = _performReleaseUpdateCheck();
    answer = co_await std::move(checking);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the flight is settled, because settling may resume waiters, and one that asks
  // for a new check must not join the finished one. The identity test leaves a newer flight in
  // place.
  if (self && _state._releaseCheckInFlight && _state._releaseCheckInFlight->sameAs(flight)) {
    _update([](DesktopShellState& s) { s._releaseCheckInFlight.reset(); });
  }
  if (failure) {
    flight.setError(failure);
  } else {
    flight.setValue(std::move(answer));
  }
}

QCoro::Task<ReleaseUpdateInfo> DesktopShell::_performReleaseUpdateCheck() {
  QPointer<DesktopShell> self(this);
  auto api = _config.api;
  std::exception_ptr failure;
  ReleaseUpdateInfo release;
  try {
    // Thrown inside the try, so a missing client takes the same route as a failed request: the
    // error line is set and the failure is passed on.
    if (!api) throw std::runtime_error(kCheckFailed);
    auto checking = api->checkReleaseUpdate(ownBuildNumber(), HALVYN_VERSION);
    release = co_await std::move(checking);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (self && mounted()) {
      _update([](DesktopShellState& s) {
        s._releaseCheckError = kCheckFailed;
        // A known required release survives failed checks: only a successful one replaces it.
        if (!(s._releaseUpdate && s._releaseUpdate->isRequired())) s._releaseUpdate.reset();
      });
    }
    std::rethrow_exception(failure);
  }
  // A check that ends after the shell was disposed (at the exit) acts on nothing: a required
  // release would otherwise queue a second stop behind the exit's.
  if (!self || !mounted()) co_return release;
  // A release that is not newer than this build is never installed, whatever level it carries:
  // a required one would otherwise lock the user out until a downgrade.
  if (release.hasUpdate && release.latestBuild <= ownBuildNumber()) {
    // With build 120 running, a release whose latestBuild is 119 or 120 ends here, while 121 goes
    // on.
    _addLog("Warning", "Update " + release.identity() + " ignored: not newer than this build (" +
                           std::string(HALVYN_VERSION) + "+" + HALVYN_BUILD_NUMBER + ")");
    // The blank record still goes into the state below, so it also replaces a release found by an
    // earlier check.
    release = ReleaseUpdateInfo{};
  }
  _update([&release](DesktopShellState& s) {
    s._releaseUpdate = release;
    s._releaseCheckError.reset();
  });
  if (release.hasUpdate) {
    _addLog("Info", std::string(release.isRequired() ? "Required" : "Recommended") +
                        " update available: " + release.latestVersion);
  } else {
    _addLog("Info", "No update available");
  }
  // Enforcement is awaited as part of the check, so waiters get their answer after the stop has
  // ended. The release is already in the state by then, and a throw from the stop does not take it
  // out.
  if (release.isRequired()) {
    auto enforcing = _enforceRequiredReleaseUpdate(release);
    co_await std::move(enforcing);
  }
  co_return release;
}

QCoro::Task<void> DesktopShell::_enforceRequiredReleaseUpdate(ReleaseUpdateInfo release) {
  // The record has to be made before the stop, while the state still shows a connection. The first
  // one is kept: a later check finds the proxy already stopped and would have nothing to record.
  if (!_state._updateConnectionToResume) {
    _state._updateConnectionToResume = _currentUpdateConnection();
  }
  // The auto-connect timer and the recovery go first, so that neither starts a new connection
  // while the stop is awaited.
  _state._autoConnectTimer.reset();
  _cancelConnectionRecovery();
  if (_state._connected || _state._connecting || _state._stopping) {
    const std::string reason =
        "Proxy stopped because update " + release.latestVersion + " is required";
    auto stopping = _stopRuntimeForSubscriptionBlock(reason);
    co_await std::move(stopping);
  }
}

// Describes the connection that a restarted app should bring back. The result is empty when
// nothing is connected or connecting, or when no node is selected.
std::optional<UpdateConnectionResume> DesktopShell::_currentUpdateConnection() const {
  if (!_state._connected && !_state._connecting) return std::nullopt;
  const std::optional<NodeInfo> node = _selectedNode();
  if (!node) return std::nullopt;
  UpdateConnectionResume record;
  const auto& auth = _state._authState;
  // A guest's connection is recorded with an empty account id.
  record.accountId = auth.signedIn && auth.user ? auth.user->id : "";
  record.nodeId = node->id;
  record.mode = _state._mode;
  record.scene = _state._protocolScene;
  record.tunEnabled = _state._settings.tunEnabled;
  record.legacySelection = false;
  return record;
}

QCoro::Task<void> DesktopShell::_cancelPendingUpdateRecovery() {
  if (!_state._pendingUpdateResume) co_return;
  QPointer<DesktopShell> self(this);
  _cancelConnectionRecovery();
  // Raising the generation outdates the attempt in progress. If it goes from 7 to 8 here and is
  // still 8 after the waits, no newer attempt has begun and the connecting flag may be cleared; at
  // 9 the flag belongs to that attempt.
  const std::int64_t generation = ++_state._connectionAttemptGeneration;
  // Copied before the waits, since a newer attempt may put its own object in the state meanwhile,
  // and this call has to wait for the old one.
  const Shared<void> attemptDone = _state._connectAttemptDone;
  auto clearing = _clearUpdateConnectionResume();
  co_await std::move(clearing);
  if (!self) co_return;
  co_await attemptDone;
  if (!self || !mounted()) co_return;
  if (_state._connectionAttemptGeneration == generation && !_state._connected) {
    _update([](DesktopShellState& s) { s._connecting = false; });
  }
}

QCoro::Task<void> DesktopShell::_saveConnectionForUpdate() {
  // The live connection comes first, then the one noted when a required release stopped the proxy,
  // then a resume still pending from an earlier start. After an enforced stop the first is empty,
  // and the second keeps the user's connection from being lost.
  std::optional<UpdateConnectionResume> record = _currentUpdateConnection();
  if (!record) record = _state._updateConnectionToResume;
  if (!record) record = _state._pendingUpdateResume;
  auto preferences = _config.preferences;
  // With nothing to resume, a record stored earlier is deleted so that the restarted app does not
  // act on it.
  if (!record) {
    if (preferences) {
      auto removing = preferences->remove(UpdateConnectionResume::kRecordKey);
      co_await std::move(removing);
    }
    co_return;
  }
  _state._updateConnectionToResume = record;
  // The exit sequence awaits this save before it stops the proxy, so the throw ends the sequence
  // with the connection still up.
  if (!preferences) throw std::runtime_error("Could not save update connection state");
  auto storing = UpdateConnectionResume::save(*record, preferences.get());
  co_await std::move(storing);
}

QCoro::Task<void> DesktopShell::_installRelease(ReleaseUpdateInfo release) {
  // A caller that arrives during an install waits for that one and shares its outcome; its own
  // release argument is then not used.
  if (_state._releaseInstallInFlight) {
    const Shared<void> flight = *_state._releaseInstallInFlight;
    co_await flight;
    co_return;
  }
  // Checked before a flight is created, so the throw leaves no unfinished flight in the state.
  if (!_config.releaseInstaller) throw std::runtime_error(kInstallFailed);
  Shared<void> flight;
  _update([&flight](DesktopShellState& s) { s._releaseInstallInFlight = flight; });
  _run(_driveReleaseInstall(flight, std::move(release)), "release install");
  co_await flight;
}

void DesktopShell::_startReleaseInstall(ReleaseUpdateInfo release) {
  _run(ignoringFailure(_installRelease(std::move(release))), "release install");
}

// Each stored failure gets its own log line, but the user sees a single error line and toast
// however many there are. A failure to read them is logged and goes no further.
QCoro::Task<void> DesktopShell::_showEarlierUpdateFailures() {
  auto installer = _config.releaseInstaller;
  if (!installer) co_return;
  QPointer<DesktopShell> self(this);
  std::vector<std::string> failures;
  try {
    auto taking = installer->takeUnshownFailures();
    failures = co_await std::move(taking);
  } catch (...) {
    if (self) {
      _addLog("Warning", "Earlier update outcome could not be read: " +
                             formatRuntimeError(std::current_exception()));
    }
    co_return;
  }
  if (!self || failures.empty() || !mounted()) co_return;
  for (const std::string& failure : failures) {
    _addLog("Error", std::string(kInstallFailed) + ": " + failure);
  }
  _update([](DesktopShellState& s) { s._releaseInstallError = kInstallFailed; });
  _showStateToast(kInstallFailed, "error");
}

void DesktopShell::_cancelReleaseInstall() {
  // The local copy keeps the cancellation object alive during the call, even if the install ends
  // and resets the state's pointer. With no install running, nothing happens.
  if (auto cancellation = _state._releaseInstallCancellation) cancellation->cancel();
}

QCoro::Task<void> DesktopShell::_driveReleaseInstall(Shared<void> flight,
                                                     ReleaseUpdateInfo release) {
  QPointer<DesktopShell> self(this);
  std::exception_ptr failure;
  try {
    auto installing = _performReleaseInstall(std::move(release));
    co_await std::move(installing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && _state._releaseInstallInFlight && _state._releaseInstallInFlight->sameAs(flight)) {
    _update([](DesktopShellState& s) { s._releaseInstallInFlight.reset(); });
  }
  if (failure) {
    flight.setError(failure);
  } else {
    flight.setValue();
  }
}

QCoro::Task<void> DesktopShell::_performReleaseInstall(ReleaseUpdateInfo release) {
  QPointer<DesktopShell> self(this);
  auto installer = _config.releaseInstaller;
  auto preferences = _config.preferences;
  auto cancellation = std::make_shared<ReleaseInstallCancellation>();
  // The state and the request share this object; that is how _cancelReleaseInstall reaches the
  // running download.
  _state._releaseInstallCancellation = cancellation;
  if (mounted()) {
    _update([](DesktopShellState& s) {
      s._releaseInstallError.reset();
      // A blank progress is set before the first report, so the views can show the install at once
      // and a very early failure still has a stage to name.
      s._releaseInstallProgress = std::make_shared<const ReleaseInstallProgress>();
    });
  }

  ReleaseInstallRequest request;
  request.release = release;
  // The callback holds a guarded pointer, so a report that comes after the shell is gone or
  // unmounted is dropped. Each report becomes a new constant object, and a view that still holds
  // the previous one sees its values unchanged.
  request.onProgress = [self](const ReleaseInstallProgress& progress) {
    if (!self || !self->mounted()) return;
    self->_update([&progress](DesktopShellState& s) {
      s._releaseInstallProgress = std::make_shared<const ReleaseInstallProgress>(progress);
    });
  };
  request.cancellation = cancellation;
  request.failureMessage = t(_config.languageCode, kInstallFailed);
  request.restartMessage = t(_config.languageCode, "Update installed. Restarting the app...");
  // Through the local proxy while it runs; otherwise the download goes direct.
  if (_state._connected) request.proxyPort = _state._settings.mixedPort;
  // A plain lambda that returns another function's task. Were it a coroutine itself, its captures
  // would live in the lambda object and could be gone before the task ends.
  request.beforeExit = [self]() -> QCoro::Task<void> {
    if (!self) return failClosedDuringUpdate();
    return self->_prepareExitForUpdate();
  };

  std::exception_ptr failure;
  std::optional<ReleaseInstallStage> failedStage;
  try {
    if (!installer) throw std::runtime_error(kInstallFailed);
    auto installing = installer->downloadAndInstall(std::move(request));
    co_await std::move(installing);
  } catch (...) {
    failure = std::current_exception();
  }
  // Read before the progress is reset at the end, since the diagnostics name the stage that
  // failed.
  if (self && _state._releaseInstallProgress) failedStage = _state._releaseInstallProgress->stage;

  bool cancelled = false;
  if (!failure) {
    if (self) {
      _addLog("Info", "Update installer started: " + release.latestVersion);
      _showStateToast("Update installer started", "success");
    }
  } else {
    // A later manual start must not reconnect by surprise.
    if (preferences) {
      // An error from the removal is swallowed so that it does not replace the install's own
      // failure, which is still to be reported.
      try {
        auto removing = preferences->remove(UpdateConnectionResume::kRecordKey);
        co_await std::move(removing);
      } catch (...) {
      }
    }
    cancelled = isCancellation(failure);
    if (self && cancelled) {
      _addLog("Info", "Update download cancelled");
    } else if (self) {
      _addLog("Error", std::string(kInstallFailed) + ": " + formatRuntimeError(failure));
      // For build 120 of version 1.4.0 failing during verification, the line begins
      // "target=1.4.0+120; stage=verifying", followed by the exception's type, text and any
      // hand-off report.
      _addLog("Error",
              "Update diagnostics: target=" + release.latestVersion + "+" +
                  std::to_string(release.latestBuild) + "; stage=" +
                  (failedStage ? stageName(*failedStage) : "null") + "\n" + failureReport(failure),
              true);
      if (mounted()) {
        _update([](DesktopShellState& s) { s._releaseInstallError = kInstallFailed; });
      }
      _showStateToast(kInstallFailed, "error");
    }
  }
  if (self) {
    // The pointer is cleared only if it is still this install's, so a later install keeps its
    // means of cancelling.
    if (_state._releaseInstallCancellation == cancellation) {
      _state._releaseInstallCancellation.reset();
    }
    if (mounted()) _update([](DesktopShellState& s) { s._releaseInstallProgress.reset(); });
  }
  // A cancellation ends normally: the flight settles without an error, and those waiting on it do
  // not treat the user's choice as a failure.
  if (failure && !cancelled) std::rethrow_exception(failure);
}

// The order matters: announce, pause so that the message can be read, save the connection, stop
// the proxy. Saving after the stop would find no live connection to record. What goes wrong on the
// way is thrown, so whoever awaits this knows that the app is not ready to exit.
QCoro::Task<void> DesktopShell::_prepareExitForUpdate() {
  if (!mounted()) throw std::runtime_error(kClosedDuringUpdate);
  QPointer<DesktopShell> self(this);
  _showStateToast("Update ready. The app will restart shortly.", "info");
  co_await _config.timers->sleep(kUpdateExitDelay);
  // The shell can be closed during the pause, so it is tested again before the connection is read.
  if (!self || !mounted()) throw std::runtime_error(kClosedDuringUpdate);
  auto saving = _saveConnectionForUpdate();
  co_await std::move(saving);
  if (!self) throw std::runtime_error(kClosedDuringUpdate);
  auto stopping = _stopRuntimeForSubscriptionBlock("Proxy stopped for application update");
  // The stop reports failure by its result; it is turned into an exception here to reach the
  // caller like the other failures.
  const bool stopped = co_await std::move(stopping);
  if (!stopped) throw std::runtime_error("Could not stop the proxy for update");
}

// Without a link opener the click does nothing. A failure to open the page is shown in the
// caller's context and not thrown on.
void DesktopShell::_openDownloadCenter(CallerContext context) {
  if (!_config.links) return;
  try {
    _config.links->openDownloadCenter();
  } catch (...) {
    _showWebsiteOpenFailure(context, std::current_exception());
  }
}

void DesktopShell::_openReleaseNotes(CallerContext context) {
  if (!_config.links) return;
  try {
    _config.links->openReleaseNotes();
  } catch (...) {
    _showWebsiteOpenFailure(context, std::current_exception());
  }
}

}  // namespace halvyn
