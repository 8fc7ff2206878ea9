#include "components/component_style.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QtMath>
#include <cmath>

#include "theme/halvyn_icons.h"

namespace halvyn {

QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(std::clamp(opacity, 0.0, 1.0));
  return color;
}

QColor over(const QColor& top, const QColor& bottom) {
  const double a = top.alphaF();
  const double b = bottom.alphaF() * (1 - a);
  const double alpha = a + b;
  if (alpha <= 0) return QColor(0, 0, 0, 0);
  const auto mix = [&](double t, double u) { return (t * a + u * b) / alpha; };
  return QColor::fromRgbF(static_cast<float>(mix(top.redF(), bottom.redF())),
                          static_cast<float>(mix(top.greenF(), bottom.greenF())),
                          static_cast<float>(mix(top.blueF(), bottom.blueF())),
                          static_cast<float>(alpha));
}

QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

QFont componentFont(const QWidget* widget, int pixelSize, int weight) {
  QFont font = widget ? widget->font() : QFont();
  font.setPixelSize(pixelSize);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

void styleTextLabel(QLabel* label, const QColor& color, int pixelSize, int weight) {
  const QString sheet = QStringLiteral(
                            "color: %1; font-size: %2px; font-weight: %3; "
                            "background: transparent;")
                            .arg(cssColor(color))
                            .arg(pixelSize)
                            .arg(weight);
  // Setting the same sheet again would still re-polish the label and lay its parents out.
  if (label->styleSheet() != sheet) label->setStyleSheet(sheet);
}

QLabel* makeTextLabel(const QString& text, const QColor& color, int pixelSize, int weight,
                      QWidget* parent) {
  auto* label = new QLabel(text, parent);
  styleTextLabel(label, color, pixelSize, weight);
  return label;
}

void paintShadow(QPainter& painter, const QRectF& box, double radius, const QColor& color, int blur,
                 double dy) {
  if (blur <= 0 || color.alpha() == 0) return;
  painter.save();
  painter.setPen(Qt::NoPen);
  // Each layer carries an equal share of the shadow, so together they fade out to the edge.
  QColor layer = color;
  layer.setAlphaF(color.alphaF() / blur);
  for (int i = blur; i >= 1; --i) {
    const double grow = i * 0.5;
    QPainterPath path;
    path.addRoundedRect(box.adjusted(-grow, -grow + dy, grow, grow + dy), radius + grow,
                        radius + grow);
    painter.fillPath(path, layer);
  }
  painter.restore();
}

void paintBox(QPainter& painter, const QRectF& box, double radius, const QBrush& fill,
              const QColor& border) {
  painter.save();
  QPainterPath path;
  const QRectF inner = box.adjusted(0.5, 0.5, -0.5, -0.5);
  path.addRoundedRect(inner, radius, radius);
  painter.fillPath(path, fill);
  if (border.alpha() > 0) {
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  }
  painter.restore();
}

QPixmap iconPixmap(const QString& name, const QColor& color, int size, const QWidget* widget) {
  const qreal dpr = widget ? widget->devicePixelRatioF() : 1.0;
  // Views ask for their icons on every update; an SVG rendered again each time costs more than
  // the rest of the update, and a new pixmap each time makes a label repaint.
  const QString key =
      QStringLiteral("halvyn-icon|%1|%2|%3|%4").arg(name).arg(color.rgba()).arg(size).arg(dpr);
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  QImage image = renderTintedIcon(name, color, static_cast<int>(std::ceil(size * dpr)));
  if (color.alpha() < 255) {
    // The SVG takes the colour without its opacity; apply it to the whole glyph.
    QImage faded(image.size(), QImage::Format_ARGB32_Premultiplied);
    faded.fill(Qt::transparent);
    QPainter p(&faded);
    p.setOpacity(color.alphaF());
    p.drawImage(0, 0, image);
    p.end();
    image = faded;
  }
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setDevicePixelRatio(dpr);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

ElidedLabel::ElidedLabel(const QString& text, const QColor& color, int pixelSize, int weight,
                         QWidget* parent)
    : QWidget(parent), _text(text), _color(color), _pixelSize(pixelSize), _weight(weight) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Painted text is invisible to assistive tools: the whole text is the widget's name.
  setAccessibleName(text);
}

void ElidedLabel::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
  _alignment = alignment;
  update();
}

QFont ElidedLabel::_font() const { return componentFont(this, _pixelSize, _weight); }

QString ElidedLabel::shownText() const {
  return QFontMetrics(_font()).elidedText(_text, Qt::ElideRight, width());
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics metrics(_font());
  return {metrics.horizontalAdvance(_text) + 1, metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QFontMetrics metrics(_font());
  return {std::min(metrics.horizontalAdvance(QStringLiteral("…")) + 1, sizeHint().width()),
          metrics.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(_font());
  painter.setPen(_color);
  painter.drawText(rect(), static_cast<int>(_alignment), shownText());
}

}  // namespace halvyn
