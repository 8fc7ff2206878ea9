#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/async/task_tracker.h"
#include "base/store/preferences_store.h"
#include "pages/nodes/node_list_rules.h"
#include "shell/screen_props.h"
#include "shell/shell_ports.h"

namespace halvyn {

// The nodes page's own view state while it is shown: search, filter, order, current page and
// the latency requests it started. It reads the shell's values from the props and never changes
// them; its changes are announced with changed().
class NodesPageState final : public QObject {
  Q_OBJECT

 public:
  // `preferences` keeps the chosen order; `ui` shows the outcome toasts. Both outlive the state.
  NodesPageState(PreferencesStore* preferences, ShellUi* ui, QObject* parent = nullptr);
  ~NodesPageState() override;

  // The shell's new values (the update step). A new private node sends the list to page 1.
  void setProps(NodesPageProps props);
  const NodesPageProps& props() const { return _props; }

  const std::string& searchText() const { return _searchText; }
  const std::string& filter() const { return _filter; }
  NodeSort sort() const { return _sort; }
  // The order in force: latency for a guest, else the chosen one.
  NodeSort effectiveSort() const;
  int page() const { return _page; }
  const std::set<std::string>& pendingNodeIds() const { return _pendingNodeIds; }
  bool retestAllPending() const { return _retestAllPending; }
  // One of this page's latency requests is running.
  bool latencyRequestPending() const { return _retestAllPending || !_pendingNodeIds.empty(); }
  // A latency test runs: one of ours, or the shell's.
  bool testBusy() const { return latencyRequestPending() || !_props.testingNodeIds.empty(); }
  // The ids shown as under test: the shell's and ours (the shell's own set while ours is empty).
  NodeIdSet testingIds() const;

  // The list as the page shows it now; the current page is clamped into range on the way.
  const VisibleNodeList& visible();
  const std::vector<NodeInfo>& nodes() const { return _index.nodes(); }
  // Whether the own nodes panel shows.
  bool showsOwnNodes();

  void setSearchText(std::string text);
  void setFilter(std::string filter);
  // Takes the order at once and stores its name; a failed write is ignored.
  void setSort(NodeSort sort);
  // Goes to a page of the list (clamped); asks the view to bring the list top into sight.
  void setNodePage(int page, int pageCount);

  // The two latency actions; each ignored while a test runs.
  void runAllRetest();
  void runNodeRetest(std::string nodeId);

  // Work still running (for tests and tear-down).
  TaskTracker tasks() const { return _tasks; }

 Q_SIGNALS:
  void changed();
  // The current page changed through the pager: the list's top should come into view.
  void listTopRequested();

 private:
  static QCoro::Task<void> _restoreSort(QPointer<NodesPageState> self,
                                        PreferencesStore* preferences);
  static QCoro::Task<void> _storeSort(PreferencesStore* preferences, NodeSort sort);
  static QCoro::Task<void> _retestAll(QPointer<NodesPageState> self,
                                      std::function<QCoro::Task<void>()> retest);
  static QCoro::Task<void> _retestNode(QPointer<NodesPageState> self,
                                       std::function<QCoro::Task<void>(std::string)> retest,
                                       std::string nodeId);
  void _toast(const std::string& message, const std::string& key, const std::string& tone);
  void _invalidate();

  PreferencesStore* _preferences;
  ShellUi* _ui;
  NodesPageProps _props;
  NodeListIndex _index;
  std::string _searchText;
  std::string _filter = kNodeFilterAll;
  NodeSort _sort = NodeSort::latency;
  int _page = 1;
  std::set<std::string> _pendingNodeIds;
  bool _retestAllPending = false;
  std::optional<VisibleNodeList> _visible;
  TaskTracker _tasks;
};

}  // namespace halvyn
