#include "pages/nodes/nodes_page.h"

#include <QAbstractItemView>
#include <QAction>
#include <QBoxLayout>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include "components/component_style.h"
#include "components/hover_tip.h"
#include "components/subscription_banners.h"
#include "components/texts/node_texts.h"
#include "components/texts/subscription_texts.h"
#include "l10n/translations.h"
#include "pages/nodes/page_chooser.h"
#include "pages/nodes/pager_strip.h"
#include "pages/nodes/steady_width_button.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

QString tx(const std::string& language, std::string_view key, const TranslationArgs& args = {}) {
  return QString::fromStdString(t(language, key, args));
}

// The filters' symbols, drawn from the app's own icons: an emoji would need a colour font that
// many systems lack, and shows there as an empty box.
QString filterIconName(const std::string& filter) {
  if (filter == "Dedicated") return QStringLiteral("route");
  if (filter == "Game") return QStringLiteral("game");
  if (filter == "Streaming") return QStringLiteral("video");
  return QStringLiteral("sparkle");
}

// A row of controls kept together on one line of the toolbar.
QWidget* toolbarBlock(const char* key, QWidget* parent, int spacing) {
  auto* block = new QWidget(parent);
  block->setObjectName(key);
  auto* row = new QHBoxLayout(block);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return block;
}

QPushButton* segmentButton(const QString& key, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(key);
  button->setCheckable(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::TabFocus);  // as the action buttons
  return button;
}

QWidget* segmentTrack(QWidget* parent) {
  auto* track = new QFrame(parent);
  track->setProperty("variant", "segments");
  auto* row = new QHBoxLayout(track);
  row->setContentsMargins(3, 3, 3, 3);
  row->setSpacing(2);
  return track;
}

// Like the style's tool buttons, the toolbar's and the pager's buttons take the focus from the
// keyboard only: a click leaves no focus look behind.
template <typename Button = QPushButton>
Button* actionButton(const QString& key, QWidget* parent) {
  auto* button = new Button(parent);
  button->setObjectName(key);
  button->setProperty("variant", "action");
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::TabFocus);
  return button;
}

// A pop-up menu holds the pointer while it is open: the desktop's windowing systems never tell
// the button that opened it that the pointer left it for the menu, and it stays taken for under
// the pointer after the menu closed, wherever the pointer is. Its hover look, the accent border
// that the keyboard's focus shows too, would stay on after a choice made with the mouse: once
// the menu is closed, the button loses it unless the pointer is really over it.
void dropHoverWhenMenuCloses(QToolButton* button) {
  QObject::connect(button->menu(), &QMenu::aboutToHide, button, [button] {
    // Once the menu is gone.
    QTimer::singleShot(0, button, [button] {
      if (!button->underMouse() || button->rect().contains(button->mapFromGlobal(QCursor::pos()))) {
        return;
      }
      button->setAttribute(Qt::WA_UnderMouse, false);
      QEvent leave(QEvent::Leave);
      QCoreApplication::sendEvent(button, &leave);
      button->update();
    });
  });
}

QToolButton* iconButton(const QString& key, const QString& glyph, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setText(glyph);
  button->setFixedSize(34, 34);
  button->setProperty("variant", "pageIcon");
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QString css(const QColor& color) { return color.name(QColor::HexArgb); }

// A tooltip wrapped at 320 pixels: rich text, which Qt lays out to the table's width.
QString pageStyle(const HalvynTheme& theme) {
  const HalvynColorScheme& c = theme.colors;
  const bool dark = theme.brightness == Brightness::dark;
  QColor rest = c.surfaceContainerHighest;
  rest.setAlphaF(dark ? 0.72 : 0.92);
  return QStringLiteral(
             "QFrame[variant=\"segments\"] { background: %1; border-radius: 10px; }\n"
             "QFrame[variant=\"segments\"] QPushButton { background: transparent; color: %2; "
             "border: none; border-radius: 7px; padding: 7px 12px; font-size: 13px; "
             "font-weight: 800; }\n"
             "QFrame[variant=\"segments\"] QPushButton:hover, "
             "QFrame[variant=\"segments\"] QPushButton:focus { color: %3; }\n"
             "QFrame[variant=\"segments\"] QPushButton:checked { background: %4; color: %5; }\n"
             // The checked segment's ink does not change with the focus: the focus shows on a
             // rounded border (the padding gives back its width, so the text stays in place).
             "QFrame[variant=\"segments\"] QPushButton:focus { border: 1px solid %5; "
             "padding: 6px 11px; }\n"
             "QPushButton[variant=\"action\"], QToolButton[variant=\"menu\"] { background: %6; "
             "color: %3; border: 1px solid %7; border-radius: 8px; min-height: 32px; "
             "padding: 0px 12px; font-size: 12px; font-weight: 800; }\n"
             "QPushButton[variant=\"action\"]:hover, QToolButton[variant=\"menu\"]:hover { "
             "border-color: %5; }\n"
             "QPushButton[variant=\"action\"]:disabled { color: %8; }\n"
             "QToolButton[variant=\"pageIcon\"] { background: %6; color: %3; border: 1px solid %7; "
             "border-radius: 8px; font-size: 15px; font-weight: 800; }\n"
             "QToolButton[variant=\"pageIcon\"]:disabled { color: %8; }\n"
             // The keyboard's focus shows as the hover does (on the rounded border), and not as
             // the style's square frame inside the button.
             "QPushButton[variant=\"action\"]:focus, QToolButton[variant=\"menu\"]:focus, "
             "QToolButton[variant=\"pageIcon\"]:focus, QComboBox#nodes-page-chooser:focus { "
             "border-color: %5; }\n"
             "QFrame[variant=\"segments\"] QPushButton, QPushButton[variant=\"action\"], "
             "QToolButton[variant=\"menu\"], QToolButton[variant=\"pageIcon\"] { outline: none; }\n"
             "QFrame#nodes-pagination { background: %4; border: 1px solid %7; "
             "border-radius: 10px; }\n"
             "QFrame#nodes-access-banner { background: %9; border: 1px solid #EF4444; "
             "border-radius: 10px; }\n"
             "QLineEdit#nodes-search { padding: 7px 12px; }\n"
             "QListView#nodes-list { background: transparent; border: none; }\n"
             "QScrollArea, QWidget#nodes-content { background: transparent; }\n"
             "QToolButton[variant=\"menu\"]::menu-indicator { image: none; width: 0px; }\n"
             // The filter's options are 48 high.
             "QMenu#nodes-category-filter-menu { min-width: 168px; }\n"
             "QMenu#nodes-category-filter-menu::item { padding: 15px 18px 15px 10px; "
             "font-weight: 700; }\n"
             "QMenu#nodes-category-filter-menu::item:checked { color: %5; }\n"
             "QComboBox#nodes-page-chooser { background: %4; color: %3; border: 1px solid %7; "
             "border-radius: 8px; padding: 4px 10px; combobox-popup: 0; }\n"
             // The style's own arrow button is square and would stick out past the rounded
             // corner; PageChooser draws a chevron in its place. The drop-down's width is the
             // chevron's room, which the text leaves free (on top of the padding).
             "QComboBox#nodes-page-chooser::drop-down { subcontrol-origin: padding; "
             "subcontrol-position: center right; width: 20px; border: none; "
             "background: transparent; }\n"
             "QComboBox#nodes-page-chooser::down-arrow { image: none; }\n"
             "QComboBox#nodes-page-chooser QAbstractItemView { background: %4; color: %3; "
             "border: 1px solid %7; padding: 4px; outline: 0; "
             "selection-background-color: %5; selection-color: white; }\n"
             "QComboBox#nodes-page-chooser QAbstractItemView::item { min-height: 32px; "
             "padding: 0px 10px; border-radius: 6px; }\n"
             "QComboBox#nodes-page-chooser QAbstractItemView::item:hover { background: %1; "
             "color: %3; }\n"
             "QComboBox#nodes-page-chooser QAbstractItemView::item:selected { background: %5; "
             "color: white; }\n")
      .arg(css(c.surfaceContainerHighest), css(c.secondaryText), css(c.onSurface), css(c.surface),
           css(c.primary), css(rest), css(c.outline), css(c.disabledText),
           css(dark ? QColor(0x3DEF4444) : QColor(0x14EF4444)));
}

}  // namespace

NodesPage::NodesPage(PreferencesStore* preferences, ShellUi* ui, const HalvynTheme& theme,
                     QWidget* parent)
    : QWidget(parent), _state(new NodesPageState(preferences, ui, this)), _theme(theme) {
  setObjectName("nodes-page");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _scroll = new QScrollArea(this);
  _scroll->setObjectName("nodes-scroll");
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->viewport()->setAutoFillBackground(false);
  // The page shows no focus of its own, so Tab passes it by to its first control. A click in it
  // (on its background, or on a control that takes the focus from the keyboard only) takes the
  // focus to the page, where it shows nowhere and the keys scroll the page.
  _scroll->setFocusPolicy(Qt::ClickFocus);
  outer->addWidget(_scroll);
  _content = new QWidget();
  _content->setObjectName("nodes-content");
  _scroll->setWidget(_content);
  _column = new QVBoxLayout(_content);
  _column->setContentsMargins(28, 20, 28, 28);
  _column->setSpacing(18);

  // The access banner of the plans' texts, made anew when the access it tells of changes.
  _banner = new QWidget(_content);
  _banner->setObjectName("nodes-access-banner");
  auto* bannerSlot = new QVBoxLayout(_banner);
  bannerSlot->setContentsMargins(0, 0, 0, 0);
  _column->addWidget(_banner);

  _buildToolbar();

  _emptyCard = new QFrame(_content);
  _emptyCard->setObjectName("nodes-empty");
  _emptyCard->setProperty("variant", "card");
  auto* emptyColumn = new QVBoxLayout(_emptyCard);
  emptyColumn->setContentsMargins(20, 20, 20, 20);
  emptyColumn->setSpacing(16);
  _emptyTitle = makePlainLabel(_emptyCard);
  _emptyTitle->setObjectName("nodes-empty-title");
  _emptyTitle->setStyleSheet("font-size: 16px; font-weight: 700; border: none;");
  _emptyText = makePlainLabel(_emptyCard);
  _emptyText->setObjectName("nodes-empty-text");
  _emptyText->setWordWrap(true);
  _emptyText->setProperty("variant", "secondary");
  _emptyText->setStyleSheet("border: none;");
  emptyColumn->addWidget(_emptyTitle);
  emptyColumn->addWidget(_emptyText);
  _column->addWidget(_emptyCard);

  // The empty box just above the first card: paging brings it to the top of the view.
  _listTop = new QWidget(_content);
  _listTop->setObjectName("nodes-list-top");
  _listTop->setFixedHeight(0);
  _column->addWidget(_listTop);
  _column->addSpacing(-18);

  _model = new NodeListModel(this);
  _delegate = new NodeRowDelegate(this);
  _list = new QListView(_content);
  _list->setObjectName("nodes-list");
  _list->setModel(_model);
  _list->setItemDelegate(_delegate);
  _delegate->turnTestRings(_list, _model);
  _list->setSelectionMode(QAbstractItemView::NoSelection);
  _list->setMouseTracking(true);
  _list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setFrameShape(QFrame::NoFrame);
  _list->viewport()->setAttribute(Qt::WA_Hover, true);
  _list->viewport()->setAutoFillBackground(false);
  _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  _column->addWidget(_list);
  _listKeys = new NodeListKeys(_list, _model, _delegate, _scroll);
  _listFit = new NodeListFit(_list, _model, _delegate);
  connect(_delegate, &NodeRowDelegate::selectRequested, this, [this](const QString& id) {
    if (!_state->props().onSelectNode) return;
    for (const NodeInfo& node : _state->nodes()) {
      if (node.id == id.toStdString()) {
        _state->props().onSelectNode(node);
        return;
      }
    }
  });
  connect(_delegate, &NodeRowDelegate::favoriteRequested, this, [this](const QString& id) {
    if (_state->props().onToggleFavorite) {
      _state->tasks().start(_state->props().onToggleFavorite(id.toStdString()),
                            "nodes-toggle-favorite");
    }
  });
  connect(_delegate, &NodeRowDelegate::testRequested, this,
          [this](const QString& id) { _state->runNodeRetest(id.toStdString()); });

  _ownNodes = new OwnNodesControls(_state, ui, this, _actionsBlock, _list->viewport());
  auto* actions = static_cast<QHBoxLayout*>(_actionsBlock->layout());
  actions->insertWidget(actions->indexOf(_createPrivate) + 1, _ownNodes->importAction());
  // Made after the toolbar, the import button would come last along Tab: it goes where it shows.
  QWidget::setTabOrder(_createPrivate, _ownNodes->importAction());

  _buildPager();
  _column->addStretch(1);

  connect(_state, &NodesPageState::changed, this, [this] { _render(); });
  connect(_state, &NodesPageState::listTopRequested, this, [this] {
    // After the next frame, when the new page is laid out.
    QTimer::singleShot(0, this, [this] { _scrollToListTop(); });
  });
  setTheme(theme);
  _render();
}

NodesPage::~NodesPage() = default;

void NodesPage::setProps(NodesPageProps props) { _state->setProps(std::move(props)); }

void NodesPage::setTheme(const HalvynTheme& theme) {
  const bool changed = theme.palette != _theme.palette;
  _theme = theme;
  _delegate->setTheme(theme);
  setThemedStyleSheet(this, theme, pageStyle(theme));
  // The filter's menu and the page picker's list open as windows of their own.
  themePopup(_filterMenu->menu(), theme);
  themePopup(_pageChooser->view(), theme);
  _createPrivate->setIcon(tintedIcon(QStringLiteral("add"), theme.colors.onSurface));
  _refresh->setIcon(tintedIcon(QStringLiteral("refresh"), theme.colors.onSurface));
  _searchSymbol->setIcon(tintedIcon(QStringLiteral("search"), theme.colors.secondaryText));
  if (changed) {
    // The access banner takes its colours when it is made.
    delete _accessBanner;
    _renderToolbar();
    _renderBody();
  }
  _pageChooser->setArrowColor(theme.colors.onSurface);
  _list->viewport()->update();
}

void NodesPage::_buildToolbar() {
  _toolbar = new QWidget(_content);
  _toolbar->setObjectName("nodes-toolbar");
  auto* rows = new QVBoxLayout(_toolbar);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(10);
  for (auto& row : _toolbarRows) {
    row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    rows->addLayout(row);
  }

  _leftBlock = toolbarBlock("nodes-toolbar-search", _toolbar, 10);
  auto* leftRow = static_cast<QHBoxLayout*>(_leftBlock->layout());
  _search = new QLineEdit(_leftBlock);
  _search->setObjectName("nodes-search");
  _search->setFixedWidth(216);
  _search->setClearButtonEnabled(true);
  _searchSymbol = _search->addAction(QIcon(), QLineEdit::LeadingPosition);
  connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (!_rendering) _state->setSearchText(text.toStdString());
  });
  leftRow->addWidget(_search);

  _filterSegments = segmentTrack(_leftBlock);
  for (const char* filter : kNodeFilters) {
    auto* button = segmentButton(QStringLiteral("node-filter-%1").arg(filter), _filterSegments);
    connect(button, &QPushButton::clicked, this,
            [this, value = std::string(filter)] { _state->setFilter(value); });
    _filterSegments->layout()->addWidget(button);
    _filterButtons[filter] = button;
  }
  leftRow->addWidget(_filterSegments);

  _filterMenu = new ChoiceWidthToolButton(_leftBlock);
  _filterMenu->setObjectName("nodes-category-filter");
  _filterMenu->setProperty("variant", "menu");
  _filterMenu->setPopupMode(QToolButton::InstantPopup);
  _filterMenu->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _filterMenu->setIconSize(QSize(16, 16));
  auto* menu = new QMenu(_filterMenu);
  menu->setObjectName("nodes-category-filter-menu");
  _filterMenu->setMenu(menu);
  for (const char* filter : kNodeFilters) {
    QAction* action = menu->addAction(QString::fromUtf8(filter));
    action->setObjectName(QStringLiteral("nodes-category-filter-%1").arg(filter));
    action->setData(QString::fromUtf8(filter));
    action->setCheckable(true);
    connect(action, &QAction::triggered, this,
            [this, value = std::string(filter)] { _state->setFilter(value); });
  }
  dropHoverWhenMenuCloses(_filterMenu);
  leftRow->addWidget(_filterMenu);

  _sortBlock = segmentTrack(_toolbar);
  _sortBlock->setObjectName("nodes-sort");
  for (NodeSort sort : kNodeSorts) {
    auto* button = segmentButton(
        QStringLiteral("node-sort-%1").arg(QString::fromUtf8(nameOf(sort).data())), _sortBlock);
    connect(button, &QPushButton::clicked, this, [this, sort] { _state->setSort(sort); });
    _sortBlock->layout()->addWidget(button);
    _sortButtons[sort] = button;
  }

  _actionsBlock = toolbarBlock("nodes-toolbar-actions", _toolbar, 8);
  auto* rightRow = static_cast<QHBoxLayout*>(_actionsBlock->layout());
  _createPrivate = actionButton("private-node-create-action", _actionsBlock);
  connect(_createPrivate, &QPushButton::clicked, this, [this] {
    if (_state->props().onCreatePrivateNode) _state->props().onCreatePrivateNode();
  });
  setHoverTip(_createPrivate, {.delay = Millis(350), .maxWidth = 320});
  rightRow->addWidget(_createPrivate);
  _refresh = actionButton<SteadyWidthButton>("nodes-refresh", _actionsBlock);
  connect(_refresh, &QPushButton::clicked, this, [this] {
    if (_state->props().onRefresh && !_state->props().refreshing) {
      _state->tasks().start(_state->props().onRefresh(), "nodes-refresh");
    }
  });
  rightRow->addWidget(_refresh);
  _latencyTest = actionButton<SteadyWidthButton>("nodes-latency-test", _actionsBlock);
  connect(_latencyTest, &QPushButton::clicked, this, [this] { _state->runAllRetest(); });
  _cancelTest = iconButton("nodes-cancel-test", QStringLiteral("✕"), _actionsBlock);
  connect(_cancelTest, &QToolButton::clicked, this, [this] {
    if (_state->props().onCancelTest) _state->props().onCancelTest();
  });
  // The run's cancel button stands where Refresh stood, as wide as it (see _renderToolbar).
  rightRow->addWidget(_cancelTest);
  rightRow->addWidget(_latencyTest);
  QWidget::setTabOrder(_cancelTest, _latencyTest);
  _column->addWidget(_toolbar);
}

void NodesPage::_buildPager() {
  auto* pager = new PagerStrip(_content);
  _pager = pager;
  _pager->setObjectName("nodes-pagination");
  _pagerLayout = new QBoxLayout(QBoxLayout::LeftToRight, _pager);
  pager->setRow(_pagerLayout);
  _pagerLayout->setContentsMargins(14, 10, 14, 10);
  _pagerLayout->setSpacing(18);
  _pageRange = makePlainLabel(_pager);
  _pageRange->setObjectName("nodes-page-range");
  _pageRange->setStyleSheet("font-size: 12px; font-weight: 700; border: none;");
  _pagerLayout->addWidget(_pageRange, 1);

  auto* chooser = new QWidget(_pager);
  auto* chooserRow = new QHBoxLayout(chooser);
  chooserRow->setContentsMargins(0, 0, 0, 0);
  chooserRow->setSpacing(8);
  auto* chooseLabel = makePlainLabel(chooser);
  chooseLabel->setObjectName("nodes-page-choose-label");
  chooseLabel->setProperty("variant", "secondary");
  chooseLabel->setStyleSheet("border: none;");
  _pageChooser = new PageChooser(chooser);
  _pageChooser->setObjectName("nodes-page-chooser");
  _pageChooser->setFixedHeight(34);
  _pageChooser->setFocusPolicy(Qt::TabFocus);
  // As wide as its widest choice, and 142 at least (PageChooser::sizeHint): no fixed bounds,
  // which the layout would take in place of the widest choice's width.
  connect(_pageChooser, &QComboBox::activated, this, [this](int index) {
    const NodePaging paging = _state->visible().paging;
    _state->setNodePage(index + 1, paging.pageCount);
  });
  chooserRow->addWidget(chooseLabel);
  chooserRow->addWidget(_pageChooser);
  // Left-aligned at their own widths when the strip stacks its parts.
  _pagerLayout->addWidget(chooser, 0, Qt::AlignLeft);
  _pagerLayout->addStretch(1);

  auto* actions = new QWidget(_pager);
  actions->setObjectName("nodes-page-actions");
  auto* actionRow = new QHBoxLayout(actions);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(5);
  const struct {
    const char* key;
    const char* glyph;
  } buttons[] = {{"nodes-page-first", "«"},
                 {"nodes-page-previous", "‹"},
                 {"nodes-page-next", "›"},
                 {"nodes-page-last", "»"}};
  for (const auto& entry : buttons) {
    QToolButton* button = iconButton(entry.key, QString::fromUtf8(entry.glyph), actions);
    const std::string key = entry.key;
    connect(button, &QToolButton::clicked, this, [this, key] {
      const NodePaging paging = _state->visible().paging;
      int target = paging.page;
      if (key == "nodes-page-first") target = 1;
      if (key == "nodes-page-previous") target = paging.page - 1;
      if (key == "nodes-page-next") target = paging.page + 1;
      if (key == "nodes-page-last") target = paging.pageCount;
      _state->setNodePage(target, paging.pageCount);
    });
    actionRow->addWidget(button);
    _pageButtons[key] = button;
  }
  _pagerLayout->addWidget(actions, 0, Qt::AlignLeft);
  _column->addWidget(_pager);
}

void NodesPage::_render() {
  _rendering = true;
  _renderToolbar();
  _renderBody();
  _layoutForWidth();
  _rendering = false;
}

void NodesPage::_renderToolbar() {
  const NodesPageProps& props = _state->props();
  const std::string& language = props.language;
  if (QString::fromStdString(_state->searchText()) != _search->text()) {
    _search->setText(QString::fromStdString(_state->searchText()));
  }
  _search->setPlaceholderText(tx(language, "Search nodes / region"));
  _list->setAccessibleName(tx(language, "Nodes"));
  _pager->setAccessibleName(tx(language, "Node pagination"));

  for (auto& [filter, button] : _filterButtons) {
    button->setText(tx(language, filter));
    button->setChecked(filter == _state->filter());
  }
  // As wide as the longest filter in this language: choosing one never moves the toolbar.
  const auto menuText = [&language](const std::string& filter) {
    return tx(language, filter) + QStringLiteral("  ▾");
  };
  QStringList choices;
  for (const char* filter : kNodeFilters) choices << menuText(filter);
  _filterMenu->setChoiceTexts(choices);
  _filterMenu->setText(menuText(_state->filter()));
  _filterMenu->setToolTip(tx(language, _state->filter()));
  // The icons are drawn again only for a new filter or theme: the page renders at every
  // latency result.
  const HalvynColorScheme& c = _theme.colors;
  const QString iconKey = QString::fromStdString(_state->filter()) + c.onSurface.name() +
                          c.primary.name() + c.secondaryText.name();
  const bool newIcons = iconKey != _filterIconKey;
  _filterIconKey = iconKey;
  if (newIcons) _filterMenu->setIcon(tintedIcon(filterIconName(_state->filter()), c.onSurface));
  for (QAction* action : _filterMenu->menu()->actions()) {
    const std::string filter = action->data().toString().toStdString();
    const bool current = filter == _state->filter();
    action->setText(tx(language, filter));
    action->setChecked(current);
    if (newIcons) {
      action->setIcon(tintedIcon(filterIconName(filter), current ? c.primary : c.secondaryText));
    }
  }

  const NodeSort sort = _state->effectiveSort();
  for (auto& [value, button] : _sortButtons) {
    button->setText(tx(language, nodeSortLabel(value)));
    button->setChecked(value == sort);
    // A guest's list is always by latency: the other orders are not offered.
    button->setVisible(!props.guestLatencySortOnly || value == NodeSort::latency);
  }

  _createPrivate->setVisible(static_cast<bool>(props.onCreatePrivateNode));
  _createPrivate->setText(tx(language, "Create private node"));
  _createPrivate->setToolTip(plainToolTip(tx(language,
                                             "Private nodes provide a dedicated egress IP "
                                             "reserved for your account and appear in your node "
                                             "list after creation.")));
  _ownNodes->render(_theme);

  const bool testRunning = _state->testBusy();
  // Wide enough for both its texts, so that a refresh's start or end moves nothing beside it.
  const QString refreshIdle = tx(language, "Refresh");
  const QString refreshBusy = tx(language, "Refreshing...");
  _refresh->setReservedText(_refresh->widthFor(refreshBusy) > _refresh->widthFor(refreshIdle)
                                ? refreshBusy
                                : refreshIdle);
  _refresh->setText(props.refreshing ? refreshBusy : refreshIdle);
  _refresh->setEnabled(!props.refreshing);
  // Wide enough for its idle text and every count of a run, so that neither the count moving on
  // nor a run's start or end moves the toolbar.
  _latencyTest->setReservedText(_latencyTestRoom());
  _latencyTest->setText(testRunning ? QString::fromStdString(latencyTestProgressText(
                                          language, props.testDone, props.testTotal))
                                    : _idleTestText());
  // The focus on a control that a run's start or end takes away. The test button's (the keyboard
  // pressed it) goes to the control that stands in its place, the cancel button while the run
  // goes and the test button after it, given as the keyboard's so that it shows there. Refresh's
  // goes to no control, so that none shows a focus the keyboard did not move there: it waits on
  // the toolbar's actions, where Tab goes on from. (A click takes the focus to the page first.)
  // The place is given before the control goes, so that Qt does not pass the focus on along the
  // page itself.
  QWidget* const focused = window()->focusWidget();
  QWidget* place = nullptr;
  if (testRunning) {
    if (focused == _latencyTest) place = _cancelTest;
    if (focused == _refresh) place = _actionsBlock;
  } else if (focused == _cancelTest) {
    place = _latencyTest;
  }
  if (testRunning) {
    _cancelTest->setVisible(true);
  } else {
    _latencyTest->setEnabled(true);
    _refresh->setVisible(true);
  }
  if (place) place->setFocus(place == _actionsBlock ? Qt::OtherFocusReason : Qt::TabFocusReason);
  _refresh->setVisible(!testRunning);
  _latencyTest->setEnabled(!testRunning);
  _cancelTest->setVisible(testRunning);
  _cancelTest->setToolTip(tx(language, "Cancel test"));
  // Refresh and the cancel button that takes its place during a run are one width, so that a
  // run's start or end moves no button of the toolbar, nor the toolbar to another number of rows.
  _refresh->ensurePolished();
  _cancelTest->ensurePolished();
  const int slot = std::max(_refresh->sizeHint().width(), _cancelTest->sizeHint().width());
  if (_refresh->minimumWidth() != slot) _refresh->setMinimumWidth(slot);
  if (_cancelTest->maximumWidth() != slot) _cancelTest->setFixedWidth(slot);
}

void NodesPage::_renderBody() {
  const NodesPageProps& props = _state->props();
  const std::string& language = props.language;
  const VisibleNodeList& visible = _state->visible();
  const SubscriptionAccessKind kind = props.subscriptionAccess.kind;
  const bool bannerKind =
      kind == SubscriptionAccessKind::quotaExceeded || kind == SubscriptionAccessKind::expired;

  _banner->setVisible(bannerKind);
  if (!bannerKind) {
    delete _accessBanner;
    _bannerAccess.reset();
  } else if (!_accessBanner || _bannerAccess != props.subscriptionAccess ||
             _bannerLanguage != language) {
    delete _accessBanner;
    SubscriptionAccessBannerProps banner;
    banner.languageCode = language;
    banner.access = props.subscriptionAccess;
    banner.onAction = [this] {
      if (_state->props().onOpenPackages) _state->props().onOpenPackages();
    };
    _accessBanner = new SubscriptionAccessBanner(std::move(banner), _theme, _banner);
    _banner->layout()->addWidget(_accessBanner);
    _bannerAccess = props.subscriptionAccess;
    _bannerLanguage = language;
  }

  const bool anyServiceNode = std::any_of(props.nodes.begin(), props.nodes.end(),
                                          [](const NodeInfo& node) { return !node.isImported; });
  const bool ownPanelPossible =
      props.ownNodesAllowed && props.ownNodeImport && !props.ownNodeImport->isEmpty();
  const bool showsOwn = _state->showsOwnNodes();
  const bool showsService = !visible.serviceNodes.empty();

  std::vector<NodeListRow> rows;
  const NodeIdSet testing = _state->testingIds();
  const bool testBusy = _state->testBusy();
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  const auto nodeRow = [&](int index, bool preferCity) {
    NodeListRow row;
    row.kind = NodeListRow::Kind::node;
    row.node = _state->nodes()[static_cast<std::size_t>(index)];
    row.preferCity = preferCity;
    row.selected = row.node.id == props.selectedNodeId;
    row.testing = testing.contains(row.node.id);
    row.testBusy = testBusy;
    row.favorite = props.favoriteNodeIds.contains(row.node.id);
    row.lifetime = privateNodeLifetimeAt(row.node, now);
    return row;
  };
  if (showsOwn) {
    NodeListRow header;
    header.kind = NodeListRow::Kind::header;
    header.title = "My nodes";
    header.ownNodes = true;
    header.count = static_cast<int>(visible.ownNodes.size());
    rows.push_back(header);
    for (int index : visible.ownNodes) rows.push_back(nodeRow(index, false));
    rows.back().lastInCard = true;
  }
  if (showsService) {
    for (const NodeGroup& group : visible.pageGroups) {
      if (!rows.empty()) rows.push_back(NodeListRow{NodeListRow::Kind::gap});
      NodeListRow header;
      header.kind = NodeListRow::Kind::header;
      header.region = group.region;
      header.countryCode =
          group.members.empty() ? "" : _state->nodes()[group.members.front()].countryCode;
      const auto total = visible.groupTotals.find({group.privateNodes, group.region});
      header.count = total != visible.groupTotals.end() ? total->second
                                                        : static_cast<int>(group.members.size());
      rows.push_back(header);
      for (int index : group.members) rows.push_back(nodeRow(index, !group.region.empty()));
      rows.back().lastInCard = true;
    }
  }
  _model->setRows(std::move(rows), language);
  _listFit->refit();
  _list->setVisible(_list->height() > 0);
  _ownNodes->setHeaderShown(showsOwn);
  _listTop->setVisible(showsService);

  if (anyServiceNode || ownPanelPossible) {
    _emptyCard->setVisible(!showsService && !showsOwn);
    _emptyTitle->setText(tx(language, "Search result"));
    _emptyText->setText(tx(language, "No available nodes"));
  } else {
    _emptyCard->setVisible(true);
    _emptyTitle->setText(tx(language, "All nodes"));
    _emptyText->setText(
        bannerKind ? tx(language, subscriptionNoNodesMessage(language, props.subscriptionAccess))
                   : tx(language, "No available nodes"));
  }

  _pager->setVisible(showsService && visible.paging.pageCount > 1);
  if (_pager->isVisibleTo(this)) _renderPager(visible.paging);
}

void NodesPage::_renderPager(const NodePaging& paging) {
  const std::string& language = _state->props().language;
  _pageRange->setText(
      tx(language, "{start}-{end} of {total} nodes",
         {{"start", paging.rangeStart}, {"end", paging.rangeEnd}, {"total", paging.total}}));
  if (auto* label = _pager->findChild<QLabel*>("nodes-page-choose-label")) {
    label->setText(tx(language, "Choose page"));
  }
  _pageChooser->showPage(paging.page, paging.pageCount, language);
  const bool first = paging.page <= 1;
  const bool last = paging.page >= paging.pageCount;
  const struct {
    const char* key;
    const char* tooltip;
    bool enabled;
  } states[] = {{"nodes-page-first", "First page", !first},
                {"nodes-page-previous", "Previous page", !first},
                {"nodes-page-next", "Next page", !last},
                {"nodes-page-last", "Last page", !last}};
  for (const auto& state : states) {
    QToolButton* button = _pageButtons[state.key];
    button->setEnabled(state.enabled);
    button->setToolTip(tx(language, state.tooltip));
    button->setCursor(state.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
}

QString NodesPage::_idleTestText() const {
  return QStringLiteral("ϟ ") + tx(_state->props().language, "Latency test");
}

QString NodesPage::_latencyTestRoom() const {
  // While a run still picks its nodes (no total yet), the room of a run of the whole list.
  const NodesPageProps& props = _state->props();
  const int total = std::max(props.testTotal, static_cast<int>(props.nodes.size()));
  const QString running = widestProgressText(props.language, total, _latencyTest->fontMetrics());
  const QString idle = _idleTestText();
  return _latencyTest->widthFor(idle) >= _latencyTest->widthFor(running) ? idle : running;
}

void NodesPage::_layoutForWidth() {
  // The page's own width: the scroll area's content follows it only later in a resize.
  const int width = this->width() - 56;
  const bool segmented = width >= 1500;
  if (_filterSegments->isHidden() == segmented) {
    _filterSegments->setVisible(segmented);
    _filterMenu->setVisible(!segmented);
  }

  // One row while everything fits beside each other: the search and filter on the left, the
  // order and the actions on the right. A narrower page puts the order and the actions on a row
  // of their own, and then the actions on a third, so that no control overlaps another or is
  // scrolled out of sight. The widths are the controls' own, measured with their fonts and
  // texts, so a longer translation wraps earlier.
  const int left = _leftBlock->sizeHint().width();
  const int sort = _sortBlock->sizeHint().width();
  const int actions = _actionsBlock->sizeHint().width();
  int rowCount = 3;
  if (left + 12 + sort + 8 + actions <= width) {
    rowCount = 1;
  } else if (sort + 8 + actions <= width) {
    rowCount = 2;
  }
  if (rowCount == _toolbarRowCount) return;
  _toolbarRowCount = rowCount;
  for (QHBoxLayout* row : _toolbarRows) {
    while (QLayoutItem* item = row->takeAt(0)) delete item;
  }
  _toolbarRows[0]->addWidget(_leftBlock);
  _toolbarRows[0]->addStretch(1);
  QHBoxLayout* sortRow = _toolbarRows[rowCount == 1 ? 0 : 1];
  if (rowCount > 1) sortRow->addStretch(1);
  sortRow->addWidget(_sortBlock);
  QHBoxLayout* actionRow = _toolbarRows[rowCount == 3 ? 2 : rowCount - 1];
  if (rowCount == 3) actionRow->addStretch(1);
  actionRow->addWidget(_actionsBlock);
}

void NodesPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _layoutForWidth();
}

void NodesPage::_scrollToListTop() {
  if (!_listTop->isVisible()) return;
  QScrollBar* bar = _scroll->verticalScrollBar();
  const int target = std::min(bar->maximum(), _listTop->y());
  auto* animation = new QPropertyAnimation(bar, "value", this);
  animation->setDuration(180);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  animation->setStartValue(bar->value());
  animation->setEndValue(target);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QRect NodesPage::nodeRowRect(const std::string& nodeId) const {
  const int row = _model->rowOfNode(nodeId);
  return row < 0 ? QRect() : _list->visualRect(_model->index(row));
}

}  // namespace halvyn
