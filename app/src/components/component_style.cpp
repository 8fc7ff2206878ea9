#include "components/component_style.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QTextDocument>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "theme/halvyn_icons.h"

namespace halvyn {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(std::clamp(opacity, 0.0, 1.0));
  return color;
}

namespace {

double luminance(const QColor& color) {
  const auto channel = [](double value) {
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
         0.0722 * channel(color.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  const double x = luminance(a);
  const double y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

}  // namespace

QColor readableOn(const QColor& ink, const QColor& background, bool dark) {
  const QColor end = dark ? QColor(Qt::white) : QColor(Qt::black);
  QColor text = ink;
  // A little over 4.5:1, so the colours as drawn (rounded to whole channel steps) keep it.
  for (int step = 1; step <= 20 && contrast(text, background) < 4.6; ++step) {
    const double t = step / 20.0;
    text = QColor::fromRgbF(static_cast<float>(ink.redF() + (end.redF() - ink.redF()) * t),
                            static_cast<float>(ink.greenF() + (end.greenF() - ink.greenF()) * t),
                            static_cast<float>(ink.blueF() + (end.blueF() - ink.blueF()) * t));
  }
  return text;
}

QColor readableOn(const QColor& ink, std::initializer_list<QColor> grounds, bool dark) {
  // Each step only moves further towards black (white), so the ink ends readable on all of them.
  QColor text = ink;
  for (const QColor& ground : grounds) text = readableOn(text, ground, dark);
  return text;
}

QColor readableOnSurface(const QColor& ink, const HalvynTheme& theme) {
  return readableOn(ink, theme.colors.surface, isDark(theme));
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

QLabel* makePlainLabel(QWidget* parent) { return makePlainLabel(QString(), parent); }

void reserveErrorLine(QLabel* label) {
  label->ensurePolished();  // the style sheet's font, where it sets one
  label->setMinimumHeight(label->fontMetrics().lineSpacing() + label->contentsMargins().top() +
                          label->contentsMargins().bottom());
  QSizePolicy policy = label->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  label->setSizePolicy(policy);
}

QLabel* makePlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QString plainToolTip(const QString& text) {
  // Text Qt would take for markup is escaped and wrapped as markup, so it shows as written; the
  // rest stays as it is (an escaped text that looks plain would show its entities).
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>").arg(text.toHtmlEscaped());
}

QLabel* makeTextLabel(const QString& text, const QColor& color, int pixelSize, int weight,
                      QWidget* parent) {
  auto* label = makePlainLabel(text, parent);
  styleTextLabel(label, color, pixelSize, weight);
  return label;
}

void paintShadow(QPainter& painter, const QRectF& box, double radius, const QColor& color, int blur,
                 double dy) {
  if (blur <= 0 || color.alpha() == 0) return;
  // The layers are summed in an image of their own and laid on the page once: each faint layer
  // laid straight on a dark page would round away to nothing there.
  const double reach = blur * 0.5 + 1;
  const QRectF area = box.adjusted(-reach, -reach + dy, reach, reach + dy).toAlignedRect();
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  QImage layers((area.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  if (layers.isNull()) return;
  layers.setDevicePixelRatio(ratio);
  layers.fill(Qt::transparent);
  {
    QPainter inner(&layers);
    inner.setRenderHint(QPainter::Antialiasing);
    inner.setPen(Qt::NoPen);
    inner.translate(-area.topLeft());
    // Each layer carries an equal share of the shadow, so together they fade out to the edge.
    QColor layer = color;
    layer.setAlphaF(color.alphaF() / blur);
    for (int i = blur; i >= 1; --i) {
      const double grow = i * 0.5;
      QPainterPath path;
      path.addRoundedRect(box.adjusted(-grow, -grow + dy, grow, grow + dy), radius + grow,
                          radius + grow);
      inner.fillPath(path, layer);
    }
  }
  painter.drawImage(area.topLeft(), layers);
}

namespace {

void paintBoxPath(QPainter& painter, const QRectF& box, double radius, const QBrush& fill,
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

// A rounded box's look drawn once: a box of (2 × corner + 1) logical pixels square whose corners
// stand for the corners of a box of any size, and the colours across its straight edges (one
// for each device pixel, from the outer edge in), each the same all along the edge.
struct BoxPieces {
  QImage corners;  // an image, not a pixmap: kept past the application's end
  std::vector<QColor> top, bottom, left, right;
};

struct BoxLook {
  double radius;
  int corner;
  int scale;
  QRgba64 fill;
  QRgba64 border;
  bool operator==(const BoxLook&) const = default;
};

// The colour that, filled, lays the premultiplied pixel down as it is.
QColor pixelColor(QRgb premultiplied) {
  return QColor::fromRgba64(QRgba64::fromArgb32(premultiplied).unpremultiplied());
}

const BoxPieces& boxPieces(const BoxLook& look, const QColor& fill, const QColor& border) {
  // A few looks are in use at a time; each is a few kilobytes.
  static std::vector<std::pair<BoxLook, std::unique_ptr<BoxPieces>>> kept;
  for (const auto& [key, pieces] : kept) {
    if (key == look) return *pieces;
  }
  if (kept.size() >= 32) kept.erase(kept.begin());
  const int side = 2 * look.corner + 1;
  QImage image(side * look.scale, side * look.scale, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(look.scale, look.scale);
    paintBoxPath(p, QRectF(0, 0, side, side), look.radius, fill, border);
  }
  auto pieces = std::make_unique<BoxPieces>();
  const int across = look.corner * look.scale;  // an edge's device pixels, outer edge first
  const int middle = across;                    // the middle row and column
  const int far = image.width() - 1;
  for (int i = 0; i < across; ++i) {
    pieces->top.push_back(pixelColor(image.pixel(middle, i)));
    pieces->bottom.push_back(pixelColor(image.pixel(middle, far - i)));
    pieces->left.push_back(pixelColor(image.pixel(i, middle)));
    pieces->right.push_back(pixelColor(image.pixel(far - i, middle)));
  }
  pieces->corners = std::move(image);
  kept.emplace_back(look, std::move(pieces));
  return *kept.back().second;
}

// Fills a straight edge of a box: `colours` from its outer side in, one device pixel each,
// `step` logical pixels apart; a run of the same colour is one fill.
void fillEdge(QPainter& painter, const std::vector<QColor>& colours, double step,
              const std::function<QRectF(double from, double to)>& band) {
  std::size_t i = 0;
  while (i < colours.size()) {
    std::size_t j = i + 1;
    while (j < colours.size() && colours[j] == colours[i]) ++j;
    if (colours[i].alpha() > 0) painter.fillRect(band(i * step, j * step), colours[i]);
    i = j;
  }
}

// Paints the box from its pieces where that gives the same picture: a solid fill, plain
// source-over painting, and a box that lies on whole device pixels at a whole scale. The
// straight stretches of a rounded box look the same all along, so only its corners need
// antialiasing, and those are drawn once per look; the edges and the middle are plain fills.
// False where the box must be drawn as a path.
bool paintBoxFromPieces(QPainter& painter, const QRectF& box, double radius, const QBrush& fill,
                        const QColor& border) {
  if (fill.style() != Qt::SolidPattern && fill.style() != Qt::NoBrush) return false;
  if (!painter.testRenderHint(QPainter::Antialiasing) || painter.opacity() != 1 ||
      painter.compositionMode() != QPainter::CompositionMode_SourceOver) {
    return false;
  }
  const QTransform& toDevice = painter.deviceTransform();
  const double scale = toDevice.m11();
  if (toDevice.type() > QTransform::TxScale || toDevice.m22() != scale || scale < 1 ||
      scale != std::floor(scale)) {
    return false;
  }
  const QRectF device = toDevice.mapRect(box);
  const auto whole = [](double v) { return v == std::floor(v); };
  if (!whole(device.left()) || !whole(device.top()) || !whole(device.width()) ||
      !whole(device.height())) {
    return false;
  }
  // Beyond `corner` logical pixels from its corner the outline runs straight.
  const int corner = static_cast<int>(std::ceil(std::max(radius, 0.0))) + 2;
  if (box.width() < 2 * corner + 1 || box.height() < 2 * corner + 1) return false;
  const QColor fillColor = fill.style() == Qt::NoBrush ? QColor(Qt::transparent) : fill.color();
  const int ratio = static_cast<int>(scale);
  const BoxPieces& pieces =
      boxPieces({radius, corner, ratio, fillColor.rgba64(), border.rgba64()}, fillColor, border);
  const double c = corner;
  const double p = corner * ratio;  // a corner piece in the picture's pixels
  const double far = (corner + 1) * ratio;
  const double x0 = box.left();
  const double y0 = box.top();
  const double x1 = box.right() - c;
  const double y1 = box.bottom() - c;
  const double w = box.width() - 2 * c;
  const double h = box.height() - 2 * c;
  const double step = 1.0 / ratio;
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QRectF(x0, y0, c, c), pieces.corners, QRectF(0, 0, p, p));
  painter.drawImage(QRectF(x1, y0, c, c), pieces.corners, QRectF(far, 0, p, p));
  painter.drawImage(QRectF(x0, y1, c, c), pieces.corners, QRectF(0, far, p, p));
  painter.drawImage(QRectF(x1, y1, c, c), pieces.corners, QRectF(far, far, p, p));
  // The edges and the middle lie on whole device pixels: filled without antialiasing they are
  // the same picture, laid on as plain rows instead of being walked by the rasterizer.
  painter.setRenderHint(QPainter::Antialiasing, false);
  const double bottom = box.bottom();
  const double right = box.right();
  fillEdge(painter, pieces.top, step,
           [&](double from, double to) { return QRectF(x0 + c, y0 + from, w, to - from); });
  fillEdge(painter, pieces.bottom, step,
           [&](double from, double to) { return QRectF(x0 + c, bottom - to, w, to - from); });
  fillEdge(painter, pieces.left, step,
           [&](double from, double to) { return QRectF(x0 + from, y0 + c, to - from, h); });
  fillEdge(painter, pieces.right, step,
           [&](double from, double to) { return QRectF(right - to, y0 + c, to - from, h); });
  if (fillColor.alpha() > 0) painter.fillRect(QRectF(x0 + c, y0 + c, w, h), fillColor);
  painter.restore();
  return true;
}

}  // namespace

void paintBox(QPainter& painter, const QRectF& box, double radius, const QBrush& fill,
              const QColor& border) {
  if (paintBoxFromPieces(painter, box, radius, fill, border)) return;
  paintBoxPath(painter, box, radius, fill, border);
}

QPixmap cachedPicture(const QString& key, const QSize& size, qreal ratio,
                      const std::function<void(QPainter&)>& paint) {
  const QString fullKey = QStringLiteral("halvyn-picture|%1|%2x%3@%4")
                              .arg(key)
                              .arg(size.width())
                              .arg(size.height())
                              .arg(ratio);
  QPixmap picture;
  if (QPixmapCache::find(fullKey, &picture)) return picture;
  QImage image((QSizeF(size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter);
  }
  picture = QPixmap::fromImage(image);
  QPixmapCache::insert(fullKey, picture);
  return picture;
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
  const QFont font = _font();
  if (!_line.holds(_text, font, width())) _line.layOut(_text, font, width(), this);
  return _line.shown();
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
  const QFont font = _font();
  if (!_line.holds(_text, font, width())) _line.layOut(_text, font, width(), this);
  QPainter painter(this);
  painter.setFont(font);
  painter.setPen(_color);
  _line.draw(painter, rect(), _alignment);
}

bool TextLine::holds(const QString& text, const QFont& font, int width) const {
  return _layout && width == _width && text == _text && font == _font;
}

void TextLine::layOut(const QString& text, const QFont& font, int width,
                      const QPaintDevice* device) {
  _text = text;
  _font = font;
  _width = width;
  _shown = QFontMetrics(font, device).elidedText(text, Qt::ElideRight, width);
  // Laid out as drawText lays out one line that is not wrapped.
  _layout = std::make_unique<QTextLayout>(_shown, font, const_cast<QPaintDevice*>(device));
  _layout->setCacheEnabled(true);
  _layout->beginLayout();
  QTextLine line = _layout->createLine();
  if (line.isValid()) {
    line.setLineWidth(0x01000000);
    line.setPosition(QPointF(0, 0));
  }
  _layout->endLayout();
}

void TextLine::draw(QPainter& painter, const QRectF& rect, Qt::Alignment alignment) const {
  if (!_layout || _layout->lineCount() == 0 || _shown.isEmpty()) return;
  const QTextLine line = _layout->lineAt(0);
  const qreal width = line.naturalTextWidth();
  // drawText centres the line's exact height, not the whole pixels QTextLine::height() rounds to.
  const qreal height = line.ascent() + line.descent();
  qreal x = 0;
  qreal y = 0;
  if (alignment & Qt::AlignRight) {
    x = rect.width() - width;
  } else if (alignment & Qt::AlignHCenter) {
    x = (rect.width() - width) / 2;
  }
  if (alignment & Qt::AlignBottom) {
    y = rect.height() - height;
  } else if (alignment & Qt::AlignVCenter) {
    y = (rect.height() - height) / 2;
  }
  _layout->draw(&painter, QPointF(rect.x() + x, rect.y() + y));
}

}  // namespace halvyn
