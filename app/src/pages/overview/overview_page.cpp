/*
 * Lays out the overview as one scrolling column (access banner, hero card, body) and replaces the
 * banner and body when what they show changes. New props enter through setProps, which first
 * compares the fields the body depends on, then compares the OverviewBodyView made from them with
 * the last one; a different view goes to _rebuildBody. That deletes the old widgets and builds new
 * ones from _view and _props, so both are set before a _build method runs. setFigures takes a
 * shorter way, to the hero alone. In the body, OverviewDashboard places the nodes card beside or
 * above the OverviewKpiGrid that arranges the figures.
 */
#include "pages/overview/overview_page.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "components/accessible_roles.h"
#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/flow_layout.h"
#include "components/mono_figures.h"
#include "components/node_tile.h"
#include "components/rebuild_focus.h"
#include "components/subscription_banners.h"
#include "components/switch_fade_effect.h"
#include "components/texts/node_texts.h"
#include "components/texts/plan_texts.h"
#include "l10n/translations.h"
#include "pages/overview/overview_style.h"

namespace halvyn {

namespace {

// The space in pixels between figure cells and between the nodes card and the figures. The height
// calculations and the placing code both subtract it once less than there are columns or rows:
// three columns lose 2 * 18 = 36 pixels of width.
constexpr int kGap = 18;
// The figures' width below which they would rather stand in one column.
constexpr int kKpiGridTwoColumns = 360;

// A card box with the theme's surface and outline.
class CardBox final : public QWidget {
 public:
  // The colours are resolved here and kept as copies, so a box does not follow a later theme; the
  // page builds new boxes when the theme changes.
  CardBox(const HalvynTheme& theme, QWidget* parent, std::optional<QColor> fill = std::nullopt,
          std::optional<QColor> border = std::nullopt)
      : QWidget(parent),
        _fill(fill.value_or(theme.colors.surface)),
        _border(border.value_or(theme.colors.outline)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintBox(p, QRectF(rect()), 10, _fill, _border);
  }

 private:
  QColor _fill;
  QColor _border;
};

// A row that scrolls sideways when it is wider than its place (the home card's mode selector):
// its items keep their whole labels instead of being squeezed.
class SideScroll final : public QScrollArea {
 public:
  // Neither scroll bar is shown, so the wheel and the focus are what move the row. The content is
  // not resized with the area, which is what lets it be wider than its place.
  explicit SideScroll(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    // Tab goes to the items themselves, and the row scrolls to bring the focused one in sight.
    setFocusPolicy(Qt::NoFocus);
  }

  // Call it once the content has all its items: its size hint is read here and fixes both the
  // content's size and the row's height. The area itself will not resize the content later,
  // because widgetResizable is off.
  void setContent(QWidget* content) {
    setWidget(content);
    content->resize(content->sizeHint());
    setFixedHeight(content->height());
  }
  QSize sizeHint() const override { return widget() ? widget()->sizeHint() : QSize(); }
  // A layout may squeeze the row down to 80 pixels, or to its whole width if that is less; the
  // rest is reached by scrolling. The height is never given up, since there is no upright
  // scrolling to make up for it.
  QSize minimumSizeHint() const override {
    const QSize hint = sizeHint();
    return {std::min(hint.width(), 80), hint.height()};
  }

 protected:
  void wheelEvent(QWheelEvent* event) override {
    // An upright wheel moves the row sideways.
    const QPoint delta = event->angleDelta();
    // A sideways delta wins over an upright one. A quarter of the angle is used as pixels, so an
    // upright delta of 120 lowers the scroll value by 30 and one of -120 raises it by 30; the
    // scroll bar keeps the value within its range.
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() -
                                    (delta.x() != 0 ? delta.x() : delta.y()) / 4);
    // Accepted even when the row is already at its end, so the page around it does not scroll
    // while the pointer is over the row.
    event->accept();
  }
};

// The private node's card of the home card.
QWidget* privateNodeCard(const NodeInfo& node, bool selected, const std::string& lang,
                         std::int64_t nowMs, const HalvynTheme& theme, std::function<void()> onTap,
                         QWidget* parent) {
  // The card is one push button with a layout of labels inside it. Everything it shows is fixed
  // when it is built, including the lifetime reckoned from nowMs, so a changed node needs a new
  // card.
  const auto& c = theme.colors;
  auto* button = new QPushButton(parent);
  button->setObjectName(qtext("home-private-node-" + node.id));
  button->setMinimumHeight(138);
  button->setEnabled(node.available);
  // The translucent tint is blended with the surface first, because fill.name() below writes the
  // colour without its alpha. The icon's background further down keeps its alpha by asking for
  // HexArgb instead.
  const QColor fill = selected
                          ? overviewOver(overviewWithOpacity(c.primaryContainer, 0.42), c.surface)
                          : c.surfaceContainerHighest;
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; "
                                       "border-radius: 10px; text-align: left; }")
                            .arg(fill.name(), (selected ? c.primary : c.outline).name()));
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(14);
  auto* icon = makePlainLabel(button);
  icon->setFixedSize(64, 64);
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(overviewIcon("server", c.primary, 38, button));
  icon->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px; border: none;")
                          .arg(overviewWithOpacity(c.primary, 0.10).name(QColor::HexArgb)));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(8);
  auto* head = new QHBoxLayout();
  // One line, cut with an ellipsis: a long name from the server does not widen the card.
  auto* name = new ElidedLabel(qtext(node.name), c.onSurface, 15, 800, button);
  name->setObjectName("home-private-node-name");
  name->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* status = makePlainLabel(qtext(privateNodeStatusWord(lang, node)), button);
  overviewStyleLabel(status, node.available ? QColor::fromRgba(0xFF16A34A) : c.error, 11, 700);
  head->addWidget(name, 1);
  head->addWidget(status);
  column->addLayout(head);
  auto* ip = makePlainLabel(qtext(node.dedicatedIp.empty() ? "--" : node.dedicatedIp), button);
  overviewStyleLabel(ip, c.onSurface, 19, 800);
  column->addWidget(ip);
  // Traffic, expiry and the node's lifetime, wrapping where the card is narrow.
  auto* meta = new QWidget(button);
  meta->setObjectName("home-private-node-meta");
  auto* flow = new FlowLayout(meta, 18, 6);
  for (const std::string& text :
       {t(lang, "Monthly traffic") + ": " + privateNodeTrafficText(lang, node),
        t(lang, "Expires") + ": " + privateNodeExpiryDate(node)}) {
    auto* item = makePlainLabel(qtext(text), meta);
    overviewStyleLabel(item, c.secondaryText, 12, 400);
    flow->addWidget(item);
  }
  flow->addWidget(new PrivateNodeLifetime(node, lang, nowMs, theme, meta));
  column->addSpacing(2);
  column->addWidget(meta);
  row->addLayout(column, 1);
  // Runs after the labels are made, as findChildren sees just those that exist by now. Pointer
  // events over their text then go to the button beneath; a label added below this loop would miss
  // the flag.
  for (auto* label : button->findChildren<QLabel*>()) {
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // Both the callback and the availability are captured by value, so the handler does not depend
  // on the node reference once this function has returned. An empty callback makes the click do
  // nothing.
  QObject::connect(button, &QPushButton::clicked, button, [onTap, available = node.available] {
    if (available && onTap) onTap();
  });
  return button;
}

}  // namespace

// ---- figure card ----

OverviewKpiCard::OverviewKpiCard(const KpiFigure& figure, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _figure(figure), _theme(theme) {
  // The three labels are stacked from the top and the stretch after them takes up spare height, so
  // cards of one row line up even where one caption wraps onto more lines.
  setMinimumHeight(96);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 16, 18, 16);
  column->setSpacing(6);
  auto* label = makePlainLabel(qtext(figure.label), this);
  overviewStyleLabel(label, theme.colors.secondaryText, 13, 700);
  auto* value = makePlainLabel(qtext(figure.value), this);
  value->setObjectName("kpi-value");
  overviewStyleLabel(value, overviewColor(figure.valueColor, theme), 24, 900);
  auto* caption = makePlainLabel(qtext(figure.caption), this);
  caption->setObjectName("kpi-caption");
  caption->setWordWrap(true);
  // OverviewColor::none stands for no colour of its own, so the caption falls back to the theme's
  // secondary text. The value has no such fallback here: its colour goes straight through
  // overviewColor.
  const QColor captionColor = figure.captionColor == OverviewColor::none
                                  ? theme.colors.secondaryText
                                  : overviewColor(figure.captionColor, theme);
  overviewStyleLabel(caption, captionColor, 12, 600);
  column->addWidget(label);
  column->addWidget(value);
  column->addWidget(caption);
  column->addStretch(1);
}

void OverviewKpiCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& c = _theme.colors;
  const QColor red = QColor::fromRgba(0xFFEF4444);
  p.setPen(QPen(_figure.highlighted ? overviewWithOpacity(red, 0.6) : c.outline, 1));
  p.setBrush(_figure.highlighted ? overviewOver(overviewWithOpacity(red, 0.06), c.surface)
                                 : c.surface);
  // The rectangle is drawn in by half a pixel on each side so that the outline, one pixel wide and
  // centred on the path, lies wholly inside the widget instead of being cut at its edge.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// ---- figure grid ----

OverviewKpiGrid::OverviewKpiGrid(std::vector<QWidget*> cards, bool fillHeight, QWidget* parent)
    : QWidget(parent), _cards(std::move(cards)), _fillHeight(fillHeight) {
  // The cards become children of the grid and are deleted with it. Their order in the list is
  // their order on screen, row by row from the top left.
  for (auto* card : _cards) card->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Height for width is offered only when the grid chooses its own height. With fillHeight the
  // height is set from outside and the cells divide it among themselves.
  policy.setHeightForWidth(!fillHeight);
  setSizePolicy(policy);
}

void OverviewKpiGrid::setFillHeight(bool fillHeight) {
  if (fillHeight == _fillHeight) return;
  _fillHeight = fillHeight;
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(!fillHeight);
  setSizePolicy(policy);
  // Laid out again at once, because a later setGeometry with the same size would send no resize
  // event and leave the cells in the old arrangement. The handler does not use its event, so a
  // null one will do.
  resizeEvent(nullptr);
}

KpiGridShape OverviewKpiGrid::shape() const {
  // The height takes part in the choice of columns and rows only when it is a given one; otherwise
  // it follows from the shape and cannot be an input to it.
  return kpiGridShape(width(), _fillHeight ? std::optional<int>(height()) : std::nullopt,
                      _fillHeight, static_cast<int>(_cards.size()));
}

// Works out the height resizeEvent will need at this width, so the minimum of 96 and the gaps have
// to match there. With two columns and two rows, a width of 420 gives cells (420 - 18) / 2 = 201
// wide; an aspect ratio of 2.5 would make them 80 high, which is raised to 96, and the result is 2
// * 96 + 18 = 210.
int OverviewKpiGrid::heightForWidth(int width) const {
  const auto s = kpiGridShape(width, std::nullopt, _fillHeight, static_cast<int>(_cards.size()));
  const double cellWidth = (width - (s.columns - 1) * kGap) / static_cast<double>(s.columns);
  const int cell = std::max(96, static_cast<int>(std::lround(cellWidth / s.aspectRatio)));
  return s.rows * cell + (s.rows - 1) * kGap;
}

QSize OverviewKpiGrid::sizeHint() const { return {420, heightForWidth(420)}; }
QSize OverviewKpiGrid::minimumSizeHint() const { return {200, 2 * 96 + kGap}; }

void OverviewKpiGrid::resizeEvent(QResizeEvent*) {
  // Leaves before the shape is asked for: without cards there is nothing to place.
  if (_cards.empty()) return;
  const auto s = shape();
  const int cellWidth = (width() - (s.columns - 1) * kGap) / s.columns;
  const int cellHeight =
      _fillHeight ? (height() - (s.rows - 1) * kGap) / s.rows
                  : std::max(96, static_cast<int>(std::lround(cellWidth / s.aspectRatio)));
  // Quotient and remainder turn the index into a cell: with two columns, card 3 goes to row 1,
  // column 1. At a width of 420 that cell starts at x = 201 + 18 = 219.
  for (std::size_t i = 0; i < _cards.size(); ++i) {
    const int r = static_cast<int>(i) / s.columns;
    const int col = static_cast<int>(i) % s.columns;
    _cards[i]->setGeometry(col * (cellWidth + kGap), r * (cellHeight + kGap), cellWidth,
                           cellHeight);
  }
}

// ---- dashboard ----

OverviewDashboard::OverviewDashboard(QWidget* nodesCard, std::vector<QWidget*> kpiCards,
                                     QWidget* parent)
    : QWidget(parent), _nodes(nodesCard), _kpis(std::move(kpiCards)) {
  // The nodes card becomes a child here, and the grid takes over the figure cards. The grid gets
  // its own copy of the pointer list; _kpis stays behind because heightForWidth needs the number
  // of cards.
  setObjectName("overview-dashboard-details");
  _nodes->setParent(this);
  _grid = new OverviewKpiGrid(_kpis, true, this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Side by side, the nodes card alone sets the height, at least 300, and the figures fill it.
// Stacked, the figures' own height and one gap are added.
int OverviewDashboard::heightForWidth(int width) const {
  const int nodes = std::max(_nodes->sizeHint().height(), 300);
  if (width >= kDashboardSideBySideWidth) return nodes;
  // The grid's sum is repeated here with fillHeight off instead of asking _grid, which still has
  // the mode of the last placing. The layout may ask about a width on the other side of the
  // threshold before anything is placed there.
  const auto s = kpiGridShape(width, std::nullopt, false, static_cast<int>(_kpis.size()));
  const double cellWidth = (width - (s.columns - 1) * kGap) / static_cast<double>(s.columns);
  const int cell = std::max(96, static_cast<int>(std::lround(cellWidth / s.aspectRatio)));
  return nodes + kGap + s.rows * cell + (s.rows - 1) * kGap;
}

QSize OverviewDashboard::sizeHint() const { return {900, heightForWidth(900)}; }
QSize OverviewDashboard::minimumSizeHint() const { return {300, 300}; }

void OverviewDashboard::resizeEvent(QResizeEvent*) { _place(width()); }

void OverviewDashboard::_place(int width) {
  _sideBySide = width >= kDashboardSideBySideWidth;
  const int nodesHeight = std::max(_nodes->sizeHint().height(), 300);
  // Set before the geometry, so that the resize event from setGeometry already arranges the cells
  // in the right mode.
  _grid->setFillHeight(_sideBySide);
  if (_sideBySide) {
    // The node card takes a little more than half, more where its header needs it as long as
    // the figures keep room for two columns; a gap column separates the figures.
    const int share = (width - kGap) * 55 / 100;
    int header = 0;
    // Found by the object name that _buildNodesCard gives the header; the two must stay the same.
    // Without a match the header counts as 0 and the plain share decides.
    if (const auto* box = _nodes->findChild<QWidget*>("home-node-card-header")) {
      const QMargins margins = _nodes->layout() ? _nodes->layout()->contentsMargins() : QMargins();
      header = box->sizeHint().width() + margins.left() + margins.right();
    }
    // For a width of 1000 laid side by side, the share is 982 * 55 / 100 = 540. A header needing
    // 580 raises the card to 580 and leaves 402 for the figures; one needing 700 is held at 1000 -
    // 18 - 360 = 622, which leaves them exactly 360.
    const int nodesWidth = std::min(std::max(share, header), width - kGap - kKpiGridTwoColumns);
    _nodes->setGeometry(0, 0, nodesWidth, height());
    _grid->setGeometry(nodesWidth + kGap, 0, width - nodesWidth - kGap, height());
  } else {
    _nodes->setGeometry(0, 0, width, nodesHeight);
    _grid->setGeometry(0, nodesHeight + kGap, width, height() - nodesHeight - kGap);
  }
}

// ---- page ----

OverviewPage::OverviewPage(TimerService* timers, const HalvynTheme& theme, QWidget* parent)
    : QScrollArea(parent),
      _timers(timers),
      _theme(theme),
      _cardSwitchProgress(
          this, 220, QEasingCurve::Linear, [this] { _showCardSwitch(); }, 1) {
  setObjectName("overview-page");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page shows no focus of its own, so Tab passes it by to its first control. A click in it
  // (on its background, or on a control that takes the focus from the keyboard only) takes the
  // focus to the page, where it shows nowhere and the keys scroll the page.
  setFocusPolicy(Qt::ClickFocus);
  _content = new QWidget();
  _content->setObjectName("overview-page-content");
  _column = new QVBoxLayout(_content);
  _column->setContentsMargins(0, 4, 0, 24);
  _column->setSpacing(20);
  _hero = new HeroStatusCard(timers, _content);
  _column->addWidget(_hero);
  // The stretch stays the last item and keeps the cards at the top of a tall window. The body is
  // later inserted right after the hero, and so before this stretch.
  _column->addStretch(1);
  setWidget(_content);
  // No style sheet here or above: the frame's background shows through, and only the scroll bars
  // carry the theme's rules for them.
  viewport()->setAutoFillBackground(false);
  styleScrollBars(this, _theme);
  _content->setAutoFillBackground(false);
}

void OverviewPage::setTheme(const HalvynTheme& theme) {
  // Brightness and the primary colour alone decide whether anything is redrawn. A theme differing
  // elsewhere is still stored and is used by whatever is built next.
  const bool changed =
      theme.brightness != _theme.brightness || theme.colors.primary != _theme.colors.primary;
  _theme = theme;
  if (!changed) return;
  _picks.reset();  // a latency run may have changed the shared list's values since
  styleScrollBars(this, _theme);
  // Before the first props there is no body to rebuild; the stored theme is picked up when
  // setProps builds it.
  if (_hasProps) {
    _hero->setProps(_props, overviewNoNodeMessage(_props.languageCode, _props.subscriptionAccess),
                    _theme);
    _rebuildBody();
  }
}

// The cheap first test of setProps, made while _props still holds the last values. Callbacks are
// not compared: the buttons of the nodes card and the announcement look them up in _props at the
// click. The hero's running figures are left out too, so they do not cause a rebuild. A new field
// that _bodyView or a _build method reads has to be added here, or its change alone will not show.
bool OverviewPage::_bodyChanged(const OverviewPageProps& n) const {
  const OverviewPageProps& o = _props;
  return !_hasProps || n.languageCode != o.languageCode || !(n.authState == o.authState) ||
         n.nodesLoading != o.nodesLoading || n.selectedNode != o.selectedNode ||
         n.selectedNodeId != o.selectedNodeId || n.deviceSessions != o.deviceSessions ||
         n.nodes != o.nodes || n.frequentNodes != o.frequentNodes ||
         n.favoriteNodes != o.favoriteNodes || n.homeNodeCardMode != o.homeNodeCardMode ||
         n.plans != o.plans || n.testingNodeIds != o.testingNodeIds || n.testDone != o.testDone ||
         n.testTotal != o.testTotal || !(n.subscriptionAccess == o.subscriptionAccess) ||
         n.guestAccessActive != o.guestAccessActive ||
         n.homepageAnnouncement != o.homepageAnnouncement ||
         n.queuedNoticeDismissed != o.queuedNoticeDismissed;
}

void OverviewPage::setProps(const OverviewPageProps& props) {
  // Must come before the assignment below, after which old and new values would be equal and the
  // body would never change.
  const bool rebuild = _bodyChanged(props);
  // Assigned over the last values: the node list's entries keep their storage.
  _props = props;
  _hasProps = true;
  _hero->setProps(_props, overviewNoNodeMessage(_props.languageCode, _props.subscriptionAccess),
                  _theme);
  if (!rebuild) return;
  // The view is made once per change: for tens of thousands of nodes its choice of the
  // recommended ones is a walk over the whole list.
  OverviewBodyView view = _bodyView();
  // Props may differ without changing what is shown, and then the widgets stay. The progress of a
  // latency run is not part of the view, so it reaches the refresh button's tooltip through the
  // other branch.
  if (!_body || view != _view) {
    _rebuildBody(std::move(view));
  } else {
    _showTestProgress();
  }
}

void OverviewPage::setFigures(const OverviewFigures& figures) {
  if (!_hasProps) return;
  // The figures are also written into _props, since a later setProps or setTheme hands the hero
  // the whole of _props and would otherwise bring back old ones on a theme change. Nothing in the
  // body is touched.
  _props.connectionDurationLabel = figures.connectionDurationLabel;
  _props.connectionDuration = figures.connectionDuration;
  _props.trafficSnapshot = figures.trafficSnapshot;
  _props.trafficPoints = figures.trafficPoints;
  _hero->setFigures(figures);
}

// Gathers everything the body's look is decided by into one value that can be compared. Although
// const, it fills the cache _picks, which spares the walks over the node list while the list's
// stamp stays the same.
OverviewBodyView OverviewPage::_bodyView() const {
  const std::int64_t now = _timers ? _timers->nowMs() : 0;
  const std::string noNode = overviewNoNodeMessage(_props.languageCode, _props.subscriptionAccess);
  OverviewBodyView view;
  view.languageCode = _props.languageCode;
  view.banner = overviewAccessBannerShown(_props.subscriptionAccess);
  view.accessKind = _props.subscriptionAccess.kind;
  view.queuedNotice = overviewQueuedNoticeShown(_props, now);
  if (view.queuedNotice) {
    // Reads the user without a check of its own, so overviewQueuedNoticeShown has to answer true
    // only when there is one; _buildQueuedNotice relies on the same.
    view.queuedPlan = _props.authState.user->subscriptionAlertState().queuedPlanName;
  }
  view.kpis = overviewKpiFigures(_props, noNode, now);
  // A new stamp drops both picks together. The private nodes are chosen at once because the mode
  // depends on them; the recommended ones stay unset until that mode is really shown.
  if (!_picks || _picks->stamp != _props.nodes.stamp()) {
    _picks = NodePicks{_props.nodes.stamp(), privateNodesOf(_props.nodes), std::nullopt};
  }
  const auto& privateNodes = _picks->privateNodes;
  // The mode kept in the view is the effective one, worked out from the wish in the props and the
  // private nodes present. The builders use this one, not the one in _props.
  view.mode = effectiveHomeNodeCardMode(_props.homeNodeCardMode, privateNodes);
  view.modes = homeNodeCardModes(privateNodes);
  if (view.mode == HomeNodeCardMode::recommended && !_picks->recommended) {
    _picks->recommended = recommendedNodesForOverview(_props.nodes);
  }
  static const std::vector<NodeInfo> kNone;
  view.shownNodes =
      homeNodeCardNodes(_props.favoriteNodes, _props.frequentNodes, view.mode, privateNodes,
                        view.mode == HomeNodeCardMode::recommended ? *_picks->recommended : kNone);
  view.selectedNodeId = _props.selectedNodeId;
  view.testing = !_props.testingNodeIds.empty();
  view.emptyText = homeNodeCardEmptyText(view.languageCode, view.mode, _props.nodesLoading, noNode);
  // Trimmed, so that an announcement of nothing but spaces or line breaks becomes empty and
  // _rebuildBody builds no card for it.
  view.announcement = QString::fromStdString(_props.homepageAnnouncement).trimmed().toStdString();
  return view;
}

void OverviewPage::_showTestProgress() {
  // Null until the first nodes card is built. _rebuildBody also clears it before the old button is
  // deleted, so it does not point to a dead one.
  if (!_refresh) return;
  const auto& lang = _props.languageCode;
  _refresh->setToolTip(!_props.testingNodeIds.empty()
                           ? qtext(latencyTestProgressText(lang, _props.testDone, _props.testTotal))
                           : qtext(t(lang, "Refresh nodes")));
}

QWidget* OverviewPage::_buildBanner() {
  SubscriptionAccessBannerProps props;
  props.languageCode = _props.languageCode;
  props.access = _props.subscriptionAccess;
  props.onAction = _props.onOpenPackages;
  // A child of _content and not of _body, as it stands above the hero; _rebuildBody therefore
  // deletes it separately.
  return new SubscriptionAccessBanner(std::move(props), _theme, _content);
}

QWidget* OverviewPage::_buildQueuedNotice() {
  const UserInfo& user = *_props.authState.user;
  QueuedSubscriptionNoticeBannerProps props;
  props.languageCode = _props.languageCode;
  props.access = user.subscriptionAlertState();
  props.trafficWarning = packageTrafficIsLow(&user, _props.plans);
  props.onAction = _props.onOpenPackages;
  props.onClose = _props.onDismissQueuedNotice;
  auto* notice = new QueuedSubscriptionNoticeBanner(std::move(props), _theme, _body);
  notice->setObjectName("overview-queued-plan-warning");
  return notice;
}

// Needs _view and _body in place: the view tells what to show, and the card is made as a child of
// the body. OverviewDashboard takes it over afterwards.
QWidget* OverviewPage::_buildNodesCard() {
  const auto& c = _theme.colors;
  const auto& lang = _props.languageCode;
  auto* card = new CardBox(_theme, _body);
  card->setObjectName("overview-quick-nodes");
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);

  const HomeNodeCardMode mode = _view.mode;
  auto* headerBox = new QWidget(card);
  headerBox->setObjectName("home-node-card-header");
  auto* header = new QHBoxLayout(headerBox);
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(4);
  auto* strip = new SideScroll(headerBox);
  strip->setObjectName("home-node-mode-strip");
  auto* segments = new CardBox(_theme, strip, c.mutedFill, c.mutedFill);
  auto* segmentRow = new QHBoxLayout(segments);
  segmentRow->setContentsMargins(3, 3, 3, 3);
  segmentRow->setSpacing(2);
  for (HomeNodeCardMode value : _view.modes) {
    auto* item = new QPushButton(qtext(homeNodeCardModeLabel(lang, value)), segments);
    item->setObjectName(qtext("home-node-mode-" + std::string(nameOf(value))));
    item->setCheckable(true);
    item->setChecked(value == mode);
    item->setCursor(Qt::PointingHandCursor);
    item->setFont(overviewFont(item, 12, value == mode ? 800 : 600));
    item->setStyleSheet(
        value == mode
            ? QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                             "border-radius: 7px; padding: 6px 14px; }")
                  .arg(c.surface.name(), c.onSurface.name())
            : QStringLiteral("QPushButton { background: transparent; color: %1; border: none; "
                             "border-radius: 7px; padding: 6px 14px; }")
                  .arg(c.secondaryText.name()));
    // The click only passes the wish on. The strip and the list change when new props bring
    // another mode and the body is rebuilt.
    connect(item, &QPushButton::clicked, this, [this, value] {
      if (_props.onHomeNodeCardModeChanged) _props.onHomeNodeCardModeChanged(value);
    });
    segmentRow->addWidget(item);
  }
  strip->setContent(segments);
  header->addWidget(strip, 0, Qt::AlignLeft);
  header->addStretch(1);
  auto* viewAll = new QPushButton(qtext(t(lang, "View all")), headerBox);
  viewAll->setObjectName("home-view-all");
  styleVariantButton(
      viewAll, "outlined", _theme,
      QStringLiteral("QPushButton[variant=\"outlined\"] { padding: 6px 12px; }\n"
                     "QPushButton[variant=\"outlined\"]:focus { padding: 5px 11px; }"));
  viewAll->setFocusPolicy(Qt::TabFocus);
  connect(viewAll, &QPushButton::clicked, this, [this] {
    if (_props.onViewAllNodes) _props.onViewAllNodes();
  });
  header->addWidget(viewAll);
  auto* refresh = new QToolButton(headerBox);
  refresh->setObjectName("home-recommended-refresh");
  refresh->setAutoRaise(true);
  refresh->setFixedSize(34, 34);
  const bool testing = _view.testing;
  // Off during a run, so a second one cannot be started from here. The end of the run changes
  // _view.testing, and the rebuild that follows makes an enabled button.
  refresh->setEnabled(!testing);
  refresh->setIconSize(QSize(18, 18));
  // While nodes are tested the button turns a ring in place of its icon.
  auto* ring = new ButtonSpinner(refresh, c.primary, 16, 2);
  ring->setObjectName("home-recommended-refresh-ring");
  ring->setIdleIcon(QIcon(overviewIcon("reload", c.secondaryText, 18, card)));
  ring->setSpinning(testing);
  _refresh = refresh;
  _showTestProgress();
  connect(refresh, &QToolButton::clicked, this, [this] {
    if (_props.onRetestHomeNodes) _props.onRetestHomeNodes();
  });
  header->addWidget(refresh);
  column->addWidget(headerBox);

  auto* body = new QWidget(card);
  // The name carries the mode. _rebuildBody finds the old list by it to take its picture, and
  // _showCardSwitch finds the new one to put the effect on, so all three places must form it
  // alike.
  body->setObjectName(qtext("home-node-card-" + std::string(nameOf(mode))));
  body->setMinimumHeight(260);
  auto* list = new QVBoxLayout(body);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(10);
  const auto& shown = _view.shownNodes;
  if (shown.empty()) {
    auto* empty = makePlainLabel(qtext(_view.emptyText), body);
    empty->setObjectName("home-node-card-empty");
    empty->setWordWrap(true);
    overviewStyleLabel(empty, c.secondaryText, 13, 500);
    list->addSpacing(22);
    list->addWidget(empty);
  }
  for (const auto& node : shown) {
    const bool selected = _props.selectedNodeId && *_props.selectedNodeId == node.id;
    // The node is copied into the handler: _view is replaced at each rebuild, so a reference into
    // its list could not be kept.
    const auto select = [this, node] {
      if (_props.onSelectNode) _props.onSelectNode(node);
    };
    if (mode == HomeNodeCardMode::privateNodes) {
      // The private card needs a time in any case and falls back to the system clock; the tile
      // below accepts none and is then given no time.
      const std::int64_t now = _timers ? _timers->nowMs() : QDateTime::currentMSecsSinceEpoch();
      list->addWidget(privateNodeCard(node, selected, lang, now, _theme, select, body));
    } else {
      NodeTileProps tile;
      tile.languageCode = lang;
      tile.node = node;
      tile.selected = selected;
      tile.onSelect = select;
      tile.compact = true;
      tile.preferCity = true;
      tile.nowMs = _timers ? std::optional<std::int64_t>(_timers->nowMs()) : std::nullopt;
      list->addWidget(new NodeTile(std::move(tile), _theme, body));
    }
  }
  list->addStretch(1);
  column->addWidget(body, 1);
  return card;
}

QWidget* OverviewPage::_buildAnnouncement() {
  const auto& c = _theme.colors;
  const auto& lang = _props.languageCode;
  const bool dark = _theme.brightness == Brightness::dark;
  // The dark theme tints the surface with its primary colour; the light one uses fixed colours
  // that do not follow the theme's primary.
  auto* card =
      new CardBox(_theme, _body,
                  dark ? overviewOver(overviewWithOpacity(c.primary, 0.12), c.surface)
                       : QColor::fromRgba(0xFFEAF1FF),
                  dark ? overviewWithOpacity(c.primary, 0.42) : QColor::fromRgba(0xFFAFC8FF));
  card->setObjectName("overview-homepage-announcement");
  // Its text is read out as it shows.
  announceAsLiveRegion(card, qtext(t(lang, "Homepage announcement")));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(18, 16, 10, 16);
  row->setSpacing(12);
  auto* icon = makePlainLabel(card);
  icon->setPixmap(overviewIcon("info", dark ? c.primary : QColor::fromRgba(0xFF315FBC), 22, card));
  hideFromAccessibility(icon);
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  auto* title = makePlainLabel(qtext(t(lang, "Homepage announcement")), card);
  overviewStyleLabel(title, c.onSurface, 14, 800);
  auto* text = makePlainLabel(qtext(_view.announcement), card);
  text->setObjectName("overview-homepage-announcement-text");
  // The server's words, never markup.
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  overviewStyleLabel(text, c.secondaryText, 13, 400);
  texts->addWidget(title);
  texts->addWidget(text);
  row->addLayout(texts, 1);
  auto* close = new QToolButton(card);
  close->setObjectName("overview-homepage-announcement-dismiss");
  close->setFixedSize(36, 36);
  close->setAutoRaise(true);
  close->setIcon(QIcon(overviewIcon("dismiss", c.secondaryText, 19, card)));
  close->setToolTip(qtext(t(lang, "Dismiss announcement")));
  connect(close, &QToolButton::clicked, this, [this] {
    if (_props.onDismissAnnouncement) _props.onDismissAnnouncement();
  });
  row->addWidget(close, 0, Qt::AlignTop);
  return card;
}

// The short form for setTheme, where the view has to be made afresh because its cached picks were
// dropped.
void OverviewPage::_rebuildBody() { _rebuildBody(_bodyView()); }

void OverviewPage::_rebuildBody(OverviewBodyView view) {
  ++_dashboardBuilds;
  // A control of the dashboard with the focus keeps it across the rebuild (a latency result
  // rebuilds it; the retest button, off while the run goes, gets it back at the run's end).
  QWidget* focused = QApplication::focusWidget();
  if (focused &&
      ((_body && _body->isAncestorOf(focused)) || (_banner && _banner->isAncestorOf(focused)))) {
    holdFocusForRebuild(this, _focusKey);
  }
  // A new mode of the node card: its old list fades and slides out under the new one.
  std::optional<QPixmap> outgoing;
  // The picture has to be taken here, while the old list still exists and _view still names its
  // mode. A first build or a hidden body yields none, and the change then happens without a fade.
  if (_body && _body->isVisible() && view.mode != _view.mode) {
    const QString key = qtext("home-node-card-" + std::string(nameOf(_view.mode)));
    if (auto* list = _body->findChild<QWidget*>(key)) outgoing = list->grab();
  }
  _view = std::move(view);
  // Both point into the body deleted below, the button directly and the effect through the list
  // that owns it, so they are cleared first.
  _refresh = nullptr;
  _cardSwitch = nullptr;
  if (_banner) {
    _column->removeWidget(_banner);
    delete _banner;
    _banner = nullptr;
  }
  if (_body) {
    _column->removeWidget(_body);
    delete _body;
    _body = nullptr;
  }
  if (_view.banner) {
    _banner = _buildBanner();
    _column->insertWidget(0, _banner);
  }
  // Made after _view is set and before the builders below, which take _body as their parent.
  _body = new QWidget(_content);
  auto* column = new QVBoxLayout(_body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (_view.queuedNotice) {
    column->addWidget(_buildQueuedNotice());
    column->addSpacing(12);
  }
  const OverviewKpis& kpis = _view.kpis;
  std::vector<QWidget*> cards;
  // Pairs each figure with its card's object name, in the order the grid shows them. The pointers
  // refer to _view, which does not change while the loop runs.
  const std::pair<const KpiFigure*, const char*> figures[] = {
      {&kpis.remaining, "overview-kpi-remaining"},
      {&kpis.expiry, "overview-kpi-expiry"},
      {&kpis.devices, "overview-kpi-devices"},
      {&kpis.latency, "overview-kpi-latency"},
  };
  for (const auto& [figure, key] : figures) {
    MonoKpiCardProps card;
    card.label = qtext(figure->label);
    card.value = qtext(figure->value);
    card.caption = qtext(figure->caption);
    // A colour of none leaves the property unset, so the card uses its own default.
    if (figure->captionColor != OverviewColor::none) {
      card.captionColor = overviewColor(figure->captionColor, _theme);
    }
    if (figure->valueColor != OverviewColor::none) {
      card.valueColor = overviewColor(figure->valueColor, _theme);
    }
    card.highlighted = figure->highlighted;
    auto* view = new MonoKpiCard(std::move(card), _theme, _body);
    view->setObjectName(key);
    cards.push_back(view);
  }
  column->addWidget(new OverviewDashboard(_buildNodesCard(), cards, _body));
  if (!_view.announcement.empty()) {
    column->addSpacing(20);
    column->addWidget(_buildAnnouncement());
  }
  // Counted from the hero because the banner shifts the places: the body goes to index 1 without a
  // banner and to 2 with one.
  _column->insertWidget(_column->indexOf(_hero) + 1, _body);
  // Shown now, not on the layout's queued show: during a latency test every result rebuilds the
  // body, and a body whose show still waited in the queue when the next one replaced it left
  // the dashboard blank below the hero for the whole test.
  _body->show();
  // Comes after show(), since a widget that is not visible cannot hold the focus.
  restoreFocusAfterRebuild(this, _focusKey);
  // Only a change of mode starts the animation over. Another rebuild leaves the picture and the
  // progress as they are, so a change under way continues on the new list.
  if (outgoing) {
    _cardSwitchPicture = *outgoing;
    _cardSwitchProgress.jumpTo(0);
    _cardSwitchProgress.moveTo(1);
  }
  _showCardSwitch();
}

// Brings the list's effect in line with the present progress. It runs on steps of the animation
// and after each rebuild, when the new list has no effect yet. A progress of 1 means no change is
// under way.
void OverviewPage::_showCardSwitch() {
  const QString key = qtext("home-node-card-" + std::string(nameOf(_view.mode)));
  QWidget* list = _body ? _body->findChild<QWidget*>(key) : nullptr;
  const double progress = _cardSwitchProgress.value();
  if (!list || progress >= 1) {
    // At rest the list draws itself, without the effect's picture in between.
    if (_cardSwitch) _cardSwitch->setEnabled(false);
    // The widget owns its effect, and setting null deletes it; the pointer is cleared right after
    // for that reason.
    if (list) list->setGraphicsEffect(nullptr);
    _cardSwitch = nullptr;
    // The picture is freed only when the change is over. If merely the list is missing, it is kept
    // for the next build.
    if (progress >= 1) _cardSwitchPicture = QPixmap();
    return;
  }
  if (!_cardSwitch) {
    // A rebuild during the change (a latency result) goes on from where the change stands.
    _cardSwitch = new SwitchFadeEffect(_cardSwitchPicture, 0.04);
    list->setGraphicsEffect(_cardSwitch);
  }
  _cardSwitch->setProgress(progress);
}

void OverviewPage::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  // Another width sets the dashboard out anew: the control the keyboard is on comes back into
  // view once it is laid out.
  QPointer<QWidget> focused = QApplication::focusWidget();
  // Only a control inside the page that got its focus from the keyboard is followed; after a mouse
  // click a resize does not move the page.
  if (!focused || !widget() || !widget()->isAncestorOf(focused) ||
      !isKeyboardFocusReason(focusReasonOf(focused))) {
    return;
  }
  // Waits for the event loop, as the new layout is not ready inside the resize event. The control
  // may be deleted by a rebuild or lose the focus meanwhile, hence the QPointer and the second
  // look at the focus.
  QTimer::singleShot(0, this, [this, focused] {
    if (!focused || !focused->hasFocus()) return;
    // The cards lay themselves out in rounds, each posting the next: let them settle first.
    for (int round = 0; round < 6; ++round) {
      // With no receiver named, the pending layout requests of all widgets are delivered. Each
      // pass can post new ones, and the limit of six keeps the loop finite.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    ensureWidgetVisible(focused);
  });
}

}  // namespace halvyn
