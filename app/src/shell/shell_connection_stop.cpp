// The stops of the proxy besides the user's own disconnect: the common stop sequence, the stop
// with a reason, the stop when the session owner went away and the stop after a lost connection.
#include "base/async/with_timeout.h"
#include "l10n/runtime_error_text.h"
#include "services/usage/usage_collection_session.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

QCoro::Task<void> nothingToDo() { co_return; }

RoutingTime routingTimeAt(std::int64_t ms) { return RoutingTime(std::chrono::milliseconds(ms)); }

}  // namespace

// Returns a token for _endStopping. If a second stop begins before the first ends, only the second
// may clear the flag.
std::int64_t DesktopShell::_beginStopping() {
  _state._stopping = true;
  return ++_state._stoppingOwner;
}

void DesktopShell::_endStopping(std::int64_t owner) {
  if (_state._stoppingOwner == owner) _state._stopping = false;
}

// An attempt may override an ordinary stop, but not the one made on exit.
void DesktopShell::_clearStoppingForAttempt() {
  if (!_exitStop) _state._stopping = false;
}

// Collects the last usage figures while the runtime still runs, then stops it. Trouble with the
// collection is only logged, whereas a failed stop is thrown to the caller, who must be ready for
// it.
QCoro::Task<void> DesktopShell::_stopRuntimePreservingUsage() {
  QPointer<DesktopShell> self(this);
  auto session = _state._usageCollectionSession;
  // Detached before the first wait, so that a second stop running meanwhile does not finish the
  // same session again.
  _state._usageCollectionSession.reset();
  _state._usageCollectionInFlight.reset();
  TimerService* timers = _config.timers;
  // Taken now: the shell may be gone once the collection ends.
  auto runtime = _config.runtimeController;
  if (session) {
    std::exception_ptr deferred;
    try {
      auto finish = session->finish(session->nodeName(), routingTimeAt(timers->nowMs()));
      // The time limit keeps a hanging collection from holding up the stop.
      auto limited = withTimeout(std::move(finish), kFinalUsageCollectionLimit, timers);
      co_await std::move(limited);
    } catch (...) {
      deferred = std::current_exception();
    }
    if (deferred) {
      session->cancelCollection();
      if (self)
        _addLog("Warning", "Final usage collection deferred: " + formatRuntimeError(deferred));
    }
    if (self) _startUsageDelivery(session);
  }
  std::exception_ptr failure;
  try {
    if (runtime) co_await runtime->stop();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The runtime still runs: keep counting its traffic for the same account.
  if (self && session && _state._connected && session->authGeneration() == _state._authGeneration) {
    session->resumeCollection();
    _state._usageCollectionSession = session;
    _state._usageCatchUpUntil = _state._trafficElapsed + Millis(15'000);
  }
  std::rethrow_exception(failure);
}

// Raises the generations before it waits for the gate, so an attempt that holds the gate loses its
// claim at its next check. Returns true only if both the runtime stopped and the system proxy was
// turned off.
QCoro::Task<bool> DesktopShell::_stopRuntimeForSubscriptionBlock(
    std::string reason, bool mutationGateAlreadyHeld,
    std::optional<ProtocolSceneMutationLease> reentrantLease) {
  QPointer<DesktopShell> self(this);
  _cancelConnectionRecovery();
  ++_state._connectionAttemptGeneration;
  ++_state._runtimeGeneration;
  const std::int64_t monitoring = _invalidateAutomaticProtocolMonitoring();
  const std::int64_t stopOwner = _beginStopping();
  _cancelNodeLatencyTest();
  // A caller that already runs inside the gate gets the body directly. Others queue for the gate
  // and may pass the lease they hold.
  if (mutationGateAlreadyHeld) {
    co_return co_await _stopForSubscriptionBlockBody(std::move(reason), monitoring, stopOwner);
  }
  auto run = _state._mutationGate.runExclusive(
      [self, reason, monitoring, stopOwner](ProtocolSceneMutationLease) -> QCoro::Task<bool> {
        if (!self) return []() -> QCoro::Task<bool> { co_return false; }();
        return self->_stopForSubscriptionBlockBody(reason, monitoring, stopOwner);
      },
      reentrantLease);
  co_return co_await std::move(run);
}

QCoro::Task<bool> DesktopShell::_stopForSubscriptionBlockBody(std::string reason,
                                                              std::int64_t monitoring,
                                                              std::int64_t stopOwner) {
  QPointer<DesktopShell> self(this);
  auto systemSettings = _config.systemSettings;
  const int port = _state._settings.mixedPort;
  std::exception_ptr stopFailure;
  try {
    co_await _stopRuntimePreservingUsage();
  } catch (...) {
    stopFailure = std::current_exception();
  }
  const bool runtimeStopped = !stopFailure;
  if (stopFailure && self) {
    _addLog("Error",
            "Runtime stop after subscription block failed: " + formatRuntimeError(stopFailure));
  }
  bool proxyDisabled = false;
  if (systemSettings) proxyDisabled = co_await systemSettings->setSystemProxy(false, port);
  // Without the shell there is no state to update, but the caller still learns the result.
  if (!self) co_return runtimeStopped&& proxyDisabled;
  if (!proxyDisabled) _addLog("Error", "System proxy stop after subscription block was rejected");
  _endStopping(stopOwner);

  if (runtimeStopped && proxyDisabled) {
    _stopConnectionTimer();
    _stopTrafficPolling();
    _resetTrafficStats();
    _state._blockedStopIncomplete = false;
    _state._systemProxyCleanupIncomplete = false;
    // An unmounted shell gets the plain flag only, without an interface update.
    if (!mounted()) {
      _state._connected = false;
      co_return true;
    }
    _update([](DesktopShellState& s) {
      s._connected = false;
      s._connecting = false;
    });
    _syncTrayState();
    _addLog("Warning", reason);
    co_return true;
  }
  // Remembered so that the next toggle retries this stop before anything else. _connected is left
  // as it was, because the runtime or the proxy may still be active.
  _state._blockedStopIncomplete = true;
  _seedAutomaticProtocolMonitoring(monitoring);
  if (mounted()) _update([](DesktopShellState& s) { s._connecting = false; });
  _run(_publishTrayState(), "tray state");
  _showStateToast("Proxy cleanup incomplete", "error");
  _addLog("Error",
          std::string("Subscription blocked, but proxy cleanup is incomplete; runtimeStopped=") +
              (runtimeStopped ? "true" : "false") +
              ", systemProxyDisabled=" + (proxyDisabled ? "true" : "false"));
  co_return false;
}

// Shows the connection as lost at once, then stops the runtime and the proxy inside the gate and
// finally arms the reconnection. _connecting stays true during the stop, so a toggle made
// meanwhile returns early.
QCoro::Task<void> DesktopShell::_disconnectAfterConnectionLoss(std::exception_ptr error) {
  if (!_state._connected || _state._stopping) co_return;
  QPointer<DesktopShell> self(this);
  // Set before the stop, so that a manual toggle during it can still cancel the recovery through
  // _cancelConnectionRecovery.
  _state._recoveryWanted = true;
  const std::int64_t attemptNumber = ++_state._connectionAttemptGeneration;
  ++_state._runtimeGeneration;
  const std::int64_t stopOwner = _beginStopping();
  _update([](DesktopShellState& s) {
    s._connected = false;
    s._connecting = true;
  });
  _stopConnectionTimer();
  _stopTrafficPolling();
  _resetTrafficStats();
  _syncTrayState();
  _showStateRuntimeToast("Connection lost", error);
  _addLog("Error", "Connection lost: " + formatRuntimeError(error));

  auto run = _state._mutationGate.runExclusive(
      [self, attemptNumber](ProtocolSceneMutationLease) -> QCoro::Task<void> {
        if (!self) return nothingToDo();
        return self->_stopAfterConnectionLossBody(attemptNumber);
      });
  co_await std::move(run);
  // A newer attempt or a subscription block has raised the number; it now owns the flags, and no
  // reconnection is armed from here.
  if (!self || !mounted() || _state._connectionAttemptGeneration != attemptNumber) co_return;
  // No newer owner took the connection over: this stop decides, and arms the reconnection.
  _endStopping(stopOwner);
  _update([](DesktopShellState& s) { s._connecting = false; });
  _syncTrayState();
  _scheduleConnectionRecovery(false);
}

// Errors from the runtime stop are logged, not passed on, so the proxy is still turned off and the
// caller goes on to arm the reconnection.
QCoro::Task<void> DesktopShell::_stopAfterConnectionLossBody(std::int64_t) {
  QPointer<DesktopShell> self(this);
  auto systemSettings = _config.systemSettings;
  const int port = _state._settings.mixedPort;
  std::exception_ptr stopFailure;
  try {
    co_await _stopRuntimePreservingUsage();
  } catch (...) {
    stopFailure = std::current_exception();
  }
  if (stopFailure && self) {
    _addLog("Error",
            "Runtime stop after connection loss failed: " + formatRuntimeError(stopFailure));
  }
  bool proxyOff = false;
  if (systemSettings) proxyOff = co_await systemSettings->setSystemProxy(false, port);
  if (!self) co_return;
  if (proxyOff) {
    _state._systemProxyCleanupIncomplete = false;
  } else {
    _addLog("Error", "System proxy cleanup after connection loss was rejected");
  }
}

}  // namespace halvyn
