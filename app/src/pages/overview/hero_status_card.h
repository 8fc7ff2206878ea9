#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QRegion>
#include <QWidget>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "components/traffic_chart.h"
#include "pages/overview/overview_style.h"
#include "pages/overview/overview_texts.h"
#include "shell/screen_props.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace halvyn {

class ProxyModeMenu;
class ProtocolSceneMenu;

// The live traffic behind the status card: the download area and curve and the upload curve on
// one shared scale. Repaints only when it is handed another list or other colours.
class TrafficChartView final : public QWidget {
  Q_OBJECT

 public:
  explicit TrafficChartView(QWidget* parent = nullptr);

  void setPoints(std::shared_ptr<const std::vector<TrafficPoint>> points);
  void setColors(QColor download, QColor upload, QColor fill);
  // The card's rounded outline in the chart's own units: nothing is drawn outside it.
  void setOutline(const QPainterPath& outline);
  int paintCount() const { return _paints; }
  // How often the chart itself was drawn; other paints show the last picture again.
  int drawCount() const { return _draws; }
  // True while it keeps a picture of the chart (never while there is nothing to draw).
  bool keepsPicture() const { return !_picture.isNull(); }
  // The part of the chart its last paint covered.
  QRect lastPaintRect() const { return _lastPaintRegion.boundingRect(); }
  QRegion lastPaintRegion() const { return _lastPaintRegion; }
  // The part of the picture drawn last (the whole chart when it was drawn whole).
  QRegion lastDrawRegion() const { return _lastDrawRegion; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _setPainter(OverviewTrafficLinePainter painter);
  // Clears what the picture holds outside the outline (its last drawn parts, under `painter`).
  void _cutToOutline(QPainter& painter) const;
  QSize _pixelSize() const;
  // Draws the whole chart into its picture.
  void _drawPicture();
  // Draws the whole chart again; returns where it differs from the picture before.
  QRegion _redrawPicture();
  // Draws the parts of the picture within `areas` (logical units) again; returns where they
  // differ from the picture before, or nothing when a part cannot be drawn alone.
  std::optional<QRegion> _drawPictureParts(const std::vector<QRectF>& areas);

  OverviewTrafficLinePainter _painter;
  QPainterPath _outside;  // the chart's area outside the card's outline
  QImage _picture;
  QImage _spare;  // the picture before the last whole one, drawn over at the next
  bool _stale = true;
  QRegion _lastPaintRegion;
  QRegion _lastDrawRegion;
  int _paints = 0;
  int _draws = 0;
};

// The round connect button. Its face grows with an intensity that moves to the state's ring
// target; while busy a ring spins over the icon and the button takes no taps.
class PowerButton final : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kFace = 118;

  PowerButton(TimerService* timers, QWidget* parent = nullptr);

  void setState(bool connected, bool busy, const HalvynTheme& theme);
  bool hovered() const { return _hovered; }
  double intensity() const { return _intensity.value(); }
  double hoverProgress() const { return _hover.value(); }
  // The core's colour as drawn now: it moves to the state's colour over 220 ms.
  QColor coreColor() const;
  QSize sizeHint() const override { return {kFace + 8, kFace + 8}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Only the round face takes taps and the pointer, not the corners of its square.
  bool hitButton(const QPoint& pos) const override;
  void enterEvent(QEnterEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _setHovered(bool hovered);
  void _pointerAt(const QPoint& pos);
  void _layoutLayers();

  HalvynTheme _theme;
  bool _connected = false;
  bool _busy = false;
  bool _hovered = false;
  std::optional<QPoint> _pointer;  // where the pointer is over the button, while it is
  bool _shown = false;
  QString _heldFocus;  // its name while the card holds the focus it had when it turned busy
  ClockTween _intensity;
  ClockTween _hover;
  ClockTween _spin;
  QColor _coreFrom;           // the core's colour when its last change began
  QColor _coreTo;             // the state's colour
  ClockTween _coreBlend;      // 0: `_coreFrom`, 1: `_coreTo`
  QWidget* _slide = nullptr;  // lifts while hovered
  QWidget* _scale = nullptr;  // grows while hovered
  QWidget* _core = nullptr;
  QWidget* _loading = nullptr;
};

// The status card at the top of the overview.
class HeroStatusCard final : public QWidget {
  Q_OBJECT

 public:
  HeroStatusCard(TimerService* timers, QWidget* parent = nullptr);

  void setProps(const OverviewPageProps& props, const std::string& noNodeMessage,
                const HalvynTheme& theme);
  // The running figures alone (a tick of the connection).
  void setFigures(const OverviewFigures& figures);
  bool liveTrafficTogglePending() const { return _liveTrafficTogglePending; }
  PowerButton* powerButton() const { return _power; }
  ProxyModeMenu* modeMenu() const { return _modeMenu; }
  ProtocolSceneMenu* sceneMenu() const { return _sceneMenu; }
  TrafficChartView* chart() const { return _chart; }
  OverviewElidedLabel* nodeLine() const { return _nodeLine; }
  // Whether the switch and the menus stand beside the texts (wide) or under them (narrow).
  bool controlsBeside() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The chart's place: the whole card, or above the menus where they stand under the row.
  void _placeChart();
  void _toggleLiveTraffic();
  void _showFigures(const OverviewFigures& figures);
  void _applyLiveToggleLook();
  int _besideWidth() const;
  void _arrange(int width);
  // The card's fill and border for its state and theme.
  std::pair<QColor, QColor> _cardColors() const;

  // What the card's handlers and painting read later: the page's values hold the whole node
  // list, too much to copy on every traffic tick.
  struct Shown {
    std::string languageCode;
    bool connected = false;
    bool busy = false;
    bool liveTrafficEnabled = true;
    Action onToggleConnection;
    AsyncCallback<void, bool> onLiveTrafficChanged;
  };
  Shown _props;
  // What the card's texts, icons and looks are made from, apart from the figures that move at
  // every tick (rates, duration, chart): while it stays the same only the figures are set.
  struct Look {
    std::string languageCode;
    bool connected = false;
    bool busy = false;
    bool liveTrafficEnabled = true;
    Brightness brightness = Brightness::light;
    QRgb primary = 0;
    qreal pixelRatio = 1;
    std::string noNodeMessage;
    std::optional<NodeInfo> node;
    bool operator==(const Look&) const = default;
  };
  std::optional<Look> _look;
  HalvynTheme _theme;
  // The colours the card was last asked to paint with: the card, with the chart and everything
  // on it, is painted again only for new ones.
  std::optional<std::pair<QColor, QColor>> _paintedColors;
  bool _liveTrafficTogglePending = false;
  QVBoxLayout* _stack = nullptr;
  QHBoxLayout* _row = nullptr;
  QVBoxLayout* _info = nullptr;
  QWidget* _controls = nullptr;
  QWidget* _chartLayer = nullptr;
  TrafficChartView* _chart = nullptr;
  PowerButton* _power = nullptr;
  QLabel* _status = nullptr;
  QLabel* _headline = nullptr;
  QLabel* _shield = nullptr;
  QWidget* _flag = nullptr;
  QHBoxLayout* _nodeRow = nullptr;
  OverviewElidedLabel* _nodeLine = nullptr;
  QWidget* _meta = nullptr;
  QLabel* _downIcon = nullptr;
  QLabel* _down = nullptr;
  QLabel* _upIcon = nullptr;
  QLabel* _up = nullptr;
  QLabel* _timeIcon = nullptr;
  QLabel* _time = nullptr;
  QAbstractButton* _liveToggle = nullptr;
  QLabel* _liveIcon = nullptr;
  QLabel* _sceneCaption = nullptr;
  QLabel* _modeCaption = nullptr;
  ProxyModeMenu* _modeMenu = nullptr;
  ProtocolSceneMenu* _sceneMenu = nullptr;
};

}  // namespace halvyn
