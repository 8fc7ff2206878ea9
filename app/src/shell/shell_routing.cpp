// Routing of a signed-in account: the cached rules at once, then the backend's, synchronised
// every 300 s and before a rule or tunnel connection; accepted snapshots are cached and, on a
// running proxy, applied by a hot reload.
#include "l10n/runtime_error_text.h"
#include "models/runtime_errors.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Keeps the rules of an account or a guest in three snapshots: the one in use, the last one taken
// from the backend and the last one applied. Activation empties them, loads the cache, fetches the
// whole set and then starts the timer; later runs ask for the revision first and fetch the rules
// on a difference. The routing generation rises with each activation and, together with the
// account key, decides after a wait whether the result still counts. An accepted snapshot goes to
// the running proxy first, then to the cache and last into the state.
constexpr Millis kRoutingSyncInterval{300'000};

// The client is taken by value, so the coroutine frame keeps it alive until the reply, even when
// the lambda that made the call is gone. fetchRules does the same.
QCoro::Task<RoutingRevisionInfo> fetchRevision(std::shared_ptr<HALVYNApiClient> api,
                                               std::string accessToken, std::int64_t known) {
  co_return co_await api->fetchRoutingRulesRevision(std::move(accessToken), known);
}

QCoro::Task<AccountRoutingSnapshot> fetchRules(std::shared_ptr<HALVYNApiClient> api,
                                               std::string accessToken) {
  co_return co_await api->fetchRoutingRules(std::move(accessToken));
}

// Picks out the failure after which the shell has to count itself disconnected; other apply
// failures leave the connection state as it is.
bool isRoutingRuntimeUnhealthy(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RoutingRuntimeUnhealthyException&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// The cache is created on first use and kept in the state, so the active entry it holds is shared
// by all callers. It gets a raw pointer to the preferences, which must outlive it.
RoutingRulesCache& DesktopShell::_routingRulesCache() {
  if (!_state._routingCache) {
    _state._routingCache = std::make_unique<RoutingRulesCache>(_config.preferences.get());
  }
  return *_state._routingCache;
}

// An empty key stands for "no account". The e-mail is normalised so that spellings which normalise
// alike count as the same account.
std::string DesktopShell::_routingAccountKey() const {
  const auto& auth = _state._authState;
  if (!auth.signedIn || !auth.user) return "";
  return RoutingRulesCache::normalizeEmail(auth.user->email);
}

// The sign-in is tested along with the key, because a signed-out state has an empty key and would
// match an empty one passed in.
bool DesktopShell::_isCurrentRoutingAccount(const std::string& key) const {
  return _state._authState.signedIn && _state._authState.user && _routingAccountKey() == key;
}

// Both tests are needed: the generation catches a new activation of the same account, the key an
// account change that has not started its activation yet.
bool DesktopShell::_ownsRouting(const std::string& key, std::int64_t generation) const {
  return generation == _state._routingGeneration && _isCurrentRoutingAccount(key);
}

void DesktopShell::_setRoutingStatus(const std::string& status) {
  if (!mounted()) return;
  _update([&status](DesktopShellState& s) { s._routingSyncStatus = status; });
}

QCoro::Task<void> DesktopShell::_activateRouting(std::string email) {
  const Shared<void> activation = _startRoutingActivation(std::move(email), std::nullopt);
  co_await activation;
}

Shared<void> DesktopShell::_startRoutingActivation(std::string email,
                                                   std::optional<MutationLease> mutationLease) {
  const std::string key = RoutingRulesCache::normalizeEmail(email);
  // Raised before anything else, so an activation still waiting under generation 4 finds 5 when it
  // resumes and stops without touching the new account's rules.
  const std::int64_t generation = ++_state._routingGeneration;
  _state._routingActivationLease = std::move(mutationLease);
  Shared<void> activation;
  _state._routingActivation = activation;
  _state._routingActivationAccount = key;
  // The state fields must be set before this call, since the driver runs at once up to its first
  // suspension and compares itself with them.
  _run(_driveRoutingActivation(activation, std::move(email), key, generation),
       "routing activation");
  return activation;
}

// Settles the activation in each case; one that was outdated and stopped early counts as done, not
// failed. The finished object stays in the state, so later waiters for the same account pass
// straight through without a new activation.
QCoro::Task<void> DesktopShell::_driveRoutingActivation(Shared<void> activation, std::string email,
                                                        std::string key, std::int64_t generation) {
  QPointer<DesktopShell> self(this);
  std::exception_ptr failure;
  try {
    co_await _activateRoutingProper(std::move(email), key, generation);
  } catch (...) {
    failure = std::current_exception();
  }
  // A newer activation has its own lease, which an older driver must not drop.
  if (self && _state._routingActivation && _state._routingActivation->sameAs(activation)) {
    _state._routingActivationLease.reset();
  }
  if (failure) {
    activation.setError(failure);
  } else {
    activation.setValue();
  }
}

QCoro::Task<void> DesktopShell::_activateRoutingProper(std::string email, std::string key,
                                                       std::int64_t generation) {
  QPointer<DesktopShell> self(this);
  // The previous timer goes first, so that it cannot start a synchronisation while the snapshots
  // are being replaced.
  _state._routingSyncTimer.reset();
  RoutingRulesCache& cache = _routingRulesCache();
  cache.clearActive();
  if (mounted()) {
    _update([](DesktopShellState& s) {
      // Emptied before the cache is read, so the rules of the previous account are not in use
      // during the load.
      s._routingSnapshot = AccountRoutingSnapshot();
      s._serverRoutingSnapshot = AccountRoutingSnapshot();
      s._appliedRoutingSnapshot = AccountRoutingSnapshot();
      s._routingSyncStatus = "syncing";
    });
  }
  auto loading = cache.load(std::move(email));
  const std::optional<AccountRoutingSnapshot> cached = co_await std::move(loading);
  if (!self || !mounted() || !_ownsRouting(key, generation)) co_return;
  if (cached) {
    // The cached rules are in force until the backend answers, but they are no answer of this
    // session's: the backend's revision may be behind them (its rules were reset, or the account
    // was made again under the same e-mail), and the activation's first fetch must still be taken
    // then, or the rules would stay "syncing" for good.
    _update([&cached](DesktopShellState& s) {
      // With cached revision 9 and a backend at 2, the fetched 2 is compared with the blank server
      // snapshot and not with 9.
      s._routingSnapshot = *cached;
      s._appliedRoutingSnapshot = *cached;
      s._routingSyncStatus = "stale-cache";
    });
  }
  const Shared<void> sync = _syncRoutingWith(true, true, _state._routingActivationLease);
  co_await sync;
  if (!self || !_ownsRouting(key, generation)) co_return;
  // Started after the first synchronisation has ended, failed or not, so an offline start is
  // retried at the next tick. An outdated activation returns above and starts no timer.
  _state._routingSyncTimer = _config.timers->start(
      kRoutingSyncInterval,
      [self] {
        if (self) self->_run(self->_syncRouting(std::nullopt), "routing sync");
      },
      true);
}

// Makes sure that the current account's rules have been activated before the caller goes on.
// Without an account it returns at once; with no activation, or one for another account, it starts
// one; otherwise it waits for the existing one, which may already be finished.
QCoro::Task<void> DesktopShell::_awaitRoutingActivation(std::optional<MutationLease> lease) {
  const std::string key = _routingAccountKey();
  if (key.empty()) co_return;
  if (!_state._routingActivation || _state._routingActivationAccount != key) {
    const std::string email = _state._authState.user->email;
    const Shared<void> activation = _startRoutingActivation(email, lease);
    co_await activation;
    co_return;
  }
  // The activation in flight takes the lease, and so does a synchronisation waiting on it.
  if (!_state._routingActivationLease) _state._routingActivationLease = lease;
  if (_state._routingSyncInFlight && !_state._routingSyncLease) _state._routingSyncLease = lease;
  const Shared<void> activation = *_state._routingActivation;
  co_await activation;
}

// The ordinary synchronisation: it applies changes to a running proxy and asks for the revision
// before it fetches the rules.
QCoro::Task<void> DesktopShell::_syncRouting(std::optional<MutationLease> mutationLease) {
  const Shared<void> sync = _syncRoutingWith(true, false, std::move(mutationLease));
  co_await sync;
}

// One run per account at a time. A caller that finds a run for its account joins it, and that run
// keeps the flags it was started with.
Shared<void> DesktopShell::_syncRoutingWith(bool applyRuntime, bool forceFull,
                                            std::optional<MutationLease> mutationLease) {
  const std::string key = _routingAccountKey();
  if (_state._routingSyncInFlight && _state._routingSyncAccount == key) {
    if (!_state._routingSyncLease) _state._routingSyncLease = mutationLease;
    // The joined run may itself be waiting for a token refresh, so the caller's lease is passed on
    // to that as well, unless it already has one.
    if (_state._authRefreshInFlight && !_state._authRefreshMutationLease) {
      _state._authRefreshMutationLease = mutationLease;
    }
    return *_state._routingSyncInFlight;
  }
  // Signed out, the caller gets an already settled result and can await it like any other.
  if (!_state._authState.signedIn || !_state._authState.user) {
    Shared<void> done;
    done.setValue();
    return done;
  }
  _state._routingSyncLease = std::move(mutationLease);
  Shared<void> sync;
  // A run for another account replaces the earlier flight here. The earlier driver then fails the
  // identity test when it ends and leaves these fields alone.
  _state._routingSyncInFlight = sync;
  _state._routingSyncAccount = key;
  _run(_driveRoutingSync(sync, key, _state._routingGeneration, applyRuntime, forceFull),
       "routing sync");
  return sync;
}

QCoro::Task<void> DesktopShell::_driveRoutingSync(Shared<void> sync, std::string key,
                                                  std::int64_t generation, bool applyRuntime,
                                                  bool forceFull) {
  QPointer<DesktopShell> self(this);
  // Failures of the fetch become a status and a log line in there, so the flight settles without
  // an error and waiters read the outcome from the state.
  co_await _syncRoutingOnce(key, generation, applyRuntime, forceFull);
  if (self && _state._routingSyncInFlight && _state._routingSyncInFlight->sameAs(sync)) {
    _state._routingSyncInFlight.reset();
    _state._routingSyncAccount.reset();
    _state._routingSyncLease.reset();
  }
  sync.setValue();
}

QCoro::Task<void> DesktopShell::_syncRoutingOnce(std::string key, std::int64_t generation,
                                                 bool applyRuntime, bool forceFull) {
  QPointer<DesktopShell> self(this);
  auto api = _config.api;
  const auto owns = [&] { return self && _ownsRouting(key, generation); };
  // A provider and not a value: it reads the lease when asked, so one added by a caller that
  // joined during the run is seen too.
  const MutationLeaseProvider lease = [self]() -> std::optional<MutationLease> {
    return self ? self->_state._routingSyncLease : std::nullopt;
  };
  _setRoutingStatus("syncing");
  try {
    if (!api) throw std::runtime_error("API client is closed");
    bool fetchWhole = forceFull;
    if (!forceFull) {
      const std::int64_t known = _state._routingSnapshot.revision;
      std::function<QCoro::Task<RoutingRevisionInfo>(std::string)> probe =
          [api, known](std::string token) { return fetchRevision(api, std::move(token), known); };
      auto probing = _withFreshAuth<RoutingRevisionInfo>(std::move(probe), std::nullopt, lease);
      const RoutingRevisionInfo info = co_await std::move(probing);
      if (!owns()) co_return;
      // If the rules in use have revision 7, an unchanged reply naming 7 ends the work here. A
      // reply naming 5 leads to a fetch even when its changed flag is not set. The state is read
      // again because it may have moved during the request.
      fetchWhole = info.changed || info.revision != _state._routingSnapshot.revision;
      // The backend confirms the rules in force (cached ones, when the activation's fetch
      // failed): changes made from now on name their revision.
      if (!fetchWhole &&
          _state._serverRoutingSnapshot.revision < _state._routingSnapshot.revision) {
        _state._serverRoutingSnapshot = _state._routingSnapshot;
      }
    }
    if (fetchWhole) {
      std::function<QCoro::Task<AccountRoutingSnapshot>(std::string)> fetch =
          [api](std::string token) { return fetchRules(api, std::move(token)); };
      auto fetching = _withFreshAuth<AccountRoutingSnapshot>(std::move(fetch), std::nullopt, lease);
      AccountRoutingSnapshot snapshot = co_await std::move(fetching);
      if (!owns()) co_return;
      const bool taken =
          co_await _replaceRoutingSnapshot(std::move(snapshot), key, generation, applyRuntime);
      // A refused snapshot either is outdated or has already set its own status. Going on would
      // overwrite "saved-local-apply-failed" with "synced".
      if (!taken) co_return;
    }
    if (owns()) _setRoutingStatus("synced");
  } catch (...) {
    if (!self || !mounted() || !owns()) co_return;
    // "stale-cache" means that cached rules are active for the account, "offline-cache" that there
    // are none.
    const bool cached = _state._routingCache && _state._routingCache->active();
    _setRoutingStatus(cached ? "stale-cache" : "offline-cache");
    _addLog("Warning",
            "Routing rules sync failed: " + formatRuntimeError(std::current_exception()));
  }
}

// Returns true once the snapshot is applied where needed, cached and stored in the state. On
// false, the caller must not report the rules as synchronised.
QCoro::Task<bool> DesktopShell::_replaceRoutingSnapshot(AccountRoutingSnapshot snapshot,
                                                        std::string key, std::int64_t generation,
                                                        bool applyRuntime) {
  QPointer<DesktopShell> self(this);
  const auto owns = [self, key, generation] { return self && self->_ownsRouting(key, generation); };
  if (!owns()) co_return false;
  // With the server snapshot at 7, revision 6 is refused, while 7 and 8 are taken. An equal one
  // passes so that a forced fetch can put the same rules in place again.
  if (snapshot.revision < _state._serverRoutingSnapshot.revision) co_return false;
  // Set before the apply, so the backend's revision stays known even if the local apply fails and
  // the rules in use go back.
  _state._serverRoutingSnapshot = snapshot;
  const AccountRoutingSnapshot restorePoint = _state._appliedRoutingSnapshot;
  // The ownership test above guarantees a user here. The address is copied because a sign-out
  // during the waits below may clear it.
  const std::string email = _state._authState.user->email;
  RoutingRulesCache* cache = &_routingRulesCache();

  // In global mode, or with no connection, the rules are just cached and stored, and the runtime
  // is left alone.
  if (applyRuntime && _state._connected && _state._mode != ProxyMode::global) {
    std::exception_ptr failure;
    try {
      co_await _applyRoutingToRuntime(snapshot, owns, false);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (!owns()) co_return false;
      // The runtime was left stopped: the shell counts itself disconnected.
      if (isRoutingRuntimeUnhealthy(failure)) co_await _handleRoutingRuntimeUnhealthy(failure);
      if (!self) co_return false;
      try {
        // The cache goes back to the rules that were last applied, in step with the state set
        // below. If that write fails, the state is still put back.
        co_await cache->save(email, restorePoint, owns);
      } catch (...) {
      }
      if (!self || !mounted() || !owns()) co_return false;
      _update([&restorePoint](DesktopShellState& s) {
        s._routingSnapshot = restorePoint;
        s._routingSyncStatus = "saved-local-apply-failed";
      });
      _addLog("Error", "Routing rules saved but local apply failed: " + failureText(failure));
      co_return false;
    }
  }
  if (owns()) co_await cache->save(email, snapshot, owns);
  if (!self || !mounted() || !owns()) co_return false;
  _update([&snapshot](DesktopShellState& s) {
    s._routingSnapshot = snapshot;
    s._appliedRoutingSnapshot = snapshot;
    s._routingSyncStatus = "synced";
  });
  co_return true;
}

QCoro::Task<void> DesktopShell::_applyRoutingToRuntime(AccountRoutingSnapshot snapshot,
                                                       std::function<bool()> isCurrent,
                                                       bool mutationGateAlreadyHeld,
                                                       RuntimeSettingsOverride override) {
  QPointer<DesktopShell> self(this);
  // A caller that has already invalidated the monitoring passes its number in. Otherwise it is
  // taken here, before the wait for the gate, and later handed to the seeding.
  const std::int64_t monitoring =
      override.monitoring ? *override.monitoring : _invalidateAutomaticProtocolMonitoring();
  // Noted before the wait for the gate: if the generation changes while this call is queued, the
  // apply does nothing when its turn comes.
  const std::int64_t runtimeGeneration = _state._runtimeGeneration;
  // A caller that holds the gate goes straight in, as asking for it again would mean waiting for
  // itself.
  if (mutationGateAlreadyHeld) {
    co_await _applyRoutingInGate(std::move(snapshot), std::move(isCurrent), monitoring,
                                 runtimeGeneration, true, std::nullopt, override);
    co_return;
  }
  auto run = _state._mutationGate.runExclusive(
      [self, snapshot, isCurrent, monitoring, runtimeGeneration,
       override](ProtocolSceneMutationLease lease) -> QCoro::Task<void> {
        // The gate expects a task even when the shell is gone, so it gets one that finishes at
        // once.
        if (!self) return []() -> QCoro::Task<void> { co_return; }();
        return self->_applyRoutingInGate(snapshot, isCurrent, monitoring, runtimeGeneration, false,
                                         std::move(lease), override);
      });
  co_await std::move(run);
}

QCoro::Task<void> DesktopShell::_applyRoutingInGate(AccountRoutingSnapshot snapshot,
                                                    std::function<bool()> isCurrent,
                                                    std::int64_t monitoring,
                                                    std::int64_t runtimeGeneration, bool gateHeld,
                                                    std::optional<MutationLease> lease,
                                                    RuntimeSettingsOverride override) {
  QPointer<DesktopShell> self(this);
  const auto current = [&] {
    return self && _state._runtimeGeneration == runtimeGeneration && (!isCurrent || isCurrent());
  };
  // Under its own gate the apply needs a connection that is up and not stopping. A caller that
  // already holds the gate answers for that itself, for instance in the middle of a change.
  if (!current() || !(gateHeld || (_state._connected && !_state._stopping))) co_return;
  const std::optional<NodeInfo> node = _selectedNode();
  // Without a node nothing can be rendered for the core: saying nothing would let the caller
  // report a change that never reached it.
  if (!node) throw RuntimeChangeNotApplied("No available nodes");
  // The node was copied before this wait, so a selection changed meanwhile does not mix two nodes
  // in one request.
  const SharedClientManifest manifest = co_await _fetchManifestWithOwnNodes(lease);
  if (!current()) co_return;
  // The fetched manifest is stored even if the apply fails later; _runtimeManifest changes only
  // after the runtime has taken the configuration.
  _update([&manifest](DesktopShellState& s) { s._manifest = manifest; });

  const std::string refusal = "The current node does not support the selected scene protocol";
  const auto manifestNode = _manifestNodeForNode(*node, *manifest);
  // A node that the manifest does not list can still run with the automatic scene. A scene chosen
  // by the user cannot be checked against such a node and is refused.
  ProtocolScene scene = ProtocolScene::automatic;
  if (manifestNode) {
    scene = _effectiveProtocolSceneForNode(*manifestNode, _state._protocolScene, refusal);
  } else if (_state._protocolScene != ProtocolScene::automatic) {
    throw RuntimeStateError(refusal);
  }
  // Values in the override win over the state, so a caller can apply a mode or LAN sharing choice
  // that the state does not hold yet.
  const ProxyMode mode = override.mode.value_or(_state._mode);
  RuntimeStartRequest request;
  request.isAdministrator = _state._isAdministrator;
  request.lanSharing = override.lanSharing.value_or(_state._settings.lanSharing);
  request.manifest = manifest;
  request.mixedPort = _state._settings.mixedPort;
  request.mode = mode;
  request.node = *node;
  // The application rules are joined for the runtime alone; the snapshot that is cached and stored
  // stays as the account has it.
  request.routingSnapshot = snapshot.withApplicationRules(_state._applicationRoutingRules);
  request.scene = scene;
  // Tunnel mode turns the tunnel on even when the setting is off.
  request.tunEnabled = _state._settings.tunEnabled || mode == ProxyMode::tunnel;
  auto runtime = _config.runtimeController;
  co_await runtime->applyRouting(std::move(request));
  // A stop or a sign-out while the configuration was rendered: the runtime it was for is gone.
  if (!current()) co_return;
  _state._runtimeManifest = manifest;
  // Without a manifest node the last argument is false.
  _seedAutomaticProtocolMonitoring(
      node->name, scene, monitoring,
      manifestNode && _supportsAutomaticProtocolMonitoring(*manifestNode));
}

QCoro::Task<void> DesktopShell::_handleRoutingRuntimeUnhealthy(std::exception_ptr failure) {
  QPointer<DesktopShell> self(this);
  auto systemSettings = _config.systemSettings;
  // The system proxy is switched off first: with the runtime stopped, programs would go on sending
  // traffic to a local port that no longer serves them.
  if (systemSettings) co_await systemSettings->setSystemProxy(false, _state._settings.mixedPort);
  if (!self) co_return;
  _stopConnectionTimer();
  _stopTrafficPolling();
  _resetTrafficStats();
  if (!mounted()) co_return;
  _update([](DesktopShellState& s) {
    s._connected = false;
    s._connecting = false;
  });
  _syncTrayState();
  _addLog("Error", "Routing runtime stopped: " + failureText(failure));
}

// Guest rules come from local storage, with no backend request and no timer. Raising the routing
// generation also outdates an account activation or synchronisation still under way.
QCoro::Task<void> DesktopShell::_activateGuestRouting(std::int64_t authGeneration) {
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = ++_state._routingGeneration;
  _state._routingSyncTimer.reset();
  if (_state._routingCache) _state._routingCache->clearActive();
  if (mounted()) {
    _update([](DesktopShellState& s) {
      s._routingSnapshot = AccountRoutingSnapshot();
      s._serverRoutingSnapshot = AccountRoutingSnapshot();
      s._appliedRoutingSnapshot = AccountRoutingSnapshot();
      s._routingSyncStatus = "syncing";
    });
  }
  if (!_state._guestRoutingRulesStore) {
    _state._guestRoutingRulesStore =
        std::make_unique<GuestRoutingRulesStore>(_config.preferences.get(), _config.timers);
  }
  auto loading = _state._guestRoutingRulesStore->load();
  const AccountRoutingSnapshot snapshot = co_await std::move(loading);
  // The load may outlast the guest session. A new sign-in state, a newer activation or a withdrawn
  // guest authorisation each make the loaded rules void.
  if (!self || !mounted() || _state._authGeneration != authGeneration ||
      _state._routingGeneration != generation || _state._authState.signedIn ||
      !_state._guestAuthorization) {
    co_return;
  }
  _update([&snapshot](DesktopShellState& s) {
    s._routingSnapshot = snapshot;
    s._appliedRoutingSnapshot = snapshot;
    // No backend has confirmed these rules, so the server snapshot stays blank.
    s._serverRoutingSnapshot = AccountRoutingSnapshot();
    s._routingSyncStatus = "local";
  });
}

}  // namespace halvyn
