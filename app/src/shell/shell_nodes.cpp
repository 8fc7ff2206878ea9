// The node list: loading it from the backend, the guest grant or the offline cache, the manifest
// with the user's own nodes, and the own-node state both depend on.
#include <QLoggingCategory>
#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/async/off_thread.h"
#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "services/api/api_error.h"
#include "services/http/http_errors.h"
#include "services/own_nodes/own_node_merge.h"
#include "services/own_nodes/own_node_store.h"
#include "shell/desktop_shell.h"
#include "shell/node_list_rules.h"
#include "shell/selected_node_key.h"

namespace halvyn {

namespace {

// Written at the end of _loadNodes when the number of recent entries has changed, in the form
// encodeRecentNodeUsages gives.
constexpr const char* kRecentNodesKey = "halvyn.recent_nodes";

}  // namespace

namespace {

// The node list as loaded, and what the shell takes from it once it is made ready.
struct PreparedNodeList {
  // In
  std::vector<NodeInfo> composed;
  // Inputs are filled on the event loop's thread before the work starts and results are read there
  // after it has ended, so the two threads do not touch the struct at the same moment and no lock
  // is needed.
  std::vector<NodeLatencyCacheEntry> latencies;
  std::vector<RecentNodeUsage> recentUsages;
  // The choice as it stood when the work began. _loadNodes compares it with the current choice
  // afterwards to see whether the user picked another node meanwhile.
  std::optional<std::string> chosen;
  QDateTime now;
  bool blocked = false;
  bool keepCache = false;
  // Out
  std::vector<NodeInfo> forCache;  // the list as loaded, when it is to be cached
  NodeList nodes;                  // with its id index built
  // Used only to decide whether the shell still waits for a first choice, while selection is what
  // becomes the selected node.
  std::optional<std::string> stored;
  std::optional<std::string> selection;
  bool awaitingWithoutChoice = false;  // no measured node, and some available
  std::vector<RecentNodeUsage> recents;
};

// Pure: runs off the event loop's thread.
void prepareNodeList(PreparedNodeList& list) {
  // The copy has to be taken before the next line moves composed away. It therefore holds the list
  // without the cached latencies applied.
  if (list.keepCache) list.forCache = list.composed;
  list.nodes = applyCachedNodeLatencies(std::move(list.composed), list.latencies, list.now);
  list.latencies = {};
  list.stored = _resolveStoredNodeId(list.nodes, list.chosen);
  list.selection = _resolveSelectedNodeId(list.nodes, list.chosen);
  // True only when no available node has a measurement yet although at least one is available. An
  // empty list, or one where every node is unavailable, gives false.
  list.awaitingWithoutChoice = !fastestMeasuredAvailableNode(list.nodes) &&
                               std::any_of(list.nodes.begin(), list.nodes.end(),
                                           [](const NodeInfo& n) { return n.available; });
  // The views point into the ids held by list.nodes, so the set is valid only until that list is
  // replaced. The recent entries must be filtered before the blocked case below assigns a new
  // list.
  std::unordered_set<std::string_view> listed;
  listed.reserve(list.nodes.size());
  for (const auto& node : list.nodes) listed.insert(node.id);
  std::vector<RecentNodeUsage> recents;
  // Usages of nodes that are no longer listed are dropped. With nodes a and b listed and usages of
  // b and c, only b is passed on to be normalized.
  for (const auto& usage : list.recentUsages) {
    if (listed.count(usage.nodeId) != 0) recents.push_back(usage);
  }
  list.recents = normalizeRecentNodeUsages(recents);
  if (list.blocked) list.nodes = _privateNodesForBlockedSubscription(list.nodes, list.now);
  // Last on purpose: the step before may have replaced the whole list, and the index has to
  // describe the final one.
  list.nodes.buildIndex();
}

}  // namespace

// With countUnverified, a restored session whose access has not been confirmed counts as blocked.
// _loadNodes passes true when it builds a list and false when it decides what to keep after a
// failure.
bool DesktopShell::_nodeAccessBlocked(bool countUnverified) const {
  if (countUnverified && _state._restoredAccessUnverified) return true;
  return _subscriptionAccess().isBlocked();
}

// The backend calls of the node area, through the session's authorised-call road.
QCoro::Task<std::vector<NodeInfo>> DesktopShell::_fetchNodesAuthorised() {
  // The pointer is copied into the lambda, so the client stays alive for the whole call even if
  // the shell lets go of it.
  auto api = _config.api;
  if (!api) throw std::runtime_error("API client is closed");
  auto fetching = _withFreshAuth<std::vector<NodeInfo>>(
      [api](std::string token) { return api->fetchNodes(std::move(token)); });
  co_return co_await std::move(fetching);
}

// A restored session's node list is asked for beside the account: the answer about the account
// decides what is shown, and the list is ready when it comes. Only the list of the same token is
// taken; a failed early fetch (an expired token among others) is made again through the usual
// authorised road.
void DesktopShell::_fetchNodesEarly(const std::string& accessToken) {
  auto api = _config.api;
  // Nothing is stored in this case, so _takeNodesOrFetch simply takes the usual road.
  if (!api || accessToken.empty()) return;
  Shared<std::vector<NodeInfo>> list;
  // The result handle is kept together with the token it was asked with, and a newer early fetch
  // replaces an older one. The coroutine below fills the same handle.
  _state._earlyNodeList.emplace(accessToken, list);
  // The lambda captures nothing and gets everything as parameters. Parameters are copied into the
  // coroutine's frame, whereas captures would die with the temporary lambda while the fetch is
  // still suspended.
  _run(
      [](std::shared_ptr<HALVYNApiClient> api, std::string token,
         Shared<std::vector<NodeInfo>> list) -> QCoro::Task<void> {
        try {
          auto fetching = api->fetchNodes(std::move(token));
          list.setValue(co_await std::move(fetching));
        } catch (...) {
          // The error is passed to whoever takes the list, so a failed early fetch does not
          // surface as a failure of this background task.
          list.setError(std::current_exception());
        }
      }(api, accessToken, list),
      "node list");
}

// Gives the early list if it was asked for with the current token and succeeded, and otherwise
// fetches anew. An early list can be used once at most.
QCoro::Task<std::vector<NodeInfo>> DesktopShell::_takeNodesOrFetch() {
  QPointer<DesktopShell> self(this);
  std::optional<Shared<std::vector<NodeInfo>>> early;
  if (_state._earlyNodeList && _state._earlyNodeList->first == _state._authState.accessToken) {
    early = _state._earlyNodeList->second;
  }
  // Cleared before the wait and also when the token did not match, so a later load cannot pick up
  // an outdated list.
  _state._earlyNodeList.reset();
  if (early) {
    std::optional<std::vector<NodeInfo>> list;
    try {
      list = co_await early->take();
    } catch (...) {
    }
    if (list) co_return std::vector<NodeInfo>(std::move(*list));
    // The fallback is a member call, so it must not be reached once the shell has been destroyed
    // during the wait.
    if (!self) throw std::runtime_error("API client is closed");
  }
  auto fetching = _fetchNodesAuthorised();
  co_return co_await std::move(fetching);
}

// The lease is handed on to _withFreshAuth, and this function does not look at it.
QCoro::Task<ClientManifest> DesktopShell::_fetchManifestAuthorised(
    std::optional<ProtocolSceneMutationLease> mutationLease) {
  auto api = _config.api;
  if (!api) throw std::runtime_error("API client is closed");
  auto fetching = _withFreshAuth<ClientManifest>(
      [api](std::string token) { return api->fetchManifest(std::move(token)); },
      std::move(mutationLease));
  co_return co_await std::move(fetching);
}

// Made on first use and then shared by reading and writing. Callers check _config.secrets first,
// since the secret store is what backs the cache when no separate node cache is configured.
ClientManifestCacheStore& DesktopShell::_manifestCacheStore() {
  if (!_state._clientManifestCacheStore) {
    SecretStore* store = _config.nodeCache ? _config.nodeCache.get() : _config.secrets.get();
    // A copy left in the secret store by an earlier version goes with the next save.
    SecretStore* earlier = _config.nodeCache ? _config.secrets.get() : nullptr;
    _state._clientManifestCacheStore = std::make_shared<SecureClientManifestCacheStore>(
        store, _config.timers, earlier, _config.bulkWork);
  }
  return *_state._clientManifestCacheStore;
}

NodeLatencyCacheStorage& DesktopShell::_latencyCacheStorage() {
  if (!_state._nodeLatencyCacheStorage) {
    _state._nodeLatencyCacheStorage =
        std::make_shared<NodeLatencyCacheStorage>(_config.preferences.get(), _config.bulkWork);
  }
  return *_state._nodeLatencyCacheStorage;
}

// Returns null when there is no secret store, and callers then work with the state in memory
// alone.
std::shared_ptr<SerializedOwnNodeStore> DesktopShell::_ownNodeStoreInUse() {
  if (!_state._ownNodeStore && _config.secrets) {
    // The serializing store gets only a plain pointer to this one, so the state has to hold both
    // for as long as the outer one is in use.
    _state._secureOwnNodeStore = std::make_shared<SecureOwnNodeStore>(_config.secrets.get());
    _state._ownNodeStore =
        std::make_shared<SerializedOwnNodeStore>(_state._secureOwnNodeStore.get());
  }
  return _state._ownNodeStore;
}

// The trimmed account id under which both the manifest cache and the own nodes are kept. Empty
// without a user, which callers take as a sign to store and load nothing.
std::string DesktopShell::_manifestCacheUserId() const {
  const auto& user = _state._authState.user;
  return user ? trimText(user->id) : std::string();
}

QCoro::Task<std::optional<ClientManifestCacheEntry>> DesktopShell::_loadUsableManifestCache() {
  const std::string userId = _manifestCacheUserId();
  if (userId.empty() || !_config.secrets) co_return std::nullopt;
  auto* store = &_manifestCacheStore();
  // Read before the wait so that nothing after it goes through this: the shell may be gone when
  // the load resumes.
  const TimerService* clock = _config.timers;
  std::optional<ClientManifestCacheEntry> entry = co_await store->load(userId);
  // An entry without manifest nodes is refused even if it carries a node list, so the list and the
  // connection configuration are available offline under the same condition.
  if (!entry || entry->userId.empty() || entry->manifest.nodes.empty()) co_return std::nullopt;
  // The moment of expiry itself no longer counts. An entry that expires at 12:00:00 is taken at
  // 11:59:59 and refused at 12:00:00.
  if (!(clock->nowUtc() < entry->manifestOfflineExpiresAt)) co_return std::nullopt;
  co_return entry;
}

// Returns the own nodes of the signed-in user, reading the store once per owner and answering from
// memory after that. A failed read is logged and treated as having no own nodes, so it does not
// stop the node list from loading.
QCoro::Task<OwnNodeImportState> DesktopShell::_loadOwnNodeStateForCurrentUser() {
  QPointer<DesktopShell> self(this);
  const std::string owner = _manifestCacheUserId();
  const UserInfo* user = _state._authState.user ? &*_state._authState.user : nullptr;
  const auto current = [this] {
    return _state._ownNodeImportState ? *_state._ownNodeImportState : OwnNodeImportState{};
  };
  if (!owner.empty() && canUseOwnNodes(user)) {
    // The owner id marks the state as loaded even when the state is null, so a user without own
    // nodes does not cause a read each time.
    if (_state._ownNodeImportStateOwnerId == owner) co_return current();
    std::optional<OwnNodeImportState> loaded;
    auto store = _ownNodeStoreInUse();
    if (store) {
      try {
        loaded = co_await store->load(owner);
      } catch (...) {
        if (self)
          _addLog("Warning",
                  "Load imported nodes failed: " + formatRuntimeError(std::current_exception()));
      }
    }
    // Without the shell there is no state to fill, and current() reads through this, so the loaded
    // value is returned directly.
    if (!self) co_return loaded.value_or(OwnNodeImportState{});
    // The account can change while the store is read. The result is put into the state only if it
    // still belongs to the user of this moment.
    if (mounted() && _manifestCacheUserId() == owner) {
      _update([&](DesktopShellState& s) {
        s._ownNodeImportStateOwnerId = owner;
        s._ownNodeImportState = loaded && !loaded->isEmpty()
                                    ? std::make_shared<const OwnNodeImportState>(*loaded)
                                    : nullptr;
      });
    }
    co_return current();
  }
  // Without a usable account or the right to own nodes, the state of another owner is dropped.
  // State of the same owner stays in memory.
  if (_state._ownNodeImportStateOwnerId != owner && mounted()) {
    _update([&](DesktopShellState& s) {
      s._ownNodeImportStateOwnerId = owner;
      s._ownNodeImportState = nullptr;
    });
  }
  co_return current();
}

// Fills the visible list in one of three ways: from the guest grant, as an empty list without a
// token, or from the backend with the offline cache behind it. After each wait it checks that the
// shell exists and, before changing state, that the sign-in is still the one it began with. A load
// overtaken by a new sign-in ends silently, even with throwOnError.
QCoro::Task<void> DesktopShell::_loadNodes(NodeLoadOptions options) {
  QPointer<DesktopShell> self(this);
  ++_state._nodeLoadsStarted;

  if (!_state._authState.signedIn && _state._guestAuthorization) {
    if (mounted()) {
      const GuestAuthorization& grant = *_state._guestAuthorization;
      // The grant's nodes are combined with the list on screen so that latencies already measured
      // survive the reload.
      auto nodes = preserveGuestNodeLatencies(grant.nodes(), _state._nodes);
      auto selected = _resolveSelectedNodeId(nodes, _state._selectedNodeId);
      _update([&](DesktopShellState& s) {
        s._nodes = std::move(nodes);
        s._selectedNodeId = std::move(selected);
        // The grant brings its own manifest, so none is fetched for a guest.
        s._manifest = grant.sharedManifest();
        s._nodesLoading = false;
      });
    }
    co_return;
  }

  const std::optional<std::string> token = _state._authState.accessToken;
  if (!token || token->empty()) {
    if (mounted()) {
      _update([](DesktopShellState& s) {
        s._nodes.clear();
        s._nodesLoading = false;
      });
    }
    co_return;
  }

  // Remembered before the first wait. A sign-in or sign-out during the load makes the number
  // differ, and the outcome is then discarded.
  const std::int64_t generation = _state._authGeneration;
  std::exception_ptr failure;
  try {
    std::vector<NodeInfo> list;
    bool fromCache = false;
    std::exception_ptr fetchFailure;
    try {
      list = co_await _takeNodesOrFetch();
    } catch (...) {
      // Kept in a variable because C++ does not allow co_await inside a catch handler, and the
      // cache has to be awaited next.
      fetchFailure = std::current_exception();
    }
    if (!self) co_return;
    if (fetchFailure) {
      // Only a failure that means the backend cannot be reached may be covered by the cache. Any
      // other one, such as a refusal, goes to the error handling at the end.
      if (!_isOfflineControlFailure(fetchFailure)) std::rethrow_exception(fetchFailure);
      std::optional<ClientManifestCacheEntry> entry = co_await _loadUsableManifestCache();
      if (!self) co_return;
      if (!entry) std::rethrow_exception(fetchFailure);
      // An entry may hold a manifest but no separate node list, in which case the list is derived
      // from the manifest.
      list = entry->nodes.empty()
                 ? _nodeInfosFromManifest(entry->manifest, _config.timers->nowUtc())
                 : entry->nodes;
      // The list handed to the cache below can include own nodes. They are removed here because
      // the current ones are appended further down, and each would otherwise appear twice.
      std::erase_if(list, [](const NodeInfo& node) { return node.isImported; });
      fromCache = true;
    }

    const OwnNodeImportState ownNodes = co_await _loadOwnNodeStateForCurrentUser();
    if (!self) co_return;
    auto* latencyStorage = &_latencyCacheStorage();
    std::vector<NodeLatencyCacheEntry> latencies =
        co_await latencyStorage->load(_latencyCacheScope());
    // The last check before the user, the choice and the access are read together. From here to
    // the next wait they cannot change underneath.
    if (!self || !_ownsAuthGeneration(generation)) co_return;

    std::vector<NodeInfo> composed;
    // When access is blocked, the own nodes are not appended in this branch.
    if (_nodeAccessBlocked(true)) {
      composed = _privateNodesForBlockedSubscription(list, _config.timers->nowUtc());
    } else {
      composed = std::move(list);
      const UserInfo* user = _state._authState.user ? &*_state._authState.user : nullptr;
      if (canUseOwnNodes(user)) {
        for (auto& node : ownNodeInfos(ownNodes)) composed.push_back(std::move(node));
      }
    }

    // The list is made ready off the event loop's thread, which only takes the outcome: for tens
    // of thousands of nodes the copy for the cache, the cached latencies, the choice and the
    // recent nodes would each hold the window up.
    const std::string userId = _manifestCacheUserId();
    // Shared with the worker, so the data outlives this coroutine if it is destroyed while the
    // work still runs.
    auto prepared = std::make_shared<PreparedNodeList>();
    prepared->composed = std::move(composed);
    prepared->latencies = std::move(latencies);
    prepared->recentUsages = _state._recentNodeUsages;
    prepared->chosen = _state._selectedNodeId;
    prepared->now = _config.timers->nowUtc();
    prepared->blocked = _nodeAccessBlocked(true);
    // A list that came from the cache is not written back to it. Caching also needs a user id to
    // file the entry under and a secret store.
    prepared->keepCache = !fromCache && !userId.empty() && _config.secrets;
    auto preparing = runOffThread(_config.bulkWork, [prepared] { prepareNodeList(*prepared); });
    co_await std::move(preparing);
    if (!self || !_ownsAuthGeneration(generation)) co_return;

    NodeList nodes = std::move(prepared->nodes);
    // What changed while the list was made ready is judged again on the list as it is now: a
    // choice the user made, access that became blocked.
    if (_state._selectedNodeId != prepared->chosen) {
      prepared->stored = _resolveStoredNodeId(nodes, _state._selectedNodeId);
      prepared->selection = _resolveSelectedNodeId(nodes, _state._selectedNodeId);
    }
    if (!prepared->blocked && _nodeAccessBlocked(true)) {
      nodes = _privateNodesForBlockedSubscription(nodes, _config.timers->nowUtc());
    }
    const auto selection = prepared->selection;
    // The shell waits for a first choice only if no earlier choice could be resolved and no
    // available node has been measured.
    const bool awaiting = !prepared->stored && prepared->awaitingWithoutChoice;
    std::vector<RecentNodeUsage> recents = std::move(prepared->recents);
    const bool recentsChanged = recents.size() != _state._recentNodeUsages.size();

    _update([&](DesktopShellState& s) {
      s._nodes = std::move(nodes);
      s._selectedNodeId = selection;
      s._awaitingInitialNodeChoice = awaiting;
      s._recentNodeUsages = recents;
      // The manifest held so far belongs to the previous list, so it is dropped together with it
      // in the same update.
      s._manifest.reset();
      s._nodesLoading = false;
    });
    if (fromCache) {
      _addLog("Warning",
              "Control plane unavailable; using cached nodes within the 24-hour offline grace "
              "period");
    }
    // Both follow the update because they should work with the new list and selection.
    if (options.scheduleAutoConnect) _maybeScheduleAutoConnect();
    _maybeScheduleInitialNodeLatencyRefresh();

    // The list is on screen before the cache is written: the write reads and seals the whole
    // cache file, which the user need not wait for.
    if (prepared->keepCache) {
      auto* cache = &_manifestCacheStore();
      std::exception_ptr saveFailure;
      try {
        co_await cache->saveNodes(userId, std::move(prepared->forCache));
      } catch (...) {
        saveFailure = std::current_exception();
      }
      // Each write to disk can outlast the shell or the session, so both are checked again before
      // the log or the preferences are touched.
      if (!self) co_return;
      if (saveFailure) {
        _addLog("Warning", "Save node list cache failed: " + formatRuntimeError(saveFailure));
      }
      if (!_ownsAuthGeneration(generation)) co_return;
    }

    if (selection || recentsChanged) {
      // Held locally, as are the selection and the recent entries. The two writes below follow
      // each other without reading the shell again.
      auto preferences = _config.preferences;
      co_await preferences->open();
      if (!self || !_ownsAuthGeneration(generation)) co_return;
      if (selection) co_await preferences->set(kSelectedNodeKey, *selection);
      if (recentsChanged)
        co_await preferences->set(kRecentNodesKey, encodeRecentNodeUsages(recents));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled outside the try block so that a failure from any step above ends in the same place. If
  // the shell is gone, nobody is left to tell and the failure is dropped.
  if (!failure || !self) co_return;
  if (!_ownsAuthGeneration(generation)) co_return;
  // The list and selection on screen stay as they were and only the loading flag is cleared.
  if (options.preserveExistingOnError) {
    _update([](DesktopShellState& s) { s._nodesLoading = false; });
  } else {
    // Otherwise the list is emptied, except that a blocked subscription keeps its private nodes.
    // The selection is cleared in memory only, and the stored preference is left for the next
    // successful load.
    const bool blocked = _nodeAccessBlocked(false);
    auto kept = blocked
                    ? _privateNodesForBlockedSubscription(_state._nodes, _config.timers->nowUtc())
                    : std::vector<NodeInfo>{};
    _update([&](DesktopShellState& s) {
      s._nodes = std::move(kept);
      s._selectedNodeId.reset();
      s._awaitingInitialNodeChoice = false;
      s._nodesLoading = false;
    });
  }
  _addLog("Error", "Load nodes failed: " + formatRuntimeError(failure));
  if (options.throwOnError) std::rethrow_exception(failure);
}

// Refreshes the account first and the nodes after it, because _loadNodes judges access by the
// account it finds. The loading flag doubles as a guard: a second call while a load runs returns
// at once.
QCoro::Task<void> DesktopShell::_refreshNodes() {
  if (!mounted() || _state._nodesLoading) co_return;
  QPointer<DesktopShell> self(this);
  if (_state._authState.signedIn || !_state._guestAuthorization) {
    _update([](DesktopShellState& s) { s._nodesLoading = true; });
    std::exception_ptr failure;
    try {
      co_await _refreshCurrentUser();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    // Without a fresh account the nodes are not asked for. The old list stays, and the failure is
    // shown here and not passed to the caller.
    if (failure) {
      if (!mounted()) co_return;
      _showStateToast("Subscription sync failed", "error");
      _addLog("Error", "Subscription sync failed: " + formatRuntimeError(failure));
      _update([](DesktopShellState& s) { s._nodesLoading = false; });
      co_return;
    }
    co_await _loadNodes();
    co_return;
  }
  _update([](DesktopShellState& s) { s._nodesLoading = true; });
  std::exception_ptr failure;
  try {
    co_await _refreshGuestAuthorization(_state._authGeneration);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // The guest refresh may already have cleared the flag, so it is changed only if still set.
  // Unlike the account road above, a guest failure is passed on to the caller.
  if (mounted() && _state._nodesLoading) {
    _update([](DesktopShellState& s) { s._nodesLoading = false; });
  }
  if (failure) std::rethrow_exception(failure);
}

// Produces the manifest a connection uses: the guest's own, or the fetched or cached one with the
// user's own nodes merged in. If the shell disappears on the way after a successful fetch, the
// caller still gets that manifest, but without own nodes.
QCoro::Task<SharedClientManifest> DesktopShell::_fetchManifestWithOwnNodes(
    std::optional<ProtocolSceneMutationLease> mutationLease, bool awaitCacheWrite) {
  QPointer<DesktopShell> self(this);
  if (!_state._authState.signedIn && _state._guestAuthorization) {
    co_return _state._guestAuthorization->sharedManifest();
  }
  // Pool and user id are read before the first wait because later returns need the pool even when
  // the shell no longer exists.
  QThreadPool* const pool = _config.bulkWork;
  const std::string userId = _manifestCacheUserId();
  ClientManifest manifest;
  bool fromCache = false;
  std::exception_ptr fetchFailure;
  try {
    manifest = co_await _fetchManifestAuthorised(std::move(mutationLease));
  } catch (...) {
    fetchFailure = std::current_exception();
  }
  if (!self) {
    if (fetchFailure) std::rethrow_exception(fetchFailure);
    co_return shareReleasedOffThread(pool, std::move(manifest));
  }
  if (!fetchFailure && !userId.empty() && _config.secrets) {
    (void)_manifestCacheStore();  // made on first use
    // The cache's copy of a manifest of tens of thousands of nodes is made off the event loop's
    // thread.
    auto source = std::make_shared<ClientManifest>(std::move(manifest));
    auto copying = runOffThread(pool, [source] { return ClientManifest(*source); });
    ClientManifest forCache = co_await std::move(copying);
    // Moved back only after the copy has finished, since the worker reads the source until then.
    manifest = std::move(*source);
    if (!self) co_return shareReleasedOffThread(pool, std::move(manifest));
    // Written while the caller goes on (a connection does not wait for the cache file) unless it
    // asks to wait; the store keeps its writes in the order they were asked for.
    auto keeping =
        _keepManifestInCache(_state._clientManifestCacheStore, userId, std::move(forCache));
    if (awaitCacheWrite) {
      co_await std::move(keeping);
      if (!self) co_return shareReleasedOffThread(pool, std::move(manifest));
    } else {
      _run(std::move(keeping), "node configuration cache");
    }
  }
  if (fetchFailure) {
    // The same rule as for the node list: only an unreachable backend lets the cache step in.
    if (!_isOfflineControlFailure(fetchFailure)) std::rethrow_exception(fetchFailure);
    std::optional<ClientManifestCacheEntry> entry = co_await _loadUsableManifestCache();
    if (!entry) std::rethrow_exception(fetchFailure);
    manifest = std::move(entry->manifest);
    fromCache = true;
    if (!self) co_return shareReleasedOffThread(pool, std::move(manifest));
  }
  auto ownNodes =
      std::make_shared<const OwnNodeImportState>(co_await _loadOwnNodeStateForCurrentUser());
  if (!self) co_return shareReleasedOffThread(pool, std::move(manifest));
  if (fromCache) {
    _addLog("Warning",
            "Control plane unavailable; using cached node configuration within the 24-hour "
            "offline grace period");
  }
  // The own nodes join the list off the event loop's thread, which then only holds the result.
  auto user = std::make_shared<const std::optional<UserInfo>>(_state._authState.user);
  auto merging = std::make_shared<ClientManifest>(std::move(manifest));
  auto sharing = runOffThread(pool, [pool, merging, ownNodes, user] {
    const UserInfo* owner = *user ? &**user : nullptr;
    return shareReleasedOffThread(pool,
                                  mergeOwnNodesIntoManifest(std::move(*merging), *ownNodes, owner));
  });
  co_return co_await std::move(sharing);
}

// The task holds the store, so a save under way outlives the shell's state.
QCoro::Task<void> DesktopShell::_keepManifestInCache(
    std::shared_ptr<ClientManifestCacheStore> cache, std::string userId, ClientManifest manifest) {
  QPointer<DesktopShell> self(this);
  std::exception_ptr saveFailure;
  try {
    co_await cache->saveManifest(std::move(userId), std::move(manifest));
  } catch (...) {
    saveFailure = std::current_exception();
  }
  if (self && saveFailure) {
    _addLog("Warning", "Save node configuration cache failed: " + formatRuntimeError(saveFailure));
  }
}

}  // namespace halvyn
