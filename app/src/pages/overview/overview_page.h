#pragma once

#include <QPixmap>
#include <QScrollArea>
#include <QWidget>
#include <optional>

#include "components/tween.h"
#include "pages/overview/hero_status_card.h"
#include "pages/overview/overview_texts.h"
#include "shell/screen_props.h"
#include "theme/halvyn_theme.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace halvyn {

class SwitchFadeEffect;

// A figure card: label, large value and caption.
class OverviewKpiCard final : public QWidget {
  Q_OBJECT

 public:
  OverviewKpiCard(const KpiFigure& figure, const HalvynTheme& theme, QWidget* parent = nullptr);
  const KpiFigure& figure() const { return _figure; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  KpiFigure _figure;
  HalvynTheme _theme;
};

// The grid of the four figures: two columns (one when narrow and not filling a height).
class OverviewKpiGrid final : public QWidget {
  Q_OBJECT

 public:
  OverviewKpiGrid(std::vector<QWidget*> cards, bool fillHeight, QWidget* parent = nullptr);
  KpiGridShape shape() const;
  void setFillHeight(bool fillHeight);
  bool hasHeightForWidth() const override { return !_fillHeight; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::vector<QWidget*> _cards;
  bool _fillHeight;
};

// The dashboard: the home node card and the figures, side by side from 860 wide, else stacked.
class OverviewDashboard final : public QWidget {
  Q_OBJECT

 public:
  OverviewDashboard(QWidget* nodesCard, std::vector<QWidget*> kpiCards, QWidget* parent = nullptr);
  bool sideBySide() const { return _sideBySide; }
  OverviewKpiGrid* grid() const { return _grid; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _place(int width);

  QWidget* _nodes;
  std::vector<QWidget*> _kpis;
  OverviewKpiGrid* _grid = nullptr;
  bool _sideBySide = false;
};

// What the dashboard below the status card shows, worked out from the page's values. A latency
// test's results change the node list hundreds of times while the card shows five nodes: the
// dashboard is built anew only when this changes.
struct OverviewBodyView {
  std::string languageCode;
  bool banner = false;
  SubscriptionAccessKind accessKind = SubscriptionAccessKind::unknown;
  bool queuedNotice = false;
  std::string queuedPlan;
  OverviewKpis kpis;
  HomeNodeCardMode mode = HomeNodeCardMode::recommended;
  std::vector<HomeNodeCardMode> modes;
  std::vector<NodeInfo> shownNodes;
  std::optional<std::string> selectedNodeId;
  bool testing = false;
  std::string emptyText;
  std::string announcement;

  bool operator==(const OverviewBodyView&) const = default;
};

// The overview page: the status card, the queued-plan notice, the dashboard and the
// announcement, with the access banner at the top when access is used up or expired. It keeps
// the status card (and its menus' and switch's state) across updates and rebuilds the rest only
// when the values it shows changed.
class OverviewPage final : public QScrollArea {
  Q_OBJECT

 public:
  OverviewPage(TimerService* timers, const HalvynTheme& theme, QWidget* parent = nullptr);

  void setTheme(const HalvynTheme& theme);
  void setProps(const OverviewPageProps& props);
  // The running figures of the connection alone (its duration, rates and chart).
  void setFigures(const OverviewFigures& figures);
  const OverviewPageProps& props() const { return _props; }
  HeroStatusCard* hero() const { return _hero; }
  int dashboardBuilds() const { return _dashboardBuilds; }
  // The node card's change of mode as it runs (none at rest).
  SwitchFadeEffect* cardSwitch() const { return _cardSwitch; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  OverviewBodyView _bodyView() const;
  void _rebuildBody();
  void _rebuildBody(OverviewBodyView view);
  void _showTestProgress();
  // The node card's list as the change of mode stands: faded and slid, or at rest.
  void _showCardSwitch();
  QWidget* _buildBanner();
  QWidget* _buildQueuedNotice();
  QWidget* _buildNodesCard();
  QWidget* _buildAnnouncement();
  bool _bodyChanged(const OverviewPageProps& next) const;

  TimerService* _timers;
  HalvynTheme _theme;
  OverviewPageProps _props;
  bool _hasProps = false;
  int _dashboardBuilds = 0;
  QString _focusKey;  // the dashboard's control that had the focus before a rebuild
  QWidget* _content = nullptr;
  QVBoxLayout* _column = nullptr;
  HeroStatusCard* _hero = nullptr;
  QWidget* _body = nullptr;    // everything below the status card
  QWidget* _banner = nullptr;  // above it
  OverviewBodyView _view;      // what the dashboard shows
  // The node card's picks from the list, kept while the list is the same (its stamp): a change
  // of anything else (a latency run starting, a language) does not walk tens of thousands of
  // nodes again.
  struct NodePicks {
    NodeList::Stamp stamp;
    std::vector<NodeInfo> privateNodes;
    std::optional<std::vector<NodeInfo>> recommended;
  };
  mutable std::optional<NodePicks> _picks;
  QToolButton* _refresh = nullptr;  // the node card's retest button
  // A new mode of the node card fades and slides its list in over 220 ms over a picture of the
  // old one; the list's effect lives only while that runs.
  Tween _cardSwitchProgress;
  QPixmap _cardSwitchPicture;
  SwitchFadeEffect* _cardSwitch = nullptr;
};

}  // namespace halvyn
