// Connecting and disconnecting the proxy: the toggle, one attempt inside the mutation gate, and
// what a failed or superseded attempt leaves behind.
#include <QDateTime>

#include "l10n/runtime_error_text.h"
#include "models/runtime_errors.h"
#include "services/own_nodes/own_node_merge.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// The callbacks given to the mutation gate are plain lambdas, not coroutines, so they cannot
// co_return. When the shell is gone they hand back this already finished task.
QCoro::Task<void> nothingToDo() { co_return; }

// False for a guest or when no user record is loaded. _toggleConnection uses it to refresh the
// subscription before it turns a blocked user away.
bool isBlockedUser(const AuthState& auth) {
  return auth.signedIn && auth.user && auth.user->subscription.isBlocked();
}

// The stop of an attempt whose shell went away meanwhile: it holds only what it needs.
QCoro::Task<void> stopWithoutShell(std::shared_ptr<ShellRuntimeControl> runtime,
                                   std::shared_ptr<ShellSystemSettings> systemSettings, int port) {
  // A failed stop is swallowed so that the proxy is still turned off below; with the shell gone
  // there is no log left to report it to.
  try {
    if (runtime) co_await runtime->stop();
  } catch (...) {
  }
  if (systemSettings) co_await systemSettings->setSystemProxy(false, port);
}

}  // namespace

// Everything one toggle carries across its suspensions. It is held by shared_ptr because the
// toggle, the gate callback and the steps inside it all use it, and it must stay valid when the
// shell is destroyed. The generations are snapshots: comparing them with the live counters after a
// wait tells whether the attempt still matters.
struct DesktopShell::ConnectionAttempt {
  bool automaticRecovery = false;
  // Set only when an automatic attempt resumes the connection after an update. It then replaces
  // the selected node, without a fallback if that node is missing.
  std::optional<std::string> preferredNodeId;
  std::int64_t recoveryGeneration = 0;
  std::int64_t authGeneration = 0;
  std::int64_t monitoringGeneration = 0;
  // Zero until the attempt passes its access and node checks and takes the next connection
  // generation.
  std::int64_t number = 0;
  bool connectedAtStart = false;
  // Set once the runtime start has returned. The failure handler stops the runtime only if this is
  // true.
  bool runtimeStarted = false;
  std::optional<NodeInfo> node;
  Millis sessionDuration{0};                             // of the connection being ended
  std::optional<ConnectionReviewSession> reviewSession;  // set by a successful disconnect
  // Fulfilled when the attempt ends; the next attempt waits for it before it touches the runtime.
  Shared<void> done;

  // A manual call always owns itself; a reconnection only while it is still the one wanted.
  bool recoveryOwns(const DesktopShellState& s) const {
    // For example, a reconnection created at generation 4 loses its claim as soon as
    // _cancelConnectionRecovery moves the counter to 5.
    return !automaticRecovery ||
           (s._recoveryWanted && !s._connected && s._recoveryGeneration == recoveryGeneration);
  }
};

// To be asked again after every wait inside an attempt. A newer attempt, a subscription block or a
// lost connection raises the connection generation, and the older attempt must then leave the
// shared state alone.
bool DesktopShell::_ownsConnectionAttempt(std::int64_t attemptNumber,
                                          std::int64_t authGeneration) const {
  return mounted() && _state._connectionAttemptGeneration == attemptNumber &&
         _state._authGeneration == authGeneration;
}

// A refusal also moves the user to the account page, so call this only for a real request to
// connect or disconnect, not as a silent query.
bool DesktopShell::_requireProxyAccess(CallerContext context) {
  if (_state._authState.signedIn || _state._guestAuthorization) return true;
  _showPage(MonoPageId::account);
  _addLog("Warning", "Please sign in to use proxy acceleration");
  _showToast(context, "Please sign in to use proxy acceleration", "warning");
  return false;
}

QCoro::Task<bool> DesktopShell::_releaseAllowsNewConnection() {
  QPointer<DesktopShell> self(this);
  // A required update that is already known needs no new check. Otherwise the check may discover
  // one, which is why the same condition is tested again below.
  if (!(_state._releaseUpdate && _state._releaseUpdate->isRequired())) {
    co_await _checkReleaseUpdateIfDue();
    if (!self) co_return false;
  }
  if (_state._releaseUpdate && _state._releaseUpdate->isRequired()) {
    // Said every time: a request from outside the page (the tray, a shortcut) must not end in
    // silence.
    _addLog("Warning", "Connection blocked until the required update is installed");
    _showStateToast("Connection blocked until the required update is installed", "warning");
    co_return false;
  }
  co_return true;
}

QCoro::Task<bool> DesktopShell::_applySystemProxy(bool enabled, std::optional<int> port) {
  QPointer<DesktopShell> self(this);
  // A copy of the pointer, so that the call does not depend on the shell living until it returns.
  auto systemSettings = _config.systemSettings;
  const int target = port.value_or(_state._settings.mixedPort);
  // Stays false when there are no system settings, so a missing service is reported as a failure,
  // even for turning the proxy off.
  bool applied = false;
  if (systemSettings) applied = co_await systemSettings->setSystemProxy(enabled, target);
  if (!self) co_return applied;
  if (!applied) {
    _showStateToast("System proxy protection failed", "error");
    _addLog("Error", "System proxy protection failed");
  } else if (!enabled) {
    // Only a successful switch-off proves that nothing is left to clean up. After enabling the
    // proxy, the connect path clears the flag itself, once the connection is verified.
    _state._systemProxyCleanupIncomplete = false;
  }
  co_return applied;
}

// Works in two halves. Outside the gate it settles who owns the request and runs the checks that
// may wait on the network; inside the gate _runConnectionAttempt does the actual work. State can
// change during each wait, so the conditions are tested again after it.
QCoro::Task<void> DesktopShell::_toggleConnection(CallerContext, bool automaticRecovery) {
  if (_config.smokeTest) co_return;
  QPointer<DesktopShell> self(this);
  auto attempt = std::make_shared<ConnectionAttempt>();
  attempt->automaticRecovery = automaticRecovery;
  if (automaticRecovery && _state._pendingUpdateResume) {
    attempt->preferredNodeId = _state._selectedNodeId;
  }
  // Before any other test, so that a tap that is then ignored still ends a pending recovery.
  if (!automaticRecovery) {
    // The recovery is cancelled before the clearing is awaited, so a reconnection timer cannot
    // fire while the clearing is still under way.
    auto clearing = _clearUpdateConnectionResume();
    _cancelConnectionRecovery();
    co_await std::move(clearing);
    if (!self) co_return;
  }
  // Must be read after the cancellation above, which raises the counter; an earlier value would
  // already be stale.
  attempt->recoveryGeneration = _state._recoveryGeneration;
  if (!mounted() || _state._connecting || !attempt->recoveryOwns(_state)) co_return;

  // The block may have been lifted since the last refresh, so the subscription is fetched again
  // before connecting. A disconnect skips this, as it must work for a blocked user too.
  if (!_state._connected && isBlockedUser(_state._authState)) {
    const std::int64_t authGeneration = _state._authGeneration;
    co_await _synchronizeSubscription();
    if (!self || !mounted() || _state._authGeneration != authGeneration || _state._connecting ||
        !attempt->recoveryOwns(_state)) {
      co_return;
    }
  }
  // A required update stops new connections only; ending a running one stays possible.
  if (!_state._connected) {
    const bool allowed = co_await _releaseAllowsNewConnection();
    if (!self || !allowed) co_return;
  }
  if (!mounted() || _state._connecting || !attempt->recoveryOwns(_state)) co_return;

  // Taken before the wait for the gate. If the account changes while the attempt is queued,
  // _runConnectionAttempt sees a different generation and drops it.
  attempt->authGeneration = _state._authGeneration;
  // The returned value goes back to _seedAutomaticProtocolMonitoring when the attempt has
  // connected or failed.
  attempt->monitoringGeneration = _invalidateAutomaticProtocolMonitoring();
  // Built outside the co_await: GCC 12 mishandles temporaries inside one.
  auto run = _state._mutationGate.runExclusive(
      [self, attempt](ProtocolSceneMutationLease lease) -> QCoro::Task<void> {
        if (!self) return nothingToDo();
        return self->_runConnectionAttempt(attempt, std::move(lease));
      });
  co_await std::move(run);
  // The review is asked on its own: the toggle is over once the connection has ended.
  if (self && attempt->reviewSession && mounted()) {
    _run(_maybeShowConnectionReview(*attempt->reviewSession), "connection review");
  }
}

// Runs with the gate held. Unfinished cleanup from an earlier stop comes first and uses up the
// whole toggle; then come the access and node checks, and only after them does the attempt take
// its number and mark the shell as connecting. A refusal before that point leaves the connection
// state as it was.
QCoro::Task<void> DesktopShell::_runConnectionAttempt(std::shared_ptr<ConnectionAttempt> attempt,
                                                      ProtocolSceneMutationLease lease) {
  QPointer<DesktopShell> self(this);
  // The same tests as in the toggle, because any amount of time may have passed in the queue for
  // the gate.
  if (!mounted() || _state._authGeneration != attempt->authGeneration || _state._connecting ||
      !attempt->recoveryOwns(_state)) {
    co_return;
  }
  // An earlier stop for a blocked subscription did not finish, so the toggle retries that stop
  // instead of connecting. The true tells it that the gate is already held and must not be
  // requested again.
  if (_state._blockedStopIncomplete) {
    _update([](DesktopShellState& s) { s._connecting = true; });
    co_await _stopRuntimeForSubscriptionBlock(kSubscriptionBlockStopReason, true);
    co_return;
  }
  if (_state._systemProxyCleanupIncomplete && !_state._connected) {
    co_await _retryProxyCleanup(attempt);
    co_return;
  }
  if (!_requireProxyAccess(_ownContext())) co_return;

  // Fixes the direction of the toggle. Later steps must use this copy, since _connected can change
  // during the waits.
  attempt->connectedAtStart = _state._connected;
  // The length is measured before the stop, which resets the session data. With a start at 540000
  // ms and now at 600000 ms the session lasted 60000 ms, one minute. The displayed duration serves
  // only when neither start time is known.
  if (attempt->connectedAtStart) {
    const std::int64_t now = _config.timers->nowMs();
    if (_state._sessionStartedAt) {
      attempt->sessionDuration = Millis(now - _state._sessionStartedAt->toMSecsSinceEpoch());
    } else if (_state._connectedSince) {
      attempt->sessionDuration = Millis(now - _state._connectedSince->toMSecsSinceEpoch());
    } else {
      attempt->sessionDuration = _state._connectedDurationNotifier;
    }
  }
  if (!attempt->connectedAtStart) {
    const bool allowed = co_await _requireSubscriptionAccess(_ownContext());
    if (!self || !allowed) co_return;
  }

  std::optional<NodeInfo> node = _selectedNode();
  // If the wanted node is gone or unavailable, the node stays empty and a connect ends with "No
  // available nodes" instead of quietly using another one.
  if (attempt->preferredNodeId) {
    node.reset();
    for (const auto& candidate : _state._nodes) {
      if (candidate.id == *attempt->preferredNodeId && candidate.available) {
        node = candidate;
        break;
      }
    }
    if (node) _update([id = node->id](DesktopShellState& s) { s._selectedNodeId = id; });
  }
  // These checks apply to connecting only. A missing or unavailable node must not keep the user
  // from disconnecting.
  if (!attempt->connectedAtStart) {
    const UserInfo* user = _state._authState.user ? &*_state._authState.user : nullptr;
    if (node && node->isImported && !canUseOwnNodes(user)) {
      _showStateToast("Your current plan does not allow using imported nodes", "warning");
      _showPage(MonoPageId::package);
      co_return;
    }
    if (!node) {
      _showStateToast("No available nodes", "warning");
      co_return;
    }
    if (!node->available) {
      _addLog("Warning", "Node is unavailable");
      _showStateToast("Node is unavailable", "warning");
      co_return;
    }
  }
  attempt->node = node;

  // From here on every older attempt fails _ownsConnectionAttempt. The refusals above return
  // before this line, so they do not take ownership away from anybody.
  attempt->number = ++_state._connectionAttemptGeneration;
  _cancelPendingInitialNodeLatencyRefresh();
  // Attempts form a chain: attempt 7 publishes its own signal and waits for the one attempt 6 left
  // here. The old signal must be read before it is replaced, or the attempt would wait for itself.
  const Shared<void> previous = _state._connectAttemptDone;
  _state._connectAttemptDone = attempt->done;
  _update([](DesktopShellState& s) { s._connecting = true; });

  // Every way out of the attempt from here on ends its done-signal, so the next one can go on.
  struct Completion {
    Shared<void> done;
    ~Completion() { done.setValue(); }
  } completion{attempt->done};
  // The previous attempt may still be stopping its runtime; starting before it is done would let
  // that cleanup hit the new connection.
  co_await previous;
  if (!self || !_ownsConnectionAttempt(attempt->number, attempt->authGeneration)) co_return;

  // C++ does not allow co_await in a catch block, so the exception is kept and handled after it.
  std::exception_ptr failure;
  try {
    if (attempt->connectedAtStart) {
      co_await _disconnectAttempt(attempt);
    } else {
      co_await _connectAttempt(attempt, lease);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self) co_await _handleConnectionAttemptFailure(attempt, failure);
}

// The runtime is stopped before the system proxy is turned off. If the stop throws, the proxy is
// not touched, _connected stays true and _handleConnectionAttemptFailure reports "Disconnect
// failed".
QCoro::Task<void> DesktopShell::_disconnectAttempt(std::shared_ptr<ConnectionAttempt> attempt) {
  QPointer<DesktopShell> self(this);
  const std::int64_t stopOwner = _beginStopping();
  ++_state._runtimeGeneration;
  co_await _stopRuntimePreservingUsage();
  if (!self || !_ownsConnectionAttempt(attempt->number, attempt->authGeneration)) co_return;

  const bool proxyOff = co_await _applySystemProxy(false);
  if (!self || !_ownsConnectionAttempt(attempt->number, attempt->authGeneration)) co_return;
  if (!proxyOff) {
    // The runtime is gone: the session ends here. Staying "connected" would only let the health
    // checks fail and arm a reconnection; the next toggle retries turning the proxy off instead.
    _state._systemProxyCleanupIncomplete = true;
    _addLog("Error", "Proxy is stopped, but the system proxy could not be turned off");
  } else {
    // A review is prepared only after a complete disconnect; the toggle shows it once the gate has
    // been left.
    const std::optional<NodeInfo> node = _selectedNode();
    attempt->reviewSession =
        ConnectionReviewSession{node ? node->name.str() : std::string(), attempt->sessionDuration,
                                _state._mode, _state._protocolScene};
  }

  _update([](DesktopShellState& s) {
    s._connected = false;
    s._connecting = false;
  });
  _endStopping(stopOwner);
  _stopConnectionTimer();
  _stopTrafficPolling();
  _resetTrafficStats();
  _syncTrayState();
  _addLog("Connection", "Proxy is stopped");
}

// Prepares routing and manifest, checks the node, starts the runtime, sets the system proxy,
// verifies the traffic and only then marks the shell as connected. Before the start a lost claim
// just returns; after it the runtime must be stopped and the proxy turned off first. Exceptions go
// to _runConnectionAttempt, which passes them to the failure handler.
QCoro::Task<void> DesktopShell::_connectAttempt(std::shared_ptr<ConnectionAttempt> attempt,
                                                ProtocolSceneMutationLease lease) {
  QPointer<DesktopShell> self(this);
  // Tests the shell pointer first, so it can be called after any wait, even when the shell no
  // longer exists.
  const auto owns = [&self, attempt] {
    return self && self->_ownsConnectionAttempt(attempt->number, attempt->authGeneration);
  };
  _clearStoppingForAttempt();
  const ProxyMode mode = _state._mode;
  // Global mode skips the preparation of the routing rules.
  if (mode != ProxyMode::global) {
    co_await _awaitRoutingActivation(lease);
    if (!owns()) co_return;
    co_await _syncRouting(lease);
    if (!owns()) co_return;
  }

  // One shared node list from the fetch to the runtime: nothing on the way copies it.
  const SharedClientManifest manifest = co_await _fetchManifestWithOwnNodes(lease);
  if (!owns()) co_return;
  _update([&manifest](DesktopShellState& s) { s._manifest = manifest; });

  // The fresh manifest can report a block that the earlier access check did not know about. The
  // user record is updated first, then the transition from the old to the new access is handled
  // under the same lease. The attempt ends without an exception, so no connection failure is shown
  // on top.
  if (manifest->subscription.isBlocked()) {
    if (_state._authState.signedIn && _state._authState.user) {
      const SubscriptionAccessState previous = _state._authState.user->subscription;
      const SubscriptionAccessState access = manifest->subscription;
      UserInfo user = _state._authState.user->copyWith(access);
      _update([&user](DesktopShellState& s) { s._authState.user = user; });
      auto transition = _handleSubscriptionAccessTransition(previous, access, lease);
      co_await std::move(transition);
      if (!self) co_return;
    }
    if (mounted()) {
      _update([](DesktopShellState& s) { s._connecting = false; });
      _showSubscriptionAccessToast(_ownContext());
    }
    co_return;
  }

  NodeInfo node = co_await _checkNodeBeforeConnection(*attempt->node, manifest);
  if (!owns()) co_return;
  const auto manifestNode = _manifestNodeForNode(node, *manifest);
  if (!manifestNode) throw RuntimeStateError("Node failed, unable to connect");
  const ProtocolScene scene = _effectiveProtocolSceneForNode(
      *manifestNode, _state._protocolScene,
      t(_config.languageCode, "The current node does not support the selected scene protocol"));
  // Tunnel mode forces TUN on, whatever the setting says.
  const bool tunEnabled = _state._settings.tunEnabled || mode == ProxyMode::tunnel;
  _resetTrafficStats();

  // What the start renders is taken from the shell's state here, before it leaves for the worker
  // thread; a newer attempt, a stop or a sign-out meanwhile is judged when it comes back.
  RuntimeStartRequest request;
  request.isAdministrator = _state._isAdministrator;
  request.lanSharing = _state._settings.lanSharing;
  request.manifest = manifest;
  request.mixedPort = _state._settings.mixedPort;
  request.mode = mode;
  request.node = node;
  request.routingSnapshot =
      _state._routingSnapshot.withApplicationRules(_state._applicationRoutingRules);
  request.scene = scene;
  request.tunEnabled = tunEnabled;
  auto runtime = _config.runtimeController;
  auto systemSettings = _config.systemSettings;
  // Kept from before the start, so that the checks and a stop without the shell use the port the
  // runtime was given, even if the setting changes meanwhile.
  const int port = _state._settings.mixedPort;
  co_await runtime->start(std::move(request));
  // Set before any other test, because every exit from here on has a running runtime to stop.
  attempt->runtimeStarted = true;
  if (!self) {
    co_await stopWithoutShell(runtime, systemSettings, port);
    co_return;
  }
  _state._runtimeManifest = manifest;
  _startConnectionEventCapture();
  // The runtime came up for an attempt nobody wants any more, so it is taken down before the
  // attempt's done-signal lets the next one continue.
  if (!owns()) {
    co_await _cleanupAbandonedConnectionAttempt();
    co_return;
  }

  // Rule and global point the system proxy at the mixed port; tunnel turns it off.
  const bool proxyApplied = co_await _applySystemProxy(mode != ProxyMode::tunnel);
  if (!self) {
    co_await stopWithoutShell(runtime, systemSettings, port);
    co_return;
  }
  // Thrown even if the claim was lost meanwhile; the failure handler tells the two cases apart and
  // cleans up in both.
  if (!proxyApplied) throw RuntimeStateError("System proxy protection failed");
  if (!owns()) {
    co_await _cleanupAbandonedConnectionAttempt();
    co_return;
  }

  // In tunnel mode the system proxy is off, so readiness is judged by the tunnel route. The other
  // modes are verified through the mixed port.
  if (mode == ProxyMode::tunnel) {
    co_await runtime->waitForTunnelRouteReady();
  } else {
    co_await runtime->verifyConnection(port, mode, node.name);
  }
  if (!self) {
    co_await stopWithoutShell(runtime, systemSettings, port);
    co_return;
  }
  if (!owns()) {
    co_await _cleanupAbandonedConnectionAttempt();
    co_return;
  }

  const QDateTime now = QDateTime::fromMSecsSinceEpoch(_config.timers->nowMs());
  _update([&now](DesktopShellState& s) {
    s._connected = true;
    s._connecting = false;
    s._connectedSince = now;
    s._sessionStartedAt = now;
    if (!s._disposed) s._connectedDurationNotifier = Millis(0);
  });
  _state._systemProxyCleanupIncomplete = false;
  _state._nodeFailureRefreshBackoff.reset();
  // Also resets the attempt counter, so the next lost connection starts again with the shortest
  // reconnection delay.
  _cancelConnectionRecovery();
  _startConnectionHealthMonitoring();
  _run(_reportActivation(ClientActivationMilestone::firstConnectionSuccess,
                         _state._authState.accessToken.value_or("")),
       "first connection milestone");
  if (_state._guestAuthorization && !_state._authState.signedIn) {
    _reportGuestLifecycle(GuestLifecycleEvent::guestFirstConnection);
  }
  _recordNodeUsage(node);
  _startConnectionTimer();
  _seedAutomaticProtocolMonitoring(attempt->monitoringGeneration);
  _startTrafficPolling();
  _syncTrayState();
  _addLog("Connection", "Proxy is running");
}

// Cleans up after a failed attempt and reports it. If the attempt no longer owns the connection,
// it only takes down a runtime it started and shows nothing, because the visible state belongs to
// its successor.
QCoro::Task<void> DesktopShell::_handleConnectionAttemptFailure(
    std::shared_ptr<ConnectionAttempt> attempt, std::exception_ptr failure) {
  QPointer<DesktopShell> self(this);
  _clearStoppingForAttempt();
  if (!_state._connected) _stopConnectionEventCapture();
  if (!_ownsConnectionAttempt(attempt->number, attempt->authGeneration)) {
    if (attempt->runtimeStarted) co_await _cleanupAbandonedConnectionAttempt();
    co_return;
  }
  // A failed disconnect leaves _connected true and skips this, so the runtime is torn down only
  // for a connect that failed after its start.
  if (!_state._connected && attempt->runtimeStarted) {
    std::exception_ptr stopFailure;
    // A failing stop is logged, and the system proxy is still turned off afterwards.
    try {
      co_await _stopRuntimePreservingUsage();
    } catch (...) {
      stopFailure = std::current_exception();
    }
    if (!self) co_return;
    if (stopFailure) {
      _addLog("Error", "Runtime cleanup after connection failure failed: " +
                           formatRuntimeError(stopFailure));
    }
    auto systemSettings = _config.systemSettings;
    bool proxyOff = false;
    if (systemSettings) {
      proxyOff = co_await systemSettings->setSystemProxy(false, _state._settings.mixedPort);
    }
    if (!self) co_return;
    if (proxyOff) {
      _state._systemProxyCleanupIncomplete = false;
    } else {
      // Never ignored: the user's proxy settings may still point at a port nobody serves.
      _state._systemProxyCleanupIncomplete = true;
      _addLog("Error", "System proxy cleanup after connection failure was rejected");
    }
  }
  // The cleanup above waited, so a newer attempt may have taken over; its connecting flag must not
  // be cleared here.
  if (!_ownsConnectionAttempt(attempt->number, attempt->authGeneration)) co_return;

  _update([](DesktopShellState& s) { s._connecting = false; });
  if (!_state._connected) _stopConnectionTimer();
  _seedAutomaticProtocolMonitoring(attempt->monitoringGeneration);
  const std::string title = attempt->connectedAtStart ? "Disconnect failed" : "Connection failed";
  _showStateRuntimeToast(title, failure);
  _addLog("Error", title + ": " + formatRuntimeError(failure));
  if (!attempt->connectedAtStart) _maybeRefreshNodesAfterNodeFailure(failure);
}

// Stops the runtime and turns the proxy off without changing the connection flags, which now
// belong to whoever superseded the attempt. Callers await it before they return, so the next
// attempt cannot start its runtime in the middle of this cleanup.
QCoro::Task<void> DesktopShell::_cleanupAbandonedConnectionAttempt() {
  QPointer<DesktopShell> self(this);
  auto systemSettings = _config.systemSettings;
  const int port = _state._settings.mixedPort;
  _stopConnectionEventCapture();
  try {
    co_await _stopRuntimePreservingUsage();
  } catch (...) {
  }
  if (systemSettings) co_await systemSettings->setSystemProxy(false, port);
}

// Only finishes the earlier cleanup and does not connect afterwards; that takes another toggle.
// Success clears the incomplete flag inside _applySystemProxy, and a failure leaves it set for the
// next try.
QCoro::Task<void> DesktopShell::_retryProxyCleanup(std::shared_ptr<ConnectionAttempt> attempt) {
  QPointer<DesktopShell> self(this);
  attempt->number = ++_state._connectionAttemptGeneration;
  _update([](DesktopShellState& s) { s._connecting = true; });
  const bool proxyOff = co_await _applySystemProxy(false);
  if (!self) co_return;
  _update([](DesktopShellState& s) { s._connecting = false; });
  if (proxyOff) _addLog("Connection", "System proxy is restored");
}

// Returns the node completed from the manifest, or throws if it cannot be used or the situation
// changed during the measurement.
QCoro::Task<NodeInfo> DesktopShell::_validateNodeBeforeConnection(NodeInfo node,
                                                                  SharedClientManifest manifest) {
  QPointer<DesktopShell> self(this);
  const std::int64_t authGeneration = _state._authGeneration;
  const auto manifestNode = _manifestNodeForNode(node, *manifest);
  if (!manifestNode || !_manifestNodeHasRequiredRuntimeFields(*manifestNode)) {
    throw RuntimeStateError("Node failed, unable to connect");
  }
  NodeInfo completed = node;
  // The manifest wins where it has a value; an empty server or a port below 1 keeps what the node
  // already had.
  if (!manifestNode->server.empty()) completed.server = manifestNode->server;
  if (manifestNode->port >= 1) completed.port = manifestNode->port;
  // Only a node whose last test failed is measured again.
  if (!completed.available || completed.latencyMs != -1) co_return completed;

  const auto latency = co_await _measureNodeLatencyBeforeConnection(completed);
  if (!self || _state._authGeneration != authGeneration) {
    throw RuntimeStateError("Node connection was superseded");
  }
  // The node may have been edited in the list while it was measured. The comparison uses the node
  // as passed in, not the completed copy, whose address may come from the manifest.
  for (const auto& listed : _state._nodes) {
    if (listed.id == node.id && (listed.server != node.server || listed.port != node.port)) {
      throw RuntimeStateError("Node connection was superseded");
    }
  }
  if (!latency || *latency <= 0) throw RuntimeStateError("Node failed, unable to connect");
  completed.latencyMs = *latency;
  co_return completed;
}

}  // namespace halvyn
