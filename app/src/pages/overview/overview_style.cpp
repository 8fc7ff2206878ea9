#include "pages/overview/overview_style.h"

#include <QFontMetricsF>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "components/component_style.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

QColor overviewWithOpacity(QColor color, double opacity) {
  color.setAlphaF(std::clamp(opacity, 0.0, 1.0) * color.alphaF());
  return color;
}

QColor overviewOver(const QColor& top, const QColor& bottom) {
  const double a = top.alphaF();
  const auto mix = [a](int t, int b) { return static_cast<int>(std::lround(t * a + b * (1 - a))); };
  return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()),
                mix(top.blue(), bottom.blue()));
}

QColor overviewColor(OverviewColor color, const HalvynTheme& theme) {
  switch (color) {
    case OverviewColor::green:
      return QColor::fromRgba(0xFF16A34A);
    case OverviewColor::red:
      return QColor::fromRgba(0xFFEF4444);
    case OverviewColor::orange:
      return QColor::fromRgba(0xFFF97316);
    case OverviewColor::primary:
      return theme.colors.primary;
    case OverviewColor::muted:
      return theme.colors.secondaryText;
    case OverviewColor::none:
      break;
  }
  return theme.colors.onSurface;
}

QFont overviewFont(const QWidget* widget, int pixelSize, int weight) {
  QFont font = widget ? widget->font() : QFont();
  font.setPixelSize(pixelSize);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

void overviewStyleLabel(QLabel* label, const QColor& color, int pixelSize, int weight) {
  // Font and palette, no style sheet: a label under a sheet is drawn through the style-sheet
  // style and keeps its caches. Views restyle their labels on every update; a font or palette
  // set again re-lays the label out even when nothing changed, so only a new look is applied.
  const QFont font = overviewFont(label, pixelSize, weight);
  if (label->font() != font) label->setFont(font);
  if (label->palette().color(QPalette::WindowText) != color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
  }
}

QPixmap overviewIcon(const QString& name, const QColor& color, int size, const QWidget* widget) {
  const qreal ratio = widget ? widget->devicePixelRatioF() : 1.0;
  // The views ask for their icons on every update: render each SVG once, and hand the same
  // pixmap back so that a label given it again sees no change.
  const QString key =
      QStringLiteral("overview-icon|%1|%2|%3|%4").arg(name).arg(color.rgba()).arg(size).arg(ratio);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  pixmap =
      QPixmap::fromImage(renderTintedIcon(name, color, static_cast<int>(std::ceil(size * ratio))));
  pixmap.setDevicePixelRatio(ratio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}


void overviewSetText(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

namespace {

// The size a label would ask for with this text and look, were it not held at a size: a label's
// own size hint never falls below its minimum. Measured on a hidden label of the same window,
// which no layout holds.
QSize naturalSize(const QLabel* label) {
  static QPointer<QLabel> measure;
  QWidget* window = label->window();
  if (!measure || measure->parentWidget() != window) {
    delete measure;
    measure = makePlainLabel(window);
    measure->setObjectName(QStringLiteral("overview-figure-measure"));
    measure->hide();
  }
  measure->setFont(label->font());
  measure->setContentsMargins(label->contentsMargins());
  measure->setMargin(label->margin());
  measure->setIndent(label->indent());
  measure->setText(label->text());
  return measure->sizeHint();
}

}  // namespace

namespace {

// Whether every digit of the font takes the same room, as in most interface fonts.
bool evenDigits(const QFont& font) {
  static QHash<QString, bool> known;
  const QString key = font.key();
  if (const auto found = known.constFind(key); found != known.constEnd()) return *found;
  const QFontMetricsF metrics(font);
  const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
  bool even = true;
  for (char digit = '1'; digit <= '9' && even; ++digit) {
    even = metrics.horizontalAdvance(QLatin1Char(digit)) == zero;
  }
  known.insert(key, even);
  return even;
}

// What a figure's size depends on: with even digits, another count of the same form (the next
// second of the connection time) takes the same room.
QString figureForm(const QFont& font, const QString& text) {
  QString form = font.key() + QLatin1Char('\n') + text;
  if (!evenDigits(font)) return form;
  for (QChar& c : form) {
    if (c >= QLatin1Char('1') && c <= QLatin1Char('9')) c = QLatin1Char('0');
  }
  return form;
}

}  // namespace

void overviewSetFigureText(QLabel* label, const QString& text) {
  overviewSetText(label, text);
  // Measured again only for another form of text or another font.
  const QString fitted = figureForm(label->font(), text);
  if (label->property("overviewFigureFit").toString() == fitted) return;
  label->setProperty("overviewFigureFit", fitted);
  // A widget of fixed size tells its layout nothing when its text changes.
  const QSize size = naturalSize(label);
  if (label->minimumSize() != size || label->maximumSize() != size) label->setFixedSize(size);
}

void overviewSetPixmap(QLabel* label, const QPixmap& pixmap) {
  if (label->pixmap().cacheKey() != pixmap.cacheKey()) label->setPixmap(pixmap);
}

OverviewElidedLabel::OverviewElidedLabel(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void OverviewElidedLabel::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  setToolTip(plainToolTip(text));
  setAccessibleName(text);
  updateGeometry();
  update();
}

void OverviewElidedLabel::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  update();
}

QString OverviewElidedLabel::shownText() const {
  if (!_line.holds(_text, font(), width())) _line.layOut(_text, font(), width(), this);
  return _line.shown();
}

QSize OverviewElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(_text), fontMetrics().height()};
}

QSize OverviewElidedLabel::minimumSizeHint() const { return {40, fontMetrics().height()}; }

void OverviewElidedLabel::paintEvent(QPaintEvent*) {
  if (!_line.holds(_text, font(), width())) _line.layOut(_text, font(), width(), this);
  QPainter p(this);
  p.setPen(_color);
  _line.draw(p, rect(), Qt::AlignVCenter | Qt::AlignLeft);
}

void ClockTween::animateTo(double target, Millis duration, Curve curve) {
  _spinning = false;
  _from = _value;
  _to = target;
  _curve = curve;
  _duration = duration;
  _startMs = _timers->nowMs();
  if (duration.count() <= 0 || _from == _to) {
    stop();
    _value = target;
    if (_onStep) _onStep();
    return;
  }
  if (!_timer)
    _timer = _timers->start(
        Millis(16), [this] { _step(); }, true);
}

void ClockTween::spin(Millis period) {
  _spinning = true;
  _from = _value;
  _duration = period;
  _startMs = _timers->nowMs();
  if (!_timer)
    _timer = _timers->start(
        Millis(16), [this] { _step(); }, true);
}

void ClockTween::stop() {
  _timer.reset();
  _spinning = false;
}

void ClockTween::_step() {
  const double elapsed = static_cast<double>(_timers->nowMs() - _startMs);
  if (_spinning) {
    _value = _from + elapsed / static_cast<double>(_duration.count());
  } else {
    double t = std::clamp(elapsed / static_cast<double>(_duration.count()), 0.0, 1.0);
    if (_curve == Curve::easeOutCubic) t = 1 - std::pow(1 - t, 3);
    _value = _from + (_to - _from) * t;
    if (elapsed >= static_cast<double>(_duration.count())) {
      _value = _to;
      _timer.reset();
    }
  }
  if (_onStep) _onStep();
}

}  // namespace halvyn
