#include "pages/overview/hero_status_card.h"

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "components/component_style.h"
#include "components/flow_layout.h"
#include "components/node_tile.h"
#include "components/rebuild_focus.h"
#include "l10n/translations.h"
#include "pages/overview/mode_menus.h"

namespace halvyn {

namespace {

QColor connectedGreen(const HalvynTheme& theme) {
  return QColor::fromRgba(theme.brightness == Brightness::dark ? 0xFF30D158 : 0xFF34C759);
}

// A widget that paints with a function (the power button's layers). Given a `look`, the values
// its picture depends on, it keeps the picture and paints it again only when the look or its
// size changes: the card repaints the button on every traffic refresh, the chart lying behind it.
class PaintLayer final : public QWidget {
 public:
  PaintLayer(std::function<void(QPainter&, const QRect&)> paint, QWidget* parent,
             std::function<QString()> look = {})
      : QWidget(parent), _paint(std::move(paint)), _look(std::move(look)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (!_look) {
      p.setRenderHint(QPainter::Antialiasing);
      _paint(p, rect());
      return;
    }
    const qreal ratio = devicePixelRatioF();
    const QString look = _look();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (look != _pictureLook || _picture.size() != pixels) {
      _picture = QPixmap(pixels);
      _picture.setDevicePixelRatio(ratio);
      _picture.fill(Qt::transparent);
      QPainter painter(&_picture);
      painter.setRenderHint(QPainter::Antialiasing);
      _paint(painter, rect());
      _pictureLook = look;
    }
    p.drawPixmap(0, 0, _picture);
  }

 private:
  std::function<void(QPainter&, const QRect&)> _paint;
  std::function<QString()> _look;
  QString _pictureLook;
  QPixmap _picture;
};

// The live-traffic switch: a rounded box behind its icon, painted (no style sheet of its own
// over the icon label inside it).
class LiveToggleButton final : public QToolButton {
 public:
  using QToolButton::QToolButton;

  void setLook(const QColor& fill, const QColor& border, const QColor& focus) {
    if (fill == _fill && border == _border && focus == _focusColor) return;
    _fill = fill;
    _border = border;
    _focusColor = focus;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintBox(p, QRectF(rect()), 8, _fill, _border);
    // It takes the focus from the keyboard only; the focus shows as a border twice as thick.
    if (!hasFocus()) return;
    p.setPen(QPen(_focusColor, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7.5, 7.5);
  }

 private:
  QColor _fill;
  QColor _border;
  QColor _focusColor;
};

}  // namespace

// ---- chart ----

TrafficChartView::TrafficChartView(QWidget* parent) : QWidget(parent) {
  setObjectName("mono-traffic-chart");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _painter.points = OverviewTrafficLinePainter::noPoints();
}

void TrafficChartView::setPoints(std::shared_ptr<const std::vector<TrafficPoint>> points) {
  OverviewTrafficLinePainter next = _painter;
  next.points = points ? std::move(points) : OverviewTrafficLinePainter::noPoints();
  _setPainter(std::move(next));
}

void TrafficChartView::setColors(QColor download, QColor upload, QColor fill) {
  OverviewTrafficLinePainter next = _painter;
  next.downloadLineColor = download;
  next.uploadLineColor = upload;
  next.downloadFillColor = fill;
  _setPainter(std::move(next));
}

void TrafficChartView::setOutline(const QPainterPath& outline) {
  QPainterPath whole;
  whole.addRect(QRectF(rect()));
  QPainterPath outside = whole.subtracted(outline);
  if (outside == _outside) return;
  _outside = std::move(outside);
  _stale = true;
  update();
}

void TrafficChartView::_cutToOutline(QPainter& painter) const {
  if (_outside.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.fillPath(_outside, Qt::black);
  painter.restore();
}

void TrafficChartView::_setPainter(OverviewTrafficLinePainter painter) {
  // The shell hands a new list after every change, so identity tells a change.
  if (!painter.shouldRepaint(_painter)) return;
  const OverviewTrafficLinePainter old = std::exchange(_painter, std::move(painter));
  // On screen with a picture of its size, only the part of the chart that changed is drawn and
  // painted again: an idle connection's chart moves only where it had traffic, and the texts and
  // the button over the rest of it stay as they are.
  if (isVisible() && !_stale && !_painter.points->empty() && _picture.size() == _pixelSize()) {
    if (const auto areas = _painter.changedAreas(old, QSizeF(size()))) {
      if (const auto parts = _drawPictureParts(*areas)) {
        if (!parts->isEmpty()) update(*parts);
        return;
      }
    }
    // Drawn whole (another scale moves every point), but painted again only where the new
    // picture differs.
    const QRegion changed = _redrawPicture();
    if (!changed.isEmpty()) update(changed);
    return;
  }
  _stale = true;
  update();
}

QSize TrafficChartView::_pixelSize() const {
  return (QSizeF(size()) * devicePixelRatioF()).toSize();
}

void TrafficChartView::_drawPicture() {
  const qreal dpr = devicePixelRatioF();
  const QSize pixels = _pixelSize();
  if (_picture.size() != pixels || _picture.devicePixelRatio() != dpr) {
    _picture = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    _picture.setDevicePixelRatio(dpr);
  }
  _picture.fill(Qt::transparent);
  QPainter painter(&_picture);
  _painter.paint(painter, QSizeF(size()), true);
  _cutToOutline(painter);
  _stale = false;
  _lastDrawRegion = rect();
  ++_draws;
}

namespace {

// Where two pictures differ within `area` (device pixels; `before` holds that area's old pixels
// from its own top-left corner on), in the widget's own units: a column of kDiffColumn logical
// pixels at a time, each from its first to its last differing row. A curve that moved gives a
// region that follows it, so that the widgets over the rest of the card are not painted again
// and less of the window goes to the screen.
constexpr int kDiffColumn = 16;

QRegion differingColumns(const QImage& before, const QImage& after, const QRect& area, qreal dpr) {
  const int column = static_cast<int>(std::ceil(kDiffColumn * dpr));
  const int columns = (area.width() + column - 1) / column;
  std::vector<int> top(columns, -1);
  std::vector<int> bottom(columns, -1);
  for (int y = 0; y < area.height(); ++y) {
    const auto* rowA = reinterpret_cast<const quint32*>(before.constScanLine(y));
    const auto* rowB =
        reinterpret_cast<const quint32*>(after.constScanLine(area.top() + y)) + area.left();
    if (std::memcmp(rowA, rowB, static_cast<std::size_t>(area.width()) * 4) == 0) continue;
    for (int k = 0; k < columns; ++k) {
      const int from = k * column;
      const int count = std::min(column, area.width() - from);
      if (std::memcmp(rowA + from, rowB + from, static_cast<std::size_t>(count) * 4) == 0) {
        continue;
      }
      if (top[k] < 0) top[k] = y;
      bottom[k] = y;
    }
  }
  QRegion changed;
  for (int k = 0; k < columns; ++k) {
    if (top[k] < 0) continue;
    const int left = area.left() + k * column;
    const int right = std::min(left + column, area.right() + 1);
    const QRectF pixels(QPointF(left, area.top() + top[k]),
                        QPointF(right, area.top() + bottom[k] + 1));
    // Every logical pixel a changed device pixel touches.
    changed += QRectF(pixels.topLeft() / dpr, pixels.bottomRight() / dpr).toAlignedRect();
  }
  return changed;
}

}  // namespace

QRegion TrafficChartView::_redrawPicture() {
  // Drawn into the spare picture, compared with the one on screen, then the two trade places.
  std::swap(_picture, _spare);
  _drawPicture();
  const qreal dpr = _picture.devicePixelRatio();
  if (_spare.size() != _picture.size() || _spare.devicePixelRatio() != dpr) return rect();
  return differingColumns(_spare, _picture, _picture.rect(), dpr);
}

std::optional<QRegion> TrafficChartView::_drawPictureParts(const std::vector<QRectF>& areas) {
  // Whole logical pixels that are whole device pixels too, so that the parts meet the rest of
  // the picture exactly; at a fractional scale the picture is drawn whole.
  const qreal dpr = _picture.devicePixelRatio();
  const int ratio = static_cast<int>(dpr);
  if (ratio != dpr) return std::nullopt;
  QRegion drawn;
  QRegion changed;
  for (const QRectF& area : areas) {
    const QRect part = area.toAlignedRect() & rect();
    if (part.isEmpty()) continue;
    const QRect pixels(part.topLeft() * ratio, part.size() * ratio);
    const QImage before = _picture.copy(pixels);
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
      std::memset(_picture.scanLine(y) + static_cast<std::size_t>(pixels.left()) * 4, 0,
                  static_cast<std::size_t>(pixels.width()) * 4);
    }
    QPainter painter(&_picture);
    painter.setClipRect(part);
    _painter.paint(painter, QSizeF(size()), true);
    _cutToOutline(painter);
    painter.end();
    drawn += part;
    changed += differingColumns(before, _picture, pixels, dpr);
  }
  if (!drawn.isEmpty()) {
    _lastDrawRegion = drawn;
    ++_draws;
  }
  return changed;
}

void TrafficChartView::paintEvent(QPaintEvent* event) {
  ++_paints;
  _lastPaintRegion = event->region();
  // No samples (the proxy is off): nothing to draw, and no picture worth keeping, which at the
  // card's full width is most of a megabyte.
  if (_painter.points->empty()) {
    _picture = QImage();
    _spare = QImage();
    return;
  }
  // The card repaints its texts every second; the chart is drawn again only when it changed.
  if (_stale || _picture.size() != _pixelSize()) _drawPicture();
  // A rectangle of the paint at a time: under a clip of several rectangles Qt blends the picture
  // row by row and hands the rows to its thread pool, waking its threads at every paint.
  QPainter p(this);
  for (const QRect& part : event->region()) {
    p.setClipRect(part);
    p.drawImage(QPoint(0, 0), _picture);
  }
}

// ---- power button ----

PowerButton::PowerButton(TimerService* timers, QWidget* parent)
    : QAbstractButton(parent),
      _intensity(timers, 0.32,
                 [this] {
                   update();
                   if (_scale) _scale->update();
                 }),
      _hover(timers, 0, [this] { _layoutLayers(); }),
      _spin(timers, 0,
            [this] {
              if (_loading) _loading->update();
            }),
      _coreBlend(timers, 1, [this] {
        if (_core) _core->update();
      }) {
  setObjectName("mono-power-toggle");
  setFocusPolicy(Qt::TabFocus);  // a click leaves no focus ring behind
  setFixedSize(sizeHint());
  setMouseTracking(true);
  _slide = new QWidget(this);
  _slide->setObjectName("mono-power-hover-slide");
  _slide->setAttribute(Qt::WA_TransparentForMouseEvents);
  _scale = new PaintLayer(
      [this](QPainter& p, const QRect& box) {
        const double v = _intensity.value();
        const QColor color = _connected ? connectedGreen(_theme) : _theme.colors.primary;
        const QPointF c = QRectF(box).center();
        const double unit = box.width() / static_cast<double>(kFace);
        const double base = _connected ? 0.24 : _busy ? 0.18 : 0.13;
        const double halo = kFace / 2.0 * (0.78 + 0.22 * v) * unit;
        p.setPen(QPen(overviewWithOpacity(color, 0.28), 2));
        p.setBrush(overviewWithOpacity(color, base * (1 - 0.45 * v)));
        p.drawEllipse(c, halo - 1, halo - 1);
        const double middle = 51.0 * (0.92 + 0.12 * v) * unit;
        p.setPen(Qt::NoPen);
        p.setBrush(overviewWithOpacity(QColor(0, 0, 0), 0.06));
        p.drawEllipse(c + QPointF(0, 4 * unit), middle, middle);
        const double tint = _theme.brightness == Brightness::dark ? 0.14 : 0.12;
        p.setBrush(overviewWithOpacity(color, tint));
        p.drawEllipse(c, middle, middle);
      },
      _slide,
      [this] {
        return QStringLiteral("%1|%2|%3|%4|%5")
            .arg(_intensity.value())
            .arg(_connected)
            .arg(_busy)
            .arg(int(_theme.brightness))
            .arg(_theme.colors.primary.rgba());
      });
  _scale->setObjectName("mono-power-hover-scale");
  _core = new PaintLayer(
      [this](QPainter& p, const QRect& box) {
        const QColor color = coreColor();
        const QPointF c = QRectF(box).center();
        p.setPen(Qt::NoPen);
        p.setBrush(overviewWithOpacity(color, 0.30));
        p.drawEllipse(c + QPointF(0, 3), box.width() / 2.0 - 1, box.width() / 2.0 - 1);
        p.setBrush(color);
        p.drawEllipse(c, box.width() / 2.0 - 2, box.width() / 2.0 - 2);
        const int icon = box.width() * 40 / 86;
        p.drawPixmap(QPointF(c.x() - icon / 2.0, c.y() - icon / 2.0),
                     overviewIcon("power", Qt::white, icon, this));
      },
      _scale, [this] { return QString::number(coreColor().rgba()); });
  _core->setObjectName("mono-power-core");
  _loading = new PaintLayer(
      [this](QPainter& p, const QRect& box) {
        p.setPen(QPen(overviewWithOpacity(Qt::white, 0.84), 3, Qt::SolidLine, Qt::RoundCap));
        const int start = static_cast<int>(std::fmod(_spin.value(), 1.0) * -360 * 16);
        p.drawArc(QRectF(box).adjusted(1.5, 1.5, -1.5, -1.5), start, 100 * 16);
      },
      _scale);
  _loading->setObjectName("mono-power-loading");
  _loading->hide();
  _layoutLayers();
}

void PowerButton::setState(bool connected, bool busy, const HalvynTheme& theme) {
  const bool changed = connected != _connected || busy != _busy || !_shown;
  // Every page update reaches here; the layers are painted again only for another look.
  const bool restyled = changed || theme.brightness != _theme.brightness ||
                        theme.colors.primary != _theme.colors.primary;
  const bool themeChanged =
      theme.brightness != _theme.brightness || theme.colors.primary != _theme.colors.primary;
  _connected = connected;
  _busy = busy;
  _theme = theme;
  // The core's colour follows the state over 220 ms; the first look and a new theme take it at
  // once.
  const QColor core = connected ? connectedGreen(theme) : theme.colors.primary;
  if (core != _coreTo) {
    const bool animate = _shown && changed && !themeChanged;
    _coreFrom = _coreTo.isValid() ? coreColor() : core;
    _coreTo = core;
    if (animate) {
      _coreBlend.animateTo(0, Millis(0));
      _coreBlend.animateTo(1, Millis(220), ClockTween::Curve::linear);
    } else {
      _coreBlend.animateTo(1, Millis(0));
      _coreFrom = core;
    }
  }
  // Turned off while busy, it would pass the focus on to the next control (a second Enter then
  // pressed that one): its card holds the focus meanwhile and gives it back.
  if (busy && hasFocus()) holdFocusForRebuild(parentWidget(), _heldFocus);
  setEnabled(!busy);
  if (!busy) restoreFocusAfterRebuild(parentWidget(), _heldFocus);
  if (_pointer) {
    _pointerAt(*_pointer);
  } else {
    setCursor(busy ? Qt::ForbiddenCursor : Qt::PointingHandCursor);
  }
  if (busy && _hovered) _setHovered(false);
  const double target = heroStatusLook(connected, busy).ringTarget;
  if (changed && target != _intensity.target()) _intensity.animateTo(target, Millis(720));
  _shown = true;
  _loading->setVisible(busy);
  if (busy && !_spin.running()) _spin.spin(Millis(1000));
  if (!busy) _spin.stop();
  if (!restyled) return;
  update();
  _scale->update();
  _core->update();
}

QColor PowerButton::coreColor() const {
  if (!_coreTo.isValid()) return _theme.colors.primary;
  return lerpColor(_coreFrom, _coreTo, _coreBlend.value());
}

void PowerButton::_layoutLayers() {
  const double h = _hover.value();
  const QRect whole = rect();
  const int lift = static_cast<int>(std::lround(h * 0.018 * kFace));
  _slide->setGeometry(whole.translated(0, -lift));
  const double scale = 1.0 + 0.04 * h;
  const int size = static_cast<int>(std::lround(kFace * scale));
  _scale->setGeometry((whole.width() - size) / 2, (whole.height() - size) / 2, size, size);
  const int core = static_cast<int>(std::lround(86 * scale));
  _core->setGeometry((size - core) / 2, (size - core) / 2, core, core);
  const int ring = static_cast<int>(std::lround(66 * scale));
  _loading->setGeometry((size - ring) / 2, (size - ring) / 2, ring, ring);
}

void PowerButton::_setHovered(bool hovered) {
  const bool value = hovered && isEnabled();
  if (value == _hovered) return;
  _hovered = value;
  _hover.animateTo(value ? 1.0 : 0.0, Millis(160));
}

void PowerButton::paintEvent(QPaintEvent*) {
  // The layers paint the face; the button itself only takes taps on its circle, and shows the
  // keyboard's focus as a ring round the face.
  if (!hasFocus()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(_connected ? connectedGreen(_theme) : _theme.colors.primary, 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
}

bool PowerButton::hitButton(const QPoint& pos) const {
  const QPointF offset = QPointF(pos) - QRectF(rect()).center();
  return std::hypot(offset.x(), offset.y()) <= kFace / 2.0;
}

void PowerButton::_pointerAt(const QPoint& pos) {
  _pointer = pos;
  const bool onFace = hitButton(pos);
  _setHovered(onFace);
  // The hand (or, while busy, the refusal) only over the face; the corners are the card's.
  const Qt::CursorShape shape = !onFace       ? Qt::ArrowCursor
                                : isEnabled() ? Qt::PointingHandCursor
                                              : Qt::ForbiddenCursor;
  if (cursor().shape() != shape) setCursor(shape);
}

void PowerButton::enterEvent(QEnterEvent* event) {
  _pointerAt(event->position().toPoint());
  QAbstractButton::enterEvent(event);
}

void PowerButton::mouseMoveEvent(QMouseEvent* event) {
  _pointerAt(event->position().toPoint());
  QAbstractButton::mouseMoveEvent(event);
}

void PowerButton::leaveEvent(QEvent* event) {
  _pointer.reset();
  _setHovered(false);
  QAbstractButton::leaveEvent(event);
}

void PowerButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange && !isEnabled()) {
    _hovered = false;
    _hover.animateTo(0, Millis(0));
  }
  QAbstractButton::changeEvent(event);
}

// ---- card ----

HeroStatusCard::HeroStatusCard(TimerService* timers, QWidget* parent) : QWidget(parent) {
  setObjectName("overview-hero");
  setMinimumHeight(162);
  _chartLayer = new QWidget(this);
  _chartLayer->setObjectName("overview-hero-traffic-background");
  _chartLayer->setAttribute(Qt::WA_TransparentForMouseEvents);
  _chart = new TrafficChartView(_chartLayer);

  auto* content = new QWidget(this);
  content->setObjectName("mono-connection-card");
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(14);
  auto* row = new QHBoxLayout();
  row->setSpacing(22);
  stack->addLayout(row);
  _row = row;
  _stack = stack;
  _power = new PowerButton(timers, content);
  connect(_power, &QAbstractButton::clicked, this, [this] {
    if (_props.onToggleConnection && !_props.busy) _props.onToggleConnection();
  });
  row->addWidget(_power, 0, Qt::AlignVCenter);

  auto* info = new QVBoxLayout();
  _info = info;
  info->setSpacing(4);
  info->addStretch(1);
  _status = makePlainLabel(content);
  _status->setObjectName("overview-status-line");
  _headline = makePlainLabel(content);
  _headline->setObjectName("overview-headline");
  info->addWidget(_status);
  info->addWidget(_headline);
  auto* nodeRow = new QHBoxLayout();
  _nodeRow = nodeRow;
  nodeRow->setSpacing(8);
  _shield = makePlainLabel(content);
  _flag = new QWidget(content);
  _nodeLine = new OverviewElidedLabel(content);
  _nodeLine->setObjectName("overview-node-line");
  nodeRow->addWidget(_shield);
  nodeRow->addWidget(_flag);
  nodeRow->addWidget(_nodeLine, 1);
  info->addLayout(nodeRow);
  // The rates and the time: a row that wraps, 16 between items and 8 between lines, where the
  // card leaves no room for all three on one line.
  _meta = new QWidget(content);
  _meta->setObjectName("overview-hero-meta");
  auto* meta = new FlowLayout(_meta, 16, 8);
  const auto metaItem = [&](QLabel*& icon, QLabel*& text, const char* key) {
    auto* item = new QWidget(_meta);
    auto* row = new QHBoxLayout(item);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    icon = makePlainLabel(item);
    text = makePlainLabel(item);
    text->setObjectName(key);
    row->addWidget(icon);
    row->addWidget(text);
    meta->addWidget(item);
  };
  metaItem(_downIcon, _down, "overview-download-rate");
  metaItem(_upIcon, _up, "overview-upload-rate");
  metaItem(_timeIcon, _time, "overview-connection-time");
  info->addWidget(_meta);
  info->addStretch(1);
  row->addLayout(info, 1);

  auto* right = new QVBoxLayout();
  right->setSpacing(10);
  auto* liveRow = new QHBoxLayout();
  liveRow->addStretch(1);
  auto* live = new LiveToggleButton(content);
  live->setObjectName("mono-live-traffic-toggle");
  live->setFixedSize(38, 38);
  live->setCheckable(true);
  live->setCursor(Qt::PointingHandCursor);
  _liveIcon = makePlainLabel(live);
  _liveIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
  _liveIcon->setGeometry(9, 9, 20, 20);
  _liveToggle = live;
  connect(live, &QToolButton::clicked, this, [this] { _toggleLiveTraffic(); });
  liveRow->addWidget(live);
  right->addLayout(liveRow);
  auto* selectors = new QHBoxLayout();
  selectors->setSpacing(12);
  selectors->addStretch(1);
  TaskTracker tasks;
  const auto captioned = [&](QLabel*& caption, QWidget* child) {
    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    caption = makePlainLabel(content);
    column->addWidget(caption);
    column->addWidget(child);
    selectors->addLayout(column);
  };
  _sceneMenu = new ProtocolSceneMenu(tasks, content);
  _modeMenu = new ProxyModeMenu(tasks, content);
  captioned(_sceneCaption, _sceneMenu);
  captioned(_modeCaption, _modeMenu);
  right->addLayout(selectors);
  right->addStretch(1);
  auto* rightBox = new QWidget(content);
  rightBox->setObjectName("overview-hero-controls");
  rightBox->setLayout(right);
  rightBox->setMaximumWidth(390 + 160);
  row->addWidget(rightBox, 0, Qt::AlignVCenter | Qt::AlignRight);
  _controls = rightBox;
  _controls->installEventFilter(this);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(content);
}

void HeroStatusCard::setProps(const OverviewPageProps& props, const std::string& noNodeMessage,
                              const HalvynTheme& theme) {
  _props.languageCode = props.languageCode;
  _props.connected = props.connected;
  _props.busy = props.busy;
  _props.liveTrafficEnabled = props.liveTrafficEnabled;
  _props.onToggleConnection = props.onToggleConnection;
  _props.onLiveTrafficChanged = props.onLiveTrafficChanged;
  const auto& lang = props.languageCode;
  const auto& c = theme.colors;
  Look next{lang,
            props.connected,
            props.busy,
            props.liveTrafficEnabled,
            theme.brightness,
            c.primary.rgba(),
            devicePixelRatioF(),
            noNodeMessage,
            props.selectedNode};
  // A tick moves only the figures: the rest is made again only when what it shows changed.
  const bool restyle = !_look || *_look != next;
  if (restyle) {
    _look = std::move(next);
    _theme = theme;
    const HeroStatusLook look = heroStatusLook(props.connected, props.busy);
    const QColor green = connectedGreen(theme);

    _power->setState(props.connected, props.busy, theme);

    overviewStyleLabel(_status, c.secondaryText, 13, 800);
    overviewSetText(_status, qtext(t(lang, look.statusLine)));
    overviewStyleLabel(_headline, c.onSurface, 30, 900);
    overviewSetText(_headline, qtext(t(lang, look.headline)));

    const QColor shieldColor = props.connected || props.busy ? green : c.primary;
    overviewSetPixmap(_shield, overviewIcon("shield-check", shieldColor, 16, this));
    // The flag follows the node; it is made anew only when the place or the theme changed.
    const QString flagKey =
        props.selectedNode
            ? qtext(props.selectedNode->region + "|" + props.selectedNode->countryCode) +
                  c.primary.name() + QString::number(int(theme.brightness))
            : QString();
    if (flagKey != _flag->property("flagKey").toString()) {
      auto* flag = props.selectedNode
                       ? static_cast<QWidget*>(new RegionFlagIcon(
                             props.selectedNode->region, props.selectedNode->countryCode, 20, 13.3,
                             theme, _flag->parentWidget()))
                       : new QWidget(_flag->parentWidget());
      flag->setProperty("flagKey", flagKey);
      delete _nodeRow->replaceWidget(_flag, flag);
      delete _flag;
      _flag = flag;
    }
    _flag->setVisible(props.selectedNode.has_value());
    _nodeLine->setFont(overviewFont(_nodeLine, 14, 700));
    _nodeLine->setColor(c.onSurface);
    _nodeLine->setText(qtext(heroNodeLine(lang, props.selectedNode, noNodeMessage)));

    for (auto* label : {_down, _up, _time}) overviewStyleLabel(label, c.onSurface, 13, 800);
    overviewSetPixmap(_downIcon, overviewIcon("arrow-down", c.secondaryText, 15, this));
    overviewSetPixmap(_upIcon, overviewIcon("arrow-up", c.secondaryText, 15, this));
    overviewSetPixmap(_timeIcon, overviewIcon("timer", c.secondaryText, 15, this));
  }
  _showFigures(OverviewFigures{props.connectionDurationLabel, props.connectionDuration,
                               props.trafficSnapshot, props.trafficPoints});
  if (restyle) {
    _chart->setColors(overviewWithOpacity(c.primary, 0.20),
                      overviewWithOpacity(QColor::fromRgba(0xFF16A34A), 0.16),
                      overviewWithOpacity(c.primary, 0.06));
    _applyLiveToggleLook();
    for (auto* caption : {_sceneCaption, _modeCaption}) {
      overviewStyleLabel(caption, c.secondaryText, 11, 800);
    }
    overviewSetText(_sceneCaption, qtext(t(lang, "Usage scene")));
    overviewSetText(_modeCaption, qtext(t(lang, "Proxy mode")));
  }
  _sceneMenu->setProps(lang, props.protocolScene, props.onProtocolSceneSelected,
                       !props.busy && !props.sceneChangeLocked, theme);
  _modeMenu->setProps(lang, props.proxyMode, props.onProxyModeSelected, !props.busy,
                      props.onOpenCustomRules, theme);
  // Other texts may need another arrangement at the same width.
  if (isVisible()) _arrange(width());
  // The labels, the chart and the button repaint themselves when they change; the card itself
  // only for another look (a whole-card repaint every second would draw the chart again, too).
  const auto colors = _cardColors();
  if (colors != _paintedColors) {
    _paintedColors = colors;
    update();
  }
}

void HeroStatusCard::setFigures(const OverviewFigures& figures) {
  _showFigures(figures);
  if (isVisible()) _arrange(width());
}

void HeroStatusCard::_showFigures(const OverviewFigures& figures) {
  const bool live = _props.liveTrafficEnabled;
  overviewSetFigureText(_down, qtext(heroRateText(figures.trafficSnapshot, live, true)));
  overviewSetFigureText(_up, qtext(heroRateText(figures.trafficSnapshot, live, false)));
  overviewSetFigureText(
      _time, qtext(heroTimeText(_props.languageCode, _props.connected, figures.connectionDuration,
                                figures.connectionDurationLabel)));
  static const auto kEmpty = std::make_shared<const std::vector<TrafficPoint>>();
  _chart->setPoints(live && figures.trafficPoints ? figures.trafficPoints : kEmpty);
}

void HeroStatusCard::_applyLiveToggleLook() {
  const auto& c = _theme.colors;
  const bool on = _props.liveTrafficEnabled;
  const auto& lang = _props.languageCode;
  _liveToggle->setChecked(on);
  // While the shell's change runs the switch stays enabled, so that the keyboard's focus stays on
  // it (a control turned off hands the focus on to the next one), and takes no second press:
  // its icon greys and the cursor tells that it is busy.
  const bool pending = _liveTrafficTogglePending;
  _liveToggle->setCursor(pending ? Qt::BusyCursor : Qt::PointingHandCursor);
  _liveToggle->setToolTip(qtext(liveTrafficTooltip(lang, on)));
  _liveToggle->setAccessibleName(qtext(liveTrafficLabel(lang, on)));
  const QColor ink = pending ? c.disabledText : on ? c.primary : c.secondaryText;
  const QColor background =
      on ? overviewOver(overviewWithOpacity(c.primary, 0.09), c.surface) : c.surface;
  const QColor border =
      on ? overviewOver(overviewWithOpacity(c.primary, 0.42), c.outline) : c.outline;
  // Switched on, its border is already tinted with the accent: the focus shows in the text's ink.
  static_cast<LiveToggleButton*>(_liveToggle)
      ->setLook(background, border, on ? c.onSurface : c.primary);
  _liveIcon->setObjectName(on ? "mono-live-traffic-icon-on" : "mono-live-traffic-icon-off");
  overviewSetPixmap(_liveIcon, overviewIcon(on ? "eye" : "eye-off", ink, 19, this));
}

void HeroStatusCard::_toggleLiveTraffic() {
  if (_liveTrafficTogglePending || !_props.onLiveTrafficChanged) return;
  _liveTrafficTogglePending = true;
  _applyLiveToggleLook();
  QPointer<HeroStatusCard> self(this);
  auto task = _props.onLiveTrafficChanged(!_props.liveTrafficEnabled);
  // Clears the pending flag once the shell's change has ended, whatever its outcome.
  [](QPointer<HeroStatusCard> card, QCoro::Task<void> change) -> QCoro::Task<void> {
    try {
      co_await change;
    } catch (...) {
    }
    if (!card) co_return;
    card->_liveTrafficTogglePending = false;
    card->_applyLiveToggleLook();
  }(self, std::move(task));
}

int HeroStatusCard::_besideWidth() const {
  // The switch and the menus stand beside the texts while the rates and the time still fit on
  // one line there; narrower, they go under the row, and the line wraps only where even that
  // leaves it too little room.
  const QMargins margins = _stack->contentsMargins();
  const int texts = std::max(_info->minimumSize().width(), _meta->sizeHint().width());
  return margins.left() + margins.right() + _power->sizeHint().width() + _row->spacing() + texts +
         _row->spacing() + _controls->sizeHint().width();
}

QSize HeroStatusCard::minimumSizeHint() const {
  // As narrow as the controls under the button and the texts allow.
  const QMargins margins = _stack->contentsMargins();
  const int row = _power->sizeHint().width() + _row->spacing() + _info->minimumSize().width();
  const int width =
      margins.left() + margins.right() + std::max(row, _controls->minimumSizeHint().width());
  return {width, std::max(minimumHeight(), QWidget::minimumSizeHint().height())};
}

void HeroStatusCard::_arrange(int width) {
  const bool beside = width >= _besideWidth();
  if (beside == controlsBeside()) return;
  if (beside) {
    _stack->removeWidget(_controls);
    _row->addWidget(_controls, 0, Qt::AlignVCenter | Qt::AlignRight);
  } else {
    _row->removeWidget(_controls);
    _stack->addWidget(_controls, 0, Qt::AlignRight);
  }
  updateGeometry();
}

bool HeroStatusCard::controlsBeside() const { return _row->indexOf(_controls) >= 0; }

void HeroStatusCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _arrange(width());
  _placeChart();
}

bool HeroStatusCard::eventFilter(QObject* watched, QEvent* event) {
  // The menus move under the row after the card's own resize, when its layout has placed them.
  if (watched == _controls && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    _placeChart();
  }
  return QWidget::eventFilter(watched, event);
}

void HeroStatusCard::_placeChart() {
  // Behind the row of the power button and the texts. Where the menus stand under that row (a
  // narrow card) the chart ends above them: its peaks would run across their captions.
  QRect area = rect();
  if (!controlsBeside() && !_controls->isHidden()) {
    const int top = _controls->mapTo(this, QPoint(0, 0)).y();
    area.setBottom(std::clamp(top - _stack->spacing() / 2 - 1, 0, area.bottom()));
  }
  if (_chartLayer->geometry() != area) {
    _chartLayer->setGeometry(area);
    _chart->setGeometry(_chartLayer->rect());
  }
  // Inside the card's border, whose corners are rounded: the chart's area under the download
  // curve reaches the card's bottom corners.
  QPainterPath outline;
  outline.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
  _chart->setOutline(outline.translated(-area.topLeft()));
  _chartLayer->lower();
}

std::pair<QColor, QColor> HeroStatusCard::_cardColors() const {
  const auto& c = _theme.colors;
  const bool dark = _theme.brightness == Brightness::dark;
  const QColor green = connectedGreen(_theme);
  if (_props.connected) {
    return {dark ? overviewOver(overviewWithOpacity(green, 0.12), c.surface)
                 : QColor::fromRgba(0xFFEFFCF3),
            dark ? overviewWithOpacity(green, 0.45) : QColor::fromRgba(0xFFA8E4B8)};
  }
  return {dark ? c.surface : QColor::fromRgba(0xFFEAF1FF),
          dark ? c.outline : QColor::fromRgba(0xFFAFC8FF)};
}

void HeroStatusCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto [background, border] = _cardColors();
  paintBox(p, QRectF(rect()), 10, background, border);
}

}  // namespace halvyn
