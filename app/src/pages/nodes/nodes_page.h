#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pages/nodes/node_list_keys.h"
#include "pages/nodes/node_list_view.h"
#include "pages/nodes/nodes_page_state.h"
#include "pages/nodes/own_nodes_controls.h"
#include "theme/halvyn_theme.h"

class QAction;
class QBoxLayout;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace halvyn {

class PageChooser;
class ChoiceWidthToolButton;
class SteadyWidthButton;

// The nodes page: search, category filter, order, pages of 8, latency tests, favourites and the
// node choice. The node list is one list view whose rows a delegate paints, so a long node list
// costs no widgets; the current page's rows are the only ones built.
class NodesPage final : public QWidget {
  Q_OBJECT

 public:
  // `preferences` keeps the chosen order and `ui` shows the page's toasts; both outlive the page.
  NodesPage(PreferencesStore* preferences, ShellUi* ui, const HalvynTheme& theme,
            QWidget* parent = nullptr);
  ~NodesPage() override;

  // The shell's values for this build.
  void setProps(NodesPageProps props);
  void setTheme(const HalvynTheme& theme);

  NodesPageState* state() const { return _state; }
  QListView* listView() const { return _list; }
  NodeListModel* model() const { return _model; }
  NodeListKeys* listKeys() const { return _listKeys; }
  // The import action, the "My nodes" card's buttons and their operations.
  OwnNodesControls* ownNodes() const { return _ownNodes; }
  // Where a node's row lies in the list view's viewport (empty when it is not on this page).
  QRect nodeRowRect(const std::string& nodeId) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _buildToolbar();
  void _buildPager();
  void _render();
  void _renderToolbar();
  void _renderBody();
  void _renderPager(const NodePaging& paging);
  void _layoutForWidth();
  QString _idleTestText() const;
  // The widest text of the test button: its idle text or a run's count.
  QString _latencyTestRoom() const;
  void _scrollToListTop();

  NodesPageState* _state;
  HalvynTheme _theme;
  QScrollArea* _scroll = nullptr;
  QWidget* _content = nullptr;
  QVBoxLayout* _column = nullptr;
  QWidget* _banner = nullptr;
  QPointer<QWidget> _accessBanner;
  std::optional<SubscriptionAccessState> _bannerAccess;
  std::string _bannerLanguage;
  // Toolbar.
  QWidget* _toolbar = nullptr;
  // Up to three rows: the search and filter block, the order, the actions.
  std::array<QHBoxLayout*, 3> _toolbarRows{};
  int _toolbarRowCount = 0;
  QWidget* _leftBlock = nullptr;
  QWidget* _sortBlock = nullptr;
  QWidget* _actionsBlock = nullptr;
  QLineEdit* _search = nullptr;
  QAction* _searchSymbol = nullptr;
  QWidget* _filterSegments = nullptr;
  std::map<std::string, QPushButton*> _filterButtons;
  ChoiceWidthToolButton* _filterMenu = nullptr;
  QString _filterIconKey;  // the filter and colours the filter's icons were drawn for
  std::map<NodeSort, QPushButton*> _sortButtons;
  QPushButton* _createPrivate = nullptr;
  SteadyWidthButton* _refresh = nullptr;
  SteadyWidthButton* _latencyTest = nullptr;
  QToolButton* _cancelTest = nullptr;
  // Body.
  QFrame* _emptyCard = nullptr;
  QLabel* _emptyTitle = nullptr;
  QLabel* _emptyText = nullptr;
  QWidget* _listTop = nullptr;
  QListView* _list = nullptr;
  NodeListModel* _model = nullptr;
  NodeRowDelegate* _delegate = nullptr;
  NodeListFit* _listFit = nullptr;
  NodeListKeys* _listKeys = nullptr;
  OwnNodesControls* _ownNodes = nullptr;
  // Pager.
  QFrame* _pager = nullptr;
  QBoxLayout* _pagerLayout = nullptr;
  QLabel* _pageRange = nullptr;
  PageChooser* _pageChooser = nullptr;
  std::map<std::string, QToolButton*> _pageButtons;
  bool _rendering = false;
};

}  // namespace halvyn
