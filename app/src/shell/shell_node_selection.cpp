// Picking a node: the stored choice, and switching a running proxy to another node in place,
// with the previous node put back when the switch fails.
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "services/node_failure_backoff.h"
#include "services/own_nodes/own_node_merge.h"
#include "shell/desktop_shell.h"
#include "shell/node_list_rules.h"
#include "shell/selected_node_key.h"

namespace halvyn {

namespace {

constexpr const char* kRecentNodesKey = "halvyn.recent_nodes";
// Limits the check of the newly chosen node to four seconds, as the mutation gate stays held while
// it runs.
constexpr Millis kSwitchVerifyTimeout{4000};

}  // namespace

std::optional<NodeInfo> DesktopShell::_selectedNode() const { return selectedNodeOf(_state); }

std::optional<ManifestNode> DesktopShell::_manifestNodeForNode(
    const NodeInfo& node, const ClientManifest& manifest) const {
  // The namespace must be spelled out: the bare name would find this member and call it without
  // end.
  return halvyn::_manifestNodeForNode(node, manifest);
}

// Prepares the choice outside the gate, then waits its turn there, so that it does not overlap
// other changes made under the same gate, such as a mode switch.
QCoro::Task<void> DesktopShell::_selectNode(CallerContext context, NodeInfo node) {
  QPointer<DesktopShell> self(this);
  if (!context || !self) co_return;
  // The user's own choice wins over a connection saved before an update.
  if (_state._pendingUpdateResume) {
    co_await _cancelPendingUpdateRecovery();
    if (!self || !context) co_return;
  }
  // Remembered before the wait for the gate, so a choice made in one session is not carried out in
  // the next.
  const std::int64_t authGeneration = _state._authGeneration;
  _invalidateAutomaticProtocolMonitoring();
  auto* gate = &_state._mutationGate;
  auto selection =
      gate->runExclusive([self, context, node, authGeneration](ProtocolSceneMutationLease lease) {
        return _selectNodeExclusive(self, context, node, authGeneration, lease);
      });
  co_await std::move(selection);
}

// Static, so it can start without a live shell: the guarded pointer is a parameter kept in the
// frame and is tested before the first member call.
QCoro::Task<void> DesktopShell::_selectNodeExclusive(QPointer<DesktopShell> self,
                                                     CallerContext context, NodeInfo node,
                                                     std::int64_t authGeneration,
                                                     ProtocolSceneMutationLease lease) {
  if (!self) co_return;
  co_await self->_selectNodeInGate(context, std::move(node), authGeneration, std::move(lease));
}

// Works in two stages. The first checks access and prepares the manifest and scene without
// touching the running proxy, so its failures need no rollback. The second switches the runtime,
// checks it, stores the choice and then updates the state; a failure there puts the previous node
// back when something had changed.
QCoro::Task<void> DesktopShell::_selectNodeInGate(CallerContext context, NodeInfo node,
                                                  std::int64_t authGeneration,
                                                  ProtocolSceneMutationLease lease) {
  QPointer<DesktopShell> self(this);
  if (!context || !_ownsAuthGeneration(authGeneration)) co_return;
  if (!_requireProxyAccess(context)) co_return;
  const bool accessGranted = co_await _requireSubscriptionAccess(context);
  if (!self || !accessGranted) co_return;

  // The pointer leads into the state, so it is used at once, with no co_await in between.
  const UserInfo* user = _state._authState.user ? &*_state._authState.user : nullptr;
  if (node.isImported && !canUseOwnNodes(user)) {
    _showToast(context, "Your current plan does not allow using imported nodes", "warning");
    _showPage(MonoPageId::package);
    co_return;
  }

  // The caller's copy may be out of date, so the node is looked up by id and the listed entry
  // decides whether it can be used.
  std::optional<NodeInfo> target;
  for (const auto& listed : _state._nodes) {
    if (listed.id == node.id) {
      target = listed;
      break;
    }
  }
  if (!target || !target->available) {
    // A locked node leads a guest to the account page. A node that is no longer listed has no tags
    // to read and gets the plain warning.
    const bool guestLocked = target && std::find(target->tags.begin(), target->tags.end(),
                                                 "guest-locked") != target->tags.end();
    if (guestLocked) {
      _showPage(MonoPageId::account);
      _showToast(context, "Sign in to unlock all nodes", "info");
    } else {
      _addLog("Warning", "Node is unavailable");
      _showToast(context, "Node is unavailable", "warning");
    }
    co_return;
  }

  // Set after the refusals above, so a rejected choice changes neither of these.
  _state._awaitingInitialNodeChoice = false;
  ++_state._nodeSelectionGeneration;
  // Snapshots of the connection, compared after the preparation to notice a connect, stop or
  // restart in the meantime.
  const std::int64_t attempt = _state._connectionAttemptGeneration;
  const std::int64_t runtime = _state._runtimeGeneration;
  const bool connected = _state._connected;

  SharedClientManifest manifest;
  std::optional<ManifestNode> manifestNode;
  ProtocolScene scene = ProtocolScene::automatic;
  // While disconnected with the automatic scene there is nothing to prepare: the manifest stays
  // empty and the choice is just stored.
  if (connected || _state._protocolScene != ProtocolScene::automatic) {
    std::exception_ptr prepareFailure;
    try {
      if (_state._manifest) {
        manifest = _state._manifest;
      } else {
        SharedClientManifest fetched = co_await _fetchManifestWithOwnNodes(lease);
        if (!self) co_return;
        if (mounted()) _state._manifest = fetched;
        manifest = std::move(fetched);
      }
      // A session or connection that changed during the fetch ends the selection silently, as the
      // prepared data no longer belongs to it.
      if (!context || !_ownsAuthGeneration(authGeneration) || _nodeAccessBlocked(false) ||
          _state._stopping || _state._connectionAttemptGeneration != attempt ||
          _state._runtimeGeneration != runtime || _state._connected != connected) {
        co_return;
      }
      // The node list may have been replaced during the fetch, so the entry is looked up afresh.
      target.reset();
      for (const auto& listed : _state._nodes) {
        if (listed.id == node.id) {
          target = listed;
          break;
        }
      }
      if (!target || !target->available) co_return;
      manifestNode = _manifestNodeForNode(*target, *manifest);
      if (!manifestNode) throw RuntimeStateError("Node failed, unable to connect");
      // The refusal text is passed in English because the toast below uses the message as its
      // translation key.
      scene = _effectiveProtocolSceneForNode(
          *manifestNode, _state._protocolScene,
          "This node does not support the current fixed-scene protocol");
    } catch (...) {
      prepareFailure = std::current_exception();
    }
    if (!self) co_return;
    // Nothing has been applied at this point, so the failure is reported and the running
    // connection stays on its node.
    if (prepareFailure) {
      if (!mounted()) co_return;
      const std::string text = formatRuntimeError(prepareFailure);
      _showToast(_ownContext(), text, "error");
      _addLog("Error", "Node switch failed: " + text);
      if (_ownsAuthGeneration(authGeneration)) _maybeRefreshNodesAfterNodeFailure(prepareFailure);
      co_return;
    }
  }

  // Moves the counter on before the switch, so a health check started for the old node can be told
  // from a later one.
  if (_state._connected) ++_state._healthCheckGeneration;
  // Both are saved before the switch. The selected id does not change until the end, but the
  // runtime manifest is replaced as soon as the new routing is applied.
  const std::optional<NodeInfo> previous = _selectedNode();
  const SharedClientManifest previousRuntimeManifest = _state._runtimeManifest;
  std::exception_ptr applyFailure;
  try {
    if (_state._connected) {
      co_await _switchRuntimeNode(*target, manifest, scene);
      if (!self) co_return;
      auto runtime = _config.nodeRuntime;
      co_await runtime->verifyConnection(_state._settings.mixedPort, _state._mode, target->name,
                                         kSwitchVerifyTimeout);
      if (!self) co_return;
    }
    // Built as a separate list and put into the state after the writes, so a failed write leaves
    // the remembered usage as it was.
    const auto recents =
        recentNodeUsagesWithUse(_state._recentNodeUsages, target->id, _config.timers->nowUtc());
    auto preferences = _config.preferences;
    co_await preferences->open();
    if (!self) co_return;
    co_await preferences->set(kSelectedNodeKey, target->id);
    if (!self) co_return;
    co_await preferences->set(kRecentNodesKey, encodeRecentNodeUsages(recents));
    if (!self) co_return;
    _update([&](DesktopShellState& s) {
      s._selectedNodeId = target->id;
      s._recentNodeUsages = recents;
    });
    if (_state._connected) {
      // The new node has passed its check, so the backoff gathered from earlier node failures no
      // longer applies.
      _state._nodeFailureRefreshBackoff.reset();
      _restartHealthMonitoring();
    }
    _addLog("Connection", "Selected node: " + target->name);
  } catch (...) {
    applyFailure = std::current_exception();
  }
  if (!self || !applyFailure) co_return;
  if (!mounted()) co_return;
  // Choosing the current node again with an unchanged runtime manifest leaves nothing to go back
  // to. The same node still needs a restore if the manifest under it was replaced.
  if (_state._connected && previous &&
      (previous->id != target->id ||
       !sameManifest(_state._runtimeManifest, previousRuntimeManifest))) {
    co_await _restoreSelectedNodeAfterSwitchFailure(previous, previousRuntimeManifest);
    if (!self) co_return;
  }
  // Asked again because the connection may have ended during the restore.
  if (_state._connected) _restartHealthMonitoring();
  if (!mounted()) co_return;
  _showStateRuntimeToast("Node switch failed", applyFailure);
  _addLog("Error", "Node switch failed: " + formatRuntimeError(applyFailure));
  if (_ownsAuthGeneration(authGeneration)) _maybeRefreshNodesAfterNodeFailure(applyFailure);
}

// Moves the running proxy to a node. It throws instead of returning when the session changes, so
// that the caller's catch sees an unfinished switch and does not go on to store the choice.
QCoro::Task<void> DesktopShell::_switchRuntimeNode(NodeInfo node, SharedClientManifest manifest,
                                                   ProtocolScene scene) {
  QPointer<DesktopShell> self(this);
  const std::int64_t authGeneration = _state._authGeneration;
  const std::int64_t attempt = _state._connectionAttemptGeneration;
  const std::int64_t runtimeGeneration = _state._runtimeGeneration;
  // Compares the session with the values taken on entry; it runs before the first change and again
  // after the routing has been applied.
  const auto requireCurrent = [&] {
    if (!self || !_ownsAuthGeneration(authGeneration) ||
        _state._connectionAttemptGeneration != attempt ||
        _state._runtimeGeneration != runtimeGeneration || !_state._connected || _state._stopping) {
      throw RuntimeStateError("connection session changed");
    }
  };
  requireCurrent();
  const auto manifestNode = _manifestNodeForNode(node, *manifest);
  if (!manifestNode) throw RuntimeStateError("Selected node is missing from manifest");
  NodeInfo runtimeNode = node;
  // The runtime is addressed by the manifest's name for the node, which may differ from the one in
  // the list.
  runtimeNode.name = manifestNode->name;
  auto runtime = _config.nodeRuntime;
  if (!runtime) throw RuntimeStateError("HALVYNService is not running");
  // New routing is applied only when the manifest differs from the one in use; otherwise the scene
  // and node switch below is enough.
  if (!sameManifest(_state._runtimeManifest, manifest)) {
    const auto& settings = _state._settings;
    co_await runtime->applyRoutingSnapshot(
        settings.lanSharing, manifest, settings.mixedPort, _state._mode, runtimeNode,
        _state._routingSnapshot.withApplicationRules(_state._applicationRoutingRules), scene,
        settings.tunEnabled || _state._mode == ProxyMode::tunnel);
    if (!self) throw RuntimeStateError("connection session changed");
    // Recorded before the session check: the runtime has accepted this manifest even if the check
    // then throws, and the caller compares this field to decide on a restore.
    _state._runtimeManifest = manifest;
    requireCurrent();
  }
  co_await runtime->switchProtocolScene(scene, runtimeNode.name);
}

// Puts the previous node back under the manifest it ran on. A failure here is logged and not
// thrown, so the caller can still report the switch failure that led to it.
QCoro::Task<void> DesktopShell::_restoreSelectedNodeAfterSwitchFailure(
    std::optional<NodeInfo> previous, SharedClientManifest previousRuntimeManifest) {
  QPointer<DesktopShell> self(this);
  if (!previous) co_return;
  std::exception_ptr failure;
  try {
    std::optional<ManifestNode> manifestNode;
    if (previousRuntimeManifest) {
      manifestNode = _manifestNodeForNode(*previous, *previousRuntimeManifest);
    }
    // If the old manifest does not list the node, or there is none, the chosen scene is used
    // without checking it against the node.
    const ProtocolScene scene =
        manifestNode ? _effectiveProtocolSceneForNode(
                           *manifestNode, _state._protocolScene,
                           t(_config.languageCode,
                             "This node does not support the current fixed-scene protocol"))
                     : _state._protocolScene;
    if (!previousRuntimeManifest) {
      auto runtime = _config.nodeRuntime;
      if (!runtime) throw RuntimeStateError("HALVYNService is not running");
      co_await runtime->switchProtocolScene(scene, previous->name);
    } else {
      // Applies the old manifest again only if the failed switch had replaced it.
      co_await _switchRuntimeNode(*previous, previousRuntimeManifest, scene);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !failure) co_return;
  _addLog("Error", "Node restore after switch failure failed: " + formatRuntimeError(failure));
}

// One more use of a node after a connect; the connect road does not wait, so a failed write is
// only logged.
void DesktopShell::_recordNodeUsage(const NodeInfo& node) {
  if (!node.available) return;
  _run(_persistNodeUsage(node.id), "recent node usage");
}

// The id is taken by value because the task can outlive the node it was read from. The state
// follows the write, so usage that could not be saved is not shown as recorded.
QCoro::Task<void> DesktopShell::_persistNodeUsage(std::string nodeId) {
  QPointer<DesktopShell> self(this);
  const auto recents =
      recentNodeUsagesWithUse(_state._recentNodeUsages, nodeId, _config.timers->nowUtc());
  auto preferences = _config.preferences;
  if (!preferences) co_return;
  co_await preferences->open();
  if (!self) co_return;
  co_await preferences->set(kRecentNodesKey, encodeRecentNodeUsages(recents));
  if (!self || !mounted()) co_return;
  _update([&](DesktopShellState& s) { s._recentNodeUsages = recents; });
}

// Starts a refresh only for a connectivity failure of a signed-in user with a token, and not while
// a list is loading. These tests come before the backoff is asked, so a refused call does not use
// up an attempt.
void DesktopShell::_maybeRefreshNodesAfterNodeFailure(std::exception_ptr failure) {
  const auto& token = _state._authState.accessToken;
  if (!mounted() || !isNodeConnectivityFailure(failure) || !_state._authState.signedIn || !token ||
      token->empty() || _nodeAccessBlocked(false) || _state._nodesLoading) {
    return;
  }
  const auto backoff = _state._nodeFailureRefreshBackoff.tryBegin();
  if (!backoff) return;
  _run(_refreshNodesAfterNodeFailure(*backoff), "node list refresh after node failure");
}

// Refreshes the user first and the node list second; if the first fails, the second is skipped.
// Both failures end up as warnings in the log.
QCoro::Task<void> DesktopShell::_refreshNodesAfterNodeFailure(std::int64_t backoffToken) {
  QPointer<DesktopShell> self(this);
  _addLog("Info", "Node failed; refreshing subscription and node list");
  // Raised before the first wait, so another node failure in the meantime is turned away by the
  // check in _maybeRefreshNodesAfterNodeFailure.
  _update([](DesktopShellState& s) { s._nodesLoading = true; });
  std::exception_ptr userFailure;
  try {
    co_await _refreshCurrentUser();
  } catch (...) {
    userFailure = std::current_exception();
  }
  if (!self) co_return;
  if (userFailure) {
    _addLog("Warning", "Automatic subscription refresh after node failure failed: " +
                           formatRuntimeError(userFailure));
    // This road does not reach _loadNodes, so the flag raised above is lowered here.
    if (mounted()) _update([](DesktopShellState& s) { s._nodesLoading = false; });
  } else {
    std::exception_ptr listFailure;
    try {
      std::exception_ptr flushFailure;
      try {
        // Waiting latency results are written before the list is loaded. A failed write is logged
        // and does not stop the load.
        co_await _latencyCacheWriter().flush();
      } catch (...) {
        flushFailure = std::current_exception();
      }
      if (!self) co_return;
      if (flushFailure) {
        _addLog("Warning", "Save node latency cache failed: " + formatRuntimeError(flushFailure));
      }
      NodeLoadOptions options;
      // Asks for the failure to be thrown, so that the catch below can log it under this refresh.
      options.throwOnError = true;
      options.preserveExistingOnError = true;
      options.scheduleAutoConnect = false;
      co_await _loadNodes(options);
    } catch (...) {
      listFailure = std::current_exception();
    }
    if (!self) co_return;
    if (listFailure) {
      _addLog("Warning", "Automatic node list refresh after node failure failed: " +
                             formatRuntimeError(listFailure));
    }
  }
  // Reached after success and after either failure, so the attempt opened by tryBegin is closed
  // with its own token.
  _state._nodeFailureRefreshBackoff.complete(backoffToken);
}

}  // namespace halvyn
