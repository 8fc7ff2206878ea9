// Connecting by itself after start-up: when automatic connection is on, or to resume the
// connection that ran before an update was installed.
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Returns an empty id for a guest or a missing user, the same form in which a guest's saved
// connection is recognised.
std::string currentAccountId(const AuthState& auth) {
  if (!auth.signedIn || !auth.user) return "";
  return auth.user->id;
}

}  // namespace

// Changes nothing, so it can be asked both when the timer is set and when it fires; the conditions
// may differ by then.
bool DesktopShell::_autoConnectWanted() const {
  const auto& resume = _state._pendingUpdateResume;
  if (_state._restoredAccessUnverified) return false;
  if (!_state._settings.autoConnect && !resume) return false;
  // A guest is connected by itself only to resume its own saved connection.
  if (!_state._authState.signedIn &&
      !(resume && resume->accountId.empty() && _state._guestAuthorization)) {
    return false;
  }
  if (_state._nodes.empty() || _state._connected || _state._connecting) return false;
  return !(_state._releaseUpdate && _state._releaseUpdate->isRequired());
}

void DesktopShell::_maybeScheduleAutoConnect() {
  // The settings must be restored first, because the automatic connection switch is read from
  // them.
  if (!mounted() || !_state._settingsRestored) return;
  if (_state._recoveryWanted || _state._autoConnectTimer) return;
  // While the user still has to choose a first node, only a resume may go ahead, since it brings
  // its own node.
  if (_state._awaitingInitialNodeChoice && !_state._pendingUpdateResume) return;
  if (!_autoConnectWanted()) return;
  _state._autoConnectTimer =
      _config.timers->start(kAutoConnectDelay, [self = QPointer<DesktopShell>(this)] {
        if (!self) return;
        // Cleared before the tests, so an attempt turned down here does not block a later one from
        // being scheduled.
        self->_state._autoConnectTimer.reset();
        if (!self->mounted() || !self->_autoConnectWanted()) return;
        self->_run(self->_connectAfterStartup(), "automatic connection");
      });
}

QCoro::Task<void> DesktopShell::_connectAfterStartup() {
  QPointer<DesktopShell> self(this);
  if (!_state._pendingUpdateResume) {
    co_await _toggleConnection(_ownContext());
    co_return;
  }
  // A copy, because the state's record may be reset while this coroutine is suspended.
  const UpdateConnectionResume resume = *_state._pendingUpdateResume;
  std::optional<std::string> target;
  // Takes the first available node that matches. Older records hold the node's name instead of its
  // id, so names are compared for them only; the target is an id in both cases.
  for (const auto& node : _state._nodes) {
    if (!node.available) continue;
    if (node.id == resume.nodeId || (resume.legacySelection && node.name == resume.nodeId)) {
      target = node.id;
      break;
    }
  }
  // The connection is resumed only for the account it was saved for: a record of "u1" is dropped
  // when "u2" is signed in, while a guest's empty id matches an empty one.
  if (resume.accountId != currentAccountId(_state._authState) || !target) {
    auto clearing = _clearUpdateConnectionResume();
    _cancelConnectionRecovery();
    co_await std::move(clearing);
    if (!self) co_return;
    _addLog("Warning", "The original update connection is no longer available");
    co_return;
  }
  // Node, mode, scene and tunnel setting change in one update before connecting, so the connection
  // does not start from a mix of saved and current choices.
  _update([&resume, &target](DesktopShellState& s) {
    s._selectedNodeId = *target;
    s._awaitingInitialNodeChoice = false;
    ++s._nodeSelectionGeneration;
    s._mode = resume.mode;
    s._protocolScene = resume.scene;
    s._settings.tunEnabled = resume.tunEnabled;
  });
  // Set before the attempt, so a failed one can go on to recovery. It also keeps
  // _maybeScheduleAutoConnect from starting a second connection.
  _state._recoveryWanted = true;
  co_await _toggleConnection(_ownContext(), true);
  if (!self || !mounted()) co_return;
  // Recovery is scheduled only if it is still wanted, as it may have been cancelled during the
  // attempt. The pending record is dropped only once connected.
  if (!_state._connected && _state._recoveryWanted) {
    _scheduleConnectionRecovery();
  } else if (_state._connected) {
    _state._pendingUpdateResume.reset();
  }
}

// The state is cleared before the await, so the resume is off at once, even when the stored record
// cannot be removed.
QCoro::Task<void> DesktopShell::_clearUpdateConnectionResume() {
  _state._pendingUpdateResume.reset();
  _state._updateConnectionToResume.reset();
  _state._autoConnectTimer.reset();
  auto preferences = _config.preferences;
  if (!preferences) co_return;
  try {
    co_await preferences->remove(UpdateConnectionResume::kRecordKey);
  } catch (...) {
    // The record is taken only once at start; a stale one is never resumed twice.
  }
}

}  // namespace halvyn
