// The settings that change what the running core does: its mixed port, LAN sharing and the LAN
// password. While connected each change goes to the running core first and is stored only once
// the core took it; a failed step puts the core back.
#include "l10n/runtime_error_text.h"
#include "models/runtime_errors.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

constexpr const char* kPortSaveKey = "halvyn.mixed_port";
constexpr const char* kLanSaveKey = "halvyn.lan_sharing";
constexpr const char* kPortSaveFailed = "Port save failed";
constexpr const char* kLanSaveRefused = "LAN sharing could not be saved. Check available storage.";

// The function given to the gate returns a task without being a coroutine itself, so even the
// refusal for a shell that is gone has to come as a task.
QCoro::Task<std::optional<std::string>> portSaveRefused() {
  co_return std::optional<std::string>(kPortSaveFailed);
}
QCoro::Task<void> lanChangeGone() { co_return; }

// An exception_ptr cannot be asked for its type, so it is thrown again and caught. It must not be
// null.
bool lanChangeUnhealthy(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RoutingRuntimeUnhealthyException&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// No value means success, a text is the failure to show. The gate is shared with the LAN changes
// below, so a port change does not interleave with them.
QCoro::Task<std::optional<std::string>> DesktopShell::_saveMixedPort(int port) {
  QPointer<DesktopShell> self(this);
  auto saving = _state._mutationGate.runExclusive(
      [self, port](ProtocolSceneMutationLease) -> QCoro::Task<std::optional<std::string>> {
        if (!self) return portSaveRefused();
        return self->_saveMixedPortInGate(port);
      });
  co_return co_await std::move(saving);
}

QCoro::Task<std::optional<std::string>> DesktopShell::_saveMixedPortInGate(int port) {
  QPointer<DesktopShell> self(this);
  // Read before anything changes; it is the port the core returns to when a later step fails.
  const int previous = _state._settings.mixedPort;
  auto runtime = _config.runtimeController;
  auto preferences = _config.preferences;
  std::exception_ptr failure;
  try {
    if (_state._connected) {
      co_await runtime->applyMixedPort(port);
      if (!self) co_return std::nullopt;
      // Outside tunnel mode the system proxy has to follow the core to the new port, or programs
      // would keep connecting to the old one. A refusal counts as a failure of the whole change.
      if (_state._mode != ProxyMode::tunnel && !co_await _applySystemProxy(true, port)) {
        throw std::runtime_error("System proxy protection failed");
      }
      if (!self) co_return std::nullopt;
      const std::optional<NodeInfo> node = _selectedNode();
      if (!node) throw RuntimeStateError("No available nodes");
      co_await runtime->verifyConnection(port, _state._mode, node->name);
      if (!self) co_return std::nullopt;
    }
    co_await preferences->open();
    co_await preferences->set(kPortSaveKey, port);
    if (!self) co_return std::nullopt;
    // The setting in memory moves last, so after a failure in any step above it still names the
    // old port.
    _update([port](DesktopShellState& s) { s._settings.mixedPort = port; });
    // The health checks probe through the port in force.
    _restartHealthMonitoring();
    _addLog("Info", "Mixed port: " + std::to_string(port));
    co_return std::nullopt;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return std::optional<std::string>(kPortSaveFailed);
  if (_state._connected) {
    // Needed even if only the storing failed, because the core has already moved. Going from 7890
    // to 7891 with a failing set(), the core returns to 7890, and so does the system proxy outside
    // tunnel mode.
    co_await _restoreMixedPortAfterSaveFailure(previous);
    if (!self) co_return std::optional<std::string>(kPortSaveFailed);
  }
  _addLog("Error", std::string(kPortSaveFailed) + ": " + formatRuntimeError(failure));
  // A port that another program holds is said as such (the page names the port it tried).
  if (portInUseOf(formatRuntimeError(failure))) co_return std::optional<std::string>(kPortInUse);
  co_return std::optional<std::string>(kPortSaveFailed);
}

// Its own failure is logged and not thrown, so the caller still reports the one that started the
// restore.
QCoro::Task<void> DesktopShell::_restoreMixedPortAfterSaveFailure(int previous) {
  QPointer<DesktopShell> self(this);
  auto runtime = _config.runtimeController;
  auto systemSettings = _config.systemSettings;
  try {
    co_await runtime->applyMixedPort(previous);
    if (self && _state._mode != ProxyMode::tunnel && systemSettings) {
      co_await systemSettings->setSystemProxy(true, previous);
    }
  } catch (...) {
    if (self) {
      _addLog("Error", "Mixed port restore after save failure failed: " +
                           formatRuntimeError(std::current_exception()));
    }
  }
}

QCoro::Task<void> DesktopShell::_setLanSharing(bool enabled) {
  QPointer<DesktopShell> self(this);
  auto changing = _state._mutationGate.runExclusive(
      [self, enabled](ProtocolSceneMutationLease) -> QCoro::Task<void> {
        if (!self) return lanChangeGone();
        return self->_setLanSharingInGate(enabled);
      });
  co_await std::move(changing);
}

QCoro::Task<void> DesktopShell::_persistLanSharing(std::shared_ptr<PreferencesStore> store,
                                                   bool enabled) {
  // co_await is not allowed inside a catch block, so the outcome is kept in a flag and the next
  // attempt follows after the block.
  bool stored = true;
  try {
    co_await store->set(kLanSaveKey, enabled);
  } catch (...) {
    stored = false;
  }
  if (stored) co_return;
  // For off, removing the key counts as stored too. For on there is no such substitute, and the
  // failure is thrown.
  if (!enabled) {
    bool removed = true;
    try {
      co_await store->remove(kLanSaveKey);
    } catch (...) {
      removed = false;
    }
    if (removed) co_return;
  }
  throw std::runtime_error(kLanSaveRefused);
}

// The two directions run in different orders. Turning on stores the setting first, so a refusing
// store stops the change before the core shares anything; turning off changes the core first and
// stores afterwards.
QCoro::Task<void> DesktopShell::_setLanSharingInGate(bool enabled) {
  QPointer<DesktopShell> self(this);
  auto preferences = _config.preferences;
  auto credentials = _config.lanSharingCredentials;
  std::optional<PreferencesStore::Json> storedBefore;
  bool storedTrue = false;
  std::exception_ptr failure;
  try {
    // A password exists before the core is told to require one.
    if (enabled && credentials) co_await credentials->ensureLoaded();
    co_await preferences->open();
    // Kept as an optional because a missing key and a stored value are put back differently.
    storedBefore = preferences->get(kLanSaveKey);
    if (enabled) {
      co_await _persistLanSharing(preferences, true);
      storedTrue = true;
    }
    if (!self) co_return;
    // The state still holds the old value here, so the new one travels to the core as an override.
    if (_state._connected) {
      co_await _applyRoutingToRuntime(_state._routingSnapshot, {}, true,
                                      RuntimeSettingsOverride{.lanSharing = enabled});
    }
    if (!self || !mounted()) co_return;
    _update([enabled](DesktopShellState& s) { s._settings.lanSharing = enabled; });
    // Only now that the core stopped sharing.
    if (!enabled) co_await _persistLanSharing(preferences, false);
    if (!self) co_return;
    _addLog("Info", std::string("LAN sharing: ") + (enabled ? "On" : "Off"));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Only a stored true has to be taken back; when turning off fails at the core, nothing was
  // written yet.
  if (enabled && storedTrue) {
    try {
      if (!storedBefore) {
        bool removed = true;
        try {
          co_await preferences->remove(kLanSaveKey);
        } catch (...) {
          removed = false;
        }
        if (!removed) co_await preferences->set(kLanSaveKey, false);
      } else {
        // Puts back what was there: an earlier true stays true, while false or a value that is not
        // a boolean becomes false.
        co_await _persistLanSharing(preferences,
                                    storedBefore->is_boolean() && storedBefore->get<bool>());
      }
    } catch (...) {
      if (self) {
        _addLog("Error", "LAN sharing preference restore failed: " +
                             formatRuntimeError(std::current_exception()));
      }
    }
  }
  if (!self) co_return;
  // A runtime that had to stop is dealt with before the user is told, and that wait may outlast
  // the shell.
  if (lanChangeUnhealthy(failure)) {
    co_await _handleRoutingRuntimeUnhealthy(failure);
    if (!self) co_return;
  }
  _showStateRuntimeToast("LAN sharing failed", failure);
  _addLog("Error", "LAN sharing failed: " + formatRuntimeError(failure));
}

QCoro::Task<void> DesktopShell::_rotateLanSharingPassword() {
  QPointer<DesktopShell> self(this);
  auto rotating =
      _state._mutationGate.runExclusive([self](ProtocolSceneMutationLease) -> QCoro::Task<void> {
        if (!self) return lanChangeGone();
        return self->_rotateLanSharingPasswordInGate();
      });
  co_await std::move(rotating);
}

// Reads the current password, replaces it and reloads the core if it is sharing. The old one is
// read first because a failed reload has to bring it back.
QCoro::Task<void> DesktopShell::_rotateLanSharingPasswordInGate() {
  QPointer<DesktopShell> self(this);
  auto credentials = _config.lanSharingCredentials;
  if (!credentials) co_return;
  // A failure to read the current password reaches the caller.
  const std::string current = co_await credentials->ensureLoaded();
  std::exception_ptr failure;
  try {
    co_await credentials->rotate();
    if (!self) co_return;
    if (_state._connected && _state._settings.lanSharing) {
      // No override is needed, as the sharing setting itself stays as it is; the reload is for the
      // new password.
      co_await _applyRoutingToRuntime(_state._routingSnapshot, {}, true);
    }
    if (!self) co_return;
    if (mounted()) _update([](DesktopShellState&) {});
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // No log line: the log never carries anything about the password.
  try {
    // Puts the old password back after a failed rotation or reload. A failure here is dropped so
    // that the toast shows the first one.
    co_await credentials->restore(current);
  } catch (...) {
  }
  if (!self) co_return;
  if (lanChangeUnhealthy(failure)) {
    co_await _handleRoutingRuntimeUnhealthy(failure);
    if (!self) co_return;
  }
  _showStateRuntimeToast("LAN sharing failed", failure);
}

}  // namespace halvyn
