// The protocol scene switch: stored while disconnected; while connected the running core is
// switched to the node's group for the new scene as one transaction, put back on failure, and
// stopped when even that fails. And the watch over the automatic group's choice of protocol.
#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

constexpr const char* kSceneSwitchKey = "halvyn.protocol_scene";
// Used both inside the transaction and when the watch is seeded after it, so a node that lacks the
// scene is refused in the same words from either place.
constexpr const char* kSceneRefusal =
    "The current node does not support the selected scene protocol";

// Lets the gate's callback answer false without being a coroutine itself. Captures of a coroutine
// lambda live in the lambda object, which may be gone when the body resumes.
QCoro::Task<bool> sceneSwitchRefused() { co_return false; }

// Both parameters are taken by value, so the coroutine frame keeps them alive across the two waits
// even if the shell and the calling lambda are gone. It has no false result: a failed open or
// write leaves as an exception.
QCoro::Task<bool> persistScene(std::shared_ptr<PreferencesStore> preferences, ProtocolScene scene) {
  co_await preferences->open();
  co_await preferences->set(kSceneSwitchKey, std::string(nameOf(scene)));
  co_return true;
}

// The unreachable co_return is what makes this a coroutine. The exception is then kept in the task
// and surfaces where the task is awaited, instead of being thrown at the call.
QCoro::Task<void> sceneSwitchGone() {
  throw RuntimeStateError("connection session changed");
  co_return;
}

// An exception_ptr cannot be inspected, so it is rethrown to learn its type; it must not be null.
// The text is empty when the failure is of another type or carries no inner rollback failure.
std::string rollbackErrorOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ProtocolSceneRollbackException& rollback) {
    return rollback.rollbackFailure() ? formatRuntimeError(rollback.rollbackFailure()) : "";
  } catch (...) {
    return "";
  }
}

// A scene's name as a catalogue key.
const char* sceneKey(ProtocolScene scene) {
  switch (scene) {
    case ProtocolScene::dedicated:
      return "Dedicated";
    case ProtocolScene::game:
      return "Game";
    case ProtocolScene::automatic:
      break;
  }
  return "Automatic";
}

}  // namespace

std::string DesktopShell::_protocolSceneLabel(ProtocolScene scene) const {
  return t(_config.languageCode, sceneKey(scene));
}

// Prepares the switch and hands it to the mutation gate. The sign-in generation is read before the
// gate is entered, so _switchSceneInGate can tell that the session it was asked for has ended in
// the meantime.
QCoro::Task<bool> DesktopShell::_saveProtocolScene(ProtocolScene scene) {
  QPointer<DesktopShell> self(this);
  if (_state._pendingUpdateResume) {
    co_await _cancelPendingUpdateRecovery();
    // The wait may have outlived the shell, so self is tested before mounted() or any member is
    // touched.
    if (!self) co_return false;
  }
  if (!mounted()) co_return false;
  const std::int64_t authGeneration = _state._authGeneration;
  // Turns the watch over the automatic group off before anything is switched. The returned number
  // has to be presented when the watch is seeded again; a later invalidation makes it stale and
  // the seed then does nothing.
  const std::int64_t monitoring = _invalidateAutomaticProtocolMonitoring();
  auto switching =
      _state._mutationGate.runExclusive([self, scene, authGeneration, monitoring](
                                            ProtocolSceneMutationLease lease) -> QCoro::Task<bool> {
        // The gate calls this in its own time, so the shell is tested once more before the call
        // through it.
        if (!self) return sceneSwitchRefused();
        return self->_switchSceneInGate(scene, authGeneration, monitoring, std::move(lease));
      });
  co_return co_await std::move(switching);
}

// Runs the switch inside the gate: finds the node and its manifest entry, lets the transaction
// change scene, preference and core, then seeds the watch and reports. The lease is a by-value
// parameter and so lives as long as this coroutine's frame. Failures are collected and handled
// after the try block, where awaiting is allowed.
QCoro::Task<bool> DesktopShell::_switchSceneInGate(ProtocolScene scene, std::int64_t authGeneration,
                                                   std::int64_t monitoring,
                                                   ProtocolSceneMutationLease lease) {
  QPointer<DesktopShell> self(this);
  // The order of the tests matters: self comes first, so that a destroyed shell ends the
  // expression before any member is read.
  const auto sessionHolds = [&] {
    return self && mounted() && _state._authGeneration == authGeneration &&
           !_subscriptionAccess().isBlocked();
  };
  if (!sessionHolds()) co_return false;
  // Nothing has to change, yet _saveProtocolScene has already turned the watch off, so it is
  // seeded again before success is reported.
  if (scene == _state._protocolScene) {
    _seedAutomaticProtocolMonitoring(monitoring);
    co_return true;
  }
  const std::optional<NodeInfo> selected = _selectedNode();
  if (!selected) {
    _showStateToast("No available nodes", "warning");
    co_return false;
  }
  // The running core's generation and the old scene are noted before the first wait. The first
  // shows whether the core was stopped or replaced meanwhile, the second is what a rollback
  // returns to.
  const std::int64_t runtimeGeneration = _state._runtimeGeneration;
  const ProtocolScene previous = _state._protocolScene;
  std::exception_ptr failure;
  try {
    SharedClientManifest manifest = _state._manifest;
    if (!manifest) {
      manifest = co_await _fetchManifestWithOwnNodes(lease);
      if (!self) co_return false;
      // Kept in the state as well, because the seed without a node name reads the manifest from
      // there and gives up when it is missing.
      _state._manifest = manifest;
    }
    if (!sessionHolds() || _state._stopping || _state._runtimeGeneration != runtimeGeneration) {
      co_return false;
    }
    // The manifest fetch may have waited while the node list changed, so the selected node is
    // looked up again by id. The pointer reaches into the live list, hence the copy into node
    // before the next wait.
    const NodeInfo* entry = nullptr;
    for (const auto& node : _state._nodes) {
      if (node.id == selected->id) entry = &node;
    }
    if (!entry || !entry->available) co_return false;
    const NodeInfo node = *entry;
    const std::optional<ManifestNode> manifestNode = _manifestNodeForNode(node, *manifest);
    if (!manifestNode) throw RuntimeStateError("No available nodes");

    // Hands the chosen scene to the state and does nothing once the shell is gone or unmounted, so
    // the transaction can call it at any point.
    const auto commit = [self](ProtocolScene chosen) {
      if (self && self->mounted()) {
        self->_update([chosen](DesktopShellState& s) { s._protocolScene = chosen; });
      }
    };
    const auto persist = [preferences = _config.preferences](ProtocolScene chosen) {
      return persistScene(preferences, chosen);
    };
    const auto effective = [self, manifestNode](ProtocolScene wanted) {
      if (!self) throw RuntimeStateError("connection session changed");
      return self->_effectiveProtocolSceneForNode(*manifestNode, wanted, kSceneRefusal);
    };
    // An ordinary lambda that returns one of two tasks. With the shell gone the task fails when
    // awaited, so the transaction sees a failed switch, not a silent success.
    const auto applyToRuntime = [self, node, manifest](ProtocolScene effectiveScene) {
      if (!self) return sceneSwitchGone();
      return self->_switchRuntimeNode(node, manifest, effectiveScene);
    };
    co_await ProtocolSceneSelectionTransaction::apply(commit, _state._connected, scene, persist,
                                                      previous, effective, applyToRuntime);
    if (!self || !mounted()) co_return false;
    // Has to follow the transaction, because the seed reads the scene now in the state. After a
    // switch to the game scene, for example, it leaves the watch off and its baseline empty.
    _seedAutomaticProtocolMonitoring(
        node.name, _effectiveProtocolSceneForNode(*manifestNode, scene, kSceneRefusal), monitoring,
        _supportsAutomaticProtocolMonitoring(*manifestNode));
    if (_state._connected) {
      _addLogText("Connection", "Scene: {previous} → {scene}; core switch succeeded", {},
                  {{"previous", sceneKey(previous)}, {"scene", sceneKey(scene)}});
      _showToast(_ownContext(), "Switched to the {scene} scene", "info",
                 {{"scene", _protocolSceneLabel(scene)}});
    } else {
      _addLogText("Info", "Selected the {scene} scene; it will be applied on the next connection",
                  {}, {{"scene", sceneKey(scene)}});
    }
    co_return true;
  } catch (...) {
    // C++ forbids co_await inside a handler, and the clean-up below has to wait, so the exception
    // is carried out of the block.
    failure = std::current_exception();
  }
  bool rollbackFailed = false;
  // Rethrown just to sort the failure: a failed rollback leaves the core's selector unknown and
  // calls for a stop, while any other failure leaves the connection running.
  try {
    std::rethrow_exception(failure);
  } catch (const ProtocolSceneRollbackException&) {
    rollbackFailed = true;
  } catch (...) {
  }
  if (!self) co_return false;
  if (rollbackFailed) {
    const bool stopped = co_await _forceDisconnectedAfterSceneRollbackFailure(failure);
    if (!self || !mounted()) co_return false;
    _showStateRuntimeToast("Scene rollback failed", failure);
    const std::string key =
        stopped ? "Scene rollback failed; proxy was stopped because the active selector could "
                  "not be confirmed: {error}"
                : "Scene rollback failed and cleanup could not be confirmed; the active selector "
                  "is unknown: {error}";
    _addLogText("Error", key, {}, {{"error", formatRuntimeError(failure)}});
    co_return false;
  }
  // After an ordinary failure the watch turned off at the start is seeded for whatever scene the
  // state now holds. When disconnected the call returns at once.
  _seedAutomaticProtocolMonitoring(monitoring);
  if (!mounted()) co_return false;
  _showStateRuntimeToast("Scene switch failed", failure);
  _addLogText("Error", "Scene switch failed; continuing with {scene}: {error}", {},
              {{"scene", sceneKey(previous)}, {"error", formatRuntimeError(failure)}});
  co_return false;
}

// Disconnects when the core's selector can no longer be known. State is changed before the first
// wait, so nothing sees a connection that is about to be stopped. The result is true when both the
// core's stop and the proxy's removal were confirmed; the failure of one does not keep the other
// from being tried.
QCoro::Task<bool> DesktopShell::_forceDisconnectedAfterSceneRollbackFailure(
    std::exception_ptr rollback) {
  QPointer<DesktopShell> self(this);
  // Raising both numbers makes connection work begun earlier stale: _switchSceneInGate, for one,
  // gives up when the core's generation differs from the one it noted.
  ++_state._connectionAttemptGeneration;
  ++_state._runtimeGeneration;
  _stopConnectionHealthMonitoring();
  const std::int64_t stopOwner = _beginStopping();
  _state._connected = false;
  _state._connecting = false;
  _stopConnectionTimer();
  _stopTrafficPolling();
  _resetTrafficStats();
  // Copied out before the wait, since the proxy is still taken down when the shell is destroyed
  // during the stop.
  auto systemSettings = _config.systemSettings;
  const int port = _state._settings.mixedPort;
  bool runtimeStopped = true;
  try {
    co_await _stopRuntimePreservingUsage();
  } catch (...) {
    runtimeStopped = false;
    if (self) {
      _addLog("Error", "Runtime stop after scene rollback failure failed: " +
                           formatRuntimeError(std::current_exception()) +
                           "; selector rollback error: " + rollbackErrorOf(rollback));
    }
  }
  if (self) _endStopping(stopOwner);
  bool proxyOff = false;
  try {
    // Without a settings service the condition is false, so the result counts as unconfirmed.
    proxyOff = systemSettings && co_await systemSettings->setSystemProxy(false, port);
  } catch (...) {
    if (self) {
      _addLog("Error", "System proxy cleanup after scene rollback failure failed: " +
                           formatRuntimeError(std::current_exception()));
    }
  }
  if (!self) co_return runtimeStopped&& proxyOff;
  if (mounted()) _update([](DesktopShellState&) {});
  _run(_publishTrayState(), "tray state");
  co_return runtimeStopped&& proxyOff;
}

// A quick gate in front of the real look: it starts the request only when the watch is on, none is
// running and enough traffic time has passed.
void DesktopShell::_maybeObserveAutomaticProtocolSelection() {
  if (!_state._connected || _state._protocolScene != ProtocolScene::automatic ||
      !_state._automaticProtocolMonitoringActive || _state._automaticProtocolCheckRunning) {
    return;
  }
  // Every 3 s of traffic time at most.
  if (_state._lastAutomaticProtocolCheckAt &&
      _state._automaticProtocolClock - *_state._lastAutomaticProtocolCheckAt < kSceneLook) {
    return;
  }
  _run(_monitorAutomaticProtocolSelection(), "automatic protocol observation");
}

// Asks the core which proxy the automatic group uses and logs a change of protocol. What was true
// before the request is compared with the state after it, so an answer about an earlier node,
// scene or connection is dropped.
QCoro::Task<void> DesktopShell::_monitorAutomaticProtocolSelection() {
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._automaticProtocolGeneration;
  const std::optional<NodeInfo> node = _selectedNode();
  if (_state._automaticProtocolCheckRunning || !_state._connected ||
      _state._protocolScene != ProtocolScene::automatic ||
      !_state._automaticProtocolMonitoringActive || !node) {
    co_return;
  }
  // Raised before the wait, so further calls during the request do not start a second one.
  _state._automaticProtocolCheckRunning = true;
  _state._lastAutomaticProtocolCheckAt = _state._automaticProtocolClock;
  const std::string group = ProtocolScenePolicy::groupName(node->name, ProtocolScene::automatic);
  std::optional<std::string> answer;
  try {
    auto runtime = _config.runtimeController;
    answer = co_await runtime->selectedProxyName(group);
  } catch (...) {
    // A failed request is only a missed look.
  }
  if (!self) co_return;
  // Lowered before the checks below; otherwise a dropped answer would leave it raised and block
  // later looks.
  _state._automaticProtocolCheckRunning = false;
  const std::optional<NodeInfo> current = _selectedNode();
  if (!mounted() || generation != _state._automaticProtocolGeneration || !_state._connected ||
      _state._protocolScene != ProtocolScene::automatic ||
      !_state._automaticProtocolMonitoringActive || !current || current->id != node->id ||
      !answer) {
    co_return;
  }
  const std::string now = trimText(*answer);
  // A blank answer leaves the last known selection in place, so the next change is still measured
  // against a real name.
  if (now.empty()) co_return;
  // Compared before the new name is stored. The first look after a seed is measured against the
  // baseline set there, so a core already on the fallback can be noticed.
  const auto change = ProtocolScenePolicy::transition(_state._lastAutomaticProtocolSelection, now);
  _state._lastAutomaticProtocolSelection = now;
  if (!change) co_return;
  if (change->to == PhysicalProxyProtocol::hysteria2) {
    _addLogText("Warning",
                "Automatic scene: VLESS/REALITY/TCP is unavailable; switched seamlessly to "
                "Hysteria2/QUIC/UDP",
                {}, {}, true);
  } else if (change->to == PhysicalProxyProtocol::vlessReality) {
    _addLogText("Connection",
                "Automatic scene: the primary protocol recovered; switched back to "
                "VLESS/REALITY/TCP",
                {}, {}, true);
  }
}

}  // namespace halvyn
