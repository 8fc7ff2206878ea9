// Health checks of a running connection and the automatic reconnection after a loss.
#include <algorithm>

#include "l10n/runtime_error_text.h"
#include "services/network_test/network_diagnostics.h"
#include "shell/desktop_shell.h"

namespace halvyn {

// Starting anew first discards the old timer, failure count and any check still under way, so two
// series of checks never count together.
void DesktopShell::_startConnectionHealthMonitoring() {
  _invalidateConnectionHealthCheck();
  _scheduleConnectionHealthCheck(kHealthCheckInterval);
}

void DesktopShell::_restartHealthMonitoring() {
  if (_state._connected && !_state._stopping) _startConnectionHealthMonitoring();
}

void DesktopShell::_stopConnectionHealthMonitoring() { _invalidateConnectionHealthCheck(); }

// A check that is already waiting for its answer cannot be recalled. Raising the generation makes
// its result count for nothing when it arrives, and also keeps it from clearing the running flag
// of a newer check.
void DesktopShell::_invalidateConnectionHealthCheck() {
  _state._healthCheckTimer.reset();
  ++_state._healthCheckGeneration;
  _state._healthCheckRunning = false;
  _state._healthCheckFailures = 0;
}

void DesktopShell::_scheduleConnectionHealthCheck(Millis delay) {
  _state._healthCheckTimer.reset();
  // Each check schedules the next one, so the series ends by itself once the connection is down or
  // stopping.
  if (!_state._connected || _state._stopping || !_config.timers) return;
  _state._healthCheckTimer = _config.timers->start(delay, [self = QPointer<DesktopShell>(this)] {
    if (!self) return;
    self->_state._healthCheckTimer.reset();
    self->_run(self->_verifyConnectionHealth(), "health check");
  });
}

// A result counts only if the attempt, account, check series, node and mode are all those the
// check began with. A probe through the previous node must not bring down the connection through
// the new one.
bool DesktopShell::_acceptsConnectionHealthCheck(std::int64_t attemptNumber,
                                                 std::int64_t authGeneration,
                                                 std::int64_t checkGeneration, ProxyMode mode,
                                                 const std::string& nodeId) const {
  const auto node = _selectedNode();
  return _ownsConnectionAttempt(attemptNumber, authGeneration) &&
         _state._healthCheckGeneration == checkGeneration && _state._connected &&
         !_state._stopping && node && node->id == nodeId && _state._mode == mode;
}

// Probes the connection once and then either schedules the next check or ends the connection. The
// values read before the probe are compared with the live ones after it.
QCoro::Task<void> DesktopShell::_verifyConnectionHealth() {
  const auto node = _selectedNode();
  if (_state._healthCheckRunning || !_state._connected || _state._stopping || !node) co_return;
  QPointer<DesktopShell> self(this);
  const std::int64_t attemptNumber = _state._connectionAttemptGeneration;
  const std::int64_t authGeneration = _state._authGeneration;
  const std::int64_t checkGeneration = _state._healthCheckGeneration;
  const ProxyMode mode = _state._mode;
  const std::string nodeId = node->id;
  _state._healthCheckRunning = true;

  std::exception_ptr failure;
  try {
    if (auto diagnostics = _config.diagnostics) {
      if (mode == ProxyMode::tunnel) {
        co_await diagnostics->checkHttpViaTun(_state._settings.healthProbeUrl);
      } else {
        co_await diagnostics->checkHttpViaProxy(_state._settings.healthProbeUrl,
                                                _state._settings.mixedPort);
      }
    } else {
      auto runtime = _config.runtimeController;
      co_await runtime->checkConnectionHealth(_state._settings.healthProbeUrl, mode,
                                              _state._settings.mixedPort);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  const bool counts =
      _acceptsConnectionHealthCheck(attemptNumber, authGeneration, checkGeneration, mode, nodeId);
  if (counts && !failure) {
    _state._healthCheckFailures = 0;
    _scheduleConnectionHealthCheck(kHealthCheckInterval);
  } else if (counts) {
    ++_state._healthCheckFailures;
    _showStateRuntimeToast("Connection health check failed", failure);
    // One failure only brings the next check forward; the second in a row ends the connection. A
    // success in between sets the count back to 0, so failure, success, failure does not
    // disconnect.
    if (_state._healthCheckFailures < 2) {
      _addLog("Warning", "Connection health check failed; retrying in 10 seconds: " +
                             formatRuntimeError(failure));
      _scheduleConnectionHealthCheck(kHealthCheckRetryDelay);
    } else {
      // Cleared before the disconnect, which can take long and may lead to a new series of checks.
      // The generation test keeps the flag of such a series untouched.
      if (_state._healthCheckGeneration == checkGeneration) _state._healthCheckRunning = false;
      co_await _disconnectAfterConnectionLoss(failure);
      co_return;
    }
  }
  if (self && _state._healthCheckGeneration == checkGeneration) {
    _state._healthCheckRunning = false;
  }
}

// Raising the generation also disarms a recovery step that is already running, which the timer
// reset alone would not reach.
void DesktopShell::_cancelConnectionRecovery() {
  _state._recoveryWanted = false;
  _state._recoveryAttempts = 0;
  ++_state._recoveryGeneration;
  _state._recoveryTimer.reset();
}

void DesktopShell::_scheduleConnectionRecovery(bool immediate) {
  _state._recoveryTimer.reset();
  if (!mounted() || !_state._recoveryWanted || !_config.timers) return;
  // The timer carries the generation it was armed for, so a callback from a cancelled recovery
  // does nothing.
  const std::int64_t generation = _state._recoveryGeneration;
  // 3 s doubling with every attempt: 3, 6, 12, 24, 48, then 60 s.
  const Millis delay =
      immediate
          ? Millis(0)
          : std::min(Millis(60'000), Millis(3'000) * (1 << std::min(_state._recoveryAttempts, 5)));
  _state._recoveryTimer =
      _config.timers->start(delay, [self = QPointer<DesktopShell>(this), generation] {
        if (self) self->_runConnectionRecoveryAttempt(generation);
      });
}

void DesktopShell::_runConnectionRecoveryAttempt(std::int64_t recoveryGeneration) {
  _state._recoveryTimer.reset();
  if (!mounted() || !_state._recoveryWanted || _state._recoveryGeneration != recoveryGeneration ||
      _state._connected) {
    return;
  }
  // A required update stops the trying, but the reconnection stays armed.
  if (_state._releaseUpdate && _state._releaseUpdate->isRequired()) return;
  // Another operation is busy, so this turn is put off without counting as an attempt, and the
  // delay does not grow.
  if (_state._connecting || _state._stopping) {
    _scheduleConnectionRecovery(false);
    return;
  }
  // Counted before the try: the first reconnection is armed with 0 attempts and waits 3 s, and if
  // it fails the next is armed with 1 and waits 6 s.
  ++_state._recoveryAttempts;
  _run(_recoverConnection(recoveryGeneration), "connection recovery");
}

// Makes one reconnection try and arms the next if it did not connect. A toggle that returns
// quietly without connecting is treated like one that failed, as only the state afterwards
// decides.
QCoro::Task<void> DesktopShell::_recoverConnection(std::int64_t recoveryGeneration) {
  QPointer<DesktopShell> self(this);
  std::exception_ptr failure;
  try {
    // A connection waiting to be resumed after an update goes through the startup path instead of
    // the plain toggle.
    if (_state._pendingUpdateResume) {
      co_await _connectAfterStartup();
    } else {
      co_await _toggleConnection(_ownContext(), true);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    _addLog("Warning", "Automatic connection recovery failed: " + formatRuntimeError(failure));
  }
  if (mounted() && _state._recoveryWanted && _state._recoveryGeneration == recoveryGeneration &&
      !_state._connected) {
    _scheduleConnectionRecovery(false);
  }
}

}  // namespace halvyn
