// Own nodes: import, refresh and removal for the nodes page, the visible list's own entries and
// the loss of the right to use them.
#include <algorithm>

#include "services/http/http_client.h"
#include "services/own_nodes/own_node_merge.h"
#include "shell/desktop_shell.h"
#include "shell/node_list_rules.h"
#include "shell/selected_node_key.h"

namespace halvyn {

namespace {

// Thirty seconds, given in milliseconds.
constexpr Millis kOwnNodeDownloadLimit{30'000};

// Stands in for an action whose shell no longer exists. It completes at once with a default value,
// so an import or refresh reports 0 nodes.
template <typename T>
QCoro::Task<T> ownNodesShellGone() {
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return T{};
  }
}

}  // namespace

bool DesktopShell::_canUseOwnNodes() const {
  const auto& user = _state._authState.user;
  return canUseOwnNodes(user ? &*user : nullptr);
}

// One importer is made on first use and kept for later imports and refreshes.
std::shared_ptr<OwnNodeImporter> DesktopShell::_ownNodeImporterInUse() {
  if (!_state._ownNodeImporter) {
    OwnNodeImporterOptions options;
    options.timers = _config.timers;
    options.downloadLimit = kOwnNodeDownloadLimit;
    options.makeClient = _config.makeSubscriptionClient;
    _state._ownNodeImporter = std::make_shared<OwnNodeImporter>(std::move(options));
  }
  return _state._ownNodeImporter;
}

// Starts an import or removal and cancels the one before it, so only the latest may finish. If B
// begins while A runs, A's token is cancelled and B's takes the field. When A ends, its token no
// longer matches and the busy flag stays with B.
std::shared_ptr<OwnNodeImportCancellation> DesktopShell::_beginOwnNodeOperation() {
  if (auto previous = std::move(_state._ownNodeImportCancellation)) previous->cancel();
  auto token = std::make_shared<OwnNodeImportCancellation>();
  _state._ownNodeImportCancellation = token;
  if (mounted()) _update([](DesktopShellState& s) { s._ownNodeImportBusy = true; });
  return token;
}

void DesktopShell::_endOwnNodeOperation(const std::shared_ptr<OwnNodeImportCancellation>& token) {
  // A newer operation that took over keeps the field and the busy flag.
  if (_state._ownNodeImportCancellation != token) return;
  _state._ownNodeImportCancellation.reset();
  if (mounted()) _update([](DesktopShellState& s) { s._ownNodeImportBusy = false; });
}

// Builds the check that is run after every wait of an operation and is also handed to the store.
// It throws when the shell is gone, the sign-in or user has changed, or the operation was
// cancelled.
RequireCurrent DesktopShell::_ownNodeOwnerCheck(std::string owner,
                                                std::shared_ptr<OwnNodeImportCancellation> token) {
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  return [self, owner = std::move(owner), token = std::move(token), generation] {
    const bool current = self && self->mounted() && self->_state._authGeneration == generation &&
                         self->_manifestCacheUserId() == owner;
    // Cancelling the token as well tells the importer, which was given the same token, that its
    // work is no longer wanted.
    if (!current) token->cancel();
    if (token->isCancelled()) throw OwnNodeImportCancelledException();
  };
}

// Acts only if a connection is up and the selected node is an own one. In other cases the change
// does not affect the running proxy.
QCoro::Task<void> DesktopShell::_stopBeforeOwnNodeChange(std::string reason) {
  if (!_state._connected) co_return;
  const std::optional<NodeInfo> selected = _selectedNode();
  if (!selected || !selected->isImported) co_return;
  const bool stopped = co_await _stopRuntimeForSubscriptionBlock(std::move(reason));
  // The own nodes must not change under a proxy that may still run through one of them.
  if (!stopped) throw std::runtime_error("The running proxy could not be stopped");
}

// Replaces the user's own nodes: stop the proxy if needed, import, store, then show. State and
// list change only after the store has accepted the result, so a failed or cancelled import leaves
// the previous nodes in place, though the proxy may already have been stopped.
QCoro::Task<int> DesktopShell::_importOwnNodes(OwnNodeImportRequest request) {
  if (!_canUseOwnNodes()) {
    throw OwnNodeImportException("Your current plan does not allow importing nodes");
  }
  const std::string owner = _manifestCacheUserId();
  if (owner.empty()) throw OwnNodeImportException("Please sign in first");
  QPointer<DesktopShell> self(this);
  const auto token = _beginOwnNodeOperation();
  const RequireCurrent requireCurrent = _ownNodeOwnerCheck(owner, token);
  std::exception_ptr failure;
  int count = 0;
  try {
    auto stopping = _stopBeforeOwnNodeChange("Proxy stopped before imported node update");
    co_await std::move(stopping);
    // Must come before any member is used again. If the shell was destroyed during the wait, this
    // throws and the rest is skipped.
    requireCurrent();
    std::shared_ptr<OwnNodeImporter> importer = _ownNodeImporterInUse();
    auto importing = importer->importRequest(std::move(request), *token);
    OwnNodeImportState result = co_await std::move(importing);
    requireCurrent();
    if (std::shared_ptr<SerializedOwnNodeStore> store = _ownNodeStoreInUse()) {
      // The check goes along with the save, so the store can refuse a write whose turn comes after
      // the user has changed.
      auto saving = store->save(owner, result, requireCurrent);
      co_await std::move(saving);
    }
    requireCurrent();
    // Taken before result is moved into the shared state on the next line.
    count = static_cast<int>(result.nodes.size());
    auto shared = std::make_shared<const OwnNodeImportState>(std::move(result));
    _update([&](DesktopShellState& s) {
      s._ownNodeImportStateOwnerId = owner;
      s._ownNodeImportState = shared;
    });
    _replaceVisibleOwnNodes(*shared);
    _addLogText("Info", "Imported {count} own proxy nodes", {{"count", std::to_string(count)}});
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, otherwise the busy flag would remain set.
  if (self) _endOwnNodeOperation(token);
  if (failure) std::rethrow_exception(failure);
  co_return count;
}

// Repeats the import from the source and name kept with the current own nodes. Returns 0 without
// doing anything if the right is missing or the present nodes cannot be refreshed.
QCoro::Task<int> DesktopShell::_refreshOwnNodes() {
  if (!_canUseOwnNodes() || !_state._ownNodeImportState ||
      !_state._ownNodeImportState->canRefresh()) {
    co_return 0;
  }
  OwnNodeImportRequest request;
  request.sourceType = OwnNodeImportSourceType::subscription;
  request.source = _state._ownNodeImportState->source;
  request.name = _state._ownNodeImportState->name;
  auto importing = _importOwnNodes(std::move(request));
  co_return co_await std::move(importing);
}

// Follows the same order as an import: stop, clear the store, then the state and the list. A
// failure in the store leaves the nodes visible.
QCoro::Task<void> DesktopShell::_clearOwnNodes() {
  const std::string owner = _manifestCacheUserId();
  if (!_canUseOwnNodes() || owner.empty()) co_return;
  QPointer<DesktopShell> self(this);
  const auto token = _beginOwnNodeOperation();
  const RequireCurrent requireCurrent = _ownNodeOwnerCheck(owner, token);
  std::exception_ptr failure;
  try {
    auto stopping = _stopBeforeOwnNodeChange("Proxy stopped before imported nodes were removed");
    co_await std::move(stopping);
    requireCurrent();
    if (std::shared_ptr<SerializedOwnNodeStore> store = _ownNodeStoreInUse()) {
      auto clearing = store->clear(owner, requireCurrent);
      co_await std::move(clearing);
    }
    requireCurrent();
    // The owner id is left as it is, so _loadOwnNodeStateForCurrentUser takes the empty state as
    // loaded and does not read the store again.
    _update([](DesktopShellState& s) { s._ownNodeImportState = nullptr; });
    _replaceVisibleOwnNodes(OwnNodeImportState{});
    _addLog("Info", "Imported proxy nodes removed");
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) _endOwnNodeOperation(token);
  if (failure) std::rethrow_exception(failure);
}

// Clears the busy flag itself, because the cancelled operation will find that the field no longer
// holds its token and will leave the flag alone.
void DesktopShell::_cancelOwnNodeImport() {
  if (auto token = std::move(_state._ownNodeImportCancellation)) token->cancel();
  _state._ownNodeImportCancellation.reset();
  if (mounted() && _state._ownNodeImportBusy) {
    _update([](DesktopShellState& s) { s._ownNodeImportBusy = false; });
  }
}

// Rebuilds the visible list from the nodes that are not imported, followed by the given own nodes.
// Without the right to use them none are added, so the call then only removes.
void DesktopShell::_replaceVisibleOwnNodes(const OwnNodeImportState& ownNodes) {
  if (!mounted()) return;
  std::vector<NodeInfo> nodes;
  nodes.reserve(_state._nodes.size() + ownNodes.nodes.size());
  std::copy_if(_state._nodes.begin(), _state._nodes.end(), std::back_inserter(nodes),
               [](const NodeInfo& node) { return !node.isImported; });
  if (_canUseOwnNodes()) {
    std::vector<NodeInfo> own = ownNodeInfos(ownNodes);
    std::move(own.begin(), own.end(), std::back_inserter(nodes));
  }
  // The selected node may have been one of those removed, so the choice is resolved against the
  // new list.
  std::optional<std::string> selection = _resolveSelectedNodeId(nodes, _state._selectedNodeId);
  _update([&](DesktopShellState& s) {
    s._nodes = std::move(nodes);
    s._selectedNodeId = selection;
    s._manifest.reset();
  });
  // With nothing left to select, the stored choice is removed too, so a later start does not go
  // back to it.
  if (!selection && _config.preferences) {
    _run(_config.preferences->remove(kSelectedNodeKey), "selected node removal");
  }
}

// Acts only on the change from allowed to not allowed. A user who had no right before, or who
// keeps it, causes nothing.
QCoro::Task<void> DesktopShell::_handleOwnNodeEntitlementTransition(
    std::optional<UserInfo> previous, UserInfo next, std::optional<MutationLease> mutationLease) {
  if (!canUseOwnNodes(previous ? &*previous : nullptr) || canUseOwnNodes(&next)) co_return;
  // Read before the list is replaced, since the selected node can no longer be found there once
  // the own nodes are gone.
  const std::optional<NodeInfo> selected = _selectedNode();
  const bool selectedOwn = selected && selected->isImported;
  // The stored own nodes stay: a plan that allows them again brings them back.
  _replaceVisibleOwnNodes(OwnNodeImportState{});
  // A proxy on another node may go on. During a connection attempt the stop is made whichever node
  // is selected.
  if (!selectedOwn && !_state._connecting) co_return;
  auto stopping = _stopRuntimeForSubscriptionBlock(
      "Proxy stopped because the current plan does not allow imported nodes", false,
      std::move(mutationLease));
  co_await std::move(stopping);
}

// The actions can outlive the shell, so each one tests the QPointer first and otherwise completes
// with nothing done.
void DesktopShell::_ownNodeActions(ShellActions& a) {
  QPointer<DesktopShell> self(this);
  a.importOwnNodes = [self](OwnNodeImportRequest request) {
    return self ? self->_importOwnNodes(std::move(request)) : ownNodesShellGone<int>();
  };
  a.cancelOwnNodeImport = [self] {
    if (self) self->_cancelOwnNodeImport();
  };
  a.refreshOwnNodes = [self] { return self ? self->_refreshOwnNodes() : ownNodesShellGone<int>(); };
  a.clearOwnNodes = [self] { return self ? self->_clearOwnNodes() : ownNodesShellGone<void>(); };
}

}  // namespace halvyn
