// The proxy mode switch: while disconnected the choice is only stored; while connected the
// running proxy is changed in place (TUN, routing, the core's mode, the system proxy), checked,
// and put back into the previous mode when a step fails.
#include "l10n/runtime_error_text.h"
#include "models/runtime_errors.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

constexpr const char* kModeSwitchKey = "halvyn.connection_mode";

const char* modeSwitchLabel(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::global:
      return "Global";
    case ProxyMode::tunnel:
      return "Tunnel";
    case ProxyMode::rule:
      break;
  }
  return "Rule";
}

// Stands in when the shell is gone before its turn at the gate: the callback must still hand back
// a task, so this one finishes at once with false.
QCoro::Task<bool> modeSwitchRefused() { co_return false; }

// Sorts a stored failure by rethrowing it, which also matches types derived from the unhealthy
// exception. The pointer must hold an exception, since rethrowing a null one is undefined.
bool modeSwitchUnhealthy(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RoutingRuntimeUnhealthyException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Tunnel mode needs TUN even with the setting off. With the setting on, each mode gives true, so a
// switch between modes leaves TUN alone.
bool modeWantsTun(bool tunSetting, ProxyMode mode) {
  return tunSetting || mode == ProxyMode::tunnel;
}

}  // namespace

// Gives true when the mode was stored or was already the current one, and false when the switch
// was dropped or failed.
QCoro::Task<bool> DesktopShell::_saveConnectionMode(ProxyMode mode) {
  // The shell can be destroyed during a co_await while this frame lives on, so the pointer is
  // tested after a wait before members are touched.
  QPointer<DesktopShell> self(this);
  // A connection saved before an update is not resumed any more: the user chooses now.
  if (_state._pendingUpdateResume) {
    co_await _cancelPendingUpdateRecovery();
    if (!self) co_return false;
  }
  if (!mounted()) co_return false;
  // Taken before the routing sync and the wait for the gate, so a sign-out during either one is
  // noticed.
  const std::int64_t authGeneration = _state._authGeneration;
  const std::int64_t monitoring = _invalidateAutomaticProtocolMonitoring();
  if (mode != ProxyMode::global) {
    // The routing rules the new mode runs on are brought up to date first, outside the gate.
    try {
      const Shared<void> sync = _syncRoutingWith(false, false, std::nullopt);
      co_await sync;
    } catch (...) {
      // The sync reports its own failures; the switch runs on the rules in hand.
    }
    if (!self || !mounted() || _state._authGeneration != authGeneration ||
        _subscriptionAccess().isBlocked()) {
      co_return false;
    }
  }
  // The callback is no coroutine itself: it only calls one, which copies the values into its own
  // frame. The captures therefore need not outlive the call.
  auto switching = _state._mutationGate.runExclusive(
      [self, mode, authGeneration, monitoring](ProtocolSceneMutationLease) -> QCoro::Task<bool> {
        if (!self) return modeSwitchRefused();
        return self->_switchModeInGate(mode, authGeneration, monitoring);
      });
  co_return co_await std::move(switching);
}

QCoro::Task<bool> DesktopShell::_switchModeInGate(ProxyMode mode, std::int64_t authGeneration,
                                                  std::int64_t monitoring) {
  QPointer<DesktopShell> self(this);
  // The pointer is tested first because the other conditions read members.
  const auto sessionHolds = [&] {
    return self && mounted() && _state._authGeneration == authGeneration &&
           !_subscriptionAccess().isBlocked();
  };
  if (!sessionHolds()) co_return false;
  // Compared inside the gate, because a switch that held it earlier may have set this mode
  // already. Monitoring was invalidated on the way in, so it is seeded again even though nothing
  // changes.
  if (mode == _state._mode) {
    _seedAutomaticProtocolMonitoring(monitoring);
    co_return true;
  }
  _invalidateConnectionHealthCheck();
  const ProxyMode previous = _state._mode;
  const std::int64_t runtimeGeneration = _state._runtimeGeneration;
  const bool connected = _state._connected;
  auto runtime = _config.runtimeController;
  auto preferences = _config.preferences;
  // A catch block cannot contain co_await, so the failure is kept here and handled after the try.
  std::exception_ptr failure;
  try {
    if (connected) {
      const bool tunSetting = _state._settings.tunEnabled;
      const bool applicationRules = !_state._applicationRoutingRules.empty();
      // TUN is touched when the need for it changes. With the setting off, rule to global is false
      // to false and skips the call, while rule to tunnel is false to true and applies it.
      if (modeWantsTun(tunSetting, previous) != modeWantsTun(tunSetting, mode)) {
        co_await runtime->applyTun(modeWantsTun(tunSetting, mode), _state._isAdministrator);
        if (!self) co_return false;
      }
      // Global mode without application rules has no routing to apply. The new mode travels as an
      // override because _state._mode still holds the previous one.
      if (mode != ProxyMode::global || applicationRules) {
        co_await _applyRoutingToRuntime(
            _state._routingSnapshot, {}, true,
            RuntimeSettingsOverride{.mode = mode, .monitoring = monitoring});
        // A stop or a sign-out meanwhile ends the switch without a word.
        if (!sessionHolds() || !_state._connected || _state._stopping ||
            _state._runtimeGeneration != runtimeGeneration) {
          // Returning from inside the try bypasses the failure road below: no rollback, toast or
          // log entry.
          co_return false;
        }
      }
      co_await runtime->setProxyMode(mode, applicationRules);
      if (!self) co_return false;
      // The system proxy is on for rule and global and off for tunnel. A false result becomes an
      // exception so that it takes the same rollback road as the other steps.
      if (!co_await _applySystemProxy(mode != ProxyMode::tunnel)) {
        throw std::runtime_error("System proxy protection failed");
      }
      if (!self) co_return false;
      const std::optional<NodeInfo> node = _selectedNode();
      if (!node) throw RuntimeStateError("No available nodes");
      co_await runtime->verifyConnection(_state._settings.mixedPort, mode, node->name);
      if (!self) co_return false;
    }
    // Stored after the running proxy passed its check, so a mode that failed the check is not
    // saved. While disconnected, the switch starts here; a failed write while connected still
    // rolls the runtime back.
    co_await preferences->open();
    co_await preferences->set(kModeSwitchKey, std::string(nameOf(mode)));
    if (!self || !mounted()) co_return false;
    // Read again, since the connection may have ended during the waits after `connected` was
    // taken.
    const bool stillConnected = _state._connected;
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(_config.timers->nowMs());
    // The one place where the switch sets _mode, so a failure before it leaves the previous mode
    // in the state with nothing to undo there.
    _update([&](DesktopShellState& s) {
      s._mode = mode;
      if (stillConnected) {
        // The shown duration starts again; the session start of the review stays.
        s._connectedSince = now;
        s._connectedDurationNotifier = Millis(0);
      }
    });
    if (stillConnected) {
      _startConnectionTimer();
      _startConnectionHealthMonitoring();
    }
    _seedAutomaticProtocolMonitoring(monitoring);
    _run(_publishTrayState(), "tray state");
    _addLog("Connection", std::string("Mode: ") + modeSwitchLabel(mode));
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !mounted()) co_return false;
  // An unhealthy runtime goes to its own handler instead of a rollback. A failure while
  // disconnected, such as a failed preferences write, is just reported.
  if (modeSwitchUnhealthy(failure)) {
    co_await _handleRoutingRuntimeUnhealthy(failure);
  } else if (_state._connected) {
    co_await _restoreConnectionModeAfterSwitchFailure(previous);
    if (!self) co_return false;
    // The restore may have stopped the runtime, so the connection is looked at again before
    // monitoring resumes.
    if (_state._connected) _startConnectionHealthMonitoring();
  }
  if (!self || !mounted()) co_return false;
  _seedAutomaticProtocolMonitoring(monitoring);
  _showStateRuntimeToast("Mode switch failed", failure);
  _addLog("Error", "Mode switch failed: " + formatRuntimeError(failure));
  co_return false;
}

// Repeats the TUN, routing, core mode and system proxy steps for the previous mode without asking
// how far the switch got. If the restore itself fails, the runtime is stopped and handed on as
// unhealthy, so it is not left half switched.
QCoro::Task<void> DesktopShell::_restoreConnectionModeAfterSwitchFailure(ProxyMode previous) {
  QPointer<DesktopShell> self(this);
  auto runtime = _config.runtimeController;
  auto systemSettings = _config.systemSettings;
  std::exception_ptr failure;
  try {
    co_await runtime->applyTun(modeWantsTun(_state._settings.tunEnabled, previous),
                               _state._isAdministrator);
    if (!self) co_return;
    try {
      co_await _applyRoutingToRuntime(_state._routingSnapshot, {}, true,
                                      RuntimeSettingsOverride{.mode = previous});
    } catch (const RuntimeChangeNotApplied&) {
      // Without a node the switch's own routing never reached the core either: there is no
      // routing to put back.
    }
    if (!self) co_return;
    co_await runtime->setProxyMode(previous, !_state._applicationRoutingRules.empty());
    if (!self) co_return;
    // Without system settings the expression is false, which counts as a failed restore.
    const bool restored =
        systemSettings && co_await systemSettings->setSystemProxy(previous != ProxyMode::tunnel,
                                                                  _state._settings.mixedPort);
    if (!restored) throw std::runtime_error("System proxy restore failed");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self) co_return;
  _addLog("Error", "Mode restore after switch failure failed: " + formatRuntimeError(failure));
  try {
    // An error from the stop is dropped so that the rollback failure still reaches the handler
    // below.
    co_await _stopRuntimePreservingUsage();
  } catch (...) {
  }
  if (!self) co_return;
  const auto unhealthy = std::make_exception_ptr(
      RoutingRuntimeUnhealthyException("Mode rollback failed: " + formatRuntimeError(failure)));
  co_await _handleRoutingRuntimeUnhealthy(unhealthy);
}

}  // namespace halvyn
