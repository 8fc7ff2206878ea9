/*
 * Holds what the user chose on a node list (search text, filter, order, page) and turns it, with
 * the shell's props, into the list to draw. Setters change a field and call _invalidate(), which
 * drops the cached result and emits changed(); the next visible() call computes it again through
 * _index. Latency tests run as tracked coroutines: a pending mark goes up before the start, blocks
 * further tests while it stands, and comes down when the request ends. Those coroutines may
 * outlive this object, so they check a QPointer after each wait before touching it.
 */
#include "pages/nodes/nodes_page_state.h"

#include <algorithm>

#include "components/texts/node_texts.h"
#include "l10n/translations.h"
#include "shell/node_list_rules.h"

namespace halvyn {

namespace {

std::set<std::string> privateNodeIds(const std::vector<NodeInfo>& nodes) {
  std::set<std::string> ids;
  for (const NodeInfo& node : nodes) {
    if (node.isPrivateNode()) ids.insert(node.id);
  }
  return ids;
}

}  // namespace

NodesPageState::NodesPageState(PreferencesStore* preferences, ShellUi* ui, QObject* parent)
    : QObject(parent), _preferences(preferences), _ui(ui) {
  if (_preferences) _tasks.start(_restoreSort(QPointer(this), _preferences), "nodes-restore-sort");
}

NodesPageState::~NodesPageState() = default;

void NodesPageState::setProps(NodesPageProps props) {
  // The checks against _index need the old list, and props.nodes is moved away at the end, so all
  // of this comes before _props is replaced.
  const bool sameNodes = props.nodes == _index.nodes();
  if (!sameNodes && props.nodes.sameStorageAs(_index.nodes())) {
    // A latency run's results, written into the list in place: names, regions and kinds stay.
    _index.takeRevision(props.nodes);
  } else if (!sameNodes) {
    // A private node that was not there before sorts to the top of page 1.
    const std::set<std::string> before = privateNodeIds(_index.nodes());
    // Only an added id counts: going from {a, b} to {a, c} resets the page, going from {a, b} to
    // {a} does not.
    for (const std::string& id : privateNodeIds(props.nodes)) {
      if (!before.contains(id)) {
        _page = 1;
        break;
      }
    }
    _index = NodeListIndex(props.nodes);
  }
  _props = std::move(props);
  // Needed even when the nodes are equal, since other props, such as the guest order or the ids
  // under test, may have changed.
  _invalidate();
}

NodeSort NodesPageState::effectiveSort() const {
  // _sort is left alone, so the chosen order applies again once the guest restriction is lifted.
  return _props.guestLatencySortOnly ? NodeSort::latency : _sort;
}

NodeIdSet NodesPageState::testingIds() const {
  NodeIdSet ids = _props.testingNodeIds;
  for (const std::string& id : _pendingNodeIds) ids.insert(id);
  return ids;
}

// Computes on the first call after an invalidation and serves the cache until the next one. The
// reference is good only until then, so callers should not keep it across a setter.
const VisibleNodeList& NodesPageState::visible() {
  if (!_visible) {
    _visible = _index.visible(_searchText, _filter, _sort, _props.guestLatencySortOnly, _page);
    // The list may have shrunk under the current page: keep the corrected page.
    _page = _visible->paging.page;
  }
  return *_visible;
}

bool NodesPageState::showsOwnNodes() {
  return _props.ownNodesAllowed && _props.ownNodeImport && !_props.ownNodeImport->isEmpty() &&
         !visible().ownNodes.empty();
}

void NodesPageState::setSearchText(std::string text) {
  if (text == _searchText) return;
  _searchText = std::move(text);
  _page = 1;
  _invalidate();
}

void NodesPageState::setFilter(std::string filter) {
  _filter = std::move(filter);
  _page = 1;
  _invalidate();
}

void NodesPageState::setSort(NodeSort sort) {
  // Leaving here also keeps the stored preference untouched.
  if (_props.guestLatencySortOnly) return;
  _sort = sort;
  _page = 1;
  _invalidate();
  if (_preferences) _tasks.start(_storeSort(_preferences, sort), "nodes-store-sort");
}

void NodesPageState::setNodePage(int page, int pageCount) {
  // An empty list may give pageCount 0; the inner max keeps the upper bound at 1, because
  // std::clamp is undefined when it lies below the lower one.
  page = std::clamp(page, 1, std::max(1, pageCount));
  if (page == _page) return;
  _page = page;
  _invalidate();
  Q_EMIT listTopRequested();
}

void NodesPageState::runAllRetest() {
  if (testBusy()) return;
  bool anyAvailable = std::any_of(_props.nodes.begin(), _props.nodes.end(),
                                  [](const NodeInfo& node) { return node.available; });
  // With blocked access the shell answers the request with its access message.
  if (!anyAvailable && !_props.subscriptionAccess.isBlocked()) return;
  if (!_props.onRetestAll) return;
  // Set before the signal and the start, so that a listener asking for another test already finds
  // testBusy() true.
  _retestAllPending = true;
  // The visible list does not depend on pending requests, so its cache is kept and only the signal
  // goes out.
  Q_EMIT changed();
  _tasks.start(_retestAll(QPointer(this), _props.onRetestAll), "nodes-retest-all");
}

void NodesPageState::runNodeRetest(std::string nodeId) {
  if (testBusy() || !_props.onRetestNode) return;
  _pendingNodeIds.insert(nodeId);
  Q_EMIT changed();
  _tasks.start(_retestNode(QPointer(this), _props.onRetestNode, std::move(nodeId)),
               "nodes-retest-node");
}

// The callback is taken by value: the coroutine keeps its own copy, which stays valid if the props
// are replaced during the run.
QCoro::Task<void> NodesPageState::_retestAll(QPointer<NodesPageState> self,
                                             std::function<QCoro::Task<void>()> retest) {
  std::exception_ptr failure;
  try {
    QCoro::Task<void> testing = retest();
    co_await std::move(testing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  const std::string language = self->_props.language;
  if (failure) {
    self->_toast(_nodeLatencyErrorMessage(language, failure), "Speed test failed", "error");
  } else if (self->_props.testingNodeIds.empty() && !self->_props.subscriptionAccess.isBlocked()) {
    // Another test that took over reports itself; a refusal for blocked access keeps the
    // shell's access message on screen.
    const int failed = self->_props.testFailed;
    self->_toast(latencyTestOutcomeText(language, failed, self->_props.testTotal),
                 "Speed test completed", failed > 0 ? "warning" : "success");
  }
  self->_retestAllPending = false;
  Q_EMIT self->changed();
}

QCoro::Task<void> NodesPageState::_retestNode(QPointer<NodesPageState> self,
                                              std::function<QCoro::Task<void>(std::string)> retest,
                                              std::string nodeId) {
  std::exception_ptr failure;
  try {
    QCoro::Task<void> testing = retest(nodeId);
    co_await std::move(testing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  const std::string language = self->_props.language;
  if (failure) {
    // The node id in the toast key keeps the messages of different nodes apart.
    self->_toast(_nodeLatencyErrorMessage(language, failure), "Speed test failed-" + nodeId,
                 "error");
  } else if (!self->_props.testingNodeIds.contains(nodeId) &&
             !self->_props.subscriptionAccess.isBlocked()) {
    const int failed = self->_props.testFailed;
    self->_toast(latencyTestOutcomeText(language, failed, self->_props.testTotal),
                 "Speed test completed-" + nodeId, failed > 0 ? "warning" : "success");
  }
  self->_pendingNodeIds.erase(nodeId);
  Q_EMIT self->changed();
}

QCoro::Task<void> NodesPageState::_restoreSort(QPointer<NodesPageState> self,
                                               PreferencesStore* preferences) {
  try {
    QCoro::Task<void> opening = preferences->open();
    co_await std::move(opening);
  } catch (...) {
    co_return;  // an unreadable store leaves the order at latency
  }
  if (!self) co_return;
  const std::optional<std::string> stored = preferences->getString(kNodeSortPreference);
  const std::optional<NodeSort> sort = stored ? nodeSortNamed(*stored) : std::nullopt;
  // A missing or unknown stored name, or the order already in force, causes no redraw.
  if (!sort || *sort == self->_sort) co_return;
  self->_sort = *sort;
  self->_invalidate();
}

// Takes no pointer to the state, so the write can finish after the page is gone; only the store
// must still exist.
QCoro::Task<void> NodesPageState::_storeSort(PreferencesStore* preferences, NodeSort sort) {
  try {
    QCoro::Task<void> writing =
        preferences->set(kNodeSortPreference, PreferencesStore::Json(std::string(nameOf(sort))));
    co_await std::move(writing);
  } catch (...) {
    // The chosen order stays for as long as the page is shown.
  }
}

void NodesPageState::_toast(const std::string& message, const std::string& key,
                            const std::string& tone) {
  if (_ui) _ui->showToast(message, key, tone);
}

void NodesPageState::_invalidate() {
  // Cleared before the signal, because listeners may call visible() at once and would otherwise
  // get the old list.
  _visible.reset();
  Q_EMIT changed();
}

}  // namespace halvyn
